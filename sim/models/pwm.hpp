// SPDX-License-Identifier: MIT
// PWM clock generator (clock manager) and PWM controller of the simulated SoC.
//
// Wiring: `pwm.connect_clock(clk)` makes the PWM count the clock manager's PWM clock. Whoever
// shows the PWM output on pins (the GPIO model, through `gpio.connect_pwm(pwm)`) registers a
// change hook on the PWM model: the hook is called with the access time *before* any write that
// changes a channel's waveform (PWM CTL/RNG/DAT, clock CTL/DIV) takes effect, so the observer can
// first catch up with the old waveform up to that instant. Between two hook calls the waveform of
// each channel is a fixed periodic function of time, which is what output() and transitions()
// compute; nothing runs in the background.
//
// ---- Clock manager ("clk") --------------------------------------------------------------------
// Only the PWM clock's two registers exist (words 40 and 41); every other clock-manager word is
// not modelled and reported by the bus.
//  - CM_PWMCTL (40): SRC (3-0), ENAB (4), KILL (5), BUSY (7, read only), FLIP (8), MASH (10-9).
//    Bits 31-24 must carry the write-enable code 0x5A or the write is ignored (counted in
//    rejected_writes()); they read as 0 (the code is not stored). FLIP and MASH are stored and
//    read back but have no effect: the generator divides by the integer DIVI only.
//    Sources: 1 = oscillator 19.2 MHz, 6 = PLLD 500 MHz; every other source (ground, test/debug,
//    PLLA, PLLC, HDMI aux) gives no clock in this model.
//    BUSY reads 1 from the write that sets ENAB until busy_clear_delay() (default 2 ms) after
//    the write that clears ENAB; KILL stops the generator and clears BUSY at once. The generator
//    runs (PWM ticks) exactly while ENAB is 1 and KILL is 0; the hardware's last cycles after
//    ENAB is cleared are not output.
//    Changing SRC or MASH while BUSY, or in the same write that sets ENAB, and writing CM_PWMDIV
//    while BUSY, are what the hardware forbids (glitches, lock-up); the model applies the write
//    and counts it in busy_violations().
//  - CM_PWMDIV (41): DIVI (23-12), DIVF (11-0); password rule as above, bits 31-24 read 0.
//    DIVI 0 gives no clock. DIVF is stored only (fractional division needs MASH, not modelled).
//
// ---- PWM controller ("pwm") -------------------------------------------------------------------
//  - CTL (0): PWEN1/2, MSEN1/2, POLA1/2, SBIT1/2 are modelled. MODE1/2 (serialiser), USEF1/2
//    (FIFO as data source) and RPTL1/2 are stored only: a channel with MODE or USEF set outputs
//    its SBIT (silence) level. CLRF1 (6) empties the FIFO and reads 0. Bit 14 and 31-16 read 0.
//  - STA (1): FULL1 (0), EMPT1 (1) from the FIFO fill, WERR1 (2, write to a full FIFO; write 1 to
//    clear), STA1 (9)/STA2 (10) = channel transmitting. RERR1, GAPO1-4, BERR, STA3/4 never set.
//  - DMAC (2): stored only (no DMA). Reset value 0x00000707.
//  - RNG1 (4) / RNG2 (8): range (period in PWM clock ticks), reset 0x20. RNG 0: silence.
//  - DAT1 (5) / DAT2 (9): data. Changes of RNG and DAT take effect at once (the hardware waits
//    for the end of the current period); the channel's phase keeps running.
//  - FIF1 (6): write-only 16-word FIFO, filled by writes and emptied only by CLRF1 (nothing
//    drains it, since USEF is not modelled); reads 0.
//
// Waveform of an active channel (PWEN set, MODE and USEF clear, clock running, RNG > 0), with
// N = DAT, M = RNG and k the number of PWM clock ticks since the later of the channel's enabling
// and the clock's start:
//  - mark-space (MSEN): high during ticks with (k mod M) < N, i.e. N ticks high then M - N low.
//  - balanced (PWM algorithm): the hardware's spreading rule, a context that adds N every tick and
//    sends 1 whenever it reaches M (then subtracting M): tick k is high iff
//    ((k mod M) * N) mod M + N >= M. N >= M gives constant high, N = 0 constant low.
//  POLA inverts the waveform. An inactive channel outputs its SBIT level (POLA not applied).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "sorvel_sim/device.hpp"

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

