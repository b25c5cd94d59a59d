// SPDX-License-Identifier: MIT
// Sleeps, system-timer reads and microsecond delays against the simulated SoC, in virtual time:
// which sleeps are made (the sleep log), which counter reads (the bus log), and where each
// delay ends; the guard against a low-word wrap inside the start read; debug mode.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sorvel.h"
#include "sorvel_sim/models/systimer.hpp"
#include "sorvel_sim/sim.hpp"
#include "support/capture.hpp"
#include "support/mapped_soc.hpp"
#include "support/timer_reads.hpp"

namespace {

using sorvel_sim::Block;
using sorvel_sim::BusAccess;
using sorvel_sim::Dir;
using sorvel_sim::SleepRecord;
using sorvel_sim::soc;
using sorvel_sim::Time;
using sorvel_test::counter_reads;
using sorvel_test::CounterRead;

constexpr std::uint64_t kWrap = std::uint64_t{1} << 32;

class Timing : public sorvel_test::MappedSoc {
  protected:
    void SetUp() override {
        MappedSoc::SetUp();
        clear_logs();
    }
    static void clear_logs() {
        soc().bus_log().clear();
        soc().sleep_log().clear();
    }
    static std::vector<CounterRead> reads() {
        const std::vector<BusAccess> all = soc().bus_log().entries();
        EXPECT_EQ(soc().bus_log().entries(Block::st).size(), all.size())
            << "a timing call touched another block";
        return counter_reads(all);
    }
};

// ---- sorvel_delay ---------------------------------------------------------------------------------------

TEST_F(Timing, DelayIsOneSleepOfSecondsAndNanoseconds) {
    struct Case {
        unsigned millis;
        long sec;
        long nsec;
    };
    for (const Case c : {Case{0, 0, 0}, Case{1500, 1, 500000000}, Case{999, 0, 999000000}, Case{1000, 1, 0},
                         Case{4000000, 4000, 0}}) {
        clear_logs();
        const Time t0 = sorvel_sim::now();
        sorvel_delay(c.millis);
        const std::vector<SleepRecord> sleeps = soc().sleep_log().entries();
        ASSERT_EQ(sleeps.size(), 1u) << c.millis;
        EXPECT_EQ(sleeps[0].call, SleepRecord::Call::nanosleep);
        EXPECT_EQ(sleeps[0].request.tv_sec, c.sec) << c.millis;
        EXPECT_EQ(sleeps[0].request.tv_nsec, c.nsec) << c.millis;
        EXPECT_EQ(sleeps[0].result, 0);
        EXPECT_EQ(sorvel_sim::now() - t0, Time{c.millis} * sorvel_sim::kMillisecond);
        EXPECT_EQ(soc().bus_log().total(), 0u);
    }
}

// ---- sorvel_st_read and sorvel_st_delay -------------------------------------------------------------------

TEST_F(Timing, StReadReadsTheHighWordFirst) {
    const std::uint64_t value = (std::uint64_t{0x12} << 32) | 0x3456;
    soc().st().set_counter(value);
    const std::uint64_t got = sorvel_st_read();
    const std::vector<CounterRead> r = reads();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(got, r[0].value);
    EXPECT_EQ(got >> 32, 0x12u);
    EXPECT_EQ(got, soc().st().counter_at(r[0].low_at));  // no wrap: the value of the low-word read
}

TEST_F(Timing, StDelayWithTargetPassedReadsOnce) {
    struct Case {
        std::uint64_t offset;
        std::uint64_t micros;
    };
    soc().st().set_counter(1000000000);
    // A target already behind; 0 + 0; an offset far behind; a sum that wraps past 2^64 to 1.
    for (const Case c : {Case{0, 0}, Case{1000, 5000}, Case{999999000, 999}, Case{UINT64_MAX, 2}}) {
        clear_logs();
        sorvel_st_delay(c.offset, c.micros);
        EXPECT_EQ(reads().size(), 1u) << c.offset << " + " << c.micros;
        EXPECT_EQ(soc().sleep_log().size(), 0u);
    }
}

TEST_F(Timing, StDelayPollsUntilTheTarget) {
    soc().set_access_cost(250);  // one counter read per microsecond
    const std::uint64_t start = sorvel_st_read();
    clear_logs();
    sorvel_st_delay(start, 37);
    const std::vector<CounterRead> r = reads();
    sorvel_test::expect_wait_ends_at_target(r, start, 37);
    EXPECT_LT(r.front().value, start + 37);
    EXPECT_EQ(soc().sleep_log().size(), 0u);
}

// ---- sorvel_delayMicroseconds -----------------------------------------------------------------------------

struct DelayCase {
    const char* name;
    std::uint64_t micros;
    Time access_cost;  // high for the long delays, so that their busy-waits take few polls
    bool sleeps;
    time_t sec;  // of the one sleep request
    long nsec;
};

void PrintTo(const DelayCase& c, std::ostream* os) { *os << c.name; }

class TimingDelay : public Timing, public ::testing::WithParamInterface<DelayCase> {};

TEST_P(TimingDelay, EndsAtTheFirstCounterValueAtOrPastStartPlusMicros) {
    const DelayCase& c = GetParam();
    soc().set_access_cost(c.access_cost);
    soc().st().set_counter(1000000);
    const Time t0 = sorvel_sim::now();
    sorvel_delayMicroseconds(c.micros);
    const Time elapsed = sorvel_sim::now() - t0;

    const std::vector<CounterRead> r = reads();
    ASSERT_GE(r.size(), 2u);
    sorvel_test::expect_wait_ends_at_target(r, r.front().value, c.micros);
    EXPECT_GE(elapsed, c.micros * sorvel_sim::kMicrosecond);

    const std::vector<SleepRecord> sleeps = soc().sleep_log().entries();
    ASSERT_EQ(sleeps.size(), c.sleeps ? 1u : 0u);
    if (c.sleeps) {
        EXPECT_EQ(sleeps[0].call, SleepRecord::Call::nanosleep);
        EXPECT_EQ(sleeps[0].request.tv_sec, c.sec);
        EXPECT_EQ(sleeps[0].request.tv_nsec, c.nsec);
        EXPECT_EQ(sleeps[0].result, 0) << "every sleep request is valid";
        // After the start read, before the first poll.
        EXPECT_GE(sleeps[0].at, r[0].end_at);
        EXPECT_LT(sleeps[0].at, r[1].low_at);
    }
}

constexpr Time kPollPerMicro = 250;  // four accesses, one counter read per microsecond

INSTANTIATE_TEST_SUITE_P(
    Cases, TimingDelay,
    // The sleep is micros - 200 us as whole seconds and nanoseconds: below 1000200 us that is
    // tv_sec 0, as it has always been; above, the delay sleeps instead of busy-waiting for seconds.
    ::testing::Values(DelayCase{"zero", 0, kPollPerMicro, false, 0, 0},
                      DelayCase{"ten", 10, kPollPerMicro, false, 0, 0},
                      DelayCase{"busyWait450", 450, kPollPerMicro, false, 0, 0},
                      DelayCase{"sleep451", 451, kPollPerMicro, true, 0, 251000},
                      DelayCase{"sleep1000", 1000, kPollPerMicro, true, 0, 800000},
                      DelayCase{"longestSubSecondSleep", 1000199, 100000, true, 0, 999999000},
                      DelayCase{"oneSecondSleeps", 1000200, 100000, true, 1, 0},
                      DelayCase{"fiveSeconds", 5000000, 100000, true, 4, 999800000},
                      DelayCase{"overFourSeconds", 4295168, 100000, true, 4, 294968000},
                      // 2^32 us and more: the sleep takes the delay past 2^32 us after `start`, which
                      // the low-word wrap guard must not take for a torn read (the delay would then
                      // last 2^32 us too long).
                      DelayCase{"twoToThe32Plus450", kWrap + 450, 1000000000, true, 4294, 967546000},
                      DelayCase{"twoToThe32Plus1000", kWrap + 1000, 1000000000, true, 4294, 968096000},
                      DelayCase{"twoToThe32Minus100", kWrap - 100, 1000000000, true, 4294, 966996000}),
    [](const ::testing::TestParamInfo<DelayCase>& info) { return std::string(info.param.name); });

TEST_F(Timing, DelayZeroReadsTheCounterTwice) {
    sorvel_delayMicroseconds(0);
    const std::vector<sorvel_sim::Access> expected = {
        {Block::st, 2, Dir::read, 0}, {Block::st, 2, Dir::read, 0}, {Block::st, 1, Dir::read, 0},
        {Block::st, 1, Dir::read, 0}, {Block::st, 2, Dir::read, 0}, {Block::st, 2, Dir::read, 0},
        {Block::st, 1, Dir::read, 0}, {Block::st, 1, Dir::read, 0}};
    std::vector<sorvel_sim::Access> got = soc().bus_log().accesses();
    for (auto& a : got) a.value = 0;  // the counter values are checked elsewhere
    EXPECT_EQ(got, expected);
}

// ---- the low-word wrap guard ------------------------------------------------------------------------------

struct WrapCase {
    const char* name;
    std::uint32_t low;  // the counter's low word just before the delay starts
    bool split;         // the wrap falls between the high-word and the low-word read of start
    unsigned extra;     // polls beyond those of a delay far from any wrap
};

void PrintTo(const WrapCase& c, std::ostream* os) { *os << c.name; }

class TimingWrap : public Timing, public ::testing::WithParamInterface<WrapCase> {
  protected:
    // The wrap placements are counted in accesses of 1 us each.
    void SetUp() override {
        Timing::SetUp();
        soc().set_access_cost(1000);
    }
    static constexpr std::uint64_t kHigh = 5;
    static constexpr std::uint64_t kMicros = 100;
};

// With a cost of 1 us per access, the four loads of the start read see the counter at +1, +2, +3
// and +4 us; the value uses the first high-word and the first low-word load.
TEST_P(TimingWrap, DelayLastsItsMicrosecondsWhereverTheWrapFalls) {
    const WrapCase& c = GetParam();
    soc().st().set_counter((kHigh << 32) | c.low);
    const Time t0 = sorvel_sim::now();
    sorvel_delayMicroseconds(kMicros);
    const Time elapsed = sorvel_sim::now() - t0;

    const std::vector<CounterRead> r = reads();
    ASSERT_GE(r.size(), 2u);
    // The counter as it really stood at the start read's low-word load.
    const std::uint64_t true_start = soc().st().counter_at(r[0].low_at);
    ASSERT_EQ(r[0].value != true_start, c.split) << "placement missed: start read " << std::hex << r[0].value;
    if (c.split) {
        ASSERT_EQ(r[0].value + kWrap, true_start);
        // Without the guard, the first poll would already be past start + micros.
        EXPECT_GE(r[1].value, r[0].value + kMicros);
    }
    sorvel_test::expect_wait_ends_at_target(r, true_start, kMicros);
    EXPECT_GE(elapsed, kMicros * sorvel_sim::kMicrosecond);
    EXPECT_EQ(soc().sleep_log().size(), 0u);
}

// A delay that sleeps first still catches the torn start read: the guard allows for the sleep.
TEST_F(Timing, WrapGuardAllowsForTheSleep) {
    constexpr std::uint64_t kHigh = 5;
    constexpr std::uint64_t kMicros = 1000;  // sleeps 800 us, then busy-waits
    soc().set_access_cost(1000);             // the wrap placed in accesses of 1 us each
    soc().st().set_counter((kHigh << 32) | 0xFFFFFFFE);
    sorvel_delayMicroseconds(kMicros);
    const std::vector<CounterRead> r = reads();
    ASSERT_GE(r.size(), 2u);
    const std::uint64_t true_start = soc().st().counter_at(r[0].low_at);
    ASSERT_EQ(r[0].value + kWrap, true_start) << "the start read is not torn";
    sorvel_test::expect_wait_ends_at_target(r, true_start, kMicros);
    ASSERT_EQ(soc().sleep_log().size(), 1u);
}

// The guard adds no access: the delay makes the same counter reads as one far from any wrap
// (a wrap inside a poll costs that poll, as it would without the guard).
TEST_P(TimingWrap, AccessSequenceIsThatOfAnyOtherDelay) {
    const WrapCase& c = GetParam();
    soc().st().set_counter(1000);
    sorvel_delayMicroseconds(kMicros);
    const std::size_t reference = soc().bus_log().size();
    clear_logs();
    soc().st().set_counter((kHigh << 32) | c.low);
    sorvel_delayMicroseconds(kMicros);
    const std::vector<sorvel_sim::Access> got = soc().bus_log().accesses();
    EXPECT_EQ(got.size(), reference + 4 * c.extra);
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].word, (i % 4) < 2 ? 2u : 1u) << i;
        EXPECT_EQ(got[i].dir, Dir::read) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Placements, TimingWrap,
    ::testing::Values(WrapCase{"farFromWrap", 0x10000000, false, 0},
                      WrapCase{"wrapBetweenTheHighWordLoads", 0xFFFFFFFF, false, 0},
                      WrapCase{"wrapBetweenHighAndLowRead", 0xFFFFFFFE, true, 0},
                      WrapCase{"wrapBetweenHighAndLowReadLater", 0xFFFFFFFD, true, 0},
                      WrapCase{"wrapBetweenTheLowWordLoads", 0xFFFFFFFC, false, 0},
                      WrapCase{"wrapBetweenPolls", 0xFFFFFFE0, false, 0},
                      // The seventh poll loads the high word at +29 us and the low word at +31 us,
                      // across the wrap at +30 us: it reads 2^32 too little, still below the target.
                      WrapCase{"wrapInsideAnEarlyPoll", 0xFFFFFFE2, false, 0},
                      // The same in the poll that would end the wait (+101 and +103 us, the wrap
                      // at +102 us): it reads below the target, and one more poll follows.
                      WrapCase{"wrapInsideTheLastPoll", 0xFFFFFF9A, false, 1}),
    [](const ::testing::TestParamInfo<WrapCase>& info) { return std::string(info.param.name); });

