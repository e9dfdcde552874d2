# Tests of the file version reader. The fixture table runs on both builds:
# under Wine it checks the expectations against the platform's own version
# functions, natively it checks the reader.
set(fv_fixtures ${CMAKE_CURRENT_BINARY_DIR}/fixtures/file_version)
tamblewick_add_gtest(file_version_tests
  unit/version_info_test.cpp
  unit/pe_image_test.cpp
  unit/ne_image_test.cpp
  unit/read_cache_test.cpp
  unit/byte_reader_test.cpp
)
add_dependencies(file_version_tests file_version_fixtures)
target_compile_definitions(file_version_tests PRIVATE
  TAMBLEWICK_FILE_VERSION_FIXTURES="${fv_fixtures}")
if(WIN32)
  # ReadFileVersion is the platform itself here.
  target_compile_definitions(file_version_tests PRIVATE TAMBLEWICK_PLATFORM_PROBE=1)
  # The code page table of the text conversion, checked against the platform.
  target_sources(file_version_tests PRIVATE unit/platform_lookup_win_test.cpp)
  # The ReadFile source the Windows probes hold the target with.
  target_sources(file_version_tests PRIVATE unit/file_source_win_test.cpp)
else()
  # The pread source the POSIX probes read through.
  target_sources(file_version_tests PRIVATE unit/file_source_posix_test.cpp)
endif()
