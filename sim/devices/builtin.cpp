// SPDX-License-Identifier: MIT
#include "sorvel_sim/devices/builtin.hpp"

#include <array>
#include <fstream>
#include <iterator>
#include <vector>

#include "sorvel_sim/devices/parts.hpp"

namespace sorvel_sim {
namespace {

// Looks up the built-in device kinds and does the work they share: checking a parameter, reaching
// a device's contents and loading an image into them. Every lookup walks the one table kAll, so a
// kind missing from it can be neither found by name nor recognised from a device. A caller finds a
// kind by name and bus, checks each value with check_builtin_param, and only then hands it to the
// device.
constexpr std::array<const BuiltinKind*, 7> kAll = {
    &kSpiLoopbackKind,    &kSpiEepromKind,      &kSpiAdcKind,    &kI2cEepromKind,
    &kI2cEeprom24c32Kind, &kI2cEeprom24c02Kind, &kI2cSensorKind,
};

}  // namespace

std::span<const BuiltinKind* const> builtin_kinds() { return kAll; }

const BuiltinKind* find_builtin(bool spi, std::string_view name) {
    for (const BuiltinKind* k : kAll) {
        // The bus is part of the key, so an SPI and an I2C kind may share a name. The name is
        // compared as text here, since it comes from the user.
        if (k->spi == spi && name == k->part.name) return k;
    }
    return nullptr;
}

namespace {

const BuiltinKind* kind_of(bool spi, const BusTarget* dev) {
    if (dev == nullptr) return nullptr;
    const char* name = dev->kind();
    for (const BuiltinKind* k : kAll) {
        // Compares addresses, not text: a device has to return the very pointer its kind holds,
        // and an equal string stored elsewhere does not match.
        if (k->spi == spi && k->part.name == name) return k;
    }
    return nullptr;
}

std::span<std::uint8_t> contents_of(const BuiltinKind* k, BusTarget* dev) {
    // A null device, an unknown kind and a kind without contents all give an empty span.
    if (k == nullptr || k->contents == nullptr) return {};
    return k->contents(*dev);
}

}  // namespace

const BuiltinKind* builtin_kind_of(const SpiTarget* dev) { return kind_of(true, dev); }
const BuiltinKind* builtin_kind_of(const I2cTarget* dev) { return kind_of(false, dev); }
std::span<std::uint8_t> target_contents(SpiTarget* dev) { return contents_of(builtin_kind_of(dev), dev); }
std::span<std::uint8_t> target_contents(I2cTarget* dev) { return contents_of(builtin_kind_of(dev), dev); }

int builtin_param_index(const BuiltinKind& kind, std::string_view name) {
    for (std::uint32_t i = 0; i < kind.part.param_count; ++i) {
        if (name == kind.part.params[i].name) return static_cast<int>(i);
    }
    return -1;
}

std::optional<std::string> check_builtin_param(const BuiltinKind& kind, unsigned index,
                                               const std::string& value) {
    auto error = check_part_param(kind.part, index, value);
    // The kind's own wording replaces the general message only after a refusal; it does not change
    // what is accepted.
    if (!error || kind.refusals == nullptr || kind.refusals[index] == nullptr) return error;
    std::string words;
    for (const char* c = kind.refusals[index]; *c != '\0'; ++c) {
        // With the value 200, "not '%v'" becomes "not '200'". Another character after % stands for
        // itself, so %% gives one %, and a % at the very end is copied.
        if (*c == '%' && c[1] != '\0') {
            ++c;
            if (*c == 'k') {
                words += kind.part.name;
            } else if (*c == 'p') {
                words += kind.part.params[index].name;
            } else if (*c == 'v') {
                words += value;
            } else {
                words += *c;
            }
            continue;
        }
        words += *c;
    }
    return words;
}

std::optional<std::string> load_image(const std::string& path, std::span<std::uint8_t> mem) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;  // a missing image: the chip starts blank
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return "cannot read EEPROM image " + path;
    // Checked before the first byte is stored, so an image that is too long leaves the memory as
    // it was. A shorter one fills the start and leaves the rest unchanged.
    if (bytes.size() > mem.size())
        return "EEPROM image " + path + " has " + std::to_string(bytes.size()) +
               " bytes, more than the chip's " + std::to_string(mem.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) mem[i] = static_cast<std::uint8_t>(bytes[i]);
    return std::nullopt;
}

}  // namespace sorvel_sim
