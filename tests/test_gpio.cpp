// SPDX-License-Identifier: MIT
// GPIO pin control, pulls and pads against the simulated SoC: the exact bus accesses of each
// operation (every sorvel_peri_read is two loads, every sorvel_peri_write two stores), what the
// read-modify-writes keep, and what the GPIO and pads models make of the writes.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "sorvel.h"
#include "sorvel_sim/models/gpio.hpp"
#include "sorvel_sim/models/pads.hpp"
#include "sorvel_sim/sim.hpp"
#include "support/bus.hpp"
#include "support/hex.hpp"
#include "support/mapped_soc.hpp"
#include "support/timer_reads.hpp"

namespace {

using sorvel_sim::Access;
using sorvel_sim::Block;
using sorvel_sim::BusAccess;
using sorvel_sim::Dir;
using sorvel_sim::GpioEvent;
using sorvel_sim::Pull;
using sorvel_sim::soc;

namespace gp = sorvel_sim::gpio;

using sorvel_test::read2;
using sorvel_test::write2;
using sorvel_test::operator+;
// The word argument is a register index, not a byte offset: word 13 lies at byte 0x34.
std::vector<Access> gpio_r(std::uint32_t word, std::uint32_t value) {
    return read2(Block::gpio, word, value);
}
// Chained with operator+, these helpers spell out the expected log in bus order, so comparing with
// it checks the sequence as well as the values.
std::vector<Access> gpio_w(std::uint32_t word, std::uint32_t value) {
    return write2(Block::gpio, word, value);
}

// Base of the tests that touch the simulated SoC. Clearing the log after the base class's SetUp
// means a test's expected log starts with its own first access.
class Gpio : public sorvel_test::MappedSoc {
  protected:
    void SetUp() override {
        MappedSoc::SetUp();
        soc().bus_log().clear();
    }

