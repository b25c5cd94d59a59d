// SPDX-License-Identifier: MIT
// The parts in the box on pins and with interrupt outputs: the MCP23017 I/O expander (its INTA
// on a GPIO), the HC-SR04 ranger (a trigger pulse in, an echo pulse out, in virtual time) and the
// DS3231 real-time clock (BCD time counting in virtual time), each driven as its driver would.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sorvel_sim/clock.hpp"
#include "sorvel_sim/devices/parts.hpp"
#include "sorvel_sim/diagnostics.hpp"
#include "sorvel_sim/models/gpio.hpp"

namespace sorvel_sim {
namespace {

std::unique_ptr<PartInstance> box_part(const char* name, const char* label) {
    return std::make_unique<PartInstance>(
        PartLibrary::open(std::string(SORVEL_SIM_PARTS_DIR) + "/" + name + ".so"), label);
}

// An I2C part as a driver reaches it: register writes and reads from a pointer.
struct I2cChip {
    PartI2cTarget t;
    I2cChip(const char* name, std::uint8_t addr) : t(box_part(name, name), addr) {}
    void put(std::uint8_t reg, const std::vector<std::uint8_t>& bytes) {
        EXPECT_TRUE(t.address(false));
        EXPECT_TRUE(t.write(reg));
        for (std::uint8_t b : bytes) EXPECT_TRUE(t.write(b));
        t.stop();
    }
    std::vector<std::uint8_t> get(std::uint8_t reg, unsigned n) {
        std::vector<std::uint8_t> out;
        EXPECT_TRUE(t.address(false));
        EXPECT_TRUE(t.write(reg));
        EXPECT_TRUE(t.address(true));
        for (unsigned i = 0; i < n; ++i) out.push_back(t.read());
        t.stop();
        return out;
    }
    std::uint8_t get1(std::uint8_t reg) { return get(reg, 1)[0]; }
    void set(const char* param, const char* value) {
        ASSERT_EQ(t.instance().set_param(param, value), std::nullopt) << param << "=" << value;
    }
};

// ---- the MCP23017 ----------------------------------------------------------------------------

class PartMcp23017 : public ::testing::Test {
  protected:
    void SetUp() override {
        set_now(0);
        gpio.reset();
        gpio.clear_setup();
        ASSERT_EQ(chip.t.instance().connect(gpio, {{"inta", 17}, {"intb", 4}}), std::nullopt);
        chip.t.instance().power_on();
    }
    bool inta() { return gpio.level(17); }
    GpioModel gpio;
    I2cChip chip{"mcp23017", 0x20};
};

TEST_F(PartMcp23017, PowerOnRegistersReadSequentiallyAndTheAddressWraps) {
    const std::vector<std::uint8_t> regs = chip.get(0x00, 0x16 + 2);
    std::vector<std::uint8_t> expected(0x16, 0x00);
    expected[0x00] = expected[0x01] = 0xFF;  // IODIR: inputs
    expected[0x12] = expected[0x13] = 0xFF;  // GPIO: the pins driven high from outside
    expected.push_back(0xFF);                // 0x00 again after 0x15
    expected.push_back(0xFF);
    EXPECT_EQ(regs, expected);
    EXPECT_TRUE(inta()) << "INTA idles high (active low, push-pull)";
}

TEST_F(PartMcp23017, ByteModeTogglesBetweenTheAAndBRegisters) {
    chip.put(0x0A, {0x20});              // IOCON.SEQOP
    chip.put(0x14, {0x11, 0x22, 0x33});  // OLATA, OLATB, OLATA
    EXPECT_EQ(chip.get(0x14, 3), (std::vector<std::uint8_t>{0x33, 0x22, 0x33}));
    EXPECT_EQ(chip.get1(0x0B), 0x20) << "IOCON at both addresses";
}

TEST_F(PartMcp23017, PinsReadOutputsInputsPullUpsAndPolarity) {
    chip.put(0x00, {0x0F});  // GPA7-4 outputs
    chip.put(0x14, {0xA0});  // OLATA
    chip.put(0x02, {0x01});  // IPOLA: GPA0 inverted
    chip.put(0x0C, {0x04});  // GPPUA: GPA2 pulled up
    chip.set("gpa", "0x0a");
    chip.set("float_a", "0x0c");  // GPA2 and GPA3 open: GPA2 its pull-up, GPA3 0
    // GPA7-4 from OLAT (1010), GPA3 open 0, GPA2 pulled up 1, GPA1 driven 1, GPA0 driven 0 inverted 1.
    EXPECT_EQ(chip.get1(0x12), 0xA7);
    chip.put(0x12, {0x50});  // a GPIO write is an OLAT write
    EXPECT_EQ(chip.get1(0x14), 0x50);
}

// The interrupt outputs as a driver sees them, case by case: what the configuration and the
// pins' changes do to INTF, INTCAP and the INTA pin.
TEST_F(PartMcp23017, InterruptOnChangeAndAgainstDefval) {
    // On change: INTA falls, INTF names the pin, INTCAP holds the port; later changes wait.
    chip.put(0x04, {0xFF});  // GPINTENA
    chip.get1(0x12);
    EXPECT_TRUE(inta());
    chip.set("gpa", "0xf7");
    EXPECT_FALSE(inta());
    chip.set("gpa", "0xf5");  // a second change before the clear: INTF and INTCAP keep the first
    EXPECT_EQ(chip.get(0x0E, 4), (std::vector<std::uint8_t>{0x08, 0x00, 0xF7, 0x00}));
    EXPECT_TRUE(inta()) << "the INTCAP read cleared it";
    chip.set("gpa", "0xf5");
    EXPECT_TRUE(inta()) << "no change, no interrupt";
    chip.set("gpa", "0xff");
    EXPECT_FALSE(inta());
    EXPECT_EQ(chip.get1(0x12), 0xFF) << "a GPIO read clears it too";
    EXPECT_TRUE(inta());

    // Against DEFVAL: a pin away from it interrupts again at once after the clear.
    chip.put(0x06, {0xFF});  // DEFVALA
    chip.put(0x08, {0x01});  // INTCONA: GPA0 against DEFVAL
    chip.set("gpa", "0xfe");
    EXPECT_FALSE(inta());
    EXPECT_EQ(chip.get1(0x10), 0xFE);
    EXPECT_FALSE(inta()) << "GPA0 still low";
    chip.set("gpa", "0xff");
    EXPECT_FALSE(inta()) << "pending until cleared";
    chip.get1(0x12);
    EXPECT_TRUE(inta());
}

TEST_F(PartMcp23017, InterruptOutputPolarityMirrorAndOpenDrain) {
    struct Case {
        const char* what;
        std::uint8_t iocon;
        const char* port;  // the port whose pin changes: "gpa" or "gpb"
        bool inta_idle, inta_active, intb_idle, intb_active;
    };
    // INTB is on GPIO 4 (pulled up at power-on), INTA on GPIO 17 (pulled down): an open-drain
    // output released reads the pin's pull.
    const Case cases[] = {
        {"active low", 0x00, "gpa", true, false, true, true},
        {"active high", 0x02, "gpb", false, false, false, true},
        {"mirror: port B asserts INTA too", 0x40, "gpb", true, false, true, false},
        {"open drain", 0x04, "gpb", false, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        chip.t.instance().power_on();
        chip.set("gpa", "0xff");
        chip.set("gpb", "0xff");
        chip.put(0x0A, {c.iocon});
        chip.put(0x04, {0xFF, 0xFF});
        chip.get(0x12, 2);
        EXPECT_EQ(gpio.level(17), c.inta_idle);
        EXPECT_EQ(gpio.level(4), c.intb_idle);
        chip.set(c.port, "0x7f");
        EXPECT_EQ(gpio.level(17), c.inta_active);
        EXPECT_EQ(gpio.level(4), c.intb_active);
    }
}

TEST_F(PartMcp23017, TheOtherRegisterMapIsAnUnmodelledDiagnostic) {
    diagnostics().clear();
    chip.put(0x0A, {0x80});
    const auto d = diagnostics().take();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].kind, DiagnosticKind::unmodelled);
    EXPECT_NE(d[0].text.find("IOCON.BANK=1"), std::string::npos) << d[0].text;
    EXPECT_EQ(chip.get1(0x0A), 0x00) << "the map stays";
}

TEST_F(PartMcp23017, StateKeepsTheRegistersAndPins) {
    chip.put(0x00, {0x0F, 0x00});
    chip.put(0x14, {0x30, 0x5A});
    chip.set("gpb", "0x12");
    auto other = box_part("mcp23017", "other");
    ASSERT_TRUE(other->restore(chip.t.instance().save()));
    PartI2cTarget t(std::move(other), 0x20);
    t.address(false);
    t.write(0x12);
    t.address(true);
    EXPECT_EQ(t.read(), 0x3F);  // GPA7-4 OLAT 0011, GPA3-0 driven high
    EXPECT_EQ(t.read(), 0x5A);  // port B outputs
    t.stop();
}

// ---- the HC-SR04 -----------------------------------------------------------------------------

class PartHcSr04 : public ::testing::Test {
  protected:
    void SetUp() override {
        set_now(0);
        gpio.reset();
        gpio.clear_setup();
        ASSERT_EQ(ranger->connect(gpio, {{"trig", 23}, {"echo", 24}}), std::nullopt);
        ranger->power_on();
        diagnostics().clear();
    }
    // A trigger pulse from `at` for `width` ns.
    void trigger(Time at, Time width) {
        set_now(at);
        gpio.set_input(23, true);
        set_now(at + width);
        gpio.set_input(23, false);
    }
    bool echo(Time at) {
        set_now(at);
        return gpio.level(24);
    }
    GpioModel gpio;
    std::unique_ptr<PartInstance> ranger = box_part("hc-sr04", "hc-sr04");
};

TEST_F(PartHcSr04, EchoLastsFiftyEightMicrosecondsPerCentimetre) {
    struct Case {
        const char* distance;
        Time echo_ns;
    };
    const Case cases[] = {{"2", 116 * kMicrosecond},
                          {"42.5", 2465 * kMicrosecond},
                          {"400", 23200 * kMicrosecond},
                          {"0", 38 * kMillisecond}};  // nothing in range: the module's timeout
    Time t = kMillisecond;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.distance);
        ASSERT_EQ(ranger->set_param("distance", c.distance), std::nullopt);
        trigger(t, 10 * kMicrosecond);
        const Time fell = t + 10 * kMicrosecond;
        EXPECT_FALSE(echo(fell + 200 * kMicrosecond - 1)) << "during the burst";
        EXPECT_TRUE(echo(fell + 200 * kMicrosecond));
        EXPECT_TRUE(echo(fell + 200 * kMicrosecond + c.echo_ns - 1));
        EXPECT_FALSE(echo(fell + 200 * kMicrosecond + c.echo_ns));
        t += 60 * kMillisecond;
    }
    EXPECT_TRUE(diagnostics().take().empty());
}

