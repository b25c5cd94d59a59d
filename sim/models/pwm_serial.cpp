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

int PwmModel::fifo_channel() const {
    if ((ctl_ & pwm::kCtlUsef1) != 0) return 0;
    if ((ctl_ & pwm::kCtlUsef2) != 0) return 1;
    return -1;
}

// There is no check for an empty FIFO here, so callers test fifo_fill_ first.
std::uint32_t PwmModel::fifo_pop() {
    const std::uint32_t w = fifo_[fifo_head_];
    fifo_head_ = (fifo_head_ + 1) % pwm::kFifoWords;
    --fifo_fill_;
    return w;
}

bool PwmModel::period_word(unsigned channel, std::uint64_t j, std::uint32_t& word) const {
    if ((channel_bits(channel) & pwm::kCtlUsef1) == 0) {
        word = dat_[channel];  // the serialiser repeats DAT
        return true;
    }
    if (fifo_channel() != static_cast<int>(channel)) return false;  // the other channel has the FIFO
    // Words of earlier periods are not kept, so an older j also gets the current word.
    if (j <= cur_period_) {
        word = cur_word_;
        return cur_has_;
    }
    // The queue head belongs to the period after the current one: with cur_period_ 4, j = 6 reads
    // index 1.
    const std::uint64_t idx = j - cur_period_ - 1;
    if (idx < fifo_fill_) {
        word = fifo_[(fifo_head_ + idx) % pwm::kFifoWords];
        return true;
    }
    if ((channel_bits(channel) & pwm::kCtlRptl1) != 0) {
        if (fifo_fill_ > 0) {
            word = fifo_[(fifo_head_ + fifo_fill_ - 1) % pwm::kFifoWords];
            return true;
        }
        if (cur_has_ || have_last_) {
            word = cur_has_ ? cur_word_ : last_word_;
            return true;
        }
    }
    return false;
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

void PwmModel::start_fifo(Time now) {
    const int ch = fifo_channel();
    have_last_ = false;
    cur_has_ = false;
    cur_period_ = 0;
    if (ch < 0) return;
    const auto c = static_cast<unsigned>(ch);
    if (active(c)) cur_period_ = period_at(c, now);
    if (fifo_fill_ > 0) {
        cur_word_ = fifo_pop();
        cur_has_ = true;
        have_last_ = true;
        last_word_ = cur_word_;
    } else if (active(c)) {
        sta_flags_ |= pwm::kStaRerr1 | (pwm::kStaGapo1 << c);
    }
}

void PwmModel::drain_fifo(Time now) {
    const int ch = fifo_channel();
    if (ch < 0 || !active(static_cast<unsigned>(ch))) return;
    const auto c = static_cast<unsigned>(ch);
    const std::uint64_t j_now = period_at(c, now);
    if (j_now <= cur_period_) return;
    notify(now);  // an observer first sees the periods that are about to be forgotten
    const bool repeat = (channel_bits(c) & pwm::kCtlRptl1) != 0;
    while (cur_period_ < j_now) {
        if (fifo_fill_ > 0) {
            ++cur_period_;
            cur_word_ = fifo_pop();
            cur_has_ = true;
            have_last_ = true;
            last_word_ = cur_word_;
            continue;
        }
        // Jumping skips the empty periods in one step: from period 2 with two words queued and
        // j_now 6, the pops reach 4 and this ends the loop at 6.
        cur_period_ = j_now;  // the FIFO is empty from here to now
        if (repeat && have_last_) {
            cur_word_ = last_word_;
            cur_has_ = true;
        } else {
            cur_has_ = false;
            sta_flags_ |= pwm::kStaRerr1 | (pwm::kStaGapo1 << c);
        }
    }
}

std::optional<Time> PwmModel::next_event(Time now) const {
    const int ch = fifo_channel();
    if (ch < 0 || !active(static_cast<unsigned>(ch))) return std::nullopt;
    const auto c = static_cast<unsigned>(ch);
    const bool repeat = (channel_bits(c) & pwm::kCtlRptl1) != 0;
    // STA changes when a word leaves the FIFO, or at the first gap (nothing after that).
    if (fifo_fill_ == 0 && (repeat || !cur_has_)) return std::nullopt;
    const Time t = tick_start(word_origin(c) + (cur_period_ + 1) * rng_[c]);
    // A boundary already reached still gives a time after now, so the caller's clock can move on.
    return t > now ? t : now + 1;
}

}  // namespace sorvel_sim