    static sorvel_sim::GpioModel& model() { return soc().gpio(); }
    // Leaves out other blocks, for operations that read the timer between their GPIO writes.
    static std::vector<Access> gpio_log() { return soc().bus_log().accesses(Block::gpio); }
    // Covers all blocks, so an equality check on it also proves that nothing else was touched.
    static std::vector<Access> log() { return soc().bus_log().accesses(); }
    // Presets a register through the model itself, without a bus access.
    static void preset(std::uint32_t word, std::uint32_t value) {
        model().write(word, value, sorvel_sim::now());
    }
};

// ---- function select ------------------------------------------------------------------------------

struct FselCase {
    std::uint8_t pin;
    std::uint8_t mode;
    std::uint32_t word;    // pin / 10
    std::uint32_t before;  // the register as preset
    std::uint32_t after;   // what the write must carry
};

using sorvel_test::hex;

void PrintTo(const FselCase& c, std::ostream* os) {
    *os << "pin " << int{c.pin} << " mode " << int{c.mode} << " on 0x" << std::hex << c.before;
}

// Gpio already derives from testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class GpioFsel : public Gpio, public ::testing::WithParamInterface<FselCase> {};

// A pin's function is a 3-bit field at bit 3 * (pin % 10) of word pin / 10. For pin 17 that is
// word 1, bit 21, so ALT0, whose code is 4, becomes 0x00800000. The other nine pins' fields and
// the top two bits must come back as they were read.
TEST_P(GpioFsel, ReadModifyWriteChangesThePinsFieldOnly) {
    const FselCase& c = GetParam();
    preset(c.word, c.before);
    sorvel_gpio_fsel(c.pin, c.mode);
    EXPECT_EQ(log(), gpio_r(c.word, c.before) + gpio_w(c.word, c.after));
    // The field holds three bits, so mode 12 (binary 1100) must show up as 4.
    EXPECT_EQ(model().function(c.pin), c.mode & 7u);
}

// Presets of all ones reveal bits that are not cleared first. For pin 9 the field mask is
// 0x38000000: clearing it leaves 0xC7FFFFFF, and ALT0 at bit 27 adds 0x20000000, which gives
// 0xE7FFFFFF.
INSTANTIATE_TEST_SUITE_P(
    Cases, GpioFsel,
    ::testing::Values(
        FselCase{7, SORVEL_GPIO_FSEL_ALT0, 0, 0xC0000000, 0xC0800000},   // bits 31-30 kept
        FselCase{10, SORVEL_GPIO_FSEL_OUTP, 1, 0xFFFFFFFF, 0xFFFFFFF9},  // bits 2-0 of GPFSEL1 only
        FselCase{10, SORVEL_GPIO_FSEL_OUTP, 1, 0x00000000, 0x00000001},
        FselCase{9, SORVEL_GPIO_FSEL_ALT0, 0, 0xFFFFFFFF, 0xE7FFFFFF},  // bits 29-27 of GPFSEL0 only
        FselCase{9, SORVEL_GPIO_FSEL_INPT, 0, 0x12345678, 0x02345678},
        FselCase{17, SORVEL_GPIO_FSEL_OUTP, 1, 0x40200000, 0x40200000},  // already output: still written
        FselCase{17, 12, 1, 0x00000000, 0x00800000},                     // mode 12: the field takes 4
        FselCase{18, SORVEL_GPIO_FSEL_ALT5, 1, 0x3F000000, 0x3A000000},
        FselCase{53, SORVEL_GPIO_FSEL_ALT3, 5, 0x80000000, 0x80000E00}),
    [](const ::testing::TestParamInfo<FselCase>& info) {
        // The preset is part of the name because pin 10 with mode 1 appears twice, and GoogleTest
        // requires unique names within a suite.
        const FselCase& c = info.param;
        return "pin" + std::to_string(c.pin) + "_mode" + std::to_string(c.mode) + "_on_" + hex(c.before);
    });

// ---- output set and clear -----------------------------------------------------------------------------

struct OutputCase {
    const char* name;
    // A plain function pointer is enough, since the lambdas in the table capture nothing.
    void (*op)();
    // Words 7 and 8 set the pins of banks 0 and 1; words 10 and 11 clear them.
    std::uint32_t word;
    std::uint32_t value;
};

void PrintTo(const OutputCase& c, std::ostream* os) {
    *os << c.name << ": word " << c.word << " gets 0x" << hex(c.value);
}

class GpioOutput : public Gpio, public ::testing::WithParamInterface<OutputCase> {};

// Set and clear registers act on the ones written and ignore the zeros, so no read is needed to
// preserve other pins, and no gap between read and write exists in which another change could be
// lost.
TEST_P(GpioOutput, IsOneDoubledWriteAndNoRead) {
    const OutputCase& c = GetParam();
    c.op();
    EXPECT_EQ(log(), gpio_w(c.word, c.value));
}

// Pins 31 and 32 straddle the bank boundary. Pin 53 is bit 53 - 32 = 21 of bank 1, hence
// 0x00200000. The on argument counts as on for any nonzero value (2 and 9 here), and the multi
// calls address bank 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, GpioOutput,
    ::testing::Values(OutputCase{"set31", [] { sorvel_gpio_set(31); }, 7, 0x80000000},
                      OutputCase{"set32", [] { sorvel_gpio_set(32); }, 8, 0x00000001},
                      OutputCase{"set53", [] { sorvel_gpio_set(53); }, 8, 0x00200000},
                      OutputCase{"clr31", [] { sorvel_gpio_clr(31); }, 10, 0x80000000},
                      OutputCase{"clr32", [] { sorvel_gpio_clr(32); }, 11, 0x00000001},
                      OutputCase{"write17on1", [] { sorvel_gpio_write(17, 1); }, 7, 0x00020000},
                      OutputCase{"write17on0", [] { sorvel_gpio_write(17, 0); }, 10, 0x00020000},
                      OutputCase{"write17on2", [] { sorvel_gpio_write(17, 2); }, 7, 0x00020000},
                      OutputCase{"write40on1", [] { sorvel_gpio_write(40, 1); }, 8, 0x00000100},
                      OutputCase{"setMulti", [] { sorvel_gpio_set_multi(0x8000F00F); }, 7, 0x8000F00F},
                      OutputCase{"clrMulti", [] { sorvel_gpio_clr_multi(0x00FF0000); }, 10, 0x00FF0000},
                      OutputCase{"writeMultiOn", [] { sorvel_gpio_write_multi(0x30, 9); }, 7, 0x30},
                      OutputCase{"writeMultiOff", [] { sorvel_gpio_write_multi(0x30, 0); }, 10, 0x30}),
    [](const ::testing::TestParamInfo<OutputCase>& info) { return std::string(info.param.name); });

