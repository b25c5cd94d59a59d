// SPDX-License-Identifier: MIT
// Value change dump of GPIO pins, for GTKWave or PulseView, and a reader for such files.
//
// Writer: one 1-bit wire per chosen pin, named "gpio<N>", in scope "soc", timescale 1 ns. Levels
// are 'x' until the first record() of a pin. Records are buffered in memory (a fixed reserve,
// written out when it fills) and must come in time order; a record earlier than the last one is
// stamped with the last time, one that repeats the pin's level is dropped. finish() writes the
// remaining records and the end time; the destructor finishes at the last recorded time if
// finish() was not called. Errors opening or writing the file throw std::runtime_error.
//
// Reader: read_vcd() parses $timescale, $scope/$upscope, $var and scalar value changes (0, 1, x,
// z) of any VCD; times are converted to ns. Vector values (b..., r...) are parsed and skipped.
// Malformed input throws std::runtime_error naming the file and line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sorvel_sim/device.hpp"

namespace sorvel_sim {

class GpioModel;

class VcdWriter {
  public:
    VcdWriter(const std::string& path, std::vector<unsigned> pins);
    /// With signal names (names[i] for pins[i]; empty or missing: "gpioN") and a timescale of
    /// `timescale_ns` nanoseconds per unit (changes within one unit share its timestamp, so a
    /// pulse shorter than a unit is lost; 1, 10, 100 ns, 1, 10, 100 us, 1 ms, ... as VCD allows).
    VcdWriter(const std::string& path, std::vector<unsigned> pins, std::vector<std::string> names,
              Time timescale_ns);
    /// With one more 1-bit wire after the pins, named `marker` (not a pin: set by mark()); the
    /// runner's "kernel", 1 while a kernel driver's transfer lasts.
    VcdWriter(const std::string& path, std::vector<unsigned> pins, std::vector<std::string> names,
              Time timescale_ns, const std::string& marker);
    /// "1ns", "10us", "1ms": the VCD text for a timescale.
    static std::string timescale_text(Time ns);
    ~VcdWriter();
    VcdWriter(const VcdWriter&) = delete;
    VcdWriter& operator=(const VcdWriter&) = delete;

    /// Record that `pin` has `level` from time `t` (ns) on. Pins not chosen are ignored.
    void record(Time t, unsigned pin, bool level);
    /// Record that the marker wire has `level` from time `t` on (nothing without a marker).
    void mark(Time t, bool level);
    /// Record the pins' current levels now and every later change of `gpio` (until finish() or
    /// destruction); `gpio` must outlive the attachment.
    void attach(GpioModel& gpio);
    /// Flush everything and close the file with a final timestamp `end` (>= last record).
    void finish(Time end);
    /// In a forked child: give the file up without writing to it (the child's copy of the buffered
    /// text is the parent's to write). The writer is inert afterwards, even at destruction.
    void abandon();

    [[nodiscard]] const std::vector<unsigned>& pins() const { return pins_; }
    [[nodiscard]] std::size_t records() const { return records_; }

  private:
    struct Pending {
        Time time;
        std::uint32_t index;  // into pins_
        bool level;
    };
    void flush();
    void detach();
    void put(Time t, std::size_t index, bool level);
    [[nodiscard]] std::string id_of(std::size_t index) const;

    std::string path_;
    std::vector<unsigned> pins_;
    std::vector<signed char> last_;  // -1 unknown, 0, 1 (the marker's after the pins')
    bool marker_ = false;
    std::vector<Pending> pending_;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_;
    Time timescale_ = 1;  // ns per unit
    Time last_time_ = 0;
    Time written_time_ = 0;
    bool time_written_ = false;
    bool finished_ = false;
    std::size_t records_ = 0;
    GpioModel* gpio_ = nullptr;
    std::size_t listener_ = 0;
};

struct VcdChange {
    Time time;   // ns
    char value;  // '0', '1', 'x' or 'z'
};

struct VcdSignal {
    std::string name;   // reference name as in $var, scopes not included
    std::string scope;  // dotted scope path, e.g. "soc"
    std::string id;     // identifier code
    unsigned width = 1;
    std::vector<VcdChange> changes;  // in file order (time order)
};

struct VcdData {
    Time timescale_ns = 1;  // ns per time unit (1 for "1ns"; fractions of ns are refused)
    Time end_time = 0;      // last timestamp in the file, ns
    std::vector<VcdSignal> signals;

    /// Signal by reference name, or nullptr.
    [[nodiscard]] const VcdSignal* find(const std::string& name) const;
    /// Level of signal `name` at time t ('?' before its first change or if there is no such signal).
    [[nodiscard]] char value_at(const std::string& name, Time t) const;
};

/// Parse the VCD file at `path`.
VcdData read_vcd(const std::string& path);
/// Parse VCD text (`origin` names it in error messages).
VcdData parse_vcd(const std::string& text, const std::string& origin = "vcd");

}  // namespace sorvel_sim
