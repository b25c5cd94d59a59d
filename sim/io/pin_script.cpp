// SPDX-License-Identifier: MIT
#include "sorvel_sim/io/pin_script.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/text.hpp"
#include "sorvel_sim/devices/builtin.hpp"
#include "sorvel_sim/io/time_units.hpp"
#include "sorvel_sim/io/vcd.hpp"
#include "sorvel_sim/models/gpio.hpp"

namespace sorvel_sim {

namespace {

// Inclusive: a period of 1 microsecond over 10 seconds gives exactly 10000000 changes and passes.
// Each change becomes one stored PinEvent, so the limit also bounds the memory one line can take.
constexpr Time kMaxRepeats = 10000000;  // changes one "every" line may make

// Checks the built-in kinds completely here, input name and value, so a mistake is reported with
// its script line. The kinds are told apart by prefix alone: a part whose name begins with "adc"
// is taken for an adc and refused unless a number from 0 to 2 follows.
DeviceInputEvent parse_device_input(std::size_t line_no, Time t, std::string_view target,
                                    std::string_view value) {
    // Splits at the first dot: "adc0.ch3" gives device "adc0" and input "ch3", and further dots
    // stay in the input. Without a dot, npos + 1 wraps to 0 and both halves are the whole target,
    // which is why the part branch tests `dot` itself.
    const std::size_t dot = target.find('.');
    const std::string_view device = target.substr(0, dot);
    const std::string_view input = target.substr(dot + 1);
    DeviceInputEvent ev{t,     std::string(device), nullptr,           0, line_no,
                        false, std::string(input),  std::string(value)};
    // The built-in kinds' inputs, by their tables (a pin script names them by place: adc0, sensor@0x48).
    auto row = [&](const BuiltinKind& kind) {
        const int i = builtin_param_index(kind, input);
        // An unknown input and one that may not change at run time both give -1, so the caller
        // reports them with the same message.
        if (i < 0 || (kind.part.params[i].flags & SORVEL_SIM_PARAM_RUNTIME) == 0) return -1;
        return i;
    };
    if (device.starts_with("adc")) {
        auto cs = parse_number<unsigned>(device.substr(3));
        if (!cs || *cs > 2)
            throw PinScriptError(line_no, "bad device '" + std::string(device) + "' (adc0, adc1 or adc2)");
        const int i = row(kSpiAdcKind);
        if (i < 0)
            throw PinScriptError(line_no, "an adc has inputs ch0-ch7, not '" + std::string(input) + "'");
        if (check_builtin_param(kSpiAdcKind, static_cast<unsigned>(i), ev.text))
            throw PinScriptError(line_no, "bad adc code '" + std::string(value) + "' (0-1023)");
        ev.kind = &kSpiAdcKind;
        // `where` depends on the kind: the number after "adc" here, the bus address for a sensor.
        ev.where = *cs;
    } else if (device.starts_with("sensor@")) {
        auto addr = parse_number<unsigned>(device.substr(7));
        if (!addr || *addr > 0x7F)
            throw PinScriptError(line_no,
                                 "bad device '" + std::string(device) + "' (sensor@ADDR, a 7-bit address)");
        const int i = row(kI2cSensorKind);
        if (i < 0)
            throw PinScriptError(line_no, "a sensor has the input temp, not '" + std::string(input) + "'");
        if (check_builtin_param(kI2cSensorKind, static_cast<unsigned>(i), ev.text))
            throw PinScriptError(line_no, "bad temperature '" + std::string(value) + "' (-128 to 127.9375)");
        ev.kind = &kI2cSensorKind;
        ev.where = *addr;
    } else {
        // A part's parameter: its name and value are checked against its table when the script is
        // scheduled, with the parts attached.
        const bool name =
            !device.empty() && dot != std::string_view::npos && !input.empty() &&
            device.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-@") ==
                std::string_view::npos;
        // Only the form is checked: a device name of the listed characters, a dot and a non-empty
        // parameter name.
        if (!name)
            throw PinScriptError(line_no, "unknown device '" + std::string(device) +
                                              "' (adcCS.chN, sensor@ADDR.temp or PART.PARAMETER)");
        // `kind` stays null for a part; this flag marks the event as one still to be looked up by
        // name.
        ev.part = true;
    }
    return ev;
}

/// "[START] every PERIOD for LENGTH: PIN toggle": the pin driven high at START (default 0), low
/// one PERIOD later, and so on while the time is before START + LENGTH.
void repeat(std::size_t line_no, std::string_view line, std::vector<PinEvent>& events, bool& bare,
            unsigned pins) {
    // A copy, because `line` is a read-only view. Turning colons into spaces makes "10ms: 17" and
    // "10ms:17" split into the same fields.
    std::string text(line);
    for (char& c : text) {
        if (c == ':') c = ' ';
    }
    const auto f = split_fields(text);
    std::size_t i = 0;
    Time start = 0;
    // Gathers into `bare` whether one of the line's times had no unit, and turns the parser's
    // std::invalid_argument into an error that carries the line number.
    auto time_of = [&](std::string_view field) {
        try {
            bool b = false;
            const Time t = parse_script_time(field, &b);
            bare = bare || b;
            return t;
        } catch (const std::invalid_argument& e) {
            throw PinScriptError(line_no, "bad time '" + std::string(field) + "': " + e.what());
        }
    };
    // START is optional, so `i` ends as 0 or 1 and the fields after it are addressed relative to
    // it. "5ms every 1ms for 10ms: 17 toggle" has 7 fields with i = 1. The size is tested first,
    // which keeps the later indexes in range.
    if (!f.empty() && f[0] != "every") start = time_of(f[i++]);
    if (f.size() != i + 6 || f[i] != "every" || f[i + 2] != "for" || f[i + 5] != "toggle")
        throw PinScriptError(line_no, "expected \"[START] every PERIOD for LENGTH: PIN toggle\"");
    const Time period = time_of(f[i + 1]);
    const Time length = time_of(f[i + 3]);
    // Must come before the division by `period` below.
    if (period == 0) throw PinScriptError(line_no, "a period of 0 never ends");
    const std::string_view pin = f[i + 4];
    if (pin.empty() || pin.size() > 2 || pin.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoul(std::string(pin)) >= pins)
        throw PinScriptError(line_no,
                             "bad pin '" + std::string(pin) + "' (0-" + std::to_string(pins - 1) + ")");
    // Rounds up without forming length + period, which could overflow. Length 10 with period 3
    // gives 4 changes, at 0, 3, 6 and 9; length 9 gives 3, at 0, 3 and 6; length 0 gives none.
    const Time count = length / period + (length % period != 0 ? 1 : 0);
    if (count > kMaxRepeats)
        throw PinScriptError(line_no, std::to_string(count) + " changes: at most " +
                                          std::to_string(kMaxRepeats) + " per line");
    // The last change lies before START + LENGTH, so once that sum fits, no start + k * period in
    // the loop can wrap.
    if (start > ~Time{0} - length)
        throw PinScriptError(line_no, "START + LENGTH is beyond 64-bit nanoseconds");
    const auto p = static_cast<unsigned>(std::stoul(std::string(pin)));
    for (Time k = 0; k < count; ++k) {
        // Even steps drive high and odd ones low, so an odd count leaves the pin high at the end
        // and an even count leaves it low.
        events.push_back(PinEvent{start + k * period, p, (k % 2) == 0, false});
    }
}

}  // namespace

PinScriptError::PinScriptError(std::size_t line, const std::string& message)
    : std::runtime_error(line != 0 ? "line " + std::to_string(line) + ": " + message : message),
      line_(line) {}

// The unnamed bool only selects this overload, which takes the text as it is. load() uses it to
// put the path before a message that already holds its "line N:".
PinScriptError::PinScriptError(std::size_t line, const std::string& text, bool /*whole*/)
    : std::runtime_error(text), line_(line) {}

// Throws std::invalid_argument without a line number, which the callers add. `bare` may be null;
// it is overwritten, not accumulated, and left alone on failure.
Time parse_script_time(std::string_view field, bool* bare) {
    sorvel_common::TimeValue t;
    const sorvel_common::TimeError e =
        sorvel_common::parse_time(field, kMicrosecond, t);  // microseconds bare
    if (e != sorvel_common::TimeError::none) {
        throw std::invalid_argument(sorvel_common::time_error_text(e, field));
    }
    if (bare != nullptr) {
        *bare = t.bare;
    }
    return t.ns;
}

// Stops at the first bad line by throwing, so a partly read script is never returned. Events keep
// the file's order; schedule() sorts them.
PinScript PinScript::parse(std::string_view text, unsigned pins) {
    std::vector<PinEvent> events;
    std::vector<DeviceInputEvent> inputs;
    std::size_t line_no = 0;
    std::size_t bare_line = 0;
    std::size_t pos = 0;
    // `<=` together with size + 1 as the end mark handles a last line without a newline. Text
    // ending in a newline yields one more empty line, which is skipped.
    while (pos <= text.size()) {
        const std::size_t eol = text.find('\n', pos);
        std::string_view line =
            text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
        pos = eol == std::string_view::npos ? text.size() + 1 : eol + 1;
        ++line_no;
        if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) {
            line = line.substr(0, hash);
        }
        const auto fields = split_fields(line);
        if (fields.empty()) {
            continue;
        }
        bool bare = false;
        if (std::find(fields.begin(), fields.end(), "every") != fields.end()) {
            repeat(line_no, line, events, bare, pins);
            // Remembers only the first line with a unitless time; 0 means there was none.
            if (bare && bare_line == 0) bare_line = line_no;
            continue;
        }
        if (fields.size() != 3) {
            throw PinScriptError(line_no, "expected \"TIME PIN LEVEL\", found " +
                                              std::to_string(fields.size()) + " field" +
                                              (fields.size() == 1 ? "" : "s"));
        }
        PinEvent ev{};
        try {
            ev.time = parse_script_time(fields[0], &bare);
        } catch (const std::invalid_argument& e) {
            throw PinScriptError(line_no, "bad time '" + std::string(fields[0]) + "': " + e.what());
        }
        if (bare && bare_line == 0) bare_line = line_no;
        // A dot marks a device input, whose value is not a pin level, so it leaves before the pin
        // and level checks.
        if (fields[1].find('.') != std::string_view::npos) {
            inputs.push_back(parse_device_input(line_no, ev.time, fields[1], fields[2]));
            continue;
        }
        const std::string_view pin = fields[1];
        // At most three digits, so std::stoul can neither throw nor overflow. "1234" is a bad pin,
        // while "999" reaches the range check below.
        if (pin.empty() || pin.size() > 3 || pin.find_first_not_of("0123456789") != std::string_view::npos) {
            throw PinScriptError(line_no, "bad pin '" + std::string(pin) + "'");
        }
        ev.pin = static_cast<unsigned>(std::stoul(std::string(pin)));
        if (ev.pin >= pins) {
            throw PinScriptError(
                line_no, "pin " + std::to_string(ev.pin) + " out of range 0-" + std::to_string(pins - 1));
        }
        const std::string_view level = fields[2];
        if (level == "1" || level == "high") {
            ev.level = true;
        } else if (level == "0" || level == "low") {
            ev.level = false;
        } else if (level == "z" || level == "Z") {
            ev.release = true;
        } else {
            throw PinScriptError(line_no, "bad level '" + std::string(level) + "' (0, 1, low, high or z)");
        }
        events.push_back(ev);
    }
    PinScript script(std::move(events), std::move(inputs));
    script.bare_time_line_ = bare_line;
    return script;
}

