// SPDX-License-Identifier: MIT
// The device kinds built into sorvel-sim (the I2C EEPROMs and register-map sensor, the SPI ADC,
// EEPROM and loopback), described as a part is (sorvel_sim/part.h): a name, a summary and a
// parameter table of the same rows, plus the bus fit an SPI kind declares. The runner knows them
// only through these descriptors: the table checks `--spi 0=adc:ch3=700` and `--i2c 0x48=sensor:
// temp=21.5`, gives `--part adc --help`, and a kind's set() applies a checked value to a device it
// made. A kind is registered by being in builtin_kinds(); each lives in the file of its model.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sorvel_sim/devices/bus_target.hpp"
#include "sorvel_sim/part.h"

namespace sorvel_sim {

struct BuiltinKind {
    /// Name, summary and parameter table; for an SPI kind spi.modes, spi.max_hz and
    /// spi.cs_active_high give its bus fit (the callbacks are the C++ model's, not the table's).
    sorvel_sim_part part;
    bool spi;  ///< on a chip select of SPI0 (else on BSC1)
    /// Per parameter, the kind's own words for a value its row refuses: "%k" is the kind's name,
    /// "%p" the parameter's, "%v" the value.
    const char* const* refusals;
    /// A new device of the kind: make_spi for an SPI kind, make_i2c for an I2C one (the other NULL).
    std::unique_ptr<SpiTarget> (*make_spi)();
    std::unique_ptr<I2cTarget> (*make_i2c)();
    /// Applies parameter `index` (its value checked against the row) to `dev`, made by make_spi()
    /// or make_i2c();
    /// an error in words if it cannot be (an image file that does not fit).
    std::optional<std::string> (*set)(BusTarget& dev, unsigned index, const std::string& value);
    /// The device's non-volatile contents (an image file's bytes, --state's memory lines), or an
    /// empty span for a kind that has none.
    std::span<std::uint8_t> (*contents)(BusTarget& dev);
};

/// A built-in kind's description: `name`, `summary` and its table of `count` rows.
constexpr sorvel_sim_part builtin_part(const char* name, const char* summary, const sorvel_sim_param* params,
                                       std::uint32_t count) {
    sorvel_sim_part p{};
    p.abi_version = SORVEL_SIM_PART_ABI_VERSION;
    p.name = name;
    p.summary = summary;
    p.params = params;
    p.param_count = count;
    return p;
}

/// Every built-in kind, the SPI ones first, each bus's in the order --help lists them.
[[nodiscard]] std::span<const BuiltinKind* const> builtin_kinds();
/// The built-in kind `name` on SPI0 (`spi`) or BSC1, or nullptr.
[[nodiscard]] const BuiltinKind* find_builtin(bool spi, std::string_view name);
/// The built-in kind that made `dev`, or nullptr for a part or a test's own target (and for
/// nullptr). A kind is known by the address of its name: a part's name lives in its shared object.
[[nodiscard]] const BuiltinKind* builtin_kind_of(const SpiTarget* dev);
[[nodiscard]] const BuiltinKind* builtin_kind_of(const I2cTarget* dev);
/// The non-volatile contents of `dev` (empty for a target without any, and for nullptr).
[[nodiscard]] std::span<std::uint8_t> target_contents(SpiTarget* dev);
[[nodiscard]] std::span<std::uint8_t> target_contents(I2cTarget* dev);
/// The index of parameter `name` in the kind's table, or -1.
[[nodiscard]] int builtin_param_index(const BuiltinKind& kind, std::string_view name);
/// An error in the kind's words if `value` does not fit parameter `index`'s row.
[[nodiscard]] std::optional<std::string> check_builtin_param(const BuiltinKind& kind, unsigned index,
                                                             const std::string& value);

/// Loads an EEPROM's contents from the image file `path` (a missing file: left as it is, blank; a
/// shorter one: the rest as it is); an error naming the file if it cannot be read or is larger.
[[nodiscard]] std::optional<std::string> load_image(const std::string& path, std::span<std::uint8_t> mem);

/// The kinds' descriptors, defined beside their models.
extern const BuiltinKind kI2cEepromKind;       // "eeprom": a 24C32
extern const BuiltinKind kI2cEeprom24c32Kind;  // "eeprom24c32"
extern const BuiltinKind kI2cEeprom24c02Kind;  // "eeprom24c02"
extern const BuiltinKind kI2cSensorKind;       // "sensor"
extern const BuiltinKind kSpiLoopbackKind;     // "loopback"
extern const BuiltinKind kSpiEepromKind;       // "eeprom"
extern const BuiltinKind kSpiAdcKind;          // "adc"

}  // namespace sorvel_sim
