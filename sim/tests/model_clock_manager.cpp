// SPDX-License-Identifier: MIT
// ClockManagerModel: the PWM clock generator.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sorvel_sim/clock.hpp"
#include "sorvel_sim/diagnostics.hpp"
#include "sorvel_sim/models/clock_manager.hpp"

namespace sorvel_sim {
namespace {

// Drives the PWM clock generator model through its control and divisor words and checks the state
// it derives: divisor, frequency, BUSY and the diagnostics it raises. Each access carries its own
// time, so a test reaches a later moment by passing a larger time, without waiting. The fixture
// sets time to zero and clears the model and the shared diagnostics before each test, because the
// tests compare absolute violation counts. Accepted writes carry the write-enable code in the top
// byte, which is why these constants include it.
constexpr std::uint32_t kDiv16 = cm::kPassword | (16u << cm::kDivDiviShift);
constexpr std::uint32_t kEnable = cm::kPassword | cm::kSrcOscillator | cm::kCtlEnab;
constexpr std::uint32_t kDisable = cm::kPassword | cm::kSrcOscillator;

// ---- clock manager ---------------------------------------------------------------------------

class ClockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        set_now(0);
        clk.clear_setup();
        clk.reset();
        diagnostics().clear();
    }
    bool busy_read(Time t) { return (clk.read(cm::kPwmCtl, t) & cm::kCtlBusy) != 0; }
    ClockManagerModel clk;
};

TEST_F(ClockTest, WritesWithoutWriteEnableCodeAreIgnored) {
    // The low bits would select source 1 and enable the clock; only the top byte (0x00, 0x5B,
    // 0xFF) is wrong. Each pass makes two rejected writes, so three passes give the six
    // diagnostics expected below.
    for (std::uint32_t bad : {0x00000011u, 0x5B000011u, 0xFF000011u}) {
        clk.write(cm::kPwmCtl, bad, 0);
        clk.write(cm::kPwmDiv, (bad & 0xFF000000u) | (16u << 12), 0);
    }
    EXPECT_EQ(diagnostics().count(DiagnosticKind::no_password), 6u);
    EXPECT_FALSE(clk.enabled());
    EXPECT_EQ(clk.divisor(), 0u);
    clk.write(cm::kPwmDiv, kDiv16, 0);
    EXPECT_EQ(clk.divisor(), 16u);
    EXPECT_EQ(clk.read(cm::kPwmDiv, 0), 16u << 12) << "the code is not stored";
}

TEST_F(ClockTest, DivisorFieldsAndFrequency) {
    // Below the 0x5A code, the word splits into integer part 0x234 (bits 12 to 23) and fraction
    // 0xABC (bits 0 to 11).
    clk.write(cm::kPwmDiv, 0x5A234ABC, 0);
    EXPECT_EQ(clk.divisor(), 0x234u);
    EXPECT_EQ(clk.divisor_fraction(), 0xABCu);
    clk.write(cm::kPwmDiv, kDiv16, 0);
    EXPECT_DOUBLE_EQ(clk.frequency(), 0.0) << "not enabled";
    clk.write(cm::kPwmCtl, kEnable, 0);
    EXPECT_TRUE(clk.running());
    // 19.2 MHz / 16 = 1.2 MHz.
    EXPECT_DOUBLE_EQ(clk.frequency(), 1200000.0);
    // BUSY is masked out because a running clock also sets it; what remains must be the written
    // source and ENAB without the code.
    EXPECT_EQ(clk.read(cm::kPwmCtl, 0) & ~cm::kCtlBusy, cm::kSrcOscillator | cm::kCtlEnab);
}

TEST_F(ClockTest, ClockSourcesAndZeroDivisor) {
    struct Case {
        std::uint32_t src;
        std::uint32_t divi;
        double hz;
    };
    // 19.2 MHz / 2 gives 9.6 MHz, and source 6 at 500 MHz / 500 gives 1 MHz. Sources 0 and 5 yield
    // no clock, and a divisor of 0 must report 0 Hz, not a division result.
    const std::vector<Case> cases = {
        {1, 2, 9600000.0}, {6, 500, 1000000.0}, {0, 2, 0.0}, {5, 2, 0.0}, {1, 0, 0.0},
    };
    for (const auto& c : cases) {
        clk.reset();
        clk.write(cm::kPwmDiv, cm::kPassword | (c.divi << 12), 0);
        // The source goes in with ENAB clear and is repeated with ENAB set, so the enabling write
        // does not change the source.
        clk.write(cm::kPwmCtl, cm::kPassword | c.src, 0);
        clk.write(cm::kPwmCtl, cm::kPassword | c.src | cm::kCtlEnab, 0);
        EXPECT_DOUBLE_EQ(clk.frequency(), c.hz) << "src " << c.src << " divi " << c.divi;
    }
}

