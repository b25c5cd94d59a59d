// SPDX-License-Identifier: MIT
// Device-tree cells: the 32-bit big-endian words of a property such as soc/ranges, as the
// simulated board serves them and the tests write them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace sorvel_common {

/// Writes the bytes of `cells` to `out` (4 per cell, most significant byte first); returns how
/// many. Allocates nothing, so it serves the simulator's interposed calls too.
constexpr std::size_t put_device_tree_cells(std::uint8_t* out, std::span<const std::uint32_t> cells) {
    std::size_t n = 0;
    for (const std::uint32_t c : cells) {
        for (int shift = 24; shift >= 0; shift -= 8) out[n++] = static_cast<std::uint8_t>(c >> shift);
    }
    return n;
}

/// The bytes of `cells`, each cell most significant byte first.
inline std::vector<std::uint8_t> device_tree_cells(std::span<const std::uint32_t> cells) {
    std::vector<std::uint8_t> out(cells.size() * 4);
    put_device_tree_cells(out.data(), cells);
    return out;
}

inline std::vector<std::uint8_t> device_tree_cells(std::initializer_list<std::uint32_t> cells) {
    return device_tree_cells(std::span<const std::uint32_t>(cells.begin(), cells.size()));
}

}  // namespace sorvel_common