TEST_F(PartHcSr04, TriggersItDoesNotTake) {
    trigger(kMillisecond, 9 * kMicrosecond);
    EXPECT_FALSE(echo(kMillisecond + 300 * kMicrosecond)) << "too short a pulse";
    auto d = diagnostics().take();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].kind, DiagnosticKind::timing);
    EXPECT_NE(d[0].text.find("trigger pulse of 9000 ns, shorter than the 10 us"), std::string::npos)
        << d[0].text;

    trigger(2 * kMillisecond, 10 * kMicrosecond);  // 100 cm: the echo ends at 2.01 + 0.2 + 5.8 ms
    trigger(3 * kMillisecond, 10 * kMicrosecond);  // while it runs: ignored
    EXPECT_FALSE(echo(8010 * kMicrosecond + 1));
    EXPECT_FALSE(echo(9 * kMillisecond)) << "no second echo";
    d = diagnostics().take();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_NE(d[0].text.find("trigger while a measurement runs"), std::string::npos) << d[0].text;
}

TEST_F(PartHcSr04, TheTableAndThePartRefuseDistancesOutOfReach) {
    EXPECT_NE(ranger->set_param("distance", "401").value_or("").find("from 0 to 400 cm"), std::string::npos);
    EXPECT_NE(ranger->set_param("distance", "1").value_or("").find("measures from 2 cm on"),
              std::string::npos);
    EXPECT_EQ(ranger->set_param("distance", "2"), std::nullopt);
}