TEST_F(Gpio, SetAndClearMoveTheLatchOfThatPinOnly) {
    // The pin has to be an output for its level to follow the latch. Pin 16 stays as it was, so
    // just its latch is checked below.
    sorvel_gpio_fsel(17, SORVEL_GPIO_FSEL_OUTP);
    sorvel_gpio_set(16);
    sorvel_gpio_set(17);
    EXPECT_TRUE(model().latch(17));
    EXPECT_TRUE(model().level(17));
    sorvel_gpio_clr(17);
    EXPECT_FALSE(model().latch(17));
    EXPECT_FALSE(model().level(17));
    EXPECT_TRUE(model().latch(16));  // the clear wrote only pin 17's bit
    sorvel_gpio_set(40);
    EXPECT_TRUE(model().latch(40));
    // Pins 8 and 40 are both bit 8 of their banks, so a wrong bank choice would show here.
    EXPECT_FALSE(model().latch(8));  // bank 1, not bank 0
}

// The value is 0x0F and the mask 0x3C. The set write carries value & mask = 0x0C, the clear write
// ~value & mask = 0x30. Pins 0 and 1 have ones in the value but lie outside the mask, so they stay
// low; pins 4 and 5 start high so that the clear has a visible effect.
TEST_F(Gpio, WriteMaskSetsFirstThenClears) {
    sorvel_gpio_set_multi(0x30);  // pins 4 and 5 high before
    soc().bus_log().clear();
    sorvel_gpio_write_mask(0x0F, 0x3C);
    EXPECT_EQ(log(), gpio_w(7, 0x0000000C) + gpio_w(10, 0x00000030));
    for (unsigned pin : {2u, 3u}) EXPECT_TRUE(model().latch(pin)) << pin;
    for (unsigned pin : {0u, 1u, 4u, 5u}) EXPECT_FALSE(model().latch(pin)) << pin;
}

// The number of accesses does not depend on the arguments: writing zero to either register changes
// no pin, and the call does not skip it.
TEST_F(Gpio, WriteMaskWithMaskZeroStillMakesBothWrites) {
    sorvel_gpio_write_mask(0xFFFFFFFF, 0);
    EXPECT_EQ(log(), gpio_w(7, 0) + gpio_w(10, 0));
}

// ---- level and event status -------------------------------------------------------------------------

// Drives every pin of a bank from outside so that its level register reads exactly `levels`.
void drive_bank(unsigned bank, std::uint32_t levels) {
    // Bank 1 has fewer than 32 pins, so the loop also stops at kPins and higher bits of levels are
    // dropped. That is why the bank-1 cases below use 0x003FFEFF and not 0xFFFFFEFF.
    for (unsigned bit = 0; bit < 32 && bank * 32 + bit < gp::kPins; ++bit) {
        soc().gpio().set_input(bank * 32 + bit, ((levels >> bit) & 1u) != 0);
    }
}

struct FlagCase {
    const char* name;
    bool eds;  // event status, else level
    std::uint8_t pin;
    std::uint32_t word;
    std::uint32_t reg;  // what the register reads
    std::uint8_t result;
};

void PrintTo(const FlagCase& c, std::ostream* os) {
    *os << c.name << ": " << (c.eds ? "eds" : "lev") << " of pin " << int{c.pin} << ", word " << c.word
        << " reads 0x" << hex(c.reg) << ", result " << int{c.result};
}

class GpioFlag : public Gpio, public ::testing::WithParamInterface<FlagCase> {};

// The result is a uint8_t, so the bit must be reduced to 0 or 1 before it is returned: the bare
// masked value for pin 17, 0x00020000, would be truncated to 0.
TEST_P(GpioFlag, ReturnsExactlyZeroOrOne) {
    const FlagCase& c = GetParam();
    const unsigned bank = c.pin / 32;
    if (c.eds) {
        // Every pin low with rising-edge detection on, then the pins of `reg` go high: the event
        // status shows exactly those pins.
        drive_bank(bank, 0);
        preset(gp::kGpren0 + bank, 0xFFFFFFFF);
        // The clear sits between enabling the detectors and raising the pins, so an event left
        // from the setup cannot add a bit to the expected register.
        preset(gp::kGpeds0 + bank, 0xFFFFFFFF);  // write 1 clears
        drive_bank(bank, c.reg);
    } else {
        drive_bank(bank, c.reg);
    }
    const std::uint8_t result = c.eds ? sorvel_gpio_eds(c.pin) : sorvel_gpio_lev(c.pin);
    EXPECT_EQ(result, c.result);
    // The presets and driven inputs bypass the bus, so the log holds just the one doubled read of
    // the call under test.
    EXPECT_EQ(log(), gpio_r(c.word, c.reg));
}

