// SPDX-License-Identifier: MIT
// The PWM clock and channel operations in debug mode: the trace lines in order, the clock
// sequence's 110 ms sleep between its first write and its read, and the channels that print
// nothing.

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "sorvel.h"
#include "support/capture.hpp"
#include "support/trace.hpp"

namespace {

struct SleepSeen {
    timespec request;
    off_t trace_bytes;  // bytes of trace on standard output when the sleep began
};

// Non-null while a test wants to see the library's sleeps.
std::vector<SleepSeen>* g_sleeps = nullptr;

}  // namespace

// The library sleeps with nanosleep(); this definition takes the place of the C library's in this
// program, so a test sees each request and how far the trace had got when the sleep began. It still
// sleeps for the time asked, through clock_nanosleep, which the library does not use.
extern "C" int nanosleep(const timespec* req, timespec* rem) {
    if (g_sleeps != nullptr) {
        std::fflush(stdout);
        g_sleeps->push_back({*req, lseek(STDOUT_FILENO, 0, SEEK_CUR)});
    }
    const int err = clock_nanosleep(CLOCK_MONOTONIC, 0, req, rem);
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}

namespace {

using sorvel_test::rd;
using sorvel_test::wr;
using sorvel_test::wr_nb;

std::int64_t ns_of(const timespec& t) { return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

std::int64_t monotonic_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return ns_of(t);
}

class PwmTrace : public sorvel_test::DebugTrace {
  protected:
    void TearDown() override {
        g_sleeps = nullptr;
        DebugTrace::TearDown();
    }
};

TEST_F(PwmTrace, SetClockStopsSleepsReadsOnceThenWritesDivisorAndStarts) {
    std::vector<SleepSeen> sleeps;
    const std::string stop = wr("201010A0", "5A000001");
    sorvel_test::StdoutCapture out;
    g_sleeps = &sleeps;
    const std::int64_t before = monotonic_ns();
    sorvel_pwm_set_clock(16);
    const std::int64_t elapsed = monotonic_ns() - before;
    g_sleeps = nullptr;
    EXPECT_EQ(out.take(), stop + rd("201010A0") + wr("201010A4", "5A010000") + wr("201010A0", "5A000011"));
    // One sleep of 110 ms, begun after the stop line and before the read line: the busy bit
    // reads 0 in debug mode, so there is no 1 ms sleep.
    ASSERT_EQ(sleeps.size(), 1u);
    EXPECT_EQ(ns_of(sleeps[0].request), 110'000'000);
    EXPECT_EQ(sleeps[0].trace_bytes, static_cast<off_t>(stop.size()));
    EXPECT_GE(elapsed, 110'000'000);
}

TEST_F(PwmTrace, SetModeOfChannelOneReadsControlThenWritesItOnce) {
    sorvel_test::StdoutCapture out;
    sorvel_pwm_set_mode(1, 1, 1);
    EXPECT_EQ(out.take(), rd("2020C000") + wr_nb("2020C000", "00008100"));
}

TEST_F(PwmTrace, SetModeOfChannelZeroAndOfAnUnknownChannel) {
    sorvel_test::StdoutCapture out;
    sorvel_pwm_set_mode(0, 1, 1);
    sorvel_pwm_set_mode(0, 0, 0);
    sorvel_pwm_set_mode(2, 1, 1);  // neither channel: the value read (0) goes back
    EXPECT_EQ(out.take(), rd("2020C000") + wr_nb("2020C000", "00000081") + rd("2020C000") +
                              wr_nb("2020C000", "00000000") + rd("2020C000") + wr_nb("2020C000", "00000000"));
}

TEST_F(PwmTrace, RangeAndDataOfChannelsZeroAndOneAreOneSingleStoreEach) {
    sorvel_test::StdoutCapture out;
    sorvel_pwm_set_range(0, 1024);
    sorvel_pwm_set_data(0, 0x80000001);
    sorvel_pwm_set_range(1, 0xFFFFFFFF);
    sorvel_pwm_set_data(1, 512);
    EXPECT_EQ(out.take(), wr_nb("2020C010", "00000400") + wr_nb("2020C014", "80000001") +
                              wr_nb("2020C020", "FFFFFFFF") + wr_nb("2020C024", "00000200"));
}

TEST_F(PwmTrace, RangeAndDataOfOtherChannelsPrintNothing) {
    sorvel_test::StdoutCapture out;
    for (const std::uint8_t channel : {2, 3, 255}) {
        sorvel_pwm_set_range(channel, 1024);
        sorvel_pwm_set_data(channel, 512);
    }
    EXPECT_EQ(out.take(), "");
}

}  // namespace
