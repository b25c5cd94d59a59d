// SPDX-License-Identifier: MIT
// The sorvel tool's command line without the board: numbers, pin lists and durations, every
// command's arguments into a request, and the one error line for each kind of bad input.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli.hpp"
#include "sorvel.h"

namespace {

using sorvel_cli::Command;
using sorvel_cli::NumberError;
using sorvel_cli::Parsed;
using sorvel_cli::Request;

// Arguments are cut at runs of whitespace with no quoting, so a case here can't pass an empty
// argument or one that holds a space. Those inputs go straight to the parsers instead, as " 1"
// does in the number table. An empty line gives an empty vector, which is how the "no command
// given" case is made.
std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> args;
    std::istringstream in(line);
    std::string a;
    while (in >> a) {
        args.push_back(a);
    }
    return args;
}

// The items go through std::to_string, so a std::uint8_t pin or byte is promoted to int and comes
// out as digits: {17, 18} gives "17,18", where streaming the elements themselves would print
// characters. An empty vector gives an empty string, so a caller that wants a visible mark for
// "none" has to supply it.
template <typename T>
std::string list(const std::vector<T>& v) {
    std::string s;
    for (const T x : v) {
        // No number converts to an empty string, so s is empty just for the first item, and that
        // is enough to leave the comma out before it.
        s += (s.empty() ? "" : ",") + std::to_string(x);
    }
    return s;
}

// The dash keeps an option that was not given apart from one given as 0: pwm with --data 0 reads
// "data 0", without it "data -".
std::string opt(const std::optional<std::uint32_t>& v) { return v ? std::to_string(*v) : "-"; }

// The fields of a request that its command uses, in one line.
std::string describe(const Request& r) {
    std::ostringstream s;
    // The suffix is added once after the switch, so a --json on either side of the command word
    // shows in the same place whichever case ran.
    const char* json = r.json ? " json" : "";
    // There is no default label. A command without a case would come out as an empty string, or as
    // just " json", so a new enumerator needs its own case here before its requests can be
    // compared.
    switch (r.command) {
        case Command::help:
            s << "help " << (r.help_topic.empty() ? "-" : r.help_topic);
            break;
        case Command::version:
            s << "version";
            break;
        case Command::pins:
            s << "pins " << sorvel_cli::header_name(r.header) << (r.all ? " all" : "");
            break;
        case Command::get:
            s << "get " << list(r.pins);
            break;
        case Command::funcs:
            // Unlike get, funcs is valid with no pins, and the dash makes that form visible:
            // "funcs" alone becomes "funcs -".
            s << "funcs " << (r.pins.empty() ? "-" : list(r.pins));
            break;
        case Command::set: {
            s << "set " << list(r.pins);
            // The words keep the order in which they were given, because the order is part of the
            // request: "dh op" and "op dh" must not compare equal.
            for (const auto w : r.words) {
                s << " " << sorvel_cli::set_word_name(w);
            }
            break;
        }
        case Command::monitor:
            // Edge and bias are printed as their enum values, so the expected strings depend on
            // the numbering: rising 0, falling 1, both 2, and for the bias 0 when not given,
            // disable 1, pull-up 2, pull-down 3. Reordering either enum changes these strings
            // although the parser still behaves the same.
            s << "monitor " << list(r.pins) << " edge " << static_cast<int>(r.edge) << " count " << r.count
              << " bias " << static_cast<int>(r.bias) << " debounce " << r.debounce_us
              << (r.realtime ? " realtime" : "");
            break;
        case Command::wait:
            // The --poll form gets a prefix of its own, so a case that expects plain "wait" fails
            // if polling is switched on by mistake. A missing timeout prints as a dash, while a
            // given one is in microseconds.
            s << (r.poll ? "wait-poll " : "wait ") << list(r.pins) << " edge " << static_cast<int>(r.edge)
              << " timeout " << (r.timeout_us ? std::to_string(*r.timeout_us) : "-") << " count " << r.count;
            break;
        case Command::timer:
            s << "timer";
            break;
        case Command::i2c_dump:
            // The braces widen the address to int without a narrowing conversion. Streamed as an
            // 8-bit value, 0x48 could come out as the letter H instead of 72.
            s << "i2c dump addr " << int{r.address};
            break;
        case Command::i2c_scan:
        case Command::i2c_get:
        case Command::i2c_set:
        case Command::i2c_transfer:
            // The four commands share one layout and each leaves out what it has no use for: scan
            // has neither address, register nor data, and transfer has an address but no register.
            // Baud, divider and the word flag close the line for all four.
            s << (r.command == Command::i2c_scan  ? "i2c scan"
                  : r.command == Command::i2c_get ? "i2c get"
                  : r.command == Command::i2c_set ? "i2c set"
                                                  : "i2c transfer");
            if (r.command != Command::i2c_scan) {
                s << " addr " << int{r.address};
            }
            if (r.command == Command::i2c_get || r.command == Command::i2c_set) {
                s << " reg " << int{r.reg};
            }
            if (r.command != Command::i2c_scan) {
                // The write part is a dash for get and for a transfer without a w: part. has_write
                // decides for transfer, so "r:4" alone reads "w - r 4", and an unexpectedly empty
                // byte list after a w: part would show as nothing at all instead of a dash.
                s << " w "
                  << (r.command == Command::i2c_get || (r.command == Command::i2c_transfer && !r.has_write)
                          ? "-"
                          : list(r.bytes))
                  << " r " << r.read_count;
            }
            // Baud and divider exclude each other on the command line, so at least one of the two
            // is a dash in a request that parsed. Both are dashes when neither was given.
            s << " baud " << opt(r.baud) << " div "
              << (r.i2c_divider ? std::to_string(*r.i2c_divider) : std::string("-"));
            s << (r.word ? " word" : "");
            break;
        case Command::spi:
            // cs is the numeric chip select: 0 and 1 as given, and 3 for --cs none. The divider
            // shown is the final one, so a --speed case checks the conversion through this field.
            s << "spi cs " << r.cs << " mode " << int{r.mode} << " div " << r.spi_divider
              << (r.cs_high ? " high" : "") << " bytes " << list(r.bytes);
            break;
        case Command::pwm:
            // Divisor, range, data and pin are printed even when absent, but frequency and duty
            // are added only when given, which keeps the lines for the plain register options
            // short. Frequency is in millihertz and duty in hundredths of a percent: 1kHz with 25%
            // ends in "freq 1000000 duty 2500".
            s << "pwm " << int{r.channel} << " divisor " << opt(r.divisor) << " range " << opt(r.range)
              << " data " << opt(r.data) << (r.markspace ? " markspace" : " balanced")
              << (r.off ? " off" : " on") << " pin " << (r.pwm_pin ? std::to_string(*r.pwm_pin) : "-")
              << (r.freq_mhz ? " freq " + std::to_string(*r.freq_mhz) : "")
              << (r.duty_bp ? " duty " + std::to_string(*r.duty_bp) : "");
            break;
    }
    return s.str() + json;
}

// ---- numbers, durations, pin lists -----------------------------------------------------------

TEST(CliNumbers, DecimalAndHexWithinTheMaximum) {
    // max is the largest value accepted, itself included. value counts only in rows whose error is
    // none; in the other rows it is a filler that the loop does not read.
    struct Case {
        const char* text;
        std::uint64_t max;
        NumberError error;
        std::uint64_t value;
    };
    // The rows fix the grammar at its edges. A leading zero does not mean octal: "017" is 17, not
    // 15. Signs and spaces are malformed and not skipped, which differs from the strtoul family. A
    // bad character wins over size, so "9999999999999999999x" is malformed although its digits
    // alone are far above 255, and the long run of nines must be reported as too big without
    // wrapping round to a small value.
    const Case cases[] = {
        {"0", 255, NumberError::none, 0},
        {"255", 255, NumberError::none, 255},
        {"0xff", 255, NumberError::none, 255},
        {"0XA5", 255, NumberError::none, 0xA5},
        {"017", 255, NumberError::none, 17},
        {"256", 255, NumberError::too_big, 0},
        {"0x100", 255, NumberError::too_big, 0},
        {"99999999999999999999999", 255, NumberError::too_big, 0},
        {"4294967295", 0xFFFFFFFF, NumberError::none, 0xFFFFFFFF},
        {"4294967296", 0xFFFFFFFF, NumberError::too_big, 0},
        {"", 255, NumberError::malformed, 0},
        {"0x", 255, NumberError::malformed, 0},
        {"12a", 255, NumberError::malformed, 0},
        {"0xfg", 255, NumberError::malformed, 0},
        {"+1", 255, NumberError::malformed, 0},
        {"-1", 255, NumberError::malformed, 0},
        {" 1", 255, NumberError::malformed, 0},
        {"1 ", 255, NumberError::malformed, 0},
        {"1.0", 255, NumberError::malformed, 0},
        {"4", 3, NumberError::too_big, 0},
        {"0x5", 3, NumberError::too_big, 0},
        {"3", 3, NumberError::none, 3},
        {"9999999999999999999x", 255, NumberError::malformed, 0},
    };
    for (const Case& c : cases) {
        // A value that no row expects is put in first. On an error parse_number must leave its
        // output alone, so the second check looks for 12345 still being there.
        std::uint64_t v = 12345;
        EXPECT_EQ(sorvel_cli::parse_number(c.text, c.max, v), c.error) << "'" << c.text << "'";
        EXPECT_EQ(v, c.error == NumberError::none ? c.value : 12345) << "'" << c.text << "'";
    }
}

