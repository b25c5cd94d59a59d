// SPDX-License-Identifier: MIT
// Reading the numbers and fields of the runner's options, its state files and the pin scripts.
#pragma once

#include <string_view>
#include <vector>

#include "sorvel_common/numbers.hpp"

namespace sorvel_sim {

/// The whole of a text as a number: decimal, or hexadecimal after "0x" / "0X"; nullopt for
/// anything else (empty, trailing characters, out of T's range). The project's one number
/// grammar, which the sorvel command reads too.
using sorvel_common::parse_number;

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
