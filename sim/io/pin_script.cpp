// SPDX-License-Identifier: MIT
#include "sorvel_sim/io/pin_script.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>

#include "sorvel_sim/models/gpio.hpp"

namespace sorvel_sim {

namespace {

constexpr Time kMaxTime = ~Time{0};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::vector<std::string_view> split_fields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_blank(line[i])) {
            ++i;
        }
        const std::size_t start = i;
        while (i < line.size() && !is_blank(line[i])) {
            ++i;
        }
        if (i > start) {
            fields.push_back(line.substr(start, i - start));
        }
    }
    return fields;
}

std::optional<unsigned> small_number(std::string_view s) {
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        base = 16;
    }
    unsigned v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (s.empty() || ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return v;
}

DeviceInputEvent parse_device_input(std::size_t line_no, Time t, std::string_view target,
                                    std::string_view value) {
    const std::size_t dot = target.find('.');
    const std::string_view device = target.substr(0, dot);
    const std::string_view input = target.substr(dot + 1);
    DeviceInputEvent ev{t, std::string(device), false, 0, 0, 0.0, line_no};
    double v = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    const bool number = ec == std::errc{} && p == value.data() + value.size();
    if (device.starts_with("adc")) {
        auto cs = small_number(device.substr(3));
        if (!cs || *cs > 2)
            throw PinScriptError(line_no, "bad device '" + std::string(device) + "' (adc0, adc1 or adc2)");
        if (input.size() != 3 || !input.starts_with("ch") || input[2] < '0' || input[2] > '7')
            throw PinScriptError(line_no, "an adc has inputs ch0-ch7, not '" + std::string(input) + "'");
        if (!number || v < 0 || v > 1023 || v != static_cast<double>(static_cast<unsigned>(v)))
            throw PinScriptError(line_no, "bad adc code '" + std::string(value) + "' (0-1023)");
        ev.adc = true;
        ev.where = *cs;
        ev.channel = static_cast<unsigned>(input[2] - '0');
    } else if (device.starts_with("sensor@")) {
        auto addr = small_number(device.substr(7));
        if (!addr || *addr > 0x7F)
            throw PinScriptError(line_no,
                                 "bad device '" + std::string(device) + "' (sensor@ADDR, a 7-bit address)");
        if (input != "temp")
            throw PinScriptError(line_no, "a sensor has the input temp, not '" + std::string(input) + "'");
        if (!number || !(v >= -128.0 && v <= 127.9375))
            throw PinScriptError(line_no, "bad temperature '" + std::string(value) + "' (-128 to 127.9375)");
        ev.where = *addr;
    } else {
        throw PinScriptError(line_no,
                             "unknown device '" + std::string(device) + "' (adcCS.chN or sensor@ADDR.temp)");
    }
    ev.value = v;
    return ev;
}

}  // namespace

PinScriptError::PinScriptError(std::size_t line, const std::string& message)
    : std::runtime_error(line != 0 ? "line " + std::to_string(line) + ": " + message : message),
      line_(line) {}

PinScriptError::PinScriptError(std::size_t line, const std::string& text, bool)
    : std::runtime_error(text), line_(line) {}

