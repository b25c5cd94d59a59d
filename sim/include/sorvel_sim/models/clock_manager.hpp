// SPDX-License-Identifier: MIT
// Clock manager of the simulated SoC ("clk"): the general-purpose clocks GP0-GP2 and the PWM clock.
//
// Whoever counts the PWM clock (the PWM model, through `pwm.connect_clock(clk)`) registers a
// change hook here: it is called with the access time *before* a write to CM_PWMCTL or CM_PWMDIV
// takes effect, so the observer can catch up with the old clock up to that instant.
//
// Four generators, each a CTL and a DIV register: GP0 (words 28/29, bytes 0x70/0x74), GP1 (30/31,
// 0x78/0x7C), GP2 (32/33, 0x80/0x84) and PWM (40/41, 0xA0/0xA4); every other clock-manager word
// is not modelled and reported by the bus. The GP clocks behave exactly like the PWM clock; their
// output is not routed to any pin in this model (GPCLK0-2 alternate functions are not in the pin
// mux), the registers, BUSY and the diagnostics are.
//  - CM_xxCTL: SRC (3-0), ENAB (4), KILL (5), BUSY (7, read only), FLIP (8), MASH (10-9).
//    Bits 31-24 must carry the write-enable code 0x5A or the write is ignored (reported to the
//    diagnostics channel as no-password); they read as 0 (the code is not stored). FLIP is stored
//    and read back but has no effect. Sources: 1 = oscillator 19.2 MHz, 6 = PLLD 500 MHz; every
//    other source (ground, test/debug, PLLA, PLLC, HDMI aux) gives no clock in this model. BUSY
//    reads 1 from the write that sets ENAB until one output cycle of the divided clock after the
//    write that clears ENAB (the generator stops at the end of its cycle: at most 4095 / 19.2 MHz,
//    about 213 us, with the oscillator); with no clock (no source, DIVI 0) it falls at once. A
//    fixed delay can be set instead (set_busy_clear_delay, PWM clock only). KILL stops the
//    generator and clears BUSY at once. The generator runs (PWM ticks) exactly while ENAB is 1 and
//    KILL is 0; the hardware's last cycle after ENAB is cleared is not output. Changing SRC or
//    MASH while BUSY, or in the same write that sets ENAB, and writing the DIV register while
//    BUSY, are what the hardware forbids (glitches, lock-up); the model applies the write and
//    reports it to the diagnostics channel (busy-change).
//  - CM_xxDIV: DIVI (23-12), DIVF (11-0); password rule as above, bits 31-24 read 0. DIVI 0
//    gives no clock. With MASH 0 the generator divides by DIVI (DIVF ignored); with MASH 1-3 by
//    DIVI + DIVF / 4096 on average (approximate: the PWM counts evenly spaced ticks at the
//    average rate; the cycle-to-cycle jitter of the noise shaper is not modelled).
//
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>

#include "sorvel_sim/device.hpp"
#include "sorvel_sim/models/lines.hpp"
#include "sorvel_sim/models/register_map.hpp"