// The AllButIt cases set each other existing pin of the bank, so a test of the wrong bit, or of
// the whole word against zero, would return 1.
INSTANTIATE_TEST_SUITE_P(Cases, GpioFlag,
                         ::testing::Values(FlagCase{"lev17Set", false, 17, 13, 0x00020000, 1},
                                           FlagCase{"lev17AllButIt", false, 17, 13, 0xFFFDFFFF, 0},
                                           FlagCase{"lev31", false, 31, 13, 0x80000000, 1},
                                           FlagCase{"lev40", false, 40, 14, 0x00000100, 1},
                                           FlagCase{"lev40AllButIt", false, 40, 14, 0x003FFEFF, 0},
                                           FlagCase{"eds17Set", true, 17, 16, 0x00020000, 1},
                                           FlagCase{"eds17AllButIt", true, 17, 16, 0xFFFDFFFF, 0},
                                           FlagCase{"eds40", true, 40, 17, 0x00000100, 1},
                                           FlagCase{"eds40AllButIt", true, 40, 17, 0x003FFEFF, 0}),
                         [](const ::testing::TestParamInfo<FlagCase>& info) {
                             return std::string(info.param.name);
                         });

// A plain write without a read is essential here: the register clears where ones are written, so
// writing back what was read would also discard the pending events of other pins.
TEST_F(Gpio, SetEdsOfPin40WritesItsBitToBankOne) {
    sorvel_gpio_set_eds(40);
    EXPECT_EQ(log(), gpio_w(17, 0x00000100));
}

// ---- event-detect enables -----------------------------------------------------------------------------

struct DetectCase {
    const char* name;
    void (*op)(std::uint8_t);
    std::uint32_t word0;  // the register of bank 0
    bool enable;
};

void PrintTo(const DetectCase& c, std::ostream* os) {
    *os << c.name << ": word " << c.word0 << (c.enable ? ", enables" : ", disables");
}

class GpioDetectEnable : public Gpio, public ::testing::WithParamInterface<DetectCase> {};

// Pins 5 and 37 are both bit 5 of their banks, so one preset and one expected value serve both
// registers.
TEST_P(GpioDetectEnable, ReadModifyWriteOfThePinsBit) {
    const DetectCase& c = GetParam();
    // Pin 5's bit already set and pin 0's beside it; the bank-1 register holds the same for pin 37.
    preset(c.word0, 0x21);
    preset(c.word0 + 1, 0x21);
    // 0x21 is bits 5 and 0. Enabling leaves it as it is, and the write must still be made;
    // disabling drops bit 5 and keeps the neighbour's bit 0, which leaves 0x01.
    const std::uint32_t after = c.enable ? 0x21 : 0x01;
    c.op(5);
    c.op(37);
    EXPECT_EQ(log(), gpio_r(c.word0, 0x21) + gpio_w(c.word0, after) + gpio_r(c.word0 + 1, 0x21) +
                         gpio_w(c.word0 + 1, after));
}

// The bank-0 registers lie three words apart, from 19 to 34, each followed by its bank-1 twin at
// word0 + 1.
INSTANTIATE_TEST_SUITE_P(Twelve, GpioDetectEnable,
                         ::testing::Values(DetectCase{"ren", sorvel_gpio_ren, 19, true},
                                           DetectCase{"clr_ren", sorvel_gpio_clr_ren, 19, false},
                                           DetectCase{"fen", sorvel_gpio_fen, 22, true},
                                           DetectCase{"clr_fen", sorvel_gpio_clr_fen, 22, false},
                                           DetectCase{"hen", sorvel_gpio_hen, 25, true},
                                           DetectCase{"clr_hen", sorvel_gpio_clr_hen, 25, false},
                                           DetectCase{"len", sorvel_gpio_len, 28, true},
                                           DetectCase{"clr_len", sorvel_gpio_clr_len, 28, false},
                                           DetectCase{"aren", sorvel_gpio_aren, 31, true},
                                           DetectCase{"clr_aren", sorvel_gpio_clr_aren, 31, false},
                                           DetectCase{"afen", sorvel_gpio_afen, 34, true},
                                           DetectCase{"clr_afen", sorvel_gpio_clr_afen, 34, false}),
                         [](const ::testing::TestParamInfo<DetectCase>& info) {
                             return std::string(info.param.name);
                         });