// ---- the DS3231 ------------------------------------------------------------------------------

constexpr Time kSecond = 1000 * kMillisecond;

TEST(PartDs3231, TheTimeCountsInBcdAcrossTheCarries) {
    struct Case {
        const char* start;
        Time after;
        std::vector<std::uint8_t> regs;  // 0x00-0x06: s, min, h, weekday, date, month|century, year
    };
    const Case cases[] = {
        {"2026-07-04T23:59:58", 0, {0x58, 0x59, 0x23, 0x07, 0x04, 0x07, 0x26}},
        {"2026-07-04T23:59:58", 2 * kSecond, {0x00, 0x00, 0x00, 0x01, 0x05, 0x07, 0x26}},
        {"2024-02-28T23:59:59", kSecond, {0x00, 0x00, 0x00, 0x05, 0x29, 0x02, 0x24}},  // a leap year
        {"2099-12-31T23:59:59", kSecond, {0x00, 0x00, 0x00, 0x06, 0x01, 0x81, 0x00}},  // the century bit
        {"2100-02-28T23:59:59", kSecond, {0x00, 0x00, 0x00, 0x02, 0x01, 0x83, 0x00}},  // 2100 is not leap
        {"2000-01-01T00:00:00",
         3661 * kSecond + 999 * kMillisecond,
         {0x01, 0x01, 0x01, 0x07, 0x01, 0x01, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.start) + " + " + std::to_string(c.after) + " ns");
        I2cChip rtc("ds3231", 0x68);
        rtc.set("time", c.start);
        rtc.t.set_time(c.after);
        EXPECT_EQ(rtc.get(0x00, 7), c.regs);
        EXPECT_EQ(rtc.get1(0x0F) & 0x80, 0) << "it kept time: no oscillator stop";
    }
}