// ---- PWM register map -------------------------------------------------------------------------
namespace pwm {

inline constexpr std::uint32_t kCtl = 0;
inline constexpr std::uint32_t kSta = 1;
inline constexpr std::uint32_t kDmac = 2;
inline constexpr std::uint32_t kRng1 = 4;
inline constexpr std::uint32_t kDat1 = 5;
inline constexpr std::uint32_t kFif1 = 6;
inline constexpr std::uint32_t kRng2 = 8;
inline constexpr std::uint32_t kDat2 = 9;

// Bitfields in CTL (channel 2's bits are channel 1's shifted left by kCtlChannelShift).
inline constexpr std::uint32_t kCtlPwen1 = 0x00000001;
inline constexpr std::uint32_t kCtlMode1 = 0x00000002;
inline constexpr std::uint32_t kCtlRptl1 = 0x00000004;
inline constexpr std::uint32_t kCtlSbit1 = 0x00000008;
inline constexpr std::uint32_t kCtlPola1 = 0x00000010;
inline constexpr std::uint32_t kCtlUsef1 = 0x00000020;
inline constexpr std::uint32_t kCtlClrf1 = 0x00000040;  // write 1: empty the FIFO; reads 0
inline constexpr std::uint32_t kCtlMsen1 = 0x00000080;
inline constexpr std::uint32_t kCtlPwen2 = 0x00000100;
inline constexpr std::uint32_t kCtlMode2 = 0x00000200;
inline constexpr std::uint32_t kCtlRptl2 = 0x00000400;
inline constexpr std::uint32_t kCtlSbit2 = 0x00000800;
inline constexpr std::uint32_t kCtlPola2 = 0x00001000;
inline constexpr std::uint32_t kCtlUsef2 = 0x00002000;
inline constexpr std::uint32_t kCtlMsen2 = 0x00008000;
inline constexpr std::uint32_t kCtlChannelShift = 8;
inline constexpr std::uint32_t kCtlStored = 0x0000BFBF;  // everything but CLRF1, bit 14, 31-16

// Bitfields in STA
inline constexpr std::uint32_t kStaFull1 = 0x00000001;
inline constexpr std::uint32_t kStaEmpt1 = 0x00000002;
inline constexpr std::uint32_t kStaWerr1 = 0x00000004;
inline constexpr std::uint32_t kStaSta1 = 0x00000200;
inline constexpr std::uint32_t kStaSta2 = 0x00000400;

inline constexpr std::uint32_t kDmacReset = 0x00000707;
inline constexpr std::uint32_t kRngReset = 0x00000020;
inline constexpr std::size_t kFifoWords = 16;

}  // namespace pwm

/// Called with the access time just before a write changes the PWM waveform.
using WaveformChangeHook = std::function<void(Time)>;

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

    /// Writes ignored because bits 31-24 did not hold 0x5A.
    [[nodiscard]] unsigned rejected_writes() const { return rejected_writes_; }
    /// Writes that changed SRC/MASH or the divisor while BUSY (or SRC/MASH together with ENAB).
    [[nodiscard]] unsigned busy_violations() const { return busy_violations_; }

    /// The PWM model registers itself here (connect_clock); one hook at a time, empty to remove.
    /// `on_destroy` is called by this model's destructor, so the observer can drop its reference.
    void set_change_hook(WaveformChangeHook hook, std::function<void()> on_destroy = {}) {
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
    unsigned rejected_writes_ = 0;
    unsigned busy_violations_ = 0;
    WaveformChangeHook change_hook_;
    std::function<void()> on_destroy_;
};

/// One change of a PWM channel's output: from `time` on the output is `level`.
struct PwmTransition {
    Time time;
    bool level;
};

