// SPDX-License-Identifier: MIT
// The PWM clock and channels against the simulated SoC: the clock sequence with its sleeps and its
// busy-bit wait in virtual time, the divisor field, the control-register read-modify-writes, the
// single stores of range and data, and the waveform that results on a channel and on its pin.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "sorvel.h"
#include "sorvel_sim/models/gpio.hpp"
#include "sorvel_sim/models/pwm.hpp"
#include "sorvel_sim/sim.hpp"
#include "support/mapped_soc.hpp"

namespace {

using sorvel_sim::Access;
using sorvel_sim::Block;
using sorvel_sim::BusAccess;
using sorvel_sim::Dir;
using sorvel_sim::kMillisecond;
using sorvel_sim::SleepRecord;
using sorvel_sim::soc;
using sorvel_sim::Time;

// Clock manager: PWM clock control and divisor (word offsets), and their values.
namespace cm = sorvel_sim::cm;
namespace pwm = sorvel_sim::pwm;
constexpr std::uint32_t CM_PWMCTL = cm::kPwmCtl;
constexpr std::uint32_t CM_PWMDIV = cm::kPwmDiv;
constexpr std::uint32_t CM_BUSY = cm::kCtlBusy;
constexpr std::uint32_t kStopOscillator = cm::kPassword | cm::kSrcOscillator;
constexpr std::uint32_t kStartOscillator = cm::kPassword | cm::kSrcOscillator | cm::kCtlEnab;
// PWM block (word offsets), from the model's register map.
constexpr std::uint32_t PWM_CTL = pwm::kCtl;
constexpr std::uint32_t PWM_RNG1 = pwm::kRng1;
constexpr std::uint32_t PWM_DAT1 = pwm::kDat1;
constexpr std::uint32_t PWM_RNG2 = pwm::kRng2;
constexpr std::uint32_t PWM_DAT2 = pwm::kDat2;

Access pwm_rd(std::uint32_t word, std::uint32_t v) { return {Block::pwm, word, Dir::read, v}; }
Access pwm_wr(std::uint32_t word, std::uint32_t v) { return {Block::pwm, word, Dir::write, v}; }

Time ns_of(const timespec& t) {
    return static_cast<Time>(t.tv_sec) * 1000000000u + static_cast<Time>(t.tv_nsec);
}

class Pwm : public sorvel_test::MappedSoc {
  protected:
    static void clear_logs() {
        soc().bus_log().clear();
        soc().sleep_log().clear();
    }
    static std::vector<BusAccess> clk_log() { return soc().bus_log().entries(Block::clk); }
    static std::vector<Access> pwm_log() { return soc().bus_log().accesses(Block::pwm); }
};

// ---- the clock sequence ---------------------------------------------------------------------------

struct DivisorCase {
    std::uint32_t divisor;
    std::uint32_t written;  // to CM_PWMDIV
    std::uint32_t divi;     // the field as the clock manager holds it
};

void PrintTo(const DivisorCase& c, std::ostream* os) {
    *os << "divisor 0x" << std::hex << c.divisor << ": writes 0x" << c.written << ", DIVI 0x" << c.divi;
}

class PwmDivisor : public Pwm, public ::testing::WithParamInterface<DivisorCase> {};

TEST_P(PwmDivisor, WritesTheLowTwelveBitsWithTheWriteEnableCode) {
    clear_logs();
    sorvel_pwm_set_clock(GetParam().divisor);
    std::vector<Access> writes;
    std::vector<Access> reads;
    for (const BusAccess& a : clk_log()) {
        (a.dir == Dir::write ? writes : reads).push_back({a.block, a.word, a.dir, a.value});
    }
    const std::uint32_t w = GetParam().written;
    EXPECT_EQ(writes, (std::vector<Access>{{Block::clk, CM_PWMCTL, Dir::write, kStopOscillator},
                                           {Block::clk, CM_PWMCTL, Dir::write, kStopOscillator},
                                           {Block::clk, CM_PWMDIV, Dir::write, w},
                                           {Block::clk, CM_PWMDIV, Dir::write, w},
                                           {Block::clk, CM_PWMCTL, Dir::write, kStartOscillator},
                                           {Block::clk, CM_PWMCTL, Dir::write, kStartOscillator}}));
    // The generator was never running, so the first (doubled) read finds it idle.
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].word, CM_PWMCTL);
    EXPECT_EQ(reads[0].value & CM_BUSY, 0u);
    EXPECT_EQ(soc().clk().divisor(), GetParam().divi);
    EXPECT_EQ(soc().clk().divisor_fraction(), 0u);
    EXPECT_EQ(soc().clk().source(), 1u);  // the oscillator
    EXPECT_TRUE(soc().clk().enabled());
    EXPECT_EQ(soc().clk().running(), GetParam().divi != 0);  // a divisor field of 0 gives no clock
    EXPECT_EQ(soc().diagnostics().count(sorvel_sim::DiagnosticKind::no_password), 0u);
    EXPECT_EQ(soc().diagnostics().count(sorvel_sim::DiagnosticKind::busy_change), 0u);
}

