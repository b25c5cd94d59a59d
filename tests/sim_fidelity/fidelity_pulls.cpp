// SPDX-License-Identifier: MIT
// Pull-control setup and hold times at the board's access speed.

#include <gtest/gtest.h>

#include "sorvel.h"
#include "sorvel_sim/sim.hpp"
#include "support/mapped_soc.hpp"

namespace sorvel_sim {
namespace {

class Pulls : public sorvel_test::MappedSoc {};

// GPPUD (0x94) must be stable 150 core cycles (600 ns) before a GPPUDCLK0/1 (0x98/0x9C) write
// asserts a pin's clock, and for 150 cycles after it, with the clock held as long (a shorter
// clock pulse is reported once, as the hold is). At 25 ns a store, back-to-back writes break
// both; the library's own sequence (10 us waits) breaks neither.
TEST_F(Pulls, ClockWritesCloserThan150CyclesAreTimingDiagnostics) {
    struct Case {
        const char* what;
        Time setup;          // between the GPPUD write and the clock write
        Time hold;           // between the clock write and the next GPPUD write (or the release)
        bool release_first;  // the clock is released before GPPUD changes
        unsigned reports;
        const char* last_reg;  // the register of the last report
    };
    const Case cases[] = {
        {"back to back", 0, 0, false, 2, "GPPUD"},
        {"setup short", 500, 1000, false, 1, "GPPUDCLK0"},
        {"hold short", 1000, 500, false, 1, "GPPUD"},
        {"both long enough", 600, 600, false, 0, nullptr},
        {"clock pulse short", 1000, 300, true, 1, "GPPUDCLK0"},
        {"clock pulse long enough", 1000, 600, true, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        soc().diagnostics().clear();
        sorvel_gpio_pud(SORVEL_GPIO_PUD_UP);
        advance(c.setup);
        sorvel_gpio_pudclk(17, 1);
        advance(c.hold);
        if (c.release_first) sorvel_gpio_pudclk(17, 0);
        sorvel_gpio_pud(SORVEL_GPIO_PUD_OFF);
        if (!c.release_first) sorvel_gpio_pudclk(17, 0);  // releasing latches nothing: no setup rule
        const auto d = soc().diagnostics().take();
        ASSERT_EQ(d.size(), c.reports);
        for (const Diagnostic& x : d) EXPECT_EQ(x.kind, DiagnosticKind::timing);
        if (c.reports == 2) {
            EXPECT_EQ(d[0].reg, "GPPUDCLK0");
        }
        if (c.last_reg != nullptr) {
            EXPECT_EQ(d.back().reg, c.last_reg);
        }
        if (c.release_first && c.reports == 1) {
            EXPECT_NE(d[0].text.find("GPPUDCLK released"), std::string::npos);
        }
        EXPECT_EQ(soc().gpio().pull(17), Pull::up) << "the model latches it anyway";
        soc().gpio().reset();
    }
    sorvel_gpio_set_pud(22, SORVEL_GPIO_PUD_DOWN);
    EXPECT_TRUE(soc().diagnostics().empty()) << soc().diagnostics().summary();
    EXPECT_EQ(soc().gpio().pull(22), Pull::down);
}

}  // namespace
}  // namespace sorvel_sim
