// SPDX-License-Identifier: MIT
#include "sorvel_sim/io/pin_script.hpp"

#include <fstream>
#include <sstream>

#include "sorvel_sim/io/time_units.hpp"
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

}  // namespace

PinScriptError::PinScriptError(std::size_t line, const std::string& message)
    : std::runtime_error(line != 0 ? "line " + std::to_string(line) + ": " + message : message),
      line_(line) {}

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
    const std::optional<Time> per_unit = ns_per_unit(unit.empty() ? "us" : unit);  // microseconds by default
    if (!per_unit) {
        throw std::invalid_argument("unknown time unit '" + std::string(unit) + "' (" + kTimeUnitList + ")");
    }
    const Time scale = *per_unit;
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
    return PinScript(std::move(events));
}

PinScript PinScript::load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw PinScriptError(0, "cannot read pin script " + path);
    }
    std::ostringstream text;
    text << in.rdbuf();
    return parse(text.str());
}

void PinScript::schedule(GpioModel& gpio, Time start) const {
    for (const PinEvent& ev : events_) {
        gpio.schedule_input(start + ev.time, ev.pin, ev.level);
    }
}

}  // namespace sorvel_sim
