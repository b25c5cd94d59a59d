# SPDX-License-Identifier: MIT
# One step of the packaging tests (see CMakeLists.txt beside this file), run as
#   cmake -DSTEP=<step> -DPREFIX=... -DBUILD_DIR=... -DWORK_DIR=... -DSOURCE_DIR=... -P check.cmake
# Steps: stage, layout, pkgconfig, cmake, test-program, tool; with the simulator (SIM=ON) also
# sim-runner, sim-examples, sim-cmake and sim-part.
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

# Fails unless the installed file is there as a regular file (a system's packages may compress a
# man page, and turn one that sources another into a link to it).
function(check_regular_file f)
  set(link_ok OFF)
  if(INSTALLED AND f MATCHES "^${MANDIR}/")
    set(link_ok ON)
    if(NOT EXISTS ${PREFIX}/${f})
      string(APPEND f ".gz")
    endif()
  endif()
  if(NOT EXISTS ${PREFIX}/${f} OR (IS_SYMLINK ${PREFIX}/${f} AND NOT link_ok))
    fail("${f} is missing or not a regular file")
  endif()
endfunction()

# Runs a command and compares exit status, standard output and standard error with the expected.
function(check_run expected_rc expected_out expected_err)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(JOIN " " cmd ${ARGN})
  if(NOT rc STREQUAL expected_rc OR NOT out STREQUAL expected_out OR NOT err STREQUAL expected_err)
    fail("`${cmd}`: exit ${rc} (expected ${expected_rc})\n--- expected stdout:\n${expected_out}--- got:\n${out}"
         "--- expected stderr:\n${expected_err}--- got:\n${err}")
  endif()
  message(STATUS "${cmd}: as expected")
endfunction()

# Builds one C program out of tree against the installed library, as a user would:
#   cc prog.c $(pkg-config --cflags --libs sorvel)
# with a run path into the prefix. Extra arguments go to the compiler.
function(build_with_pkgconfig out source)
  set(ENV{PKG_CONFIG_LIBDIR} ${lib}/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
  execute_process(COMMAND pkg-config --cflags --libs sorvel OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    fail("pkg-config --cflags --libs sorvel failed")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  separate_arguments(sanitize UNIX_COMMAND "${SANITIZE}")
  run(${C_COMPILER} -Wall -Wextra -Werror ${sanitize} ${ARGN} -o ${out} ${source} ${flags} -Wl,-rpath,${lib})
endfunction()

if(STEP STREQUAL "stage")
  file(REMOVE_RECURSE ${PREFIX})
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})

