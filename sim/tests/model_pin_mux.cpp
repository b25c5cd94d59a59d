// SPDX-License-Identifier: MIT
// The GPIO pin mux: which alternate function puts which block's line on which pin, and the lines'
// changes replayed in time order across pins.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "sorvel_sim/clock.hpp"
#include "sorvel_sim/models/bsc.hpp"
#include "sorvel_sim/models/clock_manager.hpp"
#include "sorvel_sim/models/gpio.hpp"
#include "sorvel_sim/models/pwm.hpp"
#include "sorvel_sim/models/spi.hpp"

namespace sorvel_sim {
namespace {

/// Sets the pin's 3-bit function field through GPFSEL, as a program does.
void set_function(GpioModel& gpio, unsigned pin, std::uint32_t fn, Time t = 0) {
    // Each word holds ten pins at three bits each, so pin 45 lands in word 4 at shift 15.
    const std::uint32_t word = pin / 10, shift = (pin % 10) * 3;
    // The other nine pins' fields are read back and kept. fn is not masked, so a value above 7
    // would spill into the next pin's field.
    gpio.write(word, (gpio.read(word, t) & ~(7u << shift)) | (fn << shift), t);
}

struct MuxCase {
    unsigned pin;
    std::uint32_t fn;
    // Empty when route() must report no line for this pin and function.
    std::optional<GpioModel::Route> route;
};

TEST(PinMux, EveryRoutedAlternateFunctionAndSomeThatAreNot) {
    using enum LineSource;
    const auto r = [](LineSource s, unsigned line) { return std::optional<GpioModel::Route>({s, line}); };
    const MuxCase cases[] = {
        {12, gpio::kFselAlt0, r(pwm, 0)},    {13, gpio::kFselAlt0, r(pwm, 1)},
        {18, gpio::kFselAlt5, r(pwm, 0)},    {19, gpio::kFselAlt5, r(pwm, 1)},
        {40, gpio::kFselAlt0, r(pwm, 0)},    {41, gpio::kFselAlt0, r(pwm, 1)},
        {45, gpio::kFselAlt0, r(pwm, 1)},    {7, gpio::kFselAlt0, r(spi0, 1)},
        {8, gpio::kFselAlt0, r(spi0, 0)},    {9, gpio::kFselAlt0, r(spi0, 2)},
        {10, gpio::kFselAlt0, r(spi0, 3)},   {11, gpio::kFselAlt0, r(spi0, 4)},
        {35, gpio::kFselAlt0, r(spi0, 1)},   {36, gpio::kFselAlt0, r(spi0, 0)},
        {37, gpio::kFselAlt0, r(spi0, 2)},   {38, gpio::kFselAlt0, r(spi0, 3)},
        {39, gpio::kFselAlt0, r(spi0, 4)},   {2, gpio::kFselAlt0, r(bsc1, 0)},
        {3, gpio::kFselAlt0, r(bsc1, 1)},    {44, gpio::kFselAlt2, r(bsc1, 0)},
        {45, gpio::kFselAlt2, r(bsc1, 1)},   {12, gpio::kFselAlt5, std::nullopt},
        {18, gpio::kFselAlt0, std::nullopt}, {8, gpio::kFselOutput, std::nullopt},
        {44, gpio::kFselAlt0, std::nullopt}, {17, gpio::kFselAlt0, std::nullopt},
        {2, gpio::kFselInput, std::nullopt},
    };
    // One model serves all rows, so earlier pins keep their functions while later ones are
    // checked. Pin 2 goes from ALT0 back to input in the last row, where its route must disappear.
    GpioModel gpio;
    for (const MuxCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "GPIO " << c.pin << " function " << c.fn);
        set_function(gpio, c.pin, c.fn);
        EXPECT_EQ(gpio.route(c.pin), c.route);
        EXPECT_EQ(gpio.pwm_channel(c.pin),
                  c.route && c.route->source == pwm ? static_cast<int>(c.route->line) : -1);
    }
}

TEST(PinMux, TheSecondPinSetsShowTheSerialBuses) {
    set_now(0);
    GpioModel gpio;
    Spi0Model spi;
    Bsc1Model bsc;
    gpio.connect(LineSource::spi0, spi);
    gpio.connect(LineSource::bsc1, bsc);
    for (unsigned pin = 35; pin <= 39; ++pin) set_function(gpio, pin, gpio::kFselAlt0);
    set_function(gpio, 44, gpio::kFselAlt2);
    set_function(gpio, 45, gpio::kFselAlt2);
    std::vector<unsigned> changed_pins;
    // Added once the pins have their functions, so that the transfers below supply the changes to
    // record.
    gpio.add_listener([&](Time, unsigned pin, bool) { changed_pins.push_back(pin); });
    EXPECT_TRUE(gpio.level(36)) << "CE0 idles high";
    EXPECT_TRUE(gpio.level(44) && gpio.level(45)) << "SDA1 and SCL1 idle released (high)";
    spi.write(spi0::kClk, 8, 0);
    spi.write(spi0::kCs, spi0::kCsTa, 100);
    // 0xA5 contains both ones and zeros, so MOSI has to change whichever level it starts from.
    spi.write(spi0::kFifo, 0xA5, 100);
    bsc.write(Bsc1Model::kA, 0x50, 200);
    bsc.write(Bsc1Model::kDlen, 1, 200);
    bsc.write(Bsc1Model::kFifo, 0x12, 200);
    // The start bit goes last because the transfer uses the address, length and data byte loaded
    // before it.
    bsc.write(Bsc1Model::kC, Bsc1Model::kCI2cen | Bsc1Model::kCSt, 200);
    gpio.sync(400 * kMicrosecond);
    // Pins 35 and 37 are routed too but left out: the transfer selects CE0 rather than CE1, and
    // MISO is not driven by the controller.
    for (unsigned pin : {36u, 38u, 39u, 44u, 45u}) {
        EXPECT_NE(std::count(changed_pins.begin(), changed_pins.end(), pin), 0) << "GPIO " << pin;
    }
    // These pins can carry the same lines as the second set, so a change here would mean that a
    // line reached a pin whose function does not select it.
    for (unsigned pin : {8u, 10u, 11u, 2u, 3u}) {
        EXPECT_EQ(std::count(changed_pins.begin(), changed_pins.end(), pin), 0)
            << "GPIO " << pin << " (input)";
    }
}

// A driver whose lines hold the levels it is given (bit n: line n).
class SteadyLines final : public LineDriver {
  public:
    ~SteadyLines() = default;
    bool line_level(unsigned line, Time) const override { return ((levels >> line) & 1u) != 0; }
    // No edge is ever reported, even after levels is changed, so a new level can be learnt only by
    // asking line_level().
    LineScan line_transitions(unsigned, Time, Time to, std::span<LineEdge>) const override { return {0, to}; }
    std::uint32_t levels = 0;
};

// The model keeps what decides each pin's level (function, latch, pull, driven input, board
// pull-up, the connected line) between accesses: every change of one of them must show at the
// next access, on this pin only, and in GPLEV as in level().
TEST(PinMux, ALevelFollowsEveryChangeOfWhatDecidesIt) {
    set_now(0);
    GpioModel gpio;
    // Held by pointer so that the last step can destroy the driver while the GPIO model lives on,
    // with no disconnect call.
    auto line = std::make_unique<SteadyLines>();
    gpio.connect(LineSource::spi0, *line);
    const unsigned pin = 10;  // SPI0 MOSI in ALT0 (line 3); power-on pull down
    const auto gplev = [&] { return (gpio.read(gpio::kGplev0, now()) >> pin) & 1u; };
    // The mode goes into GPPUD first, then the clock bit applies it to this pin alone, with time
    // passing between the writes. Both registers are cleared afterwards so that no pull change
    // stays pending.
    const auto pull = [&](Pull mode) {
        gpio.write(gpio::kGppud, static_cast<std::uint32_t>(mode), now());
        set_now(now() + kMicrosecond);
        gpio.write(gpio::kGppudclk0, 1u << pin, now());
        set_now(now() + kMicrosecond);
        gpio.write(gpio::kGppud, 0, now());
        gpio.write(gpio::kGppudclk0, 0, now());
    };
    struct Step {
        const char* what;
        std::function<void()> act;
        bool level;
    };
    // Steps build on each other, so their order matters. The latch set while the pin is an input
    // shows only once it becomes an output, and the pull-up applied during output shows only after
    // the return to input.
    const Step steps[] = {
        {"power-on pull-down", [] {}, false},
        {"latch set, still input", [&] { gpio.write(gpio::kGpset0, 1u << pin, now()); }, false},
        {"output", [&] { set_function(gpio, pin, gpio::kFselOutput, now()); }, true},
        {"latch cleared", [&] { gpio.write(gpio::kGpclr0, 1u << pin, now()); }, false},
        {"pull-up while output", [&] { pull(Pull::up); }, false},
        {"input: the pull-up", [&] { set_function(gpio, pin, gpio::kFselInput, now()); }, true},
        {"pull-down", [&] { pull(Pull::down); }, false},
        {"board pull-up", [&] { gpio.set_board_pullups(std::uint64_t{1} << pin); }, true},
        {"driven low beats it", [&] { gpio.set_input(pin, false); }, false},
        {"released", [&] { gpio.release_input(pin); }, true},
        {"no board pull-up", [&] { gpio.set_board_pullups(0); }, false},
        {"ALT0 with the line low", [&] { set_function(gpio, pin, gpio::kFselAlt0, now()); }, false},
        {"line high", [&] { line->levels = 1u << 3; }, true},
        {"another field of the word changes", [&] { set_function(gpio, 11, gpio::kFselOutput, now()); },
         true},
        {"ALT1: no row, the pull", [&] { set_function(gpio, pin, gpio::kFselAlt1, now()); }, false},
        {"driven high", [&] { gpio.set_input(pin, true); }, true},
        {"ALT0 again: the line",
         [&] {
             // The pin is still driven high from the step before, so lowering the line first makes
             // the two differ: a low reading proves that ALT0 follows the line.
             line->levels = 0;
             set_function(gpio, pin, gpio::kFselAlt0, now());
         },
         false},
        {"driver gone: the driven input", [&] { line.reset(); }, true},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        s.act();
        set_now(now() + kMicrosecond);
        EXPECT_EQ(gpio.level(pin), s.level);
        EXPECT_EQ(gplev(), s.level ? 1u : 0u);
        // Pin 12 shares the function, set, clear and pull-clock registers with pin 10, so a write
        // that touched more than its own bits could show here.
        EXPECT_FALSE(gpio.level(pin + 2)) << "a neighbour keeps its pull-down";
    }
}

TEST(PinMux, TwoPwmPinsChangesArriveInTimeOrder) {
    set_now(0);
    ClockManagerModel clk;
    PwmModel pwm;
    GpioModel gpio;
    pwm.connect_clock(clk);
    gpio.connect(LineSource::pwm, pwm);
    set_function(gpio, 12, gpio::kFselAlt0);  // channel 0
    set_function(gpio, 13, gpio::kFselAlt0);  // channel 1
    std::vector<std::pair<Time, unsigned>> seen;
    gpio.add_listener([&](Time t, unsigned pin, bool) { seen.emplace_back(t, pin); });
    clk.write(cm::kPwmDiv, cm::kPassword | (2u << cm::kDivDiviShift), 0);  // 9.6 MHz
    clk.write(cm::kPwmCtl, cm::kPassword | cm::kSrcOscillator | cm::kCtlEnab, 0);
    // Channel 0 is high for 3 of 10 ticks and channel 1 for 2 of 7, so their edges interleave:
    // after the start, pin 13 changes at tick 2, pin 12 at 3, pin 13 at 7 and 9, pin 12 at 10.
    // Replaying one pin completely before the other would break the order.
    pwm.write(pwm::kRng1, 10, 0);
    pwm.write(pwm::kDat1, 3, 0);
    pwm.write(pwm::kRng2, 7, 0);
    pwm.write(pwm::kDat2, 2, 0);
    pwm.write(pwm::kCtl, pwm::kCtlPwen1 | pwm::kCtlMsen1 | pwm::kCtlPwen2 | pwm::kCtlMsen2, 0);
    // 100 microseconds at 9.6 MHz are 960 ticks, about 96 periods of channel 0 and 137 of channel
    // 1. With two changes per period, both pins pass the minimum of 100 checked below.
    gpio.sync(100 * kMicrosecond);  // one evaluation over many periods of both channels
    std::size_t on12 = 0, on13 = 0;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        on12 += seen[i].second == 12 ? 1 : 0;
        on13 += seen[i].second == 13 ? 1 : 0;
        // Equal times are allowed, since both channels start a period together every 70 ticks.
        if (i > 0) {
            ASSERT_LE(seen[i - 1].first, seen[i].first) << "change " << i;
        }
    }
    EXPECT_GT(on12, 100u);
    EXPECT_GT(on13, 100u);
}

}  // namespace
}  // namespace sorvel_sim
