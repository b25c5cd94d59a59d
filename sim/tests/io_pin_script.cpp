// SPDX-License-Identifier: MIT
// Pin scripts: the time units, the parser and its errors, and scheduling on the GPIO pins.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sorvel_sim/clock.hpp"
#include "sorvel_sim/io/pin_script.hpp"
#include "sorvel_sim/io/time_units.hpp"
#include "sorvel_sim/io/vcd.hpp"
#include "sorvel_sim/models/gpio.hpp"
#include "sorvel_sim/models/pwm.hpp"

namespace sorvel_sim {
namespace {

// ---- pin scripts -------------------------------------------------------------------------------

TEST(PinScriptTest, TimeFieldUnits) {
    // Plain numbers count as microseconds, so "250" and "250us" both give 250,000 ns. Fractions
    // are accepted when they come out as whole nanoseconds: 0.001 us is exactly 1. Hex works for
    // integers, 0x200 us being 512 us. The last entry is 2^64 - 1 ns, the top of the range.
    const std::vector<std::pair<std::string, Time>> cases = {
        {"0", 0},
        {"250", 250 * kMicrosecond},
        {"250us", 250 * kMicrosecond},
        {"1.5ms", 1500 * kMicrosecond},
        {"2s", 2000 * kMillisecond},
        {"7ns", 7},
        {"0.001us", 1},
        {".5ms", 500 * kMicrosecond},
        {"3.ms", 3 * kMillisecond},
        {"0x200us", 512 * kMicrosecond},
        {"18446744073.709551615s", ~Time{0}},  // the last 64-bit nanosecond
    };
    for (const auto& [field, ns] : cases) {
        EXPECT_EQ(parse_script_time(field), ns) << field;
    }
    // These fail for different reasons: no digits, a space before the unit, an unknown unit, a
    // value finer than a nanosecond (1.0001 us is 1000.1 ns), a hex fraction, or overflow.
    // 18446744073.709551616 s is 2^64 ns, one more than the largest value accepted above.
    for (const char* bad :
         {"", "ms", "1.5", "x1", "1 ms", "1min", "0.5ns", "1.0001us", "99999999999999999999",
          "18446744073.709551616s", "18446744073709551.616ms", "0x1.5ms"}) {
        if (std::string(bad) == "1.5") {
            EXPECT_EQ(parse_script_time(bad), 1500u);  // 1.5 us is a whole number of ns
            continue;
        }
        EXPECT_THROW((void)parse_script_time(bad), std::invalid_argument) << bad;
    }
}

// The first line with a time but no unit is kept for the warning; 0 and times with units are not.
TEST(PinScriptTest, TheFirstTimeWithoutAUnitIsNamed) {
    // Lines are numbered from 1, and 0 means that no bare time was found.
    struct Case {
        const char* text;
        std::size_t line;
    };
    const Case cases[] = {
        {"0 17 1\n1ms 17 0\n", 0},
        {"0 17 1\n1ms 17 0\n250 17 1\n400 17 0\n", 3},
        {"# c\nevery 1ms for 4ms: 22 toggle\n2 every 1ms for 4ms: 22 toggle\n", 3},
        {"every 1 for 4ms: 22 toggle\n", 1},
        {"1ms adc0.ch3 5\n2 adc0.ch3 6\n", 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PinScript::parse(c.text).bare_time_line(), c.line) << c.text;
    }
}

TEST(PinScriptTest, ParsesEventsCommentsAndBlankLines) {
    const PinScript script = PinScript::parse(
        "# button presses\n"
        "100 17 1\n"
        "\n"
        "  1.5ms\t17 0   # release\n"
        "2s 4 high\n"
        "50 4 low\r\n");
    const auto& ev = script.events();
    // Comment and blank lines yield no events. The 50 us line stays last although its time is the
    // earliest, so events() keeps the order of the script and doesn't sort.
    ASSERT_EQ(ev.size(), 4u);
    EXPECT_EQ(ev[0].time, 100 * kMicrosecond);
    EXPECT_EQ(ev[0].pin, 17u);
    EXPECT_TRUE(ev[0].level);
    EXPECT_EQ(ev[1].time, 1500 * kMicrosecond);
    EXPECT_FALSE(ev[1].level);
    EXPECT_EQ(ev[2].time, 2000 * kMillisecond);
    EXPECT_EQ(ev[3].pin, 4u);
    EXPECT_FALSE(ev[3].level);
}

TEST(PinScriptTest, TimeUnitsAreTheDumpReadersToo) {
    // The test asks for agreement, not for a fixed list: each unit goes through the script parser,
    // the dump reader and ns_per_unit(), and the three must accept or refuse it together. A unit
    // added to one of them alone fails here.
    for (const char* unit : {"ns", "us", "ms", "s", "ps", "min", "US"}) {
        SCOPED_TRACE(unit);
        bool script_ok = true;
        try {
            (void)parse_script_time(std::string("3") + unit);
        } catch (const std::invalid_argument&) {
            script_ok = false;
        }
        bool dump_ok = true;
        try {
            (void)parse_vcd(std::string("$timescale 3") + unit + " $end\n$enddefinitions $end\n");
        } catch (const std::exception&) {
            dump_ok = false;
        }
        EXPECT_EQ(script_ok, dump_ok);
        EXPECT_EQ(script_ok, ns_per_unit(unit).has_value());
    }
}

TEST(PinScriptTest, ErrorsNameTheLine) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"100 17\n", "line 1: expected \"TIME PIN LEVEL\", found 2 fields"},
        {"# ok\n100 60 1\n", "line 2: pin 60 out of range 0-53"},
        {"\n\n100 17 2\n", "line 3: bad level '2' (0, 1, low, high or z)"},
        {"1min 17 1\n", "line 1: bad time '1min': unknown time unit 'min' (ns, us, ms or s)"},
        {"100 x 1\n", "line 1: bad pin 'x'"},
        {"100 17 1 extra\n", "line 1: expected \"TIME PIN LEVEL\", found 4 fields"},
        {"-5 17 1\n", "line 1: bad time '-5': time must start with a number"},
    };
    for (const auto& [text, message] : cases) {
        try {
            (void)PinScript::parse(text);
            // Reached only when parse() returns without throwing. ADD_FAILURE records the miss and
            // lets the loop go on to the remaining cases.
            ADD_FAILURE() << "no error for: " << text;
        } catch (const PinScriptError& e) {
            EXPECT_EQ(std::string(e.what()), message);
            EXPECT_GT(e.line(), 0u);
        }
    }
    // A file that can't be opened gives the same exception type as a bad line, so a caller needs
    // one handler for both.
    EXPECT_THROW((void)PinScript::load("/nonexistent-dir/script.txt"), PinScriptError);
}

