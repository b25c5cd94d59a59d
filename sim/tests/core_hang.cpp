// SPDX-License-Identifier: MIT
// The hang guard: a poll that cannot end is stopped with a report instead of spinning forever.

#include <gtest/gtest.h>

#include <atomic>

#include "support/sim_test_support.hpp"

namespace sorvel_sim {
namespace {

constexpr std::uint32_t kWord = 4;

class HangGuard : public ::testing::Test {
  protected:
    void SetUp() override {
        soc().reset();
        soc().set_device(Block::bsc0, &ram());
        soc().set_hang_bound(100);
    }
    void TearDown() override { soc().reset(); }
    static testing::RamDevice& ram() {
        static testing::RamDevice d;
        return d;
    }
    testing::MappedBlock block_{Block::bsc0};
    volatile std::uint32_t* regs() const { return block_.regs(); }
};

void poll_until_set(volatile std::uint32_t* reg) {
    while ((*reg & 1) == 0) {
    }
}

TEST_F(HangGuard, AStuckPollExitsWithAReport) {
    EXPECT_EXIT(
        poll_until_set(regs() + kWord), ::testing::ExitedWithCode(kHangExitStatus),
        "sorvel-sim: hang: 101 reads without progress, polling bsc0 R \\(\\+0x010\\) which keeps reading "
        "0x00000000.*last bus accesses:\n.* bsc0 \\+0x010 R +R 0x00000000\n");
}

std::atomic<int> hangs{0};

TEST_F(HangGuard, AHandlerCanTakeOverAndTheReadCompletes) {
    hangs = 0;
    soc().set_hang_handler([](const HangReport& r) {
        ++hangs;
        // What a test would do: make the awaited bit appear (from the back door).
        if (r.block == Block::bsc0 && r.word == kWord) ram().poke(kWord, 1);
    });
    ::testing::internal::CaptureStderr();
    poll_until_set(regs() + kWord);
    std::string report = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(hangs.load(), 1);
    EXPECT_NE(report.find("sorvel-sim: hang: 101 reads"), std::string::npos);
    // 1 first read + 100 repeats + the read that fired + the one that saw the bit.
    EXPECT_EQ(soc().bus_log().size(), 103u);
}

TEST_F(HangGuard, ChangingValuesWritesAndTimerReadsAreProgress) {
    soc().set_hang_handler([](const HangReport&) { ++hangs; });
    hangs = 0;
    for (int i = 0; i < 300; ++i) (void)regs()[testing::RamDevice::kCounter];  // a new value each read
    for (int i = 0; i < 300; ++i) {
        (void)regs()[kWord];
        if (i % 50 == 0) regs()[kWord + 1] = 0;  // a write anywhere restarts the count
    }
    testing::MappedBlock st(Block::st);
    for (int i = 0; i < 300; ++i) {
        (void)st.regs()[1];  // the timer counts as progress
        (void)regs()[kWord];
    }
    EXPECT_EQ(hangs.load(), 0);
}

TEST_F(HangGuard, BoundZeroDisablesTheGuard) {
    soc().set_hang_bound(0);
    soc().set_hang_handler([](const HangReport&) { ++hangs; });
    hangs = 0;
    for (int i = 0; i < 500; ++i) (void)regs()[kWord];
    EXPECT_EQ(hangs.load(), 0);
}

}  // namespace
}  // namespace sorvel_sim
