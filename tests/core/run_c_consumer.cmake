# SPDX-License-Identifier: MIT
# Runs the C consumer (PROG, under EMU if cross-compiled: a '|'-separated command line) and compares
# its debug trace byte for byte.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" emu "${EMU}")
execute_process(COMMAND ${emu} ${PROG} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
string(CONCAT expected
  "sorvel_peri_read  paddr 20200004\n"
  "sorvel_peri_write paddr 20200004, value 00200000\n"
  "sorvel_peri_write paddr 2020001C, value 00020000\n"
  "sorvel_peri_write_nb paddr 2020C010, value 80000000\n"
  "sorvel_peri_read  paddr 20003004\n"
  "sorvel_peri_read  paddr 20200034\n"
  "sorvel_peri_read  paddr 2020004C\n"
  "sorvel_peri_write paddr 2020004C, value 00000010\n")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROG} exited with ${rc}; stderr: ${err}")
endif()
if(NOT err STREQUAL "")
  message(FATAL_ERROR "${PROG} wrote to standard error: ${err}")
endif()
if(NOT out STREQUAL expected)
  message(FATAL_ERROR "trace differs.\n--- expected\n${expected}--- got\n${out}---")
endif()
