// SPDX-License-Identifier: MIT
#include "runner/devices.hpp"

#include <cstdint>
#include <cstdio>
#include <stdexcept>

#include "base/text.hpp"
#include "sorvel_sim/devices/builtin.hpp"
#include "sorvel_sim/devices/parts.hpp"
#include "sorvel_sim/sim.hpp"

namespace sorvel_sim {
namespace {

/// The NAME=VALUE items after the first ':' of `text`, joined by commas: a malformed or repeated
/// item is refused; each is given to `check(name, value)` (an error, or nullopt), then kept in
/// out.params.
template <typename Check>
std::optional<std::string> parse_items(const std::string& text, DeviceConfig& out, Check check) {
    const std::size_t colon = text.find(':');
    // A kind with no ':' has no items and is accepted. "KIND:" with nothing after it is not the
    // same: the loop below then sees one empty item and refuses it, as it does after a trailing
    // comma.
    if (colon == std::string::npos) return std::nullopt;
    const std::string rest = text.substr(colon + 1);
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = rest.find(',', start);
        const std::string item =
            rest.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // Only the first '=' splits, so "a=b=c" is the name a with the value "b=c", and "a=" gives
        // an empty value that is left to check() to judge. A value cannot hold a comma, since the
        // items were cut at commas first.
        const std::size_t eq = item.find('=');
        if (eq == std::string::npos || eq == 0) return "'" + item + "' is not NAME=VALUE (in '" + text + "')";
        std::string name = item.substr(0, eq);
        std::string value = item.substr(eq + 1);
        for (const auto& [n, v] : out.params) {
            if (n == name) return "'" + name + "' given twice (in '" + text + "')";
        }
        // Checked before the move below empties both strings. On an error, out.params keeps the
        // items accepted so far, so a caller must not use `out` after a failure.
        if (auto e = check(name, value)) return e;
        out.params.emplace_back(std::move(name), std::move(value));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return std::nullopt;
}

/// NAME=VALUE items of a part: its pins (GPIO numbers) and its parameters, checked by its table.
std::optional<std::string> parse_part_config(DeviceBus bus, const std::string& text, DeviceConfig& out,
                                             unsigned gpio_pins) {
    std::shared_ptr<PartLibrary> lib;
    try {
        // Opened here to read the part's tables. The config keeps only the path and the texts, and
        // make_part() opens the library again when the device is built.
        lib = PartLibrary::open(out.part_path);
    } catch (const std::runtime_error& e) {
        return std::string(e.what());
    }
    const char* name = lib->part().name;
    if (bus == DeviceBus::i2c && !lib->on_i2c())
        return std::string("the part ") + name + " is not an I2C part";
    if (bus == DeviceBus::spi && !lib->on_spi())
        return std::string("the part ") + name + " is not an SPI part";
    if (bus == DeviceBus::pins && lib->part().pin_count == 0)
        return std::string("the part ") + name + " has no pins (attach it with --i2c or --spi)";
    return parse_items(text, out,
                       [&](const std::string& key, const std::string& value) -> std::optional<std::string> {
                           // Pins are looked up before parameters, so a name that is both counts
                           // as a pin. make_part() and part_pins() split the items by the same
                           // test, and the three must stay in step or an item would be applied
                           // twice or dropped.
                           if (lib->pin_index(key) >= 0) {
                               auto pin = parse_number<unsigned>(value);
                               // With 54 GPIOs, 53 is the last number accepted and 54 is refused.
                               if (!pin || *pin >= gpio_pins)
                                   return std::string(name) + " pin " + key + " wants a GPIO number 0-" +
                                          std::to_string(gpio_pins - 1) + ", not '" + value + "'";
                           } else if (const int i = lib->param_index(key); i >= 0) {
                               // The value is only checked here and stays text; make_part() hands
                               // it to set_param().
                               if (auto e = lib->check(static_cast<unsigned>(i), value)) return e;
                           } else {
                               return std::string("a ") + name + " has no parameter or pin '" + key + "'";
                           }
                           return std::nullopt;
                       });
}

/// Sets the part's parameters and makes its instance (throws std::runtime_error with the part's words).
/// `where`: "@0x3c" on I2C, "@cs0" on SPI, "" on pins; the instance's label is the part's name and it.
std::unique_ptr<PartInstance> make_part(const DeviceConfig& cfg, const std::string& where) {
    auto lib = PartLibrary::open(cfg.part_path);
    // The part "ssd1306" with "@0x3c" is labelled "ssd1306@0x3c".
    auto inst = std::make_unique<PartInstance>(lib, lib->part().name + where);
    for (const auto& [key, value] : cfg.params) {
        // Pin items are wired by connect(), from the list part_pins() makes. The callers do that
        // after this function returns, so the parameters are set before the pins are connected and
        // the power comes on.
        if (lib->pin_index(key) >= 0) continue;
        if (auto e = inst->set_param(key, value)) throw std::runtime_error(*e);
    }
    return inst;
}

// The pin items of `cfg` as (pin name, GPIO number), in the order given. The number is
// dereferenced without a test, so `cfg` must have passed parse_device_config(), which refuses a
// pin value that is not a number.
std::vector<std::pair<std::string, unsigned>> part_pins(const DeviceConfig& cfg, const PartLibrary& lib) {
    std::vector<std::pair<std::string, unsigned>> pins;
    for (const auto& [key, value] : cfg.params) {
        if (lib.pin_index(key) >= 0) pins.emplace_back(key, *parse_number<unsigned>(value));
    }
    return pins;
}

}  // namespace

std::string part_help(const std::string& name_or_path, DeviceBus bus) {
    // A built-in kind: its table (both, for a name of a kind on each bus asked about with --part).
    std::string builtin;
    for (const bool spi : {true, false}) {
        // Asked for I2C the SPI pass is skipped, and the other way round. DeviceBus::pins skips
        // neither, so a name known on both buses gives its SPI table followed by its I2C one.
        if (bus == (spi ? DeviceBus::i2c : DeviceBus::spi)) continue;
        if (const BuiltinKind* k = find_builtin(spi, name_or_path); k != nullptr)
            builtin += part_help_text(k->part, !spi, spi);
    }
    if (!builtin.empty()) return builtin;
    auto path = find_part(name_or_path);
    if (!path)
        return "error: no part '" + name_or_path + "' (not a file, nor a part in " + parts_directory() + ")";
    try {
        return PartLibrary::open(*path)->help();
    } catch (const std::runtime_error& e) {
        return std::string("error: ") + e.what();
    }
}

// Leaves the GPIO count at its default of 54, so a part's pins above 53 need the overload that
// takes a count.
std::optional<std::string> parse_device_config(bool spi, const std::string& text, DeviceConfig& out) {
    return parse_device_config(spi ? DeviceBus::spi : DeviceBus::i2c, text, out);
}

std::optional<std::string> parse_device_config(DeviceBus bus, const std::string& text, DeviceConfig& out,
                                               unsigned gpio_pins) {
    // Clears what an earlier parse left; otherwise its parameters would be reported as given
    // twice.
    out = DeviceConfig{};
    const bool spi = bus == DeviceBus::spi;
    const std::size_t colon = text.find(':');
    out.kind = text.substr(0, colon);
    // A built-in kind wins over a part of the same name on I2C and SPI. On pins the built-in kinds
    // are not looked up, so the name can only be a part's.
    const BuiltinKind* builtin = bus == DeviceBus::pins ? nullptr : find_builtin(spi, out.kind);
    if (builtin == nullptr && !(spi && out.kind == "none")) {
        if (auto path = find_part(out.kind)) {
            out.part_path = *path;
            return parse_part_config(bus, text, out, gpio_pins);
        }
        if (bus == DeviceBus::pins)
            return "no part '" + out.kind + "' (not a file, nor a part in the parts directory)";
        return std::string(spi ? "unknown peripheral kind '" : "unknown device kind '") + out.kind +
               "' (nor a part file or a part in the parts directory)";
    }
    return parse_items(
        text, out, [&](const std::string& name, const std::string& value) -> std::optional<std::string> {
            // `builtin` is null here only for SPI "none". The index is then -1 and any item is
            // refused on the next line, which also keeps the null pointer from being dereferenced
            // below.
            const int i = builtin == nullptr ? -1 : builtin_param_index(*builtin, name);
            if (i < 0) return "a " + out.kind + " has no parameter '" + name + "'";
            if (auto e = check_builtin_param(*builtin, static_cast<unsigned>(i), value)) return e;
            // The file an EEPROM's contents go back to at exit.
            if (builtin->contents != nullptr && builtin->part.params[i].type == SORVEL_SIM_PARAM_TEXT)
                out.image = value;
            return std::nullopt;
        });
}

namespace {

/// Applies the parameters of `cfg` to `dev`, a device of the built-in `kind` (throws
/// std::runtime_error with the kind's words if one cannot be).
template <typename Target>
std::unique_ptr<Target> with_params(const BuiltinKind& kind, std::unique_ptr<Target> dev,
                                    const DeviceConfig& cfg) {
    for (const auto& [name, value] : cfg.params) {
        const int i = builtin_param_index(kind, name);
        // A kind without a set() keeps its defaults, and its items are passed over without an
        // error.
        if (i < 0 || kind.set == nullptr) continue;
        if (auto e = kind.set(*dev, static_cast<unsigned>(i), value)) throw std::runtime_error(*e);
    }
    return dev;
}

}  // namespace

std::unique_ptr<SpiTarget> build_spi_device(const DeviceConfig& cfg, GpioModel* gpio, unsigned cs) {
    // The path decides, not the kind: parse_device_config() fills it in only when the name was not
    // a built-in one.
    if (!cfg.part_path.empty()) {
        auto inst = make_part(cfg, "@cs" + std::to_string(cs));
        // Without a GPIO model the pins stay unconnected and power_on() is not called here. With
        // one, the pins are connected first, so they are in place when the part powers on.
        if (gpio != nullptr) {
            if (auto e = inst->connect(*gpio, part_pins(cfg, inst->library()))) throw std::runtime_error(*e);
            inst->power_on();
        }
        return std::make_unique<PartSpiTarget>(std::move(inst));
    }
    if (cfg.kind == "none") return nullptr;
    const BuiltinKind* kind = find_builtin(true, cfg.kind);
    if (kind == nullptr) throw std::runtime_error("unknown peripheral kind '" + cfg.kind + "'");
    return with_params(*kind, kind->make_spi(), cfg);
}

std::unique_ptr<I2cTarget> build_i2c_device(const DeviceConfig& cfg, std::uint8_t addr7, GpioModel* gpio) {
    if (!cfg.part_path.empty()) {
        char label[8];
        // At most "@0xff", five characters and the terminator, so the eight bytes are enough.
        // Small addresses are padded: 8 gives "@0x08".
        std::snprintf(label, sizeof label, "@0x%02x", addr7);
        auto inst = make_part(cfg, label);
        if (gpio != nullptr) {
            if (auto e = inst->connect(*gpio, part_pins(cfg, inst->library()))) throw std::runtime_error(*e);
            inst->power_on();
        }
        return std::make_unique<PartI2cTarget>(std::move(inst), addr7);
    }
    const BuiltinKind* kind = find_builtin(false, cfg.kind);
    if (kind == nullptr) throw std::runtime_error("unknown device kind '" + cfg.kind + "'");
    // A built-in device is made without the address; only a part's target is given `addr7`.
    return with_params(*kind, kind->make_i2c(), cfg);
}

// Expects a config parsed for DeviceBus::pins, which always has a part path. With no bus address
// to add, the label is the part's name alone.
std::unique_ptr<PartOnPins> build_pin_part(const DeviceConfig& cfg, GpioModel& gpio) {
    auto inst = make_part(cfg, "");
    if (auto e = inst->connect(gpio, part_pins(cfg, inst->library()))) throw std::runtime_error(*e);
    inst->power_on();
    return std::make_unique<PartOnPins>(std::move(inst));
}

bool eeprom_contents(SpiTarget* dev, std::vector<std::uint8_t>& out) {
    const std::span<std::uint8_t> mem = target_contents(dev);
    // Copies the bytes, so `out` stays valid after the device changes or goes away. Its old
    // contents are replaced even when the result is false, which leaves it empty.
    out.assign(mem.begin(), mem.end());
    return !mem.empty();
}

bool eeprom_contents(I2cTarget* dev, std::vector<std::uint8_t>& out) {
    const std::span<std::uint8_t> mem = target_contents(dev);
    out.assign(mem.begin(), mem.end());
    return !mem.empty();
}

}  // namespace sorvel_sim
