# SPDX-License-Identifier: MIT
# One step of the packaging tests (see CMakeLists.txt beside this file), run as
#   cmake -DSTEP=<step> -DPREFIX=... -DBUILD_DIR=... -DWORK_DIR=... -DSOURCE_DIR=... -P check.cmake
# Steps: stage, layout, pkgconfig, cmake, test-program, tool.
cmake_minimum_required(VERSION 3.25)

if(EMULATOR)
  string(REPLACE "|" ";" EMULATOR "${EMULATOR}")
endif()

function(fail)
  string(JOIN "" msg ${ARGN})
  message(FATAL_ERROR "install:${STEP}: ${msg}")
endfunction()

# Runs a command, fails the step if it does not exit 0.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(JOIN " " cmd ${ARGN})
    fail("`${cmd}` failed (${rc}):\n${out}${err}")
  endif()
endfunction()

# Runs a built consumer (under the emulator in a cross build) and compares its standard output
# with the expected file, line for line.
function(check_output program expected_file)
  execute_process(COMMAND ${EMULATOR} ${program} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  file(READ ${expected_file} expected)
  if(NOT rc EQUAL 0 OR NOT out STREQUAL expected)
    fail("${program} exited ${rc}\n--- expected:\n${expected}--- got:\n${out}--- stderr:\n${err}")
  endif()
  message(STATUS "${program}: output as expected")
endfunction()

set(lib ${PREFIX}/${LIBDIR})

if(STEP STREQUAL "stage")
  file(REMOVE_RECURSE ${PREFIX})
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})

