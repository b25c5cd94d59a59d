// SPDX-License-Identifier: MIT
// Time that waits well: a poll that keeps reading the same values jumps to the next event a block
// has scheduled, and only a poll with nothing scheduled is a hang.

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <string>

#include "sorvel_sim/models/clock_manager.hpp"
#include "sorvel_sim/models/gpio.hpp"
#include "sorvel_sim/models/spi.hpp"
#include "support/sim_test_support.hpp"

namespace sorvel_sim {
namespace {

std::atomic<int> hangs{0};

class Waiting : public ::testing::Test {
  protected:
    void SetUp() override {
        soc().reset();
        hangs = 0;
        soc().set_hang_handler([](const HangReport&) { ++hangs; });
    }
    void TearDown() override { soc().reset(); }
    testing::MappedBlock gpio_{Block::gpio};
    volatile std::uint32_t* gpio() const { return gpio_.regs(); }
};

// Each jump of a fast wait is reported; returns how many were.
std::size_t fast_wait_reports() {
    std::size_t n = 0;
    for (const Diagnostic& d : soc().diagnostics().take()) n += d.kind == DiagnosticKind::fast_wait ? 1 : 0;
    return n;
}

// A loop that counts its polls, as drivers bound their waits ("up to N polls for DONE"): GPLEV0
// (word 13) bit 22 driven from outside. By default every poll costs its access time (100 ns a
// load), so N polls cover N * 100 ns of virtual time as on a board: the loop sees an input due
// within that span after as many polls as the time to it takes (within 10 %), and gives up on
// one due later. With fast waits the poll jumps to the input after 1000 reads, and says so.
TEST_F(Waiting, ALoopThatCountsItsPollsSeesTheTimeTheyTake) {
    constexpr std::uint64_t kPolls = 100000;  // 10 ms of reads
    struct Case {
        Time input_at;
        bool fast;
        std::uint64_t min_polls, max_polls;  // the poll that sees it (kPolls: timed out)
        std::size_t reports;
    };
    const Case cases[] = {
        {5 * kMillisecond, false, 45000, 55000, 0},      // 5 ms: about 50,000 polls
        {100 * kMillisecond, false, kPolls, kPolls, 0},  // beyond the loop's 10 ms: a timeout
        {100 * kMillisecond, true, 1000, 1100, 1},       // fast waits: seen after the jump
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.input_at << " ns, fast " << c.fast);
        soc().reset();
        soc().set_hang_handler([](const HangReport&) { ++hangs; });
        soc().set_fast_waits(c.fast);
        soc().gpio().schedule_input(c.input_at, 22, true);
        const Time start = now();
        std::uint64_t n = 0;
        for (; n < kPolls; ++n) {
            if ((gpio()[gpio::kGplev0] & (1u << 22)) != 0) break;
        }
        EXPECT_GE(n, c.min_polls);
        EXPECT_LE(n, c.max_polls);
        if (!c.fast) {
            EXPECT_EQ(now() - start, std::min(n + 1, kPolls) * soc().load_cost())
                << "each poll its access time";
        }
        EXPECT_EQ(soc().time_jumps(), c.reports);
        EXPECT_EQ(fast_wait_reports(), c.reports);
        EXPECT_EQ(hangs.load(), 0);
    }
}

// GPLEV0 (word 13) bit 22: an input driven from outside 300 ms from now. On the board the poll
// spins 300 ms and sees the level at the first read after the change; the simulator must not
// call that a hang (the bound is 100000 reads, 100 ms at 1 us per read). With fast waits it
// jumps there.
TEST_F(Waiting, ABusyWaitForAScheduledInputSeesItAtItsTime) {
    soc().set_fast_waits(true);
    soc().gpio().schedule_input(300 * kMillisecond, 22, true);
    std::uint64_t reads = 0;
    while ((gpio()[gpio::kGplev0] & (1u << 22)) == 0) ++reads;
    EXPECT_EQ(hangs.load(), 0);
    EXPECT_GE(now(), 300 * kMillisecond);
    EXPECT_LT(now(), 300 * kMillisecond + 2 * soc().load_cost());
    EXPECT_GE(soc().time_jumps(), 1u);
    EXPECT_LT(reads, 5000u);  // jumped, not spun access by access
    EXPECT_EQ(fast_wait_reports(), soc().time_jumps());
}

// The same wait under a hang bound smaller than the default jump threshold: the jump comes first.
TEST_F(Waiting, ASmallHangBoundStillLetsAScheduledEventEndThePoll) {
    soc().set_hang_bound(100);
    soc().gpio().schedule_input(10 * kMillisecond, 4, false);  // GPIO 4 pulled up: 1 until then
    while ((gpio()[gpio::kGplev0] & (1u << 4)) != 0) {
    }
    EXPECT_EQ(hangs.load(), 0);
    EXPECT_GE(now(), 10 * kMillisecond);
}

// Nothing scheduled: the poll of GPLEV0 can never end, and the guard still says so.
TEST_F(Waiting, NothingScheduledIsStillAHang) {
    soc().set_hang_bound(1000);
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 1500 && hangs.load() == 0; ++i) (void)gpio()[gpio::kGplev0];
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("sorvel-sim: hang: 1001 reads"),
              std::string::npos);
    EXPECT_EQ(hangs.load(), 1);
    EXPECT_EQ(soc().time_jumps(), 0u);
}

