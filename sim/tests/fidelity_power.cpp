// SPDX-License-Identifier: MIT
// The power manager around the pad-control registers: what a write would switch on a board.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "sorvel_sim/diagnostics.hpp"
#include "sorvel_sim/models/pads.hpp"

namespace sorvel_sim {
namespace {

class PowerManager : public ::testing::Test {
  protected:
    void SetUp() override { diagnostics().clear(); }
    void TearDown() override { diagnostics().clear(); }
    PadsModel pads;
};

// A power-domain register written with the password would switch that domain on a board (the USB
// and network, a camera, a display): a power-domain report that names it; without the password
// the hardware ignores the write (no-password). Neither changes a pad or kills the program.
TEST_F(PowerManager, PowerDomainWritesNameTheDomain) {
    struct Case {
        std::uint32_t offset;
        const char* reg;
        const char* domain;
    };
    const Case cases[] = {{0x5C, "PM_USB", "USB"},        {0x44, "PM_CAM0", "camera 0"},
                          {0x50, "PM_DSI0", "display 0"}, {0x58, "PM_HDMI", "HDMI"},
                          {0x10C, "PM_GRAFX", "3D"},      {0x04, "PM_AUDIO", "audio"}};
    for (const Case& c : cases) {
        diagnostics().clear();
        const std::uint32_t w = c.offset / 4;
        EXPECT_STREQ(pads.register_name(w), c.reg);
        pads.write(w, 0x5A000001, 0);
        EXPECT_EQ(pads.read(w, 0), 0u);
        auto d = diagnostics().take();
        ASSERT_EQ(d.size(), 1u) << c.reg;
        EXPECT_EQ(d[0].kind, DiagnosticKind::power_domain);
        EXPECT_NE(d[0].text.find(c.domain), std::string::npos) << d[0].text;
        pads.write(w, 0x00000001, 0);
        d = diagnostics().take();
        ASSERT_EQ(d.size(), 1u);
        EXPECT_EQ(d[0].kind, DiagnosticKind::no_password);
    }
    for (unsigned g = 0; g < pads::kGpioGroups; ++g) EXPECT_EQ(pads.control(g), pads::kReset);
}

}  // namespace
}  // namespace sorvel_sim
