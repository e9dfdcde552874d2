# tamblewick_version(<variable> <mode> <path>
#                    [RESULT_VARIABLE <outcome>] [COMMAND <tamblewick-version>])
#
# Sets <variable> to the version tamblewick-version prints for <path>: the
# file version as 1.2.3.4 for mode D, the type library version as 3.12 for
# mode T. A file not found or without a version stops with an error naming
# it; with RESULT_VARIABLE it does not stop: <outcome> is set to VERSION,
# FILENOTFOUND or NONE, and <variable> to the empty string unless VERSION.
# Any other failure (the tool failed, the command not found) stops.
#
# In a project:   include(tamblewick.cmake)
#                 tamblewick_version(widgets_version D ${CMAKE_SOURCE_DIR}/lib/widgets.dll)
# At configure time the file and the command go to CMAKE_CONFIGURE_DEPENDS,
# so "cmake --build" configures again when either changes (a file not found:
# the nearest folder above it that exists, which changes when it appears).
#
# In script mode: cmake -DMODE=D -DTARGET=<path> [-DCOMMAND=<tamblewick-version>] -P tamblewick.cmake
#                 (prints the version; exits non-zero without one)
#
# A relative <path> is taken from CMAKE_CURRENT_SOURCE_DIR (in script mode,
# the current directory). The command is COMMAND, else
# TAMBLEWICK_VERSION_COMMAND, else tamblewick-version (tamblewick-version.cmd
# on Windows) found on PATH. CMake 3.20 or later. Tested on Linux; on
# Windows execute_process quotes a path with blanks, which the .cmd removes.

function(tamblewick_version variable mode path)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "RESULT_VARIABLE;COMMAND" "")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "tamblewick_version: unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT mode MATCHES "^[DT]$")
    message(FATAL_ERROR "tamblewick_version: mode '${mode}': D or T")
  endif()
  if(arg_COMMAND)
    set(command "${arg_COMMAND}")
  else()
    find_program(TAMBLEWICK_VERSION_COMMAND NAMES tamblewick-version tamblewick-version.cmd)
    if(NOT TAMBLEWICK_VERSION_COMMAND)
      message(FATAL_ERROR "tamblewick_version: tamblewick-version not found on PATH"
                          " (set TAMBLEWICK_VERSION_COMMAND)")
    endif()
    set(command "${TAMBLEWICK_VERSION_COMMAND}")
  endif()
  get_filename_component(target "${path}" ABSOLUTE)

  execute_process(COMMAND "${command}" "${mode}" "${target}"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_STRIP_TRAILING_WHITESPACE)

  if(NOT CMAKE_SCRIPT_MODE_FILE)
    # Configure again when the answer may change.
    set(watched "${target}")
    while(NOT EXISTS "${watched}" AND NOT watched STREQUAL "")
      get_filename_component(watched "${watched}" DIRECTORY)
    endwhile()
    get_filename_component(command_path "${command}" ABSOLUTE)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${watched}")
    if(EXISTS "${command_path}")
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${command_path}")
    endif()
  endif()

  if(status STREQUAL "0" AND out MATCHES "^[0-9]+(\\.[0-9]+)+$")
    set(outcome VERSION)
  elseif(status STREQUAL "2")
    set(outcome FILENOTFOUND)
  elseif(status STREQUAL "3")
    set(outcome NONE)
  else()
    message(FATAL_ERROR "tamblewick_version: ${command} ${mode} ${target} gave ${status}: ${err}${out}")
  endif()
  if(outcome STREQUAL "VERSION")
    set(${variable} "${out}" PARENT_SCOPE)
  elseif(arg_RESULT_VARIABLE)
    set(${variable} "" PARENT_SCOPE)
  else()
    message(FATAL_ERROR "tamblewick_version: ${err}")
  endif()
  if(arg_RESULT_VARIABLE)
    set(${arg_RESULT_VARIABLE} ${outcome} PARENT_SCOPE)
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT DEFINED MODE OR NOT DEFINED TARGET)
    message(FATAL_ERROR "usage: cmake -DMODE=D|T -DTARGET=<path> [-DCOMMAND=<tamblewick-version>] -P tamblewick.cmake")
  endif()
  if(DEFINED COMMAND)
    tamblewick_version(answer "${MODE}" "${TARGET}" COMMAND "${COMMAND}")
  else()
    tamblewick_version(answer "${MODE}" "${TARGET}")
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${answer}")
endif()
