# SPDX-License-Identifier: MIT
# GoogleTest for a cross build. The host's libgtest is built for the host; for another target,
# GoogleTest is built from Debian's source package (googletest, in /usr/src/googletest) as part of
# the build. Only the test binaries that link it cause it to be built (EXCLUDE_FROM_ALL). The
# find_package(GTest) calls of the test directories then find these targets through CMake's
# package redirects, which are looked at before any other search.
if(NOT CMAKE_CROSSCOMPILING)
  return()
endif()

find_package(GTest QUIET)
if(GTest_FOUND OR TARGET GTest::gtest)
  return()
endif()

set(SORVEL_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for cross builds")
if(NOT EXISTS ${SORVEL_GTEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "Cross build: no GoogleTest for the target and no sources in ${SORVEL_GTEST_SOURCE} "
                      "(Debian package googletest)")
endif()

set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
# GoogleTest brings its own warning flags; our -Werror is for our code.
get_directory_property(sorvel_saved_options COMPILE_OPTIONS)
set(sorvel_gtest_options ${sorvel_saved_options})
list(REMOVE_ITEM sorvel_gtest_options -Werror)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "${sorvel_gtest_options}")
add_subdirectory(${SORVEL_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "${sorvel_saved_options}")

file(WRITE ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/gtest-config.cmake
     "# GTest::gtest, GTest::gtest_main, GTest::gmock and GTest::gmock_main are built from source.\n")
file(WRITE ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/gtest-config-version.cmake
     "set(PACKAGE_VERSION_COMPATIBLE TRUE)\nset(PACKAGE_VERSION_EXACT FALSE)\n")
message(STATUS "Cross build: GoogleTest from ${SORVEL_GTEST_SOURCE}")
