# SPDX-License-Identifier: MIT
# Installation: the header, both libraries, the test program, a pkg-config file, a CMake package
# and the man pages of docs/man/, so that a program on the board builds with either
#   cc prog.c $(pkg-config --cflags --libs sorvel)
# or
#   find_package(sorvel REQUIRED)
#   target_link_libraries(app PRIVATE sorvel::sorvel)     # or sorvel::static
#
# With the simulator (x86-64 builds) it also installs the runner `bin/sorvel-sim`, its preload
# library in `lib/sorvel-sim/`, the simulator's headers in `include/sorvel-sim/` and the CMake
# target sorvel::sim (find_package(sorvel REQUIRED COMPONENTS sim)); with the examples, their
# sources and pin scripts in `share/doc/sorvel/examples/`.
#
# Everything installed is relocatable: the pkg-config file and the CMake package locate the
# prefix from where they lie, and the test program finds the library, and the runner its preload,
# relative to itself, so `cmake --install <build> --prefix <dir>` works for any <dir>.

include(CMakePackageConfigHelpers)

set(SORVEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/sorvel)
set(SORVEL_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
# The simulator's places (the packaging tests check them too).
set(SORVEL_SIM_PRELOAD_DIR ${CMAKE_INSTALL_LIBDIR}/sorvel-sim)
# Where an installed runner finds its preload, relative to its own directory.
file(RELATIVE_PATH SORVEL_SIM_PRELOAD_RELATIVE ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}
     ${CMAKE_INSTALL_PREFIX}/${SORVEL_SIM_PRELOAD_DIR}/$<TARGET_FILE_NAME:sorvel-sim-preload>)
set(SORVEL_SIM_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/sorvel-sim)
set(SORVEL_SIM_PARTS_DIR ${SORVEL_SIM_PRELOAD_DIR}/parts)
set(SORVEL_EXAMPLES_DIR ${CMAKE_INSTALL_DATADIR}/doc/sorvel/examples)
if(SORVEL_TEST_INSTALLED)
  return()  # the places above are all the packaging tests need of an installed sorvel
endif()

