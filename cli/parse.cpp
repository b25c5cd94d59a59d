// SPDX-License-Identifier: MIT
// Parsing the command line. Nothing here touches the board: every argument is checked before
// the library is initialised, so bad input changes nothing.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli.hpp"
#include "sorvel.h"

namespace sorvel_cli {

// ---- numbers --------------------------------------------------------------------------------

std::optional<std::uint64_t> parse_duration_us(std::string_view text, bool* bare) {
    // The library's parser yields nanoseconds and notes in t.bare whether the text had no unit.
    // Its finer error kinds are folded into a single empty result here, because the callers print
    // their own message naming the option.
    sorvel_common::TimeValue t;
    if (sorvel_common::parse_time(text, sorvel_common::kNsPerS, t) != sorvel_common::TimeError::none) {
        return std::nullopt;
    }
    constexpr std::uint64_t kMaxNs = 1000000ULL * sorvel_common::kNsPerS;  // a million seconds is plenty
    // Zero is refused, so callers never get an empty duration, and a value that is not a whole
    // number of microseconds is refused rather than rounded. 1.5 s arrives as 1500000000 ns and
    // leaves as 1500000, while 1500 ns leaves a remainder of 500 and fails.
    if (t.ns == 0 || t.ns % sorvel_common::kNsPerUs != 0 || t.ns > kMaxNs) {
        return std::nullopt;
    }
    // The caller's flag is written only on success and may be left out. --timeout passes one so it
    // can warn about a missing unit; --debounce passes none and so gives no such warning.
    if (bare != nullptr) {
        *bare = t.bare;
    }
    return t.ns / sorvel_common::kNsPerUs;
}

namespace {

std::string quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

// Reads one number for `what`; on failure sets `error` to a line fragment naming the argument.
bool number_arg(std::string_view what, std::string_view text, std::uint64_t lo, std::uint64_t hi,
                std::string_view range, std::uint64_t& out, std::string& error) {
    std::uint64_t v = 0;
    // A minus sign before a digit is answered here, before parse_number sees it, so that "-5" is
    // reported as out of range and not as something that is no number. "-x" does not match and
    // goes on to the conversion.
    if (text.size() > 1 && text[0] == '-' && text[1] >= '0' && text[1] <= '9') {
        error = std::string(what) + " " + quoted(text) + " out of range " + std::string(range);
        return false;
    }
    // The upper limit goes into the conversion, which reports too_big itself; the lower limit is
    // tested after it. Both give the same range text, so the user sees one message for either
    // side.
    switch (parse_number(text, hi, v)) {
        case NumberError::malformed:
            error = std::string(what) + " " + quoted(text) + " is not a number";
            return false;
        case NumberError::too_big:
            error = std::string(what) + " " + quoted(text) + " out of range " + std::string(range);
            return false;
        case NumberError::none:
            break;
    }
    if (v < lo) {
        error = std::string(what) + " " + quoted(text) + " out of range " + std::string(range);
        return false;
    }
    // The result is written only after both limits hold. On failure `out` keeps its old value and
    // `error` is set, so a caller can return at once.
    out = v;
    return true;
}

// This looks at the prefix alone: a bare "0x" counts as hex too. It serves to refuse hex where
// pins must be decimal, so what follows the prefix does not matter.
bool is_hex(std::string_view s) { return s.size() > 1 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'); }

// A number or a list of numbers, also a negative one (which is then out of range).
bool is_pin_list(std::string_view s) {
    // One leading minus is skipped and then a single character decides. "-5" and "17-x" therefore
    // count as pin lists and get an exact message from the real parser, while "-", "--all" and
    // "dh" do not.
    const std::size_t i = !s.empty() && s[0] == '-' ? 1 : 0;
    return s.size() > i && s[i] >= '0' && s[i] <= '9';
}

// A pin list that may start with a header pin name ("J8-11", "p1-3,17").
bool is_pin_arg(std::string_view s) {
    // Only the start of the text is tested, in either letter case, because the rest may go on with
    // commas and further items. A list such as "17,J8-11" starts with a digit and is accepted by
    // is_pin_list below.
    if (s.size() > 2 && s[2] == '-') {
        const char a = s[0];
        const char b = s[1];
        if (((a == 'j' || a == 'J') && b == '8') || ((a == 'p' || a == 'P') && b == '1')) {
            return true;
        }
    }
    return is_pin_list(s);
}

}  // namespace

// The division rounds up, since a larger divider means a slower clock, and an odd result then goes
// up by one. With a 250000000 Hz core clock and 10000000 Hz asked for, the quotient is 25, the
// divider 26 and the clock about 9.6 MHz. `hz` must not be zero; the option's lower limit of 3815
// sees to that.
std::uint32_t spi_divider_for(std::uint64_t core_clock_hz, std::uint32_t hz) {
    // The fastest even divider whose clock does not exceed the speed asked for.
    std::uint64_t d = (core_clock_hz + hz - 1) / hz;
    d += d % 2;
    // Very high speeds would give a divider below 2, so 2 is the floor; 65536 is the ceiling, the
    // same span that --divider accepts.
    d = d < 2 ? 2 : d;
    return static_cast<std::uint32_t>(d > 65536 ? 65536 : d);
}

// The return value says whether the text has the form of a header pin name, not whether the pin is
// usable. On true the caller must look at `error` before using `gpio`; on false nothing was
// written and the text may be read in another way.
bool header_pin_name(std::string_view text, unsigned& gpio, Header& header, std::string& error) {
    const auto lower = [](char ch) {
        return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
    };
    if (text.size() < 3 || text[2] != '-') {
        return false;
    }
    const char a = lower(text[0]);
    const char b = lower(text[1]);
    if ((a != 'j' || b != '8') && (a != 'p' || b != '1')) {
        return false;
    }
    // The pair of characters was checked above, so from here on the first letter alone tells the
    // two headers apart. `header` is set even when the pin number then turns out to be wrong.
    header = a == 'j' ? Header::j8 : Header::p1;
    const std::string_view number = text.substr(3);
    const unsigned count = a == 'j' ? 40 : 26;
    const std::string range = a == 'j' ? "1-40" : "1-26";
    std::uint64_t v = 0;
    // The caller may hand in a string that holds older text, and an empty `error` is what marks
    // success, so it is cleared before the checks.
    error.clear();
    // Hex is turned away before the conversion so that the user is told that header pins are
    // decimal, whatever the number's value would have been.
    if (is_hex(number)) {
        error =
            "header pin " + quoted(text) + " is not a pin number (header pins are decimal, " + range + ")";
        return true;
    }
    std::string e;
    // number_arg would quote just the part after the dash, so its message goes into a scratch
    // string and a new one is built around the full name. The ending of that scratch message
    // chooses the wording: if the text "is not a number" changes in number_arg, it must change
    // here as well.
    if (!number_arg("header pin", number, 1, count, range, v, e)) {
        error = "header pin " + quoted(text) +
                (e.ends_with("is not a number") ? std::string(" is not a number") : " out of range " + range);
        return true;
    }
    // Header pins count from 1 and the table from 0, so J8-11 is entry 10. The range check above
    // keeps the index between 0 and 39 for J8 and between 0 and 25 for P1.
    const HeaderPin& pin = header_pins(header)[v - 1];
    // A negative gpio marks a pin that is not a GPIO, and its name goes into the message. The test
    // has to come before the cast to unsigned below, which would turn the negative value into a
    // huge pin number.
    if (pin.gpio < 0) {
        error = std::string(a == 'j' ? "J8-" : "P1-") + std::to_string(v) + " is a " + pin.name +
                " pin, not a GPIO";
        return true;
    }
    gpio = static_cast<unsigned>(pin.gpio);
    return true;
}

namespace {

// "DIGITS[.DIGITS]": the value times 10^scale when it has at most `scale` decimals and fits `max`.
std::optional<std::uint64_t> scaled_decimal(std::string_view text, unsigned scale, std::uint64_t max) {
    // Working on the digits avoids floating point, so a decimal fraction is kept exactly. "2.5"
    // with a scale of 9 starts as 2, takes the 5 and then eight zeros, and gives 2500000000.
    const std::size_t dot = text.find('.');
    const std::string_view whole = text.substr(0, dot);
    const std::string_view frac = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
    // Digits are needed before the dot and, when there is a dot, after it: ".5" and "5." are both
    // refused. More decimals than `scale` are refused too instead of being cut off, so "12.345"
    // fails with a scale of 2.
    if (whole.empty() || whole.size() > 12 || frac.size() > scale ||
        (dot != std::string_view::npos && frac.empty())) {
        return std::nullopt;
    }
    std::uint64_t v = 0;
    for (const char ch : whole) {
        if (ch < '0' || ch > '9') {
            return std::nullopt;
        }
        v = v * 10 + static_cast<std::uint64_t>(ch - '0');
    }
    // The loop runs `scale` times whatever the length of the fraction, filling up with zeros. That
    // is what multiplies the value by the power of ten, also when there is no fraction at all.
    for (unsigned i = 0; i < scale; ++i) {
        const char ch = i < frac.size() ? frac[i] : '0';
        if (ch < '0' || ch > '9') {
            return std::nullopt;
        }
        v = v * 10 + static_cast<std::uint64_t>(ch - '0');
    }
    return v <= max ? std::optional<std::uint64_t>(v) : std::nullopt;
}

// Only the text is folded to lower case, so `suffix` must be given in lower case or it can never
// match a letter.
bool ends_with_nocase(std::string_view s, std::string_view suffix) {
    if (s.size() < suffix.size()) {
        return false;
    }
    const std::string_view tail = s.substr(s.size() - suffix.size());
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        const char a = tail[i] >= 'A' && tail[i] <= 'Z' ? static_cast<char>(tail[i] - 'A' + 'a') : tail[i];
        if (a != suffix[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

// The result is in millihertz, and the unit sets how many decimal places the number is shifted: 3
// for Hz or no unit, 6 for kHz, 9 for MHz. "2.5MHz" gives 2500000000 and "50" gives 50000.
std::optional<std::uint64_t> parse_frequency_mhz(std::string_view text) {
    unsigned decimals = 3;  // millihertz
    std::string_view number = text;
    // The M must be a capital, because a small m would mean milli. "2.5mhz" fails this test,
    // matches the plain "hz" ending further down, and is refused there because "2.5m" is not a
    // number. For the same reason "hz" has to be tested last: it is also the end of the two longer
    // units.
    if (ends_with_nocase(text, "mhz") && text.size() > 3 && text[text.size() - 3] == 'M') {
        decimals = 9;
        number = text.substr(0, text.size() - 3);
    } else if (ends_with_nocase(text, "khz")) {
        decimals = 6;
        number = text.substr(0, text.size() - 3);
    } else if (ends_with_nocase(text, "hz")) {
        number = text.substr(0, text.size() - 2);
    }
    constexpr std::uint64_t kMaxMhz = 1000000000000ULL;  // 1 GHz
    const std::optional<std::uint64_t> v = scaled_decimal(number, decimals, kMaxMhz);
    // Zero is refused along with malformed text, so a frequency that is present is above zero. A
    // value finer than a millihertz, such as "0.0001Hz", has already failed for having too many
    // decimals.
    if (!v || *v == 0) {
        return std::nullopt;
    }
    return v;
}

// The result counts hundredths of a percent: "12.5%" gives 1250 and "100%" gives 10000, the
// maximum. The percent sign is required. "0%" is valid and gives 0, so callers must test whether
// the optional has a value, not whether the value is zero.
std::optional<std::uint32_t> parse_duty_bp(std::string_view text) {
    if (text.empty() || text.back() != '%') {
        return std::nullopt;
    }
    const std::optional<std::uint64_t> v = scaled_decimal(text.substr(0, text.size() - 1), 2, 10000);
    return v ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*v)) : std::nullopt;
}

// Divisors are tried upwards from 1 and the first whose range fits 32 bits wins, which gives the
// longest range and so the finest duty steps. With a 19200000 Hz oscillator, 50 Hz gives divisor 1
// and range 384000. For 0.001 Hz, divisors 1 to 4 need ranges above 4294967295, so it ends at
// divisor 5 and range 3840000000.
bool pwm_clock_for(std::uint32_t osc_hz, std::uint64_t freq_mhz, std::uint32_t& divisor,
                   std::uint32_t& range) {
    // At most 4.3e12 and 4095 * 1e12: both fit 64 bits.
    const std::uint64_t osc_mhz = static_cast<std::uint64_t>(osc_hz) * 1000U;
    // Testing for zero here also keeps the division in the loop away from a zero divisor.
    if (freq_mhz == 0 || freq_mhz > osc_mhz / 2) {
        return false;  // faster than a range of 2 at divisor 1
    }
    for (std::uint32_t d = 1; d <= 4095; ++d) {
        const std::uint64_t ticks = static_cast<std::uint64_t>(d) * freq_mhz;
        // Adding half of `ticks` before dividing rounds the range to the nearest whole number
        // instead of down, so the frequency reached may lie slightly above or below the one asked
        // for.
        const std::uint64_t nearest = (osc_mhz + ticks / 2) / ticks;
        if (nearest < 2) {
            return false;  // faster than the oscillator can give with a range of 2
        }
        if (nearest <= 0xFFFFFFFFU) {
            divisor = d;
            range = static_cast<std::uint32_t>(nearest);
            return true;
        }
    }
    return false;
}

std::string hz_text(std::uint64_t mhz) {
    std::string s = std::to_string(mhz / 1000);
    if (mhz % 1000 != 0) {
        // Adding 1000 and dropping the first digit keeps the leading zeros of the fraction. For
        // 50050 the remainder 50 becomes "1050", then "050", then "05" once the trailing zero is
        // gone, and the text is "50.05 Hz". The remainder is not zero here, so the loop stops at a
        // digit.
        std::string frac = std::to_string(1000 + mhz % 1000).substr(1);
        while (frac.back() == '0') {
            frac.pop_back();
        }
        s += "." + frac;
    }
    return s + " Hz";
}

// This form does not track headers: with no place to remember the first one, J8 and P1 names may
// be mixed in the list.
std::string parse_pin_list(std::string_view text, std::vector<std::uint8_t>& out) {
    return parse_pin_list(text, out, nullptr);
}

std::string parse_pin_list(std::string_view text, std::vector<std::uint8_t>& out,
                           std::optional<Header>* named) {
    // Pins are gathered here and merged into `out` after the whole text has passed, so an error in
    // a late item leaves the caller's list as it was.
    std::vector<std::uint8_t> pins;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t comma = text.find(',', pos);
        // When no comma is left, npos as the length takes the rest of the text. A trailing comma,
        // as in "17,", puts `pos` at the end of the text; the item is then empty and is reported
        // below.
        const std::string_view item = text.substr(pos, comma == std::string_view::npos ? comma : comma - pos);
        if (item.empty()) {
            return "pin list " + quoted(text) + " has an empty item";
        }
        // Without this test the leading minus would be taken for the dash of a range with nothing
        // before it, and the message would not show the number the user typed.
        if (item[0] == '-') {
            return "pin " + quoted(item) + " out of range 0-57";
        }
        unsigned gpio = 0;
        Header header = Header::j8;
        std::string header_error;
        // Header names must be tried before the item is split at a dash, or "J8-11" would be read
        // as a range from "J8" to "11".
        if (header_pin_name(item, gpio, header, header_error)) {
            if (!header_error.empty()) {
                return header_error;
            }
            if (named != nullptr) {
                // The header seen first is kept by the caller between calls, so "J8-11 P1-13" is
                // caught as two arguments just as "J8-11,P1-13" is in one. Plain GPIO numbers
                // leave it alone and go with either header.
                if (named->has_value() && **named != header) {
                    return "pin " + quoted(item) +
                           ": J8 and P1 names in one command (a board has one header)";
                }
                *named = header;
            }
            pins.push_back(static_cast<std::uint8_t>(gpio));
            if (comma == std::string_view::npos) {
                break;
            }
            pos = comma + 1;
            continue;
        }
        const std::size_t dash = item.find('-');
        std::uint64_t first = 0;
        std::uint64_t last = 0;
        std::string error;
        if (!number_arg("pin", item.substr(0, dash), 0, kMaxGpioCount - 1, "0-57", first, error)) {
            return error;
        }
        // A single number is treated as a range that starts and ends at the same pin, so one loop
        // below handles both forms: "17" adds one pin and "20-23" adds four.
        last = first;
        if (dash != std::string_view::npos) {
            if (!number_arg("pin", item.substr(dash + 1), 0, kMaxGpioCount - 1, "0-57", last, error)) {
                return error;
            }
            // An end below the start would make the loop below add nothing, and the item would
            // vanish without a word, so it is an error.
            if (last < first) {
                return "pin range " + quoted(item) + " runs backwards";
            }
        }
        // GPIO numbers are decimal, as every pinout names them: 0x11 is more likely a slip than GPIO 17.
        for (const std::string_view part :
             {item.substr(0, dash),
              dash == std::string_view::npos ? std::string_view{} : item.substr(dash + 1)}) {
            if (is_hex(part)) {
                return "pin " + quoted(part) + " is not a GPIO number (GPIO numbers are decimal, 0-53)";
            }
        }
        for (std::uint64_t p = first; p <= last; ++p) {
            pins.push_back(static_cast<std::uint8_t>(p));
        }
        if (comma == std::string_view::npos) {
            break;
        }
        pos = comma + 1;
    }
    // Pins are compared with `out` while it grows, which drops repeats within this text as well as
    // pins from earlier arguments. The order of first appearance stays: "18,17,18" gives 18 and
    // then 17.
    for (const std::uint8_t p : pins) {
        bool seen = false;
        for (const std::uint8_t q : out) {
            seen = seen || q == p;
        }
        if (!seen) {
            out.push_back(p);
        }
    }
    return "";
}

const char* set_word_name(SetWord w) {
    // The enum value is the index, so these names must stand in the order in which SetWord
    // declares its values. A new word needs its entry at the matching place, or messages name the
    // wrong word.
    static constexpr const char* kNames[] = {"ip", "op", "a0", "a1", "a2", "a3", "a4",
                                             "a5", "pu", "pd", "pn", "dh", "dl"};
    return kNames[static_cast<unsigned>(w)];
}

// ---- the command line -----------------------------------------------------------------------

namespace {

constexpr std::string_view kSetWords = "ip, op, a0-a5, pu, pd, pn, dh, dl";

}  // namespace

// One command's arguments: positional arguments and options, "--name VALUE" or "--name=VALUE".
class Cursor {
  public:
    // The cursor owns its arguments and never changes the vector, so a reference returned by
    // next() stays valid while later arguments are read. The handlers depend on this: they hold
    // `arg` while value() moves on.
    explicit Cursor(std::vector<std::string> args) : args_(std::move(args)) {}
    [[nodiscard]] bool done() const { return i_ >= args_.size(); }
    // There is no bounds check, so done() must be false before the call.
    const std::string& next() { return args_[i_++]; }
    // For an option that takes a value: the text after '=' or the next argument.
    bool value(const std::string& option, std::string& out) {
        // With "--name=VALUE" the text after the first '=' is the value and no argument is used
        // up. It may be empty, as in "--cs=", and is then left to the option's own check.
        // Otherwise the next argument is taken whatever it looks like, even one starting with a
        // dash.
        const std::size_t eq = option.find('=');
        if (eq != std::string::npos) {
            out = option.substr(eq + 1);
            return true;
        }
        if (done()) {
            return false;
        }
        out = next();
        return true;
    }

