// SPDX-License-Identifier: MIT
#include "sorvel_sim/board.hpp"

namespace sorvel_sim {

const char* board_name(Board b) {
    switch (b) {
        case Board::rev1:
            return "rev1";
        case Board::rev2:
            return "rev2";
        case Board::forty_pin:
            return "40-pin";
    }
    return "?";
}

std::optional<Board> board_by_name(std::string_view name) {
    if (name == "rev1") return Board::rev1;
    if (name == "rev2") return Board::rev2;
    if (name == "40-pin" || name == "40pin") return Board::forty_pin;
    return std::nullopt;
}

std::uint64_t board_pullups(Board b) {
    // 1.8 kOhm to 3.3 V on the header's I2C pins: SDA0/SCL0 on rev 1, SDA1/SCL1 afterwards.
    return b == Board::rev1 ? 0x3u : 0xCu;
}

}  // namespace sorvel_sim