Time parse_script_time(std::string_view field) {
    std::size_t i = 0;
    Time whole = 0;
    bool digits = false;
    while (i < field.size() && field[i] >= '0' && field[i] <= '9') {
        const Time d = static_cast<Time>(field[i] - '0');
        if (whole > (kMaxTime - d) / 10) {
            throw std::invalid_argument("time too large");
        }
        whole = whole * 10 + d;
        digits = true;
        ++i;
    }
    std::string_view fraction;
    if (i < field.size() && field[i] == '.') {
        ++i;
        const std::size_t start = i;
        while (i < field.size() && field[i] >= '0' && field[i] <= '9') {
            ++i;
        }
        fraction = field.substr(start, i - start);
        digits = digits || !fraction.empty();
    }
    if (!digits) {
        throw std::invalid_argument("time must start with a number");
    }
    const std::string_view unit = field.substr(i);
    Time scale;
    if (unit.empty() || unit == "us") {
        scale = 1000;
    } else if (unit == "ns") {
        scale = 1;
    } else if (unit == "ms") {
        scale = 1000000;
    } else if (unit == "s") {
        scale = 1000000000;
    } else {
        throw std::invalid_argument("unknown time unit '" + std::string(unit) + "' (ns, us, ms or s)");
    }
    if (whole > kMaxTime / scale) {
        throw std::invalid_argument("time too large");
    }
    Time ns = whole * scale;
    // The fraction must come to whole nanoseconds: each digit divides the scale by 10.
    Time place = scale;
    for (char c : fraction) {
        const Time d = static_cast<Time>(c - '0');
        if (place % 10 != 0) {
            if (d != 0) {
                throw std::invalid_argument("time is not a whole number of nanoseconds");
            }
            continue;
        }
        place /= 10;
        ns += d * place;
    }
    return ns;
}

PinScript PinScript::parse(std::string_view text) {
    std::vector<PinEvent> events;
    std::vector<DeviceInputEvent> inputs;
    std::size_t line_no = 0;
    std::size_t pos = 0;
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
        if (fields.size() != 3) {
            throw PinScriptError(line_no, "expected \"TIME PIN LEVEL\", found " +
                                              std::to_string(fields.size()) + " field" +
                                              (fields.size() == 1 ? "" : "s"));
        }
        PinEvent ev{};
        try {
            ev.time = parse_script_time(fields[0]);
        } catch (const std::invalid_argument& e) {
            throw PinScriptError(line_no, "bad time '" + std::string(fields[0]) + "': " + e.what());
        }
        if (fields[1].find('.') != std::string_view::npos) {
            inputs.push_back(parse_device_input(line_no, ev.time, fields[1], fields[2]));
            continue;
        }
        const std::string_view pin = fields[1];
        if (pin.empty() || pin.size() > 3 || pin.find_first_not_of("0123456789") != std::string_view::npos) {
            throw PinScriptError(line_no, "bad pin '" + std::string(pin) + "'");
        }
        ev.pin = static_cast<unsigned>(std::stoul(std::string(pin)));
        if (ev.pin >= gpio::kPins) {
            throw PinScriptError(line_no, "pin " + std::to_string(ev.pin) + " out of range 0-53");
        }
        const std::string_view level = fields[2];
        if (level == "1" || level == "high") {
            ev.level = true;
        } else if (level == "0" || level == "low") {
            ev.level = false;
        } else {
            throw PinScriptError(line_no, "bad level '" + std::string(level) + "' (0, 1, low or high)");
        }
        events.push_back(ev);
    }
    return PinScript(std::move(events), std::move(inputs));
}

PinScript PinScript::load(const std::string& path) {
    if (path.empty()) {
        throw PinScriptError(0, "pin script: empty file name");
    }
    struct stat sb {};
    if (::stat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) {
        throw PinScriptError(0, "pin script " + path + " is a directory");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw PinScriptError(0, "cannot read pin script " + path);
    }
    std::ostringstream text;
    text << in.rdbuf();
    try {
        return parse(text.str());
    } catch (const PinScriptError& e) {
        throw PinScriptError(e.line(), path + ": " + e.what(), true);
    }
}

void PinScript::schedule(GpioModel& gpio, Time start) const {
    // In time order (equal times in file order), so that each one is appended to the model's
    // schedule: loading stays O(n log n) whatever the order of the file.
    std::vector<PinEvent> sorted = events_;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const PinEvent& a, const PinEvent& b) { return a.time < b.time; });
    for (const PinEvent& ev : sorted) {
        gpio.schedule_input(start + ev.time, ev.pin, ev.level);
    }
}

}  // namespace sorvel_sim
