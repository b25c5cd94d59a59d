// SPDX-License-Identifier: MIT
#include "runner/devices.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <span>
#include <stdexcept>

#include "base/text.hpp"
#include "sorvel_sim/devices/parts.hpp"
#include "sorvel_sim/sim.hpp"

namespace sorvel_sim {
namespace {

bool is_eeprom(bool spi, const std::string& kind) {
    return spi ? kind == "eeprom" : (kind == "eeprom" || kind == "eeprom24c32" || kind == "eeprom24c02");
}

std::optional<long> integer(const std::string& s) {
    long v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<double> decimal(const std::string& s) {
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc{} || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

void load_image(const std::string& path, std::span<std::uint8_t> mem) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return;  // a missing image: the chip starts blank
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error("cannot read EEPROM image " + path);
    if (bytes.size() > mem.size())
        throw std::runtime_error("EEPROM image " + path + " has " + std::to_string(bytes.size()) +
                                 " bytes, more than the chip's " + std::to_string(mem.size()));
    for (std::size_t i = 0; i < bytes.size(); ++i) mem[i] = static_cast<std::uint8_t>(bytes[i]);
}

}  // namespace

std::uint16_t sensor_raw_temperature(double degrees) {
    const long steps = std::lround(degrees * 16.0);  // 1/16 degree, two's complement in 12 bits
    return static_cast<std::uint16_t>(static_cast<std::uint16_t>(steps & 0xFFF) << 4);
}

namespace {

/// The NAME=VALUE items after the first ':' of `text`, joined by commas: a malformed or repeated
/// item is refused; each is given to `check(name, value)` (an error, or nullopt), then kept in
/// out.params.
template <typename Check>
std::optional<std::string> parse_items(const std::string& text, DeviceConfig& out, Check check) {
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) return std::nullopt;
    const std::string rest = text.substr(colon + 1);
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = rest.find(',', start);
        const std::string item =
            rest.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const std::size_t eq = item.find('=');
        if (eq == std::string::npos || eq == 0) return "'" + item + "' is not NAME=VALUE (in '" + text + "')";
        std::string name = item.substr(0, eq);
        std::string value = item.substr(eq + 1);
        for (const auto& [n, v] : out.params) {
            if (n == name) return "'" + name + "' given twice (in '" + text + "')";
        }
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
                           if (lib->pin_index(key) >= 0) {
                               auto pin = parse_number<unsigned>(value);
                               if (!pin || *pin >= gpio_pins)
                                   return std::string(name) + " pin " + key + " wants a GPIO number 0-" +
                                          std::to_string(gpio_pins - 1) + ", not '" + value + "'";
                           } else if (const int i = lib->param_index(key); i >= 0) {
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
    auto inst = std::make_unique<PartInstance>(lib, lib->part().name + where);
    for (const auto& [key, value] : cfg.params) {
        if (lib->pin_index(key) >= 0) continue;
        if (auto e = inst->set_param(key, value)) throw std::runtime_error(*e);
    }
    return inst;
}

std::vector<std::pair<std::string, unsigned>> part_pins(const DeviceConfig& cfg, const PartLibrary& lib) {
    std::vector<std::pair<std::string, unsigned>> pins;
    for (const auto& [key, value] : cfg.params) {
        if (lib.pin_index(key) >= 0) pins.emplace_back(key, *parse_number<unsigned>(value));
    }
    return pins;
}

}  // namespace

std::string part_help(const std::string& name_or_path) {
    auto path = find_part(name_or_path);
    if (!path)
        return "error: no part '" + name_or_path + "' (not a file, nor a part in " + parts_directory() + ")";
    try {
        return PartLibrary::open(*path)->help();
    } catch (const std::runtime_error& e) {
        return std::string("error: ") + e.what();
    }
}

std::optional<std::string> parse_device_config(bool spi, const std::string& text, DeviceConfig& out) {
    return parse_device_config(spi ? DeviceBus::spi : DeviceBus::i2c, text, out);
}

std::optional<std::string> parse_device_config(DeviceBus bus, const std::string& text, DeviceConfig& out,
                                               unsigned gpio_pins) {
    out = DeviceConfig{};
    const bool spi = bus == DeviceBus::spi;
    const std::size_t colon = text.find(':');
    out.kind = text.substr(0, colon);
    const bool known = bus == DeviceBus::pins ? false
                       : spi                  ? (out.kind == "none" || make_spi_target(out.kind) != nullptr)
                                              : make_i2c_target(out.kind) != nullptr;
    if (!known) {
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
            if (is_eeprom(spi, out.kind) && name == "image") {
                if (value.empty()) return std::string("image wants a file name");
                out.image = value;
            } else if (spi && out.kind == "adc" && name.size() == 3 && name.starts_with("ch") &&
                       name[2] >= '0' && name[2] <= '7') {
                auto code = integer(value);
                if (!code || *code < 0 || *code > SpiAdc::kMaxCode)
                    return "adc " + name + " wants a code 0-1023, not '" + value + "'";
            } else if (!spi && out.kind == "sensor" && name == "temp") {
                auto deg = decimal(value);
                if (!deg || *deg < -128.0 || *deg > 127.9375)
                    return "sensor temp wants degrees from -128 to 127.9375, not '" + value + "'";
            } else {
                return "a " + out.kind + " has no parameter '" + name + "'";
            }
            return std::nullopt;
        });
}

std::unique_ptr<SpiTarget> build_spi_device(const DeviceConfig& cfg, GpioModel* gpio, unsigned cs) {
    if (!cfg.part_path.empty()) {
        auto inst = make_part(cfg, "@cs" + std::to_string(cs));
        if (gpio != nullptr) {
            if (auto e = inst->connect(*gpio, part_pins(cfg, inst->library()))) throw std::runtime_error(*e);
            inst->power_on();
        }
        return std::make_unique<PartSpiTarget>(std::move(inst));
    }
    if (cfg.kind == "none") return nullptr;
    auto dev = make_spi_target(cfg.kind);
    if (auto* adc = dynamic_cast<SpiAdc*>(dev.get()); adc != nullptr) {
        for (const auto& [name, value] : cfg.params)
            adc->set_channel(static_cast<unsigned>(name[2] - '0'),
                             static_cast<std::uint16_t>(*integer(value)));
    }
    if (auto* e = dynamic_cast<SpiEeprom*>(dev.get()); e != nullptr && !cfg.image.empty())
        load_image(cfg.image, e->memory());
    return dev;
}

std::unique_ptr<I2cTarget> build_i2c_device(const DeviceConfig& cfg, std::uint8_t addr7, GpioModel* gpio) {
    if (!cfg.part_path.empty()) {
        char label[8];
        std::snprintf(label, sizeof label, "@0x%02x", addr7);
        auto inst = make_part(cfg, label);
        if (gpio != nullptr) {
            if (auto e = inst->connect(*gpio, part_pins(cfg, inst->library()))) throw std::runtime_error(*e);
            inst->power_on();
        }
        return std::make_unique<PartI2cTarget>(std::move(inst), addr7);
    }
    auto dev = make_i2c_target(cfg.kind);
    if (auto* sensor = dynamic_cast<I2cRegisterSensor*>(dev.get()); sensor != nullptr) {
        for (const auto& [name, value] : cfg.params)
            sensor->set_temperature_raw(sensor_raw_temperature(*decimal(value)));
    }
    if (auto* e = dynamic_cast<I2cEeprom24*>(dev.get()); e != nullptr && !cfg.image.empty())
        load_image(cfg.image, e->memory());
    return dev;
}

std::unique_ptr<PartOnPins> build_pin_part(const DeviceConfig& cfg, GpioModel& gpio) {
    auto inst = make_part(cfg, "");
    if (auto e = inst->connect(gpio, part_pins(cfg, inst->library()))) throw std::runtime_error(*e);
    inst->power_on();
    return std::make_unique<PartOnPins>(std::move(inst));
}

bool eeprom_contents(SpiTarget* dev, std::vector<std::uint8_t>& out) {
    auto* e = dynamic_cast<SpiEeprom*>(dev);
    if (e == nullptr) return false;
    out.assign(e->memory().begin(), e->memory().end());
    return true;
}

bool eeprom_contents(I2cTarget* dev, std::vector<std::uint8_t>& out) {
    auto* e = dynamic_cast<I2cEeprom24*>(dev);
    if (e == nullptr) return false;
    out.assign(e->memory().begin(), e->memory().end());
    return true;
}

}  // namespace sorvel_sim