// The result is a count of microseconds, or nothing when the text is not an exact, positive whole
// number of them. "0.000001" is 1, but "0.0000001" and "1.5us" are refused and not rounded.
TEST(CliNumbers, DurationsInWholeMicroseconds) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> us;
    };
    // A number without a unit counts as seconds. Hex is taken only without a fraction: "0x10ms" is
    // 16 ms, so 16000, while "0x1.5s" is refused. The upper limit is 1000000s, which is
    // 1000000000000 microseconds. The digits of the last row, with the point dropped, are exactly
    // 2^64, so a 64-bit sum of them would wrap to 0; the row makes sure that such a text is
    // refused and not taken for a small time.
    const Case cases[] = {
        {"5", 5000000},
        {"1.5s", 1500000},
        {"1.5", 1500000},
        {"250ms", 250000},
        {"0.5ms", 500},
        {"100us", 100},
        {"0.000001", 1},
        {"2.000", 2000000},
        {"0", std::nullopt},
        {"0ms", std::nullopt},
        {"", std::nullopt},
        {"s", std::nullopt},
        {"1.", 1000000},
        {".5", 500000},  // the tools' one time grammar takes both
        {"1.5us", std::nullopt},
        {"0.0000001", std::nullopt},
        {"1m", std::nullopt},
        {"-1", std::nullopt},
        {"1e3", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"0x10ms", 16000},
        {"0x1.5s", std::nullopt},
        {"1000000s", 1000000000000},
        {"1000001s", std::nullopt},
        {"18446744073.709551616s", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sorvel_cli::parse_duration_us(c.text), c.us) << "'" << c.text << "'";
    }
}

// A time needs a unit: one without is still read (as seconds, as wait has always read it), with a
// warning that says so. 0 is refused anyway.
TEST(CliNumbers, ATimeWithoutAUnitIsReadAsSecondsWithAWarning) {
    // The same flag is used for both calls on purpose. The first leaves it true, so the second
    // passes only if the parser writes false for "5s" and does not merely set the flag when a unit
    // is missing.
    bool bare = false;
    EXPECT_EQ(sorvel_cli::parse_duration_us("5", &bare), 5000000u);
    EXPECT_TRUE(bare);
    EXPECT_EQ(sorvel_cli::parse_duration_us("5s", &bare), 5000000u);
    EXPECT_FALSE(bare);
    // The same rule through the whole command line: the warning goes in its own list, the error
    // stays empty and the request is usable, with 5 seconds as 5000000. The warning quotes the
    // value as it was typed.
    const Parsed bare_timeout = sorvel_cli::parse(split("wait 17 --timeout 5"));
    EXPECT_EQ(bare_timeout.error, "");
    EXPECT_EQ(bare_timeout.warnings,
              std::vector<std::string>{"sorvel: wait: warning: --timeout '5' has no unit: read as 5s"});
    EXPECT_EQ(describe(bare_timeout.request), "wait 17 edge 2 timeout 5000000 count 1");
    const Parsed with_unit = sorvel_cli::parse(split("wait 17 --timeout 5s"));
    EXPECT_TRUE(with_unit.warnings.empty());
}

// parse_pin_list returns the error text, empty on success, and hands the pins back through its
// second argument. The text has no "sorvel: get:" in front; the error-line cases further down show
// the same messages with the command's prefix added.
TEST(CliNumbers, PinListsRangesAndTheirErrors) {
    struct Case {
        const char* text;
        const char* pins;   // on success
        const char* error;  // "" on success
    };
    // Duplicates are dropped and the first place is kept, so "4,20-22,4" gives 4,20,21,22.
    // Well-formed hex gets a message of its own, but "0x1g" is just not a number. A leading minus
    // is part of the number and not a range with an empty start, hence "-3" is out of range while
    // "20-" complains about the empty end. 256 has to be refused before it is stored: in 8 bits it
    // would become GPIO 0, a valid pin.
    const Case cases[] = {
        {"17", "17", ""},
        {"17,18", "17,18", ""},
        {"20-23", "20,21,22,23", ""},
        {"4,20-22,4", "4,20,21,22", ""},
        {"0x11", "", "pin '0x11' is not a GPIO number (GPIO numbers are decimal, 0-53)"},
        {"17,0X12", "", "pin '0X12' is not a GPIO number (GPIO numbers are decimal, 0-53)"},
        {"4-0x10", "", "pin '0x10' is not a GPIO number (GPIO numbers are decimal, 0-53)"},
        {"0x1g", "", "pin '0x1g' is not a number"},
        {"017", "17", ""},
        {"53", "53", ""},
        {"5-5", "5", ""},
        {"58", "", "pin '58' out of range 0-57"},
        {"54-57", "54,55,56,57", ""},  // the Pi 4's; the board decides once the library knows it
        {"17,60", "", "pin '60' out of range 0-57"},
        {"50-60", "", "pin '60' out of range 0-57"},
        {"23-20", "", "pin range '23-20' runs backwards"},
        {"17,", "", "pin list '17,' has an empty item"},
        {",17", "", "pin list ',17' has an empty item"},
        {"1x", "", "pin '1x' is not a number"},
        {"20-", "", "pin '' is not a number"},
        {"-3", "", "pin '-3' out of range 0-57"},
        {"256", "", "pin '256' out of range 0-57"},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> pins;
        EXPECT_EQ(sorvel_cli::parse_pin_list(c.text, pins), c.error) << c.text;
        // The pins are compared only on success. What the vector holds after an error is not fixed
        // by this test, so a caller should not read it then.
        if (*c.error == '\0') {
            EXPECT_EQ(list(pins), c.pins) << c.text;
        }
    }
}

// ---- requests ---------------------------------------------------------------------------------

struct ParseCase {
    // The words after "sorvel", cut up by split(), so neither quotes nor empty arguments work
    // here.
    const char* args;
    // What the line must give. CliParse compares it with the text from describe(), and
    // CliParseError, which shares this struct, compares it with the error line.
    const char* request;
};

// GoogleTest finds this function by argument-dependent lookup, so it has to stay in the same
// namespace as ParseCase. With it a failing case names the command line; without it the report
// would show the struct's raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << "sorvel " << c.args; }

// The fixture holds no state and only ties the parameter type to the suite. The suite's name is
// repeated in TEST_P and INSTANTIATE_TEST_SUITE_P, and the three must match.
class CliParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(CliParse, GivesTheRequest) {
    const Parsed p = sorvel_cli::parse(split(GetParam().args));
    // The error is checked first but without stopping, so a line that is wrongly refused reports
    // both the message and the request that was left behind.
    EXPECT_EQ(p.error, "");
    EXPECT_EQ(describe(p.request), GetParam().request);
}