TEST(PartDs3231, ABurstReadSeesTheTimeOfItsStart) {
    I2cChip rtc("ds3231", 0x68);
    rtc.set("time", "2026-01-01T00:59:59");
    rtc.t.set_time(kSecond - 1);
    EXPECT_TRUE(rtc.t.address(false));
    EXPECT_TRUE(rtc.t.write(0x00));
    EXPECT_TRUE(rtc.t.address(true));
    EXPECT_EQ(rtc.t.read(), 0x59);
    rtc.t.set_time(kSecond);  // the carry comes in the middle of the burst
    EXPECT_EQ(rtc.t.read(), 0x59);
    EXPECT_EQ(rtc.t.read(), 0x00);
    rtc.t.stop();
}

TEST(PartDs3231, WritesSetTheTimeAtTheStopAndTheSecondsRestartTheSecond) {
    I2cChip rtc("ds3231", 0x68);
    EXPECT_EQ(rtc.get1(0x0F), 0x88) << "power-on: the oscillator stopped, the 32 kHz output on";
    EXPECT_EQ(rtc.get1(0x0E), 0x1C);
    rtc.t.set_time(kSecond / 2);
    rtc.put(0x00, {0x30, 0x15, 0x52, 0x03, 0x31, 0x12, 0x99});  // 2099-12-31, 12-hour mode: 12:15 am
    rtc.put(0x0F, {0x00});
    EXPECT_EQ(rtc.get1(0x0F), 0x00);
    rtc.t.set_time(kSecond / 2 + kSecond - 1);
    EXPECT_EQ(rtc.get1(0x00), 0x30) << "the second restarted at the write";
    rtc.t.set_time(kSecond / 2 + kSecond);
    EXPECT_EQ(rtc.get(0x00, 7), (std::vector<std::uint8_t>{0x31, 0x15, 0x52, 0x03, 0x31, 0x12, 0x99}));
    // The minutes alone: the second under way goes on.
    rtc.t.set_time(kSecond / 2 + kSecond + kSecond / 4);
    rtc.put(0x01, {0x59});
    rtc.t.set_time(2 * kSecond + kSecond / 2 - 1);
    EXPECT_EQ(rtc.get1(0x00), 0x31);
    rtc.t.set_time(2 * kSecond + kSecond / 2);
    EXPECT_EQ(rtc.get(0x00, 3), (std::vector<std::uint8_t>{0x32, 0x59, 0x52}));
    // The weekday is the program's numbering and counts on from it at midnight.
    rtc.put(0x01, {0x59, 0x71});  // 11:59 pm; the weekday written 3 stays 3
    EXPECT_EQ(rtc.get1(0x03), 0x03);
    rtc.t.set_time(2 * kSecond + kSecond / 2 + 28 * kSecond);
    EXPECT_EQ(rtc.get(0x00, 7), (std::vector<std::uint8_t>{0x00, 0x00, 0x52, 0x04, 0x01, 0x81, 0x00}))
        << "12 am on 2100-01-01, the century bit set";
}

