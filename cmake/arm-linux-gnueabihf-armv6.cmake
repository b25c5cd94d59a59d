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
# Executables (the tool, the test program, the test suites) are compiled for ARMv6 as well, and
# linked the same way: without the target's start files (crt1.o, crti.o, crtbegin.o: ARMv7 Thumb-2
# code, which a first-generation board cannot run) but with the start code of cmake/armv6-start.S,
# against libstdc++, libm, libc and the shared libgcc. -DSORVEL_ARMV6_START=OFF keeps the target's
# start files (static programs, which run on the later boards only: the static C library is ARMv7
# code anyway). The suites run under user-mode QEMU with a CPU that Debian's armhf C library runs on
# (a Cortex-A7: Debian's armhf libc is ARMv7 code), with armhf's loader and libraries.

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
# The checks that libsorvel.so, libsorvel.a and the executables hold ARMv6 code only (tests/armv6/).
set(SORVEL_CHECK_ARMV6 ON)

if(NOT DEFINED SORVEL_ARMV6_START)
  set(SORVEL_ARMV6_START ON)
endif()
if(SORVEL_ARMV6_START)
  # Assembled while the toolchain is read, for every project that reads it (try_compile ones too).
  separate_arguments(sorvel_start_flags UNIX_COMMAND "${SORVEL_CROSS_FLAGS}")
  set(SORVEL_ARMV6_START_OBJECT ${CMAKE_BINARY_DIR}/sorvel-armv6-start.o)
  execute_process(COMMAND ${CMAKE_C_COMPILER} ${sorvel_start_flags} -c ${CMAKE_CURRENT_LIST_DIR}/armv6-start.S
                          -o ${SORVEL_ARMV6_START_OBJECT} RESULT_VARIABLE sorvel_start_failed)
  if(sorvel_start_failed)
    message(FATAL_ERROR "cmake/armv6-start.S did not assemble")
  endif()
  set(sorvel_start "-nostartfiles -nodefaultlibs ${SORVEL_ARMV6_START_OBJECT}")
  set(CMAKE_C_LINK_EXECUTABLE
      "<CMAKE_C_COMPILER> <FLAGS> <CMAKE_C_LINK_FLAGS> <LINK_FLAGS> ${sorvel_start} <OBJECTS> -o <TARGET> <LINK_LIBRARIES> -lm -lc -lgcc_s")
  set(CMAKE_CXX_LINK_EXECUTABLE
      "<CMAKE_CXX_COMPILER> <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> ${sorvel_start} <OBJECTS> -o <TARGET> <LINK_LIBRARIES> -lstdc++ -lm -lc -lgcc_s")
endif()