namespace sorvel_sim {

// ---- Clock manager register map ---------------------------------------------------------------
namespace cm {

inline constexpr std::uint32_t kGp0Ctl = 28;  // GP0 clock control (byte 0x70); GPn at 28 + 2n
inline constexpr std::uint32_t kGp0Div = 29;  // GP0 clock divisor (byte 0x74)
inline constexpr unsigned kGpClocks = 3;
inline constexpr std::uint32_t kPwmCtl = 40;  // PWM clock control (byte 0xA0)
inline constexpr std::uint32_t kPwmDiv = 41;  // PWM clock divisor (byte 0xA4)

// Write-enable code: bits 31-24 of every write must hold it.
inline constexpr std::uint32_t kPasswordMask = 0xFF000000;
inline constexpr std::uint32_t kPassword = 0x5A000000;

// Bitfields in CM_PWMCTL
inline constexpr std::uint32_t kCtlSrc = 0x0000000F;
inline constexpr std::uint32_t kCtlEnab = 0x00000010;
inline constexpr std::uint32_t kCtlKill = 0x00000020;
inline constexpr std::uint32_t kCtlBusy = 0x00000080;  // read only
inline constexpr std::uint32_t kCtlFlip = 0x00000100;
inline constexpr std::uint32_t kCtlMash = 0x00000600;
inline constexpr std::uint32_t kCtlMashShift = 9;
inline constexpr std::uint32_t kCtlStored = kCtlSrc | kCtlEnab | kCtlKill | kCtlFlip | kCtlMash;

// Clock sources (SRC field values) that give a clock in the model.
inline constexpr std::uint32_t kSrcOscillator = 1;
inline constexpr std::uint32_t kSrcPlld = 6;
inline constexpr std::uint64_t kOscillatorHz = 19200000;
inline constexpr std::uint64_t kPlldHz = 500000000;

// Bitfields in CM_PWMDIV
inline constexpr std::uint32_t kDivDivi = 0x00FFF000;
inline constexpr std::uint32_t kDivDiviShift = 12;
inline constexpr std::uint32_t kDivDivf = 0x00000FFF;

}  // namespace cm

class ClockManagerModel final : public RegisterTableDevice {
  public:
    /// 0: BUSY falls one output cycle of the divided clock after ENAB is cleared.
    static constexpr Time kDefaultBusyClearDelay = 0;

    ClockManagerModel();
    ~ClockManagerModel() override;

    [[nodiscard]] const char* name() const override { return "clk"; }
    [[nodiscard]] const char* documented_word(std::uint32_t word) const override;
    std::uint32_t read(std::uint32_t word, Time now) override;
    void write(std::uint32_t word, std::uint32_t value, Time now) override;
    /// Power-on state; the busy delay and the stuck-busy fault are kept.
    void reset() override;
    /// Busy delay back to its default, stuck-busy fault off.
    void clear_setup() override;
    /// BUSY falling after ENAB was cleared.
    [[nodiscard]] std::optional<Time> next_event(Time now) const override;

    // ---- back door ----
    /// Integer divisor DIVI (0-4095) and fractional part DIVF as last written.
    [[nodiscard]] std::uint32_t divisor() const { return pwm().divi(); }
    [[nodiscard]] std::uint32_t divisor_fraction() const { return pwm().div & cm::kDivDivf; }
    /// The divisor the generator applies on average, in 1/4096: DIVI * 4096, plus DIVF with MASH 1-3.
    [[nodiscard]] std::uint64_t divisor_x4096() const { return pwm().divisor_x4096(); }
    /// SRC field as last written.
    [[nodiscard]] std::uint32_t source() const { return pwm().ctl & cm::kCtlSrc; }
    /// Frequency of the selected source in Hz (0 for sources that give no clock).
    [[nodiscard]] std::uint64_t source_hz() const { return pwm().source_hz(); }
    /// ENAB as last written.
    [[nodiscard]] bool enabled() const { return pwm().enabled(); }
    /// True while the generator outputs a clock (ENAB, no KILL, a clocked source, DIVI > 0).
    [[nodiscard]] bool running() const { return pwm().running(); }
    /// Time of the write that last started the generator (the PWM ticks' phase origin).
    [[nodiscard]] Time started_at() const { return pwm().started_at; }
    /// Output frequency in Hz (source / average divisor), 0 when not running.
    [[nodiscard]] double frequency() const { return pwm().frequency(); }
    /// BUSY as a read at time `t` would give it, judged from the current settings: `t` from the
    /// last control write on (a time before it answers for the present state, not the past one).
    [[nodiscard]] bool busy_at(Time t) const { return busy_at(kPwmIndex, t); }
    [[nodiscard]] bool busy() const;  // at sorvel_sim::now()