// ---- debug mode
// ---------------------------------------------------------------------------------------------

class TimingDebug : public ::testing::Test {
  protected:
    void SetUp() override {
        soc().reset();
        sorvel_set_debug(1);
        ASSERT_EQ(sorvel_init(), 1);
    }
    void TearDown() override {
        sorvel_close();
        sorvel_set_debug(0);
        soc().reset();
    }
};

TEST_F(TimingDebug, WaitsMakeTheirFirstPollButSleepsStillSleep) {
    const std::string poll = "sorvel_peri_read  paddr 20003008\nsorvel_peri_read  paddr 20003004\n";
    struct Case {
        const char* name;
        void (*op)();
        std::string trace;
        std::optional<timespec> sleep;
    };
    const Case cases[] = {
        {"stDelay", [] { sorvel_st_delay(0, 1000000); }, poll, std::nullopt},
        {"delayMicroseconds10", [] { sorvel_delayMicroseconds(10); }, poll + poll, std::nullopt},
        {"delayMicroseconds1000", [] { sorvel_delayMicroseconds(1000); }, poll + poll, timespec{0, 800000}},
        {"delay1500", [] { sorvel_delay(1500); }, "", timespec{1, 500000000}},
    };
    for (const Case& c : cases) {
        soc().bus_log().clear();
        soc().sleep_log().clear();
        sorvel_test::StdoutCapture out;
        c.op();
        EXPECT_EQ(out.take(), c.trace) << c.name;
        EXPECT_EQ(soc().bus_log().total(), 0u) << c.name << ": debug mode touched a block";
        const std::vector<SleepRecord> sleeps = soc().sleep_log().entries();
        ASSERT_EQ(sleeps.size(), c.sleep ? 1u : 0u) << c.name;
        if (c.sleep) {
            EXPECT_EQ(sleeps[0].request.tv_sec, c.sleep->tv_sec) << c.name;
            EXPECT_EQ(sleeps[0].request.tv_nsec, c.sleep->tv_nsec) << c.name;
            EXPECT_EQ(sleeps[0].result, 0) << c.name;
        }
    }
}

}  // namespace
