// SPDX-License-Identifier: MIT
// SysTimerModel, PadsModel and the plain BSC0 registers.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "models/pads.hpp"
#include "models/plain.hpp"
#include "models/systimer.hpp"
#include "sorvel_sim/clock.hpp"

namespace sorvel_sim {
namespace {

// ---- system timer ----------------------------------------------------------------------------

class SysTimerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Simulated time is set through a free function and is not part of the fixture, so it is
        // put back to 0 here, or a time left by an earlier test would carry over.
        set_now(0);
        timer.reset();
    }
    std::uint32_t rd(std::uint32_t word) { return timer.read(word, now()); }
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
    set_now(1234567 + 999);
    EXPECT_EQ(rd(st::kClo), 1235u);
}

TEST_F(SysTimerTest, SetCounterPlacesBothWordsAndKeepsCounting) {
    const std::vector<std::uint64_t> cases = {0, 0xFFFFFFF0ull, 0x1FFFFFFFFull, 0x123456789ABCDEF0ull};
    for (std::uint64_t value : cases) {
        // Each pass takes the clock back from 5.02 ms to 5 ms, so set_counter has to come after
        // it: the value it places counts on from the time of the call.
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
    // Had both writes been taken, the counter would read 7 << 32 rather than the 50 us elapsed.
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
    // Bit n stands for compare register n: 0x2 for channel 1, still held from before, plus 0x8 for
    // channel 3, which has now passed 300.
    EXPECT_EQ(rd(st::kCs), 0xAu);
    timer.write(st::kCs, 0x2, now());
    EXPECT_EQ(rd(st::kCs), 0x8u);
    EXPECT_TRUE(timer.matched(3));
    EXPECT_FALSE(timer.matched(1));
}

TEST_F(SysTimerTest, CompareMatchesAcrossTheLowWordWrap) {
    timer.set_counter(0xFFFFFFF0ull);
    timer.write(st::kC0, 5, now());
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

// ---- pads -------------------------------------------------------------------------------------

class PadsTest : public ::testing::Test {
  protected:
    void SetUp() override { pads.reset(); }
    PadsModel pads;
};

// The GPIO pad-control registers are consecutive words: 0x2C (GPIO 0-27), 0x30 (28-45), 0x34
// (46-53); 0x28, 0x38 and 0x3C are the pad registers of other interfaces.
TEST_F(PadsTest, PadRegistersAreConsecutiveWordsWithPowerOnValue) {
    // The word index is the byte offset / 4, so 0x2C is word 11; control(g) below reaches the same
    // registers by group, as word 11 + g.
    EXPECT_STREQ(pads.register_name(11), "PADS_GPIO_0_27");
    EXPECT_STREQ(pads.register_name(12), "PADS_GPIO_28_45");
    EXPECT_STREQ(pads.register_name(13), "PADS_GPIO_46_53");
    for (std::uint32_t w = 10; w <= 15; ++w) {
        EXPECT_EQ(pads.read(w, 0), pads::kReset) << "word " << w;
    }
    pads.write(12, 0x5A000007, 0);
    EXPECT_EQ(pads.control(1), 0x7u) << "GPIO 28-45 live at byte 0x30";
    EXPECT_EQ(pads.control(0), pads::kReset);
    EXPECT_EQ(pads.control(2), pads::kReset);
}

TEST_F(PadsTest, WriteNeedsTheWriteEnableCode) {
    struct Case {
        std::uint32_t value;
        bool taken;
    };
    // 0x15 and 0x0A are complementary in the low five bits, so each bit is stored once as 1 and
    // once as 0. Among the refused codes, 0xFF and 0x5B contain every set bit of 0x5A, which a
    // mask test would let through, and 0xA5 is its complement.
    const std::vector<Case> cases = {
        {0x5A000015, true},  {0x5A00000A, true},  {0x00000015, false},
        {0xFF000015, false}, {0x5B000015, false}, {0xA5000015, false},
    };
    // Word 11 is left out because it is group 0, which the last check in the loop expects
    // untouched.
    for (std::uint32_t word : {10u, 13u, 15u}) {
        for (const auto& c : cases) {
            // Reset also zeroes the rejected-write count, which is why each case expects exactly 0
            // or 1 and not a running total.
            pads.reset();
            pads.write(word, c.value, 0);
            EXPECT_EQ(pads.read(word, 0), c.taken ? (c.value & 0x1Fu) : pads::kReset) << std::hex << c.value;
            EXPECT_EQ(pads.rejected_writes(), c.taken ? 0u : 1u);
            EXPECT_EQ(pads.control(0), pads::kReset) << "other groups untouched";
        }
    }
}

TEST_F(PadsTest, PasswordAndReservedBitsReadZero) {
    pads.write(11, 0x5AFFFFFF, 0);
    EXPECT_EQ(pads.read(11, 0), 0x1Fu);
}

// The rest of the page belongs to the power manager: it answers (reads 0), takes no write, and
// the simulator counts what it dropped instead of killing the program.
TEST_F(PadsTest, PowerManagerWordsReadZeroAndDropWrites) {
    // Words 9 and 16 border the pad registers at 10 to 15, and 1023 is the last word of a
    // 4096-byte page.
    for (std::uint32_t w : {0u, 9u, 16u, 0x60u / 4, 1023u}) {
        EXPECT_TRUE(pads.has_register(w)) << "word " << w;
        EXPECT_STREQ(pads.register_name(w), "PM");
        // The value carries the right enable code, so the drop comes from the word's address and
        // not from a password check.
        pads.write(w, 0x5A00001F, 0);
        EXPECT_EQ(pads.read(w, 0), 0u);
    }
    EXPECT_EQ(pads.ignored_writes(), 5u);
    EXPECT_FALSE(pads.has_register(1024));
    for (unsigned g = 0; g < pads::kGpioGroups; ++g) EXPECT_EQ(pads.control(g), pads::kReset);
}

// ---- plain registers (BSC0) -----------------------------------------------------------------

TEST(PlainRegistersTest, Bsc0HasEightStorageRegisters) {
    PlainRegisters bsc0;
    EXPECT_STREQ(bsc0.name(), "bsc0");
    EXPECT_TRUE(bsc0.has_register(7));
    EXPECT_FALSE(bsc0.has_register(8));
    EXPECT_STREQ(bsc0.register_name(5), "DIV");
    EXPECT_EQ(bsc0.read(5, 0), 0x5DCu);
    // All 32 bits are stored, unlike the pad words, which keep five.
    bsc0.write(2, 0xDEADBEEF, 0);
    EXPECT_EQ(bsc0.read(2, 0), 0xDEADBEEFu);
    // The read of DIV, the write and the read back make three; has_register and the name lookups
    // are not counted.
    EXPECT_EQ(bsc0.accesses(), 3u);
    bsc0.reset();
    // value() looks at the storage without counting as an access, as the zero count after it
    // shows.
    EXPECT_EQ(bsc0.value(2), 0u);
    EXPECT_EQ(bsc0.accesses(), 0u);
}

}  // namespace
}  // namespace sorvel_sim
