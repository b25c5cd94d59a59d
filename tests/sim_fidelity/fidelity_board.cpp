// SPDX-License-Identifier: MIT
// The board around the SoC: its pull-ups on the I2C pins, and the collisions with the kernel and
// the GPU that a board running Linux warns of.

#include <gtest/gtest.h>

#include "sorvel.h"
#include "sorvel_sim/sim.hpp"
#include "support/mapped_soc.hpp"

namespace sorvel_sim {
namespace {

class BoardProfile : public sorvel_test::MappedSoc {};

// The header's I2C pins carry 1.8 kOhm pull-ups to 3.3 V (GPIO 2/3 on rev 2 and the 40-pin
// board, GPIO 0/1 on rev 1): an input there reads 1 with the SoC's pull-down selected, which the
// ~50 kOhm pull cannot overcome. Other pins follow their pull.
TEST_F(BoardProfile, I2cPullUpsWinOverAPullDown) {
    struct Case {
        Board board;
        unsigned pin;
        bool reads;
    };
    const Case cases[] = {
        {Board::forty_pin, 2, true}, {Board::forty_pin, 3, true}, {Board::forty_pin, 0, false},
        {Board::rev2, 2, true},      {Board::rev1, 0, true},      {Board::rev1, 1, true},
        {Board::rev1, 2, false},     {Board::rev1, 4, false},
    };
    EXPECT_EQ(soc().board(), Board::forty_pin) << "the default";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(board_name(c.board)) + " GPIO " + std::to_string(c.pin));
        soc().set_board(c.board);
        sorvel_gpio_fsel(static_cast<std::uint8_t>(c.pin), SORVEL_GPIO_FSEL_INPT);
        sorvel_gpio_set_pud(static_cast<std::uint8_t>(c.pin), SORVEL_GPIO_PUD_DOWN);
        EXPECT_EQ(sorvel_gpio_lev(static_cast<std::uint8_t>(c.pin)) != 0, c.reads);
        soc().gpio().set_input(c.pin, false);  // a device pulling the line low still wins
        EXPECT_EQ(sorvel_gpio_lev(static_cast<std::uint8_t>(c.pin)), 0);
        soc().gpio().release_input(c.pin);
    }
}

// On a board running Linux: enabling event detection (GPREN..GPAFEN) collides with the kernel's
// GPIO interrupt handler; system-timer compares C0 and C2 belong to the GPU and C3 to the kernel's
// tick (C1 is free). Each is warned once until reset; a bare-metal board warns of none.
TEST_F(BoardProfile, CollisionsWithTheKernelAndTheGpuAreWarnedOnceEach) {
    sorvel_gpio_fen(22);
    sorvel_gpio_ren(23);
    sorvel_gpio_hen(24);
    auto d = soc().diagnostics().take();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].kind, DiagnosticKind::board);
    EXPECT_EQ(d[0].reg, "GPFEN0");
    EXPECT_NE(d[0].text.find("event detection"), std::string::npos) << d[0].text;

    volatile std::uint32_t* st = sorvel_st;
    for (int round = 0; round < 2; ++round) {
        for (unsigned n = 0; n < 4; ++n) st[3 + n] = 1000 + n;
    }
    d = soc().diagnostics().take();
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[0].reg, "C0");
    EXPECT_EQ(d[1].reg, "C2");
    EXPECT_EQ(d[2].reg, "C3");
    EXPECT_NE(d[2].text.find("kernel's tick"), std::string::npos) << d[2].text;
    sorvel_gpio_clr_fen(22);
    sorvel_gpio_clr_ren(23);
    sorvel_gpio_clr_hen(24);

    soc().reset();
    soc().set_board(Board::forty_pin, false);  // bare metal
    sorvel_gpio_fen(22);
    st[3] = 5;
    st[6] = 5;
    EXPECT_TRUE(soc().diagnostics().empty()) << soc().diagnostics().summary();
    sorvel_gpio_clr_fen(22);
}

}  // namespace
}  // namespace sorvel_sim