/// Result of PwmModel::transitions(): `count` entries were written; the scan is complete up to
/// and including `scanned_to` (equal to the requested `to` unless the output span filled up or
/// the per-call scan budget ran out; continue from `scanned_to`).
struct PwmScan {
    std::size_t count;
    Time scanned_to;
};

class PwmModel final : public Device {
  public:
    static constexpr unsigned kChannels = 2;
    /// Ticks examined per transitions() call in balanced mode before it returns partial.
    static constexpr std::uint64_t kScanBudgetTicks = std::uint64_t{1} << 20;

    PwmModel();
    ~PwmModel() override;

    [[nodiscard]] const char* name() const override { return "pwm"; }
    [[nodiscard]] bool has_register(std::uint32_t word) const override;
    [[nodiscard]] const char* register_name(std::uint32_t word) const override;
    std::uint32_t read(std::uint32_t word, Time now) override;
    void write(std::uint32_t word, std::uint32_t value, Time now) override;
    void reset() override;

    /// Count the PWM clock of `clk` (keeps a reference, dropped when either model is destroyed).
    void connect_clock(ClockManagerModel& clk);
    /// The observer of the output (GpioModel::connect_pwm); one hook at a time, empty to remove.
    /// `on_destroy` is called by this model's destructor, so the observer can drop its reference.
    void set_change_hook(WaveformChangeHook hook, std::function<void()> on_destroy = {}) {
        change_hook_ = std::move(hook);
        on_destroy_ = std::move(on_destroy);
    }

    // ---- back door ----
    /// Output level of channel 0 or 1 at time `t` (t not before the last waveform change).
    [[nodiscard]] bool output(unsigned channel, Time t) const;
    /// True if the channel produces a waveform now (else it outputs its SBIT level).
    [[nodiscard]] bool active(unsigned channel) const;
    /// The output changes of `channel` at times in (from, to], in time order, written into `out`.
    /// Valid for an interval with no waveform change inside (the change hook guarantees that).
    [[nodiscard]] PwmScan transitions(unsigned channel, Time from, Time to,
                                      std::span<PwmTransition> out) const;
    /// Length of one PWM clock tick in ns (fractional), 0 when the clock is not running.
    [[nodiscard]] double tick_ns() const;

    [[nodiscard]] std::uint32_t control() const { return ctl_; }
    [[nodiscard]] std::uint32_t range(unsigned channel) const { return rng_.at(channel); }
    [[nodiscard]] std::uint32_t data(unsigned channel) const { return dat_.at(channel); }
    [[nodiscard]] bool mark_space(unsigned channel) const;
    [[nodiscard]] bool enabled(unsigned channel) const;
    [[nodiscard]] std::size_t fifo_fill() const { return fifo_fill_; }

  private:
    [[nodiscard]] std::uint32_t channel_bits(unsigned channel) const {
        return ctl_ >> (channel * pwm::kCtlChannelShift);
    }
    // PWM clock ticks between the clock's start and `t` (clock running).
    [[nodiscard]] std::uint64_t ticks_at(Time t) const;
    // Time at which clock tick `k` (counted from the clock's start) begins.
    [[nodiscard]] Time tick_start(std::uint64_t k) const;
    // Tick count at which the channel's counting began.
    [[nodiscard]] std::uint64_t origin_tick(unsigned channel) const;
    // Waveform level (before POLA) at channel-relative tick k.
    [[nodiscard]] bool wave(unsigned channel, std::uint64_t k) const;
    void notify(Time now) const;

    ClockManagerModel* clk_ = nullptr;
    WaveformChangeHook change_hook_;
    std::function<void()> on_destroy_;
    std::uint32_t ctl_ = 0;
    std::uint32_t sta_flags_ = 0;  // sticky error flags (WERR1)
    std::uint32_t dmac_ = pwm::kDmacReset;
    std::array<std::uint32_t, kChannels> rng_{};
    std::array<std::uint32_t, kChannels> dat_{};
    std::array<Time, kChannels> enabled_at_{};
    std::array<std::uint32_t, pwm::kFifoWords> fifo_{};
    std::size_t fifo_fill_ = 0;
};

}  // namespace sorvel_sim
