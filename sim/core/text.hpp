// SPDX-License-Identifier: MIT
// Reading the numbers and fields of the runner's options, its state files and the pin scripts.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

namespace sorvel_sim {

/// The whole of `s` as a number: decimal, or hexadecimal after "0x" / "0X"; nullopt for anything
/// else (empty, trailing characters, out of T's range).
template <typename T>
std::optional<T> parse_number(std::string_view s) {
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        base = 16;
    }
    T v{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (s.empty() || ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return v;
}

/// The fields of a line, separated by runs of spaces, tabs and carriage returns.
inline std::vector<std::string_view> split_fields(std::string_view line) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && blank(line[i])) ++i;
        const std::size_t start = i;
        while (i < line.size() && !blank(line[i])) ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

}  // namespace sorvel_sim
