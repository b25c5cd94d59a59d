// SPDX-License-Identifier: MIT
// PWM serialiser and FIFO: a bit stream written through FIF1 shows on the pin, word by word at the
// PWM clock, with STA's FIFO flags as the register documentation describes them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sorvel_sim/models/clock_manager.hpp"
#include "sorvel_sim/models/gpio.hpp"
#include "sorvel_sim/models/pwm.hpp"
#include "support/sim_test_support.hpp"

namespace sorvel_sim {
namespace {

class PwmFifo : public ::testing::Test {
  protected:
    void SetUp() override {
        soc().reset();
        // PWM clock: PLLD / 50 = 10 MHz, 100 ns ticks.
        clk()[cm::kPwmCtl] = cm::kPassword | cm::kSrcPlld;
        clk()[cm::kPwmDiv] = cm::kPassword | (50u << cm::kDivDiviShift);
        clk()[cm::kPwmCtl] = cm::kPassword | cm::kSrcPlld | cm::kCtlEnab;
        gpio()[1] = gpio::kFselAlt5 << 24;  // GPFSEL1: GPIO 18 in ALT5, PWM channel 1
        id_ = soc().gpio().add_listener([this](Time t, unsigned pin, bool level) {
            if (pin == 18) edges_.push_back({t, level});
        });
    }
    void TearDown() override {
        soc().gpio().remove_listener(id_);
        soc().reset();
    }
    volatile std::uint32_t* clk() const { return clk_.regs(); }
    volatile std::uint32_t* gpio() const { return gpio_.regs(); }
    volatile std::uint32_t* pwm() const { return pwm_.regs(); }
    std::uint32_t sta() const { return pwm()[pwm::kSta]; }
    // The pin's level at each 100 ns tick from `start` on, as "0"/"1" characters.
    std::string bits(Time start, unsigned n) const {
        std::string s;
        for (unsigned k = 0; k < n; ++k) {
            const Time mid = start + k * 100 + 50;
            bool level = false;
            for (const auto& e : edges_) level = e.time <= mid ? e.level : level;
            s += level ? '1' : '0';
        }
        return s;
    }

