# SPDX-License-Identifier: MIT
# Cross-build for the board: 32-bit ARM Linux, Debian's armel (soft-float EABI) toolchain.
#
#   cmake -S . -B build-arm -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabi.cmake
#
# The board's CPU is an ARM1176 (ARMv6). armel's default target is ARMv5TE; -march=armv6 lets the
# compiler use the ARMv6 instructions while keeping the armel ABI, so the binaries link against
# armel's libraries and run on any ARMv6 core. Floating point stays in software
# (-mfloat-abi=soft): the code needs no VFP unit, and the float arithmetic of the I2C byte-wait
# time is then done by the soft-float routines, which round each single-precision operation
# exactly as IEEE 754 prescribes.
#
# Tests run under user-mode QEMU emulating that core, with armel's loader and libraries.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(SORVEL_ARM_TRIPLE arm-linux-gnueabi)
set(CMAKE_C_COMPILER ${SORVEL_ARM_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${SORVEL_ARM_TRIPLE}-g++)
set(CMAKE_C_FLAGS_INIT "-march=armv6 -marm -mfloat-abi=soft")
set(CMAKE_CXX_FLAGS_INIT "-march=armv6 -marm -mfloat-abi=soft")

# Headers, libraries and CMake packages come from the target's root only, programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${SORVEL_ARM_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
if(NOT DEFINED CMAKE_FIND_ROOT_PATH_MODE_PACKAGE)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
endif()

# Debian's qemu-user-static installs qemu-arm-static; a qemu-arm from elsewhere does as well.
find_program(SORVEL_QEMU_ARM NAMES qemu-arm-static qemu-arm)
if(SORVEL_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${SORVEL_QEMU_ARM} -cpu arm1176 -L /usr/${SORVEL_ARM_TRIPLE})
endif()
