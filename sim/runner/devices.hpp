// SPDX-License-Identifier: MIT
// The devices of --spi and --i2c: "KIND" or "KIND:NAME=VALUE,NAME=VALUE".
// A built-in KIND (devices/builtin.hpp: loopback, eeprom, adc on SPI; eeprom, eeprom24c32,
// eeprom24c02, sensor on I2C) takes the parameters of its table, checked by it and applied by the
// kind's set(); SPI "none" is nothing connected (MISO reads its pin's pull). An EEPROM's image=FILE
// is loaded at start and written back to FILE at exit.
// A KIND that is none of those is a part (sorvel_sim/part.h): a shared object's path (with a '/'
// or ending in ".so"), or the name of one in the parts directory ("ssd1306"); its NAME=VALUEs are
// its parameters, checked against its table, and for --part also its pins (trig=23).
// --part FILE[:...] puts a part on pins only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sorvel_sim {

class SpiTarget;
class I2cTarget;
class PartOnPins;
class GpioModel;

struct DeviceConfig {
    std::string kind;
    std::string part_path;  // a part's shared object, or empty for a built-in kind
    std::vector<std::pair<std::string, std::string>> params;  // in the order given
    std::string image;                                        // image=FILE, or empty
};

/// The bus a device argument is for.
enum class DeviceBus { i2c, spi, pins };

/// Parses a device argument for the SPI (`spi` true) or I2C bus; an error message if bad.
std::optional<std::string> parse_device_config(bool spi, const std::string& text, DeviceConfig& out);
/// The same for any bus, a part on pins (--part) too, on a board with `gpio_pins` GPIOs (a part's
/// pins are GPIO numbers below it: 54, or 58 on the Pi 4's SoC).
std::optional<std::string> parse_device_config(DeviceBus bus, const std::string& text, DeviceConfig& out,
                                               unsigned gpio_pins = 54);
/// The --help text of the part `name_or_path` (a built-in kind's from its table: on `bus`, or on
/// either for DeviceBus::pins), or an error message (starting "error: ").
std::string part_help(const std::string& name_or_path, DeviceBus bus = DeviceBus::pins);

/// Builds the device with its parameters (nullptr for SPI "none"); loads an image (throws
/// std::runtime_error naming the file if it cannot be used).
/// A part's pins are connected to `gpio` when one is given.
std::unique_ptr<SpiTarget> build_spi_device(const DeviceConfig& cfg, GpioModel* gpio = nullptr,
                                            unsigned cs = 0);
std::unique_ptr<I2cTarget> build_i2c_device(const DeviceConfig& cfg, std::uint8_t addr7 = 0,
                                            GpioModel* gpio = nullptr);
/// A part on pins, connected to `gpio` (throws std::runtime_error if it cannot be).
std::unique_ptr<PartOnPins> build_pin_part(const DeviceConfig& cfg, GpioModel& gpio);

/// The EEPROM's contents as an image file's bytes (false for a device without contents, nullptr).
bool eeprom_contents(SpiTarget* dev, std::vector<std::uint8_t>& out);
bool eeprom_contents(I2cTarget* dev, std::vector<std::uint8_t>& out);

}  // namespace sorvel_sim
