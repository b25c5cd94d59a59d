# SPDX-License-Identifier: MIT
# One include from one target's rooms: a header of a room the target does not name must not be
# found (the compiler stops at that include), and one of a room it names must compile.
# cmake -DCXX=... -DSTD=20 -DDIRS="dir|dir|..." -DHEADER=core/patch.hpp -DEXPECT=refused|compiles
#       -DWORK=dir -P rooms_check.cmake
string(REPLACE "|" ";" dirs "${DIRS}")
set(flags)
foreach(d ${dirs})
  list(APPEND flags "-I${d}")
endforeach()
string(MAKE_C_IDENTIFIER "${HEADER}" stem)
set(source ${WORK}/${stem}.cpp)
file(WRITE ${source} "#include \"${HEADER}\"\n")
execute_process(COMMAND ${CXX} -std=c++${STD} -fsyntax-only ${flags} ${source}
                RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_VARIABLE out)
if(EXPECT STREQUAL "compiles")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "#include \"${HEADER}\" does not compile in this target's rooms:\n${err}")
  endif()
elseif(EXPECT STREQUAL "refused")
  if(rc EQUAL 0)
    message(FATAL_ERROR "#include \"${HEADER}\" compiles in a target whose rooms do not include it")
  endif()
  string(FIND "${err}" "${HEADER}: No such file or directory" at)
  if(at LESS 0)
    message(FATAL_ERROR "#include \"${HEADER}\" failed, but not for want of the header:\n${err}")
  endif()
else()
  message(FATAL_ERROR "EXPECT is refused or compiles, not '${EXPECT}'")
endif()
