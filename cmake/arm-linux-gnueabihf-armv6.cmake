# SPDX-License-Identifier: MIT
# Cross-build for Raspberry Pi OS 32-bit, the board's usual system: armhf (hard-float EABI) built
# for ARMv6 with VFP, with Debian's armhf cross compiler (g++-arm-linux-gnueabihf).
#
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf-armv6.cmake
#
# Debian's armhf compiler defaults to ARMv7 (Thumb-2, VFPv3-D16), which the board's ARM1176 cannot
# run; -march=armv6+fp -mfpu=vfp -mfloat-abi=hard -marm makes ARMv6 code with VFPv2 and the armhf
# calling convention, so the library links with Raspberry Pi OS's libraries. Debian armel binaries
# (soft-float) do not link there.
#
# What the link adds matters too. Debian's armhf start files (crti.o, crtbeginS.o, ...) and its
# static libgcc helpers (__aeabi_uidiv and friends) are ARMv7 code: a plain link of libsorvel.so
# puts them inside it and marks it v7. So the shared library is linked without start files and
# default libraries, against libc and the shared libgcc (-lgcc_s), whose helpers then come from
# the board's own libgcc_s at run time; --no-undefined makes any helper that only the static
# libgcc has a link error instead of a silent copy. The library needs no start files: it has no
# _init/_fini code, and its initialisers, if any, run from .init_array.
#
# Executables (the test program, the test suites) are compiled for ARMv6 as well but keep the
# normal start files; the suites run under user-mode QEMU with a CPU that Debian's armhf C library
# runs on (a Cortex-A7: Debian's armhf libc is ARMv7 code), with armhf's loader and libraries.

set(SORVEL_CROSS_TRIPLE arm-linux-gnueabihf)
set(SORVEL_CROSS_PROCESSOR arm)
set(SORVEL_CROSS_FLAGS "-march=armv6+fp -mfpu=vfp -mfloat-abi=hard -marm")
# -Wno-psabi: g++'s note that the passing of some C++ types changed in GCC 7.1 concerns linking
# with code built by older compilers, which nothing here is.
set(SORVEL_CROSS_CXX_FLAGS -Wno-psabi)
set(SORVEL_CROSS_QEMU_CPU cortex-a7)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)

# Read by the top-level CMakeLists for libsorvel.so alone.
set(SORVEL_SHARED_LINK_OPTIONS -nostartfiles -nodefaultlibs -Wl,--no-undefined)
set(SORVEL_SHARED_LINK_LIBRARIES c gcc_s)
# The checks that libsorvel.so and libsorvel.a hold ARMv6 code only (tests/armv6/).
set(SORVEL_CHECK_ARMV6 ON)