// CM_PWMCTL.BUSY falls one output cycle of the divided clock after ENAB is cleared: the generator
// finishes its cycle (DIVI 16 on the 19.2 MHz oscillator: 833.3 ns).
TEST_F(ClockTest, BusyFollowsEnableAndClearsAfterOneDividedCycle) {
    clk.write(cm::kPwmDiv, kDiv16, 0);
    EXPECT_FALSE(busy_read(0));
    clk.write(cm::kPwmCtl, kEnable, 0);
    EXPECT_TRUE(busy_read(0));
    EXPECT_TRUE(busy_read(500 * kMillisecond));
    clk.write(cm::kPwmCtl, kDisable, 1 * kMillisecond);
    EXPECT_FALSE(clk.running());
    // One cycle at 1.2 MHz lasts 833.3 ns, so BUSY still reads 1 at 833 ns after the disable and
    // reads 0 at 834 ns, the first whole nanosecond past the cycle.
    EXPECT_TRUE(busy_read(1 * kMillisecond + 833));
    EXPECT_FALSE(busy_read(1 * kMillisecond + 834));
}

TEST_F(ClockTest, BusyDelayIsConfigurable) {
    // No divisor is written here, so the drain time comes from this setting. Its end is inclusive:
    // a read at exactly 200 ms already sees BUSY clear.
    clk.set_busy_clear_delay(200 * kMillisecond);
    clk.write(cm::kPwmCtl, kEnable, 0);
    clk.write(cm::kPwmCtl, kDisable, 0);
    EXPECT_TRUE(busy_read(110 * kMillisecond));
    EXPECT_FALSE(busy_read(200 * kMillisecond));
}

TEST_F(ClockTest, KillClearsBusyAtOnce) {
    clk.write(cm::kPwmCtl, kEnable, 0);
    // KILL wins although the same word still sets ENAB, and BUSY is gone at the time of the write,
    // with no cycle to drain.
    clk.write(cm::kPwmCtl, kEnable | cm::kCtlKill, 10);
    EXPECT_FALSE(busy_read(10));
    EXPECT_FALSE(clk.running());
}

TEST_F(ClockTest, StuckBusyNeverClears) {
    // BUSY reads 1 even before the clock was ever enabled, and still does ten seconds after the
    // disable.
    clk.set_stuck_busy(true);
    EXPECT_TRUE(busy_read(0));
    clk.write(cm::kPwmCtl, kEnable, 0);
    clk.write(cm::kPwmCtl, kDisable, 0);
    EXPECT_TRUE(busy_read(10 * 1000 * kMillisecond));
}

TEST_F(ClockTest, ChangesWhileBusyAreCountedAsViolations) {
    // Selects the source while idle, so that the enabling write below changes ENAB alone and
    // raises nothing.
    clk.write(cm::kPwmCtl, kDisable, 0);
    clk.write(cm::kPwmDiv, kDiv16, 0);  // idle: fine
    clk.write(cm::kPwmCtl, kEnable, 0);
    EXPECT_EQ(diagnostics().count(DiagnosticKind::busy_change), 0u);
    // The value is the one already stored: the divisor write itself counts while BUSY, whether or
    // not it changes anything.
    clk.write(cm::kPwmDiv, kDiv16, 1);  // busy
    EXPECT_EQ(diagnostics().count(DiagnosticKind::busy_change), 1u);
    clk.write(cm::kPwmCtl, kDisable, 2);
    // One nanosecond after the disable, well inside the 833 ns drain.
    clk.write(cm::kPwmDiv, kDiv16, 3);  // still draining
    EXPECT_EQ(diagnostics().count(DiagnosticKind::busy_change), 2u);
    // The drain ended long before 3 ms, so this count comes from changing the source in the same
    // write that sets ENAB.
    clk.write(cm::kPwmCtl, cm::kPassword | cm::kSrcPlld | cm::kCtlEnab, 3 * kMillisecond);  // SRC with ENAB
    EXPECT_EQ(diagnostics().count(DiagnosticKind::busy_change), 3u);
}

TEST_F(ClockTest, TheDocumentedChangeSequenceIsClean) {
    // Disable, wait until BUSY reads 0, then the divisor, then enable: the order the clock
    // manager's description demands for changing a running clock.
    clk.write(cm::kPwmCtl, kDisable, 0);
    clk.write(cm::kPwmCtl, kEnable, 0);
    Time t = 1 * kMillisecond;
    clk.write(cm::kPwmCtl, kDisable, t);
    t += 110 * kMillisecond;
    while (busy_read(t)) {
        t += kMillisecond;
    }
    clk.write(cm::kPwmDiv, kDiv16, t);
    clk.write(cm::kPwmCtl, kEnable, t);
    EXPECT_EQ(diagnostics().count(DiagnosticKind::busy_change), 0u);
    // The start time is that of the second enable; the earlier run from time 0 must not linger.
    EXPECT_EQ(clk.started_at(), t);
    EXPECT_DOUBLE_EQ(clk.frequency(), 1200000.0);
}

}  // namespace
}  // namespace sorvel_sim
