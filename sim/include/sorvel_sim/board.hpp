// SPDX-License-Identifier: MIT
// The board around the SoC: which first-generation board, and what it adds to the pins.
//
// Every first-generation board has 1.8 kOhm pull-ups on the I2C pins of its header (rev 1: GPIO 0
// and 1, BSC0; rev 2 and the 40-pin boards: GPIO 2 and 3, BSC1), far stronger than the SoC's own
// pulls (about 50 kOhm): such a pin reads 1 while nothing drives it, a pull-down included. The
// default is the 40-pin board. The profile also says the board runs Linux (the default): then a
// program that collides with the kernel or the GPU is warned, once each, on the diagnostics
// channel (kind board): enabling GPIO event detection, writing system-timer compares C0, C2 or C3.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace sorvel_sim {

enum class Board : std::uint8_t { rev1, rev2, forty_pin };

/// "rev1", "rev2", "40-pin".
[[nodiscard]] const char* board_name(Board b);
/// The board with this name ("rev1", "rev2", "40-pin" or "40pin"), if any.
[[nodiscard]] std::optional<Board> board_by_name(std::string_view name);
/// The board's pull-ups on GPIO pins (bit n: GPIO n).
[[nodiscard]] std::uint64_t board_pullups(Board b);

}  // namespace sorvel_sim