// A program that sleeps between its polls (a button poll every millisecond) waits as it would on
// a board for something from outside: not a hang, however long it waits.
TEST_F(Waiting, APollWithSleepsInBetweenIsNotAHang) {
    soc().set_hang_bound(100);
    const timespec ms{0, 1000000};
    for (int i = 0; i < 1000; ++i) {
        (void)gpio()[gpio::kGpeds0];
        nanosleep(&ms, nullptr);
    }
    EXPECT_EQ(hangs.load(), 0);
}

// SPI0 CS (word 0) DONE (bit 16) with CDIV 0 (65536: 3.8 kHz SCLK): one byte takes about 2.4 ms,
// thousands of polls. DONE is seen at the end of the byte, not earlier and not much later; with
// fast waits after jumps.
TEST_F(Waiting, PollingSpiDoneJumpsToTheEndOfTheByte) {
    soc().set_fast_waits(true);
    testing::MappedBlock spi(Block::spi0);
    volatile std::uint32_t* r = spi.regs();
    r[spi0::kClk] = 0;
    r[spi0::kCs] = spi0::kCsTa | spi0::kCsClear;
    const Time start = now();
    r[spi0::kFifo] = 0xA5;
    const Time byte = soc().spi0().byte_time();
    while ((r[spi0::kCs] & spi0::kCsDone) == 0) {
    }
    EXPECT_EQ(hangs.load(), 0);
    EXPECT_GE(now(), start + soc().store_cost() + byte);  // the FIFO store, then the byte
    EXPECT_LT(now(), start + soc().store_cost() + byte + 2 * soc().load_cost());
    EXPECT_GE(soc().time_jumps(), 1u);
    EXPECT_EQ(fast_wait_reports(), soc().time_jumps());
    r[spi0::kCs] = 0;
}

// The same poll by default: DONE at the same time, read by read.
TEST_F(Waiting, PollingSpiDoneSpinsToTheEndOfTheByte) {
    testing::MappedBlock spi(Block::spi0);
    volatile std::uint32_t* r = spi.regs();
    r[spi0::kClk] = 0;
    r[spi0::kCs] = spi0::kCsTa | spi0::kCsClear;
    const Time start = now();
    r[spi0::kFifo] = 0xA5;
    const Time byte = soc().spi0().byte_time();
    std::uint64_t reads = 0;
    while ((r[spi0::kCs] & spi0::kCsDone) == 0) ++reads;
    EXPECT_GE(now(), start + soc().store_cost() + byte);
    EXPECT_LT(now(), start + soc().store_cost() + byte + 2 * soc().load_cost());
    EXPECT_EQ(reads, byte / soc().load_cost());
    EXPECT_EQ(soc().time_jumps(), 0u);
    r[spi0::kCs] = 0;
}

// Clock manager CM_PWMCTL (word 40) BUSY (bit 7) after ENAB is cleared: the wait for BUSY to
// fall ends at the model's drain time.
TEST_F(Waiting, PollingClockBusyEndsWhenItFalls) {
    testing::MappedBlock clk(Block::clk);
    volatile std::uint32_t* r = clk.regs();
    r[cm::kPwmDiv] = cm::kPassword | (32u << cm::kDivDiviShift);
    r[cm::kPwmCtl] = cm::kPassword | cm::kCtlEnab | 1;  // oscillator
    r[cm::kPwmCtl] = cm::kPassword | 1;                 // ENAB cleared: drains
    std::uint64_t reads = 0;
    while ((r[cm::kPwmCtl] & cm::kCtlBusy) != 0) ++reads;
    EXPECT_EQ(hangs.load(), 0);
    EXPECT_FALSE(soc().clk().busy());
}

// System timer reads are progress and never jump: a delay by polling CLO stays exact.
TEST_F(Waiting, TimerPollsAdvanceByTheAccessCostOnly) {
    testing::MappedBlock st(Block::st);
    soc().gpio().schedule_input(50 * kMillisecond, 22, true);
    const std::uint32_t t0 = st.regs()[1];
    while (st.regs()[1] - t0 < 2000) {
    }
    EXPECT_EQ(soc().time_jumps(), 0u);
    EXPECT_LT(now(), 2100 * kMicrosecond);
}

}  // namespace
}  // namespace sorvel_sim
