# SPDX-License-Identifier: MIT
# The test suites against an installed sorvel (SORVEL_TEST_INSTALLED=ON): nothing of the library,
# the test program or the simulator is built; the names the suites use stand for what is installed
# under SORVEL_INSTALLED_PREFIX (default /usr):
#   sorvel_shared, sorvel_static   the installed libsorvel.so and libsorvel.a (sorvel::sorvel, ::static)
#   sorvel-test                    the installed test program
#   sorvel_sim, sorvel_sim_*       the installed sorvel::sim and its archives (with the simulator)
#   sorvel-sim, sorvel-sim-preload the installed runner and its preload library
# The package tests (debian/tests/) use it; configure with -DCMAKE_INSTALL_PREFIX=/usr and the
# installed library directory (-DCMAKE_INSTALL_LIBDIR=lib/<multiarch>) so that the packaging tests
# look at the installed layout.
set(SORVEL_INSTALLED_PREFIX /usr CACHE PATH "Where the installed sorvel under test lies")
set(SORVEL_INSTALLED_BINDIR ${SORVEL_INSTALLED_PREFIX}/${CMAKE_INSTALL_BINDIR})

set(components)
if(SORVEL_BUILD_SIM AND CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64" AND NOT CMAKE_CROSSCOMPILING)
  set(components COMPONENTS sim)
endif()
find_package(sorvel ${PROJECT_VERSION} EXACT REQUIRED ${components} CONFIG
             PATHS ${SORVEL_INSTALLED_PREFIX} NO_DEFAULT_PATH)
message(STATUS "Testing the installed sorvel in ${sorvel_DIR}")

add_library(sorvel_shared ALIAS sorvel::sorvel)
add_library(sorvel_static ALIAS sorvel::static)

function(sorvel_installed_program target name)
  find_program(SORVEL_INSTALLED_${target} ${name} PATHS ${SORVEL_INSTALLED_BINDIR} NO_DEFAULT_PATH REQUIRED)
  add_executable(${target} IMPORTED)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${SORVEL_INSTALLED_${target}})
endfunction()
sorvel_installed_program(sorvel-test sorvel-test)

if(components)
  add_library(sorvel_sim ALIAS sorvel::sim)
  # The archives behind it under their build names (sorvel_sim_io, ...), for the examples' checkers.
  get_directory_property(imported IMPORTED_TARGETS)
  foreach(t ${imported})
    if(t MATCHES "^sorvel::(sorvel_sim_.*)$")
      add_library(${CMAKE_MATCH_1} ALIAS ${t})
    endif()
  endforeach()
  sorvel_installed_program(sorvel-sim sorvel-sim)
  # The runner's preload, where cmake/install.cmake puts it.
  add_library(sorvel-sim-preload SHARED IMPORTED)
  set_target_properties(sorvel-sim-preload PROPERTIES IMPORTED_LOCATION
                        ${SORVEL_INSTALLED_PREFIX}/${CMAKE_INSTALL_LIBDIR}/sorvel-sim/libsorvel-sim-preload.so)
  set(SORVEL_HAVE_SIM ON)
else()
  set(SORVEL_HAVE_SIM OFF)
endif()