struct EventCase {
    const char* name;
    void (*enable)(std::uint8_t);
    void (*disable)(std::uint8_t);
    GpioEvent event;
    bool from;  // the level before
    bool to;    // the level that the detector reports (edge: the change to it; level: holding it)
    // True if the flag is raised by the change itself, false if it is raised for as long as the
    // level holds.
    bool edge;
};

void PrintTo(const EventCase& c, std::ostream* os) {
    *os << c.name << ": level " << c.from << " to " << c.to << (c.edge ? ", edge" : ", level");
}

class GpioEvents : public Gpio, public ::testing::WithParamInterface<EventCase> {
  protected:
    static constexpr std::uint8_t kPin = 22;
};

// Follows one flag through its life: enabled and clear, raised by the matching input, then cleared
// by writing its bit.
TEST_P(GpioEvents, MatchingChangeRaisesTheFlagAndSetEdsClearsIt) {
    const EventCase& c = GetParam();
    model().set_input(kPin, c.from);
    c.enable(kPin);
    EXPECT_TRUE(model().event_enabled(kPin, c.event));
    // Clearing after the enable, while the pin still has its starting level, ensures that a flag
    // seen later comes from the change to c.to.
    sorvel_gpio_set_eds(kPin);
    EXPECT_EQ(sorvel_gpio_eds(kPin), 0);

    model().set_input(kPin, c.to);
    EXPECT_EQ(sorvel_gpio_eds(kPin), 1);
    EXPECT_EQ(sorvel_gpio_eds(kPin + 1), 0);  // the neighbour saw nothing

    if (!c.edge) {
        // A level detector sets the flag again while the level holds: switch it off first.
        sorvel_gpio_set_eds(kPin);
        EXPECT_EQ(sorvel_gpio_eds(kPin), 1);
        // With the detector off nothing raises the flag again, so the clear that follows can last.
        c.disable(kPin);
    }
    sorvel_gpio_set_eds(kPin);
    EXPECT_EQ(sorvel_gpio_eds(kPin), 0);
    EXPECT_FALSE(model().event_status(kPin));
}

// A rising detector starts high here and sees a fall. A high detector is held low throughout, so
// its second set_input changes nothing.
TEST_P(GpioEvents, OtherChangeRaisesNothing) {
    const EventCase& c = GetParam();
    // Edge detectors see the opposite change; level detectors see the other level held.
    model().set_input(kPin, c.edge ? c.to : c.from);
    c.enable(kPin);
    sorvel_gpio_set_eds(kPin);
    model().set_input(kPin, c.from);
    EXPECT_EQ(sorvel_gpio_eds(kPin), 0);
}

// Enabling first matters: a detector that was never on would stay quiet even if the disable call
// did nothing.
TEST_P(GpioEvents, DisabledDetectorRaisesNothing) {
    const EventCase& c = GetParam();
    model().set_input(kPin, c.from);
    c.enable(kPin);
    c.disable(kPin);
    EXPECT_FALSE(model().event_enabled(kPin, c.event));
    sorvel_gpio_set_eds(kPin);
    model().set_input(kPin, c.to);
    EXPECT_EQ(sorvel_gpio_eds(kPin), 0);
}

// For the level detectors, from is the level that does not match; otherwise the flag would be
// raised again before the test could see it clear.
INSTANTIATE_TEST_SUITE_P(
    Six, GpioEvents,
    ::testing::Values(
        EventCase{"rising", sorvel_gpio_ren, sorvel_gpio_clr_ren, GpioEvent::rising, false, true, true},
        EventCase{"falling", sorvel_gpio_fen, sorvel_gpio_clr_fen, GpioEvent::falling, true, false, true},
        EventCase{"high", sorvel_gpio_hen, sorvel_gpio_clr_hen, GpioEvent::high, false, true, false},
        EventCase{"low", sorvel_gpio_len, sorvel_gpio_clr_len, GpioEvent::low, true, false, false},
        EventCase{"asyncRising", sorvel_gpio_aren, sorvel_gpio_clr_aren, GpioEvent::async_rising, false, true,
                  true},
        EventCase{"asyncFalling", sorvel_gpio_afen, sorvel_gpio_clr_afen, GpioEvent::async_falling, true,
                  false, true}),
    [](const ::testing::TestParamInfo<EventCase>& info) { return std::string(info.param.name); });