elseif(STEP STREQUAL "layout")
  foreach(f ${INCLUDEDIR}/sorvel.h ${LIBDIR}/libsorvel.a ${LIBDIR}/libsorvel.so.${VERSION} ${BINDIR}/sorvel-test
            ${MANDIR}/man1/sorvel-test.1 ${MANDIR}/man3/sorvel.3 ${MANDIR}/man3/sorvel_gpio.3
            ${MANDIR}/man3/sorvel_gpio_fsel.3 ${MANDIR}/man3/sorvel_spi_setBitOrder.3
            ${LIBDIR}/pkgconfig/sorvel.pc ${LIBDIR}/cmake/sorvel/sorvelConfig.cmake
            ${LIBDIR}/cmake/sorvel/sorvelConfigVersion.cmake ${LIBDIR}/cmake/sorvel/sorvelTargets.cmake)
    check_regular_file(${f})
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
  if(SIM)
    set(files ${BINDIR}/sorvel-sim ${PRELOAD_DIR}/libsorvel-sim-preload.so ${SIM_INCLUDE_DIR}/sorvel_sim/sim.hpp
              ${LIBDIR}/cmake/sorvel/sorvelSimTargets.cmake ${MANDIR}/man1/sorvel-sim.1
              ${SIM_INCLUDE_DIR}/sorvel_sim/part.h ${LIBDIR}/pkgconfig/sorvel-sim-part.pc
              ${PRELOAD_DIR}/parts/bme280.so)
    # Every example with its pin scripts.
    file(GLOB examples RELATIVE ${EXAMPLES_SOURCE_DIR} ${EXAMPLES_SOURCE_DIR}/*.c ${EXAMPLES_SOURCE_DIR}/*.h
         ${EXAMPLES_SOURCE_DIR}/*.pins)
    list(TRANSFORM examples PREPEND ${EXAMPLES_DIR}/)
    foreach(f ${files} ${examples})
      check_regular_file(${f})
    endforeach()
    # The test API (with the number grammar it shares with the sorvel command) and the parts'
    # header, and nothing else of the simulator's sources, are installed.
    file(GLOB_RECURSE api RELATIVE ${SIM_API_SOURCE_DIR} ${SIM_API_SOURCE_DIR}/*.hpp ${SIM_API_SOURCE_DIR}/*.h)
    file(GLOB_RECURSE common RELATIVE ${COMMON_SOURCE_DIR} ${COMMON_SOURCE_DIR}/*.hpp)
    list(APPEND api ${common})
    file(GLOB_RECURSE installed RELATIVE ${PREFIX}/${SIM_INCLUDE_DIR} ${PREFIX}/${SIM_INCLUDE_DIR}/*)
    list(SORT api)
    list(SORT installed)
    if(NOT api OR NOT api STREQUAL installed)
      fail("${SIM_INCLUDE_DIR} holds '${installed}', not the test API '${api}'")
    endif()
    list(LENGTH examples n)
    message(STATUS "simulator installed; ${n} example files")
  endif()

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
  # The installed test program must find its library through its relative run path (a build
  # that installs without run paths, as a distribution's does, leaves that to the loader). It is run
  # without root rights (and with FAKEROOTKEY set for good measure), so it can never reach the
  # machine's /dev/mem: it must refuse, with its message and status 1.
  set(program ${EMULATOR} ${PREFIX}/${BINDIR}/sorvel-test)
  execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(stage "")
  if(uid STREQUAL "0")
    # The ordinary user may not reach the prefix (a build tree in a root user's home, say): it runs
    # a copy of the program and its libraries, laid out as installed, from a directory every user
    # can read.
    string(RANDOM LENGTH 12 tag)
    set(stage /tmp/sorvel-stage-${tag})
    file(MAKE_DIRECTORY ${stage})
    file(CHMOD ${stage} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
         WORLD_READ WORLD_EXECUTE)
    foreach(dir ${BINDIR} ${LIBDIR})
      string(REGEX REPLACE "/.*" "" top ${dir})
      file(COPY ${PREFIX}/${top} DESTINATION ${stage})
    endforeach()
    set(program ${EMULATOR} ${stage}/${BINDIR}/sorvel-test)
    if(SKIP_INSTALL_RPATH AND NOT INSTALLED)
      set(lib ${stage}/${LIBDIR})
    endif()
    list(PREPEND program setpriv --reuid=65534 --regid=65534 --clear-groups)
  endif()
  set(ENV{FAKEROOTKEY} 1)
  if(SKIP_INSTALL_RPATH AND NOT INSTALLED)
    set(ENV{LD_LIBRARY_PATH} ${lib})
  endif()
  execute_process(COMMAND ${program}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(stage)
    file(REMOVE_RECURSE ${stage})
  endif()
  if(NOT rc EQUAL 1 OR NOT out STREQUAL "" OR NOT err STREQUAL "****You need to be root to properly run this test program\n")
    fail("sorvel-test exited ${rc}, stdout '${out}', stderr '${err}'")
  endif()
  message(STATUS "installed sorvel-test refused as expected")

elseif(STEP STREQUAL "sim-runner")
  # A program built out of tree against the prefix runs under the installed runner, which must
  # load the installed preload (the program reports the one mapped into it), also after the whole
  # prefix has moved; a runner without its preload refuses to start the program.
  set(out ${WORK_DIR}/sim-runner)
  file(REMOVE_RECURSE ${out})
  file(MAKE_DIRECTORY ${out})
  build_with_pkgconfig(${out}/probe ${SOURCE_DIR}/sim/probe.c)
  set(roots ${PREFIX})
  if(NOT INSTALLED)  # a scratch prefix can be moved; an installed system is left where it is
    set(moved ${out}/moved-prefix)
    run(cp -a ${PREFIX} ${moved})
    list(APPEND roots ${moved})
  endif()
  foreach(root ${roots})
    file(REAL_PATH ${root}/${PRELOAD_DIR}/libsorvel-sim-preload.so preload)
    check_run(0 "gpio 17: high 1, low 0\npreload ${preload}\n" "" ${root}/${BINDIR}/sorvel-sim ${out}/probe)
  endforeach()
  file(MAKE_DIRECTORY ${out}/lonely/bin)
  file(COPY ${PREFIX}/${BINDIR}/sorvel-sim DESTINATION ${out}/lonely/bin)
  file(RELATIVE_PATH rel ${PREFIX}/${BINDIR} ${PREFIX}/${PRELOAD_DIR}/libsorvel-sim-preload.so)
  check_run(127 "" "sorvel-sim: preload library not found: ${out}/lonely/bin/${rel}\n"
            ${out}/lonely/bin/sorvel-sim ${out}/probe)

elseif(STEP STREQUAL "sim-examples")
  # Every installed example builds out of tree; two run under the installed runner, the button
  # with its installed pin script.
  set(out ${WORK_DIR}/sim-examples)
  set(examples ${PREFIX}/${EXAMPLES_DIR})
  file(REMOVE_RECURSE ${out})
  file(MAKE_DIRECTORY ${out})
  file(GLOB sources ${examples}/*.c)
  if(NOT sources)
    fail("no example in ${examples}")
  endif()
  foreach(source ${sources})
    get_filename_component(name ${source} NAME_WE)
    build_with_pkgconfig(${out}/${name} ${source} -I${examples})
  endforeach()
  file(READ ${SOURCE_DIR}/sim/button.expected expected)
  # The button's falling-edge detector is what a board running Linux warns of (once).
  set(board_warning "sorvel-sim: diagnostic: board: gpio GPFEN0 (+0x058) at 20675 ns: event detection enabled: "
                    "on a board running Linux the kernel's GPIO interrupt handler sees these events but does not "
                    "clear those of pins it does not own, and a single-core board can stall (value 0x00400000)\n")
  string(JOIN "" board_warning ${board_warning})
  check_run(0 "${expected}" "${board_warning}" ${PREFIX}/${BINDIR}/sorvel-sim --pins ${examples}/button.pins
            ${out}/button)
  check_run(0 "${expected}" "" ${PREFIX}/${BINDIR}/sorvel-sim --bare-metal --pins ${examples}/button.pins
            ${out}/button)
  set(loopback "spi_loopback: transfernb: 1000 bytes back as sent\nspi_loopback: transfer: 1 bytes back as sent\n"
               "spi_loopback: transfern: 1000 bytes back as sent\n")
  string(JOIN "" loopback ${loopback})
  check_run(0 "${loopback}" "" ${PREFIX}/${BINDIR}/sorvel-sim ${out}/spi_loopback)

elseif(STEP STREQUAL "sim-cmake")
  # The simulator in-process, through find_package(sorvel COMPONENTS sim).
  set(out ${WORK_DIR}/sim-cmake)
  file(REMOVE_RECURSE ${out})
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/sim -B ${out} -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
      -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF "-DCMAKE_CXX_FLAGS=${SANITIZE}"
      "-DCMAKE_EXE_LINKER_FLAGS=${SANITIZE}")
  run(${CMAKE_COMMAND} --build ${out})
  file(STRINGS ${out}/CMakeCache.txt found REGEX "^sorvel_DIR:")
  if(NOT found STREQUAL "sorvel_DIR:PATH=${lib}/cmake/sorvel")
    fail("found ${found}, not the package in ${lib}/cmake/sorvel")
  endif()
  check_output(${out}/in-process ${SOURCE_DIR}/sim/in_process.expected)
elseif(STEP STREQUAL "sim-part")
  # A part written out of tree against the installed header, built with pkg-config and with
  # find_package(sorvel COMPONENTS part), runs under the installed runner behind an installed
  # example; the parts in the box are found by name in the installed parts directory.
  set(out ${WORK_DIR}/sim-part)
  file(REMOVE_RECURSE ${out})
  file(MAKE_DIRECTORY ${out})
  set(ENV{PKG_CONFIG_LIBDIR} ${lib}/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
  execute_process(COMMAND pkg-config --cflags sorvel-sim-part OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE rc)
  execute_process(COMMAND pkg-config --variable=partsdir sorvel-sim-part OUTPUT_VARIABLE partsdir
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  file(REAL_PATH ${PREFIX}/${PRELOAD_DIR}/parts box)
  if(NOT rc EQUAL 0 OR NOT EXISTS ${partsdir}/bme280.so)
    fail("pkg-config sorvel-sim-part: flags '${flags}', parts directory '${partsdir}' (no bme280.so there)")
  endif()
  file(REAL_PATH ${partsdir} partsdir)
  if(NOT partsdir STREQUAL box)
    fail("pkg-config names the parts directory ${partsdir}, not ${box}")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  run(${C_COMPILER} -std=c99 -Wall -Wextra -Werror -shared -fPIC -o ${out}/oot_sensor.so
      ${SOURCE_DIR}/sim/part/oot_sensor.c ${flags} -lm)
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/sim/part -B ${out}/cmake -DCMAKE_C_COMPILER=${C_COMPILER}
      -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
  run(${CMAKE_COMMAND} --build ${out}/cmake)
  file(READ ${out}/cmake/parts_dir.txt cmake_parts)
  file(REAL_PATH ${cmake_parts} cmake_parts)
  if(NOT cmake_parts STREQUAL box)
    fail("find_package(sorvel COMPONENTS part) names the parts directory ${cmake_parts}, not ${box}")
  endif()
  set(examples ${PREFIX}/${EXAMPLES_DIR})
  build_with_pkgconfig(${out}/i2c_sensor ${examples}/i2c_sensor.c)
  build_with_pkgconfig(${out}/bme280 ${examples}/bme280.c)
  foreach(part ${out}/oot_sensor.so ${out}/cmake/oot_sensor.so)
    check_run(0 "WHO_AM_I (0x0F): 0xA5\ntemperature raw 0x1580: 21.5000 degC\n" ""
              ${PREFIX}/${BINDIR}/sorvel-sim --i2c 0x48=${part}:temp=21.5 ${out}/i2c_sensor)
  endforeach()
  check_run(2 "" "sorvel-sim: --i2c: oot_sensor temp wants a number from -128 to 127.938 degC (the temperature it reads), not '200' (see --help)\n"
            ${PREFIX}/${BINDIR}/sorvel-sim --i2c 0x48=${out}/oot_sensor.so:temp=200 ${out}/i2c_sensor)
  check_run(0 "temperature 21.50 degC, pressure 1013.20 hPa, humidity 40.00 %RH\n" ""
            ${PREFIX}/${BINDIR}/sorvel-sim --i2c 0x76=bme280:temp=21.5,press=1013.2,hum=40 ${out}/bme280)
elseif(STEP STREQUAL "tool")
  # The installed tool finds its library through its relative run path (--version touches no
  # board), and its manual page is installed where man finds it and renders without a warning.
  set(page ${PREFIX}/${MANDIR}/man1/sorvel.1)
  if(NOT EXISTS ${page} AND EXISTS ${page}.gz)
    # A distribution's packages compress their manual pages: check the page as man reads it.
    file(MAKE_DIRECTORY ${WORK_DIR}/tool)
    execute_process(COMMAND gzip -dc ${page}.gz OUTPUT_FILE ${WORK_DIR}/tool/sorvel.1 RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      fail("${page}.gz does not decompress")
    endif()
    set(page ${WORK_DIR}/tool/sorvel.1)
  endif()
  foreach(f ${PREFIX}/${BINDIR}/sorvel ${page})
    if(NOT EXISTS ${f} OR IS_SYMLINK ${f})
      fail("${f} is missing or not a regular file")
    endif()
  endforeach()
  if(SKIP_INSTALL_RPATH AND NOT INSTALLED)
    set(ENV{LD_LIBRARY_PATH} ${lib})  # a build without install run paths (the Debian packages)
  endif()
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