  private:
    std::vector<std::string> args_;
    std::size_t i_ = 0;
};

namespace {
// An argument without '=' comes back whole, because find then gives npos. Both spellings of an
// option thus yield the same name, for comparing as well as for messages.
std::string option_name(const std::string& arg) { return arg.substr(0, arg.find('=')); }
}  // namespace

// One Parser serves one command line. A handler takes arguments from the Cursor, writes straight
// into the request and returns true, or returns false with `error` filled in. parse() builds it
// from a plain list of values, so the order of the fields matters, and it adds the prefix to the
// fragments afterwards.
struct Parser {
    Request& r;
    std::string context;                // "get", "i2c get", ...
    std::string error;                  // fragment after "sorvel: CONTEXT: "
    std::vector<std::string> seen;      // the options given so far
    std::vector<std::string> warnings;  // fragments after "sorvel: CONTEXT: warning: "

    // The result is false in every case, so a handler can report and leave in one statement, as in
    // "return fail(...)".
    bool fail(std::string message) {
        error = std::move(message);
        return false;
    }
    // An option is shown without its value: "--foo=3" is reported as unknown option '--foo'.
    bool unexpected(const std::string& arg) {
        return fail(arg.starts_with("-") ? "unknown option " + quoted(option_name(arg))
                                         : "unexpected argument " + quoted(arg));
    }
    bool option_value(Cursor& c, const std::string& arg, std::string& out) {
        if (!c.value(arg, out)) {
            return fail(option_name(arg) + " wants a value");
        }
        return true;
    }
    bool number_option(Cursor& c, const std::string& arg, std::uint64_t lo, std::uint64_t hi,
                       std::string_view range, std::uint64_t& out) {
        std::string text;
        // The `&&` stops at the first failure, so a missing value keeps its own message and the
        // number is not looked at. Either step sets `error`.
        return option_value(c, arg, text) && number_arg(option_name(arg), text, lo, hi, range, out, error);
    }
    bool byte_arg(const std::string& text, std::uint8_t& out) {
        std::uint64_t v = 0;
        if (!number_arg("byte", text, 0, 255, "0-255", v, error)) {
            return false;
        }
        out = static_cast<std::uint8_t>(v);
        return true;
    }
    bool pins_arg(const std::string& text) {
        // r.pins and r.named_header build up over the calls, which is how repeats and mixed
        // headers are found between separate arguments. The parser returns its message directly,
        // and an empty one means success.
        error = parse_pin_list(text, r.pins, &r.named_header);
        return error.empty();
    }

