// SPDX-License-Identifier: MIT
// The board around the SoC: which Raspberry Pi, and what it adds to the SoC.
//
// A profile per board of the revision table, from the first Model A to the Compute Module 4 (the
// Pi 5 is not one: its GPIO sits behind a separate I/O chip). Each profile gives what a program
// finds on that board: the peripheral base that /dev/mem offsets map to, the device tree's
// soc/ranges and the root's #address-cells in that board's layout, linux,revision and model,
// /proc/cpuinfo's Revision, Serial and Model lines, the number of GPIOs, the pull control (the
// Pi 4's SoC has per-pin pull registers instead of GPPUD/GPPUDCLK), the oscillator, the core clock
// (answered through a simulated /dev/vcio) and the board's fixed pull-ups.
//
// The pull-ups: 1.8 kOhm on the I2C pins of the header (the first Model B: GPIO 0 and 1, BSC0;
// every later board with a header: GPIO 2 and 3, BSC1), far stronger than the SoC's own pulls
// (about 50 kOhm): such a pin reads 1 while nothing drives it, a pull-down included. The compute
// modules have none (their carrier board decides). The default is the 40-pin first-generation
// board (the B+), with its 250 MHz core clock. The profile also says the board runs Linux (the
// default): then a program that collides with the kernel or the GPU is warned, once each, on the
// diagnostics channel (kind board): enabling GPIO event detection, writing system-timer compares
// C0, C2 or C3.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace sorvel_sim {

/// The boards, in the order of the revision table. rev1, rev2 and forty_pin are the Model B
/// revisions 1 and 2 and the B+.
enum class Board : std::uint8_t {
    a,
    rev1,
    rev2,
    a_plus,
    forty_pin,
    zero,
    zero_w,
    cm1,
    pi2b,
    pi2b_v12,
    pi3b,
    pi3b_plus,
    pi3a_plus,
    zero_2_w,
    cm3,
    pi4b,
    pi400,
    cm4,
};

/// The SoC generations, named by their first board.
enum class SocGeneration : std::uint8_t { pi1, pi2, pi3, pi4 };

/// Everything the simulator serves of one board. The profile is plain data: new facts go in as
/// new fields.
struct BoardProfile {
    Board board;
    const char* name;        ///< the --board name
    const char* alias;       ///< an older name of it, or nullptr
    std::uint32_t revision;  ///< linux,revision and cpuinfo's Revision
    const char* model;       ///< the device tree's model and cpuinfo's Model
    SocGeneration soc;
    std::uint32_t peri_base;      ///< physical address of bus address 0x7E000000
    std::uint32_t address_cells;  ///< the root's #address-cells (the physical address's cells)
    std::uint32_t ranges[12];     ///< soc/ranges cells
    std::uint8_t ranges_cells;    ///< how many of them
    std::uint8_t gpio_count;      ///< 54, or 58 on the Pi 4's SoC
    std::uint8_t cores;           ///< processors in /proc/cpuinfo
    std::uint64_t core_clock_hz;  ///< the firmware's default core clock
    std::uint64_t oscillator_hz;  ///< the crystal: 19.2 MHz, or 54 MHz on the Pi 4's SoC
    std::uint64_t pullups;        ///< the board's fixed pull-ups (bit n: GPIO n)
    std::uint32_t serial;         ///< the low word of cpuinfo's Serial
    [[nodiscard]] bool pi4_pulls() const { return soc == SocGeneration::pi4; }
};

/// A pin that the booted system has switched to an alternate function: what Raspberry Pi OS leaves
/// when a program starts (the kernel's device trees for each board: the SD card, the Wi-Fi
/// module's SDIO bus, the Bluetooth UART and its clock, the serial console, the audio jack's PWM).
struct SystemPin {
    std::uint8_t pin;
    std::uint8_t function;  ///< the 3-bit GPFSEL code
    const char* use;        ///< "the SD card", ...
    bool vital;             ///< the system stops working if a program takes the pin (storage, wireless)
};
/// The pins a booted `b` has in their alternate functions, in pin order.
[[nodiscard]] std::span<const SystemPin> booted_pins(Board b);

/// Every board's profile, in Board order.
[[nodiscard]] std::span<const BoardProfile> board_profiles();
[[nodiscard]] const BoardProfile& board_profile(Board b);
/// The --board name: "a", "b-rev1", ..., "cm4".
[[nodiscard]] const char* board_name(Board b);
/// The board with this name or alias ("rev1", "rev2", "40-pin", "40pin"), if any.
[[nodiscard]] std::optional<Board> board_by_name(std::string_view name);
/// The board's pull-ups on GPIO pins (bit n: GPIO n).
[[nodiscard]] std::uint64_t board_pullups(Board b);
/// The boards' names, comma-separated, for messages and usage.
[[nodiscard]] const char* board_names();

}  // namespace sorvel_sim
