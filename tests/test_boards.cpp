// SPDX-License-Identifier: MIT
// The library on every board of the revision table, as the simulator profiles them: the board
// check finds each one from the served device tree, /proc/cpuinfo and the firmware's mailbox, maps
// the blocks at that board's base, and the GPIO, pull, clock and PWM operations follow the board.
// One suite, parameterised by the board profile.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "sorvel.h"
#include "sorvel_sim/sim.hpp"
#include "support/bus.hpp"

namespace sorvel_sim {

// gtest names a board by its --board name (found by argument-dependent lookup, so outside the
// anonymous namespace).
void PrintTo(Board b, std::ostream* os);
void PrintTo(Board b, std::ostream* os) { *os << board_name(b); }

namespace {

using sorvel_test::operator+;
using sorvel_test::rmw;
using sorvel_test::write2;

sorvel_soc expected_soc(SocGeneration g) {
    switch (g) {
        case SocGeneration::pi1:
            return SORVEL_SOC_PI1;
        case SocGeneration::pi2:
            return SORVEL_SOC_PI2;
        case SocGeneration::pi3:
            return SORVEL_SOC_PI3;
        case SocGeneration::pi4:
            return SORVEL_SOC_PI4;
    }
    return SORVEL_SOC_UNKNOWN;
}

class OnBoard : public ::testing::TestWithParam<Board> {
  protected:
    void SetUp() override {
        soc().reset();
        soc().set_board(GetParam());
        ASSERT_EQ(sorvel_init(), 1) << board_name(GetParam());
        soc().bus_log().clear();
    }
    void TearDown() override {
        sorvel_close();
        soc().reset();
    }
    [[nodiscard]] const BoardProfile& board() const { return board_profile(GetParam()); }
    [[nodiscard]] unsigned last_pin() const { return board().gpio_count - 1U; }
};

TEST_P(OnBoard, TheBoardQueryDescribesTheBoard) {
    const BoardProfile& p = board();
    const sorvel_board_info* b = sorvel_board();
    EXPECT_EQ(b->has_revision, 1);
    EXPECT_EQ(b->revision, p.revision);
    EXPECT_STREQ(b->model, p.model);
    EXPECT_EQ(b->soc, expected_soc(p.soc));
    EXPECT_EQ(b->peri_base, p.peri_base);
    EXPECT_EQ(b->gpio_count, p.gpio_count);
    EXPECT_EQ(sorvel_gpio_count(), p.gpio_count);
    EXPECT_EQ(b->core_clock_hz, p.core_clock_hz);
    EXPECT_EQ(b->core_clock_source, SORVEL_CLOCK_FIRMWARE) << "the simulated board answers through /dev/vcio";
    EXPECT_EQ(b->oscillator_hz, p.oscillator_hz);
    EXPECT_EQ(sorvel_oscillator_hz(), p.oscillator_hz);
    for (Block blk : kAllBlocks) EXPECT_EQ(soc().mappings(blk), 1) << block_name(blk);
    char reason[200] = "x";
    EXPECT_EQ(sorvel_board_check(nullptr, reason, sizeof reason), 1);
    EXPECT_STREQ(reason, "");
}

// The highest GPIO of the SoC (53, or 57 on the Pi 4) drives and reads like the others.
TEST_P(OnBoard, TheLastGpioWorks) {
    const unsigned pin = last_pin();
    const auto p = static_cast<std::uint8_t>(pin);
    sorvel_gpio_fsel(p, SORVEL_GPIO_FSEL_OUTP);
    sorvel_gpio_set(p);
    EXPECT_TRUE(soc().gpio().level(pin));
    EXPECT_EQ(sorvel_gpio_lev(p), 1);
    EXPECT_NE(sorvel_gpio_lev_bank(1) & (1U << (pin - 32)), 0U);
    sorvel_gpio_clr(p);
    EXPECT_FALSE(soc().gpio().level(pin));
    sorvel_gpio_fsel(p, SORVEL_GPIO_FSEL_INPT);
    EXPECT_EQ(sorvel_gpio_get_fsel(p), SORVEL_GPIO_FSEL_INPT);
}

struct PullCase {
    std::uint8_t pud;
    Pull pull;
};

// sorvel_gpio_set_pud and the pud/pudclk sequence set the pull on every board; the Pi 4's never
// touch GPPUD/GPPUDCLK there (the shared main fails a test that leaves a diagnostic).
TEST_P(OnBoard, PullsFollowTheSoc) {
    const PullCase cases[] = {
        {SORVEL_GPIO_PUD_UP, Pull::up}, {SORVEL_GPIO_PUD_DOWN, Pull::down}, {SORVEL_GPIO_PUD_OFF, Pull::off}};
    for (const unsigned pin : {17U, 22U, last_pin()}) {
        for (const PullCase& c : cases) {
            SCOPED_TRACE("GPIO " + std::to_string(pin) + " pud " + std::to_string(c.pud));
            const auto p = static_cast<std::uint8_t>(pin);
            sorvel_gpio_set_pud(p, c.pud);
            EXPECT_EQ(soc().gpio().pull(pin), c.pull);
            EXPECT_EQ(sorvel_gpio_get_pud(p),
                      board().pi4_pulls() ? c.pud : std::uint8_t{SORVEL_GPIO_PUD_UNKNOWN});
        }
        // The by-hand sequence: the pull given first is applied to the pin clocked.
        sorvel_gpio_pud(SORVEL_GPIO_PUD_UP);
        sorvel_delayMicroseconds(10);
        sorvel_gpio_pudclk(static_cast<std::uint8_t>(pin), 1);
        sorvel_delayMicroseconds(10);
        sorvel_gpio_pud(SORVEL_GPIO_PUD_OFF);
        sorvel_gpio_pudclk(static_cast<std::uint8_t>(pin), 0);
        EXPECT_EQ(soc().gpio().pull(pin), Pull::up) << "GPIO " << pin;
    }
}

// On the Pi 4 a pull is one read-modify-write of the pin's field; elsewhere the six-step sequence.
TEST_P(OnBoard, SetPudTraffic) {
    sorvel_gpio_set_pud(21, SORVEL_GPIO_PUD_DOWN);
    const auto log = soc().bus_log().accesses(Block::gpio);
    if (board().pi4_pulls()) {
        // GPIO 21: register 0xE8 (word 58), bits 11-10.
        ASSERT_EQ(log.size(), 4U);
        EXPECT_EQ(log[0].word, gpio::kPupPdnCntrl0 + 1);
        EXPECT_EQ(log[2].word, gpio::kPupPdnCntrl0 + 1);
        EXPECT_EQ(log[2].value & (3U << 10), 2U << 10) << "down is 10 in the Pi 4's encoding";
        EXPECT_EQ(log, rmw(Block::gpio, gpio::kPupPdnCntrl0 + 1, log[0].value, 2U << 10, 3U << 10));
    } else {
        EXPECT_EQ(log, write2(Block::gpio, gpio::kGppud, SORVEL_GPIO_PUD_DOWN) +
                           write2(Block::gpio, gpio::kGppudclk0, 1U << 21) +
                           write2(Block::gpio, gpio::kGppud, 0) + write2(Block::gpio, gpio::kGppudclk0, 0));
    }
}

// The board's I2C pull-ups read 1 through a pull-down; the compute modules have none.
TEST_P(OnBoard, BoardPullupsShow) {
    for (unsigned pin = 0; pin < 4; ++pin) {
        sorvel_gpio_set_pud(static_cast<std::uint8_t>(pin), SORVEL_GPIO_PUD_DOWN);
        const bool pulled = (board().pullups >> pin & 1U) != 0;
        EXPECT_EQ(sorvel_gpio_lev(static_cast<std::uint8_t>(pin)), pulled ? 1 : 0) << "GPIO " << pin;
    }
}

// SPI0 and BSC1 divide the board's core clock: the library computes its dividers from it.
TEST_P(OnBoard, SpiAndI2cSpeedsFollowTheCoreClock) {
    const std::uint64_t core = board().core_clock_hz;
    const std::uint32_t got = sorvel_spi_set_speed_hz(1000000);
    EXPECT_EQ(got, soc().spi0().sclk_hz());
    EXPECT_LE(got, 1000000U);
    EXPECT_EQ(soc().spi0().clock_divider() % 2, 0U);
    EXPECT_GT(core / (soc().spi0().clock_divider() - 2U), 1000000U) << "the even divider nearest below";
    sorvel_i2c_set_baudrate(100000);
    EXPECT_EQ(soc().bsc1().divider(), (core / 100000) & 0xFFFE);
    EXPECT_EQ(soc().bsc1().bit_time(), Time{10000}) << "100 kHz: 10 us a bit";
}

// config.txt's core_freq, as the firmware reports it, is what the library computes with.
TEST_P(OnBoard, TheFirmwaresCoreClockWins) {
    sorvel_close();
    soc().set_core_clock(320000000);
    ASSERT_EQ(sorvel_init(), 1);
    EXPECT_EQ(sorvel_core_clock_hz(), 320000000U);
    sorvel_i2c_set_baudrate(400000);
    EXPECT_EQ(soc().bsc1().divider(), 800U);
    EXPECT_EQ(sorvel_spi_set_speed_hz(10000000), 10000000U);
    EXPECT_EQ(soc().spi0().clock_divider(), 32U);
}

// The PWM clock divides the board's oscillator (54 MHz on the Pi 4).
TEST_P(OnBoard, PwmClockDividesTheOscillator) {
    sorvel_pwm_set_clock(100);
    EXPECT_DOUBLE_EQ(soc().clk().frequency(), static_cast<double>(board().oscillator_hz) / 100.0);
    EXPECT_DOUBLE_EQ(soc().clk().frequency(), sorvel_oscillator_hz() / 100.0);
}

std::string board_param_name(const ::testing::TestParamInfo<Board>& info) {
    std::string n;
    for (const char c : std::string(board_name(info.param))) {
        n += c == '+' ? 'P' : (c == '-' || c == '.') ? '_' : c;
    }
    return "b" + n;
}

std::vector<Board> all_boards() {
    std::vector<Board> v;
    for (const BoardProfile& p : board_profiles()) v.push_back(p.board);
    return v;
}

// A kernel driver is found by the platform device the board's kernel names after the controller's
// address on that board (20204000.spi, 3f204000.spi, fe204000.spi).
TEST_P(OnBoard, ABoundDriverIsFoundByTheBoardsDeviceName) {
    const std::uint32_t base = board().peri_base;
    char spi[32];
    char i2c[32];
    std::snprintf(spi, sizeof spi, "(device %x.spi)", static_cast<unsigned>(base + 0x204000U));
    std::snprintf(i2c, sizeof i2c, "(device %x.i2c)", static_cast<unsigned>(base + 0x804000U));
    soc().set_kernel_driver(KernelController::spi0, KernelDriver::bound);
    soc().set_kernel_driver(KernelController::bsc1, KernelDriver::bound);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(sorvel_spi_begin(), 0);
    EXPECT_EQ(sorvel_i2c_begin(), 0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(spi), std::string::npos) << err;
    EXPECT_NE(err.find(i2c), std::string::npos) << err;
    EXPECT_TRUE(soc().bus_log().accesses().empty());
}

INSTANTIATE_TEST_SUITE_P(Boards, OnBoard, ::testing::ValuesIn(all_boards()), board_param_name);

// A Pi 4's revision code with soc/ranges placing the peripherals where the Pi 3's are: refused
// before /dev/mem is opened.
TEST(OnBoardMismatch, RevisionAndBaseMustAgree) {
    soc().reset();
    soc().set_board(Board::pi4b);
    soc().set_soc_ranges(soc_ranges_cells({0x7E000000, 0x00000000, 0x3F000000, 0x01000000}));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(sorvel_init(), 0);
    EXPECT_EQ(
        ::testing::internal::GetCapturedStderr(),
        "sorvel_init: board revision c03114 names the Pi 4's SoC, but "
        "/sys/firmware/devicetree/base/soc/ranges "
        "places the peripherals at physical address 0x3F000000; only boards with peripherals at physical "
        "address 0x20000000, 0x3F000000 or 0xFE000000 are supported\n");
    EXPECT_EQ(soc().open_descriptors(), 0);
    soc().reset();
}

}  // namespace
}  // namespace sorvel_sim
