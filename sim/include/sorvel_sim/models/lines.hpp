// SPDX-License-Identifier: MIT
// Lines: what the controllers that drive pins (PWM, SPI0, BSC1) give the GPIO block to show.
//
// A controller is a LineDriver with a few numbered lines (PWM: its two channels; SPI0: CE0, CE1,
// MISO, MOSI, SCLK; BSC1: SDA, SCL). For each line it answers the level at a time and the changes
// in an interval, between two calls of its change hook: the hook is called with the time before
// (and, for the serial buses, after) the driver changes its waveform, so the observer first
// catches up with the old waveform up to that moment. advance_to() brings a driver whose state
// moves with time (a byte in the shifter) up to a time. Every line change is a LineEdge. The GPIO
// model maps pins to lines through its pin mux table (models/gpio.hpp) and knows no controller
// by type. Hooks run inside register accesses, so in signal context: they must not print or
// allocate.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>

#include "sorvel_sim/device.hpp"

namespace sorvel_sim {

/// One change of a line: from `time` on the line is at `level`.
struct LineEdge {
    Time time;
    bool level;
    friend bool operator==(const LineEdge&, const LineEdge&) = default;
};

/// Result of LineDriver::line_transitions(): `count` edges were written; the scan is complete up
/// to and including `scanned_to` (the requested end unless the output span filled up or a
/// per-call budget ran out; continue from `scanned_to`).
struct LineScan {
    std::size_t count;
    Time scanned_to;
};

/// Called with a time at which a driver is about to change (or has just changed) its waveform.
using ChangeHook = std::function<void(Time)>;

/// The lines of the SoC's blocks that can drive pins.
enum class LineSource : std::uint8_t { pwm, spi0, bsc1 };
inline constexpr std::size_t kLineSources = 3;

/// The pin mux as a driver sees it (the GPIO model answers): whether its line reaches a pin.
class PinRouting {
  public:
    /// True if some pin's function routes `source`'s `line` there now.
    [[nodiscard]] virtual bool line_routed(LineSource source, unsigned line) const = 0;
    /// The pin the line is routed to now (the first in the mux table if several are), else the
    /// line's first pin in the table (the one a report of an unrouted line names).
    [[nodiscard]] virtual unsigned line_pin(LineSource source, unsigned line) const = 0;
    /// The pin's function now as a report names it: "INPT", "OUTP", "ALT0" ... "ALT5".
    [[nodiscard]] virtual const char* function_name(unsigned pin) const = 0;
    /// The level the pin would read with nothing of the SoC driving it (driven input, or pull).
    [[nodiscard]] virtual bool pad_level(unsigned pin) const = 0;
    /// The pin a wire joins this one to (GpioModel::add_wire), if any.
    [[nodiscard]] virtual std::optional<unsigned> wired_to(unsigned /*pin*/) const { return std::nullopt; }

  protected:
    ~PinRouting() = default;
};

class LineDriver {
  public:
    /// The pin mux the driver's lines go through (GpioModel::connect sets it; null: a model used
    /// alone, every line taken as routed).
    void set_routing(const PinRouting* r) { routing_ = r; }
    [[nodiscard]] const PinRouting* routing() const { return routing_; }

    LineDriver() = default;
    LineDriver(const LineDriver&) = delete;
    LineDriver& operator=(const LineDriver&) = delete;

    /// Level of `line` at time `t` (t not before the driver's last change of waveform).
    [[nodiscard]] virtual bool line_level(unsigned line, Time t) const = 0;
    /// The changes of `line` at times in (from, to], in time order, into `out`.
    virtual LineScan line_transitions(unsigned line, Time from, Time to, std::span<LineEdge> out) const = 0;
    /// Brings the driver's own state up to time `t`. Default: nothing moves with time.
    virtual void advance_to(Time /*t*/) {}

    /// The observer of the lines (GpioModel::connect); one hook at a time, empty to remove.
    /// `on_destroy` is called when the driver is destroyed, so the observer drops its reference.
    void set_change_hook(ChangeHook hook, std::function<void()> on_destroy = {}) {
        change_hook_ = std::move(hook);
        on_destroy_ = std::move(on_destroy);
    }

  protected:
    ~LineDriver() {
        if (on_destroy_) on_destroy_();
    }
    void notify(Time t) const {
        if (change_hook_) change_hook_(t);
    }

  private:
    const PinRouting* routing_ = nullptr;
    ChangeHook change_hook_;
    std::function<void()> on_destroy_;
};

// The waveform of a serial bus block's lines as a function of time.
//
// The block keeps the levels its lines had at the last change of its own state (`base`), plus the
// changes already decided for the time after it (the edges of the byte in the shifter, a STOP),
// sorted by time. Before and after every change of state the block calls its change hook with
// the time, so the GPIO model replays the old waveform up to that moment and then sees the new
// one: between two hooks the waveform is a fixed function of time, as for the PWM outputs. The
// number of pending changes is bounded (a byte's worth plus a STOP), so no evaluation can run long.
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
    /// Add a change; one at the same time as others comes after them. A change of a line at the
    /// time of one already pending for it takes its place (a later decision for the same instant,
    /// e.g. a target's acknowledge on the released SDA: the line never shows the first level).
    /// Dropped when full.
    void add(Time t, unsigned line, bool level) {
        for (std::size_t i = 0; i < count_; ++i) {
            if (edges_[i].time == t && edges_[i].line == line) {
                edges_[i].level = level;
                return;
            }
        }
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
    /// Changes of `line` at times in (from, to], in time order, into `out`.
    LineScan transitions(unsigned line, Time from, Time to, std::span<LineEdge> out) const {
        std::size_t n = 0;
        for (std::size_t i = 0; i < count_ && edges_[i].time <= to && n < out.size(); ++i) {
            if (edges_[i].line == line && edges_[i].time > from)
                out[n++] = LineEdge{edges_[i].time, edges_[i].level};
        }
        return LineScan{n, n == out.size() && n != 0 ? out[n - 1].time : to};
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