# The exported names: sorvel::sorvel is the shared library, sorvel::static the archive, the same
# names as the aliases in the build tree.
set_target_properties(sorvel_shared PROPERTIES EXPORT_NAME sorvel)
set_target_properties(sorvel_static PROPERTIES EXPORT_NAME static)
set_target_properties(sorvel-test PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")

# libsorvel.so.0.1.0 with its links libsorvel.so.0 (the SONAME) and libsorvel.so, and libsorvel.a.
install(TARGETS sorvel_shared sorvel_static
        EXPORT sorvelTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS sorvel-test RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The command-line tool (its manual page, sorvel(1), is one of the pages below).
if(TARGET sorvel)
  install(TARGETS sorvel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES ${PROJECT_SOURCE_DIR}/src/sorvel.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# ---- man pages (docs/man/NAME.SECTION) ------------------------------------------------------
# The runner's page goes with the runner (below); every other page is installed.
file(GLOB SORVEL_MAN_PAGES ${PROJECT_SOURCE_DIR}/docs/man/*.[1-9])
foreach(page ${SORVEL_MAN_PAGES})
  get_filename_component(name ${page} NAME)
  string(REGEX REPLACE ".*\\." "" section "${name}")
  if(NOT name STREQUAL "sorvel-sim.1")
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  endif()
endforeach()

# Every function named on a group's page gets a page of its own that sources the group's, so that
# `man sorvel_gpio_fsel` finds sorvel_gpio(3).
file(REMOVE_RECURSE ${PROJECT_BINARY_DIR}/man3)
foreach(page ${SORVEL_MAN_PAGES})
  get_filename_component(group ${page} NAME_WE)
  if(NOT page MATCHES "\\.3$" OR group STREQUAL "sorvel")
    continue()
  endif()
  file(READ ${page} text)
  string(REGEX MATCH "\n\\.SH NAME\n([^\\]*)\\\\-" name_section "${text}")
  string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" names "${CMAKE_MATCH_1}")
  foreach(name ${names})
    if(NOT name STREQUAL group)
      file(WRITE ${PROJECT_BINARY_DIR}/man3/${name}.3 ".so man3/${group}.3\n")
      install(FILES ${PROJECT_BINARY_DIR}/man3/${name}.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
    endif()
  endforeach()
endforeach()

# ---- CMake package ------------------------------------------------------------------------
install(EXPORT sorvelTargets
        NAMESPACE sorvel::
        FILE sorvelTargets.cmake
        DESTINATION ${SORVEL_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/sorvelConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/cmake/sorvelConfig.cmake
                              INSTALL_DESTINATION ${SORVEL_CMAKE_DIR})
# 0.x: the shared library's SONAME changes with the major version, and so does compatibility.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake/sorvelConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION}
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/cmake/sorvelConfig.cmake
              ${PROJECT_BINARY_DIR}/cmake/sorvelConfigVersion.cmake
        DESTINATION ${SORVEL_CMAKE_DIR})

# ---- pkg-config ---------------------------------------------------------------------------
# The prefix is found from the .pc file's own place (${pcfiledir}), which keeps it right for any
# --prefix given at install time and under DESTDIR.
function(sorvel_pc_dir out var)
  set(dir ${${var}})
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
if(IS_ABSOLUTE "${SORVEL_PKGCONFIG_DIR}")
  set(SORVEL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  # One ".." per component of the pkg-config directory: lib/pkgconfig -> ../..
  cmake_path(NORMAL_PATH SORVEL_PKGCONFIG_DIR OUTPUT_VARIABLE SORVEL_PC_UP)
  string(REGEX REPLACE "/$" "" SORVEL_PC_UP "${SORVEL_PC_UP}")
  string(REGEX REPLACE "[^/]+" ".." SORVEL_PC_UP "${SORVEL_PC_UP}")
  set(SORVEL_PC_PREFIX "\${pcfiledir}/${SORVEL_PC_UP}")
endif()
sorvel_pc_dir(SORVEL_PC_LIBDIR CMAKE_INSTALL_LIBDIR)
sorvel_pc_dir(SORVEL_PC_INCLUDEDIR CMAKE_INSTALL_INCLUDEDIR)
configure_file(${CMAKE_CURRENT_LIST_DIR}/sorvel.pc.in ${PROJECT_BINARY_DIR}/cmake/sorvel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/cmake/sorvel.pc DESTINATION ${SORVEL_PKGCONFIG_DIR})

# ---- the simulator and the examples -----------------------------------------------------------
# Their targets are defined after this file is read (sim/ and examples/ are added later), so the
# rules are made at the end of the top directory.

# Every target of this project that `target` links, at any depth (through generator expressions such
# as $<LINK_LIBRARY:WHOLE_ARCHIVE,x> and $<LINK_ONLY:x> too), appended to the list `out`.
function(sorvel_linked_targets target out)
  set(seen ${${out}})
  get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
  if(links)
    string(REGEX MATCHALL "[A-Za-z0-9_.+:-]+" words "${links}")
    foreach(word ${words})
      if(TARGET ${word} AND NOT word IN_LIST seen)
        get_target_property(imported ${word} IMPORTED)
        if(NOT imported)
          list(APPEND seen ${word})
          sorvel_linked_targets(${word} seen)
        endif()
      endif()
    endforeach()
  endif()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

function(sorvel_install_sim)
  set(sim_dir ${PROJECT_SOURCE_DIR}/sim)
  # The runner finds its preload relative to itself once installed, and uses the build's preload
  # only when it runs from the build tree.
  target_compile_definitions(sorvel-sim PRIVATE SORVEL_SIM_RUNNER_PATH="$<TARGET_FILE:sorvel-sim>"
                             SORVEL_SIM_PRELOAD_RELATIVE="${SORVEL_SIM_PRELOAD_RELATIVE}")
  install(TARGETS sorvel-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(TARGETS sorvel-sim-preload LIBRARY DESTINATION ${SORVEL_SIM_PRELOAD_DIR})
  if(EXISTS ${PROJECT_SOURCE_DIR}/docs/man/sorvel-sim.1)
    install(FILES ${PROJECT_SOURCE_DIR}/docs/man/sorvel-sim.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()

  # sorvel::sim for in-process tests: the interface target and the archives behind it. Their
  # include directories name the source tree; installed, the headers keep their relative paths
  # (sorvel_sim/sim.hpp, sorvel_sim/models/gpio.hpp, ...) under include/sorvel-sim.
  set(targets sorvel_sim)
  sorvel_linked_targets(sorvel_sim targets)
  foreach(t ${targets})
    get_target_property(dirs ${t} INTERFACE_INCLUDE_DIRECTORIES)
    if(dirs)
      set(wrapped)
      foreach(d ${dirs})
        if(d MATCHES "^\\$<")
          list(APPEND wrapped "${d}")
        else()
          list(APPEND wrapped "$<BUILD_INTERFACE:${d}>")
        endif()
      endforeach()
      list(APPEND wrapped "$<INSTALL_INTERFACE:${SORVEL_SIM_INCLUDE_DIR}>")
      list(REMOVE_DUPLICATES wrapped)
      set_target_properties(${t} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${wrapped}")
    endif()
  endforeach()
  # An exported $<LINK_LIBRARY:feature,target> keeps the build's target name: name the imported
  # target instead once installed.
  foreach(t ${targets})
    get_target_property(links ${t} INTERFACE_LINK_LIBRARIES)
    if(links AND links MATCHES "LINK_LIBRARY:")
      string(REGEX REPLACE "\\$<LINK_LIBRARY:([A-Za-z_]+),([A-Za-z0-9_]+)>"
             "$<BUILD_INTERFACE:$<LINK_LIBRARY:\\1,\\2>>;$<INSTALL_INTERFACE:$<LINK_LIBRARY:\\1,sorvel::\\2>>"
             links "${links}")
      set_target_properties(${t} PROPERTIES INTERFACE_LINK_LIBRARIES "${links}")
    endif()
  endforeach()
  target_compile_features(sorvel_sim INTERFACE cxx_std_20)
  set_target_properties(sorvel_sim PROPERTIES EXPORT_NAME sim)
  install(TARGETS ${targets} EXPORT sorvelSimTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(EXPORT sorvelSimTargets NAMESPACE sorvel:: FILE sorvelSimTargets.cmake DESTINATION ${SORVEL_CMAKE_DIR})

  # The test API: sim/include is its only include root (the rooms' own headers stay inside); with
  # it the C header of parts, sorvel_sim/part.h.
  install(DIRECTORY ${sim_dir}/include/ DESTINATION ${SORVEL_SIM_INCLUDE_DIR} FILES_MATCHING PATTERN "*.hpp"
          PATTERN "*.h")
  # The number grammar and device-tree cells it shares with the sorvel command (sorvel_common/).
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/common/ DESTINATION ${SORVEL_SIM_INCLUDE_DIR} FILES_MATCHING PATTERN "*.hpp")
  # The parts in the box, found by name beside the preload, and what a part built out of tree needs.
  install(TARGETS ${SORVEL_SIM_PARTS} LIBRARY DESTINATION ${SORVEL_SIM_PARTS_DIR})
  sorvel_pc_dir(SORVEL_PC_SIM_INCLUDEDIR SORVEL_SIM_INCLUDE_DIR)
  sorvel_pc_dir(SORVEL_PC_PARTSDIR SORVEL_SIM_PARTS_DIR)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/sorvel-sim-part.pc.in ${PROJECT_BINARY_DIR}/cmake/sorvel-sim-part.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/cmake/sorvel-sim-part.pc DESTINATION ${SORVEL_PKGCONFIG_DIR})
endfunction()

# The examples as a user copies them: sources, headers and pin scripts.
function(sorvel_install_examples)
  file(GLOB files ${PROJECT_SOURCE_DIR}/examples/*.c ${PROJECT_SOURCE_DIR}/examples/*.h
       ${PROJECT_SOURCE_DIR}/examples/*.pins)
  install(FILES ${files} DESTINATION ${SORVEL_EXAMPLES_DIR})
  # The gpiozero program and its two tests (sorvel.sim, gpiozero's MockFactory).
  file(GLOB python ${PROJECT_SOURCE_DIR}/examples/python/*.py ${PROJECT_SOURCE_DIR}/examples/python/pytest.ini)
  install(FILES ${python} DESTINATION ${SORVEL_EXAMPLES_DIR}/python)
endfunction()

function(sorvel_install_deferred)
  if(TARGET sorvel-sim AND TARGET sorvel-sim-preload AND TARGET sorvel_sim)
    sorvel_install_sim()
  endif()
  if(TARGET sorvel-sim AND SORVEL_BUILD_EXAMPLES AND EXISTS ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt)
    sorvel_install_examples()
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL sorvel_install_deferred)