// Some results take working out. SPI speeds divide 250 MHz and round up to an even divider: 999999
// gives just over 250, so 252, and 3815 gives about 65530.8, so 65532. An I2C word is sent low
// byte first: 0xabcd becomes 205,171. --help wins over a bad argument, as with address 0x99. A
// repeated pin is dropped even across spellings: "J8-11 17" is one pin. The test names come from
// the position in the list, so a case put in the middle renames those after it; adding at the end
// keeps them.
INSTANTIATE_TEST_SUITE_P(
    Commands, CliParse,
    ::testing::Values(
        ParseCase{"--help", "help -"}, ParseCase{"help", "help -"}, ParseCase{"help i2c", "help i2c"},
        ParseCase{"get 17 --help", "help get"}, ParseCase{"i2c get 0x99 --help", "help i2c"},
        ParseCase{"--version", "version"}, ParseCase{"pins", "pins j8"},
        ParseCase{"pins --header p1", "pins p1"},
        ParseCase{"pins --header=p1-rev1 --all", "pins p1-rev1 all"},
        ParseCase{"--json pins", "pins j8 json"}, ParseCase{"pins --json", "pins j8 json"},
        ParseCase{"get 17", "get 17"}, ParseCase{"get 17 2,3 20-21 17", "get 17,2,3,20,21"},
        ParseCase{"funcs", "funcs -"}, ParseCase{"funcs 7-11", "funcs 7,8,9,10,11"},
        ParseCase{"set 17 op dh", "set 17 op dh"}, ParseCase{"set 17,18 dh op", "set 17,18 dh op"},
        ParseCase{"set 0-2 a0 a1 a2 a3 a4 a5 pu dl ip", "set 0,1,2 a0 a1 a2 a3 a4 a5 pu dl ip"},
        ParseCase{"set 3 pd", "set 3 pd"}, ParseCase{"set 4 pn", "set 4 pn"},
        ParseCase{"set 5 dh op dl",
                  "set 5 dh op dl"},  // a pulse: levels and functions may follow each other ParseCase{"wait
                                      // 17", "wait 17 edge 2 timeout - count 1"},
        ParseCase{"wait 17,22 rising --timeout 1.5s --count 3", "wait 17,22 edge 0 timeout 1500000 count 3"},
        ParseCase{"wait 4 falling --count=0 --timeout=20ms", "wait 4 edge 1 timeout 20000 count 0"},
        ParseCase{"wait 4 both", "wait 4 edge 2 timeout - count 1"},
        ParseCase{"wait 4 --poll", "wait-poll 4 edge 2 timeout - count 1"},
        ParseCase{"monitor 17", "monitor 17 edge 2 count 0 bias 0 debounce 0"},
        ParseCase{"monitor 17,22 rising --count 5 --bias pull-up --debounce 2ms --realtime",
                  "monitor 17,22 edge 0 count 5 bias 2 debounce 2000 realtime"},
        ParseCase{"monitor 4 --bias pull-down", "monitor 4 edge 2 count 0 bias 3 debounce 0"},
        ParseCase{"monitor 4 --bias disable", "monitor 4 edge 2 count 0 bias 1 debounce 0"},
        ParseCase{"timer", "timer"}, ParseCase{"i2c scan", "i2c scan baud - div -"},
        ParseCase{"i2c scan --baud 400000", "i2c scan baud 400000 div -"},
        ParseCase{"i2c --divider 2500 scan", "i2c scan baud - div 2500"},
        ParseCase{"i2c get 0x48 0x0f", "i2c get addr 72 reg 15 w - r 1 baud - div -"},
        ParseCase{"i2c get 0x03 0 65535", "i2c get addr 3 reg 0 w - r 65535 baud - div -"},
        ParseCase{"i2c get 119 255 2 --baud=3815", "i2c get addr 119 reg 255 w - r 2 baud 3815 div -"},
        ParseCase{"i2c set 0x50 0x00 1 2 0xff", "i2c set addr 80 reg 0 w 1,2,255 r 0 baud - div -"},
        ParseCase{"i2c get 0x48 0 --word", "i2c get addr 72 reg 0 w - r 2 baud - div - word"},
        ParseCase{"i2c --word set 0x50 0x10 0xabcd",
                  "i2c set addr 80 reg 16 w 205,171 r 0 baud - div - word"},
        ParseCase{"i2c set 0x50 0x10 65535 --word", "i2c set addr 80 reg 16 w 255,255 r 0 baud - div - word"},
        ParseCase{"i2c set 0x50 0x10 1 --word", "i2c set addr 80 reg 16 w 1,0 r 0 baud - div - word"},
        ParseCase{"i2c dump 0x48", "i2c dump addr 72"},
        ParseCase{"i2c --baud 400000 dump 3", "i2c dump addr 3"},
        ParseCase{"i2c transfer 0x48 w:0x0f r:1", "i2c transfer addr 72 w 15 r 1 baud - div -"},
        ParseCase{"i2c transfer 0x50 w:0,0x10,7", "i2c transfer addr 80 w 0,16,7 r 0 baud - div -"},
        ParseCase{"i2c transfer 0x50 r:4", "i2c transfer addr 80 w - r 4 baud - div -"},
        ParseCase{"i2c transfer 0x50 w:0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15 r:1",
                  "i2c transfer addr 80 w 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15 r 1 baud - div -"},
        ParseCase{"spi 0xA5 0x5A", "spi cs 0 mode 0 div 256 bytes 165,90"},
        ParseCase{"spi --cs 1 --mode 3 --divider 65536 --cs-high 0",
                  "spi cs 1 mode 3 div 65536 high bytes 0"},
        ParseCase{"spi --cs none 1", "spi cs 3 mode 0 div 256 bytes 1"},
        ParseCase{"spi --speed 1000000 1", "spi cs 0 mode 0 div 250 bytes 1"},
        ParseCase{"spi --speed 999999 1", "spi cs 0 mode 0 div 252 bytes 1"},  // never faster than asked
        ParseCase{"spi --speed 125000000 1", "spi cs 0 mode 0 div 2 bytes 1"},
        ParseCase{"spi --speed 3815 1", "spi cs 0 mode 0 div 65532 bytes 1"},
        ParseCase{"pwm 0", "pwm 0 divisor - range - data - markspace on pin -"},
        ParseCase{"pwm 1 --divisor 16 --range 1024 --data 512 --mode balanced --pin 13",
                  "pwm 1 divisor 16 range 1024 data 512 balanced on pin 13"},
        ParseCase{"pwm 0 --off --pin 18", "pwm 0 divisor - range - data - markspace off pin 18"},
        ParseCase{"pwm 1 --pin=45 --data 0", "pwm 1 divisor - range - data 0 markspace on pin 45"},
        // Physical header pins, upper or lower case, mixed with GPIO numbers.
        ParseCase{"set 17 1 op", "set 17,1 op"}, ParseCase{"set 1 dh", "set 1 dh"},
        ParseCase{"pwm 0 --freq 1kHz --duty 25%",
                  "pwm 0 divisor - range - data - markspace on pin - freq 1000000 duty 2500"},
        ParseCase{"pwm 1 --range 100 --duty=12.5%",
                  "pwm 1 divisor - range 100 data - markspace on pin - duty 1250"},
        ParseCase{"pwm 0 --freq=50Hz", "pwm 0 divisor - range - data - markspace on pin - freq 50000"},
        ParseCase{"get J8-11", "get 17"}, ParseCase{"get j8-11,j8-3 22", "get 17,2,22"},
        ParseCase{"get J8-11 17", "get 17"}, ParseCase{"funcs P1-3,p1-26", "funcs 2,7"},
        ParseCase{"set J8-40 op dh", "set 21 op dh"}, ParseCase{"set 17 j8-13 dl", "set 17,27 dl"},
        ParseCase{"wait J8-27 rising", "wait 0 edge 0 timeout - count 1"},
        ParseCase{"monitor J8-37", "monitor 26 edge 2 count 0 bias 0 debounce 0"},
        ParseCase{"pwm 0 --pin J8-12", "pwm 0 divisor - range - data - markspace on pin 18"},
        ParseCase{"pwm 1 --pin=j8-33", "pwm 1 divisor - range - data - markspace on pin 13"}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return "case" + std::to_string(info.index); });

// ---- error lines -------------------------------------------------------------------------------

class CliParseError : public ::testing::TestWithParam<ParseCase> {};

// The whole line is compared, prefix and punctuation included, so a reworded message has to be
// changed here as well. The request that comes with an error is not looked at.
TEST_P(CliParseError, GivesOneLineNamingTheArgument) {
    const Parsed p = sorvel_cli::parse(split(GetParam().args));
    EXPECT_EQ(p.error, GetParam().request);
}

