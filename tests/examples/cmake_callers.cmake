# examples/tamblewick.cmake on tamblewick-version: each outcome in script
# mode, the script-mode entry, and a project at configure time that
# configures again when its DLL changes.
#   cmake -DEXAMPLES=<dir> -DCOMMAND=<tamblewick-version> -DDLLS=<dir> -DTYPELIB=<tlb>
#         -DWORK=<dir> -DGENERATOR=<generator> -P cmake_callers.cmake
include(${EXAMPLES}/tamblewick.cmake)

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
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
  tamblewick_version(got D ${DLLS}/${name} COMMAND ${COMMAND})
  expect(${name} "${got}" "${version}")
endforeach()
foreach(i 0 1)
  list(GET rows ${i} row)
  string(REPLACE " " ";" row "${row}")
  list(GET row 0 name_${i})
  list(GET row 1 version_${i})
endforeach()

tamblewick_version(got T ${TYPELIB} COMMAND ${COMMAND})
expect("T version" "${got}" "3.12")
# With RESULT_VARIABLE the outcome goes there, never into the version.
tamblewick_version(got D ${DLLS}/${name_0} COMMAND ${COMMAND} RESULT_VARIABLE outcome)
expect("outcome of a version" "${outcome}:${got}" "VERSION:${version_0}")
tamblewick_version(got D ${WORK}/missing.dll COMMAND ${COMMAND} RESULT_VARIABLE outcome)
expect("missing target" "${outcome}:${got}" "FILENOTFOUND:")
tamblewick_version(got D ${WORK}/plain.txt COMMAND ${COMMAND} RESULT_VARIABLE outcome)
expect("no version" "${outcome}:${got}" "NONE:")

# Without RESULT_VARIABLE those stop with a message naming the file; so does
# a failure of the command. The script-mode entry prints the version.
function(script name want_status want_output want_error)
  execute_process(COMMAND ${CMAKE_COMMAND} ${ARGN} -P ${EXAMPLES}/tamblewick.cmake
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
  if((want_status STREQUAL "0") AND NOT status STREQUAL "0")
    message(SEND_ERROR "${name}: status ${status}, '${err}'")
  elseif(NOT want_status STREQUAL "0" AND status STREQUAL "0")
    message(SEND_ERROR "${name}: status 0, '${out}'")
  endif()
  if(NOT out STREQUAL want_output OR NOT err MATCHES "${want_error}")
    message(SEND_ERROR "${name}: output '${out}', error '${err}'")
  endif()
endfunction()
script("script mode" 0 "${version_0}\n" "" -DCOMMAND=${COMMAND} -DMODE=D -DTARGET=${DLLS}/${name_0})
script("script mode, missing" 1 "" "missing.dll:[ \n]+not[ \n]+found" -DCOMMAND=${COMMAND} -DMODE=D
       -DTARGET=${WORK}/missing.dll)
script("script mode, no version" 1 "" "plain.txt:[ \n]+no[ \n]+version" -DCOMMAND=${COMMAND} -DMODE=D
       -DTARGET=${WORK}/plain.txt)
script("script mode, no command" 1 "" "gave" -DCOMMAND=${WORK}/nowhere/tamblewick-version
       -DMODE=D -DTARGET=${DLLS}/${name_0})
get_filename_component(command_folder ${COMMAND} DIRECTORY)
script("script mode, command on PATH" 0 "${version_0}\n" "" -DMODE=D -DTARGET=${DLLS}/${name_0}
       -DCMAKE_PROGRAM_PATH=${command_folder})

# At configure time: the project's stamp follows its DLL through
# "cmake --build" alone, and a DLL that appears later is seen too.
set(project ${WORK}/project)
file(MAKE_DIRECTORY ${project}/lib)
file(COPY_FILE ${DLLS}/${name_0} ${project}/lib/widgets.dll)
file(WRITE ${project}/CMakeLists.txt "cmake_minimum_required(VERSION 3.20)
project(stamp NONE)
include(${EXAMPLES}/tamblewick.cmake)
tamblewick_version(widgets D lib/widgets.dll COMMAND ${COMMAND})
tamblewick_version(later D lib/later.dll COMMAND ${COMMAND} RESULT_VARIABLE later_outcome)
file(WRITE \${CMAKE_BINARY_DIR}/stamp.txt \"\${widgets} \${later_outcome}\\n\")
")
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN}: ${status}\n${out}")
  endif()
endfunction()
run(${CMAKE_COMMAND} -S ${project} -B ${project}/build -G ${GENERATOR})
file(READ ${project}/build/stamp.txt stamp)
expect("configured" "${stamp}" "${version_0} FILENOTFOUND\n")
file(COPY_FILE ${DLLS}/${name_1} ${project}/lib/widgets.dll)
file(COPY_FILE ${DLLS}/${name_1} ${project}/lib/later.dll)
run(${CMAKE_COMMAND} --build ${project}/build)
file(READ ${project}/build/stamp.txt stamp)
expect("after the DLLs changed, cmake --build" "${stamp}" "${version_1} VERSION\n")
# A missing DLL without RESULT_VARIABLE fails the configure, naming it.
file(WRITE ${WORK}/failing/CMakeLists.txt "cmake_minimum_required(VERSION 3.20)
project(failing NONE)
include(${EXAMPLES}/tamblewick.cmake)
tamblewick_version(v D gone.dll COMMAND ${COMMAND})
")
execute_process(COMMAND ${CMAKE_COMMAND} -S ${WORK}/failing -B ${WORK}/failing/build
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(status EQUAL 0 OR NOT err MATCHES "gone.dll:[ \n]+not[ \n]+found")
  message(SEND_ERROR "configure with a missing DLL: status ${status}, '${err}'")
endif()
