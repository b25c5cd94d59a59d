// SPDX-License-Identifier: MIT
// Bus traffic goes through the pin mux: SPI0 and BSC1 reach their targets only while their lines
// are in the pins' alternate functions, and the chip selects stay inactive while TA is 0.

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "sorvel.h"
#include "sorvel_sim/sim.hpp"
#include "support/mapped_soc.hpp"

namespace sorvel_sim {
namespace {

class Routing : public sorvel_test::MappedSoc {
  protected:
    static SpiLoopback& loopback(unsigned cs) { return dynamic_cast<SpiLoopback&>(*soc().spi0().target(cs)); }
};

// SPI0 reaches a target only while SCLK (GPIO 11), MOSI (10), MISO (9) and the selected chip
// select's pin (CE0 GPIO 8, CE1 GPIO 7) are in ALT0. Otherwise the loopback sees no clock and the
// controller shifts in its MISO input: the MISO pin's pull (GPIO 9 pulls down: 0x00), or 0 when
// MISO itself is cut off.
TEST_F(Routing, Spi0ReachesItsTargetOnlyThroughTheMux) {
    struct Case {
        unsigned pin;
        unsigned fsel;
        std::uint8_t cs;
        const char* report;  // nullptr: the byte reaches the loopback
    };
    const Case cases[] = {
        {11, SORVEL_GPIO_FSEL_INPT, 0, "SPI0 transfer with GPIO 11 in INPT"},
        {10, SORVEL_GPIO_FSEL_OUTP, 0, "SPI0 transfer with GPIO 10 in OUTP"},
        {9, SORVEL_GPIO_FSEL_ALT1, 0, "SPI0 transfer with GPIO 9 in ALT1"},
        {8, SORVEL_GPIO_FSEL_INPT, 0, "SPI0 transfer with GPIO 8 in INPT"},
        {7, SORVEL_GPIO_FSEL_INPT, 1, "SPI0 transfer with GPIO 7 in INPT"},
        {7, SORVEL_GPIO_FSEL_INPT, 0, nullptr},  // CE1's pin does not matter to CE0
        {8, SORVEL_GPIO_FSEL_INPT, 2, nullptr},  // CS 2 has no pin in the mux (reported, served)
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pin);
        soc().reset();
        sorvel_spi_begin();
        sorvel_spi_chipSelect(c.cs);
        sorvel_gpio_fsel(static_cast<std::uint8_t>(c.pin), static_cast<std::uint8_t>(c.fsel));
        const std::uint64_t before = loopback(c.cs).bytes();
        const std::uint8_t got = sorvel_spi_transfer(0xA5);
        (void)sorvel_spi_transfer(0x5A);  // reported once per transfer, so once per byte here
        auto d = soc().diagnostics().take();
        if (c.report == nullptr) {
            EXPECT_EQ(got, 0xA5);
            EXPECT_EQ(loopback(c.cs).bytes(), before + 2);
            if (c.cs == 2) {  // a target on CE2, which no header pin brings out: once per transfer
                ASSERT_EQ(d.size(), 2u);
                EXPECT_EQ(d[0].kind, DiagnosticKind::unrouted);
                EXPECT_EQ(d[0].text.rfind("transfer on CS 2: CE2 has no pin on the header", 0), 0u)
                    << d[0].text;
            } else {
                EXPECT_TRUE(d.empty()) << soc().diagnostics().summary();
            }
            continue;
        }
        EXPECT_EQ(got, 0x00);
        EXPECT_EQ(loopback(c.cs).bytes(), before);
        ASSERT_EQ(d.size(), 2u);
        EXPECT_EQ(d[0].kind, DiagnosticKind::unrouted);
        EXPECT_EQ(d[0].text.rfind(c.report, 0), 0u) << d[0].text;
    }
}

// A target that records what it is told: 's' select, 'b' a byte, 'r' release. It runs inside
// trapped accesses, so it writes into a fixed buffer (no allocation in signal context).
class SelectRecorder final : public SpiTarget {
  public:
    void select(bool active) override { record(active ? 's' : 'r'); }
    std::uint8_t transfer(std::uint8_t mosi) override {
        record('b');
        return mosi;
    }
    const char* kind() const override { return "recorder"; }
    void reset() override {}
    [[nodiscard]] std::string events() const { return {buf_.data(), n_}; }