    bool pins(Cursor& c) {
        while (!c.done()) {
            const std::string& arg = c.next();
            const std::string name = option_name(arg);
            if (!once(arg)) {
                return false;
            }
            if (name == "--header") {
                std::string v;
                if (!option_value(c, arg, v)) {
                    return false;
                }
                // An explicit "--header j8" has to differ from no option at all, where the board's
                // own header is used, so the fact that it was given is stored beside the value.
                r.header_given = true;
                if (v == "j8") {
                    r.header = Header::j8;
                } else if (v == "p1") {
                    r.header = Header::p1;
                } else if (v == "p1-rev1") {
                    r.header = Header::p1_rev1;
                } else {
                    return fail("--header " + quoted(v) + " is not one of j8, p1, p1-rev1");
                }
            } else if (arg == "--all") {
                r.all = true;
            } else {
                return unexpected(arg);
            }
        }
        return true;
    }

    bool get(Cursor& c) { return pin_args(c, false); }
    bool funcs(Cursor& c) { return pin_args(c, true); }
    bool wait(Cursor& c) { return edges(c, false); }
    bool monitor(Cursor& c) {
        // The count has to be set before the arguments are read, so that a --count among them
        // replaces it.
        r.count = 0;  // until interrupted
        return edges(c, true);
    }

