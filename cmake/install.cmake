# SPDX-License-Identifier: MIT
# Installation: the header, both libraries, the test program, a pkg-config file and a CMake
# package, so that a program on the board builds with either
#   cc prog.c $(pkg-config --cflags --libs sorvel)
# or
#   find_package(sorvel REQUIRED)
#   target_link_libraries(app PRIVATE sorvel::sorvel)     # or sorvel::static
#
# Everything installed is relocatable: the pkg-config file and the CMake package locate the
# prefix from where they lie, and the test program finds the library relative to itself, so
# `cmake --install <build> --prefix <dir>` works for any <dir>.

include(CMakePackageConfigHelpers)

set(SORVEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/sorvel)
set(SORVEL_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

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
# The command-line tool and its manual page, sorvel(1).
if(TARGET sorvel)
  install(TARGETS sorvel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/docs/man/sorvel.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/src/sorvel.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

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