  private:
    void record(char c) {
        if (n_ < buf_.size()) buf_[n_++] = c;
    }
    std::array<char, 16> buf_{};
    std::size_t n_ = 0;
};

// A target sees its chip select only through its pin: with CE0's pin (GPIO 8) out of ALT0 the
// target on CE0 is told nothing at all, neither the select nor the release; CE1's pin does not
// matter to it. A target would take a select it cannot see as the start of a command.
TEST_F(Routing, ATargetSeesItsChipSelectOnlyThroughItsPin) {
    struct Case {
        unsigned pin;
        unsigned fsel;
        const char* events;
    };
    const Case cases[] = {
        {8, SORVEL_GPIO_FSEL_ALT0, "sbr"},
        {8, SORVEL_GPIO_FSEL_INPT, ""},
        {8, SORVEL_GPIO_FSEL_OUTP, ""},
        {7, SORVEL_GPIO_FSEL_INPT, "sbr"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "GPIO " << c.pin << " function " << c.fsel);
        soc().reset();
        auto* rec = new SelectRecorder;
        soc().spi0().attach(0, std::unique_ptr<SpiTarget>(rec));
        sorvel_spi_begin();
        sorvel_spi_chipSelect(0);
        sorvel_gpio_fsel(static_cast<std::uint8_t>(c.pin), static_cast<std::uint8_t>(c.fsel));
        (void)sorvel_spi_transfer(0x42);
        EXPECT_EQ(rec->events(), c.events);
        soc().spi0().attach(0, std::make_unique<SpiLoopback>());
        (void)soc().diagnostics().take();
    }
}

// With MISO routed and its pin pulled up, a byte that reaches no target shifts in 0xFF.
TEST_F(Routing, AnUnreachedTargetGivesTheMisoPinsPull) {
    sorvel_spi_begin();
    sorvel_gpio_set_pud(9, SORVEL_GPIO_PUD_UP);
    sorvel_gpio_fsel(11, SORVEL_GPIO_FSEL_INPT);
    EXPECT_EQ(sorvel_spi_transfer(0x00), 0xFF);
    EXPECT_EQ(soc().diagnostics().take().size(), 1u);
}

// Nothing on the chip select (or no chip select at all, CS 3) reads the MISO pin's pull too:
// GPIO 9 powers on pulled down and keeps its pull in ALT0, so a bare board reads 0x00.
TEST_F(Routing, NothingOnTheChipSelectGivesTheMisoPinsPull) {
    struct Case {
        std::uint8_t cs;
        std::uint8_t pud;
        std::uint8_t expected;
    };
    const Case cases[] = {{0, SORVEL_GPIO_PUD_OFF, 0x00},  // the power-on pull-down (PUD_OFF: no change)
                          {1, SORVEL_GPIO_PUD_UP, 0xFF},
                          {1, SORVEL_GPIO_PUD_DOWN, 0x00},
                          {3, SORVEL_GPIO_PUD_OFF, 0x00},
                          {3, SORVEL_GPIO_PUD_UP, 0xFF}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "cs " << int{c.cs} << " pud " << int{c.pud});
        soc().reset();
        if (c.cs < 3) soc().spi0().attach(c.cs, nullptr);
        sorvel_spi_begin();
        sorvel_spi_chipSelect(c.cs);
        if (c.pud != SORVEL_GPIO_PUD_OFF) sorvel_gpio_set_pud(9, c.pud);
        EXPECT_EQ(sorvel_spi_transfer(0x5A), c.expected);
        EXPECT_TRUE(soc().diagnostics().empty()) << soc().diagnostics().summary();
        if (c.cs < 3) soc().spi0().attach(c.cs, std::make_unique<SpiLoopback>());
    }
}

// On the second pin set it is the pull of the pin MISO is routed to (GPIO 37), not of GPIO 9.
TEST_F(Routing, AnUnreachedTargetOnTheSecondPinSetGivesThatMisoPinsPull) {
    sorvel_spi_begin();
    for (std::uint8_t pin = 7; pin <= 11; ++pin) sorvel_gpio_fsel(pin, SORVEL_GPIO_FSEL_INPT);
    for (std::uint8_t pin = 35; pin <= 38; ++pin) sorvel_gpio_fsel(pin, SORVEL_GPIO_FSEL_ALT0);
    sorvel_gpio_set_pud(37, SORVEL_GPIO_PUD_UP);  // GPIO 9 keeps its pull-down
    EXPECT_EQ(sorvel_spi_transfer(0x00), 0xFF) << "SCLK (GPIO 39) is not routed";
    auto d = soc().diagnostics().take();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].text.rfind("SPI0 transfer with GPIO 11 in INPT", 0), 0u) << d[0].text;
}

