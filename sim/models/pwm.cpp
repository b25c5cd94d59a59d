// SPDX-License-Identifier: MIT
#include "sorvel_sim/models/pwm.hpp"

#include <algorithm>

#include "sorvel_sim/clock.hpp"
#include "sorvel_sim/diagnostics.hpp"

namespace sorvel_sim {

namespace {

// Works out the output of two PWM channels on demand from the registers and the clock manager's
// settings; no waveform is stepped in the background. A write that alters a waveform first calls
// notify(), so the observer can catch up under the old settings, then drain_fifo(), and only then
// changes state. ticks_at() turns a time into ticks since the clock's start and tick_start() turns
// them back. output() and transitions() evaluate levels on that tick scale, from RNG and DAT or
// from words.
constexpr std::uint64_t kNsPerSecond = 1000000000;
using u128 = unsigned __int128;

// The register map (word, name, power-on read, stored bits, plain storage).
constexpr RegisterInfo kRegisters[] = {
    {pwm::kCtl, "CTL", 0, pwm::kCtlStored, false},  // CLRF1 empties the FIFO; the channels start
    {pwm::kSta, "STA", pwm::kStaEmpt1, 0, false},   // status; WERR1 is write 1 to clear
    {pwm::kDmac, "DMAC", pwm::kDmacReset, 0xFFFFFFFF, true},
    {pwm::kRng1, "RNG1", pwm::kRngReset, 0xFFFFFFFF, false},  // a waveform change
    {pwm::kDat1, "DAT1", 0, 0xFFFFFFFF, false},
    {pwm::kFif1, "FIF1", 0, 0, false},  // write-only FIFO
    {pwm::kRng2, "RNG2", pwm::kRngReset, 0xFFFFFFFF, false},
    {pwm::kDat2, "DAT2", 0, 0xFFFFFFFF, false},
};

}  // namespace

// ================================================================================================
// PwmModel

PwmModel::PwmModel() : RegisterTableDevice(kRegisters) { reset(); }

// The clock manager's hook captures this object, so it must be removed before the object goes. If
// the clock manager was destroyed first, its callback has already set clk_ to null.
PwmModel::~PwmModel() {
    if (clk_ != nullptr) {
        clk_->set_change_hook({});
    }
}

// The register documentation's gaps between DMAC and RNG1 (0x0C) and after FIF1 (0x1C): reserved.
const char* PwmModel::documented_word(std::uint32_t word) const {
    return word == 3 || word == 7 ? "reserved" : nullptr;
}

void PwmModel::reset() {
    ctl_ = 0;
    sta_flags_ = 0;
    reset_storage();
    rng_.fill(pwm::kRngReset);
    dat_.fill(0);
    enabled_at_.fill(0);
    last_write_ = std::nullopt;
    berr_reported_ = false;
    fifo_.fill(0);
    fifo_fill_ = 0;
    fifo_head_ = 0;
    cur_period_.fill(0);
    cur_has_.fill(false);
    cur_word_.fill(0);
    have_last_.fill(false);
    last_word_.fill(0);
}

void PwmModel::connect_clock(ClockManagerModel& clk) {
    // A clock left behind must lose its hook: it would go on reporting changes here, and its
    // destruction would null clk_ although that now points to the new clock.
    if (clk_ != nullptr && clk_ != &clk) {
        clk_->set_change_hook({});
    }
    clk_ = &clk;
    // A clock change alters both channels' waveforms: pass it on to our observer.
    clk.set_change_hook([this](Time t) { notify(t); }, [this] { clk_ = nullptr; });
}

std::uint32_t PwmModel::read(std::uint32_t word, Time now) {
    switch (word) {
        case pwm::kCtl:
            return ctl_;
        case pwm::kSta: {
            drain_fifo(now);
            std::uint32_t sta = sta_flags_;
            if (fifo_fill_ == 0) {
                sta |= pwm::kStaEmpt1;
            }
            if (fifo_fill_ == pwm::kFifoWords) {
                sta |= pwm::kStaFull1;
            }
            // STA1/2 report a channel that is transmitting; the clock state is as of now.
            if (active(0)) {
                sta |= pwm::kStaSta1;
            }
            if (active(1)) {
                sta |= pwm::kStaSta2;
            }
            return sta;
        }
        case pwm::kDmac:
            return stored(word);
        case pwm::kRng1:
            return rng_[0];
        case pwm::kDat1:
            return dat_[0];
        case pwm::kRng2:
            return rng_[1];
        case pwm::kDat2:
            return dat_[1];
        case pwm::kFif1:
            diagnostics().report(DiagnosticKind::no_value, *this, word, now, "FIF1 is write-only: reads 0");
            return 0;
        default:
            return 0;
    }
}

// BERR (STA bit 8): the register documentation says a write can collide with the synchronisation
// of an earlier one into the PWM clock's domain when the bus writes faster than the synchroniser
// copes, but not how fast that is. The model never sets it; the first pair of writes closer than
// two PWM clock cycles since the reset (FIF1 aside: the FIFO takes back-to-back words), where
// a board may set it, is an unmodelled report.
void PwmModel::check_bus_error(std::uint32_t word, Time now) {
    if (word == pwm::kFif1) return;  // the FIFO takes words back to back (DMA fills it so)
    const double tick = tick_ns();
    if (!berr_reported_ && last_write_ && tick > 0.0 &&
        static_cast<double>(now - *last_write_) < 2.0 * tick) {
        berr_reported_ = true;
        diagnostics().report(DiagnosticKind::unmodelled, *this, word, now,
                             "BERR: written within two PWM clock cycles of the last write, where a board may "
                             "flag a bus error; the model never sets BERR");
    }
    last_write_ = now;
}

void PwmModel::write(std::uint32_t word, std::uint32_t value, Time now) {
    check_bus_error(word, now);
    switch (word) {
        case pwm::kCtl: {
            notify(now);
            drain_fifo(now);
            std::array<bool, kChannels> fifo_before{};
            std::array<bool, kChannels> was_active{};
            for (unsigned ch = 0; ch < kChannels; ++ch) {
                fifo_before[ch] = on_fifo(ch);
                was_active[ch] = active(ch);
            }
            const std::uint32_t next = value & pwm::kCtlStored;
            for (unsigned ch = 0; ch < kChannels; ++ch) {
                const std::uint32_t pwen = pwm::kCtlPwen1 << (ch * pwm::kCtlChannelShift);
                if ((next & pwen) != 0 && (ctl_ & pwen) == 0) {
                    enabled_at_[ch] = now;  // the channel starts counting from here
                }
            }
            if ((value & pwm::kCtlClrf1) != 0) {
                fifo_fill_ = 0;
                fifo_head_ = 0;
            }
            ctl_ = next;
            // A channel that takes the FIFO's words starts (again) with the next word; channel 1
            // takes the first.
            for (unsigned ch = 0; ch < kChannels; ++ch) {
                if (on_fifo(ch) && (!fifo_before[ch] || !was_active[ch])) start_fifo(ch, now);
            }
            break;
        }
        case pwm::kSta:
            drain_fifo(now);
            sta_flags_ &= ~(value & pwm::kStaSticky);  // write 1 clears
            break;
        case pwm::kDmac:
            write_storage(word, value);
            break;
        case pwm::kRng1:
        case pwm::kRng2:
            notify(now);
            drain_fifo(now);
            rng_[word == pwm::kRng1 ? 0 : 1] = value;
            break;
        case pwm::kDat1:
        case pwm::kDat2:
            notify(now);
            drain_fifo(now);
            dat_[word == pwm::kDat1 ? 0 : 1] = value;
            break;
        case pwm::kFif1:
            if (on_fifo(0) || on_fifo(1)) notify(now);  // a new word changes what the FIFO channel sends
            drain_fifo(now);
            if (fifo_fill_ == pwm::kFifoWords) {
                sta_flags_ |= pwm::kStaWerr1;
                diagnostics().report(DiagnosticKind::fifo_overflow, *this, word, now,
                                     "FIF1 written with the FIFO full: WERR1 set, word dropped", value);
            } else {
                fifo_push(value);
            }
            break;
        default:
            break;
    }
}

bool PwmModel::mark_space(unsigned channel) const {
    // channel_bits() shifts a channel's bits down to channel 1's positions, so one mask serves
    // both: for index 1, MSEN2 0x8000 becomes 0x80. The bound is tested first to keep the shift in
    // range.
    return channel < kChannels && (channel_bits(channel) & pwm::kCtlMsen1) != 0;
}

bool PwmModel::enabled(unsigned channel) const {
    return channel < kChannels && (channel_bits(channel) & pwm::kCtlPwen1) != 0;
}

bool PwmModel::active(unsigned channel) const {
    // ticks_at(), tick_start() and origin_tick() use clk_ without a null test, so output() and
    // transitions() check active() before they call them.
    if (channel >= kChannels || clk_ == nullptr || !clk_->running()) {
        return false;
    }
    const std::uint32_t bits = channel_bits(channel);
    return (bits & pwm::kCtlPwen1) != 0 && rng_[channel] != 0;
}

double PwmModel::tick_ns() const {
    if (clk_ == nullptr || !clk_->running()) {
        return 0.0;
    }
    // For example, 19.2 MHz divided by 2 has divisor_x4096 = 8192 and gives about 104.17 ns.
    return static_cast<double>(kNsPerSecond) * static_cast<double>(clk_->divisor_x4096()) /
           (4096.0 * static_cast<double>(clk_->source_hz()));
}

std::uint64_t PwmModel::ticks_at(Time t) const {
    const Time start = clk_->started_at();
    if (t <= start) {
        return 0;
    }
    // ticks = elapsed * f = elapsed * src * 4096 / (divisor_x4096 * 1e9), exact in 128 bits (the
    // average divisor: DIVI, plus DIVF / 4096 with MASH).
    const u128 num = static_cast<u128>(t - start) * clk_->source_hz() * 4096;
    // 64 bits would not do: one second at 19.2 MHz already makes the numerator about 7.9e19. The
    // quotient rounds down to whole ticks, so with divisor 2, 1000 ns is 9.6 ticks and gives 9.
    const u128 den = static_cast<u128>(clk_->divisor_x4096()) * kNsPerSecond;
    return static_cast<std::uint64_t>(num / den);
}

Time PwmModel::tick_start(std::uint64_t k) const {
    // Smallest time at which ticks_at() reaches k.
    const u128 num = static_cast<u128>(k) * clk_->divisor_x4096() * kNsPerSecond;
    const u128 den = static_cast<u128>(clk_->source_hz()) * 4096;
    // Rounds up, the counterpart of the rounding down in ticks_at(). At 19.2 MHz / 2, tick 9
    // begins at 937.5 ns and gives 938; 937 would still count as tick 8.
    return clk_->started_at() + static_cast<Time>((num + den - 1) / den);
}

std::uint64_t PwmModel::origin_tick(unsigned channel) const { return ticks_at(count_start(channel)); }

// A channel counts its own ticks from its enable (or the clock's start, if later), so its first
// period is a whole one however far into a tick of the clock's the enable fell: how many other
// accesses came before it changes when the first pulse starts, not how long it is.
Time PwmModel::count_start(unsigned channel) const {
    return std::max(enabled_at_[channel], clk_->started_at());
}

std::uint64_t PwmModel::channel_ticks(unsigned channel, Time t) const {
    const Time start = count_start(channel);
    if (t <= start) return 0;
    const u128 num = static_cast<u128>(t - start) * clk_->source_hz() * 4096;
    const u128 den = static_cast<u128>(clk_->divisor_x4096()) * kNsPerSecond;
    return static_cast<std::uint64_t>(num / den);
}

Time PwmModel::channel_tick_start(unsigned channel, std::uint64_t k) const {
    const u128 num = static_cast<u128>(k) * clk_->divisor_x4096() * kNsPerSecond;
    const u128 den = static_cast<u128>(clk_->source_hz()) * 4096;
    return count_start(channel) + static_cast<Time>((num + den - 1) / den);
}

bool PwmModel::wave(unsigned channel, std::uint64_t k) const { return wave_n(channel, dat_[channel], k); }

bool PwmModel::wave_n(unsigned channel, std::uint64_t n, std::uint64_t k) const {
    const std::uint64_t m = rng_[channel];
    if (n == 0) {
        return false;
    }
    // Together with the test for 0 this leaves 0 < n < m, so the modulo below cannot divide by
    // zero, even with RNG 0.
    if (n >= m) {
        return true;
    }
    const std::uint64_t pos = k % m;
    if (mark_space(channel)) {
        return pos < n;
    }
    // Balanced mode: the context before tick pos is (pos * N) mod M; the tick sends 1 when adding
    // N reaches M.
    return (pos * n) % m + n >= m;
}

bool PwmModel::output(unsigned channel, Time t) const {
    if (channel >= kChannels) {
        return false;
    }
    const std::uint32_t bits = channel_bits(channel);
    if (!active(channel)) {
        return (bits & pwm::kCtlSbit1) != 0;
    }
    if (uses_words(channel)) {
        const std::uint64_t ticks = ticks_at(t);
        const std::uint64_t wo = word_origin(channel);
        const std::optional<bool> level =
            ticks < wo ? std::nullopt : word_level(channel, ticks - wo);  // idle before the first bit
        if (!level) return (bits & pwm::kCtlSbit1) != 0;                  // a gap: the silence level
        return *level != ((bits & pwm::kCtlPola1) != 0);
    }
    return wave(channel, channel_ticks(channel, t)) != ((bits & pwm::kCtlPola1) != 0);
}

LineScan PwmModel::transitions(unsigned channel, Time from, Time to, std::span<LineEdge> out) const {
    if (to <= from || out.empty() || !active(channel)) {
        return {0, std::max(from, to)};
    }
    const bool invert = (channel_bits(channel) & pwm::kCtlPola1) != 0;
    const std::uint64_t m = rng_[channel];
    const std::uint64_t n = dat_[channel];
    const std::uint64_t k_from = channel_ticks(channel, from);  // relative ticks
    const std::uint64_t k_to = channel_ticks(channel, to);
    std::size_t count = 0;
    if (uses_words(channel)) {
        // Word by word: any tick can change the level; scan tick by tick within the budget.
        const std::uint64_t wo = word_origin(channel);
        const std::uint64_t t_from = ticks_at(from);
        const std::uint64_t t_to = ticks_at(to);
        if (t_to < wo || t_to <= t_from) return {0, to};
        const bool sbit = (channel_bits(channel) & pwm::kCtlSbit1) != 0;
        auto level_at = [&](std::uint64_t k) {
            const std::optional<bool> l = word_level(channel, k);
            return l ? *l != invert : sbit;
        };
        bool prev = sbit;  // idle before the first bit
        std::uint64_t k = 0;
        if (t_from >= wo) {
            prev = level_at(t_from - wo);
            k = t_from - wo + 1;
        }
        const std::uint64_t k_last = t_to - wo;
        const std::uint64_t last = std::min(k_last, k + kScanBudgetTicks);
        for (; k <= last; ++k) {
            const bool level = level_at(k);
            if (level != prev) {
                out[count++] = LineEdge{tick_start(wo + k), level};
                prev = level;
                if (count == out.size()) return {count, tick_start(wo + k)};
            }
        }
        if (last < k_last) return {count, tick_start(wo + last + 1) - 1};
        return {count, to};
    }
    if (n == 0 || n >= m || k_to <= k_from) {
        return {0, to};  // constant level in the interval
    }
    auto emit = [&](std::uint64_t k, bool level) {
        out[count++] = LineEdge{channel_tick_start(channel, k), level != invert};
    };
    if (mark_space(channel)) {
        // Two changes per period: high at period start (tick p*M), low at tick p*M + N.
        std::uint64_t k = k_from + 1;
        while (k <= k_to) {
            const std::uint64_t period_start = (k / m) * m;
            std::uint64_t next;
            bool level;
            if (k == period_start) {
                next = k;
                level = true;
            } else if (k <= period_start + n) {
                next = period_start + n;
                level = false;
            } else {
                next = period_start + m;
                level = true;
            }
            if (next > k_to) {
                break;
            }
            emit(next, level);
            if (count == out.size()) {
                return {count, channel_tick_start(channel, next)};
            }
            k = next + 1;
        }
        return {count, to};
    }
    // Balanced mode: changes can fall on any tick; scan tick by tick within a budget.
    bool prev = wave(channel, k_from);
    const std::uint64_t last = std::min(k_to, k_from + kScanBudgetTicks);
    for (std::uint64_t k = k_from + 1; k <= last; ++k) {
        const bool level = wave(channel, k);
        if (level != prev) {
            emit(k, level);
            prev = level;
            if (count == out.size()) {
                return {count, channel_tick_start(channel, k)};
            }
        }
    }
    if (last < k_to) {
        // Budget spent: complete up to just before tick last + 1 starts.
        return {count, channel_tick_start(channel, last + 1) - 1};
    }
    return {count, to};
}

}  // namespace sorvel_sim