// ---- pulls ----------------------------------------------------------------------------------------------

// The timer accesses between bus entries `from` and `to` (exclusive) are one delay of `micros`:
// a start read, then polls, the last and only the last of them at or past start + micros.
void expect_delay(const std::vector<BusAccess>& all, std::size_t from, std::size_t to, std::uint64_t micros) {
    // The entry at from is the write that precedes the delay, so the slice starts one past it and
    // ends before the write at to.
    const std::vector<BusAccess> st(all.begin() + static_cast<std::ptrdiff_t>(from) + 1,
                                    all.begin() + static_cast<std::ptrdiff_t>(to));
    const std::vector<sorvel_test::CounterRead> reads = sorvel_test::counter_reads(st);
    // A wait needs at least its start read and one poll. The assertion also guards reads.front()
    // against an empty list; it leaves this helper, not the calling test.
    ASSERT_GE(reads.size(), 2u);
    sorvel_test::expect_wait_ends_at_target(reads, reads.front().value, micros);
    // Besides the counter values, the simulated time between the two writes must cover the delay.
    EXPECT_GE(all[to].time - all[from].time, micros * sorvel_sim::kMicrosecond);
}

struct PudCase {
    std::uint8_t pin;
    std::uint8_t pud;
    // Word 38 clocks the pins of bank 0, word 39 those of bank 1.
    std::uint32_t clk_word;
    std::uint32_t bit;
};

void PrintTo(const PudCase& c, std::ostream* os) { *os << "pin " << int{c.pin} << " pud " << int{c.pud}; }

class GpioSetPud : public Gpio, public ::testing::WithParamInterface<PudCase> {};

// The mode goes to word 37, then after a wait the pin's clock bit is set, and after a second wait
// the mode and the clock return to zero. The waits give the control signal its setup and hold time
// around the clock, so dropping one could leave the pull unapplied on hardware.
TEST_P(GpioSetPud, SixStepsWithTwoTenMicrosecondWaits) {
    const PudCase& c = GetParam();
    // One counter read (four accesses) per microsecond: every counter value shows in the polls,
    // so the wait's end is exact.
    soc().set_access_cost(250);
    sorvel_gpio_set_pud(c.pin, c.pud);
    EXPECT_EQ(gpio_log(),
              gpio_w(37, c.pud) + gpio_w(c.clk_word, c.bit) + gpio_w(37, 0) + gpio_w(c.clk_word, 0));

    // Locate the four doubled writes in the whole log; between them lie only the two waits.
    const std::vector<BusAccess> all = soc().bus_log().entries();
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].block == Block::gpio) at.push_back(i);
    }
    // Four doubled writes make eight entries, in pairs 0-1, 2-3, 4-5 and 6-7. The indexing below
    // relies on this count, so the test stops here if it is wrong.
    ASSERT_EQ(at.size(), 8u);
    EXPECT_EQ(at[0], 0u);
    EXPECT_EQ(at[1], 1u);
    // Each delay is measured from the second store of one write to the first store of the next.
    expect_delay(all, at[1], at[2], 10);
    EXPECT_EQ(at[3], at[2] + 1);
    expect_delay(all, at[3], at[4], 10);
    // The clock release is the last thing on the bus, so no third wait follows it.
    EXPECT_EQ(at[7], all.size() - 1);
    EXPECT_EQ(at[7] - at[4], 3u);  // steps 5 and 6 follow at once
}

// Pins 31 and 32 test the bank boundary, and mode 3 shows that the value is passed on as given,
// not checked or replaced.
INSTANTIATE_TEST_SUITE_P(Cases, GpioSetPud,
                         ::testing::Values(PudCase{17, SORVEL_GPIO_PUD_UP, 38, 0x00020000},
                                           PudCase{17, SORVEL_GPIO_PUD_DOWN, 38, 0x00020000},
                                           PudCase{40, SORVEL_GPIO_PUD_UP, 39, 0x00000100},
                                           PudCase{31, SORVEL_GPIO_PUD_OFF, 38, 0x80000000},
                                           PudCase{32, 3, 39, 0x00000001}),
                         [](const ::testing::TestParamInfo<PudCase>& info) {
                             return "pin" + std::to_string(info.param.pin) + "_pud" +
                                    std::to_string(info.param.pud);
                         });