// Near misses get different lines on purpose. In "set 17 1" the 1 is read as a second pin, which
// leaves no word, so the line suggests dh or dl; in "set 17 op 1" it comes after a word and gets
// another hint, and "set 17 op 18" is told that pins come first. A minus is a number to get and
// spi, but i2c reads "-1" as an option. For i2c, option errors start with "i2c:" and argument
// errors with the subcommand, as in "i2c get:". A header name given to --pin is reported as its
// GPIO: J8-11 appears as '17'.
INSTANTIATE_TEST_SUITE_P(
    Lines, CliParseError,
    ::testing::Values(
        ParseCase{"", "sorvel: no command given (see sorvel --help)"},
        ParseCase{"frob", "sorvel: unknown command 'frob' (see sorvel --help)"},
        ParseCase{"--frob get 17", "sorvel: unknown option '--frob' (see sorvel --help)"},
        ParseCase{"--json", "sorvel: no command given (see sorvel --help)"},
        ParseCase{"help frob", "sorvel: help: unknown command 'frob'"},
        ParseCase{"pins --header p2", "sorvel: pins: --header 'p2' is not one of j8, p1, p1-rev1"},
        ParseCase{"pins --header", "sorvel: pins: --header wants a value"},
        ParseCase{"pins 17", "sorvel: pins: unexpected argument '17'"},
        ParseCase{"pins --al", "sorvel: pins: unknown option '--al'"},
        ParseCase{"get", "sorvel: get: no PIN given"},
        ParseCase{"get 58", "sorvel: get: pin '58' out of range 0-57"},
        ParseCase{"get 17 x", "sorvel: get: unexpected argument 'x'"},
        ParseCase{"get 0x1g", "sorvel: get: pin '0x1g' is not a number"},
        ParseCase{"get -1", "sorvel: get: pin '-1' out of range 0-57"},
        ParseCase{"funcs 99", "sorvel: funcs: pin '99' out of range 0-57"},
        ParseCase{"set 17", "sorvel: set: nothing to set (give ip, op, a0-a5, pu, pd, pn, dh, dl)"},
        ParseCase{"set op", "sorvel: set: no PIN given"},
        // A header's supply pins and pins it does not have, named as the user wrote them.
        ParseCase{"i2c get 0x48 0 2 --word", "sorvel: i2c get: --word reads one word: unexpected COUNT '2'"},
        ParseCase{"i2c set 0x48 0 --word", "sorvel: i2c set: no WORD given"},
        ParseCase{"i2c set 0x48 0 1 2 --word",
                  "sorvel: i2c set: --word writes one WORD: unexpected argument '2'"},
        ParseCase{"i2c set 0x48 0 0x10000 --word", "sorvel: i2c set: word '0x10000' out of range 0-65535"},
        ParseCase{"i2c scan --word", "sorvel: i2c scan: --word is for get and set"},
        ParseCase{"i2c dump 0x48 --word", "sorvel: i2c dump: --word is for get and set"},
        ParseCase{"i2c get 0x48 0 --word --word", "sorvel: i2c: --word given twice"},
        ParseCase{"pwm 0 --freq 1kHz --divisor 2",
                  "sorvel: pwm: --freq and --divisor exclude each other (--freq sets both)"},
        ParseCase{"pwm 0 --freq 1kHz --range 2",
                  "sorvel: pwm: --freq and --range exclude each other (--freq sets both)"},
        ParseCase{"pwm 0 --freq 1kHz --duty 5% --data 3",
                  "sorvel: pwm: --duty and --data exclude each other (--duty sets the data)"},
        ParseCase{"pwm 0 --duty 5%",
                  "sorvel: pwm: --duty needs --freq or --range (the duty is a part of the range)"},
        ParseCase{
            "pwm 0 --freq fast",
            "sorvel: pwm: --freq 'fast' is not a frequency (e.g. 50Hz, 1kHz, 2.5MHz; above 0, at most 1GHz)"},
        ParseCase{"pwm 0 --freq 1kHz --duty 101%",
                  "sorvel: pwm: --duty '101%' is not a duty cycle (0%-100%, e.g. 25%, 12.5%)"},
        ParseCase{"pwm 0 --freq 1kHz --duty 25",
                  "sorvel: pwm: --duty '25' is not a duty cycle (0%-100%, e.g. 25%, 12.5%)"},
        ParseCase{"i2c dump", "sorvel: i2c dump: no ADDR given"},
        ParseCase{"i2c dump 0x78", "sorvel: i2c dump: address '0x78' out of range 0x03-0x77"},
        ParseCase{"i2c dump 0x48 0", "sorvel: i2c dump: unexpected argument '0'"},
        ParseCase{"get J8-1", "sorvel: get: J8-1 is a 3.3V pin, not a GPIO"},
        ParseCase{"get 17,j8-6", "sorvel: get: J8-6 is a GND pin, not a GPIO"},
        ParseCase{"set J8-2 op", "sorvel: set: J8-2 is a 5V pin, not a GPIO"},
        ParseCase{"wait P1-25", "sorvel: wait: P1-25 is a GND pin, not a GPIO"},
        ParseCase{"pwm 0 --pin J8-9", "sorvel: pwm: J8-9 is a GND pin, not a GPIO"},
        ParseCase{"get J8-41", "sorvel: get: header pin 'J8-41' out of range 1-40"},
        ParseCase{"get J8-0", "sorvel: get: header pin 'J8-0' out of range 1-40"},
        ParseCase{"get P1-27", "sorvel: get: header pin 'P1-27' out of range 1-26"},
        ParseCase{"get J8-x", "sorvel: get: header pin 'J8-x' is not a number"},
        ParseCase{"get J8-", "sorvel: get: header pin 'J8-' is not a number"},
        ParseCase{"get J8-0x0b",
                  "sorvel: get: header pin 'J8-0x0b' is not a pin number (header pins are decimal, 1-40)"},
        ParseCase{"get J8-11,P1-3",
                  "sorvel: get: pin 'P1-3': J8 and P1 names in one command (a board has one header)"},
        ParseCase{"get J8-11 P1-3",
                  "sorvel: get: pin 'P1-3': J8 and P1 names in one command (a board has one header)"},
        ParseCase{"pwm 0 --pin J8-11",
                  "sorvel: pwm: --pin '17' has no PWM function (12, 13, 18, 19, 40, 41, 45)"},
        ParseCase{"get J9-1", "sorvel: get: unexpected argument 'J9-1'"},
        // A level written as a number: GPIO 1 or a slip for dh/dl? Refused with the word to give.
        ParseCase{
            "set 17 1",
            "sorvel: set: nothing to set: '1' is read as GPIO 1; for a level give dh (high) or dl (low)"},
        ParseCase{
            "set 17 0",
            "sorvel: set: nothing to set: '0' is read as GPIO 0; for a level give dh (high) or dl (low)"},
        ParseCase{"set 17 op 1", "sorvel: set: '1' after the words: a level is dh (high) or dl (low)"},
        ParseCase{"set 17 dh 0", "sorvel: set: '0' after the words: a level is dh (high) or dl (low)"},
        ParseCase{"set 17 op xx", "sorvel: set: unknown word 'xx' (ip, op, a0-a5, pu, pd, pn, dh, dl)"},
        ParseCase{"set 17 a6", "sorvel: set: unknown word 'a6' (ip, op, a0-a5, pu, pd, pn, dh, dl)"},
        ParseCase{"set 17 OP", "sorvel: set: unknown word 'OP' (ip, op, a0-a5, pu, pd, pn, dh, dl)"},
        ParseCase{"set 17,58 op", "sorvel: set: pin '58' out of range 0-57"},
        ParseCase{"set 17 op 18", "sorvel: set: pin '18' after the words (pins come first)"},
        ParseCase{"set 17 --force", "sorvel: set: unknown option '--force'"},
        ParseCase{"set 17 op op", "sorvel: set: 'op' given twice"},
        ParseCase{"set 17 pu dh pu", "sorvel: set: 'pu' given twice"},
        ParseCase{"set 17 pu pd", "sorvel: set: 'pd' after 'pu': one pull per set (pu, pd or pn)"},
        ParseCase{"set 17 pn pu", "sorvel: set: 'pu' after 'pn': one pull per set (pu, pd or pn)"},
        ParseCase{"set 17 pd dh op pn", "sorvel: set: 'pn' after 'pd': one pull per set (pu, pd or pn)"},
        ParseCase{"set 17 dh op dh", "sorvel: set: 'dh' given twice"},
        ParseCase{"set 0x11 op",
                  "sorvel: set: pin '0x11' is not a GPIO number (GPIO numbers are decimal, 0-53)"},
        ParseCase{"get 0x11",
                  "sorvel: get: pin '0x11' is not a GPIO number (GPIO numbers are decimal, 0-53)"},
        ParseCase{"wait 0x16",
                  "sorvel: wait: pin '0x16' is not a GPIO number (GPIO numbers are decimal, 0-53)"},
        ParseCase{"--version extra", "sorvel: --version takes no arguments: unexpected 'extra'"},
        ParseCase{"--version --json", "sorvel: --version takes no arguments: unexpected '--json'"},
        ParseCase{"--json --json pins", "sorvel: --json given twice (see sorvel --help)"},
        ParseCase{"--json pins --json", "sorvel: --json given twice (see sorvel --help)"},
        ParseCase{"pins --all --all", "sorvel: pins: --all given twice"},
        ParseCase{"pins --header p1 --header=j8", "sorvel: pins: --header given twice"},
        ParseCase{"wait 17 --timeout 1 --timeout 2", "sorvel: wait: --timeout given twice"},
        ParseCase{"wait 17 --count=1 --count 2", "sorvel: wait: --count given twice"},
        ParseCase{"i2c --baud 100000 scan --baud 400000", "sorvel: i2c: --baud given twice"},
        ParseCase{"i2c get 0x48 0 --divider 2500 --divider 2500", "sorvel: i2c: --divider given twice"},
        ParseCase{"spi --cs 0 --cs 1 1", "sorvel: spi: --cs given twice"},
        ParseCase{"spi --mode 0 --mode=3 1", "sorvel: spi: --mode given twice"},
        ParseCase{"spi --divider 2 --divider 4 1", "sorvel: spi: --divider given twice"},
        ParseCase{"spi --speed 1000000 --speed 2000000 1", "sorvel: spi: --speed given twice"},
        ParseCase{"spi --cs-high --cs-high 1", "sorvel: spi: --cs-high given twice"},
        ParseCase{"pwm 0 --range 1 --range 2", "sorvel: pwm: --range given twice"},
        ParseCase{"pwm 0 --divisor 2 --divisor 2", "sorvel: pwm: --divisor given twice"},
        ParseCase{"pwm 0 --data 1 --data=1", "sorvel: pwm: --data given twice"},
        ParseCase{"pwm 0 --mode markspace --mode balanced", "sorvel: pwm: --mode given twice"},
        ParseCase{"pwm 0 --off --off", "sorvel: pwm: --off given twice"},
        ParseCase{"pwm 0 --pin 18 --pin 18", "sorvel: pwm: --pin given twice"},
        ParseCase{"pwm 0 --pin 0x12",
                  "sorvel: pwm: --pin '0x12' is not a GPIO number (GPIO numbers are decimal)"},
        ParseCase{"wait", "sorvel: wait: no PIN given"},
        ParseCase{"monitor", "sorvel: monitor: no PIN given"},
        ParseCase{"monitor 17 --poll", "sorvel: monitor: unknown option '--poll'"},
        ParseCase{"monitor 17 --bias up",
                  "sorvel: monitor: --bias 'up' is not one of as-is, disable, pull-up, pull-down"},
        ParseCase{"wait 17 --debounce soon",
                  "sorvel: wait: --debounce 'soon' is not a duration (e.g. 1ms, 500us)"},
        ParseCase{"monitor 17 --bias pull-up --bias pull-down", "sorvel: monitor: --bias given twice"},
        ParseCase{"wait 17 up", "sorvel: wait: unknown edge 'up' (rising, falling, both)"},
        ParseCase{"wait 17 rising falling", "sorvel: wait: edge 'falling' given after another edge"},
        ParseCase{"wait 17 rising 18", "sorvel: wait: pin '18' after the edge (pins come first)"},
        ParseCase{"wait 17 --timeout 0",
                  "sorvel: wait: --timeout '0' is not a duration (e.g. 1.5s, 250ms, 100us; above 0, whole "
                  "microseconds)"},
        ParseCase{
            "wait 17 --timeout 18446744073.709551616s",
            "sorvel: wait: --timeout '18446744073.709551616s' is not a duration (e.g. 1.5s, 250ms, 100us; "
            "above 0, whole microseconds)"},
        ParseCase{"wait 17 --timeout", "sorvel: wait: --timeout wants a value"},
        ParseCase{"wait 17 --count x", "sorvel: wait: --count 'x' is not a number"},
        ParseCase{"wait 17 --count 1000000001",
                  "sorvel: wait: --count '1000000001' out of range 0-1000000000"},
        ParseCase{"timer now", "sorvel: timer: unexpected argument 'now'"},
        ParseCase{"i2c", "sorvel: i2c: no subcommand given (scan, get, set, dump, transfer)"},
        ParseCase{"i2c probe", "sorvel: i2c: unknown subcommand 'probe' (scan, get, set, dump, transfer)"},
        ParseCase{"i2c scan 0x48", "sorvel: i2c scan: unexpected argument '0x48'"},
        ParseCase{"i2c scan --baud 100", "sorvel: i2c: --baud '100' out of range 3815-1000000"},
        ParseCase{"i2c scan --baud 1000001", "sorvel: i2c: --baud '1000001' out of range 3815-1000000"},
        ParseCase{"i2c scan --divider 1", "sorvel: i2c: --divider '1' out of range 2-65535"},
        ParseCase{"i2c scan --divider 65536", "sorvel: i2c: --divider '65536' out of range 2-65535"},
        ParseCase{"i2c scan --baud 100000 --divider 2500",
                  "sorvel: i2c: --baud and --divider exclude each other"},
        ParseCase{"i2c scan --fast", "sorvel: i2c: unknown option '--fast'"},
        ParseCase{"i2c get", "sorvel: i2c get: no ADDR given"},
        ParseCase{"i2c get 0x48", "sorvel: i2c get: no REG given"},
        ParseCase{"i2c get 0x02 0", "sorvel: i2c get: address '0x02' out of range 0x03-0x77"},
        ParseCase{"i2c get 0x78 0", "sorvel: i2c get: address '0x78' out of range 0x03-0x77"},
        ParseCase{"i2c get 0x4g 0", "sorvel: i2c get: address '0x4g' is not a number"},
        ParseCase{"i2c get 0x48 256", "sorvel: i2c get: register '256' out of range 0-255"},
        ParseCase{"i2c get 0x48 0 0", "sorvel: i2c get: count '0' out of range 1-65535"},
        ParseCase{"i2c get 0x48 0 65536", "sorvel: i2c get: count '65536' out of range 1-65535"},
        ParseCase{"i2c get 0x48 0 1 2", "sorvel: i2c get: unexpected argument '2'"},
        ParseCase{"i2c set 0x48 0", "sorvel: i2c set: no BYTE given"},
        ParseCase{"i2c set 0x48 0 1 256", "sorvel: i2c set: byte '256' out of range 0-255"},
        ParseCase{"i2c set 0x48 0 1 0xZZ", "sorvel: i2c set: byte '0xZZ' is not a number"},
        ParseCase{"i2c set 0x48 0 -1", "sorvel: i2c: unknown option '-1'"},
        ParseCase{"i2c transfer 0x48",
                  "sorvel: i2c transfer: nothing to transfer (give w:BYTES, r:COUNT or both)"},
        ParseCase{"i2c transfer 0x48 w:", "sorvel: i2c transfer: write list 'w:' has an empty item"},
        ParseCase{"i2c transfer 0x48 w:1,,2", "sorvel: i2c transfer: write list 'w:1,,2' has an empty item"},
        ParseCase{"i2c transfer 0x48 w:1,300", "sorvel: i2c transfer: byte '300' out of range 0-255"},
        ParseCase{"i2c transfer 0x48 r:0", "sorvel: i2c transfer: read count '0' out of range 1-65535"},
        ParseCase{"i2c transfer 0x48 r:1 w:1",
                  "sorvel: i2c transfer: 'w:1': one w: part, before the r: part"},
        ParseCase{"i2c transfer 0x48 r:1 r:2", "sorvel: i2c transfer: 'r:2': one r: part only"},
        ParseCase{"i2c transfer 0x48 x:1",
                  "sorvel: i2c transfer: unexpected argument 'x:1' (w:BYTE,BYTE... or r:COUNT)"},
        ParseCase{"i2c transfer 0x48 w:0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16 r:1",
                  "sorvel: i2c transfer: at most 16 bytes can be written before a read (17 given)"},
        ParseCase{"i2c transfer 0x7f r:1", "sorvel: i2c transfer: address '0x7f' out of range 0x03-0x77"},
        ParseCase{"spi", "sorvel: spi: no BYTE given"},
        ParseCase{"spi 256", "sorvel: spi: byte '256' out of range 0-255"},
        ParseCase{"spi 0x1FF", "sorvel: spi: byte '0x1FF' out of range 0-255"},
        ParseCase{"spi -1", "sorvel: spi: byte '-1' out of range 0-255"},
        ParseCase{"spi 1 two", "sorvel: spi: unexpected argument 'two'"},
        ParseCase{"spi --cs 2 1", "sorvel: spi: --cs '2' is not one of 0, 1, none"},
        ParseCase{"spi --mode 4 1", "sorvel: spi: --mode '4' out of range 0-3"},
        ParseCase{"spi --divider 3 1", "sorvel: spi: --divider '3' is odd (the divider is even, 2-65536)"},
        ParseCase{"spi --divider 0 1", "sorvel: spi: --divider '0' out of range 2-65536"},
        ParseCase{"spi --divider 65538 1", "sorvel: spi: --divider '65538' out of range 2-65536"},
        ParseCase{"spi --speed 3814 1", "sorvel: spi: --speed '3814' out of range 3815-125000000"},
        ParseCase{"spi --speed 1000000 --divider 250 1",
                  "sorvel: spi: --divider and --speed exclude each other"},
        ParseCase{"spi --cs none --cs-high 1", "sorvel: spi: --cs-high needs a chip select (--cs 0 or 1)"},
        ParseCase{"spi --mode", "sorvel: spi: --mode wants a value"},
        ParseCase{"pwm", "sorvel: pwm: no CHANNEL given (0 or 1)"},
        ParseCase{"pwm 2", "sorvel: pwm: channel '2' out of range 0-1"},
        ParseCase{"pwm 0 1", "sorvel: pwm: unexpected argument '1'"},
        ParseCase{"pwm 0 --divisor 0", "sorvel: pwm: --divisor '0' out of range 1-4095"},
        ParseCase{"pwm 0 --divisor 4096", "sorvel: pwm: --divisor '4096' out of range 1-4095"},
        ParseCase{"pwm 0 --range 0", "sorvel: pwm: --range '0' out of range 1-4294967295"},
        ParseCase{"pwm 0 --data 4294967296", "sorvel: pwm: --data '4294967296' out of range 0-4294967295"},
        ParseCase{"pwm 0 --mode fast", "sorvel: pwm: --mode 'fast' is not one of markspace, balanced"},
        ParseCase{"pwm 0 --pin 17",
                  "sorvel: pwm: --pin '17' has no PWM function (12, 13, 18, 19, 40, 41, 45)"},
        ParseCase{"pwm 0 --pin 13", "sorvel: pwm: --pin '13' is a pin of channel 1 (channel 0: 12, 18, 40)"},
        ParseCase{"pwm 1 --pin 18",
                  "sorvel: pwm: --pin '18' is a pin of channel 0 (channel 1: 13, 19, 41, 45)"},
        ParseCase{"pwm 0 --pin 300", "sorvel: pwm: --pin '300' out of range 12, 13, 18, 19, 40, 41, 45"}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return "case" + std::to_string(info.index); });

