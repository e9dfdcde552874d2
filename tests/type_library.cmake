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

# The two input families whose cost must grow in proportion to their size,
# made by the fuzz seeds' crafter: the unit tables count the reads of both
# builds' readers and of the Windows build's check before the loader; here
# the POSIX tool's instructions are counted.
set(cost_families ${CMAKE_CURRENT_BINARY_DIR}/cost_families)
set(cost_family_files
  sltg_deep_x1.tlb sltg_deep_x2.tlb sltg_deep_x4.tlb sltg_deep_x8.tlb sltg_deep_x16.tlb
  szdd_alternating_100k.ex_ szdd_alternating_400k.ex_ szdd_alternating_1m.ex_
  szdd_alternating_4m.ex_)
list(TRANSFORM cost_family_files PREPEND ${cost_families}/)
add_custom_command(
  OUTPUT ${cost_family_files}
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/fuzz/cost_seeds.py
          --families ${cost_families}
  DEPENDS ${PROJECT_SOURCE_DIR}/tests/fuzz/cost_seeds.py
          ${PROJECT_SOURCE_DIR}/tests/fixtures/pe_craft.py
          ${PROJECT_SOURCE_DIR}/tests/fixtures/type_library/type_library_craft.py
  COMMENT "cost families"
  VERBATIM)
add_custom_target(cost_families DEPENDS ${cost_family_files})
add_dependencies(type_library_tests cost_families)
target_compile_definitions(type_library_tests PRIVATE
  TAMBLEWICK_COST_FAMILIES="${cost_families}")

# Not in the sanitized builds, whose instructions are the sanitizers'.
if(NOT CMAKE_CROSSCOMPILING AND NOT CMAKE_CXX_FLAGS MATCHES "sanitize")
  find_program(TAMBLEWICK_VALGRIND valgrind REQUIRED)
  add_test(NAME cost_grows_with_size
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/cost_growth.py
            ${TAMBLEWICK_VALGRIND} $<TARGET_FILE:Tamblewick> ${cost_families})
  # Under callgrind the 4 MB member alone takes about half a minute.
  set_tests_properties(cost_grows_with_size PROPERTIES TIMEOUT 1800)
endif()