TEST_F(Gpio, SetPudAppliesThePullToThatPinOnly) {
    struct Step {
        std::uint8_t pud;
        Pull pull;
        std::uint8_t level;  // of an undriven input pin
    };
    // Compared with the pull as found, so the test need not know what GPIO 16 has at power-on.
    const Pull neighbour = model().pull(16);
    // Each step asks for a different pull from the one before, so a call that did nothing could
    // not pass. With nothing driving the pin its level follows the pull, and the model reads 0
    // when the pull is off.
    for (const Step s : {Step{SORVEL_GPIO_PUD_UP, Pull::up, 1}, Step{SORVEL_GPIO_PUD_DOWN, Pull::down, 0},
                         Step{SORVEL_GPIO_PUD_UP, Pull::up, 1}, Step{SORVEL_GPIO_PUD_OFF, Pull::off, 0}}) {
        sorvel_gpio_set_pud(17, s.pud);
        EXPECT_EQ(model().pull(17), s.pull) << int{s.pud};
        EXPECT_EQ(sorvel_gpio_lev(17), s.level) << int{s.pud};
        EXPECT_EQ(model().pull(16), neighbour);
    }
    sorvel_gpio_set_pud(40, SORVEL_GPIO_PUD_UP);
    EXPECT_EQ(model().pull(40), Pull::up);
    EXPECT_EQ(sorvel_gpio_lev(40), 1);
    EXPECT_EQ(model().pull(8), Pull::up);  // power-on pull of GPIO 8, untouched by bank 1's clock
}

// 0xFF reaches the register whole: this call does not mask the mode to its two low bits.
TEST_F(Gpio, PudWritesTheModeUnchanged) {
    sorvel_gpio_pud(SORVEL_GPIO_PUD_DOWN);
    sorvel_gpio_pud(0xFF);
    EXPECT_EQ(log(), gpio_w(37, 1) + gpio_w(37, 0xFF));
}

// Any nonzero argument writes the pin's bit, and zero writes a zero word. Pin 63 becomes bit 63 -
// 32 = 31 of word 39: the pin number is not limited to the pins that exist.
TEST_F(Gpio, PudclkWritesTheBitOrZero) {
    sorvel_gpio_pudclk(17, 0);
    sorvel_gpio_pudclk(17, 7);
    sorvel_gpio_pudclk(17, 1);
    sorvel_gpio_pudclk(63, 1);
    EXPECT_EQ(log(),
              gpio_w(38, 0) + gpio_w(38, 0x00020000) + gpio_w(38, 0x00020000) + gpio_w(39, 0x80000000));
}

// ---- pads -----------------------------------------------------------------------------------------------

struct PadCase {
    const char* name;
    std::uint8_t group;
    std::uint32_t control;
    std::uint32_t word;
    // The control value with 0x5A000000 ORed in, so 0x1B becomes 0x5A00001B.
    std::uint32_t written;
    bool accepted;  // by the pads model (write-enable code present)
};

void PrintTo(const PadCase& c, std::ostream* os) {
    *os << c.name << ": group " << int{c.group} << " control 0x" << hex(c.control) << ", word " << c.word
        << " gets 0x" << hex(c.written) << (c.accepted ? "" : ", refused");
}

class GpioSetPad : public Gpio, public ::testing::WithParamInterface<PadCase> {};

// The code is ORed in and does not replace the top byte. A control that already carries 0x5A is
// unchanged, while a top byte of 0xFF stays 0xFF, and the model then refuses the write and keeps
// the old control.
TEST_P(GpioSetPad, WritesControlWithTheWriteEnableCode) {
    const PadCase& c = GetParam();
    const std::uint32_t before = soc().pads().control(c.group);
    sorvel_gpio_set_pad(c.group, c.control);
    EXPECT_EQ(log(), write2(Block::pads, c.word, c.written));
    EXPECT_EQ(soc().pads().control(c.group), c.accepted ? (c.control & sorvel_sim::pads::kStored) : before);
    // Two refusals are expected, not one, because the doubled write is two stores and each is
    // refused separately.
    EXPECT_EQ(soc().diagnostics().count(sorvel_sim::DiagnosticKind::no_password), c.accepted ? 0u : 2u);
    EXPECT_EQ(soc().diagnostics().count(sorvel_sim::DiagnosticKind::unmodelled), 0u)
        << "no power-manager register touched";
    (void)soc().diagnostics().take();  // the refused writes, if any, are what the case is about
}

