# SPDX-License-Identifier: MIT
# Decodes a value change dump that an example's run wrote with sigrok-cli's protocol decoder and
# compares the first LINES lines of its annotations with the EXPECTED file. This checks the bus
# traffic as a logic analyser would show it, from the pins alone.
#
#   cmake -DSIGROK_CLI=... -DVCD=run.vcd -DDECODER=i2c:scl=gpio3:sda=gpio2 -DANNOTATIONS=i2c=...
#         -DEXPECTED=file -DLINES=N [-DMISMATCH=1] -P check_decode.cmake
#
# With MISMATCH=1 the check passes only if the decoded lines differ from EXPECTED: the dump
# decoded with the wrong settings (another SPI mode) must not read as the traffic it carries.
cmake_minimum_required(VERSION 3.25)

foreach(var SIGROK_CLI VCD DECODER ANNOTATIONS EXPECTED LINES)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_decode.cmake: ${var} not set")
  endif()
endforeach()

execute_process(COMMAND ${SIGROK_CLI} -I vcd -i ${VCD} -P ${DECODER} -A ${ANNOTATIONS}
                OUTPUT_VARIABLE decoded ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "sigrok-cli failed (${status}): ${errors}")
endif()

string(REPLACE "\n" ";" lines "${decoded}")
list(LENGTH lines count)
file(READ ${EXPECTED} expected)
string(STRIP "${expected}" expected)
if(MISMATCH)
  list(SUBLIST lines 0 ${LINES} head)
  string(REPLACE ";" "\n" head "${head}")
  if(head STREQUAL expected)
    message(FATAL_ERROR "decoded with the wrong settings, the dump still reads as expected:\n${head}")
  endif()
  message(STATUS "decoded with the wrong settings, the traffic differs as it must:\n${head}")
  return()
endif()
if(count LESS LINES)
  message(FATAL_ERROR "only ${count} decoded lines, expected at least ${LINES}:\n${decoded}")
endif()
list(SUBLIST lines 0 ${LINES} head)
string(REPLACE ";" "\n" head "${head}")
if(NOT head STREQUAL expected)
  message(FATAL_ERROR "decoded bus traffic differs.\n--- expected\n${expected}\n--- decoded\n${head}")
endif()
message(STATUS "decoded ${LINES} lines as expected")
