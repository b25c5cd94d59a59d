# SPDX-License-Identifier: MIT
# Cross-build for Raspberry Pi OS 64-bit (arm64: Pi 3, Pi 4, Zero 2 W), with Debian's aarch64 cross
# compiler (g++-aarch64-linux-gnu).
#
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# Armv8-A, the compiler's default: the Pi 3's and the Pi 4's cores (Cortex-A53, Cortex-A72) run it.
# Tests run under user-mode QEMU on a Cortex-A53, with arm64's loader and libraries.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(SORVEL_ARM_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${SORVEL_ARM_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${SORVEL_ARM_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${SORVEL_ARM_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
if(NOT DEFINED CMAKE_FIND_ROOT_PATH_MODE_PACKAGE)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
endif()

find_program(SORVEL_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(SORVEL_QEMU_AARCH64)
  # The loader and libraries: the cross toolchain's root, unless the target's own C library and C++
  # runtime are installed as Debian multiarch packages (make deb installs them for the packages'
  # cross builds). Then the host's loader cache lists them, and the cross root's loader would load
  # that C library, of another build than its own (fork then crashes): the multiarch loader goes
  # with it.
  if(EXISTS /lib/ld-linux-aarch64.so.1 AND EXISTS /usr/lib/${SORVEL_ARM_TRIPLE}/libstdc++.so.6)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${SORVEL_QEMU_AARCH64} -cpu cortex-a53 -L /)
  else()
    set(CMAKE_CROSSCOMPILING_EMULATOR ${SORVEL_QEMU_AARCH64} -cpu cortex-a53 -L /usr/${SORVEL_ARM_TRIPLE})
  endif()
endif()