PinScript PinScript::load(const std::string& path, unsigned pins) {
    if (path.empty()) {
        throw PinScriptError(0, "pin script: empty file name");
    }
    struct stat sb {};
    // Opening a directory for reading can succeed on Linux and then yield no text, which would
    // pass for an empty script. A failed stat falls through to the open, which reports it.
    if (::stat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) {
        throw PinScriptError(0, "pin script " + path + " is a directory");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw PinScriptError(0, "cannot read pin script " + path);
    }
    std::ostringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    const std::size_t first = all.find_first_not_of(" \t\r\n");
    // A leading '$' begins a VCD keyword, so the content and not the file's extension chooses the
    // format.
    if (first != std::string::npos && all[first] == '$') {
        return from_vcd(all, path, pins);
    }
    try {
        return parse(all, pins);
    } catch (const PinScriptError& e) {
        throw PinScriptError(e.line(), path + ": " + e.what(), true);
    }
}

PinScript PinScript::from_vcd(const std::string& text, const std::string& origin, unsigned pins) {
    VcdData d;
    try {
        d = parse_vcd(text, origin);
    } catch (const std::exception& e) {
        throw PinScriptError(0, e.what());
    }
    std::vector<PinEvent> events;
    bool any = false;
    for (const VcdSignal& sig : d.signals) {
        std::string_view n = sig.name;
        // "gpio22", "GPIO22" and "22" all name pin 22. Other spellings such as "Gpio22" keep their
        // letters and are skipped below.
        if (n.starts_with("gpio") || n.starts_with("GPIO")) n.remove_prefix(4);
        if (n.empty() || n.size() > 2 || n.find_first_not_of("0123456789") != std::string_view::npos)
            continue;
        const auto pin = static_cast<unsigned>(std::stoul(std::string(n)));
        // Signals that do not fit are passed over, not refused, so a capture may hold unrelated
        // channels.
        if (pin >= pins || sig.width != 1) continue;
        // Set by a matching signal even if it has no changes; only a capture without such a signal
        // is an error.
        any = true;
        for (const VcdChange& c : sig.changes) {
            // A value other than '0' or '1', such as x or z, releases the pin.
            PinEvent ev{c.time, pin, c.value == '1', c.value != '0' && c.value != '1'};
            events.push_back(ev);
        }
    }
    if (!any) {
        throw PinScriptError(0, origin +
                                    ": no 1-bit signal named gpioN or N (rename the capture's channels, e.g. "
                                    "sigrok-cli -C D0=gpio22)");
    }
    return PinScript(std::move(events));
}

void PinScript::schedule(GpioModel& gpio, Time start) const {
    // In time order (equal times in file order), so that each one is appended to the model's
    // schedule: loading stays O(n log n) whatever the order of the file.
    std::vector<PinEvent> sorted = events_;
    // The sort works on a copy, as the method is const. Captures need it too: from_vcd() adds
    // events signal by signal, not by time. Stability matters when one pin has two lines for the
    // same time: the later line is handed over last.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const PinEvent& a, const PinEvent& b) { return a.time < b.time; });
    for (const PinEvent& ev : sorted) {
        if (ev.release) {
            // Script times count from `start`, so each is shifted by it before it reaches the
            // model.
            gpio.schedule_release(start + ev.time, ev.pin);
        } else {
            gpio.schedule_input(start + ev.time, ev.pin, ev.level);
        }
    }
}

}  // namespace sorvel_sim
