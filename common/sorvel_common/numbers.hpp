// SPDX-License-Identifier: MIT
// The number grammar of the project's tools (the sorvel command, the simulator's runner, its
// pin scripts and state files): one reader for a count, an address or a register value, and one
// for a time, so that every tool takes the same text and says the same when refusing it.
//
//   number  decimal digits, or "0x" / "0X" and hexadecimal digits: 17, 0x11
//   time    a number (a decimal one may have a fraction: 1.5, .5, 3.) and a unit: ns, us, ms or
//           s. A time without a unit is still read, in the unit the option has always had, and
//           reported as such so that the tool can warn (0 needs no unit).
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace sorvel_common {

enum class NumberError : std::uint8_t { none, malformed, too_big };

/// The whole of `text` as a number of at most `max`. On success `out` is set; on failure it is
/// left alone, and a malformed text is reported as such even when its digits are also too many.
constexpr NumberError parse_number(std::string_view text, std::uint64_t max, std::uint64_t& out) {
    unsigned base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) return NumberError::malformed;
    std::uint64_t value = 0;
    bool too_big = false;
    for (const char ch : text) {
        unsigned digit = 0;
        if (ch >= '0' && ch <= '9') {
            digit = static_cast<unsigned>(ch - '0');
        } else if (base == 16 && ch >= 'a' && ch <= 'f') {
            digit = static_cast<unsigned>(ch - 'a') + 10;
        } else if (base == 16 && ch >= 'A' && ch <= 'F') {
            digit = static_cast<unsigned>(ch - 'A') + 10;
        } else {
            return NumberError::malformed;
        }
        if (digit > max || value > (max - digit) / base) {
            too_big = true;  // keep scanning: a malformed tail is reported as such
        } else {
            value = value * base + digit;
        }
    }
    if (too_big) return NumberError::too_big;
    out = value;
    return NumberError::none;
}

/// The whole of `text` as a T (an integer type; a signed one takes 0 and up only); nullopt for
/// anything else.
template <typename T>
constexpr std::optional<T> parse_number(std::string_view text) {
    static_assert(std::is_integral_v<T>);
    std::uint64_t v = 0;
    if (parse_number(text, static_cast<std::uint64_t>(std::numeric_limits<T>::max()), v) != NumberError::none)
        return std::nullopt;
    return static_cast<T>(v);
}

// ---- times ----------------------------------------------------------------------------------

/// The units, as messages list them.
inline constexpr const char* kTimeUnitList = "ns, us, ms or s";

inline constexpr std::uint64_t kNsPerUs = 1000;
inline constexpr std::uint64_t kNsPerMs = 1000 * kNsPerUs;
inline constexpr std::uint64_t kNsPerS = 1000 * kNsPerMs;

/// Nanoseconds in one `unit` ("ns", "us", "ms", "s"); nullopt for any other text.
[[nodiscard]] constexpr std::optional<std::uint64_t> ns_per_unit(std::string_view unit) {
    if (unit == "ns") return std::uint64_t{1};
    if (unit == "us") return kNsPerUs;
    if (unit == "ms") return kNsPerMs;
    if (unit == "s") return kNsPerS;
    return std::nullopt;
}

/// The unit of `ns_per` nanoseconds ("ns", "us", "ms", "s"), for messages.
[[nodiscard]] constexpr const char* unit_name(std::uint64_t ns_per) {
    return ns_per == kNsPerS ? "s" : ns_per == kNsPerMs ? "ms" : ns_per == kNsPerUs ? "us" : "ns";
}

enum class TimeError : std::uint8_t { none, malformed, unit, too_big, fraction };

/// The parts of a time's text: hexadecimal digits after "0x", else decimal ones with an optional
/// fraction; the unit is what follows. Returns where the unit starts.
constexpr std::size_t split_time(std::string_view text, std::string_view& whole, std::string_view& fraction) {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    const auto hex_digit = [&](char c) {
        return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    };
    std::size_t i = 0;
    fraction = {};
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') && hex_digit(text[2])) {
        i = 2;
        while (i < text.size() && hex_digit(text[i])) ++i;
        whole = text.substr(0, i);
        return i;
    }
    while (i < text.size() && digit(text[i])) ++i;
    whole = text.substr(0, i);
    if (i < text.size() && text[i] == '.') {
        const std::size_t start = ++i;
        while (i < text.size() && digit(text[i])) ++i;
        fraction = text.substr(start, i - start);
    }
    return i;
}

/// Why `text` was refused as a time, as the tools' messages say it.
[[nodiscard]] inline std::string time_error_text(TimeError e, std::string_view text) {
    std::string_view whole;
    std::string_view fraction;
    switch (e) {
        case TimeError::none:
            return "";
        case TimeError::malformed:
            return "time must start with a number";
        case TimeError::unit:
            return "unknown time unit '" + std::string(text.substr(split_time(text, whole, fraction))) +
                   "' (" + kTimeUnitList + ")";
        case TimeError::too_big:
            return "time too large";
        case TimeError::fraction:
            return "time is not a whole number of nanoseconds";
    }
    return "";
}

struct TimeValue {
    std::uint64_t ns = 0;
    bool bare = false;  ///< written without a unit (and not 0): read in the caller's default unit
};

/// Reads a time (see the top of this file) in nanoseconds. Without a unit the number counts
/// `bare_ns_per` nanoseconds each and `bare` is set (not for 0). Refused: no number, an unknown
/// unit, a fraction finer than a nanosecond, and a time beyond 64-bit nanoseconds
/// (18446744073.709551615s is the last one). On failure `out` is left alone.
constexpr TimeError parse_time(std::string_view text, std::uint64_t bare_ns_per, TimeValue& out) {
    std::string_view whole;
    std::string_view fraction;
    const std::size_t i = split_time(text, whole, fraction);
    if (whole.empty() && fraction.empty()) return TimeError::malformed;
    const std::string_view unit = text.substr(i);
    const std::optional<std::uint64_t> per_unit = unit.empty() ? bare_ns_per : ns_per_unit(unit);
    if (!per_unit) return TimeError::unit;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t w = 0;
    if (!whole.empty() && parse_number(whole, kMax, w) != NumberError::none) return TimeError::too_big;
    if (w > kMax / *per_unit) return TimeError::too_big;
    std::uint64_t ns = w * *per_unit;
    // The fraction must come to whole nanoseconds: each digit divides the unit by 10.
    std::uint64_t place = *per_unit;
    for (const char c : fraction) {
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (place % 10 != 0) {
            if (d != 0) return TimeError::fraction;
            continue;
        }
        place /= 10;
        if (d * place > kMax - ns) return TimeError::too_big;
        ns += d * place;
    }
    out.ns = ns;
    out.bare = unit.empty() && ns != 0;
    return TimeError::none;
}

}  // namespace sorvel_common
