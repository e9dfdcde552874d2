# examples/tamblewick.cmake in script mode, on each outcome:
#   cmake -DEXAMPLES=<dir> -DTOOL=<tool> -DDLLS=<dir> -DTYPELIB=<tlb> -DWORK=<dir> -P cmake_callers.cmake
# The tool is copied into WORK first: its result file goes beside it.
include(${EXAMPLES}/tamblewick.cmake)

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/tool ${WORK}/link)
file(COPY ${TOOL} DESTINATION ${WORK}/tool)
set(tool ${WORK}/tool/Tamblewick)
file(CREATE_LINK ${tool} ${WORK}/link/Tamblewick SYMBOLIC)
file(WRITE ${WORK}/plain.txt "no version here\n")
file(STRINGS ${DLLS}/versions.txt rows)

function(expect name got want)
  if(NOT got STREQUAL want)
    message(SEND_ERROR "${name}: got '${got}', want '${want}'")
  endif()
endfunction()

# Every DLL with its .rc version: the parts of 32768 and more decode whole.
foreach(row IN LISTS rows)
  string(REPLACE " " ";" row "${row}")
  list(GET row 0 name)
  list(GET row 1 version)
  tamblewick_version(got ${tool} D ${DLLS}/${name})
  expect(${name} "${got}" "${version}")
endforeach()
list(GET rows 0 first)
string(REPLACE " " ";" first "${first}")
list(GET first 0 first_name)
list(GET first 1 first_version)

tamblewick_version(got ${tool} T ${TYPELIB})
expect("T version" "${got}" "3.12")
tamblewick_version(got ${tool} D ${WORK}/missing.dll)
expect("missing target" "${got}" "FILENOTFOUND")
tamblewick_version(got ${tool} D ${WORK}/plain.txt)
expect("no version" "${got}" "NONE")
tamblewick_version(got ${WORK}/link/Tamblewick D ${DLLS}/${first_name})
expect("tool through a symlink" "${got}" "${first_version}")
if(EXISTS ${WORK}/link/Tamblewick.kdh.lock OR EXISTS ${WORK}/link/Tamblewick.kdh)
  message(SEND_ERROR "the symlinked tool's files are beside the link, not beside the tool")
endif()

# The script-mode entry prints the answer on standard output, and fails
# on anything but a version.
execute_process(COMMAND ${CMAKE_COMMAND} -DTOOL=${tool} -DMODE=D -DTARGET=${DLLS}/${first_name}
                -P ${EXAMPLES}/tamblewick.cmake
  OUTPUT_VARIABLE out RESULT_VARIABLE status)
expect("script mode output" "${status}:${out}" "0:${first_version}\n")
execute_process(COMMAND ${CMAKE_COMMAND} -DTOOL=${tool} -DMODE=D -DTARGET=${WORK}/missing.dll
                -P ${EXAMPLES}/tamblewick.cmake
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
if(status EQUAL 0 OR NOT err MATCHES "FILENOTFOUND")
  message(SEND_ERROR "script mode, missing target: status ${status}, '${err}'")
endif()

# A directory in the result file's place: the run writes nothing, and the
# function stops instead of reading an earlier answer.
file(MAKE_DIRECTORY ${WORK}/blocked/Tamblewick.kdh)
file(COPY ${TOOL} DESTINATION ${WORK}/blocked)
execute_process(COMMAND ${CMAKE_COMMAND} -DTOOL=${WORK}/blocked/Tamblewick -DMODE=D
                -DTARGET=${DLLS}/${first_name} -P ${EXAMPLES}/tamblewick.cmake
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
if(status EQUAL 0 OR NOT out STREQUAL "")
  message(SEND_ERROR "result file not writable: status ${status}, output '${out}'")
endif()
