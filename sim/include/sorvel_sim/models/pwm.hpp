// SPDX-License-Identifier: MIT
// PWM controller of the simulated SoC ("pwm"), counting the clock manager's PWM clock.
//
// Wiring: `pwm.connect_clock(clk)` makes the PWM count the clock manager's PWM clock. Whoever
// shows the PWM output on pins (the GPIO model, through `gpio.connect(LineSource::pwm, pwm)`) registers a
// change hook on the PWM model: the hook is called with the access time *before* any write that
// changes a channel's waveform (PWM CTL/RNG/DAT, clock CTL/DIV) takes effect, so the observer can
// first catch up with the old waveform up to that instant. Between two hook calls the waveform of
// each channel is a fixed periodic function of time, which is what output() and transitions()
// compute; nothing runs in the background.
//
//  - CTL (0): PWEN1/2, MODE1/2, RPTL1/2, SBIT1/2, POLA1/2, USEF1/2, MSEN1/2 are modelled. CLRF1
//    (6) empties the FIFO and reads 0. Bit 14 and 31-16 read 0.
//  - STA (1): FULL1 (0) and EMPT1 (1) from the FIFO fill; the sticky flags (write 1 to clear)
//    WERR1 (2, FIF1 written while full), RERR1 (3, a channel found the FIFO empty when it needed a
//    word), GAPO1/GAPO2 (4/5, a gap: the channel had no data for a period and sent its SBIT
//    level); STA1 (9)/STA2 (10) = channel transmitting. BERR (8, a register written while the
//    block synchronises it to the PWM clock: the window is not documented, so the first write
//    within two PWM clock cycles of another is an unmodelled report), GAPO3/4 and STA3/4 (channels this SoC
//    does not bring out) are never set.
//  - DMAC (2): stored only (no DMA). Reset value 0x00000707.
//  - RNG1 (4) / RNG2 (8): range (period in PWM clock ticks), reset 0x20. RNG 0: silence.
//  - DAT1 (5) / DAT2 (9): data. Changes of RNG and DAT take effect at once (the hardware waits
//    for the end of the current period); the channel's phase keeps running.
//  - FIF1 (6): write-only FIFO of 16 words (the depth the register documentation gives; 16 is also
//    what the FIFO's FULL1 threshold implies there), reads 0. A channel with USEF set takes one
//    word per period of RNG ticks, at the period's start; with the FIFO empty it repeats the last
//    word if RPTL is set, else sends a gap (SBIT level, GAPOn and RERR1 set) and takes the next
//    word written at the next period's start. With USEF1 and USEF2 both set the channels take
//    the words in turn, each at its own period's start (channel 1 first when both start at one
//    tick): with equal ranges channel 1 sends words 1, 3, 5, ... and channel 2 words 2, 4, 6, ...,
//    as stereo audio is laid out. RPTL repeats the channel's own last word.
//
// Serialiser mode (MODE): each period of M = RNG ticks sends one 32-bit word (DAT, or a FIFO word
// with USEF) MSB first, one bit per tick: the top M bits if M < 32, the 32 bits then zeros if M >
// 32. PWM mode with USEF: each period uses the next FIFO word as its N.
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
#include <optional>
#include <span>

#include "sorvel_sim/device.hpp"
#include "sorvel_sim/models/clock_manager.hpp"
#include "sorvel_sim/models/register_map.hpp"

namespace sorvel_sim {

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
inline constexpr std::uint32_t kStaRerr1 = 0x00000008;
inline constexpr std::uint32_t kStaGapo1 = 0x00000010;
inline constexpr std::uint32_t kStaGapo2 = 0x00000020;
inline constexpr std::uint32_t kStaSticky = kStaWerr1 | kStaRerr1 | kStaGapo1 | kStaGapo2;
inline constexpr std::uint32_t kStaSta1 = 0x00000200;
inline constexpr std::uint32_t kStaSta2 = 0x00000400;

inline constexpr std::uint32_t kDmacReset = 0x00000707;
inline constexpr std::uint32_t kRngReset = 0x00000020;
inline constexpr std::size_t kFifoWords = 16;

}  // namespace pwm

/// The PWM block; as a LineDriver its lines are the two channels' outputs (line n = channel n).
class PwmModel final : public RegisterTableDevice, public LineDriver {
  public:
    static constexpr unsigned kChannels = 2;
    /// Ticks examined per transitions() call in balanced mode before it returns partial.
    static constexpr std::uint64_t kScanBudgetTicks = std::uint64_t{1} << 20;

    PwmModel();
    ~PwmModel() override;

    [[nodiscard]] const char* name() const override { return "pwm"; }
    [[nodiscard]] const char* documented_word(std::uint32_t word) const override;
    std::uint32_t read(std::uint32_t word, Time now) override;
    void write(std::uint32_t word, std::uint32_t value, Time now) override;
    void reset() override;
    /// The start of the next FIFO period of the channel draining the FIFO (STA changes then).
    [[nodiscard]] std::optional<Time> next_event(Time now) const override;

