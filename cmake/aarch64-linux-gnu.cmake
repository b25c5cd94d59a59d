# SPDX-License-Identifier: MIT
# Cross-build for Raspberry Pi OS 64-bit (arm64: Pi 3, Pi 4, Zero 2 W), with Debian's aarch64 cross
# compiler (g++-aarch64-linux-gnu).
#
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# Armv8-A, the compiler's default: the Pi 3's and the Pi 4's cores (Cortex-A53, Cortex-A72) run it.
# Tests run under user-mode QEMU on a Cortex-A53, with arm64's loader and libraries.

set(SORVEL_CROSS_TRIPLE aarch64-linux-gnu)
set(SORVEL_CROSS_PROCESSOR aarch64)
set(SORVEL_CROSS_FLAGS "")
set(SORVEL_CROSS_QEMU_CPU cortex-a53)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
