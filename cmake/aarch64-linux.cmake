# Cross build for 64-bit ARM Linux with Debian's aarch64 GNU toolchain; the
# tests run under qemu-aarch64-static, found on the PATH, no binfmt needed.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The tests run every aarch64 program through this (add_test,
# gtest_discover_tests); a build of the tool alone needs no emulator. Every
# program of the build is static, so no -L: qemu's lookup of each path under
# that prefix first refuses paths past PATH_MAX, which the tool opens.
find_program(TAMBLEWICK_QEMU_AARCH64 NAMES qemu-aarch64-static)
if(TAMBLEWICK_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TAMBLEWICK_QEMU_AARCH64})
endif()
