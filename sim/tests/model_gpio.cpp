// SPDX-License-Identifier: MIT
// GpioModel: function select, output latch, level sources, pulls, event detectors, scheduled inputs.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "sorvel_sim/clock.hpp"
#include "sorvel_sim/diagnostics.hpp"
#include "sorvel_sim/models/gpio.hpp"
#include "sorvel_sim/models/pwm.hpp"

namespace sorvel_sim {
namespace {

// Drives the GPIO model through register reads and writes stamped with a simulated clock, then
// compares pin levels, latches, event status and listener calls with expected values. Moving the
// clock does nothing to a pin by itself: the next access or sync applies what fell due in between,
// with the times at which it was due. Tests therefore set time first, access second and check
// last. The later PWM fixture builds on this one and adds a clock manager and a PWM model
// connected to the same pins. Wires, change logs and the order in which connected models are
// destroyed have tests of their own.
class GpioModelTest : public ::testing::Test {
  protected:
    // The simulated time lives outside the fixture, so it goes back to 0 before the reset; a time
    // left by an earlier test would otherwise stamp the first accesses.
    void SetUp() override {
        set_now(0);
        gpio.reset();
    }

    // Each read is made at the current simulated time, so it can have effects: inputs and waveform
    // edges due by then are applied before the value comes back.
    std::uint32_t rd(std::uint32_t word) { return gpio.read(word, now()); }
    void wr(std::uint32_t word, std::uint32_t value) { gpio.write(word, value, now()); }
    void at(Time t) { set_now(t); }

    // Read-modify-write of one pin's function field, as a driver does it.
    void fsel(unsigned pin, std::uint32_t mode) {
        // A function word holds ten 3-bit fields. Pin 17 is in word 1 at shift 21, pin 40 in word
        // 4 at shift 0.
        const std::uint32_t word = pin / 10;
        const std::uint32_t shift = (pin % 10) * 3;
        wr(word, (rd(word) & ~(7u << shift)) | ((mode & 7u) << shift));
    }
    // Sets the pin's enable bit by read-modify-write, so detectors enabled earlier on other pins
    // of the bank stay on.
    void enable(GpioEvent e, unsigned pin) {
        // Indexed by the numeric value of the event, so the entries must stay in the order of the
        // GpioEvent enumerators.
        static constexpr std::uint32_t base[] = {gpio::kGpren0, gpio::kGpfen0,  gpio::kGphen0,
                                                 gpio::kGplen0, gpio::kGparen0, gpio::kGpafen0};
        // Each bank word covers 32 pins: pin 40 is bit 8 of the word after the base.
        const std::uint32_t word = base[static_cast<int>(e)] + pin / 32;
        wr(word, rd(word) | (1u << (pin % 32)));
    }
    bool eds(unsigned pin) { return (rd(gpio::kGpeds0 + pin / 32) >> (pin % 32)) & 1u; }
    // Status bits clear when written as 1, so this writes the pin's bit alone. A read-modify-write
    // would write back other set bits as 1 and clear them too.
    void clear_eds(unsigned pin) { wr(gpio::kGpeds0 + pin / 32, 1u << (pin % 32)); }

