// SPDX-License-Identifier: MIT
#include "board.hpp"

#include <array>

#include "sorvel.h"

namespace sorvel_cli {
namespace {

// J8: the 40-pin header. P1 of the second revision is its first 26 pins.
constexpr std::array<HeaderPin, 40> kJ8{{
    {1, -1, "3.3V"},   {2, -1, "5V"},     {3, 2, nullptr},   {4, -1, "5V"},     {5, 3, nullptr},
    {6, -1, "GND"},    {7, 4, nullptr},   {8, 14, nullptr},  {9, -1, "GND"},    {10, 15, nullptr},
    {11, 17, nullptr}, {12, 18, nullptr}, {13, 27, nullptr}, {14, -1, "GND"},   {15, 22, nullptr},
    {16, 23, nullptr}, {17, -1, "3.3V"},  {18, 24, nullptr}, {19, 10, nullptr}, {20, -1, "GND"},
    {21, 9, nullptr},  {22, 25, nullptr}, {23, 11, nullptr}, {24, 8, nullptr},  {25, -1, "GND"},
    {26, 7, nullptr},  {27, 0, nullptr},  {28, 1, nullptr},  {29, 5, nullptr},  {30, -1, "GND"},
    {31, 6, nullptr},  {32, 12, nullptr}, {33, 13, nullptr}, {34, -1, "GND"},   {35, 19, nullptr},
    {36, 16, nullptr}, {37, 26, nullptr}, {38, 20, nullptr}, {39, -1, "GND"},   {40, 21, nullptr},
}};

// P1 of the first revision: I2C on GPIO 0/1 (pins 3, 5) and GPIO 21 on pin 13.
constexpr std::array<HeaderPin, 26> make_p1_rev1() {
    std::array<HeaderPin, 26> p{};
    for (unsigned i = 0; i < p.size(); ++i) {
        // Pin N sits at index N - 1, here and in kJ8, so the first 26 entries of kJ8 are pins 1 to
        // 26 with their numbers and supply names already right. Only the GPIOs that differ are
        // overwritten below.
        p[i] = kJ8[i];
    }
    // Index 2 is physical pin 3, where kJ8 has GPIO 2; index 4 is pin 5, where it has GPIO 3.
    p[2].gpio = 0;
    p[4].gpio = 1;
    // Physical pin 13 carries GPIO 27 in kJ8.
    p[12].gpio = 21;
    return p;
}
// Built at compile time and kept at namespace scope, so the span that header_pins returns over it
// stays valid for the whole run.
constexpr std::array<HeaderPin, 26> kP1Rev1 = make_p1_rev1();

// Alternate functions 0-5 of GPIO 0-53; nullptr: reserved or no signal.
using Alts = std::array<const char*, 6>;
constexpr const char* kNone = nullptr;
// The row is the GPIO number and the column the alternate function: kAlts[18][5] is "PWM0". Rows
// carry no key of their own, so one inserted or dropped shifts the signals of every GPIO after it.
constexpr std::array<Alts, kGpioCount> kAlts{{
    {"SDA0", "SA5", kNone, kNone, kNone, kNone},                         // 0
    {"SCL0", "SA4", kNone, kNone, kNone, kNone},                         // 1
    {"SDA1", "SA3", kNone, kNone, kNone, kNone},                         // 2
    {"SCL1", "SA2", kNone, kNone, kNone, kNone},                         // 3
    {"GPCLK0", "SA1", kNone, kNone, kNone, "ARM_TDI"},                   // 4
    {"GPCLK1", "SA0", kNone, kNone, kNone, "ARM_TDO"},                   // 5
    {"GPCLK2", "SOE_N/SE", kNone, kNone, kNone, "ARM_RTCK"},             // 6
    {"SPI0_CE1_N", "SWE_N/SRW_N", kNone, kNone, kNone, kNone},           // 7
    {"SPI0_CE0_N", "SD0", kNone, kNone, kNone, kNone},                   // 8
    {"SPI0_MISO", "SD1", kNone, kNone, kNone, kNone},                    // 9
    {"SPI0_MOSI", "SD2", kNone, kNone, kNone, kNone},                    // 10
    {"SPI0_SCLK", "SD3", kNone, kNone, kNone, kNone},                    // 11
    {"PWM0", "SD4", kNone, kNone, kNone, "ARM_TMS"},                     // 12
    {"PWM1", "SD5", kNone, kNone, kNone, "ARM_TCK"},                     // 13
    {"TXD0", "SD6", kNone, kNone, kNone, "TXD1"},                        // 14
    {"RXD0", "SD7", kNone, kNone, kNone, "RXD1"},                        // 15
    {kNone, "SD8", kNone, "CTS0", "SPI1_CE2_N", "CTS1"},                 // 16
    {kNone, "SD9", kNone, "RTS0", "SPI1_CE1_N", "RTS1"},                 // 17
    {"PCM_CLK", "SD10", kNone, "BSCSL_SDA/MOSI", "SPI1_CE0_N", "PWM0"},  // 18
    {"PCM_FS", "SD11", kNone, "BSCSL_SCL/SCLK", "SPI1_MISO", "PWM1"},    // 19
    {"PCM_DIN", "SD12", kNone, "BSCSL_MISO", "SPI1_MOSI", "GPCLK0"},     // 20
    {"PCM_DOUT", "SD13", kNone, "BSCSL_CE", "SPI1_SCLK", "GPCLK1"},      // 21
    {kNone, "SD14", kNone, "SD1_CLK", "ARM_TRST", kNone},                // 22
    {kNone, "SD15", kNone, "SD1_CMD", "ARM_RTCK", kNone},                // 23
    {kNone, "SD16", kNone, "SD1_DAT0", "ARM_TDO", kNone},                // 24
    {kNone, "SD17", kNone, "SD1_DAT1", "ARM_TCK", kNone},                // 25
    {kNone, kNone, kNone, "SD1_DAT2", "ARM_TDI", kNone},                 // 26
    {kNone, kNone, kNone, "SD1_DAT3", "ARM_TMS", kNone},                 // 27
    {"SDA0", "SA5", "PCM_CLK", kNone, kNone, kNone},                     // 28
    {"SCL0", "SA4", "PCM_FS", kNone, kNone, kNone},                      // 29
    {kNone, "SA3", "PCM_DIN", "CTS0", kNone, "CTS1"},                    // 30
    {kNone, "SA2", "PCM_DOUT", "RTS0", kNone, "RTS1"},                   // 31
    {"GPCLK0", "SA1", kNone, "TXD0", kNone, "TXD1"},                     // 32
    {kNone, "SA0", kNone, "RXD0", kNone, "RXD1"},                        // 33
    {"GPCLK0", "SOE_N/SE", kNone, kNone, kNone, kNone},                  // 34
    {"SPI0_CE1_N", "SWE_N/SRW_N", kNone, kNone, kNone, kNone},           // 35
    {"SPI0_CE0_N", "SD0", "TXD0", kNone, kNone, kNone},                  // 36
    {"SPI0_MISO", "SD1", "RXD0", kNone, kNone, kNone},                   // 37
    {"SPI0_MOSI", "SD2", "RTS0", kNone, kNone, kNone},                   // 38
    {"SPI0_SCLK", "SD3", "CTS0", kNone, kNone, kNone},                   // 39
    {"PWM0", "SD4", kNone, kNone, "SPI2_MISO", "TXD1"},                  // 40
    {"PWM1", "SD5", kNone, kNone, "SPI2_MOSI", "RXD1"},                  // 41
    {"GPCLK1", "SD6", kNone, kNone, "SPI2_SCLK", "RTS1"},                // 42
    {"GPCLK2", "SD7", kNone, kNone, "SPI2_CE0_N", "CTS1"},               // 43
    {"GPCLK1", "SDA0", "SDA1", kNone, "SPI2_CE1_N", kNone},              // 44
    {"PWM1", "SCL0", "SCL1", kNone, "SPI2_CE2_N", kNone},                // 45
    {kNone, kNone, kNone, kNone, kNone, kNone},                          // 46-53: internal
    {kNone, kNone, kNone, kNone, kNone, kNone},
    {kNone, kNone, kNone, kNone, kNone, kNone},
    {kNone, kNone, kNone, kNone, kNone, kNone},
    {kNone, kNone, kNone, kNone, kNone, kNone},
    {kNone, kNone, kNone, kNone, kNone, kNone},
    {kNone, kNone, kNone, kNone, kNone, kNone},
    {kNone, kNone, kNone, kNone, kNone, kNone},
}};

// The position is the alternate function number and the value its function-select code.
// fsel_of_alt indexes this table and alt_of_fsel searches it, so both directions stay in step when
// it changes.
constexpr std::array<std::uint8_t, 6> kAltFsel{SORVEL_GPIO_FSEL_ALT0, SORVEL_GPIO_FSEL_ALT1,
                                               SORVEL_GPIO_FSEL_ALT2, SORVEL_GPIO_FSEL_ALT3,
                                               SORVEL_GPIO_FSEL_ALT4, SORVEL_GPIO_FSEL_ALT5};

}  // namespace

// The span views static tables, so the caller owns nothing. Entries are in pin order from pin 1,
// which puts pin N at index N - 1.
std::span<const HeaderPin> header_pins(Header h) {
    switch (h) {
        case Header::p1:
            return std::span<const HeaderPin>(kJ8).first(26);
        case Header::p1_rev1:
            return kP1Rev1;
        case Header::j8:
            // Leaves the switch for the J8 return below, which also serves a value outside the
            // enumerators. With no default label, a compiler can warn when a new header is not
            // handled here.
            break;
    }
    return kJ8;
}

const char* header_name(Header h) {
    switch (h) {
        case Header::p1:
            return "p1";
        case Header::p1_rev1:
            return "p1-rev1";
        case Header::j8:
            break;
    }
    return "j8";
}

// `h` is written only when the result is true; on false it keeps what the caller put there.
bool board_header(std::uint32_t revision, bool has_revision, Header& h) {
    if (!has_revision) {
        return false;
    }
    // Bit 23 tells the two layouts apart: when clear, the code is a plain number looked up by
    // range; when set, the board type is a bit field of its own.
    if ((revision & (1U << 23)) == 0) {  // old-style codes: the 26-pin boards, B+, A+ and CM1
        // Drops flag bits above the code, so 0x1000002 is treated like 0x2 and gives p1_rev1.
        const std::uint32_t code = revision & 0xFFFFFF;
        if (code == 0x11 || code == 0x14) {
            return false;  // Compute Module 1
        }
        // The tests run from low to high, so each range starts where the one before ended: up to
        // 0x3 is p1_rev1, 0x4 to 0xF is p1, and 0x10 upwards is j8. The compute module codes lie
        // in that last range, which is why they are ruled out first.
        h = code <= 0x3 ? Header::p1_rev1 : code <= 0xF ? Header::p1 : Header::j8;
        return true;
    }
    // The type is bits 4 to 11, above the four bits of the board's own revision. For 0xA02082 the
    // shift gives 0xA0208 and the mask 0x08, which falls to the default and J8.
    const std::uint32_t type = (revision >> 4) & 0xFF;
    switch (type) {
        case 0x00:  // Model A
        case 0x01:  // Model B
            h = Header::p1;
            return true;
        case 0x06:  // the compute modules
        case 0x0A:
        case 0x10:
        case 0x14:
        case 0x15:
            return false;
        // A type not listed above is taken to have the 40-pin header, so a new compute module
        // needs its own case to be refused.
        default:
            h = Header::j8;
            return true;
    }
}

// Both indexes are checked before the table is read. GPIO 54 to 57, which exist on some boards,
// therefore give nullptr, just like a reserved function.
const char* alt_signal(unsigned gpio, unsigned alt) {
    return gpio < kAlts.size() && alt < 6 ? kAlts[gpio][alt] : nullptr;
}

int alt_of_fsel(std::uint8_t fsel) {
    for (unsigned alt = 0; alt < kAltFsel.size(); ++alt) {
        if (kAltFsel[alt] == fsel) {
            return static_cast<int>(alt);
        }
    }
    // The codes for input and output are not in the table, so they end here.
    return -1;
}

// The modulo keeps the index inside the table: 6 wraps to the code of ALT0, with no error
// reported. Callers have to pass 0 to 5 to get the function they mean.
std::uint8_t fsel_of_alt(unsigned alt) { return kAltFsel[alt % kAltFsel.size()]; }

// These cases repeat what kAlts says: the GPIOs with "PWM0" in their row give 0 and those with
// "PWM1" give 1. A change to either has to be made in both, and in pwm_pin_alt.
int pwm_pin_channel(unsigned gpio) {
    switch (gpio) {
        case 12:
        case 18:
        case 40:
            return 0;
        case 13:
        case 19:
        case 41:
        case 45:
            return 1;
        default:
            return -1;
    }
}

// On GPIO 18 and 19, ALT0 is a PCM signal and PWM is in the ALT5 column. A GPIO without PWM also
// gets 0, so ask pwm_pin_channel first and go on only if it is not -1.
unsigned pwm_pin_alt(unsigned gpio) { return gpio == 18 || gpio == 19 ? 5 : 0; }

}  // namespace sorvel_cli