// ---- output pieces -------------------------------------------------------------------------------

TEST(CliOutput, FunctionNamesWithTheAlternateSignal) {
    // key is the short name of the function alone. text is the form for people, which adds the
    // signal that the pin carries in that function when there is one.
    struct Case {
        unsigned gpio;
        std::uint8_t fsel;
        const char* key;
        const char* text;
    };
    // The fsel codes do not follow the ALT numbers: 4, 6 and 7 are ALT0, ALT2 and ALT3, while 3 is
    // ALT4 and 2 is ALT5. Where a pin has no signal for the function, as GPIO 53 in ALT0, the text
    // ends after the ALT name with no trailing space.
    const Case cases[] = {
        {17, 0, "input", "input"},          {17, 1, "output", "output"},
        {10, 4, "alt0", "ALT0 SPI0_MOSI"},  {18, 2, "alt5", "ALT5 PWM0"},
        {2, 4, "alt0", "ALT0 SDA1"},        {2, 6, "alt2", "ALT2"},  // reserved: no signal
        {16, 3, "alt4", "ALT4 SPI1_CE2_N"}, {45, 4, "alt0", "ALT0 PWM1"},
        {22, 7, "alt3", "ALT3 SD1_CLK"},    {53, 4, "alt0", "ALT0"},
    };
    for (const Case& c : cases) {
        // function_key gives a C string, so the characters have to be compared; a plain EXPECT_EQ
        // would compare two pointers.
        EXPECT_STREQ(sorvel_cli::function_key(c.fsel), c.key) << c.gpio;
        EXPECT_EQ(sorvel_cli::function_text(c.gpio, c.fsel), c.text) << c.gpio;
    }
}

