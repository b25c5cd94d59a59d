// SPDX-License-Identifier: MIT
// PwmModel: the two PWM channels counting the clock manager's PWM clock.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sorvel_sim/clock.hpp"
#include "sorvel_sim/diagnostics.hpp"
#include "sorvel_sim/models/pwm.hpp"

namespace sorvel_sim {
namespace {

// Programs a PwmModel through timed register writes and compares its output level, edge list,
// status bits and diagnostics with hand-worked waveforms. The fixture feeds it from a
// ClockManagerModel started at time 0 at 100 kHz, so waveform arithmetic here uses a 10 us tick. A
// channel gets its range and data first and its enable last, because the enable fixes the instant
// from which ticks are counted. The level is then sampled at chosen times or read as a list of
// transitions, and the two views must agree.
constexpr std::uint32_t kDiv16 = cm::kPassword | (16u << cm::kDivDiviShift);
// Differs from kDisable in the ENAB bit alone, so stopping the clock leaves its source selected.
constexpr std::uint32_t kEnable = cm::kPassword | cm::kSrcOscillator | cm::kCtlEnab;
constexpr std::uint32_t kDisable = cm::kPassword | cm::kSrcOscillator;

// ---- PWM -------------------------------------------------------------------------------------

class PwmTest : public ::testing::Test {
  protected:
    // The clock is connected before it is programmed, and the divider is written before the
    // enable, so the PWM clock starts at its final rate.
    void SetUp() override {
        set_now(0);
        clk.reset();
        pwm.reset();
        pwm.connect_clock(clk);
        // 19.2 MHz / 192: 100 kHz, one tick = 10 us.
        clk.write(cm::kPwmDiv, cm::kPassword | (192u << 12), 0);
        clk.write(cm::kPwmCtl, kEnable, 0);
    }
    // ctl_bits are given in channel 0's positions and moved up by 8 for channel 1: 0x81 becomes
    // 0x8100. They are ORed into CTL, which keeps the other channel running but also means that
    // old bits of this channel stay set until a reset.
    void channel(unsigned ch, std::uint32_t range, std::uint32_t data, std::uint32_t ctl_bits) {
        pwm.write(ch == 0 ? pwm::kRng1 : pwm::kRng2, range, 0);
        pwm.write(ch == 0 ? pwm::kDat1 : pwm::kDat2, data, 0);
        pwm.write(pwm::kCtl, pwm.read(pwm::kCtl, 0) | (ctl_bits << (8 * ch)), 0);
    }
    // Output sampled in the middle of each tick.
    std::vector<bool> ticks(unsigned ch, unsigned count) {
        std::vector<bool> v;
        for (unsigned k = 0; k < count; ++k) {
            // Samples fall at 5, 15, 25 us and so on, half a tick from any edge of a channel
            // enabled at 0.
            v.push_back(pwm.output(ch, k * 10 * kMicrosecond + 5 * kMicrosecond));
        }
        return v;
    }
    ClockManagerModel clk;
    PwmModel pwm;
};

TEST_F(PwmTest, RegisterMapAndResetValues) {
    for (std::uint32_t w : {0u, 1u, 2u, 4u, 5u, 6u, 8u, 9u}) {
        EXPECT_TRUE(pwm.has_register(w)) << w;
    }
    // Words 3 and 7 are holes inside the map; 10 is the first word after its last register.
    for (std::uint32_t w : {3u, 7u, 10u}) {
        EXPECT_FALSE(pwm.has_register(w)) << w;
    }
    EXPECT_EQ(pwm.read(pwm::kRng1, 0), 0x20u);
    EXPECT_EQ(pwm.read(pwm::kDmac, 0), 0x707u);
    EXPECT_EQ(pwm.read(pwm::kSta, 0) & pwm::kStaEmpt1, pwm::kStaEmpt1);
}

TEST_F(PwmTest, ControlBitsAsTheDriverSetsThem) {
    pwm.write(pwm::kCtl, 0x81, 0);
    EXPECT_TRUE(pwm.enabled(0));
    EXPECT_TRUE(pwm.mark_space(0));
    EXPECT_FALSE(pwm.enabled(1));
    // Bit 15 is mark-space for channel 1, while its enable, bit 8, stays clear: the mode must not
    // imply the enable.
    pwm.write(pwm::kCtl, 0x8081, 0);
    EXPECT_TRUE(pwm.mark_space(1));
    EXPECT_FALSE(pwm.enabled(1));
    EXPECT_EQ(pwm.read(pwm::kCtl, 0), 0x8081u);
    pwm.write(pwm::kCtl, 0xFFFFFFFF, 0);
    EXPECT_EQ(pwm.read(pwm::kCtl, 0), pwm::kCtlStored) << "CLRF1, bit 14 and 31-16 read 0";
}

TEST_F(PwmTest, MarkSpaceIsDataTicksHighPerRange) {
    channel(0, 8, 3, pwm::kCtlPwen1 | pwm::kCtlMsen1);
    const std::vector<bool> expected = {1, 1, 1, 0, 0, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0};
    EXPECT_EQ(ticks(0, 16), expected);
}

// On each tick DAT is added to a running sum; the output is high when the sum reaches RNG, which
// is then subtracted. For 1 of 5 the sums are 1, 2, 3, 4, 5, so the fifth tick alone is high. DAT
// at or above RNG gives a constant high.
TEST_F(PwmTest, BalancedModeSpreadsDataOverRange) {
    struct Case {
        std::uint32_t range, data;
        std::vector<bool> period;
    };
    const std::vector<Case> cases = {
        {8, 3, {0, 0, 1, 0, 0, 1, 0, 1}},  // context 3,6,9-8=1,4,7,10-8=2,5,8-8=0
        {4, 2, {0, 1, 0, 1}},
        {5, 1, {0, 0, 0, 0, 1}},
        {4, 0, {0, 0, 0, 0}},
        {4, 4, {1, 1, 1, 1}},
        {4, 9, {1, 1, 1, 1}},
    };
    for (const auto& c : cases) {
        // Needed between cases because channel() ORs into CTL and the running sum must start at 0.
        // The clock connection has to survive the reset, or the later cases would have no ticks.
        pwm.reset();
        channel(1, c.range, c.data, pwm::kCtlPwen1);
        std::vector<bool> two = c.period;
        two.insert(two.end(), c.period.begin(), c.period.end());
        // Two periods are compared: after RNG ticks the sum is back at 0, so the pattern must
        // repeat exactly.
        EXPECT_EQ(ticks(1, 2 * c.range), two) << c.data << "/" << c.range;
    }
}

// The first pulse after PWEN is a whole one however far into a PWM clock tick the enable falls
// (how many unrelated register accesses came between the clock's start and it): the channel counts
// its ticks from the enable. Mark-space, DAT 3 of RNG 10 at 10 us a tick: high for 30 us, low for
// 70 us, from the enable.
TEST_F(PwmTest, FirstPulseIsWholeWhereverInATickTheEnableFalls) {
    const Time kTick = 10 * kMicrosecond;
    // Times are in nanoseconds. The offsets run from a tick boundary, through points inside the
    // tick and its last nanosecond, to 100 ns into the next tick.
    for (const Time into : {Time{0}, Time{25}, 2500 * Time{1}, 7 * kMicrosecond, kTick - 1, kTick + 100}) {
        SCOPED_TRACE(into);
        pwm.reset();
        pwm.write(pwm::kRng1, 10, 0);
        pwm.write(pwm::kDat1, 3, 0);
        const Time enable = 50 * kTick + into;
        pwm.write(pwm::kCtl, pwm::kCtlPwen1 | pwm::kCtlMsen1, enable);
        EXPECT_TRUE(pwm.output(0, enable));
        EXPECT_TRUE(pwm.output(0, enable + 3 * kTick - 1));
        EXPECT_FALSE(pwm.output(0, enable + 3 * kTick));
        EXPECT_TRUE(pwm.output(0, enable + 10 * kTick));
        std::vector<LineEdge> buf(8);
        const LineScan scan = pwm.transitions(0, enable, enable + 20 * kTick, buf);
        // Stops the test here, since with fewer than three edges the comparisons below would read
        // unfilled entries. With an offset of 25 the enable is at 500025 and the edges are due at
        // 530025, 600025 and 630025.
        ASSERT_GE(scan.count, 3u);
        EXPECT_EQ(buf[0], (LineEdge{enable + 3 * kTick, false}));
        EXPECT_EQ(buf[1], (LineEdge{enable + 10 * kTick, true}));
        EXPECT_EQ(buf[2], (LineEdge{enable + 13 * kTick, false}));
    }
}

// BERR is not modelled (the synchroniser's window is undocumented): writes closer than two PWM
// clock cycles (20 us at 100 kHz) are reported once as unmodelled, spaced writes are not, and
// BERR stays clear.
TEST_F(PwmTest, BusErrorIsReportedAsUnmodelledForCloseWrites) {
    struct Case {
        Time gap;
        std::size_t reports;
    };
    // A gap of exactly two clock cycles is still wide enough; 19 us is the first whole microsecond
    // below it.
    for (const Case c : {Case{20 * kMicrosecond, 0}, Case{19 * kMicrosecond, 1}, Case{25, 1}}) {
        SCOPED_TRACE(c.gap);
        pwm.reset();
        diagnostics().clear();
        // The writes alternate between two neighbouring registers, so closeness counts across
        // registers. Three writes make two close gaps, yet one report is expected.
        for (Time k = 1; k <= 3; ++k) pwm.write(pwm::kRng1 + (k % 2), 10, k * c.gap);
        EXPECT_EQ(diagnostics().count(DiagnosticKind::unmodelled), c.reports);
        EXPECT_EQ(pwm.read(pwm::kSta, 3 * c.gap) & 0x100u, 0u);
    }
    // The diagnostics channel is shared with other tests, so the reports provoked here must not be
    // left in it.
    diagnostics().clear();
}

TEST_F(PwmTest, InactiveChannelOutputsSilenceBit) {
    channel(0, 8, 3, pwm::kCtlMsen1 | pwm::kCtlSbit1);  // not enabled
    EXPECT_EQ(ticks(0, 4), std::vector<bool>(4, true));
    EXPECT_FALSE(pwm.active(0));
    pwm.reset();
    // FIFO as the source with the FIFO empty: the channel runs and sends gaps at its SBIT level.
    channel(0, 8, 3, pwm::kCtlPwen1 | pwm::kCtlMsen1 | pwm::kCtlUsef1);
    // An empty FIFO does not make the channel inactive, and DAT's 3 of 8 is ignored while the FIFO
    // is the source. SBIT is clear here, hence the constant low.
    EXPECT_TRUE(pwm.active(0));
    EXPECT_EQ(ticks(0, 4), std::vector<bool>(4, false));
}

TEST_F(PwmTest, PolarityInvertsTheWaveform) {
    channel(0, 4, 1, pwm::kCtlPwen1 | pwm::kCtlMsen1 | pwm::kCtlPola1);
    // One high tick in four turns into one low tick followed by three high ones.
    EXPECT_EQ(ticks(0, 4), (std::vector<bool>{0, 1, 1, 1}));
}

TEST_F(PwmTest, StoppedClockSilencesTheChannel) {
    channel(0, 4, 2, pwm::kCtlPwen1 | pwm::kCtlMsen1);
    EXPECT_TRUE(pwm.active(0));
    // PWEN stays set, so active() has to depend on the clock as well as on the channel's own
    // enable. A tick length of 0 stands for no ticks at all.
    clk.write(cm::kPwmCtl, kDisable, 0);
    EXPECT_FALSE(pwm.active(0));
    EXPECT_DOUBLE_EQ(pwm.tick_ns(), 0.0);
}

TEST_F(PwmTest, ChannelCountsFromItsEnable) {
    pwm.write(pwm::kRng1, 4, 0);
    pwm.write(pwm::kDat1, 1, 0);
    pwm.write(pwm::kCtl, pwm::kCtlPwen1 | pwm::kCtlMsen1, 30 * kMicrosecond);  // at tick 3
    // Measured from the enable at 30 us, the samples lie in ticks 0, 1 and 4. With DAT 1 of RNG 4
    // that is high, low, and high again as the second period starts.
    EXPECT_TRUE(pwm.output(0, 35 * kMicrosecond));
    EXPECT_FALSE(pwm.output(0, 45 * kMicrosecond));
    EXPECT_TRUE(pwm.output(0, 75 * kMicrosecond));
}

TEST_F(PwmTest, TransitionsMatchTheSampledOutput) {
    struct Case {
        std::uint32_t range, data, bits;
    };
    const std::vector<Case> cases = {
        {8, 3, pwm::kCtlPwen1 | pwm::kCtlMsen1},
        {8, 3, pwm::kCtlPwen1},
        {7, 5, pwm::kCtlPwen1 | pwm::kCtlPola1},
        {10, 1, pwm::kCtlPwen1 | pwm::kCtlMsen1 | pwm::kCtlPola1},
    };
    for (const auto& c : cases) {
        pwm.reset();
        channel(0, c.range, c.data, c.bits);
        // 400 ticks give at most one edge each, so the buffer cannot fill and the scan must reach
        // end.
        std::vector<LineEdge> buf(1000);
        const Time end = 400 * 10 * kMicrosecond - 1;  // just before a tick boundary
        const LineScan scan = pwm.transitions(0, 0, end, buf);
        EXPECT_EQ(scan.scanned_to, end);
        ASSERT_GT(scan.count, 0u);
        // Replaying the transitions gives the output at every tick.
        bool level = pwm.output(0, 0);
        std::size_t next = 0;
        for (Time t = 5 * kMicrosecond; t < end; t += 10 * kMicrosecond) {
            // Applies the edges due by this sample. In balanced 3 of 8 the first rise is at 20 us,
            // so the samples at 5 and 15 us see the starting level and the one at 25 us sees high.
            while (next < scan.count && buf[next].time <= t) {
                EXPECT_NE(buf[next].level, level) << "a transition changes the level";
                EXPECT_EQ(buf[next].time % (10 * kMicrosecond), 0u) << "on a tick boundary";
                level = buf[next++].level;
            }
            EXPECT_EQ(level, pwm.output(0, t)) << "t=" << t << " range " << c.range << " data " << c.data;
        }
        // No edge may be left over: the last sample lies after the last tick boundary before end.
        EXPECT_EQ(next, scan.count);
    }
}

TEST_F(PwmTest, TransitionsStopWhenTheBufferFillsAndResume) {
    channel(0, 4, 1, pwm::kCtlPwen1 | pwm::kCtlMsen1);  // 2 changes per 40 us
    std::vector<LineEdge> buf(3);
    const Time end = 400 * kMicrosecond;
    LineScan scan = pwm.transitions(0, 0, end, buf);
    EXPECT_EQ(scan.count, 3u);
    // A full buffer ends the scan at its last edge. Passing that time back as the new start
    // continues without repeating the edge, because the start of the interval is excluded.
    EXPECT_EQ(scan.scanned_to, buf[2].time);
    EXPECT_EQ(buf[0].time, 10 * kMicrosecond);
    EXPECT_EQ(buf[1].time, 40 * kMicrosecond);
    EXPECT_EQ(buf[2].time, 50 * kMicrosecond);
    std::size_t total = 3;
    Time from = scan.scanned_to;
    // Ends when a scan reaches end with room to spare: six scans of 3 edges and a seventh with the
    // remaining 2.
    while (from < end) {
        scan = pwm.transitions(0, from, end, buf);
        total += scan.count;
        from = scan.scanned_to;
    }
    EXPECT_EQ(total, 20u);  // rise at 0 is not inside (0, end]; end itself is a rise: 10 falls + 10 rises
}

TEST_F(PwmTest, WaveformWritesCallTheChangeHookFirst) {
    std::vector<std::pair<Time, std::uint32_t>> calls;
    // The hook records the data it can see at the call. The expected {10, 0} proves that it runs
    // before the new value 5 is stored, while the old waveform can still be evaluated up to that
    // time.
    pwm.set_change_hook([&](Time t) { calls.emplace_back(t, pwm.data(0)); });
    pwm.write(pwm::kDat1, 5, 10);
    pwm.write(pwm::kFif1, 1, 20);  // not a waveform change
    // A divider change in the clock manager alters the waveform too, so it must reach the hook
    // through the connected clock.
    clk.write(cm::kPwmDiv, kDiv16, 30);
    const std::vector<std::pair<Time, std::uint32_t>> expected = {{10, 0}, {30, 5}};
    EXPECT_EQ(calls, expected);
}

TEST_F(PwmTest, FifoFillAndStatus) {
    for (std::size_t i = 0; i < pwm::kFifoWords; ++i) {
        pwm.write(pwm::kFif1, static_cast<std::uint32_t>(i), 0);
    }
    EXPECT_EQ(pwm.read(pwm::kSta, 0) & (pwm::kStaFull1 | pwm::kStaEmpt1), pwm::kStaFull1);
    // One word more than the FIFO holds raises WERR1, which stays set until a 1 is written to it.
    pwm.write(pwm::kFif1, 99, 0);
    EXPECT_NE(pwm.read(pwm::kSta, 0) & pwm::kStaWerr1, 0u);
    pwm.write(pwm::kSta, pwm::kStaWerr1, 0);
    EXPECT_EQ(pwm.read(pwm::kSta, 0) & pwm::kStaWerr1, 0u);
    pwm.write(pwm::kCtl, pwm::kCtlClrf1, 0);
    EXPECT_EQ(pwm.fifo_fill(), 0u);
}

}  // namespace
}  // namespace sorvel_sim