    bool pin_args(Cursor& c, bool optional_pins) {
        while (!c.done()) {
            const std::string& arg = c.next();
            if (!is_pin_arg(arg)) {
                return unexpected(arg);
            }
            if (!pins_arg(arg)) {
                return false;
            }
        }
        // For funcs an empty list is a valid request that stands for the whole set of pins, so
        // only the other caller gets the error.
        if (r.pins.empty() && !optional_pins) {
            return fail("no PIN given");
        }
        return true;
    }

    // A word at most once, and one pull: a second pull would only undo the first (pu pd runs the
    // pull sequence, 20 us a pin, twice for a pull-down). Functions and levels may follow each
    // other: "dh op dl" is a pulse.
    bool once_and_one_pull(SetWord w) {
        const auto pull = [](SetWord x) { return x == SetWord::pu || x == SetWord::pd || x == SetWord::pn; };
        for (const SetWord earlier : r.words) {
            // Equality is tested before the pull rule, so "pu pu" is reported as given twice and
            // "pu pd" as more than one pull.
            if (earlier == w) {
                return fail(quoted(set_word_name(w)) + " given twice");
            }
            if (pull(earlier) && pull(w)) {
                return fail(quoted(set_word_name(w)) + " after " + quoted(set_word_name(earlier)) +
                            ": one pull per set (pu, pd or pn)");
            }
        }
        return true;
    }

    // An option given a second time: refused rather than one of the two silently winning.
    bool once(const std::string& arg) {
        // Pins, words and other arguments without two dashes pass freely. Names are compared
        // without their values, so "--mode=0 --mode 1" counts as a repeat. Unknown options are
        // noted as well and are refused later by the handler.
        if (!arg.starts_with("--")) {
            return true;
        }
        const std::string name = option_name(arg);
        for (const std::string& o : seen) {
            if (o == name) {
                return fail(name + " given twice");
            }
        }
        seen.push_back(name);
        return true;
    }

    bool set(Cursor& c) {
        static constexpr std::pair<std::string_view, SetWord> kWords[] = {
            {"ip", SetWord::ip}, {"op", SetWord::op}, {"a0", SetWord::a0}, {"a1", SetWord::a1},
            {"a2", SetWord::a2}, {"a3", SetWord::a3}, {"a4", SetWord::a4}, {"a5", SetWord::a5},
            {"pu", SetWord::pu}, {"pd", SetWord::pd}, {"pn", SetWord::pn}, {"dh", SetWord::dh},
            {"dl", SetWord::dl}};
        // Pin arguments are counted, not pins: "17,18" is one. The count is needed to tell "set
        // 1", where 1 must be the pin, from "set 17 1", where it was probably meant as a level.
        unsigned pin_args = 0;
        std::string
            last_level_like;  // the last of two or more pin arguments when it is 0 or 1: meant as a level?
        while (!c.done()) {
            const std::string& arg = c.next();
            const bool level_like = arg == "0" || arg == "1";
            if (is_pin_arg(arg)) {
                // The first word closes the list of pins. In "set 17 dh 1" the final 1 would
                // otherwise add GPIO 1 to the pins to be driven, so it is refused, with a hint
                // that levels are written dh or dl.
                if (!r.words.empty()) {
                    return fail(level_like
                                    ? quoted(arg) + " after the words: a level is dh (high) or dl (low)"
                                    : "pin " + quoted(arg) + " after the words (pins come first)");
                }
                if (!pins_arg(arg)) {
                    return false;
                }
                // A later pin argument overwrites this, so it holds text only when the last one
                // was 0 or 1 and was not the first. In "set 17 1 18" it ends up empty.
                last_level_like = pin_args > 0 && level_like ? arg : "";
                ++pin_args;
                continue;
            }
            bool known = false;
            for (const auto& [name, word] : kWords) {
                if (arg == name) {
                    if (!once_and_one_pull(word)) {
                        return false;
                    }
                    // Words are kept in the order typed, because they are applied in that order;
                    // "dh op" sets the latch before the pin becomes an output.
                    r.words.push_back(word);
                    known = true;
                }
            }
            if (!known) {
                return arg.starts_with("-")
                           ? unexpected(arg)
                           : fail("unknown word " + quoted(arg) + " (" + std::string(kSetWords) + ")");
            }
        }
        if (r.pins.empty()) {
            return fail("no PIN given");
        }
        // This case is tested before the general one below, which would hide it. For "set 17 1"
        // both 17 and 1 have been taken as pins and no word is left, so the message explains how
        // the 1 was read.
        if (r.words.empty() && !last_level_like.empty()) {
            return fail("nothing to set: " + quoted(last_level_like) + " is read as GPIO " + last_level_like +
                        "; for a level give dh (high) or dl (low)");
        }
        if (r.words.empty()) {
            return fail("nothing to set (give " + std::string(kSetWords) + ")");
        }
        return true;
    }

