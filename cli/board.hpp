// SPDX-License-Identifier: MIT
// What the tool knows about the board: the pins of its headers and the alternate functions of
// GPIO 0-53. Plain data, no register access; which board it is comes from the library.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace sorvel_cli {

inline constexpr unsigned kGpioCount = 54;     // GPIO 0-53: the alternate-function table
inline constexpr unsigned kMaxGpioCount = 58;  // GPIO 0-57 on the Pi 4's SoC; the library says which

/// The headers a first-generation board has: J8 (40 pins: A+, B+, Zero), P1 of the second board
/// revision (26 pins) and P1 of the first revision (26 pins; GPIO 0, 1 and 21 where the second has
/// 2, 3 and 27).
enum class Header : std::uint8_t { j8, p1, p1_rev1 };

/// One physical header pin: a GPIO (`gpio` >= 0) or a supply pin (`gpio` -1, `name` "3.3V", "5V",
/// "GND").
struct HeaderPin {
    unsigned pin;
    int gpio;
    const char* name;  // supply pins only
};

std::span<const HeaderPin> header_pins(Header h);
/// The header of the board with revision code `revision` (sorvel_board()): P1 of the first Model
/// B revision, P1 on the other 26-pin boards, J8 elsewhere; false for the compute modules and an
/// unknown board, which have no header of their own.
bool board_header(std::uint32_t revision, bool has_revision, Header& h);
/// "j8", "p1", "p1-rev1".
const char* header_name(Header h);

/// Name of the signal of alternate function `alt` (0-5) of `gpio` (0-53), or nullptr where the
/// function is reserved or has no signal.
const char* alt_signal(unsigned gpio, unsigned alt);

/// The alternate function number (0-5) of a function-select code, or -1 for input (0) and
/// output (1).
int alt_of_fsel(std::uint8_t fsel);
/// The function-select code of alternate function `alt` (0-5).
std::uint8_t fsel_of_alt(unsigned alt);

/// The PWM channel (0 or 1) that `gpio` can show, or -1: GPIO 12, 18, 40 show channel 0 and
/// GPIO 13, 19, 41, 45 channel 1.
int pwm_pin_channel(unsigned gpio);
/// The alternate function (0 or 5) that gives `gpio` its PWM channel (ALT5 on GPIO 18 and 19,
/// ALT0 on the others); only for the pins above.
unsigned pwm_pin_alt(unsigned gpio);

}  // namespace sorvel_cli