// Every PWM pin's alternate function names the channel the tool gives it.
TEST(CliOutput, PwmPinsShowTheirChannelInTheirPwmFunction) {
    // All GPIOs are walked and not a fixed list, so a pin that gains a PWM channel later is
    // checked without a change here. The test ties three lookups together: the pin's channel, the
    // pin's alternate function and the signal name for that function.
    for (unsigned gpio = 0; gpio < sorvel_cli::kGpioCount; ++gpio) {
        const int ch = sorvel_cli::pwm_pin_channel(gpio);
        // A negative channel means that the pin has no PWM function, so there is no signal to
        // compare.
        if (ch < 0) {
            continue;
        }
        const char* signal = sorvel_cli::alt_signal(gpio, sorvel_cli::pwm_pin_alt(gpio));
        // This has to be an ASSERT: the next line builds a std::string from the pointer, which is
        // undefined for null.
        ASSERT_NE(signal, nullptr) << gpio;
        // GPIO 18, for example, is on channel 0 and reaches it through ALT5, so the signal must
        // read "PWM0"; GPIO 45 is on channel 1 and must read "PWM1" in ALT0.
        EXPECT_EQ(std::string(signal), "PWM" + std::to_string(ch)) << gpio;
    }
}

// A spot check with the numbers written out by hand. The next test compares the whole tables with
// the library's constants.
TEST(CliOutput, HeadersMapPhysicalPinsToGpios) {
    struct Case {
        sorvel_cli::Header header;
        std::size_t size;
        unsigned pin;
        int gpio;
    };
    // size is the number of pins on the header, and -1 as the GPIO stands for a supply pin, such
    // as J8 pin 1. The p1-rev1 rows pick the pins where the first layout differs: pin 3 is GPIO 0
    // and not 2, and pin 13 is GPIO 21 and not 27. Pin 11 is there as one that did not move.
    const Case cases[] = {
        {sorvel_cli::Header::j8, 40, 3, 2},        {sorvel_cli::Header::j8, 40, 13, 27},
        {sorvel_cli::Header::j8, 40, 40, 21},      {sorvel_cli::Header::j8, 40, 1, -1},
        {sorvel_cli::Header::p1, 26, 3, 2},        {sorvel_cli::Header::p1, 26, 26, 7},
        {sorvel_cli::Header::p1_rev1, 26, 3, 0},   {sorvel_cli::Header::p1_rev1, 26, 5, 1},
        {sorvel_cli::Header::p1_rev1, 26, 13, 21}, {sorvel_cli::Header::p1_rev1, 26, 11, 17},
    };
    for (const Case& c : cases) {
        const auto pins = sorvel_cli::header_pins(c.header);
        // The size is asserted before the table is indexed, so a table that is too short ends the
        // test here instead of being read past its end.
        ASSERT_EQ(pins.size(), c.size);
        // Physical pins count from 1 and the table from 0. This check holds the rule that entry
        // pin - 1 describes that same pin, so the table must list the supply pins too and stay in
        // pin order.
        EXPECT_EQ(pins[c.pin - 1].pin, c.pin);
        EXPECT_EQ(pins[c.pin - 1].gpio, c.gpio) << sorvel_cli::header_name(c.header) << " pin " << c.pin;
    }
}