INSTANTIATE_TEST_SUITE_P(Divisors, PwmDivisor,
                         ::testing::Values(DivisorCase{0x1234, 0x5A234000, 0x234},
                                           DivisorCase{4096, 0x5A000000, 0},
                                           DivisorCase{4095, 0x5AFFF000, 0xFFF},
                                           DivisorCase{16, 0x5A010000, 16}, DivisorCase{1, 0x5A001000, 1}),
                         [](const ::testing::TestParamInfo<DivisorCase>& info) {
                             return "divisor_" + std::to_string(info.param.divisor);
                         });

// The generator is running; stopping it keeps BUSY up for the model's busy-clear delay. The
// sequence sleeps 110 ms before its first read, then 1 ms before each further read.
struct BusyCase {
    Time busy_clear_delay;
    unsigned polls;  // doubled reads of CM_PWMCTL until one finds BUSY clear
};

void PrintTo(const BusyCase& c, std::ostream* os) {
    *os << "busy for " << c.busy_clear_delay << " ns, " << c.polls << " polls";
}

class PwmBusy : public Pwm, public ::testing::WithParamInterface<BusyCase> {};

TEST_P(PwmBusy, WaitsInOneMillisecondSleepsUntilTheBusyBitClears) {
    sorvel_pwm_set_clock(16);
    ASSERT_TRUE(soc().clk().running());
    soc().clk().set_busy_clear_delay(GetParam().busy_clear_delay);
    clear_logs();
    const Time start = sorvel_sim::now();
    sorvel_pwm_set_clock(32);

    const std::vector<BusAccess> log = clk_log();
    const std::vector<SleepRecord> sleeps = soc().sleep_log().entries();
    ASSERT_EQ(log.size(), 6 + 2 * GetParam().polls);  // six stores and the polls
    const Time stopped = log[0].time;                 // the first store that clears ENAB starts the busy time
    ASSERT_EQ(log[1].value, kStopOscillator);
    ASSERT_EQ(sleeps.size(), GetParam().polls);

    // The 110 ms sleep lies between the stop and the first read, and the read follows it.
    EXPECT_EQ(ns_of(sleeps[0].request), 110 * kMillisecond);
    EXPECT_GE(sleeps[0].at, log[1].time);
    EXPECT_GE(log[2].time, stopped + 110 * kMillisecond);

    for (unsigned p = 0; p < GetParam().polls; ++p) {
        const BusAccess& first = log[2 + 2 * p];
        const BusAccess& second = log[3 + 2 * p];
        EXPECT_EQ(first.word, CM_PWMCTL);
        EXPECT_EQ(first.dir, Dir::read);
        EXPECT_EQ(second.word, CM_PWMCTL);
        EXPECT_EQ(second.dir, Dir::read);
        const bool last = p + 1 == GetParam().polls;
        EXPECT_EQ((first.value & CM_BUSY) != 0, !last) << "poll " << p;
        if (!last) {
            // A 1 ms sleep between this poll and the next.
            const SleepRecord& s = sleeps[1 + p];
            EXPECT_EQ(ns_of(s.request), kMillisecond);
            EXPECT_GE(s.at, second.time);
            EXPECT_LE(s.at + kMillisecond, log[4 + 2 * p].time);
        }
    }
    // The divisor goes in only after a read found BUSY clear.
    const BusAccess& div = log[2 + 2 * GetParam().polls];
    EXPECT_EQ(div.word, CM_PWMDIV);
    EXPECT_EQ(div.value, 0x5A020000u);
    EXPECT_GE(div.time, stopped + GetParam().busy_clear_delay);
    EXPECT_EQ(soc().diagnostics().count(sorvel_sim::DiagnosticKind::busy_change), 0u);
    EXPECT_EQ(soc().clk().divisor(), 32u);
    EXPECT_TRUE(soc().clk().running());
    // All of it in virtual time: at least 110 ms plus 1 ms per further poll.
    EXPECT_GE(sorvel_sim::now() - start, (110 + GetParam().polls - 1) * kMillisecond);
}

