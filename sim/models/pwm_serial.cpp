// SPDX-License-Identifier: MIT
// The PWM block's word-by-word channels: the serialiser (MODE) and the FIFO as data source (USEF).
#include <algorithm>

#include "sorvel_sim/models/pwm.hpp"

namespace sorvel_sim {

// Works out the word a PWM channel sends in each period of rng_ ticks, taking it from DAT or from
// the shared FIFO. start_fifo loads the first word and drain_fifo later pops one per elapsed
// period, both keeping cur_period_, cur_word_ and last_word_ in step. period_word and word_level
// only look ahead in the queue without popping, and next_event gives the time at which the next
// drain is due.
bool PwmModel::uses_words(unsigned channel) const {
    return (channel_bits(channel) & (pwm::kCtlMode1 | pwm::kCtlUsef1)) != 0;
}

// Times before the word origin count as period 0. With origin 100 and a range of 32, tick 163
// gives 63 / 32 = period 1.
std::uint64_t PwmModel::period_at(unsigned channel, Time t) const {
    const std::uint64_t ticks = ticks_at(t);
    const std::uint64_t wo = word_origin(channel);
    return ticks < wo ? 0 : (ticks - wo) / rng_[channel];
}

bool PwmModel::on_fifo(unsigned channel) const { return (channel_bits(channel) & pwm::kCtlUsef1) != 0; }

bool PwmModel::draining(unsigned channel) const { return on_fifo(channel) && active(channel); }

// There is no check for an empty FIFO here, so callers test fifo_fill_ first.
std::uint32_t PwmModel::fifo_pop() {
    const std::uint32_t w = fifo_[fifo_head_];
    fifo_head_ = (fifo_head_ + 1) % pwm::kFifoWords;
    --fifo_fill_;
    return w;
}

bool PwmModel::period_word(unsigned channel, std::uint64_t j, std::uint32_t& word) const {
    if (!on_fifo(channel)) {
        word = dat_[channel];  // the serialiser repeats DAT
        return true;
    }
    const unsigned c = channel;
    if (j <= cur_period_[c]) {
        word = cur_word_[c];
        return cur_has_[c];
    }
    // Replay the takes from now on in time order (the other channel's too, when it is on the
    // FIFO) until period j's: at most one per word in the FIFO before it runs empty.
    const unsigned o = 1 - c;
    bool other = draining(o);
    std::uint64_t pc = cur_period_[c];
    std::uint64_t po = cur_period_[o];
    std::size_t idx = 0;
    bool has_last = cur_has_[c] || have_last_[c];
    std::uint32_t last = cur_has_[c] ? cur_word_[c] : last_word_[c];
    for (;;) {
        if (other && idx < fifo_fill_) {
            const std::uint64_t to = next_period_tick(o, po);
            const std::uint64_t tc = next_period_tick(c, pc);
            if (to < tc || (to == tc && o == 0)) {
                ++po;
                ++idx;  // the other channel's take
                continue;
            }
        }
        ++pc;
        if (idx < fifo_fill_) {
            last = fifo_[(fifo_head_ + idx) % pwm::kFifoWords];
            has_last = true;
            ++idx;
            if (pc == j) {
                word = last;
                return true;
            }
            continue;
        }
        // The FIFO has run empty by period j: a gap, or the channel's last word with RPTL.
        if ((channel_bits(c) & pwm::kCtlRptl1) != 0 && has_last) {
            word = last;
            return true;
        }
        return false;
    }
}

std::optional<bool> PwmModel::word_level(unsigned channel, std::uint64_t k) const {
    const std::uint64_t m = rng_[channel];
    std::uint32_t w = 0;
    if (!period_word(channel, k / m, w)) return std::nullopt;
    if ((channel_bits(channel) & pwm::kCtlMode1) != 0) {
        // With m = 40, tick 83 is bit 3 of period 2; a range below 32 leaves the low bits unsent.
        const std::uint64_t b = k % m;
        return b < 32 && ((w >> (31 - b)) & 1u) != 0;  // MSB first; zeros past 32 bits
    }
    return wave_n(channel, w, k);
}

void PwmModel::take_word(unsigned c) {
    cur_word_[c] = fifo_pop();
    cur_has_[c] = true;
    have_last_[c] = true;
    last_word_[c] = cur_word_[c];
}

void PwmModel::start_fifo(unsigned c, Time now) {
    have_last_[c] = false;
    cur_has_[c] = false;
    cur_period_[c] = 0;
    if (active(c)) cur_period_[c] = period_at(c, now);
    if (fifo_fill_ > 0) {
        take_word(c);
    } else if (active(c)) {
        sta_flags_ |= pwm::kStaRerr1 | (pwm::kStaGapo1 << c);
    }
}

void PwmModel::drain_fifo(Time now) {
    std::array<std::uint64_t, kChannels> j_now{};
    std::array<bool, kChannels> due{};
    bool any = false;
    for (unsigned c = 0; c < kChannels; ++c) {
        if (!draining(c)) continue;
        j_now[c] = period_at(c, now);
        due[c] = j_now[c] > cur_period_[c];
        any = any || due[c];
    }
    if (!any) return;
    notify(now);  // an observer first sees the periods that are about to be forgotten
    // The periods that have started by now take the words in the order they started (channel 1
    // first at one tick).
    while (fifo_fill_ > 0) {
        int next = -1;
        for (unsigned c = 0; c < kChannels; ++c) {
            if (!due[c] || cur_period_[c] >= j_now[c]) continue;
            if (next < 0 ||
                next_period_tick(c, cur_period_[c]) <
                    next_period_tick(static_cast<unsigned>(next), cur_period_[static_cast<unsigned>(next)])) {
                next = static_cast<int>(c);
            }
        }
        if (next < 0) return;
        const auto c = static_cast<unsigned>(next);
        ++cur_period_[c];
        take_word(c);
    }
    // The FIFO is empty from here to now.
    for (unsigned c = 0; c < kChannels; ++c) {
        if (!due[c] || cur_period_[c] >= j_now[c]) continue;
        cur_period_[c] = j_now[c];
        if ((channel_bits(c) & pwm::kCtlRptl1) != 0 && have_last_[c]) {
            cur_word_[c] = last_word_[c];
            cur_has_[c] = true;
        } else {
            cur_has_[c] = false;
            sta_flags_ |= pwm::kStaRerr1 | (pwm::kStaGapo1 << c);
        }
    }
}

std::optional<Time> PwmModel::next_event(Time now) const {
    std::optional<Time> best;
    for (unsigned c = 0; c < kChannels; ++c) {
        if (!draining(c)) continue;
        const bool repeat = (channel_bits(c) & pwm::kCtlRptl1) != 0;
        // STA changes when a word leaves the FIFO, or at the first gap (nothing after that).
        if (fifo_fill_ == 0 && (repeat || !cur_has_[c])) continue;
        Time t = tick_start(next_period_tick(c, cur_period_[c]));
        t = t > now ? t : now + 1;
        if (!best || t < *best) best = t;
    }
    return best;
}

}  // namespace sorvel_sim
