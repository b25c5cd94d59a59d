// SPDX-License-Identifier: MIT
#include "sorvel_sim/board.hpp"

namespace sorvel_sim {
namespace {

constexpr std::uint32_t kPi1Base = 0x20000000;
constexpr std::uint32_t kPi2Base = 0x3F000000;
constexpr std::uint32_t kPi4Base = 0xFE000000;
constexpr std::uint64_t kMHz = 1000000;
constexpr std::uint64_t kOsc = 19200000;
constexpr std::uint64_t kPi4Osc = 54000000;
constexpr std::uint64_t kRev1Pullups = 0x3;  // GPIO 0, 1
constexpr std::uint64_t kPullups = 0xC;      // GPIO 2, 3

// soc/ranges as each board's firmware device tree gives it: the first generation's (one entry,
// 32 MiB), the Pi 2's and Pi 3's (the peripherals and the local interrupt controller), the Pi 4's
// (two address cells on the parent side: the peripherals, the second peripheral window, the
// local peripherals).
#define PI1_RANGES {0x7E000000, kPi1Base, 0x02000000}, 3
#define PI2_RANGES {0x7E000000, kPi2Base, 0x01000000, 0x40000000, 0x40000000, 0x00001000}, 6
#define PI4_RANGES                                                            \
    {0x7E000000, 0x0,        kPi4Base,   0x01800000, 0x7C000000, 0x0,         \
     0xFC000000, 0x02000000, 0x40000000, 0x0,        0xFF800000, 0x00800000}, \
        12

constexpr auto kPi1 = SocGeneration::pi1;
constexpr auto kPi2 = SocGeneration::pi2;
constexpr auto kPi3 = SocGeneration::pi3;
constexpr auto kPi4 = SocGeneration::pi4;

// clang-format off
constexpr BoardProfile kProfiles[] = {
    {Board::a, "a", nullptr, 0x0008, "Raspberry Pi Model A Rev 2", kPi1, kPi1Base, 1, PI1_RANGES, 54, 1, 250 * kMHz, kOsc, kPullups, 0x1a0c0008},
    {Board::rev1, "b-rev1", "rev1", 0x0003, "Raspberry Pi Model B Rev 1", kPi1, kPi1Base, 1, PI1_RANGES, 54, 1, 250 * kMHz, kOsc, kRev1Pullups, 0x1b0c0003},
    {Board::rev2, "b-rev2", "rev2", 0x000e, "Raspberry Pi Model B Rev 2", kPi1, kPi1Base, 1, PI1_RANGES, 54, 1, 250 * kMHz, kOsc, kPullups, 0x1b0c000e},
    {Board::a_plus, "a+", nullptr, 0x900021, "Raspberry Pi Model A Plus Rev 1.1", kPi1, kPi1Base, 1, PI1_RANGES, 54, 1, 250 * kMHz, kOsc, kPullups, 0x1a900021},
    {Board::forty_pin, "b+", "40-pin", 0x900032, "Raspberry Pi Model B Plus Rev 1.2", kPi1, kPi1Base, 1, PI1_RANGES, 54, 1, 250 * kMHz, kOsc, kPullups, 0x1b900032},
    {Board::zero, "zero", nullptr, 0x900093, "Raspberry Pi Zero Rev 1.3", kPi1, kPi1Base, 1, PI1_RANGES, 54, 1, 400 * kMHz, kOsc, kPullups, 0x20900093},
    {Board::zero_w, "zero-w", nullptr, 0x9000c1, "Raspberry Pi Zero W Rev 1.1", kPi1, kPi1Base, 1, PI1_RANGES, 54, 1, 400 * kMHz, kOsc, kPullups, 0x209000c1},
    {Board::cm1, "cm1", nullptr, 0x900061, "Raspberry Pi Compute Module Rev 1.1", kPi1, kPi1Base, 1, PI1_RANGES, 54, 1, 250 * kMHz, kOsc, 0, 0x0c900061},
    {Board::pi2b, "2b", nullptr, 0xa01041, "Raspberry Pi 2 Model B Rev 1.1", kPi2, kPi2Base, 1, PI2_RANGES, 54, 4, 250 * kMHz, kOsc, kPullups, 0x2ba01041},
    {Board::pi2b_v12, "2b-1.2", nullptr, 0xa22042, "Raspberry Pi 2 Model B Rev 1.2", kPi3, kPi2Base, 1, PI2_RANGES, 54, 4, 250 * kMHz, kOsc, kPullups, 0x2ba22042},
    {Board::pi3b, "3b", nullptr, 0xa02082, "Raspberry Pi 3 Model B Rev 1.2", kPi3, kPi2Base, 1, PI2_RANGES, 54, 4, 400 * kMHz, kOsc, kPullups, 0x3ba02082},
    {Board::pi3b_plus, "3b+", nullptr, 0xa020d3, "Raspberry Pi 3 Model B Plus Rev 1.3", kPi3, kPi2Base, 1, PI2_RANGES, 54, 4, 400 * kMHz, kOsc, kPullups, 0x3ba020d3},
    {Board::pi3a_plus, "3a+", nullptr, 0x9020e0, "Raspberry Pi 3 Model A Plus Rev 1.0", kPi3, kPi2Base, 1, PI2_RANGES, 54, 4, 400 * kMHz, kOsc, kPullups, 0x3a9020e0},
    {Board::zero_2_w, "zero-2-w", nullptr, 0x902120, "Raspberry Pi Zero 2 W Rev 1.0", kPi3, kPi2Base, 1, PI2_RANGES, 54, 4, 400 * kMHz, kOsc, kPullups, 0x22902120},
    {Board::cm3, "cm3", nullptr, 0xa020a0, "Raspberry Pi Compute Module 3 Rev 1.0", kPi3, kPi2Base, 1, PI2_RANGES, 54, 4, 400 * kMHz, kOsc, 0, 0x0ca020a0},
    {Board::pi4b, "4b", nullptr, 0xc03114, "Raspberry Pi 4 Model B Rev 1.4", kPi4, kPi4Base, 2, PI4_RANGES, 58, 4, 500 * kMHz, kPi4Osc, kPullups, 0x4bc03114},
    {Board::pi400, "400", nullptr, 0xc03130, "Raspberry Pi 400 Rev 1.0", kPi4, kPi4Base, 2, PI4_RANGES, 58, 4, 500 * kMHz, kPi4Osc, kPullups, 0x40c03130},
    {Board::cm4, "cm4", nullptr, 0xc03141, "Raspberry Pi Compute Module 4 Rev 1.1", kPi4, kPi4Base, 2, PI4_RANGES, 58, 4, 500 * kMHz, kPi4Osc, 0, 0x0cc03141},
};
// clang-format on

constexpr bool in_board_order() {
    for (std::size_t i = 0; i < sizeof kProfiles / sizeof kProfiles[0]; ++i) {
        if (static_cast<std::size_t>(kProfiles[i].board) != i) return false;
    }
    return true;
}
static_assert(in_board_order(), "one profile per board, in Board order");

#undef PI1_RANGES
#undef PI2_RANGES
#undef PI4_RANGES

// ---- the booted state ------------------------------------------------------------------------
// From the kernel's device trees for the boards (pinctrl of the nodes they enable): the SD card's
// host on GPIO 48-53 (ALT0) on every board before the Pi 4 (whose card has a controller of its
// own; the compute modules' eMMC sits there too), the PL011 UART as the serial console on GPIO
// 14/15 (ALT0) on boards without Bluetooth, and on boards with the wireless module the PL011 on
// GPIO 32/33 (ALT3; with RTS/CTS on 30/31 on the Pi 4's SoC) for Bluetooth, its 32 kHz clock on
// GPIO 43 (GPCLK2, ALT0) and the Wi-Fi module's SDIO bus on GPIO 34-39 (ALT3). The PWM outputs
// to the audio jack: GPIO 40/45 (ALT0) on the first 40-pin boards and the Pi 2, GPIO 40/41 on the
// Pi 3 and the Pi 4. The mini UART that the console moves to on boards with Bluetooth is off
// by default (enable_uart=0): its pins 14/15 stay inputs there.
constexpr std::uint8_t kAlt0 = 4;
constexpr std::uint8_t kAlt3 = 7;

#define SD_CARD                                                                                           \
    {48, kAlt0, "the SD card", true}, {49, kAlt0, "the SD card", true}, {50, kAlt0, "the SD card", true}, \
        {51, kAlt0, "the SD card", true}, {52, kAlt0, "the SD card", true}, {                             \
        53, kAlt0, "the SD card", true                                                                    \
    }
#define CONSOLE \
    {14, kAlt0, "the serial console", false}, { 15, kAlt0, "the serial console", false }
#define WIFI                                                                                                \
    {34, kAlt3, "the Wi-Fi module's SDIO bus", true}, {35, kAlt3, "the Wi-Fi module's SDIO bus", true},     \
        {36, kAlt3, "the Wi-Fi module's SDIO bus", true}, {37, kAlt3, "the Wi-Fi module's SDIO bus", true}, \
        {38, kAlt3, "the Wi-Fi module's SDIO bus", true}, {                                                 \
        39, kAlt3, "the Wi-Fi module", true                                                                 \
    }
#define BT_UART \
    {32, kAlt3, "the Bluetooth UART", true}, { 33, kAlt3, "the Bluetooth UART", true }
#define BT_CLOCK \
    { 43, kAlt0, "the wireless module's clock", true }
#define AUDIO_40_45 \
    {40, kAlt0, "the audio jack", false}, { 45, kAlt0, "the audio jack", false }
#define AUDIO_40_41 \
    {40, kAlt0, "the audio jack", false}, { 41, kAlt0, "the audio jack", false }

constexpr SystemPin kFirstPins[] = {CONSOLE, SD_CARD};
constexpr SystemPin kFortyPinPins[] = {CONSOLE, AUDIO_40_45, SD_CARD};
constexpr SystemPin kZeroWPins[] = {BT_UART, WIFI, BT_CLOCK, SD_CARD};
constexpr SystemPin kPi3Pins[] = {BT_UART, WIFI, AUDIO_40_41, BT_CLOCK, SD_CARD};
constexpr SystemPin kPi4Pins[] = {{30, kAlt3, "the Bluetooth UART", true},
                                  {31, kAlt3, "the Bluetooth UART", true},
                                  BT_UART,
                                  WIFI,
                                  AUDIO_40_41};
constexpr SystemPin kPi4PinsNoAudio[] = {
    {30, kAlt3, "the Bluetooth UART", true}, {31, kAlt3, "the Bluetooth UART", true}, BT_UART, WIFI};

#undef SD_CARD
#undef CONSOLE
#undef WIFI
#undef BT_UART
#undef BT_CLOCK
#undef AUDIO_40_45
#undef AUDIO_40_41

}  // namespace

std::span<const SystemPin> booted_pins(Board b) {
    switch (b) {
        case Board::a:
        case Board::rev1:
        case Board::rev2:
        case Board::zero:
        case Board::cm1:
        case Board::cm3:
            return kFirstPins;
        case Board::a_plus:
        case Board::forty_pin:
        case Board::pi2b:
        case Board::pi2b_v12:
            return kFortyPinPins;
        case Board::zero_w:
        case Board::zero_2_w:
            return kZeroWPins;
        case Board::pi3b:
        case Board::pi3b_plus:
        case Board::pi3a_plus:
            return kPi3Pins;
        case Board::pi4b:
            return kPi4Pins;
        case Board::pi400:
        case Board::cm4:
            return kPi4PinsNoAudio;
    }
    return {};
}

std::span<const BoardProfile> board_profiles() { return kProfiles; }

const BoardProfile& board_profile(Board b) { return kProfiles[static_cast<std::size_t>(b)]; }

const char* board_name(Board b) { return board_profile(b).name; }

std::optional<Board> board_by_name(std::string_view name) {
    if (name == "40pin") return Board::forty_pin;
    for (const BoardProfile& p : kProfiles) {
        if (name == p.name || (p.alias != nullptr && name == p.alias)) return p.board;
    }
    return std::nullopt;
}

std::uint64_t board_pullups(Board b) { return board_profile(b).pullups; }

const char* board_names() {
    return "a, b-rev1, b-rev2, a+, b+, zero, zero-w, cm1, 2b, 2b-1.2, 3b, 3b+, 3a+, zero-2-w, cm3, 4b, 400, "
           "cm4 (rev1, rev2 and 40-pin name b-rev1, b-rev2 and b+)";
}

}  // namespace sorvel_sim