// The tool's header tables agree with the library's names for the header pins, and every other
// pin of a header is a supply pin.
TEST(CliOutput, HeaderTablesAgreeWithTheLibrarysPinNames) {
    // One header pin for which the library has a constant, with that constant's value as the GPIO.
    struct Named {
        unsigned pin;
        int gpio;
    };
    struct Case {
        sorvel_cli::Header header;
        std::vector<Named> named;
    };
    // Only the pins that are GPIOs are listed. A pin left out here is taken to be a supply pin, so
    // a missing row fails the test as surely as a wrong one.
    const Case cases[] = {
        {sorvel_cli::Header::j8,
         {{3, RPI_GPIO_J8_03},  {5, RPI_GPIO_J8_05},  {7, RPI_GPIO_J8_07},  {8, RPI_GPIO_J8_08},
          {10, RPI_GPIO_J8_10}, {11, RPI_GPIO_J8_11}, {12, RPI_GPIO_J8_12}, {13, RPI_GPIO_J8_13},
          {15, RPI_GPIO_J8_15}, {16, RPI_GPIO_J8_16}, {18, RPI_GPIO_J8_18}, {19, RPI_GPIO_J8_19},
          {21, RPI_GPIO_J8_21}, {22, RPI_GPIO_J8_22}, {23, RPI_GPIO_J8_23}, {24, RPI_GPIO_J8_24},
          {26, RPI_GPIO_J8_26}, {27, RPI_GPIO_J8_27}, {28, RPI_GPIO_J8_28}, {29, RPI_GPIO_J8_29},
          {31, RPI_GPIO_J8_31}, {32, RPI_GPIO_J8_32}, {33, RPI_GPIO_J8_33}, {35, RPI_GPIO_J8_35},
          {36, RPI_GPIO_J8_36}, {37, RPI_GPIO_J8_37}, {38, RPI_GPIO_J8_38}, {40, RPI_GPIO_J8_40}}},
        {sorvel_cli::Header::p1,
         {{3, RPI_V2_GPIO_P1_03},
          {5, RPI_V2_GPIO_P1_05},
          {7, RPI_V2_GPIO_P1_07},
          {8, RPI_V2_GPIO_P1_08},
          {10, RPI_V2_GPIO_P1_10},
          {11, RPI_V2_GPIO_P1_11},
          {12, RPI_V2_GPIO_P1_12},
          {13, RPI_V2_GPIO_P1_13},
          {15, RPI_V2_GPIO_P1_15},
          {16, RPI_V2_GPIO_P1_16},
          {18, RPI_V2_GPIO_P1_18},
          {19, RPI_V2_GPIO_P1_19},
          {21, RPI_V2_GPIO_P1_21},
          {22, RPI_V2_GPIO_P1_22},
          {23, RPI_V2_GPIO_P1_23},
          {24, RPI_V2_GPIO_P1_24},
          {26, RPI_V2_GPIO_P1_26}}},
        {sorvel_cli::Header::p1_rev1,
         {{3, RPI_GPIO_P1_03},
          {5, RPI_GPIO_P1_05},
          {7, RPI_GPIO_P1_07},
          {8, RPI_GPIO_P1_08},
          {10, RPI_GPIO_P1_10},
          {11, RPI_GPIO_P1_11},
          {12, RPI_GPIO_P1_12},
          {13, RPI_GPIO_P1_13},
          {15, RPI_GPIO_P1_15},
          {16, RPI_GPIO_P1_16},
          {18, RPI_GPIO_P1_18},
          {19, RPI_GPIO_P1_19},
          {21, RPI_GPIO_P1_21},
          {22, RPI_GPIO_P1_22},
          {23, RPI_GPIO_P1_23},
          {24, RPI_GPIO_P1_24},
          {26, RPI_GPIO_P1_26}}},
    };
    for (const Case& c : cases) {
        const auto pins = sorvel_cli::header_pins(c.header);
        // Counts the entries that the tool's table marks as GPIOs, for the comparison after the
        // loop.
        std::size_t gpios = 0;
        for (const auto& h : pins) {
            // A supply pin must have a name, because it has no GPIO number to show; "J8-1 is a
            // 3.3V pin, not a GPIO" is the kind of line that needs one.
            if (h.gpio < 0) {
                EXPECT_NE(h.name, nullptr) << h.pin;
                continue;
            }
            ++gpios;
            // Looks the table's pin up in the library's list. A GPIO in the table that the library
            // does not name leaves this false and fails below.
            bool found = false;
            for (const Named& n : c.named) {
                if (n.pin == h.pin) {
                    EXPECT_EQ(h.gpio, n.gpio) << sorvel_cli::header_name(c.header) << " pin " << h.pin;
                    found = true;
                }
            }
            EXPECT_TRUE(found) << sorvel_cli::header_name(c.header) << " pin " << h.pin;
        }
        // The check in the other direction. If the table wrongly marked J8 pin 40 as a supply pin,
        // the loop would skip it without looking it up, but the count would be 27 against the 28
        // names.
        EXPECT_EQ(gpios, c.named.size()) << sorvel_cli::header_name(c.header);
    }
}

// A cell shows its address in hex when a device answered and "--" when none did. Addresses below
// 08 are left blank, three spaces a cell, so that the columns still line up with the heading, and
// the last row stops after 77. The three addresses passed in are the first and the last cell of
// the grid and one in the middle.
TEST(CliOutput, ScanGridInTheUsualLayout) {
    EXPECT_EQ(sorvel_cli::scan_grid({0x08, 0x48, 0x77}),
              "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f\n"
              "00:                         08 -- -- -- -- -- -- --\n"
              "10: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- --\n"
              "20: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- --\n"
              "30: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- --\n"
              "40: -- -- -- -- -- -- -- -- 48 -- -- -- -- -- -- --\n"
              "50: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- --\n"
              "60: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- --\n"
              "70: -- -- -- -- -- -- -- 77\n");
}

// Frequencies and duty cycles as written, and the clock that gives a frequency: the smallest
// divisor (the finest duty) with the nearest range that fits 32 bits.
TEST(CliNumbers, FrequenciesDutiesAndThePwmClock) {
    // The values are in millihertz, so 0.001Hz is 1 and anything finer is refused. A number alone
    // is in hertz. The letters may be in upper or lower case, as in "1.5KHZ", except that "2mHz"
    // is refused and not read as mega. G is not a unit here, although the same frequency written
    // as 1000MHz is accepted and is the upper limit. Unlike a duration, "1.kHz" needs a digit
    // after the point.
    const struct {
        const char* text;
        std::optional<std::uint64_t> mhz;
    } freqs[] = {{"1000", 1000000},          {"50Hz", 50000},
                 {"1kHz", 1000000},          {"1.5KHZ", 1500000},
                 {"2MHz", 2000000000},       {"0.001Hz", 1},
                 {"1GHz", std::nullopt},     {"1000MHz", 1000000000000},
                 {"1001MHz", std::nullopt},  {"0", std::nullopt},
                 {"0.0001Hz", std::nullopt}, {"1.kHz", std::nullopt},
                 {"kHz", std::nullopt},      {"-1Hz", std::nullopt},
                 {"2mHz", std::nullopt},     {"", std::nullopt}};
    for (const auto& f : freqs) {
        EXPECT_EQ(sorvel_cli::parse_frequency_mhz(f.text), f.mhz) << f.text;
    }
    // The values are in hundredths of a percent, so 100% is 10000 and two decimals are the finest
    // step: "33.33%" fits, "33.333%" does not. The percent sign is required, and 0% is a valid
    // duty although a frequency of 0 is not valid.
    const struct {
        const char* text;
        std::optional<std::uint32_t> bp;
    } duties[] = {{"25%", 2500},
                  {"0%", 0},
                  {"100%", 10000},
                  {"12.5%", 1250},
                  {"33.33%", 3333},
                  {"33.333%", std::nullopt},
                  {"100.01%", std::nullopt},
                  {"25", std::nullopt},
                  {"%", std::nullopt}};
    for (const auto& d : duties) {
        EXPECT_EQ(sorvel_cli::parse_duty_bp(d.text), d.bp) << d.text;
    }
    // The oscillator is in hertz and the wanted frequency in millihertz. 19.2 MHz for 7 MHz is
    // 2.74, so range 3. For 1 mHz the product is 19200000000; divided by 4 it is still above 32
    // bits, by 5 it is 3840000000, which fits. With 54 MHz the first divisor that fits is 13, and
    // 4153846153.8 rounds to 4153846154. A range below 2 is refused, so 9.6 MHz is the fastest
    // from 19.2 MHz and one hertz more fails.
    const struct {
        std::uint32_t osc;
        std::uint64_t mhz;
        bool ok;
        std::uint32_t divisor;
        std::uint32_t range;
    } clocks[] = {
        {19200000, 1000000, true, 1, 19200}, {54000000, 1000000, true, 1, 54000},
        {19200000, 9600000000, true, 1, 2},  {19200000, 9600001000, false, 0, 0},
        {19200000, 7000000000, true, 1, 3},  {19200000, 7000, true, 1, 2742857},
        {19200000, 1, true, 5, 3840000000},  {54000000, 1, true, 13, 4153846154},
    };
    for (const auto& c : clocks) {
        std::uint32_t divisor = 0;
        std::uint32_t range = 0;
        EXPECT_EQ(sorvel_cli::pwm_clock_for(c.osc, c.mhz, divisor, range), c.ok) << c.osc << " " << c.mhz;
        // Divisor and range are compared only when a clock was found. The zeros in the refused row
        // are fillers, and nothing is said about what the outputs hold then.
        if (c.ok) {
            EXPECT_EQ(divisor, c.divisor) << c.osc << " " << c.mhz;
            EXPECT_EQ(range, c.range) << c.osc << " " << c.mhz;
        }
    }
    // hz_text takes millihertz and drops the zeros at the end of the fraction, and the point with
    // them when nothing is left: 500 becomes "0.5 Hz" and not "0.500 Hz".
    EXPECT_EQ(sorvel_cli::hz_text(1000000), "1000 Hz");
    EXPECT_EQ(sorvel_cli::hz_text(500), "0.5 Hz");
    EXPECT_EQ(sorvel_cli::hz_text(7000259), "7000.259 Hz");
}

