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

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(SORVEL_ARM_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${SORVEL_ARM_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${SORVEL_ARM_TRIPLE}-g++)
set(SORVEL_ARM_FLAGS "-march=armv6+fp -mfpu=vfp -mfloat-abi=hard -marm")
set(CMAKE_C_FLAGS_INIT "${SORVEL_ARM_FLAGS}")
# -Wno-psabi: g++'s note that the passing of some C++ types changed in GCC 7.1 concerns linking
# with code built by older compilers, which nothing here is.
set(CMAKE_CXX_FLAGS_INIT "${SORVEL_ARM_FLAGS} -Wno-psabi")
set(CMAKE_ASM_FLAGS_INIT "${SORVEL_ARM_FLAGS}")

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
  separate_arguments(sorvel_start_flags UNIX_COMMAND "${SORVEL_ARM_FLAGS}")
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

set(CMAKE_FIND_ROOT_PATH /usr/${SORVEL_ARM_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
if(NOT DEFINED CMAKE_FIND_ROOT_PATH_MODE_PACKAGE)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
endif()

find_program(SORVEL_QEMU_ARM NAMES qemu-arm-static qemu-arm)
if(SORVEL_QEMU_ARM)
  # The loader and libraries: the cross toolchain's root, unless the target's own C library and C++
  # runtime are installed as Debian multiarch packages (make deb installs them for the packages'
  # cross builds). Then the host's loader cache lists them, and the cross root's loader would load
  # that C library, of another build than its own (fork then crashes): the multiarch loader goes
  # with it.
  if(EXISTS /lib/ld-linux-armhf.so.3 AND EXISTS /usr/lib/${SORVEL_ARM_TRIPLE}/libstdc++.so.6)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${SORVEL_QEMU_ARM} -cpu cortex-a7 -L /)
  else()
    set(CMAKE_CROSSCOMPILING_EMULATOR ${SORVEL_QEMU_ARM} -cpu cortex-a7 -L /usr/${SORVEL_ARM_TRIPLE})
  endif()
endif()
