// SPDX-License-Identifier: MIT
// Pad-control registers of the simulated SoC, and the power manager around them.
//
// The pads block is the power manager's register page. Words 10-15 (bytes 0x28-0x3C) are pad-control
// registers, one word each:
//  - 0x2C GPIO 0-27, 0x30 GPIO 28-45, 0x34 GPIO 46-53 (the three GPIO pad groups);
//  - 0x28, 0x38, 0x3C: pad groups of other interfaces, which take the same writes.
// Each stores DRIVE (2-0), HYST (3) and SLEW (4). A write whose bits 31-24 are not 0x5A is ignored
// (reported to the diagnostics channel as no-password). The write-enable code is not stored: bits 31-24 read
// 0, as do the reserved bits 23-5. Power-on value 0x1B (8 mA, hysteresis on, slew not limited) in every
// group.
//
// Every other word of the page is a power-manager register, which the simulator does not model:
// reads give 0 and writes are dropped, so a stray access never kills the program. A write with
// the password to a power-domain register (PM_GNRIC 0x00, PM_AUDIO 0x04, PM_CAM0/1 0x44/0x48,
// PM_CCP2TX 0x4C, PM_DSI0/1 0x50/0x54, PM_HDMI 0x58, PM_USB 0x5C, PM_IMAGE 0x108, PM_GRAFX
// 0x10C, PM_PROC 0x110) is reported as power-domain, naming the domain it would switch on a
// board (USB, camera, display ...); one without the password as no-password. Any other write
// (status, reset and watchdog control, the regulators) is reported as unmodelled.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "sorvel_sim/device.hpp"
#include "sorvel_sim/models/register_map.hpp"

namespace sorvel_sim {

// ---- Pads register map --------------------------------------------------------------------------
namespace pads {

inline constexpr std::uint32_t kFirstPadWord = 10;  // 0x28
inline constexpr unsigned kPadWords = 6;            // 0x28-0x3C
inline constexpr std::uint32_t kGpioGroup0 = 11;    // 0x2C: GPIO 0-27; group g at word 11 + g
inline constexpr unsigned kGpioGroups = 3;          // 0-27, 28-45, 46-53
inline constexpr std::uint32_t kBlockWords = 1024;

inline constexpr std::uint32_t kPasswordMask = 0xFF000000;
inline constexpr std::uint32_t kPassword = 0x5A000000;

// Bitfields in PADS
inline constexpr std::uint32_t kDrive = 0x00000007;
inline constexpr std::uint32_t kHyst = 0x00000008;
inline constexpr std::uint32_t kSlew = 0x00000010;
inline constexpr std::uint32_t kStored = kDrive | kHyst | kSlew;
inline constexpr std::uint32_t kReset = 0x0000001B;

}  // namespace pads

class PadsModel final : public RegisterTableDevice {
  public:
    PadsModel();

    [[nodiscard]] const char* name() const override { return "pads"; }
    [[nodiscard]] bool has_register(std::uint32_t word) const override;
    [[nodiscard]] const char* register_name(std::uint32_t word) const override;
    std::uint32_t read(std::uint32_t word, Time now) override;
    void write(std::uint32_t word, std::uint32_t value, Time now) override;
    void reset() override;

    // ---- back door ----
    /// Stored control bits of GPIO pad group 0-2 (what a read returns).
    [[nodiscard]] std::uint32_t control(unsigned group) const { return pads_.at(group + 1); }
    void set_control(unsigned group, std::uint32_t value) { pads_.at(group + 1) = value & pads::kStored; }
    /// Stored control bits of the pad register at `word` (10-15).
    [[nodiscard]] std::uint32_t pad_word(std::uint32_t word) const {
        return pads_.at(word - pads::kFirstPadWord);
    }

  private:
    std::array<std::uint32_t, pads::kPadWords> pads_{};
};

}  // namespace sorvel_sim
