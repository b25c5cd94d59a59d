// SPDX-License-Identifier: MIT
// Clock manager of the simulated SoC ("clk"): the PWM clock generator, the one clock the library uses.
//
// Whoever counts the clock (the PWM model, through `pwm.connect_clock(clk)`) registers a change
// hook here: it is called with the access time *before* a write to CM_PWMCTL or CM_PWMDIV takes
// effect, so the observer can catch up with the old clock up to that instant.
//
// Only the PWM clock's two registers exist (words 40 and 41); every other clock-manager word is
// not modelled and reported by the bus.
//  - CM_PWMCTL (40): SRC (3-0), ENAB (4), KILL (5), BUSY (7, read only), FLIP (8), MASH (10-9).
//    Bits 31-24 must carry the write-enable code 0x5A or the write is ignored (reported to the
//    diagnostics channel as no-password); they read as 0 (the code is not stored). FLIP and MASH are stored
//    and read back but have no effect: the generator divides by the integer DIVI only. Sources: 1 =
//    oscillator 19.2 MHz, 6 = PLLD 500 MHz; every other source (ground, test/debug, PLLA, PLLC, HDMI aux)
//    gives no clock in this model. BUSY reads 1 from the write that sets ENAB until busy_clear_delay()
//    (default 2 ms) after the write that clears ENAB; KILL stops the generator and clears BUSY at once. The
//    generator runs (PWM ticks) exactly while ENAB is 1 and KILL is 0; the hardware's last cycles after ENAB
//    is cleared are not output. Changing SRC or MASH while BUSY, or in the same write that sets ENAB, and
//    writing CM_PWMDIV while BUSY, are what the hardware forbids (glitches, lock-up); the model applies the
//    write and reports it to the diagnostics channel (busy-change).
//  - CM_PWMDIV (41): DIVI (23-12), DIVF (11-0); password rule as above, bits 31-24 read 0.
//    DIVI 0 gives no clock. DIVF is stored only (fractional division needs MASH, not modelled).
//
#pragma once

#include <cstdint>
#include <functional>

#include "sorvel_sim/device.hpp"
#include "sorvel_sim/models/lines.hpp"

namespace sorvel_sim {

// ---- Clock manager register map ---------------------------------------------------------------
namespace cm {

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

class ClockManagerModel final : public Device {
  public:
    static constexpr Time kDefaultBusyClearDelay = 2 * kMillisecond;

    ClockManagerModel() = default;
    ~ClockManagerModel() override;

    [[nodiscard]] const char* name() const override { return "clk"; }
    [[nodiscard]] bool has_register(std::uint32_t word) const override;
    [[nodiscard]] const char* register_name(std::uint32_t word) const override;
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
    [[nodiscard]] std::uint32_t divisor() const { return (div_ & cm::kDivDivi) >> cm::kDivDiviShift; }
    [[nodiscard]] std::uint32_t divisor_fraction() const { return div_ & cm::kDivDivf; }
    /// SRC field as last written.
    [[nodiscard]] std::uint32_t source() const { return ctl_ & cm::kCtlSrc; }
    /// Frequency of the selected source in Hz (0 for sources that give no clock).
    [[nodiscard]] std::uint64_t source_hz() const;
    /// ENAB as last written.
    [[nodiscard]] bool enabled() const { return (ctl_ & cm::kCtlEnab) != 0; }
    /// True while the generator outputs a clock (ENAB, no KILL, a clocked source, DIVI > 0).
    [[nodiscard]] bool running() const;
    /// Time of the write that last started the generator (the PWM ticks' phase origin).
    [[nodiscard]] Time started_at() const { return started_at_; }
    /// Output frequency in Hz (source / DIVI), 0 when not running.
    [[nodiscard]] double frequency() const;
    /// BUSY as a read at time `t` would give it, judged from the current settings: `t` from the
    /// last control write on (a time before it answers for the present state, not the past one).
    [[nodiscard]] bool busy_at(Time t) const;
    [[nodiscard]] bool busy() const;  // at sorvel_sim::now()

    /// How long BUSY stays 1 after ENAB is cleared (default 2 ms).
    void set_busy_clear_delay(Time delay) { busy_clear_delay_ = delay; }
    [[nodiscard]] Time busy_clear_delay() const { return busy_clear_delay_; }
    /// Fault: BUSY reads 1 always, whatever is written.
    void set_stuck_busy(bool stuck) { stuck_busy_ = stuck; }

    /// The PWM model registers itself here (connect_clock); one hook at a time, empty to remove.
    /// `on_destroy` is called by this model's destructor, so the observer can drop its reference.
    void set_change_hook(ChangeHook hook, std::function<void()> on_destroy = {}) {
        change_hook_ = std::move(hook);
        on_destroy_ = std::move(on_destroy);
    }

  private:
    void write_ctl(std::uint32_t value, Time now);
    void write_div(std::uint32_t value, Time now);

    std::uint32_t ctl_ = 0;  // stored bits, without BUSY and password
    std::uint32_t div_ = 0;  // DIVI | DIVF
    Time started_at_ = 0;
    // BUSY after ENAB was cleared: true until stopped_at_ + busy_clear_delay_.
    bool draining_ = false;
    Time stopped_at_ = 0;
    Time busy_clear_delay_ = kDefaultBusyClearDelay;
    bool stuck_busy_ = false;
    ChangeHook change_hook_;
    std::function<void()> on_destroy_;
};

}  // namespace sorvel_sim
