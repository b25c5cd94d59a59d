// SPDX-License-Identifier: MIT
// The clock manager as the register documentation has it: the general-purpose clocks, BUSY after
// ENAB is cleared, and MASH's fractional division.

#include <gtest/gtest.h>

#include <cmath>

#include "sorvel_sim/models/clock_manager.hpp"
#include "support/sim_test_support.hpp"

namespace sorvel_sim {
namespace {

constexpr std::uint32_t kOsc = cm::kPassword | cm::kSrcOscillator;

class Clocks : public ::testing::Test {
  protected:
    void SetUp() override {
        set_now(0);
        clk.clear_setup();
        clk.reset();
        diagnostics().clear();
    }
    void TearDown() override { diagnostics().clear(); }
    bool busy(std::uint32_t ctl_word, Time t) { return (clk.read(ctl_word, t) & cm::kCtlBusy) != 0; }
    ClockManagerModel clk;
};

// CM_GP0CTL/DIV (0x70/0x74), CM_GP1CTL/DIV (0x78/0x7C), CM_GP2CTL/DIV (0x80/0x84) exist like the
// PWM clock's: the password in bits 31-24, BUSY while enabled, DIVI/DIVF stored.
TEST_F(Clocks, GeneralPurposeClocksAreRegistersWithPasswordAndBusy) {
    const char* names[3][2] = {
        {"CM_GP0CTL", "CM_GP0DIV"}, {"CM_GP1CTL", "CM_GP1DIV"}, {"CM_GP2CTL", "CM_GP2DIV"}};
    for (unsigned n = 0; n < cm::kGpClocks; ++n) {
        SCOPED_TRACE(n);
        const std::uint32_t ctl = 28 + 2 * n;
        const std::uint32_t div = ctl + 1;
        ASSERT_TRUE(clk.has_register(ctl));
        ASSERT_TRUE(clk.has_register(div));
        EXPECT_STREQ(clk.register_name(ctl), names[n][0]);
        EXPECT_STREQ(clk.register_name(div), names[n][1]);
        clk.write(div, 0x00005000, 0);  // no password: ignored
        EXPECT_EQ(clk.read(div, 0), 0u);
        EXPECT_EQ(diagnostics().take().size(), 1u);
        clk.write(div, cm::kPassword | (100u << cm::kDivDiviShift), 0);
        EXPECT_EQ(clk.read(div, 0), 100u << cm::kDivDiviShift);
        clk.write(ctl, kOsc, 5);  // the source first: not in the write that sets ENAB
        clk.write(ctl, kOsc | cm::kCtlEnab, 10);
        EXPECT_TRUE(busy(ctl, 10));
        EXPECT_TRUE(clk.gp_running(n));
        EXPECT_DOUBLE_EQ(clk.gp_frequency(n), 192000.0);
        EXPECT_FALSE(busy(cm::kPwmCtl, 10)) << "each generator has its own BUSY";
        clk.write(div, cm::kPassword | (50u << cm::kDivDiviShift), 20);  // DIV while BUSY
        EXPECT_EQ(diagnostics().count(DiagnosticKind::busy_change), 1u);
        diagnostics().clear();
        clk.write(ctl, kOsc, 1000);
        EXPECT_FALSE(clk.gp_running(n));
    }
    EXPECT_FALSE(clk.has_register(34));
}

// BUSY falls one output cycle of the divided clock after ENAB is cleared, not after a fixed
// time: DIVI 4095 on the oscillator is the longest, 4095 / 19.2 MHz = 213.28 us; DIVI 2 on PLLD
// 4 ns.
TEST_F(Clocks, BusyFallsOneDividedCycleAfterEnabClears) {
    struct Case {
        std::uint32_t src;
        std::uint32_t divi;
        Time cycle;  // rounded up to the nanosecond
    };
    const Case cases[] = {
        {cm::kSrcOscillator, 4095, 213282}, {cm::kSrcOscillator, 192, 10000}, {cm::kSrcPlld, 2, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.divi);
        clk.reset();
        clk.write(cm::kPwmDiv, cm::kPassword | (c.divi << cm::kDivDiviShift), 0);
        clk.write(cm::kPwmCtl, cm::kPassword | c.src | cm::kCtlEnab, 0);
        const Time off = 5 * kMillisecond;
        clk.write(cm::kPwmCtl, cm::kPassword | c.src, off);
        EXPECT_TRUE(busy(cm::kPwmCtl, off + c.cycle - 1));
        EXPECT_FALSE(busy(cm::kPwmCtl, off + c.cycle));
        EXPECT_EQ(clk.next_event(off), off + c.cycle);
    }
}

// MASH 1-3 (CTL bits 10-9) divide by DIVI + DIVF / 4096 on average; MASH 0 ignores DIVF.
TEST_F(Clocks, MashDividesByTheFractionalDivisorOnAverage) {
    const std::uint32_t div = cm::kPassword | (5u << cm::kDivDiviShift) | 1024;  // 5.25
    for (std::uint32_t mash : {0u, 1u, 2u, 3u}) {
        SCOPED_TRACE(mash);
        clk.reset();
        clk.write(cm::kPwmDiv, div, 0);
        clk.write(cm::kPwmCtl, kOsc | (mash << cm::kCtlMashShift), 0);
        clk.write(cm::kPwmCtl, kOsc | (mash << cm::kCtlMashShift) | cm::kCtlEnab, 0);
        const double expected = mash == 0 ? 19.2e6 / 5 : 19.2e6 / 5.25;
        EXPECT_NEAR(clk.frequency(), expected, 1e-6);
    }
}

// What a generator's start says of itself: SRC 2-5 and 7 (test clocks, PLLA, PLLC, HDMI) give
// no clock in the model, and MASH 1-3 need DIVI at least 2, 3 and 5 (the register documentation
// leaves the output undefined below). Each is an unmodelled report; GND, the oscillator and
// PLLD, and MASH within its minimum, are not.
TEST_F(Clocks, AStartWithAnUnclockedSourceOrTooSmallAMashDivisorIsReported) {
    struct Case {
        std::uint32_t src, mash, divi;
        const char* report;  // the start of the text, nullptr: none
    };
    const Case cases[] = {
        {cm::kSrcOscillator, 0, 1, nullptr},
        {cm::kSrcOscillator, 1, 1, "MASH 1 needs DIVI >= 2"},
        {cm::kSrcOscillator, 1, 2, nullptr},
        {cm::kSrcPlld, 2, 2, "MASH 2 needs DIVI >= 3"},
        {cm::kSrcPlld, 2, 3, nullptr},
        {cm::kSrcPlld, 3, 4, "MASH 3 needs DIVI >= 5"},
        {cm::kSrcPlld, 3, 5, nullptr},
        {0, 0, 10, nullptr},  // GND: no clock on a board either
        {2, 0, 10, "SRC 2 (test debug 0) gives no clock"},
        {4, 0, 10, "SRC 4 (PLLA) gives no clock"},
        {5, 0, 10, "SRC 5 (PLLC) gives no clock"},
        {7, 0, 10, "SRC 7 (HDMI auxiliary) gives no clock"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "src " << c.src << " mash " << c.mash << " divi " << c.divi);
        clk.reset();
        const std::uint32_t ctl = cm::kPassword | c.src | (c.mash << cm::kCtlMashShift);
        clk.write(cm::kGp0Div, cm::kPassword | (c.divi << cm::kDivDiviShift) | 0x800, 0);
        clk.write(cm::kGp0Ctl, ctl, 10);
        EXPECT_TRUE(diagnostics().empty()) << "nothing before the start";
        clk.write(cm::kGp0Ctl, ctl | cm::kCtlEnab, 20);
        const auto d = diagnostics().take();
        if (c.report == nullptr) {
            EXPECT_TRUE(d.empty()) << d.front().text;
            continue;
        }
        ASSERT_EQ(d.size(), 1u);
        EXPECT_EQ(d[0].kind, DiagnosticKind::unmodelled);
        EXPECT_EQ(d[0].reg, "CM_GP0CTL");
        EXPECT_EQ(d[0].text.rfind(c.report, 0), 0u) << d[0].text;
    }
}

}  // namespace
}  // namespace sorvel_sim
