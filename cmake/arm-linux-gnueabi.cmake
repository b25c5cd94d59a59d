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

set(SORVEL_CROSS_TRIPLE arm-linux-gnueabi)
set(SORVEL_CROSS_PROCESSOR arm)
set(SORVEL_CROSS_FLAGS "-march=armv6 -marm -mfloat-abi=soft")
set(SORVEL_CROSS_QEMU_CPU arm1176)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
