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

TEST_F(PadsTest, GroupsSitTwoWordsApartWithPowerOnValue) {
    EXPECT_STREQ(pads.register_name(11), "PADS0");
    EXPECT_STREQ(pads.register_name(13), "PADS1");
    EXPECT_STREQ(pads.register_name(15), "PADS2");
    for (std::uint32_t w : {11u, 13u, 15u}) {
        EXPECT_EQ(pads.read(w, 0), pads::kReset);
    }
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
    for (const auto& c : cases) {
        pads.reset();
        diagnostics().clear();
        pads.write(13, c.value, 0);
        EXPECT_EQ(pads.read(13, 0), c.taken ? (c.value & 0x1Fu) : pads::kReset) << std::hex << c.value;
        EXPECT_EQ(diagnostics().count(DiagnosticKind::no_password), c.taken ? 0u : 1u);
        EXPECT_EQ(pads.control(0), pads::kReset) << "other groups untouched";
    }
}

TEST_F(PadsTest, PasswordAndReservedBitsReadZero) {
    pads.write(11, 0x5AFFFFFF, 0);
    EXPECT_EQ(pads.read(11, 0), 0x1Fu);
}

TEST_F(PadsTest, EveryAddressableGroupExistsAndOnlyThoseWords) {
    for (unsigned g = 0; g < 256; ++g) {
        EXPECT_TRUE(pads.has_register(11 + 2 * g)) << "group " << g;
    }
    EXPECT_FALSE(pads.has_register(10));
    EXPECT_FALSE(pads.has_register(12));
    EXPECT_FALSE(pads.has_register(0));
    EXPECT_FALSE(pads.has_register(11 + 2 * 256));
    diagnostics().clear();
    pads.write(11 + 2 * 255, 0x5A00001F, 0);
    EXPECT_EQ(pads.read(11 + 2 * 255, 0), 0u);
    EXPECT_EQ(diagnostics().count(DiagnosticKind::no_value), 1u);
}

}  // namespace
}  // namespace sorvel_sim