    /// Count the PWM clock of `clk` (keeps a reference, dropped when either model is destroyed).
    void connect_clock(ClockManagerModel& clk);
    // ---- LineDriver: the change hook is called before a write changes a channel's waveform ----
    [[nodiscard]] bool line_level(unsigned line, Time t) const override { return output(line, t); }
    LineScan line_transitions(unsigned line, Time from, Time to, std::span<LineEdge> out) const override {
        return transitions(line, from, to, out);
    }

    // ---- back door ----
    /// Output level of channel 0 or 1 at time `t` (t not before the last waveform change).
    [[nodiscard]] bool output(unsigned channel, Time t) const;
    /// True if the channel produces a waveform now (else it outputs its SBIT level).
    [[nodiscard]] bool active(unsigned channel) const;
    /// The output changes of `channel` at times in (from, to], in time order, written into `out`.
    /// Valid for an interval with no waveform change inside (the change hook guarantees that).
    [[nodiscard]] LineScan transitions(unsigned channel, Time from, Time to, std::span<LineEdge> out) const;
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
    // When a channel's counter starts (its enable, or the clock's start if later), its ticks since
    // then at `t`, and the time its tick `k` begins.
    [[nodiscard]] Time count_start(unsigned channel) const;
    [[nodiscard]] std::uint64_t channel_ticks(unsigned channel, Time t) const;
    [[nodiscard]] Time channel_tick_start(unsigned channel, std::uint64_t k) const;
    // Waveform level (before POLA) at channel-relative tick k.
    [[nodiscard]] bool wave(unsigned channel, std::uint64_t k) const;
    [[nodiscard]] bool wave_n(unsigned channel, std::uint64_t n, std::uint64_t k) const;

    // ---- serialiser and FIFO (pwm_serial.cpp) ----
    [[nodiscard]] bool uses_words(unsigned channel) const;  // MODE or USEF: word by word
    [[nodiscard]] bool on_fifo(unsigned channel) const;     // USEFn set
    [[nodiscard]] bool draining(unsigned channel) const;    // USEFn set and the channel active
    // The tick at which the channel's period after cur_period_ starts.
    [[nodiscard]] std::uint64_t next_period_tick(unsigned channel, std::uint64_t period) const {
        return word_origin(channel) + (period + 1) * rng_[channel];
    }
    // Tick at which a word-by-word channel sends its first bit: the first clock edge after the
    // enable (the tick in progress then is idle).
    [[nodiscard]] std::uint64_t word_origin(unsigned channel) const { return origin_tick(channel) + 1; }
    // The word-by-word channel's period in progress at `t` (0 before the first bit).
    [[nodiscard]] std::uint64_t period_at(unsigned channel, Time t) const;
    // The word of the channel's period j (relative to its origin); false: a gap.
    [[nodiscard]] bool period_word(unsigned channel, std::uint64_t j, std::uint32_t& word) const;
    // Level before POLA at channel-relative tick k for a channel that uses words; nullopt: gap.
    [[nodiscard]] std::optional<bool> word_level(unsigned channel, std::uint64_t k) const;
    // Takes the FIFO words whose periods have started by `now` (sets RERR1/GAPOn for gaps).
    void drain_fifo(Time now);
    // A channel on the FIFO (re)starts at `now`: its period in progress takes the next word.
    void start_fifo(unsigned channel, Time now);
    void take_word(unsigned channel);  // the channel's period in progress takes the next word
    void fifo_push(std::uint32_t w) { fifo_[(fifo_head_ + fifo_fill_++) % pwm::kFifoWords] = w; }
    std::uint32_t fifo_pop();
    std::size_t fifo_head_ = 0;
    // Per channel on the FIFO:
    std::array<std::uint64_t, 2> cur_period_{};  // the period in progress
    std::array<bool, 2> cur_has_{};              // that period has a word (else a gap)
    std::array<std::uint32_t, 2> cur_word_{};
    std::array<bool, 2> have_last_{};  // a word was taken since the channel started (for RPTL)
    std::array<std::uint32_t, 2> last_word_{};

    ClockManagerModel* clk_ = nullptr;
    std::uint32_t ctl_ = 0;
    std::uint32_t sta_flags_ = 0;  // sticky error flags (WERR1)
    std::array<std::uint32_t, kChannels> rng_{};
    std::array<std::uint32_t, kChannels> dat_{};
    std::array<Time, kChannels> enabled_at_{};
    std::optional<Time> last_write_;  // the last register write (BERR's report)
    bool berr_reported_ = false;
    void check_bus_error(std::uint32_t word, Time now);
    std::array<std::uint32_t, pwm::kFifoWords> fifo_{};
    std::size_t fifo_fill_ = 0;
};

}  // namespace sorvel_sim