// The word is 11 plus the group number.
INSTANTIATE_TEST_SUITE_P(
    Cases, GpioSetPad,
    // The GPIO pad groups are consecutive words: 0x2C, 0x30, 0x34.
    ::testing::Values(PadCase{"gpio0to27", SORVEL_PAD_GROUP_GPIO_0_27, 0x1B, 11, 0x5A00001B, true},
                      PadCase{"gpio28to45", SORVEL_PAD_GROUP_GPIO_28_45, 0x0C, 12, 0x5A00000C, true},
                      PadCase{"gpio46to53", SORVEL_PAD_GROUP_GPIO_46_53, 0x15, 13, 0x5A000015, true},
                      PadCase{"codeAlreadyThere", 0, 0x5A000012, 11, 0x5A000012, true},
                      PadCase{"topByteFF", 0, 0xFF000013, 11, 0xFF000013, false}),
    [](const ::testing::TestParamInfo<PadCase>& info) { return std::string(info.param.name); });

TEST_F(Gpio, PadReturnsTheRegister) {
    for (std::uint32_t value : {0x0Cu, 0x1Bu, 0x00u}) {
        soc().pads().set_control(1, value);
        // Cleared on each pass so that the comparison sees this iteration's read alone.
        soc().bus_log().clear();
        EXPECT_EQ(sorvel_gpio_pad(1), value);
        EXPECT_EQ(log(), read2(Block::pads, 12, value));
    }
    sorvel_gpio_set_pad(2, 0x13);
    // The write-enable code is not part of what is read back: 0x13 was written as 0x5A000013 and
    // returns as 0x13.
    EXPECT_EQ(sorvel_gpio_pad(2), 0x13u);
}

// Groups above 2 have no GPIO pad register: the words after 0x34 are other pads and the power
// manager, which take the same write-enable code. Such a group is not accessed at all.
TEST_F(Gpio, PadGroupAboveTwoMakesNoAccess) {
    // 3 is the first group past the valid ones, and 255 is the largest a uint8_t can hold.
    for (unsigned g : {3u, 4u, 127u, 255u}) {
        soc().bus_log().clear();
        sorvel_gpio_set_pad(static_cast<std::uint8_t>(g), 0x1F);
        // The zero comes from the call itself, not from a register, as the empty log below
        // confirms. A valid group can also read 0, so the result alone does not tell the two
        // apart.
        EXPECT_EQ(sorvel_gpio_pad(static_cast<std::uint8_t>(g)), 0u) << "group " << g;
        EXPECT_TRUE(log().empty()) << "group " << g;
    }
    EXPECT_EQ(soc().diagnostics().count(sorvel_sim::DiagnosticKind::unmodelled), 0u);
    // Words 11 to 13 are the GPIO groups; the check includes their neighbours on both sides, so a
    // stray write just outside the range would show too.
    for (unsigned w = 10; w <= 15; ++w) EXPECT_EQ(soc().pads().pad_word(w), sorvel_sim::pads::kReset) << w;
}

// Needs no simulated SoC: it ties the public constants to the model's reset value and to the
// numbers callers pass as group and control.
TEST(PadConstants, ControlBitsAndGroups) {
    EXPECT_EQ(SORVEL_PAD_DRIVE_MASK, 0x7u);
    EXPECT_EQ(SORVEL_PAD_DRIVE_8MA | SORVEL_PAD_HYSTERESIS | SORVEL_PAD_SLEW_RATE_UNLIMITED,
              sorvel_sim::pads::kReset)
        << "power-on value 0x1B: 8 mA, hysteresis on, slew rate not limited";
    EXPECT_EQ(SORVEL_PAD_DRIVE_16MA, 7u);
    EXPECT_EQ(SORVEL_PAD_GROUP_GPIO_46_53, 2);
}

}  // namespace