elseif(STEP STREQUAL "layout")
  foreach(f ${INCLUDEDIR}/sorvel.h ${LIBDIR}/libsorvel.a ${LIBDIR}/libsorvel.so.${VERSION} ${BINDIR}/sorvel-test
            ${LIBDIR}/pkgconfig/sorvel.pc ${LIBDIR}/cmake/sorvel/sorvelConfig.cmake
            ${LIBDIR}/cmake/sorvel/sorvelConfigVersion.cmake ${LIBDIR}/cmake/sorvel/sorvelTargets.cmake)
    if(NOT EXISTS ${PREFIX}/${f} OR IS_SYMLINK ${PREFIX}/${f})
      fail("${f} is missing or not a regular file")
    endif()
  endforeach()
  # The development link points at the SONAME link, which points at the versioned file.
  string(REGEX MATCH "^[0-9]+" major "${VERSION}")
  foreach(pair "libsorvel.so|libsorvel.so.${major}" "libsorvel.so.${major}|libsorvel.so.${VERSION}")
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 link)
    list(GET pair 1 target)
    if(NOT IS_SYMLINK ${lib}/${link})
      fail("${link} is not a symbolic link")
    endif()
    file(READ_SYMLINK ${lib}/${link} points_to)
    if(NOT points_to STREQUAL target)
      fail("${link} points to ${points_to}, not ${target}")
    endif()
  endforeach()
  # Only the installed file may answer, whatever else the machine has installed.
  set(ENV{PKG_CONFIG_LIBDIR} ${lib}/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
  execute_process(COMMAND pkg-config --modversion sorvel OUTPUT_VARIABLE v OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND pkg-config --cflags --libs sorvel OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT v STREQUAL VERSION OR NOT flags MATCHES "-I[^ ]*/${INCLUDEDIR} -L[^ ]*/${LIBDIR} -lsorvel$")
    fail("pkg-config gives version '${v}', flags '${flags}'")
  endif()
  message(STATUS "layout as expected; pkg-config: ${flags}")

elseif(STEP STREQUAL "pkgconfig")
  set(ENV{PKG_CONFIG_LIBDIR} ${lib}/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
  set(out ${WORK_DIR}/consumer-pkgconfig)
  file(REMOVE_RECURSE ${out})
  file(MAKE_DIRECTORY ${out})
  run(make -s -f ${SOURCE_DIR}/pkgconfig/Makefile OUT=${out} CC=${C_COMPILER} "CFLAGS=${SANITIZE}" "LDFLAGS=${SANITIZE}")
  check_output(${out}/consumer ${SOURCE_DIR}/pkgconfig/expected.txt)

elseif(STEP STREQUAL "cmake")
  set(out ${WORK_DIR}/consumer-cmake)
  file(REMOVE_RECURSE ${out})
  set(args -S ${SOURCE_DIR}/cmake -B ${out} -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=${C_COMPILER}
      -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF "-DCMAKE_C_FLAGS=${SANITIZE}"
      "-DCMAKE_EXE_LINKER_FLAGS=${SANITIZE}")
  if(TOOLCHAIN_FILE)
    # The prefix lies outside the target's root: let find_package look there too.
    list(APPEND args -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE} -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=BOTH)
  endif()
  run(${CMAKE_COMMAND} ${args})
  run(${CMAKE_COMMAND} --build ${out})
  # The package found must be the one just installed.
  file(STRINGS ${out}/CMakeCache.txt found REGEX "^sorvel_DIR:")
  if(NOT found STREQUAL "sorvel_DIR:PATH=${lib}/cmake/sorvel")
    fail("found ${found}, not the package in ${lib}/cmake/sorvel")
  endif()
  foreach(kind shared static)
    check_output(${out}/consumer-${kind} ${SOURCE_DIR}/cmake/expected.txt)
  endforeach()

elseif(STEP STREQUAL "test-program")
  # The installed test program must find its library through its relative run path. It is run
  # without root rights (and with FAKEROOTKEY set for good measure), so it can never reach the
  # machine's /dev/mem: it must refuse, with its message and status 1.
  set(program ${EMULATOR} ${PREFIX}/${BINDIR}/sorvel-test)
  execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(uid STREQUAL "0")
    list(PREPEND program setpriv --reuid=65534 --regid=65534 --clear-groups)
  endif()
  set(ENV{FAKEROOTKEY} 1)
  execute_process(COMMAND ${program}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 1 OR NOT out STREQUAL "" OR NOT err STREQUAL "****You need to be root to properly run this test program\n")
    fail("sorvel-test exited ${rc}, stdout '${out}', stderr '${err}'")
  endif()
  message(STATUS "installed sorvel-test refused as expected")

elseif(STEP STREQUAL "tool")
  # The installed tool finds its library through its relative run path (--version touches no
  # board), and its manual page is installed where man finds it and renders without a warning.
  set(page ${PREFIX}/${MANDIR}/man1/sorvel.1)
  foreach(f ${PREFIX}/${BINDIR}/sorvel ${page})
    if(NOT EXISTS ${f} OR IS_SYMLINK ${f})
      fail("${f} is missing or not a regular file")
    endif()
  endforeach()
  execute_process(COMMAND ${EMULATOR} ${PREFIX}/${BINDIR}/sorvel --version
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out STREQUAL "sorvel ${VERSION}\n" OR NOT err STREQUAL "")
    fail("sorvel --version exited ${rc}, stdout '${out}', stderr '${err}'")
  endif()
  file(STRINGS ${page} th REGEX "^\\.TH ")
  if(NOT th MATCHES "\"sorvel ${VERSION}\"")
    fail("the manual page's title line '${th}' does not name sorvel ${VERSION}")
  endif()
  find_program(MAN man)
  if(MAN)
    set(ENV{MANWIDTH} 80)
    execute_process(COMMAND ${MAN} --warnings -l ${page}
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0 OR NOT err STREQUAL "" OR NOT out MATCHES "SORVEL\\(1\\)")
      fail("man -l ${page} exited ${rc}:\n${err}")
    endif()
  endif()
  message(STATUS "installed sorvel runs; sorvel(1) renders")

else()
  fail("unknown step")
endif()
