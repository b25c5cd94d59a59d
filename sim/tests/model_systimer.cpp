// SPDX-License-Identifier: MIT
// SysTimerModel: the free-running counter and its compare registers.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sorvel_sim/clock.hpp"
#include "sorvel_sim/models/systimer.hpp"

namespace sorvel_sim {
namespace {

// ---- system timer ----------------------------------------------------------------------------

class SysTimerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        set_now(0);
        timer.reset();
    }
    std::uint32_t rd(std::uint32_t word) { return timer.read(word, now()); }
    // The halves come from two separate reads and fit together only because no set_now falls
    // between them; a carry in that gap would pair an old high word with a new low one.
    std::uint64_t read64() {
        const std::uint64_t hi = rd(st::kChi);
        return (hi << 32) | rd(st::kClo);
    }
    SysTimerModel timer;
};

TEST_F(SysTimerTest, CounterCountsMicrosecondsOfSimulatedTime) {
    EXPECT_EQ(read64(), 0u);
    set_now(1234567);  // 1234.567 us
    EXPECT_EQ(rd(st::kClo), 1234u);
    EXPECT_EQ(rd(st::kChi), 0u);
    // Now 1235566 ns, or 1235.566 us: the counter drops the fraction, since rounding would give
    // 1236.
    set_now(1234567 + 999);
    EXPECT_EQ(rd(st::kClo), 1235u);
}

TEST_F(SysTimerTest, SetCounterPlacesBothWordsAndKeepsCounting) {
    // The middle two carry out of the low word during the 20 us step, e.g. 0xFFFFFFF0 + 20 =
    // 0x1_0000_0004, and the last has different non-zero halves, so swapped words would show.
    const std::vector<std::uint64_t> cases = {0, 0xFFFFFFF0ull, 0x1FFFFFFFFull, 0x123456789ABCDEF0ull};
    for (std::uint64_t value : cases) {
        set_now(5 * kMillisecond);
        timer.set_counter(value);
        EXPECT_EQ(read64(), value);
        EXPECT_EQ(timer.counter(), value);
        set_now(5 * kMillisecond + 20 * kMicrosecond);
        EXPECT_EQ(read64(), value + 20);
    }
}

TEST_F(SysTimerTest, LowWordWrapCarriesIntoHighWord) {
    timer.set_counter(0xFFFFFFFEull);
    EXPECT_EQ(rd(st::kChi), 0u);
    EXPECT_EQ(rd(st::kClo), 0xFFFFFFFEu);
    set_now(3 * kMicrosecond);
    EXPECT_EQ(rd(st::kChi), 1u);
    EXPECT_EQ(rd(st::kClo), 1u);
}

TEST_F(SysTimerTest, CounterWordsAreReadOnly) {
    set_now(50 * kMicrosecond);
    timer.write(st::kClo, 0, now());
    timer.write(st::kChi, 7, now());
    EXPECT_EQ(read64(), 50u);
}

TEST_F(SysTimerTest, CompareMatchSetsFlagUntilWrittenOne) {
    timer.write(st::kC0 + 1, 100, now());
    timer.write(st::kC0 + 3, 300, now());
    EXPECT_EQ(rd(st::kC0 + 1), 100u);
    set_now(99 * kMicrosecond);
    EXPECT_EQ(rd(st::kCs), 0u);
    set_now(150 * kMicrosecond);  // passed 100 between two accesses
    EXPECT_EQ(rd(st::kCs), 0x2u);
    set_now(400 * kMicrosecond);
    EXPECT_EQ(rd(st::kCs), 0xAu);
    // Writing 0x2 clears channel 1 alone and leaves channel 3's 0x8. The counter is still past
    // 100, so a flag worked out as counter >= compare would come straight back; the model has to
    // record the crossing instead.
    timer.write(st::kCs, 0x2, now());
    EXPECT_EQ(rd(st::kCs), 0x8u);
    EXPECT_TRUE(timer.matched(3));
    EXPECT_FALSE(timer.matched(1));
}

TEST_F(SysTimerTest, CompareMatchesAcrossTheLowWordWrap) {
    timer.set_counter(0xFFFFFFF0ull);
    timer.write(st::kC0, 5, now());
    // The low word is 0xFFFFFFFA here, numerically above 5 but not yet at the match, which comes
    // 21 us after the start (16 to wrap, 5 more).
    set_now(10 * kMicrosecond);
    EXPECT_FALSE(timer.matched(0));
    set_now(30 * kMicrosecond);  // counter 0x1_0000_000E
    EXPECT_TRUE(timer.matched(0));
}

TEST_F(SysTimerTest, RegisterMap) {
    for (std::uint32_t w = 0; w < 7; ++w) {
        EXPECT_TRUE(timer.has_register(w));
    }
    EXPECT_FALSE(timer.has_register(7));
    EXPECT_STREQ(timer.register_name(st::kClo), "CLO");
    EXPECT_STREQ(timer.register_name(st::kChi), "CHI");
}

}  // namespace
}  // namespace sorvel_sim
