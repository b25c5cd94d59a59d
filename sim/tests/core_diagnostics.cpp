// SPDX-License-Identifier: MIT
// The diagnostics channel: reports from trapped accesses, counts beyond the table, the echo, and
// the Soc's reset.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/sim_test_support.hpp"

namespace sorvel_sim {
namespace {

// Provokes reports and checks how the diagnostics channel of soc() stores, counts, formats and
// echoes them. They come from a store on a mapped page, or from model objects built inside a test,
// whose reports land in the same shared channel. Because the reports and the echo setting outlive
// a test, teardown switches the echo off and then resets the Soc.
class DiagnosticsChannel : public ::testing::Test {
  protected:
    void SetUp() override { soc().reset(); }
    void TearDown() override {
        soc().diagnostics().set_echo(Diagnostics::Echo::none);
        soc().reset();
    }
};

TEST_F(DiagnosticsChannel, ATrappedWriteWithoutThePasswordIsReportedWithItsRegisterAndTime) {
    testing::MappedBlock clk(Block::clk);
    ASSERT_NE(clk.regs(), nullptr);
    // The value is 0x00010000: its top byte, where the password belongs, is zero.
    clk.regs()[cm::kPwmDiv] = 16u << 12;  // no password: ignored
    const auto got = soc().diagnostics().entries();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, DiagnosticKind::no_password);
    EXPECT_EQ(got[0].block, "clk");
    EXPECT_EQ(got[0].word, cm::kPwmDiv);
    EXPECT_EQ(got[0].reg, "CM_PWMDIV");
    EXPECT_EQ(got[0].time, kDefaultStoreCost);
    EXPECT_EQ(got[0].line(),
              "no-password: clk CM_PWMDIV (+0x0a4) at 25 ns: write without the password 0x5A in bits 31-24: "
              "ignored (value 0x00010000)");
    EXPECT_EQ(soc().clk().divisor(), 0u);
}

TEST_F(DiagnosticsChannel, KindsAreCountedBeyondTheTableAndResetEmptiesIt) {
    ClockManagerModel clk;
    // These writes fill the table and overflow it by 10, so the no_value report that follows finds
    // no room. That makes 11 reports counted but not held, the number the summary gives.
    for (std::size_t i = 0; i < Diagnostics::kCapacity + 10; ++i) clk.write(cm::kPwmCtl, 0x11, i);
    PwmModel pwm;
    (void)pwm.read(pwm::kFif1, 0);
    EXPECT_EQ(soc().diagnostics().total(), Diagnostics::kCapacity + 11);
    EXPECT_EQ(soc().diagnostics().count(DiagnosticKind::no_password), Diagnostics::kCapacity + 10);
    EXPECT_EQ(soc().diagnostics().count(DiagnosticKind::no_value), 1u) << "counted, though not held";
    EXPECT_EQ(soc().diagnostics().entries().size(), Diagnostics::kCapacity);
    EXPECT_NE(soc().diagnostics().summary().find("(11 more)"), std::string::npos);
    soc().reset();
    EXPECT_TRUE(soc().diagnostics().empty());
}

TEST_F(DiagnosticsChannel, EchoWritesTheFirstOfEachKindOrEveryReport) {
    struct Case {
        Diagnostics::Echo echo;
        std::size_t lines;
    };
    // Each round makes four reports of two kinds, three no_password and one no_value, hence 0, 2
    // or 4 lines.
    for (const Case& c : {Case{Diagnostics::Echo::none, 0}, Case{Diagnostics::Echo::first_of_kind, 2},
                          Case{Diagnostics::Echo::all, 4}}) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // The channel is emptied so that a kind reported in the round before can be the first of
        // its kind again.
        soc().diagnostics().clear();
        soc().diagnostics().set_echo(c.echo, fds[1]);
        ClockManagerModel clk;
        for (int i = 0; i < 3; ++i) clk.write(cm::kPwmCtl, 0x11, 0);
        PwmModel pwm;
        (void)pwm.read(pwm::kFif1, 0);
        // The echo must stop using the pipe before its write end is closed.
        soc().diagnostics().set_echo(Diagnostics::Echo::none);
        // The read loop ends at end of file, which comes only when no write end is open; with this
        // one left open it would block.
        close(fds[1]);
        std::string out;
        char buf[4096];
        for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
            out.append(buf, static_cast<std::size_t>(n));
        close(fds[0]);
        std::size_t lines = 0;
        for (char ch : out) lines += ch == '\n' ? 1 : 0;
        EXPECT_EQ(lines, c.lines) << out;
        if (c.lines != 0) {
            EXPECT_EQ(out.find("sorvel-sim: diagnostic: no-password: clk CM_PWMCTL (+0x0a0)"), 0u) << out;
            // The leading newline in the pattern shows that this report starts a line of its own,
            // after the first.
            EXPECT_NE(out.find("\nsorvel-sim: diagnostic: no-value: pwm FIF1 (+0x018) at 0 ns: "),
                      std::string::npos)
                << out;
        }
    }
}

TEST(DiagnosticKinds, EveryKindHasItsName) {
    // The order is that of the enum's values. A kind added without a name here leaves a null
    // entry, which does not compare equal to a string.
    const char* names[kDiagnosticKinds] = {"no-password",    "busy-change",  "no-value",  "fifo-overflow",
                                           "fifo-underflow", "unmodelled",   "unrouted",  "timing",
                                           "board",          "power-domain", "fast-wait", "device"};
    for (std::size_t k = 0; k < kDiagnosticKinds; ++k) {
        EXPECT_STREQ(diagnostic_kind_name(static_cast<DiagnosticKind>(k)), names[k]);
    }
}

}  // namespace
}  // namespace sorvel_sim
