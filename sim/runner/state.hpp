// SPDX-License-Identifier: MIT
// The SoC's state between runs (--state FILE), as a board keeps it between two programs.
//
// The file is text. Its first line is "sorvel-sim state 2", its last "end LINES CHECKSUM" (the
// number of lines before it, the header included, and the CRC-32 of their bytes, as 0x and 8 hex
// digits); every line between them is one of
//   BLOCK WORD VALUE        a register write that recreates the state ("gpio 0x007 0x00020000")
//   memory i2c ADDR HEX     an I2C EEPROM's contents at 7-bit ADDR (two hex digits per byte)
//   memory spi CS HEX       the SPI EEPROM's contents on chip select CS
// A file cut short (at a line or within one) has no such end line and is refused. Files of the
// earlier form, "sorvel-sim state 1" without an end line, are loaded with a warning.
// Saving reads what a later program would see and writes it as such register writes: the output
// latches (GPSET), the pulls (the GPPUD/GPPUDCLK sequence), the pin functions and event detector
// enables, the pad groups, the PWM clock, the PWM's ranges, data and control, the SPI0 and BSC1
// settings (no transfer in progress, FIFOs empty), BSC0's registers and the system timer's
// compare registers. Loading makes those writes to the models directly, at time 0, before the
// program's first access (not in the bus log; what the models report about them is dropped).
// The system timer's counter starts again at 0 (it counts virtual time), and the SPI EEPROM's
// status bits are not kept.
#pragma once

#include <string>

namespace sorvel_sim {

class Soc;

/// Applies the state in `path` to `soc`. A missing or empty file is a board at power-on.
/// Throws std::runtime_error naming the file and line for anything else it cannot use (a file cut
/// short among them). Returns a warning for a file of the earlier form (no end line), else "".
std::string load_state(Soc& soc, const std::string& path);

/// The state of `soc` as the text load_state() reads.
std::string state_text(Soc& soc);

}  // namespace sorvel_sim
