// SPDX-License-Identifier: MIT
// The devices of --spi and --i2c: "KIND" or "KIND:NAME=VALUE,NAME=VALUE".
//   SPI  loopback | none (nothing connected: MISO reads its pin's pull, 0x00 at power-on)
//        | eeprom[:image=FILE] | adc[:chN=CODE,...] (N 0-7, CODE 0-1023)
//   I2C  eeprom | eeprom24c32 | eeprom24c02 [:image=FILE] | sensor[:temp=DEGREES] (-128 to
//        127.9375, in 1/16 degree steps: the nearest step is taken)
// image=FILE: the EEPROM's contents are loaded from FILE (a missing file: blank, 0xFF; a shorter
// one: the rest blank; a longer one is refused) and written back to it at exit.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sorvel_sim {

class SpiTarget;
class I2cTarget;

struct DeviceConfig {
    std::string kind;
    std::vector<std::pair<std::string, std::string>> params;  // in the order given
    std::string image;                                        // image=FILE, or empty
};

/// Parses a device argument for the SPI (`spi` true) or I2C bus; an error message if bad.
std::optional<std::string> parse_device_config(bool spi, const std::string& text, DeviceConfig& out);

/// The temperature's register pair (left-justified 12-bit, 1/16 degree) for `degrees`.
std::uint16_t sensor_raw_temperature(double degrees);

/// Builds the device with its parameters (nullptr for SPI "none"); loads an image (throws
/// std::runtime_error naming the file if it cannot be used).
std::unique_ptr<SpiTarget> build_spi_device(const DeviceConfig& cfg);
std::unique_ptr<I2cTarget> build_i2c_device(const DeviceConfig& cfg);

/// The EEPROM's contents as an image file's bytes (nullptr / empty for other devices).
bool eeprom_contents(SpiTarget* dev, std::vector<std::uint8_t>& out);
bool eeprom_contents(I2cTarget* dev, std::vector<std::uint8_t>& out);

}  // namespace sorvel_sim