    testing::MappedBlock clk_{Block::clk};
    testing::MappedBlock gpio_{Block::gpio};
    testing::MappedBlock pwm_{Block::pwm};
    GpioModel::ListenerId id_ = 0;
    std::vector<LineEdge> edges_;
};

// CTL MODE1 (bit 1) and USEF1 (bit 5): the serialiser sends each FIFO word MSB first, RNG1 bits
// per word, one bit per PWM clock tick; with the FIFO empty it sends gaps at SBIT1's level and
// sets GAPO1 (STA bit 4) and RERR1 (bit 3); EMPT1 (bit 1) shows the FIFO drained.
TEST_F(PwmFifo, ABitStreamThroughTheFifoShowsOnThePin) {
    pwm()[pwm::kRng1] = 8;
    pwm()[pwm::kFif1] = 0xA5000000;
    pwm()[pwm::kFif1] = 0x3C000000;
    EXPECT_EQ(sta() & (pwm::kStaEmpt1 | pwm::kStaFull1), 0u);
    pwm()[pwm::kCtl] = pwm::kCtlPwen1 | pwm::kCtlMode1 | pwm::kCtlUsef1;
    const Time start = soc().pwm().tick_ns() > 0 ? now() : 0;
    advance(3 * 8 * 100);  // two words and a gap
    soc().gpio().sync(now());
    // The channel starts at the next tick boundary after the enable.
    ASSERT_FALSE(edges_.empty());
    const Time t0 = edges_.front().time;
    EXPECT_LT(t0 - start, 100u);
    EXPECT_EQ(bits(t0, 24), "101001010011110000000000");
    const std::uint32_t s = sta();
    EXPECT_EQ(s & pwm::kStaEmpt1, pwm::kStaEmpt1);
    EXPECT_EQ(s & (pwm::kStaGapo1 | pwm::kStaRerr1), pwm::kStaGapo1 | pwm::kStaRerr1);
    pwm()[pwm::kSta] = pwm::kStaGapo1 | pwm::kStaRerr1;  // write 1 clears
    EXPECT_EQ(sta() & (pwm::kStaGapo1 | pwm::kStaRerr1), 0u);
    pwm()[pwm::kCtl] = 0;
}

// RPTL1 (bit 2): with the FIFO empty the last word repeats instead of a gap.
TEST_F(PwmFifo, RepeatLastWordFillsTheGaps) {
    pwm()[pwm::kRng1] = 4;
    pwm()[pwm::kFif1] = 0x90000000;  // 1001
    pwm()[pwm::kCtl] = pwm::kCtlPwen1 | pwm::kCtlMode1 | pwm::kCtlUsef1 | pwm::kCtlRptl1;
    advance(4 * 4 * 100);
    soc().gpio().sync(now());
    ASSERT_FALSE(edges_.empty());
    EXPECT_EQ(bits(edges_.front().time, 12), "100110011001");
    EXPECT_EQ(sta() & pwm::kStaGapo1, 0u);
    pwm()[pwm::kCtl] = 0;
}

// MODE1 without USEF1: the serialiser sends DAT1 every period; RNG1 above 32 pads with zeros.
TEST_F(PwmFifo, TheSerialiserRepeatsDatPaddingPast32Bits) {
    pwm()[pwm::kRng1] = 34;
    pwm()[pwm::kDat1] = 0xC0000001;
    pwm()[pwm::kCtl] = pwm::kCtlPwen1 | pwm::kCtlMode1;
    advance(2 * 34 * 100);
    soc().gpio().sync(now());
    ASSERT_FALSE(edges_.empty());
    const std::string word = "11" + std::string(29, '0') + "1" + "00";
    EXPECT_EQ(bits(edges_.front().time, 68), word + word);
    pwm()[pwm::kCtl] = 0;
}

// FULL1 (bit 0) at 16 words, the documented depth; WERR1 (bit 2) for a write to the full FIFO.
// The FIFO drains at the PWM clock: a word per RNG1 ticks, so room comes back as it plays.
TEST_F(PwmFifo, TheFifoHoldsSixteenWordsAndDrainsAtThePwmClock) {
    pwm()[pwm::kRng1] = 32;  // 3.2 us per word
    for (int i = 0; i < 16; ++i) pwm()[pwm::kFif1] = 0xFFFF0000;
    EXPECT_EQ(sta() & (pwm::kStaFull1 | pwm::kStaWerr1), pwm::kStaFull1);
    pwm()[pwm::kFif1] = 1;
    EXPECT_EQ(sta() & pwm::kStaWerr1, pwm::kStaWerr1);
    EXPECT_EQ(soc().diagnostics().take().size(), 1u);  // the overflow, reported
    pwm()[pwm::kSta] = pwm::kStaWerr1;
    pwm()[pwm::kCtl] = pwm::kCtlPwen1 | pwm::kCtlMode1 | pwm::kCtlUsef1;  // takes the first word
    EXPECT_EQ(soc().pwm().fifo_fill(), 15u);
    advance(5 * 3200);
    EXPECT_EQ(sta() & pwm::kStaFull1, 0u);
    EXPECT_EQ(soc().pwm().fifo_fill(), 10u);
    // A poll for EMPT1 waits well: the drain is an event the bus jumps to.
    while ((sta() & pwm::kStaEmpt1) == 0) {
    }
    EXPECT_EQ(soc().pwm().fifo_fill(), 0u);
    pwm()[pwm::kCtl] = 0;
}

// USEF1 and USEF2 together (how stereo audio reaches the audio jack): the two channels take the
// FIFO's words in turn, channel 1 the first, channel 2 the second, and so on; channel 2 on GPIO 19.
TEST_F(PwmFifo, BothChannelsOnTheFifoTakeItsWordsInTurn) {
    gpio()[1] = (gpio::kFselAlt5 << 24) | (gpio::kFselAlt5 << 27);  // GPIO 18 and 19 in ALT5
    std::vector<LineEdge> ch2;
    const auto id2 = soc().gpio().add_listener([&ch2](Time t, unsigned pin, bool level) {
        if (pin == 19) ch2.push_back({t, level});
    });
    pwm()[pwm::kRng1] = 8;
    pwm()[pwm::kRng2] = 8;
    for (const std::uint32_t w : {0xF0000000u, 0xC3000000u, 0xAA000000u, 0x81000000u}) pwm()[pwm::kFif1] = w;
    pwm()[pwm::kCtl] =
        pwm::kCtlPwen1 | pwm::kCtlMode1 | pwm::kCtlUsef1 | pwm::kCtlPwen2 | pwm::kCtlMode2 | pwm::kCtlUsef2;
    const Time start = now();
    EXPECT_NE(sta() & pwm::kStaSta2, 0u);
    advance(3 * 8 * 100);
    soc().gpio().sync(now());
    ASSERT_FALSE(edges_.empty());
    ASSERT_FALSE(ch2.empty());
    const Time t0 = edges_.front().time;
    EXPECT_LT(t0 - start, 100u);
    EXPECT_EQ(ch2.front().time, t0);  // one clock, one origin
    auto bits_of = [t0](const std::vector<LineEdge>& e, unsigned n) {
        std::string s;
        for (unsigned k = 0; k < n; ++k) {
            bool level = false;
            for (const auto& x : e) level = x.time <= t0 + k * 100 + 50 ? x.level : level;
            s += level ? '1' : '0';
        }
        return s;
    };
    EXPECT_EQ(bits_of(edges_, 24), "111100001010101000000000");  // words 1 and 3, then a gap
    EXPECT_EQ(bits_of(ch2, 24), "110000111000000100000000");     // words 2 and 4, then a gap
    const std::uint32_t s = sta();
    EXPECT_EQ(s & pwm::kStaEmpt1, pwm::kStaEmpt1);
    EXPECT_EQ(s & (pwm::kStaGapo1 | pwm::kStaGapo2), pwm::kStaGapo1 | pwm::kStaGapo2);
    pwm()[pwm::kCtl] = 0;
    soc().gpio().remove_listener(id2);
}

}  // namespace
}  // namespace sorvel_sim
