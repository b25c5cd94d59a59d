// SPDX-License-Identifier: MIT
// Virtual time: the cost of each access, and sleeps that advance time at once after the same
// validation the kernel makes.

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "support/sim_test_support.hpp"

namespace sorvel_sim {
namespace {

// Checks the simulated clock by making register accesses and libc sleeps, then comparing now() and
// the bus and sleep logs with exact nanosecond sums. The clock, the access costs and both logs sit
// behind soc(), which the tests share. The fixture therefore resets it before and after each test,
// and expected times can be absolute, counted from 0. Within a test they accumulate: each
// expectation includes the cost of the calls above it.
class VirtualTime : public ::testing::Test {
  protected:
    void SetUp() override { soc().reset(); }
    void TearDown() override { soc().reset(); }
};

// By default a load costs 100 ns and a store 25 ns (the board's, estimated); --access-cost sets
// one cost for both.
TEST_F(VirtualTime, EachAccessCostsTheConfiguredTimeBeforeTheModelSeesIt) {
    testing::MappedBlock gpio(Block::gpio);
    EXPECT_EQ(now(), 0u);
    (void)gpio.regs()[13];
    EXPECT_EQ(now(), kDefaultLoadCost);
    gpio.regs()[7] = 0;
    EXPECT_EQ(now(), kDefaultLoadCost + kDefaultStoreCost);
    // One argument sets both costs: 125 + 250 + 250 = 625.
    soc().set_access_cost(250);
    (void)gpio.regs()[13];
    gpio.regs()[7] = 0;
    EXPECT_EQ(now(), 625u);
    // With two arguments the load cost comes first: 625 + 40 + 10 = 675.
    soc().set_access_cost(40, 10);
    (void)gpio.regs()[13];
    gpio.regs()[7] = 0;
    EXPECT_EQ(now(), 675u);
    std::vector<BusAccess> e = soc().bus_log().entries();
    ASSERT_EQ(e.size(), 6u);
    // An entry's time already includes its own cost, so the first load is logged at 100, not 0.
    EXPECT_EQ(e[0].time, 100u);
    EXPECT_EQ(e[1].time, 125u);
    EXPECT_EQ(e[3].time, 625u);
    EXPECT_EQ(e[5].time, 675u);
}

// Time moved by one thread's accesses and another thread's sleeps at the same moment adds up: no
// access's cost and no sleep is lost (the bus and the sleeps move time without a common lock).
TEST_F(VirtualTime, AccessesAndSleepsOnTwoThreadsAllCount) {
    constexpr int kSleeps = 20000;
    testing::MappedBlock gpio(Block::gpio);
    ASSERT_NE(gpio.regs(), nullptr);
    soc().set_hang_bound(0);
    std::atomic<bool> done{false};
    std::thread sleeper([&done] {
        const timespec us{0, 1000};
        for (int i = 0; i < kSleeps; ++i) nanosleep(&us, nullptr);
        done = true;
    });
    Time stores = 0;
    while (!done) {  // stores (GPSET0, 25 ns each) for as long as the sleeps go on
        gpio.regs()[7] = 0;
        ++stores;
    }
    sleeper.join();
    EXPECT_EQ(now(), stores * kDefaultStoreCost + Time{kSleeps} * 1000);
}

struct SleepCase {
    const char* what;
    timespec request;
    int result;  // errno, 0 for success
    Time advanced_by;
};

const SleepCase kSleeps[] = {
    {"zero", {0, 0}, 0, 0},
    {"251 us", {0, 251000}, 0, 251000},
    {"1.5 s", {1, 500000000}, 0, 1500000000},
    {"largest nanoseconds", {0, 999999999}, 0, 999999999},
    {"negative nanoseconds", {0, -1}, EINVAL, 0},
    {"one second of nanoseconds", {0, 1000000000}, EINVAL, 0},
    {"negative seconds", {-1, 0}, EINVAL, 0},
};

TEST_F(VirtualTime, NanosleepValidatesAndAdvances) {
    for (const SleepCase& c : kSleeps) {
        SCOPED_TRACE(c.what);
        soc().reset();
        // A successful call leaves errno alone, so a stale EINVAL from elsewhere would fail the
        // rows that expect 0.
        errno = 0;
        int r = nanosleep(&c.request, nullptr);
        EXPECT_EQ(r, c.result == 0 ? 0 : -1);
        EXPECT_EQ(errno, c.result);
        EXPECT_EQ(now(), c.advanced_by);
        std::vector<SleepRecord> log = soc().sleep_log().entries();
        // Refused requests are logged too, with their error, so the EINVAL rows also expect one
        // entry.
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].call, SleepRecord::Call::nanosleep);
        EXPECT_EQ(log[0].request.tv_sec, c.request.tv_sec);
        EXPECT_EQ(log[0].request.tv_nsec, c.request.tv_nsec);
        EXPECT_EQ(log[0].result, c.result);
    }
}

TEST_F(VirtualTime, ClockNanosleepReturnsTheErrorNumber) {
    for (const SleepCase& c : kSleeps) {
        SCOPED_TRACE(c.what);
        soc().reset();
        // Flags of 0 make the request relative. The error comes back as the return value, not as
        // -1 with errno.
        EXPECT_EQ(clock_nanosleep(CLOCK_MONOTONIC, 0, &c.request, nullptr), c.result);
        EXPECT_EQ(now(), c.advanced_by);
        EXPECT_EQ(soc().sleep_log().entries().at(0).call, SleepRecord::Call::clock_nanosleep);
    }
}

TEST_F(VirtualTime, UsleepAndSleepAdvance) {
    EXPECT_EQ(usleep(1500), 0);
    EXPECT_EQ(now(), 1500000u);
    EXPECT_EQ(sleep(2), 0u);
    EXPECT_EQ(now(), 2001500000u);
    std::vector<SleepRecord> log = soc().sleep_log().entries();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].call, SleepRecord::Call::usleep);
    EXPECT_EQ(log[0].request.tv_nsec, 1500000);
    EXPECT_EQ(log[1].call, SleepRecord::Call::sleep);
    // The record holds the time the sleep began: 1.5 ms, before its own 2 s are added.
    EXPECT_EQ(log[1].at, 1500000u);
}

TEST_F(VirtualTime, RealTimeModePassesSleepsToTheSystem) {
    set_real_time(true);
    timespec bad{0, 1000000000};
    errno = 0;
    EXPECT_EQ(nanosleep(&bad, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);  // the kernel's answer
    timespec tiny{0, 1000};
    EXPECT_EQ(nanosleep(&tiny, nullptr), 0);
    EXPECT_EQ(soc().sleep_log().size(), 2u);
    // The reset must also leave real-time mode, or later tests would really sleep.
    soc().reset();
    EXPECT_FALSE(real_time());
    EXPECT_EQ(now(), 0u);
}

}  // namespace
}  // namespace sorvel_sim
