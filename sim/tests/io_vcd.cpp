// SPDX-License-Identifier: MIT
// VcdWriter / read_vcd round trips, and a writer attached to the GPIO pins.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sorvel_sim/clock.hpp"
#include "sorvel_sim/io/pin_script.hpp"
#include "sorvel_sim/io/vcd.hpp"
#include "sorvel_sim/models/gpio.hpp"
#include "sorvel_sim/models/pwm.hpp"

namespace sorvel_sim {
namespace {

// A file path of its own for each test, removed afterwards.
class TempFile {
  public:
    // The process id keeps parallel runs of the same test apart, while tests within one process
    // need different stems. Only the path is built here; the file appears when a writer opens it.
    explicit TempFile(const std::string& stem)
        : path_(std::filesystem::path(::testing::TempDir()) /
                (stem + "-" + std::to_string(::getpid()) + ".vcd")) {}
    ~TempFile() {
        // The error_code overload reports failure without throwing, which matters in a destructor,
        // and a file that was never created is no problem.
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    // A copy would remove the file while the other object still used it.
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    [[nodiscard]] std::string str() const { return path_.string(); }

  private:
    std::filesystem::path path_;
};

// An unknown signal gives an empty list, so a comparison fails with a readable message instead of
// dereferencing null.
std::vector<std::pair<Time, char>> changes_of(const VcdData& data, const std::string& name) {
    std::vector<std::pair<Time, char>> v;
    const VcdSignal* s = data.find(name);
    if (s != nullptr) {
        for (const VcdChange& c : s->changes) {
            v.emplace_back(c.time, c.value);
        }
    }
    return v;
}

// ---- writer and reader -------------------------------------------------------------------------

TEST(VcdTest, RecordsRoundTripThroughTheReader) {
    TempFile file("roundtrip");
    {
        // The inner block destroys the writer before the file is read back, so nothing is left in
        // its buffer.
        VcdWriter vcd(file.str(), {17, 4});
        vcd.record(0, 17, false);
        vcd.record(0, 4, true);
        vcd.record(1500, 17, true);
        vcd.record(1500, 17, true);  // same level: dropped
        vcd.record(2000, 5, true);   // not a chosen pin: ignored
        vcd.record(3000, 4, false);
        vcd.record(4000, 17, false);
        // Seven calls, less the repeated level and the pin outside the list, leave five.
        EXPECT_EQ(vcd.records(), 5u);
        vcd.finish(10000);
    }
    const VcdData data = read_vcd(file.str());
    EXPECT_EQ(data.timescale_ns, 1u);
    // The end time comes from finish(), not from the last change at 4000.
    EXPECT_EQ(data.end_time, 10000u);
    ASSERT_EQ(data.signals.size(), 2u);
    EXPECT_EQ(data.signals[0].scope, "soc");
    // Each signal opens with an 'x' at time 0, before any record, so a level recorded at 0 gives a
    // second entry with the same time.
    const std::vector<std::pair<Time, char>> gpio17 = {{0, 'x'}, {0, '0'}, {1500, '1'}, {4000, '0'}};
    const std::vector<std::pair<Time, char>> gpio4 = {{0, 'x'}, {0, '1'}, {3000, '0'}};
    EXPECT_EQ(changes_of(data, "gpio17"), gpio17);
    EXPECT_EQ(changes_of(data, "gpio4"), gpio4);
    // A change counts from its own timestamp on, so 1499 still reads the old level and 1500 the
    // new one. '?' is the answer for a signal the dump does not have.
    EXPECT_EQ(data.value_at("gpio17", 1499), '0');
    EXPECT_EQ(data.value_at("gpio17", 1500), '1');
    EXPECT_EQ(data.value_at("gpio5", 1500), '?');
}

TEST(VcdTest, EarlierRecordIsStampedWithTheLastTime) {
    TempFile file("order");
    {
        VcdWriter vcd(file.str(), {1});
        vcd.record(500, 1, true);
        // Timestamps in a VCD file may not run backwards, so this change is kept but moved to 500.
        vcd.record(200, 1, false);
        vcd.finish(600);
    }
    const std::vector<std::pair<Time, char>> expected = {{0, 'x'}, {500, '1'}, {500, '0'}};
    EXPECT_EQ(changes_of(read_vcd(file.str()), "gpio1"), expected);
}

TEST(VcdTest, ManyRecordsSurviveBufferFlushes) {
    TempFile file("many");
    constexpr unsigned kCount = 40000;
    {
        VcdWriter vcd(file.str(), {2, 3});
        for (unsigned i = 0; i < kCount; ++i) {
            // Even i goes to pin 2 and odd i to pin 3, and i / 2 flips the level on each visit:
            // pin 2 gets high, low, high for i = 0, 2, 4. No record repeats a level, so none is
            // dropped.
            vcd.record(i * 10, 2 + (i % 2), (i / 2) % 2 == 0);
        }
    }  // finished by the destructor
    const VcdData data = read_vcd(file.str());
    // Each pin gets 20000 records plus the opening 'x', which makes 20001.
    EXPECT_EQ(data.find("gpio2")->changes.size(), kCount / 2 + 1);
    EXPECT_EQ(data.find("gpio3")->changes.size(), kCount / 2 + 1);
    // The last i is 39999, which is odd and so belongs to pin 3, at time 399990.
    EXPECT_EQ(data.find("gpio3")->changes.back().time, (kCount - 1) * 10);
}

TEST(VcdTest, AttachedWriterShowsAPwmDutyCycle) {
    set_now(0);
    ClockManagerModel clk;
    PwmModel pwm;
    GpioModel gpio;
    pwm.connect_clock(clk);
    gpio.connect(LineSource::pwm, pwm);
    clk.write(cm::kPwmDiv, cm::kPassword | (192u << 12), 0);  // 10 us ticks
    // The source is selected while the clock is still off; the next write repeats it with the
    // enable bit added.
    clk.write(cm::kPwmCtl, cm::kPassword | cm::kSrcOscillator, 0);
    clk.write(cm::kPwmCtl, cm::kPassword | cm::kSrcOscillator | cm::kCtlEnab, 0);
    // A range of 100 ticks of 10 us makes a period of 1000 us, and data of 25 makes 250 us of it
    // high.
    pwm.write(pwm::kRng1, 100, 0);
    pwm.write(pwm::kDat1, 25, 0);
    // Mark-space mode keeps the 25 high ticks together. Without it the PWM would spread them over
    // the period, and the single mark measured below would not exist.
    pwm.write(pwm::kCtl, pwm::kCtlPwen1 | pwm::kCtlMsen1, 0);
    // Function select register 1 starts at GPIO 10 with three bits per pin, so pin 18 sits at bit
    // (18 - 10) * 3 = 24.
    gpio.write(1, gpio::kFselAlt5 << 24, 0);  // GPIO 18: PWM0
    TempFile file("pwm");
    {
        VcdWriter vcd(file.str(), {18});
        vcd.attach(gpio);
        set_now(10 * kMillisecond);  // ten periods with no access at all
        vcd.finish(now());
    }
    const VcdData data = read_vcd(file.str());
    const auto& ch = data.find("gpio18")->changes;
    std::vector<Time> rises, falls;
    // Index 0 is the opening 'x', which is no edge.
    for (std::size_t i = 1; i < ch.size(); ++i) {
        (ch[i].value == '1' ? rises : falls).push_back(ch[i].time);
    }
    // Nine edges are enough for ten periods, as one may fall on the border of the recorded window.
    ASSERT_GE(rises.size(), 9u);
    ASSERT_GE(falls.size(), 9u);
    for (std::size_t i = 1; i < rises.size(); ++i) {
        EXPECT_EQ(rises[i] - rises[i - 1], 1000 * kMicrosecond) << "period";
    }
    // Every high phase lasts 25 of the 100 ticks.
    std::size_t marks = 0;
    for (Time rise : rises) {
        // Changes are stored in time order, so falls is sorted as the search requires. It finds
        // the first fall strictly after the rise.
        const auto fall = std::upper_bound(falls.begin(), falls.end(), rise);
        // The last rise may have no fall before the dump ends; the count of marks makes sure that
        // few are skipped this way.
        if (fall != falls.end()) {
            EXPECT_EQ(*fall - rise, 250 * kMicrosecond) << "mark after " << rise;
            ++marks;
        }
    }
    EXPECT_GE(marks, 9u);
}

TEST(VcdTest, ReaderHandlesForeignTimescalesAndSkipsVectors) {
    // With a 10 us timescale, #3 means 3 * 10000 = 30000 ns. The bus changes between those of clk
    // have to be stepped over without losing the scalar ones.
    const std::string text =
        "$date today $end\n$timescale 10 us $end\n$scope module top $end\n$scope module inner $end\n"
        "$var wire 1 ! clk $end\n$var wire 8 \" bus $end\n$upscope $end\n$upscope $end\n"
        "$enddefinitions $end\n#0\n$dumpvars\n0!\nb00000000 \"\n$end\n#3\n1!\nb101 \"\n#7\nz!\n";
    const VcdData data = parse_vcd(text);
    EXPECT_EQ(data.timescale_ns, 10000u);
    const VcdSignal* clk = data.find("clk");
    ASSERT_NE(clk, nullptr);
    // Nested scopes are joined with dots, outermost first.
    EXPECT_EQ(clk->scope, "top.inner");
    const std::vector<std::pair<Time, char>> expected = {{0, '0'}, {30000, '1'}, {70000, 'z'}};
    EXPECT_EQ(changes_of(data, "clk"), expected);
    // A vector keeps its declaration and width, but its value changes are not stored.
    EXPECT_EQ(data.find("bus")->width, 8u);
    EXPECT_TRUE(data.find("bus")->changes.empty());
}

TEST(VcdTest, MalformedInputNamesTheLine) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"$var wire 1 ! a $end\n$enddefinitions $end\n#0\n1?\n",
         "vcd:4: value change for unknown identifier '?'"},
        {"$timescale 1 fs $end\n", "vcd:1: unsupported $timescale '1fs' (ns, us, ms or s)"},
        {"$var wire 1 ! a $end\n#1x\n", "vcd:2: bad timestamp '1x'"},
        {"$scope module m\n", "vcd:2: $scope without $end"},
        {"$var wire 1 ! a $end\nhello\n", "vcd:2: unexpected 'hello'"},
        {"$upscope $end\n", "vcd:1: $upscope without $scope"},
    };
    for (const auto& [text, message] : cases) {
        try {
            (void)parse_vcd(text);
            ADD_FAILURE() << "no error for: " << text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

TEST(VcdTest, MissingFileIsAnError) {
    EXPECT_THROW((void)read_vcd("/nonexistent-dir/x.vcd"), std::runtime_error);
    // The writer opens its file in the constructor, so a bad path fails there and not at the first
    // record.
    EXPECT_THROW(VcdWriter("/nonexistent-dir/x.vcd", {1}), std::runtime_error);
}

}  // namespace
}  // namespace sorvel_sim
