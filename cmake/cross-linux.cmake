# SPDX-License-Identifier: MIT
# The half the cross toolchain files share: a Linux target reached through Debian's cross
# compiler for SORVEL_CROSS_TRIPLE, with headers, libraries and packages from its root
# (/usr/TRIPLE) only and programs from the host, and test programs run under user-mode QEMU with
# that root's loader and libraries. The toolchain file that includes this sets first:
#
#   SORVEL_CROSS_TRIPLE     the GNU triple: arm-linux-gnueabi, arm-linux-gnueabihf, ...
#   SORVEL_CROSS_PROCESSOR  CMAKE_SYSTEM_PROCESSOR (arm, aarch64, ...); QEMU is qemu-PROCESSOR
#   SORVEL_CROSS_FLAGS      the target's compiler flags (C, C++ and assembler)
#   SORVEL_CROSS_CXX_FLAGS  what the C++ compiler takes besides (optional)
#   SORVEL_CROSS_QEMU_CPU   the CPU QEMU emulates (one the target's C library runs on)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${SORVEL_CROSS_PROCESSOR})

set(CMAKE_C_COMPILER ${SORVEL_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${SORVEL_CROSS_TRIPLE}-g++)
set(CMAKE_C_FLAGS_INIT "${SORVEL_CROSS_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${SORVEL_CROSS_FLAGS} ${SORVEL_CROSS_CXX_FLAGS}")
set(CMAKE_ASM_FLAGS_INIT "${SORVEL_CROSS_FLAGS}")

# Headers, libraries and CMake packages come from the target's root only, programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${SORVEL_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
if(NOT DEFINED CMAKE_FIND_ROOT_PATH_MODE_PACKAGE)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
endif()

# Debian's qemu-user-static installs qemu-PROCESSOR-static; a qemu-PROCESSOR from elsewhere does as well.
find_program(SORVEL_QEMU NAMES qemu-${SORVEL_CROSS_PROCESSOR}-static qemu-${SORVEL_CROSS_PROCESSOR})
if(SORVEL_QEMU)
  # The loader and libraries: the cross toolchain's root, unless the target's own C library and C++
  # runtime are installed as Debian multiarch packages (make deb installs them for the packages'
  # cross builds). Then the host's loader cache lists them, and the cross root's loader would load
  # that C library, of another build than its own (fork then crashes): the multiarch loader goes
  # with it.
  if(EXISTS /lib/${SORVEL_CROSS_TRIPLE}/libc.so.6 AND EXISTS /usr/lib/${SORVEL_CROSS_TRIPLE}/libstdc++.so.6)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${SORVEL_QEMU} -cpu ${SORVEL_CROSS_QEMU_CPU} -L /)
  else()
    set(CMAKE_CROSSCOMPILING_EMULATOR ${SORVEL_QEMU} -cpu ${SORVEL_CROSS_QEMU_CPU} -L /usr/${SORVEL_CROSS_TRIPLE})
  endif()
endif()
