// SPDX-License-Identifier: MIT
// Bus timing as the controllers have it: SPI0's idle clock after each byte, BSC1's STOP before
// DONE, TXW and CLEAR during a transfer.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sorvel.h"
#include "sorvel_sim/sim.hpp"

namespace sorvel_sim {
namespace {

using B = Bsc1Model;

// SPI0 in polled mode takes 9 SCLK periods per byte: 8 clock pulses, then one period with the
// clock idle before the next byte starts (CLK.CDIV 1024: 4.096 us periods, 36.864 us per byte,
// slow enough that the library has queued every byte before the first ends).
TEST(SpiTiming, NinePeriodsPerByteWithAnIdleClock) {
    soc().reset();
    ASSERT_EQ(sorvel_init(), 1);
    sorvel_spi_begin();
    sorvel_spi_setClockDivider(1024);
    std::vector<Time> rising;
    auto id = soc().gpio().add_listener([&](Time t, unsigned pin, bool level) {
        if (pin == 11 && level) rising.push_back(t);
    });
    char buf[3] = {1, 2, 3};
    sorvel_spi_transfernb(buf, buf, 3);
    soc().gpio().sync(now());
    soc().gpio().remove_listener(id);
    ASSERT_EQ(rising.size(), 24u);
    constexpr Time kPeriod = 4096;
    for (unsigned b = 0; b < 3; ++b) {
        for (unsigned k = 1; k < 8; ++k) EXPECT_EQ(rising[b * 8 + k] - rising[b * 8 + k - 1], kPeriod);
    }
    // Byte starts 9 periods apart: two periods from the last pulse of a byte to the next's first.
    EXPECT_EQ(rising[8] - rising[0], 9 * kPeriod);
    EXPECT_EQ(rising[8] - rising[7], 2 * kPeriod);
    EXPECT_EQ(rising[16] - rising[8], 9 * kPeriod);
    EXPECT_EQ(soc().spi0().byte_time(), 9 * kPeriod);
    sorvel_close();
    soc().reset();
}

class BscTiming : public ::testing::Test {
  protected:
    void SetUp() override {
        set_now(0);
        diagnostics().clear();
        sensor_ = &static_cast<I2cRegisterSensor&>(bsc.attach(0x48, std::make_unique<I2cRegisterSensor>()));
        bsc.write(B::kA, 0x48, 0);
        bsc.write(B::kDiv, 100, 0);  // 400 ns bits
    }
    void TearDown() override { diagnostics().clear(); }
    [[nodiscard]] Time slot() const { return 9 * bsc.bit_time(); }
    std::uint32_t status(Time t) { return bsc.read(B::kS, t); }
    std::vector<std::string> events() const {
        std::vector<std::string> v;
        for (const I2cEvent& e : bsc.transactions()) v.push_back(describe(e));
        return v;
    }
    Bsc1Model bsc;
    I2cRegisterSensor* sensor_ = nullptr;
};

// The START and the STOP take bus time: one bit time each, before the address and after the last
// byte. S.DONE (bit 1) is set and S.TA (bit 0) falls only after the STOP, not at the end of the
// last byte.
TEST_F(BscTiming, StartAndStopTakeABitTimeAndDoneComesAfterTheStop) {
    bsc.write(B::kDlen, 1, 0);
    bsc.write(B::kFifo, 0x0F, 0);
    bsc.write(B::kC, B::kCI2cen | B::kCSt, 0);
    bsc.advance_to(bsc.bit_time() + slot() - 1);
    EXPECT_TRUE(bsc.transactions().empty()) << "the address phase ends a bit time later than 9 bits";
    bsc.advance_to(bsc.bit_time() + slot());
    EXPECT_EQ(bsc.transactions().size(), 1u);
    const Time last_byte = bsc.bit_time() + 2 * slot();  // the START's bit, address, data
    EXPECT_EQ(status(last_byte) & (B::kSTa | B::kSDone), B::kSTa);
    EXPECT_EQ(status(last_byte + bsc.bit_time() - 1) & (B::kSTa | B::kSDone), B::kSTa);
    EXPECT_EQ(status(last_byte + bsc.bit_time()) & (B::kSTa | B::kSDone), B::kSDone);
}

// S.TXW (bit 2) asks for data only while the FIFO holds fewer bytes than the write still needs
// ("sufficient data" clears it): DLEN 3 with one byte queued wants more; with all three, not.
TEST_F(BscTiming, TxwClearsOnceTheFifoHoldsEveryByteStillNeeded) {
    bsc.write(B::kDlen, 3, 0);
    bsc.write(B::kFifo, 0x02, 0);
    bsc.write(B::kC, B::kCI2cen | B::kCSt, 0);
    EXPECT_EQ(status(10) & B::kSTxw, B::kSTxw);
    bsc.write(B::kFifo, 0x11, 20);
    bsc.write(B::kFifo, 0x22, 30);
    EXPECT_EQ(status(40) & B::kSTxw, 0u);
    // During the second data byte one byte is still needed and queued: TXW stays clear.
    EXPECT_EQ(status(2 * slot() + 10) & B::kSTxw, 0u);
}

// C.CLEAR (bits 5-4) written during a transfer aborts it: the byte in progress is not
// acknowledged, the controller sends STOP, S.ERR is set and DONE follows the STOP.
TEST_F(BscTiming, ClearDuringATransferAbortsIt) {
    bsc.write(B::kDlen, 3, 0);
    for (std::uint8_t b : {0x02, 0x11, 0x22}) bsc.write(B::kFifo, b, 0);
    bsc.write(B::kC, B::kCI2cen | B::kCSt, 0);
    const Time mid = slot() + slot() / 2;  // in the pointer byte
    bsc.write(B::kC, B::kCI2cen | B::kCClear, mid);
    EXPECT_EQ(status(mid + 1) & (B::kSTa | B::kSErr), B::kSTa | B::kSErr);
    EXPECT_EQ(status(mid + bsc.bit_time()) & (B::kSTa | B::kSDone | B::kSErr), B::kSDone | B::kSErr);
    EXPECT_EQ(events(), (std::vector<std::string>{"start 0x48 W ack", "stop"}));
    EXPECT_EQ(sensor_->reg(2), 0x00) << "the aborted bytes never reach the slave";
    EXPECT_EQ(status(10 * slot()) & B::kSTa, 0u);
}

}  // namespace
}  // namespace sorvel_sim
