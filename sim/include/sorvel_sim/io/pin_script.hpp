// SPDX-License-Identifier: MIT
// Pin scripts: input levels to drive on GPIO pins at given times.
//
// One event per line: "TIME PIN LEVEL", separated by blanks. TIME is a non-negative decimal
// number, microseconds unless followed directly by a unit: "ns", "us", "ms" or "s" (e.g. "250",
// "1.5ms", "2s"); it must come to a whole number of nanoseconds. PIN is a GPIO number of the board
// (0-53; 0-57 on the Pi 4's SoC).
// LEVEL is 0 or 1 (also "low"/"high"), or z (released: the pin shows its pull again).
// Repetition: "[START] every PERIOD for LENGTH: PIN toggle" drives PIN high at START (default 0),
// low one PERIOD later, and so on while the time is before START + LENGTH (at most 10,000,000
// changes per line).
// A device input instead of a pin: "TIME DEVICE.INPUT VALUE", where DEVICE.INPUT is adcCS.chN
// (the ADC on chip select CS 0-2, channel N 0-7, VALUE a code 0-1023) or sensor@ADDR.temp (the
// sensor at 7-bit ADDR, decimal or 0x.., VALUE in degrees C from -128 to 127.9375). '#' starts a comment to
// the end of the line; blank lines are skipped. Events need not be in time order (they are scheduled in time
// order, events with equal times in file order). Any other text is an error: parse() throws PinScriptError
// with the line number ("line 3: pin 60 out of range 0-53").
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sorvel_sim/device.hpp"

namespace sorvel_sim {

struct BuiltinKind;

class GpioModel;

class PinScriptError : public std::runtime_error {
  public:
    PinScriptError(std::size_t line, const std::string& message);
    /// `text` as the whole message (already prefixed with the file and line).
    PinScriptError(std::size_t line, const std::string& text, bool);
    /// 1-based line of the error (0 for a file that cannot be read).
    [[nodiscard]] std::size_t line() const { return line_; }

  private:
    std::size_t line_;
};

struct PinEvent {
    Time time;  // ns from the script's start
    unsigned pin;
    bool level;
    bool release = false;  // "z": stop driving the pin (it shows its pull again)
};

/// A device input's new value ("2ms adc0.ch3 700", "1s sensor@0x48.temp 31.5"), or a part's
/// parameter ("20ms ssd1306@0x3c.snapshot screen.png": PART@ADDR for a part on I2C, PART@csN on
/// SPI, PART for one on pins; checked against the part's table when the script is scheduled).
struct DeviceInputEvent {
    Time time;
    std::string device;       // "adc0", "sensor@0x48", "ssd1306@0x3c" as written
    const BuiltinKind* kind;  // the built-in kind of "adcCS" and "sensor@ADDR", nullptr for a part
    unsigned where;           // the built-in kind's chip select or 7-bit address
    std::size_t line;         // in the script
    bool part = false;        // a part's parameter (device: the part as attached, input: the parameter)
    std::string input;        // the parameter's name ("ch3", "temp", a part's)
    std::string text;         // the value as written (checked against a built-in kind's table already)
};

class PinScript {
  public:
    PinScript() = default;
    explicit PinScript(std::vector<PinEvent> events, std::vector<DeviceInputEvent> inputs = {})
        : events_(std::move(events)), inputs_(std::move(inputs)) {}

    /// Parse script text, for a board with `pins` GPIOs (54: 0-53; 58 on the Pi 4's SoC).
    static PinScript parse(std::string_view text, unsigned pins = 54);
    /// The pin changes of a value change dump (a capture from a logic analyser): every 1-bit
    /// signal named gpioN or N drives pin N (N below `pins`; others are not the board's); x and z
    /// release it.
    static PinScript from_vcd(const std::string& text, const std::string& origin, unsigned pins = 54);
    /// Read and parse a script file (a value change dump if it starts with '$'): errors name the file
    /// ("pins.txt: line 3: ..."); an empty name, a directory or a file that cannot be read is a
    /// PinScriptError with line 0.
    static PinScript load(const std::string& path, unsigned pins = 54);

    [[nodiscard]] const std::vector<PinEvent>& events() const { return events_; }
    /// Device input changes, in file order.
    [[nodiscard]] const std::vector<DeviceInputEvent>& device_inputs() const { return inputs_; }

    /// Schedule every event on `gpio` at `start` + its time.
    void schedule(GpioModel& gpio, Time start = 0) const;

    /// The first line whose time has no unit (read as microseconds), for the warning; 0 if none.
    [[nodiscard]] std::size_t bare_time_line() const { return bare_time_line_; }

  private:
    std::vector<PinEvent> events_;
    std::vector<DeviceInputEvent> inputs_;
    std::size_t bare_time_line_ = 0;
};

/// Parse one time field ("250us", "1.5ms", "2s", "7ns"; a number without a unit is read as
/// microseconds and sets `*bare`, where given) into ns; throws std::invalid_argument with a
/// reason, for a time beyond 64-bit nanoseconds too.
Time parse_script_time(std::string_view field, bool* bare = nullptr);

}  // namespace sorvel_sim