// The Pi 4's SoC has 58 GPIOs: its scripts and dumps name pins 54-57, which the others lack.
TEST(PinScriptTest, PinsFollowTheBoardsGpioCount) {
    const char* text = "1ms 57 1\nevery 1ms for 2ms: 56 toggle\n";
    // The single event on pin 57 and the two toggles that 1 ms steps give over 2 ms make three.
    EXPECT_EQ(PinScript::parse(text, 58).events().size(), 3u);
    // With no count given the limit is 54 pins. The two line forms word the same refusal
    // differently, and both wordings are pinned here.
    const std::pair<const char*, const char*> refused[] = {
        {"1ms 57 1\n", "line 1: pin 57 out of range 0-53"},
        {"every 1ms for 2ms: 56 toggle\n", "line 1: bad pin '56' (0-53)"},
    };
    for (const auto& [t, message] : refused) {
        try {
            (void)PinScript::parse(t);
            ADD_FAILURE() << "no error for: " << t;
        } catch (const PinScriptError& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
    // A count of 58 allows pins 0 to 57, so 58 is the first number refused.
    try {
        (void)PinScript::parse("1ms 58 1\n", 58);
        ADD_FAILURE() << "pin 58 taken";
    } catch (const PinScriptError& e) {
        EXPECT_EQ(std::string(e.what()), "line 1: pin 58 out of range 0-57");
    }
    const std::string dump =
        "$timescale 1us $end\n$scope module soc $end\n$var wire 1 ! gpio56 $end\n$upscope $end\n"
        "$enddefinitions $end\n#0\n0!\n#5\n1!\n";
    // The dump sets gpio56 to 0 at 0 us and to 1 at 5 us, which makes two events. Under the
    // default count that signal is no pin of the board, nothing is left to play, and the call
    // throws.
    EXPECT_EQ(PinScript::from_vcd(dump, "capture.vcd", 58).events().size(), 2u);
    EXPECT_THROW((void)PinScript::from_vcd(dump, "capture.vcd"), PinScriptError)
        << "no signal of the board's pins";
}

TEST(PinScriptTest, ScheduledScriptDrivesThePinsInTimeOrder) {
    // The virtual clock is shared by the whole process, so it is set back before the model is
    // made.
    set_now(0);
    GpioModel gpio;
    std::vector<std::tuple<Time, unsigned, bool>> seen;
    gpio.add_listener([&](Time t, unsigned pin, bool level) { seen.emplace_back(t, pin, level); });
    // Script times are relative to the second argument: 300 us with a base of 1 ms falls at 1.3
    // ms. The lines are out of order on purpose.
    PinScript::parse("300 22 0\n100 22 1\n100 23 1\n").schedule(gpio, 1 * kMillisecond);
    // 1.2 ms lies between the rise at 1.1 ms and the fall at 1.3 ms.
    set_now(1 * kMillisecond + 200 * kMicrosecond);
    EXPECT_TRUE(gpio.level(22));
    set_now(2 * kMillisecond);
    EXPECT_FALSE(gpio.level(22));
    const std::vector<std::tuple<Time, unsigned, bool>> expected = {
        {1100 * kMicrosecond, 22, true}, {1100 * kMicrosecond, 23, true}, {1300 * kMicrosecond, 22, false}};
    // The listener is given the time an event was due, 1.1 ms, although the clock went straight
    // from 0 to 1.2 ms. Pins 22 and 23 change at the same instant and keep their script order.
    EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace sorvel_sim