// The second pin set, GPIO 35-39 in ALT0, carries SPI0 as well as 7-11 do.
TEST_F(Routing, Spi0OnItsSecondPinSet) {
    for (std::uint8_t pin = 35; pin <= 39; ++pin) sorvel_gpio_fsel(pin, SORVEL_GPIO_FSEL_ALT0);
    EXPECT_EQ(sorvel_spi_transfer(0x3C), 0x3C);
    EXPECT_EQ(loopback(0).bytes(), 1u);
    EXPECT_TRUE(soc().diagnostics().empty()) << soc().diagnostics().summary();
}

// BSC1 reaches its slaves only while SDA1/SCL1 are routed (GPIO 2/3 ALT0, or 44/45 ALT2);
// otherwise nothing acknowledges the address: S.ERR, a NACK for the library.
TEST_F(Routing, Bsc1SlavesAnswerOnlyThroughTheMux) {
    soc().bsc1().attach(0x48, std::make_unique<I2cRegisterSensor>());
    sorvel_i2c_setSlaveAddress(0x48);
    const char reg = 0x0F;
    EXPECT_EQ(sorvel_i2c_write(&reg, 1), SORVEL_I2C_REASON_ERROR_NACK);
    auto d = soc().diagnostics().take();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].kind, DiagnosticKind::unrouted);
    EXPECT_EQ(d[0].text.rfind("BSC1 transfer with GPIO 2 in INPT", 0), 0u) << d[0].text;

    sorvel_gpio_fsel(2, SORVEL_GPIO_FSEL_ALT0);  // SDA only: still nothing
    EXPECT_EQ(sorvel_i2c_write(&reg, 1), SORVEL_I2C_REASON_ERROR_NACK);
    d = soc().diagnostics().take();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].text.rfind("BSC1 transfer with GPIO 3 in INPT", 0), 0u) << d[0].text;

    sorvel_i2c_begin();
    EXPECT_EQ(sorvel_i2c_write(&reg, 1), SORVEL_I2C_REASON_OK);
    sorvel_i2c_end();
    sorvel_gpio_fsel(44, SORVEL_GPIO_FSEL_ALT2);
    sorvel_gpio_fsel(45, SORVEL_GPIO_FSEL_ALT2);
    char who = 0;
    EXPECT_EQ(sorvel_i2c_read(&who, 1), SORVEL_I2C_REASON_OK);
    EXPECT_EQ(static_cast<std::uint8_t>(who), I2cRegisterSensor::kWhoAmIValue);
    EXPECT_TRUE(soc().diagnostics().empty()) << soc().diagnostics().summary();
}

// CS (SPI0 word 0): the chip-select lines are driven active only while TA is set. Entering ALT0,
// the first CS writes of sorvel_spi_begin, a chip-select or polarity change with TA 0: no pulse
// on CE0/CE1 (a target would take a pulse as the end of a command).
TEST_F(Routing, ChipSelectsStayInactiveWhileTaIsZero) {
    std::vector<std::pair<unsigned, bool>> changes;
    auto id = soc().gpio().add_listener([&](Time, unsigned pin, bool level) {
        if (pin == 7 || pin == 8) changes.emplace_back(pin, level);
    });
    sorvel_spi_begin();
    sorvel_spi_chipSelect(1);
    sorvel_spi_setDataMode(3);
    sorvel_spi_chipSelect(0);
    soc().gpio().sync(now());
    EXPECT_TRUE(changes.empty());
    EXPECT_TRUE(soc().gpio().level(7));
    EXPECT_TRUE(soc().gpio().level(8));
    (void)sorvel_spi_transfer(0x01);
    soc().gpio().sync(now());
    EXPECT_EQ(changes, (std::vector<std::pair<unsigned, bool>>{{8, false}, {8, true}}));
    soc().gpio().remove_listener(id);
}

}  // namespace
}  // namespace sorvel_sim
