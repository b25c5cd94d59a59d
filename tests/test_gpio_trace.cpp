// SPDX-License-Identifier: MIT
// GPIO, pulls, pads and timing in debug mode: every access is one trace line with the register's
// physical address, reads give 0, and every timer wait makes its first poll and returns.
//
// Needs no simulator (and runs on 32-bit ARM too): a debug-mode sorvel_init() maps nothing.

#include <gtest/gtest.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "sorvel.h"
#include "support/capture.hpp"
#include "support/trace.hpp"

namespace {
// Non-null while a test records the library's sleeps instead of sleeping them.
std::vector<timespec>* g_sleeps = nullptr;
}  // namespace

// The library sleeps with nanosleep(); this definition takes the place of the C library's in this
// program. While a test records (g_sleeps), a request is noted and returns at once, so that a delay
// of hours can be traced; otherwise it sleeps for the time asked, through clock_nanosleep.
extern "C" int nanosleep(const timespec* req, timespec* rem) {
    // While recording, rem is left untouched and success is reported, as for a sleep that ran its
    // full time.
    if (g_sleeps != nullptr) {
        g_sleeps->push_back(*req);
        return 0;
    }
    // Flags of 0 make the time relative. Calling nanosleep() here would only re-enter this
    // definition, so the sleep has to go through another function.
    const int err = clock_nanosleep(CLOCK_MONOTONIC, 0, req, rem);
    if (err != 0) {
        // clock_nanosleep returns the error number itself, while callers of nanosleep expect -1
        // with the number in errno, so the result is translated.
        errno = err;
        return -1;
    }
    return 0;
}

