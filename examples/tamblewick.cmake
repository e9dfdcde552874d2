# tamblewick_version(<variable> <tool> <mode> <path>)
#
# Runs Tamblewick and sets <variable> to the answer of this run: the file
# version as 1.2.3.4 for mode D, the type library version as 3.12 for mode
# T, or FILENOTFOUND or NONE. Stops with an error where the tool exits
# non-zero (it could not write its result) or leaves no result.
#
# In a project:      include(tamblewick.cmake)
#                    tamblewick_version(widgets_version ${TOOL} D ${CMAKE_SOURCE_DIR}/lib/widgets.dll)
# In script mode:    cmake -DTOOL=<tool> -DMODE=D -DTARGET=<path> -P tamblewick.cmake
#                    (prints the answer; exits non-zero unless it is a version)
#
# Every run of one tool writes the same Tamblewick.kdh beside the tool: the
# call and the read happen under file(LOCK) of Tamblewick.kdh.lock there,
# which is left in place. That is an fcntl lock on Linux, which flock(1)
# does not see: callers of one tool folder use one of the two, not both.
#
# Windows: execute_process quotes an argument with blanks, and the tool
# takes the path verbatim, quotes included; the tool therefore runs in the
# target's folder with the bare file name, which must have no blanks.
# Tested on Linux with the POSIX tool only.

function(tamblewick_version variable tool mode path)
  get_filename_component(real "${tool}" REALPATH)
  if(NOT EXISTS "${real}")
    message(FATAL_ERROR "tamblewick_version: ${tool}: not found")
  endif()
  # A symlinked tool writes beside the file the link points to.
  get_filename_component(folder "${real}" DIRECTORY)
  set(result "${folder}/Tamblewick.kdh")
  file(LOCK "${folder}/Tamblewick.kdh.lock" GUARD FUNCTION RESULT_VARIABLE locked TIMEOUT 600)
  if(NOT locked EQUAL 0)
    message(FATAL_ERROR "tamblewick_version: cannot lock ${folder}/Tamblewick.kdh.lock: ${locked}")
  endif()

  # A relative path is taken from CMAKE_CURRENT_SOURCE_DIR (in script mode,
  # the current directory).
  get_filename_component(target "${path}" ABSOLUTE)
  if(CMAKE_HOST_WIN32)
    get_filename_component(target_folder "${target}" DIRECTORY)
    get_filename_component(target_name "${target}" NAME)
    if(target_name MATCHES " ")
      message(FATAL_ERROR "tamblewick_version: ${target_name}: a name with blanks cannot be passed unquoted")
    endif()
    execute_process(COMMAND "${real}" "${mode}" "${target_name}"
      WORKING_DIRECTORY "${target_folder}" RESULT_VARIABLE status)
  else()
    execute_process(COMMAND "${real}" "${mode}" "${target}" RESULT_VARIABLE status)
  endif()
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "tamblewick_version: ${real} exited with ${status}")
  endif()
  if(NOT EXISTS "${result}" OR IS_DIRECTORY "${result}")
    message(FATAL_ERROR "tamblewick_version: ${real} left no ${result}")
  endif()

  file(STRINGS "${result}" lines REGEX "^!define LIBRARY_VERSION_")
  set(answer "")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)  # the CR of each CR LF
    if(line MATCHES "^!define LIBRARY_VERSION_(FILENOTFOUND|NONE)$")
      set(answer ${CMAKE_MATCH_1})
    elseif(line MATCHES "^!define LIBRARY_VERSION_HIGH ([0-9]+)$")
      set(high ${CMAKE_MATCH_1})
    elseif(line MATCHES "^!define LIBRARY_VERSION_LOW ([0-9]+)$")
      set(low ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(answer STREQUAL "" AND DEFINED high AND DEFINED low)
    if(mode STREQUAL "D")
      # math() works in 64 bits: the unsigned 32-bit halves decode whole.
      math(EXPR a "${high} >> 16")
      math(EXPR b "${high} & 65535")
      math(EXPR c "${low} >> 16")
      math(EXPR d "${low} & 65535")
      set(answer "${a}.${b}.${c}.${d}")
    else()
      set(answer "${high}.${low}")
    endif()
  elseif(answer STREQUAL "")
    message(FATAL_ERROR "tamblewick_version: ${result}: unexpected content")
  endif()
  set(${variable} "${answer}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT DEFINED TOOL OR NOT DEFINED MODE OR NOT DEFINED TARGET)
    message(FATAL_ERROR "usage: cmake -DTOOL=<tool> -DMODE=D|T -DTARGET=<path> -P tamblewick.cmake")
  endif()
  tamblewick_version(answer "${TOOL}" "${MODE}" "${TARGET}")
  if(answer MATCHES "^[0-9]")
    execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${answer}")
  else()
    message(FATAL_ERROR "${TARGET}: ${answer}")
  endif()
endif()