    // wait and monitor share this loop. The flag withholds --poll from monitor, which then falls
    // through to the last branch and is reported as an unknown option.
    bool edges(Cursor& c, bool monitor) {
        bool edge_given = false;
        while (!c.done()) {
            const std::string& arg = c.next();
            const std::string name = option_name(arg);
            if (!once(arg)) {
                return false;
            }
            if (name == "--poll" && !monitor) {
                r.poll = true;
            } else if (name == "--realtime") {
                r.realtime = true;
            } else if (name == "--bias") {
                std::string v;
                if (!option_value(c, arg, v)) {
                    return false;
                }
                if (v == "as-is") {
                    r.bias = 0;
                } else if (v == "disable") {
                    r.bias = 1;
                } else if (v == "pull-up") {
                    r.bias = 2;
                } else if (v == "pull-down") {
                    r.bias = 3;
                } else {
                    return fail("--bias " + quoted(v) + " is not one of as-is, disable, pull-up, pull-down");
                }
            } else if (name == "--debounce") {
                std::string v;
                if (!option_value(c, arg, v)) {
                    return false;
                }
                const std::optional<std::uint64_t> us = parse_duration_us(v);
                // The period is stored in 32 bits, so the limit is 4294967295 us, a little under
                // 72 minutes. Without this test the cast below would cut a longer one down to an
                // unrelated short value.
                if (!us || *us > 0xFFFFFFFFU) {
                    return fail("--debounce " + quoted(v) + " is not a duration (e.g. 1ms, 500us)");
                }
                r.debounce_us = static_cast<std::uint32_t>(*us);
            } else if (name == "--timeout") {
                std::string v;
                if (!option_value(c, arg, v)) {
                    return false;
                }
                bool bare = false;
                // The optional goes straight into the request, so an empty one marks the failure
                // tested next. "--timeout 5" gives 5000000 us and sets `bare`, which leads to a
                // warning but not to an error.
                r.timeout_us = parse_duration_us(v, &bare);
                if (!r.timeout_us) {
                    return fail("--timeout " + quoted(v) +
                                " is not a duration (e.g. 1.5s, 250ms, 100us; above 0, whole microseconds)");
                }
                if (bare) {
                    warnings.push_back("--timeout " + quoted(v) + " has no unit: read as " + v + "s");
                }
            } else if (name == "--count") {
                std::uint64_t v = 0;
                if (!number_option(c, arg, 0, 1000000000, "0-1000000000", v)) {
                    return false;
                }
                r.count = static_cast<std::uint32_t>(v);
            } else if (arg == "rising" || arg == "falling" || arg == "both") {
                // One edge word is allowed, even if the second is the same as the first: a
                // repeated "rising" is refused as well. The word also ends the pins, as the branch
                // below checks.
                if (edge_given) {
                    return fail("edge " + quoted(arg) + " given after another edge");
                }
                edge_given = true;
                r.edge = arg == "rising" ? Edge::rising : arg == "falling" ? Edge::falling : Edge::both;
            } else if (is_pin_arg(arg)) {
                if (edge_given) {
                    return fail("pin " + quoted(arg) + " after the edge (pins come first)");
                }
                if (!pins_arg(arg)) {
                    return false;
                }
            } else {
                return arg.starts_with("-")
                           ? unexpected(arg)
                           : fail("unknown edge " + quoted(arg) + " (rising, falling, both)");
            }
        }
        if (r.pins.empty()) {
            return fail("no PIN given");
        }
        return true;
    }

    bool none(Cursor& c) {
        if (!c.done()) {
            return unexpected(c.next());
        }
        return true;
    }

    // The I2C options, accepted anywhere among the arguments; the rest is returned in order.
    bool i2c_options(Cursor& c, std::vector<std::string>& positional) {
        while (!c.done()) {
            // Options are picked out wherever they stand, so "get 0x20 1 --word" and "--word get
            // 0x20 1" leave the same positional list, with the subcommand at index 0.
            const std::string& arg = c.next();
            const std::string name = option_name(arg);
            if (!once(arg)) {
                return false;
            }
            std::uint64_t v = 0;
            if (name == "--baud") {
                if (!number_option(c, arg, 3815, 1000000, "3815-1000000", v)) {
                    return false;
                }
                r.baud = static_cast<std::uint32_t>(v);
            } else if (name == "--divider") {
                if (!number_option(c, arg, 2, 65535, "2-65535", v)) {
                    return false;
                }
                r.i2c_divider = static_cast<std::uint16_t>(v);
            } else if (arg == "--word") {
                r.word = true;
            } else if (arg.starts_with("-")) {
                // A negative number ends up here as well, so for the I2C commands "-1" is reported
                // as an unknown option and not as a byte out of range.
                return unexpected(arg);
            } else {
                positional.push_back(arg);
            }
        }
        // The test stands after the loop so that it holds for either order of the two options.
        // Both set the same bus clock.
        if (r.baud && r.i2c_divider) {
            return fail("--baud and --divider exclude each other");
        }
        return true;
    }

    // `i` is an index into the positional list, where p[0] is the subcommand, so the address is at
    // 1. The size is checked first, since a missing argument is an ordinary mistake with its own
    // message.
    bool address_arg(const std::vector<std::string>& p, std::size_t i) {
        if (i >= p.size()) {
            return fail("no ADDR given");
        }
        std::uint64_t v = 0;
        if (!number_arg("address", p[i], 0x03, 0x77, "0x03-0x77", v, error)) {
            return false;
        }
        r.address = static_cast<std::uint8_t>(v);
        return true;
    }

    // ADDR REG of i2c get and set: p[1] and p[2].
    bool address_and_register(const std::vector<std::string>& p) {
        if (!address_arg(p, 1)) {
            return false;
        }
        if (p.size() < 3) {
            return fail("no REG given");
        }
        std::uint64_t v = 0;
        if (!number_arg("register", p[2], 0, 255, "0-255", v, error)) {
            return false;
        }
        r.reg = static_cast<std::uint8_t>(v);
        return true;
    }

    bool i2c(Cursor& c) {
        std::vector<std::string> p;
        // Options come out before anything else, because p[0] is the subcommand only once they are
        // gone. An error at this stage still carries the plain "i2c" context.
        if (!i2c_options(c, p)) {
            return false;
        }
        if (p.empty()) {
            return fail("no subcommand given (scan, get, set, dump, transfer)");
        }
        const std::string sub = p[0];
        std::uint64_t v = 0;
        // The option is known to the shared loop for all subcommands, so the restriction is
        // applied here. The context is extended first, to make the message name the subcommand
        // that was typed.
        if (r.word && sub != "get" && sub != "set") {
            context = "i2c " + sub;
            return fail("--word is for get and set");
        }
        if (sub == "scan") {
            // Each branch sets the context before its own checks, so that their errors start with
            // the full name, and replaces the Command::help that the table put into the request.
            context = "i2c scan";
            r.command = Command::i2c_scan;
            if (p.size() > 1) {
                return unexpected(p[1]);
            }
            return true;
        }
        if (sub == "get") {
            context = "i2c get";
            r.command = Command::i2c_get;
            if (!address_and_register(p)) {
                return false;
            }
            // This is the default, two bytes for a word and one otherwise. An explicit COUNT below
            // replaces it and has been refused by then if --word was given.
            r.read_count = r.word ? 2 : 1;
            if (p.size() > 3 && r.word) {
                return fail("--word reads one word: unexpected COUNT " + quoted(p[3]));
            }
            if (p.size() > 3) {
                if (!number_arg("count", p[3], 1, 65535, "1-65535", v, error)) {
                    return false;
                }
                r.read_count = static_cast<std::uint32_t>(v);
            }
            if (p.size() > 4) {
                return unexpected(p[4]);
            }
            return true;
        }
        if (sub == "set") {
            context = "i2c set";
            r.command = Command::i2c_set;
            if (!address_and_register(p)) {
                return false;
            }
            if (p.size() < 4) {
                return fail(r.word ? "no WORD given" : "no BYTE given");
            }
            if (r.word) {
                if (p.size() > 4) {
                    return fail("--word writes one WORD: unexpected argument " + quoted(p[4]));
                }
                // The upper limit makes sure the value splits into exactly two bytes. 4660, which
                // is 0x1234, is stored as 0x34 and then 0x12.
                if (!number_arg("word", p[3], 0, 0xFFFF, "0-65535", v, error)) {
                    return false;
                }
                // SMBus words go low byte first.
                r.bytes = {static_cast<std::uint8_t>(v & 0xFFU), static_cast<std::uint8_t>(v >> 8U)};
                return true;
            }
            // The first three entries are the subcommand, address and register. The register
            // number is written ahead of the data, so 65534 data bytes make 65535 in all, the same
            // limit as for a transfer's write list. The size is at least 4 here, so the
            // subtraction cannot wrap.
            if (p.size() - 3 > 65534) {
                return fail("more than 65534 bytes");
            }
            for (std::size_t i = 3; i < p.size(); ++i) {
                std::uint8_t b = 0;
                if (!byte_arg(p[i], b)) {
                    return false;
                }
                r.bytes.push_back(b);
            }
            return true;
        }
        if (sub == "dump") {
            context = "i2c dump";
            r.command = Command::i2c_dump;
            if (!address_arg(p, 1)) {
                return false;
            }
            if (p.size() > 2) {
                return unexpected(p[2]);
            }
            return true;
        }
        if (sub == "transfer") {
            context = "i2c transfer";
            r.command = Command::i2c_transfer;
            // The remaining checks are in transfer(), which gets the whole list and so finds the
            // address at index 1 as well.
            return transfer(p);
        }
        return fail("unknown subcommand " + quoted(sub) + " (scan, get, set, dump, transfer)");
    }