// Each poll after the sleep comes 1 ms + two bus accesses after the previous one, so the delays
// sit half a millisecond away from a poll.
INSTANTIATE_TEST_SUITE_P(Delays, PwmBusy,
                         ::testing::Values(BusyCase{2 * kMillisecond, 1}, BusyCase{110 * kMillisecond, 1},
                                           BusyCase{110 * kMillisecond + 500'000, 2},
                                           BusyCase{113 * kMillisecond + 500'000, 5},
                                           BusyCase{120 * kMillisecond + 500'000, 12}),
                         [](const ::testing::TestParamInfo<BusyCase>& info) {
                             return "busy_" + std::to_string(info.param.busy_clear_delay) + "ns";
                         });

// ---- channel mode, range and data -------------------------------------------------------------

TEST_F(Pwm, ModeChangesOnlyTheChannelsBitsAndWritesOnce) {
    clear_logs();
    sorvel_pwm_set_mode(0, 1, 1);
    sorvel_pwm_set_mode(1, 0, 1);
    sorvel_pwm_set_mode(1, 1, 0);
    EXPECT_EQ(pwm_log(),
              (std::vector<Access>{pwm_rd(PWM_CTL, 0), pwm_rd(PWM_CTL, 0), pwm_wr(PWM_CTL, 0x81),
                                   pwm_rd(PWM_CTL, 0x81), pwm_rd(PWM_CTL, 0x81), pwm_wr(PWM_CTL, 0x181),
                                   pwm_rd(PWM_CTL, 0x181), pwm_rd(PWM_CTL, 0x181), pwm_wr(PWM_CTL, 0x8081)}));
    EXPECT_EQ(soc().pwm().control(), 0x8081u);
    EXPECT_TRUE(soc().pwm().enabled(0));
    EXPECT_TRUE(soc().pwm().mark_space(0));
    EXPECT_FALSE(soc().pwm().enabled(1));
    EXPECT_TRUE(soc().pwm().mark_space(1));
}

TEST_F(Pwm, ModeOfAnotherChannelWritesBackWhatItRead) {
    sorvel_pwm_set_mode(0, 1, 1);
    for (const std::uint8_t channel : {2, 7, 255}) {
        clear_logs();
        sorvel_pwm_set_mode(channel, 1, 1);
        EXPECT_EQ(pwm_log(),
                  (std::vector<Access>{pwm_rd(PWM_CTL, 0x81), pwm_rd(PWM_CTL, 0x81), pwm_wr(PWM_CTL, 0x81)}))
            << "channel " << int{channel};
    }
}

TEST_F(Pwm, ModeKeepsOtherBitsAsRead) {
    // Polarity and silence bits of both channels, set behind the library's back.
    soc().pwm().write(PWM_CTL, 0x1818, sorvel_sim::now());
    sorvel_pwm_set_mode(1, 1, 1);
    sorvel_pwm_set_mode(0, 0, 1);
    EXPECT_EQ(soc().pwm().control(), 0x1818u | 0x8100u | 0x01u);
}

struct StoreCase {
    const char* what;
    void (*call)(std::uint8_t, std::uint32_t);
    std::uint8_t channel;
    std::uint32_t value;
    std::uint32_t word;
};

void PrintTo(const StoreCase& c, std::ostream* os) {
    *os << c.what << ": channel " << int{c.channel} << ", word " << c.word << " gets 0x" << std::hex
        << c.value;
}

class PwmStore : public Pwm, public ::testing::WithParamInterface<StoreCase> {};

TEST_P(PwmStore, IsOneSingleStoreOfTheValueUnchanged) {
    clear_logs();
    GetParam().call(GetParam().channel, GetParam().value);
    EXPECT_EQ(soc().bus_log().accesses(), (std::vector<Access>{pwm_wr(GetParam().word, GetParam().value)}));
}

INSTANTIATE_TEST_SUITE_P(Registers, PwmStore,
                         ::testing::Values(StoreCase{"Range0", sorvel_pwm_set_range, 0, 1024, PWM_RNG1},
                                           StoreCase{"Data0", sorvel_pwm_set_data, 0, 0xFFFFFFFF, PWM_DAT1},
                                           StoreCase{"Range1", sorvel_pwm_set_range, 1, 0x80000000, PWM_RNG2},
                                           StoreCase{"Data1", sorvel_pwm_set_data, 1, 512, PWM_DAT2}),
                         [](const ::testing::TestParamInfo<StoreCase>& info) {
                             return std::string(info.param.what);
                         });

TEST_F(Pwm, RangeAndDataOfOtherChannelsMakeNoAccess) {
    clear_logs();
    for (const std::uint8_t channel : {2, 3, 128, 255}) {
        sorvel_pwm_set_range(channel, 100);
        sorvel_pwm_set_data(channel, 50);
    }
    EXPECT_EQ(soc().bus_log().total(), 0u);
    EXPECT_EQ(soc().pwm().range(0), sorvel_sim::pwm::kRngReset);
    EXPECT_EQ(soc().pwm().data(1), 0u);
}

// ---- the waveform -------------------------------------------------------------------------------

struct WaveCase {
    const char* what;
    std::uint8_t channel;
    bool markspace;
    std::uint32_t range;
    std::uint32_t data;
    unsigned pulses_per_period;  // high runs in one period
};

void PrintTo(const WaveCase& c, std::ostream* os) {
    *os << c.what << ": channel " << int{c.channel} << (c.markspace ? " mark-space" : " balanced")
        << ", data " << c.data << " of " << c.range << ", " << c.pulses_per_period << " pulses per period";
}

class PwmWave : public Pwm, public ::testing::WithParamInterface<WaveCase> {
  protected:
    static constexpr std::uint32_t kDivisor = 16;  // 19.2 MHz / 16: 1.2 MHz, 833.3 ns per tick
    static constexpr unsigned kPeriods = 10;
};

TEST_P(PwmWave, OutputHasTheDutyAndPulsesOfItsModeAndData) {
    const WaveCase& c = GetParam();
    sorvel_pwm_set_clock(kDivisor);
    sorvel_pwm_set_range(c.channel, c.range);
    sorvel_pwm_set_data(c.channel, c.data);
    sorvel_pwm_set_mode(c.channel, c.markspace ? 1 : 0, 1);
    ASSERT_TRUE(soc().pwm().active(c.channel));
    const double tick = soc().pwm().tick_ns();
    ASSERT_NEAR(tick, 1e9 / (19.2e6 / kDivisor), 0.01);

    // The changes over a window well after the last write; then count from its first rising edge
    // over exactly kPeriods periods.
    const Time from = sorvel_sim::now() + 10 * sorvel_sim::kMicrosecond;
    const auto period = static_cast<Time>(std::llround(tick * c.range));
    std::vector<sorvel_sim::LineEdge> out(4096);
    const sorvel_sim::LineScan scan =
        soc().pwm().transitions(c.channel, from, from + (kPeriods + 2) * period, out);
    out.resize(scan.count);
    auto first_rise = std::find_if(out.begin(), out.end(), [](const auto& t) { return t.level; });
    ASSERT_NE(first_rise, out.end());
    const Time t0 = first_rise->time;
    // Half a tick short of kPeriods periods, so that rounding cannot let in the next period's edge.
    const auto t1 = t0 + static_cast<Time>(std::llround((kPeriods * c.range - 0.5) * tick));
    unsigned rises = 0;
    Time high = 0;
    Time longest = 0;
    for (auto it = first_rise; it != out.end() && it->time < t1; ++it) {
        if (it->level) {
            ASSERT_NE(it + 1, out.end());
            ASSERT_FALSE((it + 1)->level);
            ++rises;
            high += (it + 1)->time - it->time;
            longest = std::max(longest, (it + 1)->time - it->time);
        }
    }
    EXPECT_EQ(rises, c.pulses_per_period * kPeriods);
    // High time is data ticks per period, to a nanosecond of rounding per edge.
    EXPECT_NEAR(static_cast<double>(high), tick * c.data * kPeriods, 2.0 * rises);
    // Mark-space: one block of `data` ticks; balanced: spread out, pulses of one tick here.
    const double pulse_ticks = c.markspace ? c.data : 1.0;
    EXPECT_NEAR(static_cast<double>(longest), tick * pulse_ticks, 2.0);
}

INSTANTIATE_TEST_SUITE_P(Modes, PwmWave,
                         ::testing::Values(WaveCase{"MarkSpace3of8", 0, true, 8, 3, 1},
                                           WaveCase{"Balanced3of8", 0, false, 8, 3, 3},
                                           WaveCase{"Balanced4of8", 1, false, 8, 4, 4},
                                           WaveCase{"MarkSpace256of1024", 1, true, 1024, 256, 1},
                                           WaveCase{"Balanced1of16", 0, false, 16, 1, 1}),
                         [](const ::testing::TestParamInfo<WaveCase>& info) {
                             return std::string(info.param.what);
                         });

struct ConstantCase {
    std::uint32_t data;
    bool level;
};

void PrintTo(const ConstantCase& c, std::ostream* os) { *os << "data " << c.data << ", level " << c.level; }

class PwmConstant : public Pwm, public ::testing::WithParamInterface<ConstantCase> {};

TEST_P(PwmConstant, DataOfZeroOrAtLeastTheRangeGivesAConstantLevel) {
    sorvel_pwm_set_clock(16);
    sorvel_pwm_set_range(0, 64);
    sorvel_pwm_set_data(0, GetParam().data);
    for (const std::uint8_t markspace : {0, 1}) {
        sorvel_pwm_set_mode(0, markspace, 1);
        const Time from = sorvel_sim::now();
        std::vector<sorvel_sim::LineEdge> out(16);
        const auto scan = soc().pwm().transitions(0, from, from + 10 * kMillisecond, out);
        EXPECT_EQ(scan.count, 0u) << "markspace " << int{markspace};
        EXPECT_EQ(soc().pwm().output(0, from + kMillisecond), GetParam().level)
            << "markspace " << int{markspace};
    }
}

INSTANTIATE_TEST_SUITE_P(Data, PwmConstant,
                         ::testing::Values(ConstantCase{0, false}, ConstantCase{64, true},
                                           ConstantCase{1000, true}),
                         [](const ::testing::TestParamInfo<ConstantCase>& info) {
                             return "data_" + std::to_string(info.param.data);
                         });

TEST_F(Pwm, ChannelZeroShowsOnGpio18InAlt5) {
    sorvel_gpio_fsel(18, SORVEL_GPIO_FSEL_ALT5);
    sorvel_pwm_set_clock(16);
    sorvel_pwm_set_range(0, 8);
    sorvel_pwm_set_data(0, 3);
    sorvel_pwm_set_mode(0, 1, 1);
    ASSERT_EQ(soc().gpio().pwm_channel(18), 0);
    // Sample the pin at steps that are not a multiple of the period: both levels must show, and
    // the pin must follow the channel at every sample.
    unsigned highs = 0;
    constexpr unsigned kSamples = 200;
    for (unsigned i = 0; i < kSamples; ++i) {
        sorvel_sim::advance(1237);
        const Time t = sorvel_sim::now();
        const bool level = soc().gpio().level(18);
        EXPECT_EQ(level, soc().pwm().output(0, t)) << "at " << t << " ns";
        highs += level ? 1 : 0;
    }
    // 3 of 8 ticks high: about 75 of 200 samples.
    EXPECT_GT(highs, 55u);
    EXPECT_LT(highs, 95u);
}

}  // namespace