namespace {

using sorvel_test::rd;
using sorvel_test::wr;

// One read of the system timer: the high word first, then the low word.
std::string st_read_lines() { return rd("20003008") + rd("20003004"); }
// sorvel_delayMicroseconds in debug mode: the start read and the first poll.
std::string timer_wait() { return st_read_lines() + st_read_lines(); }

// Adds nothing to its base; it gives these tests their suite name and is the common parent of the
// two parameterised fixtures below.
class GpioTrace : public sorvel_test::DebugTrace {};

// ---- function select ------------------------------------------------------------------------

struct FselCase {
    uint8_t pin;
    // Passed to the library as it stands, so it may exceed 7; the library is expected to keep only
    // the low three bits.
    uint8_t mode;
    const char* addr;   // function-select register pin / 10
    const char* value;  // (mode & 7) << 3 * (pin % 10): the read gave 0
};

// The uint8_t members are widened to int because a stream would print them as characters.
void PrintTo(const FselCase& c, std::ostream* os) { *os << "pin " << int{c.pin} << " mode " << int{c.mode}; }

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base next to the one that GpioTrace already has.
class GpioTraceFsel : public GpioTrace, public ::testing::WithParamInterface<FselCase> {};

TEST_P(GpioTraceFsel, ReadsThenWritesTheFieldOnly) {
    const FselCase& c = GetParam();
    // The capture has to exist before the call, as the trace lines go to standard output.
    sorvel_test::StdoutCapture out;
    sorvel_gpio_fsel(c.pin, c.mode);
    // Exactly two lines in this order. Trace mode prints one line per library access, unlike the
    // simulator's bus log, where each access appears twice.
    EXPECT_EQ(out.take(), rd(c.addr) + wr(c.addr, c.value));
}

// Pin 9 with ALT3 is 7 << 27 = 0x38000000, the top field of its register. Pin 255 shows that the
// pin is not range-checked: 255 / 10 = 25 gives offset 0x64, and 255 % 10 = 5 gives 7 << 15 =
// 0x00038000.
INSTANTIATE_TEST_SUITE_P(Cases, GpioTraceFsel,
                         ::testing::Values(FselCase{7, SORVEL_GPIO_FSEL_ALT0, "20200000", "00800000"},
                                           FselCase{10, SORVEL_GPIO_FSEL_OUTP, "20200004", "00000001"},
                                           FselCase{9, SORVEL_GPIO_FSEL_ALT3, "20200000", "38000000"},
                                           FselCase{17, SORVEL_GPIO_FSEL_OUTP, "20200004", "00200000"},
                                           FselCase{18, SORVEL_GPIO_FSEL_ALT5, "20200004", "02000000"},
                                           FselCase{17, 12, "20200004", "00800000"},  // low 3 bits: 4
                                           FselCase{2, SORVEL_GPIO_FSEL_INPT, "20200000", "00000000"},
                                           FselCase{255, SORVEL_GPIO_FSEL_ALT3, "20200064", "00038000"}),
                         [](const ::testing::TestParamInfo<FselCase>& info) {
                             // Pin 17 appears twice in the table, so the mode is needed to keep
                             // the generated names unique.
                             return "pin" + std::to_string(info.param.pin) + "_mode" +
                                    std::to_string(info.param.mode);
                         });

// ---- output set and clear -----------------------------------------------------------------------

TEST_F(GpioTrace, WritePin17OnGoesToSetOffToClear) {
    struct Case {
        uint8_t on;
        const char* addr;
    };
    // Any non-zero value counts as on, and the written value is the pin's bit, 1 << 17, in both
    // directions; only the register differs.
    for (const Case c :
         {Case{1, "2020001C"}, Case{0, "20200028"}, Case{2, "2020001C"}, Case{255, "2020001C"}}) {
        sorvel_test::StdoutCapture out;
        sorvel_gpio_write(17, c.on);
        EXPECT_EQ(out.take(), wr(c.addr, "00020000")) << "on " << int{c.on};
    }
}

TEST_F(GpioTrace, SetAndClearWriteThePinBitToTheBanksRegister) {
    struct Case {
        void (*op)(uint8_t);
        uint8_t pin;
        const char* addr;
        const char* value;
    };
    // Pins 31 and 32 sit on either side of the bank boundary: the last bit of one register, then
    // bit 0 of the register four bytes further on. Pin 53 is bit 21 of bank 1.
    const Case cases[] = {
        {sorvel_gpio_set, 31, "2020001C", "80000000"}, {sorvel_gpio_set, 32, "20200020", "00000001"},
        {sorvel_gpio_clr, 31, "20200028", "80000000"}, {sorvel_gpio_clr, 53, "2020002C", "00200000"},
        {sorvel_gpio_set, 0, "2020001C", "00000001"},
    };
    for (const Case& c : cases) {
        sorvel_test::StdoutCapture out;
        c.op(c.pin);
        EXPECT_EQ(out.take(), wr(c.addr, c.value)) << "pin " << int{c.pin};
    }
}

TEST_F(GpioTrace, MultiAndMaskWritesGoToBankZero) {
    // One capture spans all six calls, so the order of the writes across calls is checked too.
    sorvel_test::StdoutCapture out;
    sorvel_gpio_set_multi(0xF000000F);
    sorvel_gpio_clr_multi(0x0000FF00);
    sorvel_gpio_write_multi(0x00000005, 1);
    sorvel_gpio_write_multi(0x00000005, 0);
    // The arguments are value and mask. The set register gets value & mask = 0x0C, and the clear
    // register gets ~value & mask = 0x30, so bits outside the mask appear in neither write.
    sorvel_gpio_write_mask(0x0F, 0x3C);
    // With an empty mask both writes still take place, each with 0, which changes no pin.
    sorvel_gpio_write_mask(0xFFFFFFFF, 0);
    EXPECT_EQ(out.take(), wr("2020001C", "F000000F") + wr("20200028", "0000FF00") +
                              wr("2020001C", "00000005") + wr("20200028", "00000005") +
                              wr("2020001C", "0000000C") + wr("20200028", "00000030") +
                              wr("2020001C", "00000000") + wr("20200028", "00000000"));
}

// ---- level and event status ---------------------------------------------------------------------

TEST_F(GpioTrace, LevelAndEventStatusReadOnceAndGiveZero) {
    struct Case {
        uint8_t (*op)(uint8_t);
        uint8_t pin;
        const char* addr;
    };
    // Pin 40 belongs to bank 1, so each of its addresses is four bytes above the one for pin 17.
    const Case cases[] = {{sorvel_gpio_lev, 17, "20200034"},
                          {sorvel_gpio_lev, 40, "20200038"},
                          {sorvel_gpio_eds, 17, "20200040"},
                          {sorvel_gpio_eds, 40, "20200044"}};
    for (const Case& c : cases) {
        sorvel_test::StdoutCapture out;
        EXPECT_EQ(c.op(c.pin), 0);
        EXPECT_EQ(out.take(), rd(c.addr)) << "pin " << int{c.pin};
    }
}

TEST_F(GpioTrace, SetEdsWritesThePinBitOnly) {
    sorvel_test::StdoutCapture out;
    // No read line is expected. Event-status bits are cleared by writing 1, so writing back what
    // was read would also clear the pending events of other pins.
    sorvel_gpio_set_eds(40);
    sorvel_gpio_set_eds(17);
    EXPECT_EQ(out.take(), wr("20200044", "00000100") + wr("20200040", "00020000"));
}

// ---- event-detect enables -------------------------------------------------------------------------

struct DetectCase {
    // Used as the suffix of the test name, where underscores are accepted.
    const char* name;
    void (*op)(uint8_t);
    const char* bank0;  // register of bank 0 (pin 5)
    const char* bank1;  // register of bank 1 (pin 37)
    // Selects the expected write: the pin's bit when true, zero when false.
    bool enable;
};

void PrintTo(const DetectCase& c, std::ostream* os) {
    *os << c.name << ": " << c.bank0 << " and " << c.bank1 << (c.enable ? ", enables" : ", disables");
}

// Built like GpioTraceFsel: the trace fixture plus a parameter, without a second test base.
class GpioTraceDetect : public GpioTrace, public ::testing::WithParamInterface<DetectCase> {};

TEST_P(GpioTraceDetect, ReadsThenWritesTheBitOrZero) {
    const DetectCase& c = GetParam();
    // One value serves both banks because 37 % 32 = 5, the same bit as pin 5. As the trace read
    // gives 0, enabling leaves just 1 << 5 = 0x20 and disabling leaves 0.
    const char* value = c.enable ? "00000020" : "00000000";
    sorvel_test::StdoutCapture out;
    c.op(5);
    c.op(37);
    EXPECT_EQ(out.take(), rd(c.bank0) + wr(c.bank0, value) + rd(c.bank1) + wr(c.bank1, value));
}

// An enable and its clr_ counterpart share a register pair; they differ in the value written, not
// in the address. Each kind of event starts 0x0C bytes after the previous one.
INSTANTIATE_TEST_SUITE_P(
    Twelve, GpioTraceDetect,
    ::testing::Values(DetectCase{"ren", sorvel_gpio_ren, "2020004C", "20200050", true},
                      DetectCase{"clr_ren", sorvel_gpio_clr_ren, "2020004C", "20200050", false},
                      DetectCase{"fen", sorvel_gpio_fen, "20200058", "2020005C", true},
                      DetectCase{"clr_fen", sorvel_gpio_clr_fen, "20200058", "2020005C", false},
                      DetectCase{"hen", sorvel_gpio_hen, "20200064", "20200068", true},
                      DetectCase{"clr_hen", sorvel_gpio_clr_hen, "20200064", "20200068", false},
                      DetectCase{"len", sorvel_gpio_len, "20200070", "20200074", true},
                      DetectCase{"clr_len", sorvel_gpio_clr_len, "20200070", "20200074", false},
                      DetectCase{"aren", sorvel_gpio_aren, "2020007C", "20200080", true},
                      DetectCase{"clr_aren", sorvel_gpio_clr_aren, "2020007C", "20200080", false},
                      DetectCase{"afen", sorvel_gpio_afen, "20200088", "2020008C", true},
                      DetectCase{"clr_afen", sorvel_gpio_clr_afen, "20200088", "2020008C", false}),
    [](const ::testing::TestParamInfo<DetectCase>& info) { return std::string(info.param.name); });

// ---- pulls ------------------------------------------------------------------------------------------

TEST_F(GpioTrace, PudWritesTheModeUnchanged) {
    sorvel_test::StdoutCapture out;
    sorvel_gpio_pud(SORVEL_GPIO_PUD_UP);
    // The mode byte is passed on whole: 0xFF must arrive as 0xFF, not cut down to the two bits
    // that the named modes need.
    sorvel_gpio_pud(0xFF);
    EXPECT_EQ(out.take(), wr("20200094", "00000002") + wr("20200094", "000000FF"));
}

TEST_F(GpioTrace, PudclkWritesTheBitOrZero) {
    struct Case {
        uint8_t pin;
        uint8_t on;
        const char* addr;
        const char* value;
    };
    // An on value of 7 still writes the single bit 1 << 17, not 7 << 17. Pin 255 is bank 7, bit
    // 31, so its address is 0x98 + 7 * 4 = 0xB4 past the GPIO base.
    const Case cases[] = {{17, 1, "20200098", "00020000"},
                          {17, 7, "20200098", "00020000"},
                          {17, 0, "20200098", "00000000"},
                          {40, 1, "2020009C", "00000100"},
                          {255, 1, "202000B4", "80000000"}};
    for (const Case& c : cases) {
        sorvel_test::StdoutCapture out;
        sorvel_gpio_pudclk(c.pin, c.on);
        EXPECT_EQ(out.take(), wr(c.addr, c.value)) << "pin " << int{c.pin} << " on " << int{c.on};
    }
}

TEST_F(GpioTrace, SetPudIsFourWritesAroundTwoTimerWaits) {
    struct Case {
        uint8_t pin;
        uint8_t pud;
        // The pull-clock register of the pin's bank; it is written twice, first with bit and last
        // with zero.
        const char* clk;
        const char* bit;
        const char* mode;
    };
    const Case cases[] = {{17, SORVEL_GPIO_PUD_UP, "20200098", "00020000", "00000002"},
                          {40, SORVEL_GPIO_PUD_DOWN, "2020009C", "00000100", "00000001"},
                          {4, SORVEL_GPIO_PUD_OFF, "20200098", "00000010", "00000000"}};
    for (const Case& c : cases) {
        sorvel_test::StdoutCapture out;
        sorvel_gpio_set_pud(c.pin, c.pud);
        // The order is the hardware's protocol: the mode must settle before the clock latches it,
        // and must hold while the clock bit is set, hence a wait after each of the first two
        // writes. Only then are mode and clock taken back to 0. Each wait prints four timer reads,
        // so a call gives twelve lines.
        EXPECT_EQ(out.take(), wr("20200094", c.mode) + timer_wait() + wr(c.clk, c.bit) + timer_wait() +
                                  wr("20200094", "00000000") + wr(c.clk, "00000000"))
            << "pin " << int{c.pin};
    }
}

// ---- pads -------------------------------------------------------------------------------------------

TEST_F(GpioTrace, SetPadWritesTheControlWithTheWriteEnableCode) {
    struct Case {
        uint8_t group;
        // The whole 32-bit word as the caller passes it, upper byte included.
        uint32_t control;
        const char* addr;
        const char* value;
    };
    // Groups 0, 1, 2 are the consecutive words 0x2C, 0x30, 0x34; a higher group makes no access.
    const Case cases[] = {{0, 0x1B, "2010002C", "5A00001B"},
                          {2, 0x00, "20100034", "5A000000"},
                          {1, 0x5A000018, "20100030", "5A000018"},
                          {0, 0xFF000007, "2010002C", "FF000007"},
                          {3, 0x01, nullptr, nullptr},
                          {255, 0x01, nullptr, nullptr}};
    for (const Case& c : cases) {
        sorvel_test::StdoutCapture out;
        sorvel_gpio_set_pad(c.group, c.control);
        // A null address marks a group for which the trace must stay empty.
        EXPECT_EQ(out.take(), c.addr != nullptr ? wr(c.addr, c.value) : std::string())
            << "group " << int{c.group};
    }
}

TEST_F(GpioTrace, PadReadsOnceAndGivesZero) {
    // Group 3 must return 0 as well, but without a read line; the null address tells it apart from
    // a 0 that came from a register.
    const std::pair<uint8_t, const char*> cases[] = {
        {0, "2010002C"}, {1, "20100030"}, {2, "20100034"}, {3, nullptr}};
    for (const auto& [group, addr] : cases) {
        sorvel_test::StdoutCapture out;
        EXPECT_EQ(sorvel_gpio_pad(group), 0u);
        EXPECT_EQ(out.take(), addr != nullptr ? rd(addr) : std::string()) << "group " << int{group};
    }
}

// ---- timing -----------------------------------------------------------------------------------------

TEST_F(GpioTrace, StReadReadsTheHighWordFirstAndGivesZero) {
    sorvel_test::StdoutCapture out;
    EXPECT_EQ(sorvel_st_read(), 0u);
    // The comparison is on ordered text, so reading the low word before the high word would fail
    // here.
    EXPECT_EQ(out.take(), st_read_lines());
}

TEST_F(GpioTrace, StDelayMakesItsFirstPollAndReturns) {
    struct Case {
        // Start of the wait in timer microseconds; the wait ends at offset + micros.
        uint64_t offset;
        uint64_t micros;
    };
    // The counter reads 0, so none of these targets is ever reached; each wait still ends.
    for (const Case c : {Case{0, 0}, Case{0, 10}, Case{1000, 1}, Case{UINT64_MAX - 1, 1}}) {
        sorvel_test::StdoutCapture out;
        sorvel_st_delay(c.offset, c.micros);
        // Two lines only, the high and low word of one poll: the start is given by the caller, so
        // there is no start read as in sorvel_delayMicroseconds.
        EXPECT_EQ(out.take(), st_read_lines()) << c.offset << " + " << c.micros;
    }
}

TEST_F(GpioTrace, DelayMicrosecondsMakesTheStartReadAndOnePoll) {
    // 10 busy-waits only; 451 and 2000 sleep first (no trace line for the sleep); 2^32 + 100 has
    // a non-zero high word and sleeps for 71 minutes (recorded here, not slept).
    struct Case {
        uint64_t micros;
        // Whether exactly one nanosleep request is expected; when false, request is ignored.
        bool sleeps;
        timespec request;
    };
    // The sleep starts above 450 microseconds and asks for 200 less than the delay, leaving the
    // rest to the timer: 451 - 200 = 251 us = 251000 ns. For 2^32 + 100 it is 4294967196 us, so
    // 4294 s and 967196000 ns; a 32-bit count would have lost the upper part.
    const Case cases[] = {{0, false, {}},
                          {10, false, {}},
                          {450, false, {}},
                          {451, true, {0, 251000}},
                          {2000, true, {0, 1800000}},
                          {(uint64_t{1} << 32) + 100, true, {4294, 967196000}}};
    for (const Case& c : cases) {
        std::vector<timespec> sleeps;
        // From here on the replaced nanosleep() notes requests in this local vector, which must
        // outlive the recording.
        g_sleeps = &sleeps;
        sorvel_test::StdoutCapture out;
        sorvel_delayMicroseconds(c.micros);
        const std::string trace = out.take();
        // Switched off before the checks: the ASSERT below can leave the function early, and the
        // pointer would then refer to a destroyed vector while later tests sleep.
        g_sleeps = nullptr;
        EXPECT_EQ(trace, timer_wait()) << c.micros;
        // Fatal, because sleeps[0] is read next and must exist.
        ASSERT_EQ(sleeps.size(), c.sleeps ? 1u : 0u) << c.micros;
        if (c.sleeps) {
            // Compared member by member, as timespec has no equality operator.
            EXPECT_EQ(sleeps[0].tv_sec, c.request.tv_sec) << c.micros;
            EXPECT_EQ(sleeps[0].tv_nsec, c.request.tv_nsec) << c.micros;
        }
    }
}

TEST_F(GpioTrace, DelayPrintsNothing) {
    sorvel_test::StdoutCapture out;
    // Nothing is recorded here, since g_sleeps is null, so a sleep requested through nanosleep()
    // takes real time; the delays are kept to 0 and 1 for that reason.
    sorvel_delay(0);
    sorvel_delay(1);
    // Unlike sorvel_delayMicroseconds, this delay must not touch the system timer, whose reads
    // would show up as trace lines.
    EXPECT_EQ(out.take(), "");
}

}  // namespace
