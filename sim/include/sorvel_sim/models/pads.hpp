// SPDX-License-Identifier: MIT
// Pad-control registers of the simulated SoC (drive strength, hysteresis, slew rate of the
// three GPIO pad groups).
//
// Registers (word offsets):
//  - PADS0-2 (11, 13, 15; bytes 0x2C, 0x34, 0x3C): DRIVE (2-0), HYST (3), SLEW (4). A write
//    whose bits 31-24 are not 0x5A is ignored (reported as no-password). The write-enable
//    code is not stored: bits 31-24 read 0, as do the reserved bits 23-5. Power-on value 0x1B
//    (8 mA, hysteresis on, slew not limited).
//  - Words 11 + 2 * g for groups g = 3 to 255 (up to word 521): the library's accepted group
//    range reaches them, so they exist as plain ignored registers: reads give 0 and writes are
//    dropped (reported as no-value). No other word exists.
#pragma once

#include <array>
#include <cstdint>

#include "sorvel_sim/device.hpp"

namespace sorvel_sim {

// ---- Pads register map --------------------------------------------------------------------------
namespace pads {

inline constexpr std::uint32_t kPads0 = 11;  // group g at word 11 + 2 * g
inline constexpr std::uint32_t kGroupStride = 2;
inline constexpr unsigned kGroups = 3;  // real groups 0-2
inline constexpr unsigned kAddressableGroups = 256;

inline constexpr std::uint32_t kPasswordMask = 0xFF000000;
inline constexpr std::uint32_t kPassword = 0x5A000000;

// Bitfields in PADS
inline constexpr std::uint32_t kDrive = 0x00000007;
inline constexpr std::uint32_t kHyst = 0x00000008;
inline constexpr std::uint32_t kSlew = 0x00000010;
inline constexpr std::uint32_t kStored = kDrive | kHyst | kSlew;
inline constexpr std::uint32_t kReset = 0x0000001B;

}  // namespace pads

class PadsModel final : public Device {
  public:
    PadsModel();

    [[nodiscard]] const char* name() const override { return "pads"; }
    [[nodiscard]] bool has_register(std::uint32_t word) const override;
    [[nodiscard]] const char* register_name(std::uint32_t word) const override;
    std::uint32_t read(std::uint32_t word, Time now) override;
    void write(std::uint32_t word, std::uint32_t value, Time now) override;
    void reset() override;

    // ---- back door ----
    /// Stored control bits of group 0-2 (what a read returns).
    [[nodiscard]] std::uint32_t control(unsigned group) const { return pads_.at(group); }
    void set_control(unsigned group, std::uint32_t value) { pads_.at(group) = value & pads::kStored; }

  private:
    std::array<std::uint32_t, pads::kGroups> pads_{};
};

}  // namespace sorvel_sim
