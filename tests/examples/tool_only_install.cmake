# The tool alone, as a user builds it: configured with the tests off and
# Python kept out of reach, built, installed with --strip; the installed
# tree holds the tool, the man page with this version, and the documents.
#   cmake -DSOURCE=<tree> -DWORK=<dir> -DVERSION=<x.y.z> -P tool_only_install.cmake
file(REMOVE_RECURSE ${WORK})
function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGV}: ${status}\n${out}")
  endif()
endfunction()
run(${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/build -G Ninja -DTAMBLEWICK_BUILD_TESTS=OFF
    -DCMAKE_DISABLE_FIND_PACKAGE_Python3=ON)
run(${CMAKE_COMMAND} --build ${WORK}/build --target Tamblewick)
run(${CMAKE_COMMAND} --install ${WORK}/build --strip --prefix ${WORK}/prefix)
foreach(file bin/tamblewick-version lib/tamblewick/Tamblewick share/man/man1/Tamblewick.1
             share/man/man1/tamblewick-version.1 share/doc/tamblewick/README.md
             share/doc/tamblewick/VERSION share/doc/tamblewick/examples/tamblewick.sh
             share/doc/tamblewick/examples/check_versions.sh)
  if(NOT EXISTS ${WORK}/prefix/${file})
    message(SEND_ERROR "not installed: ${file}")
  endif()
endforeach()
if(EXISTS ${WORK}/prefix/bin/Tamblewick)
  message(SEND_ERROR "the tool is on PATH: bin/Tamblewick")
endif()
# The installed command finds the installed tool: a missing file is status 2.
execute_process(COMMAND ${WORK}/prefix/bin/tamblewick-version D ${WORK}/missing.dll
  RESULT_VARIABLE status ERROR_VARIABLE err)
if(NOT status EQUAL 2 OR NOT err MATCHES "missing.dll: not found")
  message(SEND_ERROR "installed tamblewick-version: status ${status}, '${err}'")
endif()
execute_process(COMMAND ${WORK}/prefix/bin/tamblewick-version --version OUTPUT_VARIABLE out)
if(NOT out STREQUAL "tamblewick-version ${VERSION}
")
  message(SEND_ERROR "tamblewick-version --version says '${out}'")
endif()
file(STRINGS ${WORK}/prefix/share/man/man1/Tamblewick.1 header REGEX "^\\.TH ")
if(NOT header MATCHES "^\\.TH TAMBLEWICK 1 [0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] \"Tamblewick ${VERSION}\"")
  message(SEND_ERROR "man page header without date or version: ${header}")
endif()
file(READ ${WORK}/prefix/share/doc/tamblewick/VERSION version)
if(NOT version STREQUAL "Tamblewick ${VERSION}\n")
  message(SEND_ERROR "VERSION holds '${version}'")
endif()
# Stripped: no symbol table left.
execute_process(COMMAND readelf -S ${WORK}/prefix/lib/tamblewick/Tamblewick OUTPUT_VARIABLE sections)
if(sections MATCHES "\\.symtab")
  message(SEND_ERROR "the installed tool still has its symbol table")
endif()
