// SPDX-License-Identifier: MIT
// Line levels of a serial bus block (SPI0, BSC1) as a function of time, for the GPIO model to show
// on the pins that are switched to the block's alternate function.
//
// The block keeps the levels its lines had at the last change of its own state (`base`), plus the
// changes already decided for the time after it (the edges of the byte in the shifter, a STOP),
// sorted by time. Before and after every change of state the block calls its pin hook with the
// time, so the GPIO model replays the old waveform up to that moment and then sees the new one:
// between two hooks the waveform is a fixed function of time, as for the PWM outputs. The number
// of pending changes is bounded (a byte's worth plus a STOP), so no evaluation can run long.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "sorvel_sim/device.hpp"
#include "sorvel_sim/models/pwm.hpp"

namespace sorvel_sim {

/// Called with the time before and after a bus block changes the waveform of its lines.
using PinHook = std::function<void(Time)>;

template <std::size_t Capacity>
class LineWave {
  public:
    struct Edge {
        Time time;
        std::uint8_t line;
        bool level;
    };

    /// Forget everything: lines at `levels` (bit n: line n), no pending change.
    void reset(std::uint32_t levels) {
        base_ = levels;
        count_ = 0;
    }
    /// Level of `line` at time `t` (pending changes up to and including t applied).
    [[nodiscard]] bool level(unsigned line, Time t) const {
        bool v = ((base_ >> line) & 1u) != 0;
        for (std::size_t i = 0; i < count_ && edges_[i].time <= t; ++i) {
            if (edges_[i].line == line) v = edges_[i].level;
        }
        return v;
    }
    /// Fold the changes due by `t` into the base levels.
    void rebase(Time t) {
        std::size_t k = 0;
        while (k < count_ && edges_[k].time <= t) {
            set_base(edges_[k].line, edges_[k].level);
            ++k;
        }
        for (std::size_t i = k; i < count_; ++i) edges_[i - k] = edges_[i];
        count_ -= k;
    }
    /// Set a line now (call rebase(now) first).
    void set_base(unsigned line, bool level) {
        base_ = level ? (base_ | (1u << line)) : (base_ & ~(1u << line));
    }
    /// Drop every pending change.
    void clear_pending() { count_ = 0; }
    /// Add a change; one at the same time as others comes after them. Dropped when full.
    void add(Time t, unsigned line, bool level) {
        if (count_ == Capacity) {
            ++dropped_;
            return;
        }
        std::size_t i = count_;
        while (i > 0 && edges_[i - 1].time > t) {
            edges_[i] = edges_[i - 1];
            --i;
        }
        edges_[i] = Edge{t, static_cast<std::uint8_t>(line), level};
        ++count_;
    }
    /// Changes of `line` at times in (from, to], in time order, into `out`; returns the count.
    std::size_t transitions(unsigned line, Time from, Time to, std::span<PwmTransition> out) const {
        std::size_t n = 0;
        for (std::size_t i = 0; i < count_ && edges_[i].time <= to && n < out.size(); ++i) {
            if (edges_[i].line == line && edges_[i].time > from)
                out[n++] = PwmTransition{edges_[i].time, edges_[i].level};
        }
        return n;
    }
    [[nodiscard]] std::size_t pending() const { return count_; }
    [[nodiscard]] std::uint64_t dropped() const { return dropped_; }

  private:
    std::uint32_t base_ = 0;
    std::array<Edge, Capacity> edges_{};
    std::size_t count_ = 0;
    std::uint64_t dropped_ = 0;
};

}  // namespace sorvel_sim