    bool transfer(const std::vector<std::string>& p) {
        if (!address_arg(p, 1)) {
            return false;
        }
        bool has_read = false;
        for (std::size_t i = 2; i < p.size(); ++i) {
            const std::string& part = p[i];
            if (part.starts_with("w:")) {
                // The write always goes out before the read, so a w: part behind an r: part would
                // be carried out in another order than typed. It is refused instead of being
                // moved.
                if (r.has_write || has_read) {
                    return fail(quoted(part) + ": one w: part, before the r: part");
                }
                r.has_write = true;
                // The list is split at commas, as pin lists are. "w:1,2" gives the bytes 1 and 2;
                // "w:" alone and "w:1," both lead to an empty item and an error, so a w: part that
                // passes holds at least one byte.
                const std::string list = part.substr(2);
                std::size_t pos = 0;
                for (;;) {
                    const std::size_t comma = list.find(',', pos);
                    const std::string item =
                        list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
                    if (item.empty()) {
                        return fail("write list " + quoted(part) + " has an empty item");
                    }
                    std::uint8_t b = 0;
                    if (!byte_arg(item, b)) {
                        return false;
                    }
                    r.bytes.push_back(b);
                    if (comma == std::string::npos) {
                        break;
                    }
                    pos = comma + 1;
                }
                if (r.bytes.size() > 65535) {
                    return fail("more than 65535 bytes to write");
                }
            } else if (part.starts_with("r:")) {
                if (has_read) {
                    return fail(quoted(part) + ": one r: part only");
                }
                has_read = true;
                std::uint64_t v = 0;
                if (!number_arg("read count", part.substr(2), 1, 65535, "1-65535", v, error)) {
                    return false;
                }
                r.read_count = static_cast<std::uint32_t>(v);
            } else {
                return fail("unexpected argument " + quoted(part) + " (w:BYTE,BYTE... or r:COUNT)");
            }
        }
        if (!r.has_write && !has_read) {
            return fail("nothing to transfer (give w:BYTES, r:COUNT or both)");
        }
        // The limit of 16 applies to a write followed by a read; a write alone may have up to
        // 65535 bytes. It is tested after the loop, when both parts are known.
        if (r.has_write && has_read && r.bytes.size() > 16) {
            return fail("at most 16 bytes can be written before a read (" + std::to_string(r.bytes.size()) +
                        " given)");
        }
        return true;
    }

    bool spi(Cursor& c) {
        // Either option stores a divider in the request, so the stored value cannot show which of
        // the two was given. These flags keep that for the check at the end.
        bool divider_given = false;
        bool speed_given = false;
        while (!c.done()) {
            const std::string& arg = c.next();
            const std::string name = option_name(arg);
            if (!once(arg)) {
                return false;
            }
            std::uint64_t v = 0;
            if (name == "--cs") {
                std::string text;
                if (!option_value(c, arg, text)) {
                    return false;
                }
                if (text == "0" || text == "1") {
                    r.cs = text[0] - '0';
                } else if (text == "none") {
                    r.cs = kSpiNoChipSelect;
                } else {
                    return fail("--cs " + quoted(text) + " is not one of 0, 1, none");
                }
            } else if (name == "--mode") {
                if (!number_option(c, arg, 0, 3, "0-3", v)) {
                    return false;
                }
                r.mode = static_cast<std::uint8_t>(v);
            } else if (name == "--divider") {
                if (!number_option(c, arg, 2, 65536, "2-65536", v)) {
                    return false;
                }
                // An odd divider is an error and not rounded, unlike in spi_divider_for: here the
                // user named an exact value. The message prints the converted number, so it is in
                // decimal whatever was typed.
                if (v % 2 != 0) {
                    return fail("--divider '" + std::to_string(v) +
                                "' is odd (the divider is even, 2-65536)");
                }
                r.spi_divider = static_cast<std::uint32_t>(v);
                divider_given = true;
            } else if (name == "--speed") {
                // The lower limit is also what keeps zero out of the division in spi_divider_for.
                if (!number_option(c, arg, 3815, 125000000, "3815-125000000", v)) {
                    return false;
                }
                // Of the first-generation core clock here; the command computes it again from the
                // board's (sorvel_core_clock_hz) once the library has found the board.
                r.spi_speed = static_cast<std::uint32_t>(v);
                r.spi_divider = spi_divider_for(SORVEL_CORE_CLOCK_HZ, r.spi_speed.value());
                speed_given = true;
            } else if (arg == "--cs-high") {
                r.cs_high = true;
            } else if (is_pin_list(arg)) {
                // The test that led here just asks for a digit, perhaps behind a minus. "-1"
                // therefore reaches byte_arg and is reported as out of range instead of as an
                // unknown option.
                std::uint8_t b = 0;
                if (!byte_arg(arg, b)) {
                    return false;
                }
                r.bytes.push_back(b);
            } else {
                return unexpected(arg);
            }
        }
        if (divider_given && speed_given) {
            return fail("--divider and --speed exclude each other");
        }
        // This waits until the loop is done because --cs may come after --cs-high. With no chip
        // select there is no line whose polarity could be set.
        if (r.cs_high && r.cs == kSpiNoChipSelect) {
            return fail("--cs-high needs a chip select (--cs 0 or 1)");
        }
        if (r.bytes.empty()) {
            return fail("no BYTE given");
        }
        if (r.bytes.size() > 65536) {
            return fail("more than 65536 bytes");
        }
        return true;
    }