    /// General-purpose clock GPn (0-2): running, output frequency, BUSY at `t`.
    [[nodiscard]] bool gp_running(unsigned n) const { return n < cm::kGpClocks && gens_[n].running(); }
    [[nodiscard]] double gp_frequency(unsigned n) const {
        return n < cm::kGpClocks ? gens_[n].frequency() : 0.0;
    }
    [[nodiscard]] bool gp_busy_at(unsigned n, Time t) const { return n < cm::kGpClocks && busy_at(n, t); }

    /// How long the PWM clock's BUSY stays 1 after ENAB is cleared: 0 (the default) for the
    /// hardware's one cycle of the divided clock, or a fixed delay.
    void set_busy_clear_delay(Time delay) { busy_clear_delay_ = delay; }
    [[nodiscard]] Time busy_clear_delay() const { return busy_clear_delay_; }
    /// The board's crystal oscillator (source 1): 19.2 MHz (cm::kOscillatorHz), 54 MHz on the Pi 4's
    /// SoC. The board profile sets it; reset() keeps it.
    void set_oscillator_hz(std::uint64_t hz);
    [[nodiscard]] std::uint64_t oscillator_hz() const { return oscillator_hz_; }
    /// Fault: BUSY reads 1 always, whatever is written.
    void set_stuck_busy(bool stuck) { stuck_busy_ = stuck; }

    /// The PWM model registers itself here (connect_clock); one hook at a time, empty to remove.
    /// `on_destroy` is called by this model's destructor, so the observer can drop its reference.
    void set_change_hook(ChangeHook hook, std::function<void()> on_destroy = {}) {
        change_hook_ = std::move(hook);
        on_destroy_ = std::move(on_destroy);
    }

  private:
    // One clock generator: its two registers and when it started and stopped.
    struct Generator {
        std::uint32_t ctl = 0;                            // stored bits, without BUSY and password
        std::uint32_t div = 0;                            // DIVI | DIVF
        std::uint64_t oscillator_hz = cm::kOscillatorHz;  // the board's crystal
        Time started_at = 0;
        bool draining = false;  // ENAB cleared, the last cycle still running
        Time stopped_at = 0;
        [[nodiscard]] std::uint32_t divi() const { return (div & cm::kDivDivi) >> cm::kDivDiviShift; }
        [[nodiscard]] std::uint64_t divisor_x4096() const;
        [[nodiscard]] std::uint64_t source_hz() const;
        [[nodiscard]] bool enabled() const { return (ctl & cm::kCtlEnab) != 0; }
        [[nodiscard]] bool generating() const { return enabled() && (ctl & cm::kCtlKill) == 0; }
        [[nodiscard]] bool running() const { return generating() && source_hz() != 0 && divi() != 0; }
        [[nodiscard]] double frequency() const;
    };
    static constexpr unsigned kPwmIndex = cm::kGpClocks;  // GP0-2 at 0-2, PWM at 3
    [[nodiscard]] const Generator& pwm() const { return gens_[kPwmIndex]; }
    [[nodiscard]] bool busy_at(unsigned g, Time t) const;
    // When BUSY falls after ENAB was cleared at `stopped_at`.
    [[nodiscard]] Time drain_end(unsigned g) const;
    void write_ctl(unsigned g, std::uint32_t word, std::uint32_t value, Time now);
    void check_start(unsigned g, std::uint32_t word, Time now) const;
    void write_div(unsigned g, std::uint32_t word, std::uint32_t value, Time now);

    std::array<Generator, cm::kGpClocks + 1> gens_{};
    Time busy_clear_delay_ = kDefaultBusyClearDelay;
    bool stuck_busy_ = false;
    std::uint64_t oscillator_hz_ = cm::kOscillatorHz;
    ChangeHook change_hook_;
    std::function<void()> on_destroy_;
};

}  // namespace sorvel_sim