    GpioModel gpio;
};

// ---- function select -----------------------------------------------------------------------

TEST_F(GpioModelTest, FunctionSelectFieldsAreIndependent) {
    // Pins 17, 18 and 19 share word 1 and have adjacent fields; the others spread over words 0, 2,
    // 4 and 5, with 9, 19 and 29 in the top field of their words.
    const std::vector<std::pair<unsigned, std::uint32_t>> cases = {
        {0, gpio::kFselOutput}, {9, gpio::kFselAlt3},  {17, gpio::kFselAlt0}, {18, gpio::kFselAlt5},
        {29, gpio::kFselAlt4},  {40, gpio::kFselAlt1}, {53, gpio::kFselAlt2}, {19, gpio::kFselOutput},
    };
    for (const auto& [pin, mode] : cases) {
        fsel(pin, mode);
    }
    // Checked in a second pass, after all writes, so a later write that disturbed an earlier field
    // would show.
    for (const auto& [pin, mode] : cases) {
        EXPECT_EQ(gpio.function(pin), mode) << "pin " << pin;
    }
    // Neighbours of the set fields stay input.
    EXPECT_EQ(gpio.function(1), gpio::kFselInput);
    EXPECT_EQ(gpio.function(16), gpio::kFselInput);
    // Pins 17, 18 and 19 sit at shifts 21, 24 and 27. Comparing the whole word also proves that
    // the fields of pins 10 to 16 are still 0.
    EXPECT_EQ(rd(1), (gpio::kFselAlt0 << 21) | (gpio::kFselAlt5 << 24) | (gpio::kFselOutput << 27));
}

TEST_F(GpioModelTest, FunctionSelectKeepsBits31And30AsWritten) {
    // Ten 3-bit fields fill bits 0 to 29, so bits 30 and 31 belong to no pin; the model still has
    // to store them.
    wr(2, 0xC0000000u | (gpio::kFselOutput << 0));
    EXPECT_EQ(rd(2), 0xC0000001u);
    EXPECT_EQ(gpio.function(20), gpio::kFselOutput);
    // The helper reads the word first, so the two top bits pass through its read-modify-write and
    // must come back unchanged beside pin 29's field at shift 27.
    fsel(29, gpio::kFselAlt0);
    EXPECT_EQ(rd(2), 0xC0000001u | (4u << 27));
}

// ---- output latch and levels -----------------------------------------------------------------

TEST_F(GpioModelTest, SetAndClearActOnlyOnBitsWrittenOne) {
    // All three pins are still inputs here: the latch takes a value whatever the pin's function
    // is. Pin 31 is the last bit of bank 0, and pin 40 is bit 8 of bank 1.
    wr(gpio::kGpset0, (1u << 4) | (1u << 31));
    wr(gpio::kGpset0 + 1, 1u << (40 - 32));
    EXPECT_TRUE(gpio.latch(4));
    EXPECT_TRUE(gpio.latch(31));
    EXPECT_TRUE(gpio.latch(40));
    wr(gpio::kGpset0, 0);  // zeros change nothing
    wr(gpio::kGpclr0, 0);
    EXPECT_TRUE(gpio.latch(4));
    wr(gpio::kGpclr0, 1u << 4);
    EXPECT_FALSE(gpio.latch(4));
    EXPECT_TRUE(gpio.latch(31));
    EXPECT_EQ(rd(gpio::kGpset0), 0u) << "output set is write-only";
    EXPECT_EQ(rd(gpio::kGpclr0), 0u) << "output clear is write-only";
}

TEST_F(GpioModelTest, OutputPinShowsLatchInputShowsDrivenLevelThenPull) {
    wr(gpio::kGpset0, 1u << 17);
    EXPECT_FALSE(gpio.level(17)) << "input with pull-down: the latch does not show";
    // Becoming an output exposes the latch bit that was set while the pin was an input, with no
    // further store to GPSET.
    fsel(17, gpio::kFselOutput);
    EXPECT_TRUE(gpio.level(17));
    EXPECT_NE(rd(gpio::kGplev0) & (1u << 17), 0u);
    wr(gpio::kGpclr0, 1u << 17);
    EXPECT_FALSE(gpio.level(17));
    // Driven inputs show only while the pin is not an output.
    gpio.set_input(17, true);
    EXPECT_FALSE(gpio.level(17));
    // The level given by set_input while the pin was an output was kept, and shows as soon as the
    // pin is an input again.
    fsel(17, gpio::kFselInput);
    EXPECT_TRUE(gpio.level(17));
    gpio.release_input(17);
    EXPECT_FALSE(gpio.level(17)) << "back to the pull-down";
}

// A GPSET/GPCLR store changes exactly the output pins whose latch bit flips: each change heard
// once, at the store's time, with its edge and level detectors; pins in another function only
// keep the latch. The same when time was set back before the store.
TEST_F(GpioModelTest, SetAndClearChangeOnlyTheOutputPinsWhoseLatchFlips) {
    fsel(4, gpio::kFselOutput);
    fsel(40, gpio::kFselOutput);
    fsel(12, gpio::kFselAlt0);  // PWM0, not connected here: shows its pull-down
    // Pin 4 gets both edge detectors, input pin 22 a rising one that must stay quiet, and pin 40 a
    // level detector in the other bank.
    enable(GpioEvent::rising, 4);
    enable(GpioEvent::rising, 22);
    enable(GpioEvent::falling, 4);
    enable(GpioEvent::high, 40);
    std::vector<std::tuple<Time, unsigned, bool>> heard;
    gpio.add_listener([&](Time t, unsigned pin, bool level) { heard.emplace_back(t, pin, level); });
    struct Store {
        Time at;
        std::uint32_t word, value;
        std::vector<std::tuple<Time, unsigned, bool>> changes;
    };
    // The first store writes three bits, but pin 4 is the one output among them, so one change is
    // expected. The third store sets a bit that is already set and expects silence. The last runs
    // at 150, after the one at 400, and must carry its own time.
    const std::vector<Store> stores = {
        {100, gpio::kGpset0, (1u << 4) | (1u << 22) | (1u << 12), {{100, 4, true}}},
        {200, gpio::kGpset0 + 1, 1u << (40 - 32), {{200, 40, true}}},
        {300, gpio::kGpset0, 1u << 4, {}},  // already set
        {400, gpio::kGpclr0, 1u << 4, {{400, 4, false}}},
        {150, gpio::kGpclr0 + 1, 1u << (40 - 32), {{150, 40, false}}},  // time set back
    };
    for (const Store& st : stores) {
        // Emptied before each store, so the comparison covers that store's changes alone.
        heard.clear();
        at(st.at);
        wr(st.word, st.value);
        EXPECT_EQ(heard, st.changes) << "store at " << st.at;
    }
    // Pins 22 and 12 kept the bits of the first store although neither one's level moved.
    EXPECT_TRUE(gpio.latch(22));
    EXPECT_TRUE(gpio.latch(12));
    EXPECT_FALSE(gpio.level(22)) << "an input with its pull-down";
    EXPECT_FALSE(gpio.level(12));
    EXPECT_TRUE(eds(4));
    EXPECT_FALSE(eds(22));
    // Pin 40 went low again in the last store; the status it gained while high remains until it is
    // written 1.
    EXPECT_TRUE(eds(40)) << "the high-level detector saw pin 40 high";
    clear_eds(4);
    EXPECT_FALSE(eds(4));
}

TEST_F(GpioModelTest, DefaultPullsGiveTheIdleLevels) {
    // The pins stand on both sides of places where the default changes: 8 and 9, 27 and 28, 45 and
    // 46. A pin with its pull off and nothing driving it reads 0 in this model.
    const std::vector<std::tuple<unsigned, Pull, bool>> cases = {
        {0, Pull::up, true},    {8, Pull::up, true},  {9, Pull::down, false},  {27, Pull::down, false},
        {28, Pull::off, false}, {34, Pull::up, true}, {40, Pull::down, false}, {45, Pull::off, false},
        {46, Pull::up, true},   {53, Pull::up, true},
    };
    for (const auto& [pin, pull, level] : cases) {
        EXPECT_EQ(gpio.pull(pin), pull) << "pin " << pin;
        EXPECT_EQ(gpio.level(pin), level) << "pin " << pin;
    }
    // Bank 1 starts at pin 32, so pin 53 is bit 21 and the shift by 22 leaves the bits that have
    // no pin.
    EXPECT_EQ(rd(gpio::kGplev0 + 1) >> (54 - 32), 0u) << "bank 1 has no pins above 53";
}

// ---- pull sequence ---------------------------------------------------------------------------

TEST_F(GpioModelTest, PullSequenceLatchesModeIntoClockedPinsOnly) {
    // The mode is written first because it is taken at the moment a clock bit goes from 0 to 1.
    // Pin 17 starts with a pull-down, so a change to pull-up proves the latch.
    wr(gpio::kGppud, 2);  // up
    at(10 * kMicrosecond);
    wr(gpio::kGppudclk0, 1u << 17);
    at(20 * kMicrosecond);
    wr(gpio::kGppud, 0);  // written while the clock is still held: must not undo the pull
    wr(gpio::kGppudclk0, 0);
    EXPECT_EQ(gpio.pull(17), Pull::up);
    EXPECT_TRUE(gpio.level(17));
    EXPECT_EQ(gpio.pull(16), Pull::down) << "unclocked pin unchanged";
    EXPECT_EQ(rd(gpio::kGppud), 0u);
    EXPECT_EQ(rd(gpio::kGppudclk0), 0u);
}

TEST_F(GpioModelTest, PullSequenceOnBankOneAndEveryMode) {
    // Each round starts from the pull the one before left: pin 40 goes from its default down to
    // down, then up, then off.
    const std::vector<std::pair<std::uint32_t, Pull>> cases = {
        {1, Pull::down}, {2, Pull::up}, {0, Pull::off}};
    for (const auto& [mode, expected] : cases) {
        wr(gpio::kGppud, mode);
        wr(gpio::kGppudclk0 + 1, 1u << (40 - 32));
        wr(gpio::kGppud, 0);
        // The clock bit has to return to 0 here, or the next round's write of 1 would be no new
        // assertion and its mode would not be taken.
        wr(gpio::kGppudclk0 + 1, 0);
        EXPECT_EQ(gpio.pull(40), expected) << "mode " << mode;
    }
}

TEST_F(GpioModelTest, ReservedPullModeAndHeldClockChangeNothing) {
    // Asserting the clock with the reserved mode 3 leaves pin 4 with its default pull-up.
    wr(gpio::kGppud, 3);
    wr(gpio::kGppudclk0, 1u << 4);
    EXPECT_EQ(gpio.pull(4), Pull::up);
    // The clock bit is already 1: writing it again with a new mode is no new assertion.
    wr(gpio::kGppud, 1);
    wr(gpio::kGppudclk0, 1u << 4);
    EXPECT_EQ(gpio.pull(4), Pull::up);
}

// ---- event detectors -----------------------------------------------------------------------

struct EdgeCase {
    // One transition of a driven pin: the level before the detector is enabled, the level after,
    // and whether the status bit must be set at the end.
    GpioEvent event;
    bool start;
    bool end;
    bool expect;
};

TEST_F(GpioModelTest, EdgeDetectorsFireOnTheirEdgeOnly) {
    const std::vector<EdgeCase> cases = {
        {GpioEvent::rising, false, true, true},        {GpioEvent::rising, true, false, false},
        {GpioEvent::falling, true, false, true},       {GpioEvent::falling, false, true, false},
        {GpioEvent::async_rising, false, true, true},  {GpioEvent::async_rising, true, false, false},
        {GpioEvent::async_falling, true, false, true}, {GpioEvent::async_falling, false, true, false},
    };
    for (const auto& c : cases) {
        // The reset drops the detector and status of the previous case; without it an earlier
        // enable could set the bit this case expects clear.
        gpio.reset();
        // The start level is driven before the detector is enabled, so the step from the pin's
        // idle level to it cannot count as an edge.
        gpio.set_input(5, c.start);
        enable(c.event, 5);
        EXPECT_FALSE(eds(5)) << "no edge yet, event " << static_cast<int>(c.event);
        gpio.set_input(5, c.end);
        EXPECT_EQ(eds(5), c.expect) << "event " << static_cast<int>(c.event) << " " << c.start << "->"
                                    << c.end;
        EXPECT_TRUE(gpio.event_enabled(5, c.event));
    }
}

TEST_F(GpioModelTest, EdgeStatusStaysUntilWrittenOneAndOnlyThatBitClears) {
    enable(GpioEvent::rising, 22);
    enable(GpioEvent::rising, 23);
    gpio.set_input(22, true);
    gpio.set_input(23, true);
    // Both bits are read in one word before either is cleared, so the clear of pin 22 below has a
    // neighbour to leave alone.
    EXPECT_EQ(rd(gpio::kGpeds0) & (3u << 22), (3u << 22));
    // The falling edge returns the pin to its old level, yet the status must outlive the level
    // that caused it.
    gpio.set_input(22, false);
    EXPECT_TRUE(eds(22)) << "status is sticky";
    wr(gpio::kGpeds0, 0);
    EXPECT_TRUE(eds(22)) << "writing 0 clears nothing";
    clear_eds(22);
    EXPECT_FALSE(eds(22));
    EXPECT_TRUE(eds(23));
}

TEST_F(GpioModelTest, LevelDetectorsSetWhileTheLevelHolds) {
    const std::vector<std::pair<GpioEvent, bool>> cases = {{GpioEvent::high, true}, {GpioEvent::low, false}};
    for (const auto& [event, active] : cases) {
        gpio.reset();
        // Started at the inactive level, so enabling the detector sets nothing and the status seen
        // next comes from the level change.
        gpio.set_input(22, !active);
        enable(event, 22);
        EXPECT_FALSE(eds(22));
        gpio.set_input(22, active);
        EXPECT_TRUE(eds(22));
        clear_eds(22);
        EXPECT_TRUE(eds(22)) << "level still holds: status set again at once";
        gpio.set_input(22, !active);
        // The same write as before now lasts, because the level that would set the bit again has
        // gone.
        clear_eds(22);
        EXPECT_FALSE(eds(22)) << "level gone: the clear sticks";
    }
}

TEST_F(GpioModelTest, EnablingALevelDetectorOnAHoldingLevelSetsStatus) {
    // The level is there before the detector, so no later change can set the status: the enabling
    // write itself has to look at the pin.
    gpio.set_input(40, true);
    enable(GpioEvent::high, 40);
    EXPECT_TRUE(eds(40));
    // Pin 40 is bit 8 of bank 1, and comparing the whole word shows that no other pin of the bank
    // reported.
    EXPECT_EQ(rd(gpio::kGpeds0 + 1), 1u << 8);
}

TEST_F(GpioModelTest, DisabledDetectorsSetNothing) {
    // Two rising edges, a falling edge and both levels pass while no detector is enabled, so the
    // whole status word must stay 0.
    gpio.set_input(22, true);
    gpio.set_input(22, false);
    gpio.set_input(22, true);
    EXPECT_EQ(rd(gpio::kGpeds0), 0u);
}

// ---- scheduled inputs and listeners ---------------------------------------------------------

TEST_F(GpioModelTest, ScheduledInputsApplyInTimeOrderWhenTimeComes) {
    std::vector<std::tuple<Time, unsigned, bool>> seen;
    gpio.add_listener([&](Time t, unsigned pin, bool level) { seen.emplace_back(t, pin, level); });
    // Given in reverse order on purpose: the model has to sort by time, or the pin would fall
    // before it rose and end high.
    gpio.schedule_input(200 * kMicrosecond, 23, false);
    gpio.schedule_input(100 * kMicrosecond, 23, true);
    enable(GpioEvent::rising, 23);
    at(50 * kMicrosecond);
    EXPECT_FALSE(gpio.level(23));
    // At 50 us neither change is due, and looking at the level must not use them up.
    EXPECT_EQ(gpio.pending_inputs(), 2u);
    at(300 * kMicrosecond);
    // The pulse came and went between accesses: the edge is still seen.
    EXPECT_TRUE(eds(23));
    EXPECT_FALSE(gpio.level(23));
    EXPECT_EQ(gpio.pending_inputs(), 0u);
    // The listener gets the times at which the changes were scheduled, not the 300 us of the
    // access that applied them.
    const std::vector<std::tuple<Time, unsigned, bool>> expected = {{100 * kMicrosecond, 23, true},
                                                                    {200 * kMicrosecond, 23, false}};
    EXPECT_EQ(seen, expected);
}

// ---- wires ------------------------------------------------------------------------------------

// Two pins on a wire, set up as each case says: the level both show, and the board diagnostics.
TEST_F(GpioModelTest, WiredPinsSettleAsOnABench) {
    // The level and diagnostic fields hold what must be seen once the wire is in place. Without
    // wires pin 4 is pulled up, pins 17 and 27 are pulled down and pin 28 floats.
    struct Case {
        const char* what;
        unsigned a, b;
        int out_a;  // -1: input; else an output at this level
        int out_b;
        int drive_a;  // -1: not driven from outside; else set_input at this level
        unsigned level_a, level_b;
        std::uint64_t diagnostics;
    };
    // A driver beats a pull, and a pull beats a floating pin. Two cases count as board faults:
    // opposite pulls, where both pins read 0, and two outputs that disagree, where each pin keeps
    // its own level.
    const Case cases[] = {
        {"output high into an input", 17, 27, 1, -1, -1, 1, 1, 0},
        {"output low into a pulled-up input", 17, 4, 0, -1, -1, 0, 0, 0},
        {"two pulled-down inputs", 17, 27, -1, -1, -1, 0, 0, 0},
        {"pulled-up and floating inputs", 4, 28, -1, -1, -1, 1, 1, 0},
        {"pulled-down and floating inputs", 17, 28, -1, -1, -1, 0, 0, 0},
        {"opposite pulls read 0", 4, 17, -1, -1, -1, 0, 0, 1},
        {"an input driven from outside", 4, 17, -1, -1, 1, 1, 1, 0},
        {"two outputs at one level", 17, 27, 1, 1, -1, 1, 1, 0},
        {"two outputs at different levels: a short", 17, 27, 1, 0, -1, 1, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Pins, outside drives, wires and reports all start afresh, so a fault counted in one case
        // cannot add to the next.
        gpio.reset();
        gpio.clear_setup();
        gpio.clear_wires();
        diagnostics().clear();
        if (c.drive_a >= 0) gpio.set_input(c.a, c.drive_a != 0);
        for (auto [pin, out] : {std::pair{c.a, c.out_a}, std::pair{c.b, c.out_b}}) {
            if (out < 0) continue;
            // The latch is written before the pin becomes an output, so the pin never drives the
            // wrong level on the way.
            wr(out != 0 ? gpio::kGpset0 : gpio::kGpclr0, 1u << pin);
            fsel(pin, gpio::kFselOutput);
        }
        gpio.add_wire(c.a, c.b);  // wired once set up: nothing passes through a fault first
        EXPECT_EQ(gpio.level(c.a), c.level_a != 0);
        EXPECT_EQ(gpio.level(c.b), c.level_b != 0);
        EXPECT_EQ(diagnostics().count(DiagnosticKind::board), c.diagnostics) << diagnostics().summary();
        EXPECT_EQ(gpio.level(c.a), c.level_a != 0);  // a fault is reported once as it starts
        EXPECT_EQ(diagnostics().count(DiagnosticKind::board), c.diagnostics);
    }
    // The diagnostics are not a member of the fixture, so they are emptied here as well; a
    // leftover report would reach whatever counts them next.
    gpio.clear_setup();
    gpio.clear_wires();
    diagnostics().clear();
}

// An output wired to an input with edge detectors: the input's rising and falling detectors
// fire as GPSET and GPCLR change the output (the fast path of GPSET/GPCLR included).
TEST_F(GpioModelTest, OutputIntoAnEdgeDetectingInput) {
    gpio.add_wire(17, 27);
    enable(GpioEvent::rising, 27);
    enable(GpioEvent::falling, 22);
    fsel(17, gpio::kFselOutput);
    // Making pin 17 an output with its latch at 0 keeps the wire low, as the pull-downs had it, so
    // there is no edge to detect yet.
    EXPECT_FALSE(eds(27));
    wr(gpio::kGpset0, 1u << 17);
    EXPECT_TRUE(eds(27));
    EXPECT_TRUE(gpio.level(27));
    // Cleared before the wire falls, so a status bit seen afterwards could come from the falling
    // edge alone.
    clear_eds(27);
    wr(gpio::kGpclr0, 1u << 17);
    EXPECT_FALSE(eds(27)) << "falling edge, rising detector";
    EXPECT_FALSE(gpio.level(27));
    gpio.clear_wires();
}

TEST_F(GpioModelTest, BadWiresAreRefused) {
    gpio.add_wire(17, 27);
    // The last two cases put the wired pin first and then second: the message must name that pin
    // and its partner, whichever argument it was.
    const std::vector<std::tuple<unsigned, unsigned, const char*>> cases = {
        {5, 5, "a wire joins two pins, not GPIO 5 to itself"},
        {5, 54, "GPIO 54 is out of range 0-53 for this board"},
        {27, 5, "GPIO 27 is already wired to GPIO 17 (a pin takes one wire)"},
        {5, 17, "GPIO 17 is already wired to GPIO 27 (a pin takes one wire)"},
    };
    for (const auto& [a, b, message] : cases) {
        // Caught by hand because the exact text matters, and the type alone would not show which
        // check refused the wire.
        try {
            gpio.add_wire(a, b);
            ADD_FAILURE() << a << "," << b << " accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), message);
        }
    }
    // Pin 5 was the free end in several refused calls. A model that recorded one end before
    // checking the other would leave it wired.
    EXPECT_EQ(gpio.wired_to(5), std::nullopt) << "nothing half-done";
    EXPECT_EQ(gpio.wired_to(17), 27u);
    gpio.clear_wires();
}

TEST_F(GpioModelTest, RemovedListenerHearsNothing) {
    int calls = 0;
    const auto id = gpio.add_listener([&](Time, unsigned, bool) { ++calls; });
    gpio.set_input(22, true);
    EXPECT_EQ(calls, 1);
    // The id from add_listener is what removes it; the change made after this still moves the pin
    // but must not raise the count.
    gpio.remove_listener(id);
    gpio.set_input(22, false);
    EXPECT_EQ(calls, 1);
}

// In the trap an ordinary listener hears a change at the next call from outside; a signal-safe
// one (a part on the pins) hears it as it is made, and what it schedules shows at the next access.
TEST_F(GpioModelTest, ASignalSafeListenerHearsChangesInTheTrap) {
    std::vector<std::tuple<Time, unsigned, bool>> safe;
    std::vector<std::tuple<Time, unsigned, bool>> queued;
    // Room is set aside before the trap begins, because allocating memory inside a signal handler
    // is not signal-safe and the listener below schedules an input there.
    gpio.reserve_inputs(4);
    // Acts as a part on the pins: when pin 23 falls it answers on pin 24 after 200 us. The fall at
    // 11000 ns gives a rise at 211000 ns.
    gpio.add_signal_safe_listener([&](Time t, unsigned pin, bool level) {
        safe.emplace_back(t, pin, level);
        if (pin == 23 && !level) gpio.schedule_input(t + 200 * kMicrosecond, 24, true);
    });
    gpio.add_listener([&](Time t, unsigned pin, bool level) { queued.emplace_back(t, pin, level); });
    fsel(23, gpio::kFselOutput);
    {
        // Until this object leaves its block the model behaves as if called from a signal handler,
        // so changes for ordinary listeners are held back.
        const SignalScope in_the_trap;
        at(1000);
        wr(gpio::kGpset0, 1u << 23);
        EXPECT_EQ(safe.size(), 1u);
        at(11000);
        wr(gpio::kGpclr0, 1u << 23);
        EXPECT_EQ(safe.size(), 2u);
        // 250 us is past the answer due at 211 us, so the read that follows has to apply it.
        at(250 * kMicrosecond);
        EXPECT_EQ((rd(gpio::kGplev0) >> 24) & 1u, 1u) << "scheduled from the listener in the trap";
        EXPECT_TRUE(queued.empty());
    }
    const std::vector<std::tuple<Time, unsigned, bool>> expected = {
        {1000, 23, true}, {11000, 23, false}, {211000, 24, true}};
    EXPECT_EQ(safe, expected);
    // Hands over the held changes in order. They keep the times at which they happened, so both
    // listeners end with the same list.
    gpio.change_log().deliver();
    EXPECT_EQ(queued, expected) << "the ordinary listener, after the fact";
}

// A model given a log appends its changes there and keeps no listeners of its own: two models on
// one log are heard by one listener, and a model made alone has a log of its own.
TEST(GpioChangeLog, ModelsAppendToTheLogTheyAreGiven) {
    set_now(0);
    // Declared before the models that hold its address, so it is destroyed after them.
    ChangeLog log;
    GpioModel a{&log};
    GpioModel b{&log};
    GpioModel alone;
    EXPECT_EQ(&a.change_log(), &log);
    EXPECT_NE(&alone.change_log(), &log);
    std::vector<std::tuple<Time, unsigned, bool>> heard;
    log.add_listener([&](Time t, unsigned pin, bool level) { heard.emplace_back(t, pin, level); });
    a.set_input(22, true);
    set_now(100);
    b.set_input(23, true);
    // This model writes to its own log, so pin 24 must be missing from the list below.
    alone.set_input(24, true);
    EXPECT_EQ(heard, (std::vector<std::tuple<Time, unsigned, bool>>{{0, 22, true}, {100, 23, true}}));
    // With no signal scope open each change is delivered as it is made: nothing waits in the log
    // and nothing was lost.
    EXPECT_EQ(log.undelivered(), 0u);
    EXPECT_EQ(log.dropped(), 0u);
}

// A listener that throws (a dump that cannot be written) does not stop the deliveries after it.
TEST_F(GpioModelTest, AThrowingListenerLeavesLaterChangesDelivered) {
    int calls = 0;
    gpio.add_listener([&](Time, unsigned, bool) {
        if (++calls == 1) throw std::runtime_error("cannot write");
    });
    // The exception passes out through set_input to the caller. The log must still leave its
    // delivering state, which the next line checks.
    EXPECT_THROW(gpio.set_input(22, true), std::runtime_error);
    EXPECT_FALSE(gpio.change_log().delivering());
    gpio.set_input(22, false);
    EXPECT_EQ(calls, 2);
}

// ---- address space ---------------------------------------------------------------------------

TEST_F(GpioModelTest, EveryWordThePinRangeReachesExists) {
    // Runs past the 54 real pins to all 256 numbers: pin 255 leads to function word 25 and to the
    // eighth word from each bank base. Each of those words has to exist, even where it is
    // reserved.
    for (unsigned pin = 0; pin < 256; ++pin) {
        EXPECT_TRUE(gpio.has_register(pin / 10)) << "fsel of pin " << pin;
        for (std::uint32_t base : {gpio::kGpset0, gpio::kGpeds0, gpio::kGpafen0, gpio::kGppudclk0}) {
            EXPECT_TRUE(gpio.has_register(base + pin / 32)) << "pin " << pin;
        }
    }
    EXPECT_FALSE(gpio.has_register(gpio::kLastWord + 1));
    EXPECT_STREQ(gpio.register_name(gpio::kGppudclk0 + 1), "GPPUDCLK1");
    EXPECT_STREQ(gpio.register_name(gpio::kGpafen0), "GPAFEN0");
}

TEST_F(GpioModelTest, ReservedWordsReadZeroAndIgnoreWrites) {
    for (std::uint32_t word :
         {6u, 9u, 12u, 15u, 18u, 21u, 24u, 27u, 30u, 33u, 36u, 40u, 41u, 42u, 43u, 44u, 45u}) {
        wr(word, 0xFFFFFFFFu);
        EXPECT_EQ(rd(word), 0u) << "word " << word;
    }
    // All ones written to a reserved word must not spill into a neighbouring register, so a
    // function field and the event status are checked too.
    EXPECT_EQ(gpio.function(0), gpio::kFselInput);
    EXPECT_EQ(rd(gpio::kGpeds0), 0u);
    wr(gpio::kGplev0, 0xFFFFFFFFu);  // read only
    EXPECT_FALSE(gpio.level(17));
}

// ---- PWM on pins -----------------------------------------------------------------------------

class GpioPwmTest : public GpioModelTest {
  protected:
    // The base setup runs first and puts time at 0, so the waveform starts there: high from 0 to
    // 30 us, low to 100 us, then again every 100 us. The edge times expected in the tests below
    // follow from this.
    void SetUp() override {
        GpioModelTest::SetUp();
        clk.reset();
        pwm.reset();
        pwm.connect_clock(clk);
        gpio.connect(LineSource::pwm, pwm);
        // 19.2 MHz / 192 = 100 kHz ticks of 10 us; channel 0 mark-space 3 of 10 ticks.
        clk.write(cm::kPwmDiv, cm::kPassword | (192u << cm::kDivDiviShift), now());
        // Enabled after the divisor is in place, so the clock never runs at another rate. Clock
        // manager writes need the password in their top byte.
        clk.write(cm::kPwmCtl, cm::kPassword | cm::kSrcOscillator | cm::kCtlEnab, now());
        pwm.write(pwm::kRng1, 10, now());
        pwm.write(pwm::kDat1, 3, now());
        // Written last, so the channel starts with its range and data already set.
        pwm.write(pwm::kCtl, pwm::kCtlPwen1 | pwm::kCtlMsen1, now());
    }
    // These members are destroyed before the base fixture's GPIO model, so that model must cope
    // with losing a connected source.
    ClockManagerModel clk;
    PwmModel pwm;
};

// A PWM pin wired into an input: each of the channel's edges reaches the input's listeners and
// its falling-edge detector, not only the level at each access.
TEST_F(GpioPwmTest, PwmWiredIntoAnInputGivesItEveryEdge) {
    // Pin 18 goes high as soon as its function is chosen, since time 0 is in the high part. The
    // listener is added later, so its first change is the fall at 30 us.
    gpio.add_wire(18, 22);
    fsel(18, gpio::kFselAlt5);
    enable(GpioEvent::falling, 22);
    std::vector<std::pair<Time, bool>> seen;
    gpio.add_listener([&](Time t, unsigned pin, bool level) {
        if (pin == 22) seen.emplace_back(t, level);
    });
    at(150 * kMicrosecond);
    gpio.sync(now());
    const std::vector<std::pair<Time, bool>> expected = {
        {30 * kMicrosecond, false}, {100 * kMicrosecond, true}, {130 * kMicrosecond, false}};
    EXPECT_EQ(seen, expected);
    EXPECT_TRUE(eds(22));
    gpio.clear_wires();
}

TEST_F(GpioPwmTest, PwmFunctionPinsShowTheChannel) {
    // An input pin belongs to no channel, which reads as -1 until its function field selects PWM.
    EXPECT_EQ(gpio.pwm_channel(18), -1);
    // The same channel appears on pins under different functions: channel 0 on pin 18 in ALT5 and
    // on pin 12 in ALT0.
    fsel(18, gpio::kFselAlt5);
    fsel(12, gpio::kFselAlt0);
    fsel(19, gpio::kFselAlt5);
    EXPECT_EQ(gpio.pwm_channel(18), 0);
    EXPECT_EQ(gpio.pwm_channel(12), 0);
    EXPECT_EQ(gpio.pwm_channel(19), 1);
    // 5 us is inside the first mark, 35 us is past its end at 30 us, and 105 us is inside the mark
    // of the second period.
    at(5 * kMicrosecond);
    EXPECT_TRUE(gpio.level(18));
    EXPECT_TRUE(gpio.level(12));
    EXPECT_FALSE(gpio.level(19)) << "channel 1 disabled, silence bit 0";
    at(35 * kMicrosecond);
    EXPECT_FALSE(gpio.level(18));
    at(105 * kMicrosecond);
    EXPECT_TRUE(gpio.level(18));
}

TEST_F(GpioPwmTest, ListenerGetsEveryPwmEdgeBetweenAccesses) {
    fsel(18, gpio::kFselAlt5);
    std::vector<std::pair<Time, bool>> seen;
    gpio.add_listener([&](Time t, unsigned pin, bool level) {
        if (pin == 18) seen.emplace_back(t, level);
    });
    // Two and a half periods pass without an access, and one sync has to produce all five edges
    // with their own times.
    at(250 * kMicrosecond);
    gpio.sync(now());
    const std::vector<std::pair<Time, bool>> expected = {{30 * kMicrosecond, false},
                                                         {100 * kMicrosecond, true},
                                                         {130 * kMicrosecond, false},
                                                         {200 * kMicrosecond, true},
                                                         {230 * kMicrosecond, false}};
    EXPECT_EQ(seen, expected);
}

TEST_F(GpioPwmTest, WaveformChangeIsReplayedWithTheOldSettingsFirst) {
    fsel(18, gpio::kFselAlt5);
    enable(GpioEvent::falling, 18);
    std::vector<std::pair<Time, bool>> seen;
    gpio.add_listener([&](Time t, unsigned pin, bool level) {
        if (pin == 18) seen.emplace_back(t, level);
    });
    // By 150 us the second pulse has ended, so turning to constant low adds no edge of its own.
    at(150 * kMicrosecond);
    pwm.write(pwm::kDat1, 0, now());  // from here on constant low
    // No GPIO access came between the start and the PWM write. If the whole gap were worked out
    // now with data 0, the edges up to 130 us would be lost.
    at(400 * kMicrosecond);
    gpio.sync(now());
    const std::vector<std::pair<Time, bool>> expected = {
        {30 * kMicrosecond, false}, {100 * kMicrosecond, true}, {130 * kMicrosecond, false}};
    EXPECT_EQ(seen, expected);
    EXPECT_TRUE(eds(18));
}

}  // namespace
}  // namespace sorvel_sim

namespace sorvel_sim {
namespace {

TEST_F(GpioPwmTest, FastPwmOverALongGapIsCappedPerEvaluation) {
    // 9.6 MHz ticks, balanced 1 of 2: a change on every tick, about 9.6 million in one second.
    clk.write(cm::kPwmCtl, cm::kPassword | cm::kSrcOscillator, now());
    // 19.2 MHz divided by 2 gives the 9.6 MHz. The divisor is changed while the enable bit is off
    // and the clock is enabled again afterwards.
    clk.write(cm::kPwmDiv, cm::kPassword | (2u << cm::kDivDiviShift), now());
    clk.write(cm::kPwmCtl, cm::kPassword | cm::kSrcOscillator | cm::kCtlEnab, now());
    pwm.write(pwm::kRng1, 2, now());
    pwm.write(pwm::kDat1, 1, now());
    // Leaves out the mark-space bit set by the fixture, so the channel goes over to balanced
    // output.
    pwm.write(pwm::kCtl, pwm::kCtlPwen1, now());
    fsel(18, gpio::kFselAlt5);
    std::size_t changes = 0;
    Time last = 0;
    gpio.add_listener([&](Time t, unsigned pin, bool) {
        if (pin == 18) {
            ++changes;
            EXPECT_GE(t, last) << "in time order";
            last = t;
        }
    });
    at(1000 * kMillisecond);
    // One access has to cover the whole second, so the cap applies to this single evaluation.
    const bool level = gpio.level(18);
    // The lower bound shows that the cap was reached, and the upper one allows a single change
    // beyond it. Dropped edges must not leave a stale level, so the result still has to match the
    // channel's output now.
    EXPECT_GE(changes, GpioModel::kMaxLineEdgesPerSettle);
    EXPECT_LE(changes, GpioModel::kMaxLineEdgesPerSettle + 1);
    EXPECT_EQ(level, pwm.output(0, now()));
}

// Connected models can call into each other, so the one destroyed first must be forgotten by the
// other. Each block below takes one order.
TEST(GpioLifetimeTest, EitherModelMayGoFirst) {
    set_now(0);
    {
        GpioModel gpio;
        {
            PwmModel pwm;
            ClockManagerModel clk;
            pwm.connect_clock(clk);
            gpio.connect(LineSource::pwm, pwm);
        }  // clk, then pwm destroyed: the gpio model must forget them
        // Bits 24 to 26 of word 1 are pin 18. The pin still maps to channel 0 with its source
        // gone, but reads low because nothing drives it.
        gpio.write(1, gpio::kFselAlt5 << 24, 0);
        EXPECT_EQ(gpio.pwm_channel(18), 0);
        EXPECT_FALSE(gpio.level(18));
    }
    {
        ClockManagerModel clk;
        PwmModel pwm;
        pwm.connect_clock(clk);
        {
            GpioModel gpio;
            gpio.connect(LineSource::pwm, pwm);
        }
        pwm.write(pwm::kDat1, 1, 0);  // would call into the destroyed gpio model
        clk.write(cm::kPwmDiv, cm::kPassword, 0);
        // The write took effect in the PWM model itself, so it works on without the GPIO model it
        // was connected to.
        EXPECT_EQ(pwm.data(0), 1u);
    }
}

}  // namespace
}  // namespace sorvel_sim