    bool pwm(Cursor& c) {
        bool channel_given = false;
        while (!c.done()) {
            const std::string& arg = c.next();
            const std::string name = option_name(arg);
            if (!once(arg)) {
                return false;
            }
            std::uint64_t v = 0;
            if (name == "--divisor") {
                if (!number_option(c, arg, 1, 4095, "1-4095", v)) {
                    return false;
                }
                r.divisor = static_cast<std::uint32_t>(v);
            } else if (name == "--range") {
                if (!number_option(c, arg, 1, 0xFFFFFFFF, "1-4294967295", v)) {
                    return false;
                }
                r.range = static_cast<std::uint32_t>(v);
            } else if (name == "--data") {
                if (!number_option(c, arg, 0, 0xFFFFFFFF, "0-4294967295", v)) {
                    return false;
                }
                r.data = static_cast<std::uint32_t>(v);
            } else if (name == "--mode") {
                std::string text;
                if (!option_value(c, arg, text)) {
                    return false;
                }
                if (text != "markspace" && text != "balanced") {
                    return fail("--mode " + quoted(text) + " is not one of markspace, balanced");
                }
                r.markspace = text == "markspace";
            } else if (name == "--freq") {
                std::string text;
                if (!option_value(c, arg, text)) {
                    return false;
                }
                // An empty result marks bad text, and a value that is present is not zero, so the
                // later tests of r.freq_mhz simply ask whether the option was given.
                r.freq_mhz = parse_frequency_mhz(text);
                if (!r.freq_mhz) {
                    return fail("--freq " + quoted(text) +
                                " is not a frequency (e.g. 50Hz, 1kHz, 2.5MHz; above 0, at most 1GHz)");
                }
            } else if (name == "--duty") {
                std::string text;
                if (!option_value(c, arg, text)) {
                    return false;
                }
                r.duty_bp = parse_duty_bp(text);
                if (!r.duty_bp) {
                    return fail("--duty " + quoted(text) + " is not a duty cycle (0%-100%, e.g. 25%, 12.5%)");
                }
            } else if (arg == "--off") {
                r.off = true;
            } else if (name == "--pin") {
                std::string text;
                if (!option_value(c, arg, text)) {
                    return false;
                }
                unsigned gpio = 0;
                Header header = Header::j8;
                // The parser's own `error` is handed over. For a header name it is cleared or
                // filled, so text in it means a complete message is ready; for other text it is
                // left alone and the value is read as a number below.
                if (header_pin_name(text, gpio, header, error)) {
                    if (!error.empty()) {
                        return false;
                    }
                    r.named_header = header;
                    v = gpio;
                } else {
                    if (is_hex(text)) {
                        return fail("--pin " + quoted(text) +
                                    " is not a GPIO number (GPIO numbers are decimal)");
                    }
                    // The limit of 255 just makes the value fit the byte it is stored in. Whether
                    // the pin has a PWM function is tested after the loop, so "--pin 17" passes
                    // here and gets the more exact message there.
                    if (!number_arg("--pin", text, 0, 255, "12, 13, 18, 19, 40, 41, 45", v, error)) {
                        return false;
                    }
                }
                r.pwm_pin = static_cast<std::uint8_t>(v);
            } else if (!arg.starts_with("-") && !channel_given) {
                // The first argument without a dash is the channel, wherever it stands among the
                // options. A second one falls through to the last branch and is reported as
                // unexpected.
                if (!number_arg("channel", arg, 0, 1, "0-1", v, error)) {
                    return false;
                }
                r.channel = static_cast<std::uint8_t>(v);
                channel_given = true;
            } else {
                return unexpected(arg);
            }
        }
        if (!channel_given) {
            return fail("no CHANNEL given (0 or 1)");
        }
        // With both --divisor and --range present, the message names --divisor; removing it brings
        // up the other on the next try.
        if (r.freq_mhz && (r.divisor || r.range)) {
            return fail(std::string("--freq and ") + (r.divisor ? "--divisor" : "--range") +
                        " exclude each other (--freq sets both)");
        }
        if (r.duty_bp && r.data) {
            return fail("--duty and --data exclude each other (--duty sets the data)");
        }
        // A percentage turns into ticks only when the length of the period is known, and that
        // comes from --range directly or from --freq. --divisor alone does not give it.
        if (r.duty_bp && !r.freq_mhz && !r.range) {
            return fail("--duty needs --freq or --range (the duty is a part of the range)");
        }
        // The channel may follow the option, as in "pwm --pin 18 0", so pin and channel are
        // compared once everything has been read. A negative result means the pin has no PWM
        // function, and that has to be ruled out before the comparison.
        if (r.pwm_pin) {
            const int ch = pwm_pin_channel(*r.pwm_pin);
            if (ch < 0) {
                return fail("--pin '" + std::to_string(*r.pwm_pin) +
                            "' has no PWM function (12, 13, 18, 19, 40, 41, 45)");
            }
            if (ch != r.channel) {
                return fail("--pin '" + std::to_string(*r.pwm_pin) + "' is a pin of channel " +
                            std::to_string(ch) +
                            (r.channel == 0 ? " (channel 0: 12, 18, 40)" : " (channel 1: 13, 19, 41, 45)"));
            }
        }
        return true;
    }
};

// Every command, in the order `sorvel --help` lists them: its name, its arguments in that list,
// what it does, its own usage text (`sorvel NAME --help`) and its parser.
const CommandWord kCommandWords[] = {
    {"pins", "[--header j8|p1|p1-rev1] [--all]", "the header: functions and levels",
     "usage: sorvel pins [--header j8|p1|p1-rev1] [--all] [--json]\n"
     "The header pin by pin: supply pins, or the GPIO with its function and level.\n"
     "  --header H  j8 (40 pins), p1 (26 pins, second board revision), p1-rev1 (26\n"
     "              pins, first board revision); default: the board's own (a compute\n"
     "              module has none: every GPIO)\n"
     "  --all       every GPIO by number (0-53, 0-57 on the Pi 4) instead of the header\n",
     Command::pins, &Parser::pins},
    {"get", "PIN...", "function and level of pins",
     "usage: sorvel get PIN... [--json]\n"
     "One line per pin: its function and level. PIN is a GPIO number 0-53 (0-57 on\n"
     "the Pi 4; decimal), a list (17,18), a range (20-23) or a header pin: J8-11\n"
     "(pin 11 of the 40-pin header, GPIO 17), P1-13 on the 26-pin boards.\n",
     Command::get, &Parser::get},
    {"set", "PIN... [ip|op|a0-a5] [pu|pd|pn] [dh|dl]", "change function, pull, output",
     "usage: sorvel set PIN... WORD... [--json]\n"
     "Applies the words in the order given, each to every pin:\n"
     "  ip, op      input, output\n"
     "  a0 ... a5   alternate function 0-5\n"
     "  pu, pd, pn  pull-up, pull-down, no pull\n"
     "  dh, dl      drive high, drive low (the output latch)\n"
     "Each word at most once, one pull word. Nothing is applied when any argument is\n"
     "wrong. A level is dh or dl, never a number: 'set 17 1' is refused.\n",
     Command::set, &Parser::set},
    {"funcs", "[PIN...]", "alternate functions of pins",
     "usage: sorvel funcs [PIN...] [--json]\n"
     "The alternate functions ALT0-ALT5 of each pin (all of GPIO 0-53 without PIN).\n",
     Command::funcs, &Parser::funcs},
    {"wait", "PIN... [rising|falling|both] [--timeout T] [--count N]", "print edges as they come",
     "usage: sorvel wait PIN... [rising|falling|both] [--timeout T] [--count N] [--json]\n"
     "                  [--bias B] [--debounce T] [--realtime] [--poll]\n"
     "Prints one line per edge (both by default) with its time in us: the kernel's stamp\n"
     "where its GPIO character device has the SoC's GPIOs (no pulse is lost), else the\n"
     "system timer's, polling the levels every 1 ms (edges closer together are missed).\n"
     "  --timeout T   give up after T (1.5s, 250ms, 100us; a bare number is seconds, with a\n"
     "                warning): status 1\n"
     "  --count N     stop after N edges (default 1; 0: no limit)\n"
     "  --bias B      the pull the kernel sets: as-is, disable, pull-up, pull-down\n"
     "  --debounce T  the kernel's debounce period (e.g. 1ms)\n"
     "  --realtime    wall-clock stamps instead of the monotonic clock's\n"
     "  --poll        poll the registers even where the kernel has the edges\n",
     Command::wait, &Parser::wait},
    {"monitor", "PIN... [rising|falling|both] [--count N]", "every edge from the kernel, stamped",
     "usage: sorvel monitor PIN... [rising|falling|both] [--count N] [--timeout T] [--json]\n"
     "                     [--bias B] [--debounce T] [--realtime]\n"
     "Prints every edge the kernel reports, with its stamp (seconds.nanoseconds of the\n"
     "monotonic clock, or the wall clock with --realtime) and sequence number, until\n"
     "interrupted (Ctrl-C), --count N edges or --timeout T. Events the kernel had to drop\n"
     "show as \"(N lost before)\". Needs the kernel's GPIO character device (/dev/gpiochip*).\n",
     Command::monitor, &Parser::monitor},
    {"i2c",
     "scan | get ADDR REG [COUNT] | set ADDR REG BYTE... | dump ADDR |\n    transfer ADDR w:BYTES r:COUNT",
     "the I2C bus (BSC1)",
     "usage: sorvel i2c scan\n"
     "       sorvel i2c get ADDR REG [COUNT | --word]\n"
     "       sorvel i2c set ADDR REG BYTE... | sorvel i2c set ADDR REG WORD --word\n"
     "       sorvel i2c dump ADDR\n"
     "       sorvel i2c transfer ADDR [w:BYTE,BYTE...] [r:COUNT]\n"
     "       options: [--baud HZ | --divider N] [--json]\n"
     "scan probes 0x08-0x77 with a zero-length write; get reads COUNT (1) bytes from\n"
     "register REG with a repeated start; set writes REG and the bytes; dump reads\n"
     "registers 0x00-0xff as i2cdump does (XX: not acknowledged); transfer writes\n"
     "and then reads in one combined transfer. ADDR is 0x03-0x77.\n"
     "  --baud HZ    bus clock 3815-1000000 Hz (default 100000)\n"
     "  --divider N  core clock divider 2-65535 instead\n"
     "  --word       get, set: one SMBus word (0-65535), low byte first\n",
     Command::help, &Parser::i2c},  // the subcommand names the request
    {"spi", "[options] BYTE...", "one SPI0 transfer",
     "usage: sorvel spi [--cs 0|1|none] [--mode 0-3] [--divider N | --speed HZ]\n"
     "                  [--cs-high] [--json] BYTE...\n"
     "One full-duplex transfer on SPI0; prints the bytes received.\n"
     "  --cs C       chip select 0 (default), 1, or none\n"
     "  --mode M     SPI mode 0-3 (default 0)\n"
     "  --divider N  core clock divider, even, 2-65536 (default 256)\n"
     "  --speed HZ   the fastest clock not above HZ (3815-125000000)\n"
     "  --cs-high    the chip select is active high\n",
     Command::spi, &Parser::spi},
    {"pwm", "CHANNEL [options]", "set up a PWM channel",
     "usage: sorvel pwm CHANNEL [--divisor N] [--range N] [--data N]\n"
     "                  [--freq F] [--duty D%]\n"
     "                  [--mode markspace|balanced] [--off] [--pin P] [--json]\n"
     "Sets up PWM channel 0 or 1 and enables it (--off disables it).\n"
     "  --divisor N  PWM clock divisor 1-4095 (the oscillator divided by N)\n"
     "  --range N    period in PWM clock ticks\n"
     "  --data N     ticks high per period\n"
     "  --freq F     frequency (50Hz, 1kHz, 2.5MHz) instead of --divisor and --range,\n"
     "               from the board's oscillator; prints the frequency reached\n"
     "  --duty D%    part of the period high (25%) instead of --data\n"
     "  --mode M     markspace (default) or balanced\n"
     "  --pin P      also give GPIO P its PWM function (channel 0: 12, 18, 40;\n"
     "               channel 1: 13, 19, 41, 45)\n",
     Command::pwm, &Parser::pwm},
    {"timer", "", "the system timer",
     "usage: sorvel timer [--json]\n"
     "The system timer's 64-bit count in microseconds.\n",
     Command::timer, &Parser::none},
};

namespace {

const CommandWord* command_word(std::string_view name) {
    // The names are few, so a linear search will do. The result points into the static table,
    // stays valid for the whole run, and is null for an unknown name.
    for (const CommandWord& w : kCommandWords) {
        if (w.name == name) {
            return &w;
        }
    }
    return nullptr;
}

}  // namespace

std::span<const CommandWord> command_words() { return kCommandWords; }

Parsed parse(const std::vector<std::string>& args) {
    Parsed out;
    Request& r = out.request;
    // The index is shared by the phases below: options before the command, the command itself,
    // then its arguments.
    std::size_t i = 0;
    // Options before the command.
    const auto json_again = [&] {
        // The result is true when parsing must stop, with the message already set. Both loops use
        // this lambda, so one --json before the command and another after it are caught as a
        // repeat.
        if (r.json) {
            out.error = "sorvel: --json given twice (see sorvel --help)";
            return true;
        }
        r.json = true;
        return false;
    };
    for (; i < args.size() && args[i].starts_with("-"); ++i) {
        if (args[i] == "--json") {
            if (json_again()) {
                return out;
            }
        } else if (args[i] == "--help" || args[i] == "-h") {
            // Help ends the parsing at once, so whatever follows is neither checked nor reported.
            r.command = Command::help;
            return out;
        } else if (args[i] == "--version") {
            r.command = Command::version;
            if (i + 1 < args.size()) {
                out.error = "sorvel: --version takes no arguments: unexpected " + quoted(args[i + 1]);
            }
            return out;
        } else {
            out.error = "sorvel: unknown option " + quoted(option_name(args[i])) + " (see sorvel --help)";
            return out;
        }
    }
    if (i == args.size()) {
        out.error = "sorvel: no command given (see sorvel --help)";
        return out;
    }
    const std::string& command = args[i++];
    if (command == "help") {
        r.command = Command::help;
        if (i < args.size()) {
            if (command_word(args[i]) == nullptr) {
                out.error = "sorvel: help: unknown command " + quoted(args[i]);
                return out;
            }
            r.help_topic = args[i];
        }
        return out;
    }
    // An unknown name stops here, before its arguments are looked at. This also guarantees that
    // the lookup further down, whose result is dereferenced without a test, finds an entry.
    if (command_word(command) == nullptr) {
        out.error = "sorvel: unknown command " + quoted(command) + " (see sorvel --help)";
        return out;
    }
    // --help and --json anywhere after the command.
    std::vector<std::string> rest;
    for (; i < args.size(); ++i) {
        // Help wins over mistakes in the other arguments, because this pass runs before the
        // handler does. "set 17 --help" becomes a request for the help on set, and no pins or
        // words are stored.
        if (args[i] == "--help" || args[i] == "-h") {
            r.command = Command::help;
            r.help_topic = command;
            return out;
        }
        if (args[i] == "--json") {
            if (json_again()) {
                return out;
            }
        } else {
            // The handlers never see --json or --help, so none of them has to deal with these, and
            // their positions among the arguments do not count.
            rest.push_back(args[i]);
        }
    }
    Cursor c(std::move(rest));
    // `r` is bound to the request inside `out`, so what the handler stores is already in the
    // result. The command name is copied as the first context, which i2c extends.
    Parser p{r, command, "", {}, {}};
    const CommandWord& word = *command_word(command);
    // This must come before the handler runs: the i2c handler replaces the table's value with its
    // subcommand's, and setting it afterwards would undo that.
    r.command = word.command;
    const bool ok = (p.*word.handler)(c);
    if (!ok) {
        // The context is read after the handler because it may have changed, giving for example
        // "sorvel: i2c get: no REG given". After a failure the request may be half filled and must
        // not be used; a non-empty error says so. Warnings are passed on only when parsing
        // succeeds.
        out.error = "sorvel: " + p.context + ": " + p.error;
    } else {
        for (const std::string& w : p.warnings) {
            out.warnings.push_back("sorvel: " + p.context + ": warning: " + w);
        }
    }
    return out;
}

}  // namespace sorvel_cli
