// SPDX-License-Identifier: MIT
// Reading back a pin's function and a bank's levels in debug mode: one read line each, for the
// register the pin or bank selects, and nothing written; reads give 0.
//
// Needs no simulator (and runs on 32-bit ARM too): a debug-mode sorvel_init() maps nothing.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "sorvel.h"
#include "support/capture.hpp"
#include "support/trace.hpp"

namespace {

using sorvel_test::rd;

class GpioReadbackTrace : public sorvel_test::DebugTrace {};

TEST_F(GpioReadbackTrace, GetFselReadsFunctionSelectRegisterPinOverTen) {
    struct Case {
        uint8_t pin;
        const char* addr;
    };
    const Case cases[] = {{0, "20200000"},  {9, "20200000"},  {10, "20200004"}, {17, "20200004"},
                          {53, "20200014"}, {54, "20200014"}, {255, "20200064"}};
    for (const Case& c : cases) {
        sorvel_test::StdoutCapture out;
        EXPECT_EQ(sorvel_gpio_get_fsel(c.pin), SORVEL_GPIO_FSEL_INPT) << "pin " << int{c.pin};
        EXPECT_EQ(out.take(), rd(c.addr)) << "pin " << int{c.pin};
    }
}

TEST_F(GpioReadbackTrace, LevBankReadsTheLevelRegisterOfBitZeroOfTheBank) {
    struct Case {
        uint8_t bank;
        const char* addr;
    };
    const Case cases[] = {
        {0, "20200034"}, {1, "20200038"}, {2, "20200034"}, {3, "20200038"}, {255, "20200038"}};
    for (const Case& c : cases) {
        sorvel_test::StdoutCapture out;
        EXPECT_EQ(sorvel_gpio_lev_bank(c.bank), 0u) << "bank " << int{c.bank};
        EXPECT_EQ(out.take(), rd(c.addr)) << "bank " << int{c.bank};
    }
}

}  // namespace