TEST(PartDs3231, TemperatureInQuartersAndTheTimeRefusedInItsOwnWords) {
    I2cChip rtc("ds3231", 0x68);
    struct Case {
        const char* temp;
        std::uint8_t msb, lsb;
    };
    for (const Case& c : {Case{"21.25", 21, 0x40}, Case{"-10.75", 0xF5, 0x40}, Case{"0", 0, 0}}) {
        rtc.set("temp", c.temp);
        EXPECT_EQ(rtc.get(0x11, 2), (std::vector<std::uint8_t>{c.msb, c.lsb})) << c.temp;
    }
    for (const char* bad : {"2026-02-30T00:00:00", "1999-12-31T23:59:59", "2026-01-01 00:00:00", "noon"}) {
        const auto e = rtc.t.instance().set_param("time", bad);
        ASSERT_TRUE(e.has_value()) << bad;
        EXPECT_NE(e->find("ds3231 time: "), std::string::npos) << *e;
    }
}

TEST(PartDs3231, StateKeepsTheTimeRunning) {
    I2cChip rtc("ds3231", 0x68);
    rtc.set("time", "2026-03-01T08:00:00");
    rtc.put(0x10, {0x05});  // aging offset
    set_now(90 * kSecond);  // the end of the run, after the program's last access
    const std::vector<std::uint8_t> saved = rtc.t.instance().save();
    set_now(0);
    auto next = box_part("ds3231", "next");  // the next run: virtual time starts again
    ASSERT_TRUE(next->restore(saved));
    PartI2cTarget t(std::move(next), 0x68);
    t.set_time(10 * kSecond);
    t.address(false);
    t.write(0x00);
    t.address(true);
    EXPECT_EQ(t.read(), 0x40);  // 08:01:40
    EXPECT_EQ(t.read(), 0x01);
    t.stop();
    EXPECT_FALSE(PartInstance(PartLibrary::open(std::string(SORVEL_SIM_PARTS_DIR) + "/ds3231.so"), "x")
                     .restore({1, 2, 3}));
}

}  // namespace
}  // namespace sorvel_sim
