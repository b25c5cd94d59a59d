// SPDX-License-Identifier: MIT
// System timer of the simulated SoC: a free-running 64-bit microsecond counter and four
// 32-bit compare registers.
//
// The counter is the simulated time in microseconds plus an offset that tests can set
// (set_counter), e.g. to place it just before the low word wraps.
//
// Registers (word offsets) and what is not modelled:
//  - CS (0): match flags M0-M3 (bits 0-3); a flag is set when the counter's low word has passed
//    the value of its compare register since that register was last written; write 1 clears.
//    No interrupts are raised. On a board running Linux (the board profile's default) the GPU
//    owns C0 and C2 and the kernel's tick C3: a write to one of them is a board diagnostic, once
//    each until reset (C1 is free for programs).
//  - CLO (1), CHI (2): counter low and high words; read only, writes ignored.
//  - C0-C3 (3-6): compare values, read/write.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "sorvel_sim/device.hpp"
#include "sorvel_sim/models/register_map.hpp"

namespace sorvel_sim {

// ---- System timer register map ------------------------------------------------------------------
namespace st {

inline constexpr std::uint32_t kCs = 0;
inline constexpr std::uint32_t kClo = 1;
inline constexpr std::uint32_t kChi = 2;
inline constexpr std::uint32_t kC0 = 3;  // C0-C3: words 3-6
inline constexpr std::uint32_t kCompares = 4;
inline constexpr std::uint32_t kRegisterCount = 7;

// Bitfields in CS
inline constexpr std::uint32_t kCsMatchMask = 0x0000000F;  // M0-M3

}  // namespace st

class SysTimerModel final : public RegisterTableDevice {
  public:
    SysTimerModel();

    [[nodiscard]] const char* name() const override { return "st"; }
    std::uint32_t read(std::uint32_t word, Time now) override;
    void write(std::uint32_t word, std::uint32_t value, Time now) override;
    /// Compare registers and flags to 0, counter offset to 0 (counter = now() / 1000).
    void reset() override;

    // ---- back door ----
    /// Counter value at time t (t / 1000 + offset, modulo 2^64).
    [[nodiscard]] std::uint64_t counter_at(Time t) const { return t / kMicrosecond + offset_; }
    [[nodiscard]] std::uint64_t counter() const;  // at sorvel_sim::now()
    /// Make the counter read `value` now; it keeps counting from there.
    void set_counter(std::uint64_t value);
    [[nodiscard]] std::uint32_t compare(unsigned n) const { return stored(st::kC0 + n); }
    /// Whether the board runs Linux: writing C0 or C2 (the GPU's) or C3 (the kernel's tick) is
    /// then a board diagnostic, once for each until reset.
    void set_linux_warnings(bool on) { linux_warnings_ = on; }
    /// Match flag n as CS would show it now.
    [[nodiscard]] bool matched(unsigned n);

  private:
    void update(Time now);

    std::uint64_t offset_ = 0;
    std::uint32_t cs_ = 0;
    bool linux_warnings_ = false;
    std::array<bool, st::kCompares> warned_{};
    // Counter value up to which compares have been checked (inclusive).
    std::uint64_t checked_to_ = 0;
};

}  // namespace sorvel_sim
