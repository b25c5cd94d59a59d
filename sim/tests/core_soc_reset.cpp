// SPDX-License-Identifier: MIT
// The one reset rule: a block's reset() is a power cycle and keeps what a test set up; the Soc's
// reset() takes back what tests set up, for every model and every attached bus target alike.

#include <gtest/gtest.h>

#include <memory>

#include "support/sim_test_support.hpp"

namespace sorvel_sim {
namespace {

class SocReset : public ::testing::Test {
  protected:
    void SetUp() override { soc().reset(); }
    void TearDown() override { soc().reset(); }

    /// Sets up a fault, an override or a delay in every model and in a target on each bus.
    static void set_everything_up(testing::RamDevice& replacement) {
        soc().clk().set_busy_clear_delay(7 * kMillisecond);
        soc().clk().set_stuck_busy(true);
        soc().spi0().set_never_done(true);
        soc().spi0().set_byte_time_override(123);
        auto rom = std::make_unique<SpiEeprom>();
        rom->set_write_cycle_time(kMillisecond);
        soc().spi0().attach(1, std::move(rom));
        auto sensor = std::make_unique<I2cRegisterSensor>();
        sensor->set_nack(true);
        soc().bsc1().attach(0x48, std::move(sensor));
        soc().bsc1().set_never_done(true);
        soc().gpio().set_input(5, true);
        soc().gpio().schedule_input(10 * kMillisecond, 6, true);
        soc().set_device(Block::bsc0, &replacement);
        soc().fail_open(EACCES);
        soc().set_access_cost(5);
    }
};

TEST_F(SocReset, BlockResetIsAPowerCycleThatKeepsTheSetup) {
    testing::RamDevice replacement;
    set_everything_up(replacement);
    soc().clk().reset();
    soc().spi0().reset();
    soc().bsc1().reset();
    soc().gpio().reset();
    EXPECT_TRUE(soc().clk().busy());
    EXPECT_EQ(soc().clk().busy_clear_delay(), 7 * kMillisecond);
    EXPECT_TRUE(soc().spi0().never_done());
    EXPECT_EQ(soc().spi0().byte_time(), 123u);
    EXPECT_EQ(static_cast<SpiEeprom*>(soc().spi0().target(1))->write_cycle_time(), kMillisecond);
    EXPECT_TRUE(soc().bsc1().target_as<I2cRegisterSensor>(0x48)->nack());
    EXPECT_TRUE(soc().gpio().driven(5));
    EXPECT_EQ(soc().gpio().pending_inputs(), 1u);
}

TEST_F(SocReset, SocResetTakesBackEverythingTestsSetUp) {
    testing::RamDevice replacement;
    set_everything_up(replacement);
    soc().reset();
    EXPECT_FALSE(soc().clk().busy());
    EXPECT_EQ(soc().clk().busy_clear_delay(), ClockManagerModel::kDefaultBusyClearDelay);
    EXPECT_FALSE(soc().spi0().never_done());
    EXPECT_NE(soc().spi0().byte_time(), 123u);
    ASSERT_NE(soc().spi0().target(1), nullptr) << "targets stay attached";
    EXPECT_EQ(static_cast<SpiEeprom*>(soc().spi0().target(1))->write_cycle_time(), 5 * kMillisecond);
    ASSERT_NE(soc().bsc1().target(0x48), nullptr);
    EXPECT_FALSE(soc().bsc1().target_as<I2cRegisterSensor>(0x48)->nack());
    EXPECT_FALSE(soc().gpio().driven(5));
    EXPECT_EQ(soc().gpio().pending_inputs(), 0u);
    EXPECT_EQ(&soc().device(Block::bsc0), &soc().bsc0());
    EXPECT_EQ(soc().load_cost(), kDefaultLoadCost);
    EXPECT_EQ(soc().store_cost(), kDefaultStoreCost);
    soc().spi0().attach(1, std::make_unique<SpiLoopback>());
    soc().bsc1().detach(0x48);
}

}  // namespace
}  // namespace sorvel_sim
