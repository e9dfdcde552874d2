# Tests of the type library reader. The same table runs on both builds: under
# Wine it checks the expectations against the platform's own loader, natively
# it checks the reader.
tamblewick_add_gtest(type_library_tests
  unit/type_library_test.cpp
  unit/szdd_test.cpp
)
add_dependencies(type_library_tests type_library_fixtures)
target_compile_definitions(type_library_tests PRIVATE
  TAMBLEWICK_TYPELIB_FIXTURES="${CMAKE_CURRENT_BINARY_DIR}/fixtures/type_library")

if(WIN32)
  # The oleaut32 load of the probe, with the system-folder search flag refused.
  target_sources(type_library_tests PRIVATE unit/system_library_win_test.cpp)
endif()
