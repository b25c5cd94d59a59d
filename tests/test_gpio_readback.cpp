// SPDX-License-Identifier: MIT
// Reading back a pin's function and a bank's levels against the simulated SoC: the exact bus
// accesses (one doubled read, no write) and the values the GPIO model gives.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sorvel.h"
#include "sorvel_sim/models/gpio.hpp"
#include "sorvel_sim/sim.hpp"
#include "support/bus.hpp"
#include "support/mapped_soc.hpp"

namespace {

using sorvel_sim::Block;
using sorvel_sim::soc;
using sorvel_test::read2;

namespace gp = sorvel_sim::gpio;

std::vector<sorvel_sim::Access> gpio_r(std::uint32_t word, std::uint32_t value) {
    return read2(Block::gpio, word, value);
}

class GpioReadback : public sorvel_test::MappedSoc {
  protected:
    void SetUp() override {
        MappedSoc::SetUp();
        soc().bus_log().clear();
    }
    static void preset(std::uint32_t word, std::uint32_t value) {
        soc().gpio().write(word, value, sorvel_sim::now());
    }
};

// Every function field of a register holds a different code, and bits 31-30 are set: each pin
// must get its own field and nothing of its neighbours'.
TEST_F(GpioReadback, GetFselGivesEachPinItsOwnField) {
    const std::uint8_t modes[10] = {SORVEL_GPIO_FSEL_INPT, SORVEL_GPIO_FSEL_OUTP, SORVEL_GPIO_FSEL_ALT0,
                                    SORVEL_GPIO_FSEL_ALT1, SORVEL_GPIO_FSEL_ALT2, SORVEL_GPIO_FSEL_ALT3,
                                    SORVEL_GPIO_FSEL_ALT4, SORVEL_GPIO_FSEL_ALT5, SORVEL_GPIO_FSEL_ALT3,
                                    SORVEL_GPIO_FSEL_OUTP};
    for (std::uint32_t word = 0; word < 6; ++word) {
        std::uint32_t reg = 0xC0000000;
        for (unsigned field = 0; field < 10; ++field) {
            reg |= static_cast<std::uint32_t>(modes[(field + word) % 10]) << (3 * field);
        }
        preset(word, reg);
        for (unsigned field = 0; field < 10 && word * 10 + field < gp::kPins; ++field) {
            const auto pin = static_cast<std::uint8_t>(word * 10 + field);
            soc().bus_log().clear();
            EXPECT_EQ(sorvel_gpio_get_fsel(pin), modes[(field + word) % 10]) << "pin " << int{pin};
            EXPECT_EQ(soc().bus_log().accesses(), gpio_r(word, reg)) << "pin " << int{pin};
        }
    }
}

TEST_F(GpioReadback, GetFselReadsWhatFselWrote) {
    for (std::uint8_t mode = 0; mode < 8; ++mode) {
        sorvel_gpio_fsel(17, mode);
        EXPECT_EQ(sorvel_gpio_get_fsel(17), mode);
        EXPECT_EQ(soc().gpio().function(17), mode);
    }
}

TEST_F(GpioReadback, LevBankGivesTheLevelsOfAllPinsOfTheBank) {
    struct Case {
        std::uint8_t bank;
        std::uint32_t word;
        std::uint32_t levels;  // driven on the bank's pins
        std::uint32_t expect;  // bank 1 has pins 32-53 only
    };
    const Case cases[] = {{0, 13, 0xA5A5F00F, 0xA5A5F00F}, {0, 13, 0x80000001, 0x80000001},
                          {1, 14, 0xFFFFFFFF, 0x003FFFFF}, {1, 14, 0x00200001, 0x00200001},
                          {2, 13, 0x12345678, 0x12345678}, {255, 14, 0x00012345, 0x00012345}};
    for (const Case& c : cases) {
        const unsigned first = (c.bank & 1u) * 32;
        for (unsigned bit = 0; bit < 32 && first + bit < gp::kPins; ++bit) {
            soc().gpio().set_input(first + bit, ((c.levels >> bit) & 1u) != 0);
        }
        soc().bus_log().clear();
        EXPECT_EQ(sorvel_gpio_lev_bank(c.bank), c.expect) << "bank " << int{c.bank};
        EXPECT_EQ(soc().bus_log().accesses(), gpio_r(c.word, c.expect)) << "bank " << int{c.bank};
    }
}

// The levels of a bank agree with the per-pin reads, outputs included.
TEST_F(GpioReadback, LevBankAgreesWithLev) {
    sorvel_gpio_fsel(17, SORVEL_GPIO_FSEL_OUTP);
    sorvel_gpio_set(17);
    sorvel_gpio_fsel(40, SORVEL_GPIO_FSEL_OUTP);
    sorvel_gpio_set(40);
    const std::uint32_t levels[2] = {sorvel_gpio_lev_bank(0), sorvel_gpio_lev_bank(1)};
    for (unsigned pin = 0; pin < gp::kPins; ++pin) {
        EXPECT_EQ((levels[pin / 32] >> (pin % 32)) & 1u, sorvel_gpio_lev(static_cast<std::uint8_t>(pin)))
            << "pin " << pin;
    }
    EXPECT_NE(levels[0] & (1u << 17), 0u);
    EXPECT_NE(levels[1] & (1u << 8), 0u);
}

}  // namespace