// i2cdump's layout: XX and X for a register not acknowledged, '.' for 0x00 and 0xff, '?' for the
// other bytes that are not printable ASCII.
TEST(CliOutput, DumpTableInI2cdumpsLayout) {
    // There is one entry for each register, as int so that -1 can mean "not acknowledged" next to
    // the full byte range 0 to 255.
    std::vector<int> regs(256, 0);
    // The first row gets one example of each kind of cell: a control byte, a letter, 0xff, 0x7f,
    // and the space and the tilde, which are the two ends of printable ASCII. Registers 06 to 0e
    // stay 0 and give nine dots.
    regs[0x00] = 0x19;
    regs[0x01] = 'A';
    regs[0x02] = 0xff;
    regs[0x03] = 0x7f;
    regs[0x04] = ' ';
    regs[0x05] = '~';
    regs[0x0f] = -1;
    for (unsigned i = 0xf0; i < 0x100; ++i) {
        regs[i] = -1;
    }
    const std::string t = sorvel_cli::dump_table(regs);
    // The inner find stops at the end of the heading and the outer one at the end of the next
    // line, so the piece compared is the heading and row 00 with both line breaks.
    EXPECT_EQ(t.substr(0, t.find('\n', t.find('\n') + 1) + 1),
              "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f    0123456789abcdef\n"
              "00: 19 41 ff 7f 20 7e 00 00 00 00 00 00 00 00 00 XX    ?A.? ~.........X\n");
    // 72 is the length of a row: 4 for "f0: ", 47 for sixteen cells with spaces between them, 4
    // spaces, 16 characters and the line break. A change to the layout has to change this number
    // too.
    EXPECT_EQ(t.substr(t.size() - 72),
              "f0: XX XX XX XX XX XX XX XX XX XX XX XX XX XX XX XX    XXXXXXXXXXXXXXXX\n");
    // One heading and sixteen rows, each ended by a line break, the last one included.
    EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 17);
}

TEST(CliOutput, EveryCommandHasItsOwnUsage) {
    // An empty name asks for the general help, which lists the commands; a command's name asks for
    // that command's own text.
    const std::string overview = sorvel_cli::usage("");
    for (const char* c : {"pins", "get", "set", "funcs", "wait", "i2c", "spi", "pwm", "timer"}) {
        const std::string u = sorvel_cli::usage(c);
        // rfind with position 0 can match only at the very start, so this is a "starts with" test
        // and does not search the rest of the text.
        EXPECT_EQ(u.rfind(std::string("usage: sorvel ") + c, 0), 0u) << c;
        // The two spaces in front tie the match to an indented entry of the list, so a command
        // word that merely occurs inside a sentence after a single space does not count.
        EXPECT_NE(overview.find(std::string("  ") + c), std::string::npos) << c;
    }
}

// The manual page against the command table: each command in the synopsis and under COMMANDS,
// and each option its usage names.
TEST(CliOutput, TheManualPageDocumentsEveryCommandAndItsOptions) {
    // SORVEL_SOURCE_DIR is joined to the path as a neighbouring string literal, so the build has
    // to define it with its quotes. The page is read from the source tree, which must be there
    // when the test runs.
    std::ifstream in(SORVEL_SOURCE_DIR "/docs/man/sorvel.1");
    ASSERT_TRUE(in) << "docs/man/sorvel.1";
    // The extra parentheses round the first iterator are needed: without them the line would
    // declare a function named page and not a string.
    std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only the backslash is erased, so at then points to the dash and the search goes on from
    // there. "\-\-json" becomes "--json", the form in which the usage texts and the patterns below
    // write options.
    for (std::size_t at = page.find("\\-"); at != std::string::npos; at = page.find("\\-", at)) {
        page.erase(at, 1);  // groff's \- is a plain '-' here
    }
    const std::size_t commands = page.find(".SH COMMANDS");
    // The offset is used in substr below, which throws for npos, so a page without this heading
    // has to end the test here.
    ASSERT_NE(commands, std::string::npos);
    // Matches a long option up to the first character that cannot belong to its name, so a value
    // written after a space or "=" is left out: "--header=j8" gives "--header".
    const std::regex option("--[a-z][a-z0-9-]*");
    for (const sorvel_cli::CommandWord& w : sorvel_cli::command_words()) {
        const std::string name(w.name);
        // The character after the name must be a space or a line break, so a longer word that
        // starts the same way does not pass. The name goes into the pattern as it stands, so a
        // command name with regex characters in it would need escaping.
        const std::regex synopsis("\n\\.B sorvel " + name + "[ \n]");
        EXPECT_TRUE(std::regex_search(page.substr(0, commands), synopsis)) << name << " in the synopsis";
        const std::regex entry("\n\\.B[IR]? \"?" + name + "[ \"\n]");  // .B get, .BI "i2c get" ...
        EXPECT_TRUE(std::regex_search(page.substr(commands), entry)) << name << " under COMMANDS";
        // The iterators below point into this string, so it has to be a named copy that lives as
        // long as the loop.
        const std::string usage = w.usage;
        // A default-constructed sregex_iterator is the end marker, so the second variable needs no
        // arguments. An option that the usage names more than once is simply looked up again.
        for (std::sregex_iterator m(usage.begin(), usage.end(), option), end; m != end; ++m) {
            EXPECT_NE(page.find(m->str()), std::string::npos) << name << ": " << m->str();
        }
    }
}

// The synopsis against each command's own usage lines (the lines of `sorvel NAME --help` before
// its description): every form of the command and every option they name but --json (which the
// synopsis gives once, for every command) is in the synopsis' entries for that command.
TEST(CliOutput, TheSynopsisShowsEveryFormAndOptionOfTheUsage) {
    std::ifstream in(SORVEL_SOURCE_DIR "/docs/man/sorvel.1");
    ASSERT_TRUE(in) << "docs/man/sorvel.1";
    std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The same unescaping as in the test before, so that options in the page can be found as they
    // are typed.
    for (std::size_t at = page.find("\\-"); at != std::string::npos; at = page.find("\\-", at)) {
        page.erase(at, 1);
    }
    // The part up to DESCRIPTION keeps the later sections out, so an option explained there but
    // missing from the synopsis still fails. If the heading were absent, find would give npos and
    // substr would take the whole page.
    const std::string synopsis = page.substr(0, page.find(".SH DESCRIPTION"));
    // form takes the command and, if a lower-case word follows, that word as well. "sorvel i2c get
    // ADDR" gives "sorvel i2c get", but "sorvel get PIN" gives only "sorvel get", since an
    // upper-case placeholder does not match the second part.
    const std::regex option("--[a-z][a-z0-9-]*"), form("sorvel ([a-z0-9]+)( [a-z]+)?");
    for (const sorvel_cli::CommandWord& w : sorvel_cli::command_words()) {
        const std::string name(w.name);
        std::string entries;  // the synopsis' ".B sorvel NAME..." entries, each up to its .br
        // Collects the entries one after another, since a command such as i2c can have several.
        // The search goes on one character after the last hit, so the loop moves forward. An entry
        // with no .br behind it runs to the end of the synopsis, because substr cuts a count that
        // is too large.
        for (std::size_t at = synopsis.find("\n.B sorvel " + name); at != std::string::npos;
             at = synopsis.find("\n.B sorvel " + name, at + 1)) {
            entries += synopsis.substr(at, synopsis.find("\n.br", at) - at);
        }
        std::istringstream help(sorvel_cli::usage(name));
        std::string lines, line;
        // The first line is taken whatever it looks like, and later ones only while they start
        // with a space. The first blank or unindented line ends the usage part, so options that
        // are mentioned only in the description are not asked of the synopsis.
        while (std::getline(help, line) && (lines.empty() || line.rfind(' ', 0) == 0)) {
            // getline removes the line break and this puts it back, which keeps the form pattern
            // from joining the end of one line to the start of the next. It also makes lines
            // non-empty after the first pass, and the loop condition relies on that.
            lines += line + "\n";
        }
        for (std::sregex_iterator m(lines.begin(), lines.end(), form), end; m != end; ++m) {
            // The text must follow ".B " directly, so the form has to start an entry and does not
            // count when it is only mentioned inside another one.
            EXPECT_NE(entries.find(".B " + m->str()), std::string::npos) << m->str();
        }
        for (std::sregex_iterator m(lines.begin(), lines.end(), option), end; m != end; ++m) {
            // The exception is needed because the usage lines may name --json while the synopsis
            // does not repeat it in each command's entries.
            if (m->str() != "--json") {
                EXPECT_NE(entries.find(m->str()), std::string::npos) << name << ": " << m->str();
            }
        }
    }
}

}  // namespace
