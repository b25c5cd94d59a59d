// SPDX-License-Identifier: MIT
// PadsModel: the pad-control groups and their write-enable code.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sorvel_sim/diagnostics.hpp"
#include "sorvel_sim/models/pads.hpp"

namespace sorvel_sim {
namespace {

// ---- pads -------------------------------------------------------------------------------------

class PadsTest : public ::testing::Test {
  protected:
    void SetUp() override { pads.reset(); }
    PadsModel pads;
};

// The GPIO pad-control registers are consecutive words: 0x2C (GPIO 0-27), 0x30 (28-45), 0x34
// (46-53); 0x28, 0x38 and 0x3C are the pad registers of other interfaces.
TEST_F(PadsTest, PadRegistersAreConsecutiveWordsWithPowerOnValue) {
    EXPECT_STREQ(pads.register_name(11), "PADS_GPIO_0_27");
    EXPECT_STREQ(pads.register_name(12), "PADS_GPIO_28_45");
    EXPECT_STREQ(pads.register_name(13), "PADS_GPIO_46_53");
    for (std::uint32_t w = 10; w <= 15; ++w) {
        EXPECT_EQ(pads.read(w, 0), pads::kReset) << "word " << w;
    }
    pads.write(12, 0x5A000007, 0);
    EXPECT_EQ(pads.control(1), 0x7u) << "GPIO 28-45 live at byte 0x30";
    EXPECT_EQ(pads.control(0), pads::kReset);
    EXPECT_EQ(pads.control(2), pads::kReset);
}

TEST_F(PadsTest, WriteNeedsTheWriteEnableCode) {
    struct Case {
        std::uint32_t value;
        bool taken;
    };
    const std::vector<Case> cases = {
        {0x5A000015, true},  {0x5A00000A, true},  {0x00000015, false},
        {0xFF000015, false}, {0x5B000015, false}, {0xA5000015, false},
    };
    for (std::uint32_t word : {10u, 13u, 15u}) {
        for (const auto& c : cases) {
            pads.reset();
            diagnostics().clear();
            pads.write(word, c.value, 0);
            EXPECT_EQ(pads.read(word, 0), c.taken ? (c.value & 0x1Fu) : pads::kReset) << std::hex << c.value;
            EXPECT_EQ(diagnostics().count(DiagnosticKind::no_password), c.taken ? 0u : 1u);
            EXPECT_EQ(pads.control(0), pads::kReset) << "other groups untouched";
        }
    }
}

TEST_F(PadsTest, PasswordAndReservedBitsReadZero) {
    pads.write(11, 0x5AFFFFFF, 0);
    EXPECT_EQ(pads.read(11, 0), 0x1Fu);
}

// The rest of the page belongs to the power manager: it answers (reads 0), takes no write, and
// the simulator counts what it dropped instead of killing the program.
TEST_F(PadsTest, PowerManagerWordsReadZeroAndDropWrites) {
    diagnostics().clear();
    for (std::uint32_t w : {6u, 9u, 16u, 0x60u / 4, 1023u}) {  // PM_STATUS, PM_WDOG, ..., PM_PXLDO
        EXPECT_TRUE(pads.has_register(w)) << "word " << w;
        EXPECT_STREQ(pads.register_name(w), "PM");
        pads.write(w, 0x5A00001F, 0);
        EXPECT_EQ(pads.read(w, 0), 0u);
    }
    EXPECT_EQ(diagnostics().count(DiagnosticKind::unmodelled), 5u);
    EXPECT_FALSE(pads.has_register(1024));
    for (unsigned g = 0; g < pads::kGpioGroups; ++g) EXPECT_EQ(pads.control(g), pads::kReset);
}

}  // namespace
}  // namespace sorvel_sim
