// SPDX-License-Identifier: MIT
// The I2C operations in debug mode: every access is one trace line, and every transfer ends
// although no status bit ever shows.

#include <gtest/gtest.h>

#include <string>

#include "sorvel.h"
#include "support/capture.hpp"
#include "support/trace.hpp"

namespace {

using sorvel_test::hex;
using sorvel_test::rd;
using sorvel_test::rd_nb;
using sorvel_test::wr;
using sorvel_test::wr_nb;

// FIFO clear (a read-modify-write of C), status clear, data length.
std::string prepare(const char* dlen) {
    // In debug mode the read adds no bits to the write after it, so the value written back is
    // exactly 00000020. The length is the last step because it differs per transfer.
    return rd("20804000") + wr("20804000", "00000020") + wr_nb("20804004", "00000302") +
           wr_nb("20804008", dlen);
}

// Result decision without error bits (two doubled status reads), then the final bit set.
std::string finish() { return rd("20804004") + rd("20804004") + rd("20804000") + wr("20804000", "00000002"); }

// sorvel_delayMicroseconds in debug mode: the start read and one poll of the system timer.
std::string timer_wait() { return rd("20003008") + rd("20003004") + rd("20003008") + rd("20003004"); }

class I2cTrace : public sorvel_test::DebugTrace {
  protected:
    // Sets the divider to 0 so that the wait inside the combined transfers is zero. The divider
    // write prints a trace line of its own, which the local capture swallows. Call it before the
    // test opens its own capture.
    static void setByteTimeZero() {
        const sorvel_test::StdoutCapture quiet;
        sorvel_i2c_setClockDivider(0);
    }
};

TEST_F(I2cTrace, SetClockDividerWritesTheDividerOnce) {
    sorvel_test::StdoutCapture out;
    sorvel_i2c_setClockDivider(2500);
    // 2500 is 0x9C4. No read precedes the write, since the whole register is replaced.
    EXPECT_EQ(out.take(), wr("20804014", "000009C4"));
}

TEST_F(I2cTrace, SetSlaveAddressWritesTheAddressOnce) {
    sorvel_test::StdoutCapture out;
    sorvel_i2c_setSlaveAddress(0x48);
    EXPECT_EQ(out.take(), wr("2080400C", "00000048"));
}

TEST_F(I2cTrace, BeginHandsPinsTwoAndThreeToAlt0AndReadsTheDivider) {
    sorvel_test::StdoutCapture out;
    sorvel_i2c_begin();
    // Each pin has a three-bit function field: pin 2 starts at bit 6, pin 3 at bit 9. ALT0 is 4,
    // giving 4 << 6 = 0x100 and 4 << 9 = 0x800. The second write lacks 0x100 because a debug read
    // does not return what was written before.
    EXPECT_EQ(out.take(), rd("20200000") + wr("20200000", "00000100") + rd("20200000") +
                              wr("20200000", "00000800") + rd("20804014"));
}

TEST_F(I2cTrace, EndReturnsThePinsToInputOnly) {
    sorvel_test::StdoutCapture out;
    sorvel_i2c_end();
    // Input is function 0, so both writes are zero; each pin still gets its own read-modify-write.
    EXPECT_EQ(out.take(),
              rd("20200000") + wr("20200000", "00000000") + rd("20200000") + wr("20200000", "00000000"));
}

TEST_F(I2cTrace, BaudRateZeroChangesNothing) {
    sorvel_test::StdoutCapture out;
    sorvel_i2c_set_baudrate(0);
    EXPECT_EQ(out.take(), "");
}

TEST_F(I2cTrace, BaudRateWritesTheEvenDivider) {
    sorvel_test::StdoutCapture out;
    sorvel_i2c_set_baudrate(400000);  // 625 & 0xFFFE
    // Clearing the lowest bit turns 625 into 624, which is 0x270.
    EXPECT_EQ(out.take(), wr("20804014", "00000270"));
}

TEST_F(I2cTrace, WriteOfTwoBytesPrefillsStartsAndEndsAfterOnePoll) {
    const char data[] = {0x12, static_cast<char>(0xAB)};
    sorvel_test::StdoutCapture out;
    const uint8_t reason = sorvel_i2c_write(data, 2);
    const std::string trace = out.take();
    // Both bytes enter the FIFO before the start. 0xAB must appear as 000000AB: a sign-extended
    // char would print FFFFFFAB.
    EXPECT_EQ(trace, prepare("00000002") + wr_nb("20804010", "00000012") + wr_nb("20804010", "000000AB") +
                         wr_nb("20804000", "00008080") + rd_nb("20804004") + finish());
    EXPECT_EQ(reason, SORVEL_I2C_REASON_OK);
}

TEST_F(I2cTrace, WriteOfSeventeenBytesReportsTheByteNeverPlaced) {
    char data[17] = {};
    sorvel_test::StdoutCapture out;
    const uint8_t reason = sorvel_i2c_write(data, 17);
    out.take();
    // Sixteen bytes fill the FIFO before the start. The last needs a status bit showing room,
    // which never appears, so one byte is left over.
    EXPECT_EQ(reason, SORVEL_I2C_REASON_ERROR_DATA);
}

TEST_F(I2cTrace, ReadOfThreeBytesEndsAtTheFirstEmptyDrain) {
    char buf[3] = {'x', 'y', 'z'};
    sorvel_test::StdoutCapture out;
    const uint8_t reason = sorvel_i2c_read(buf, 3);
    const std::string trace = out.take();
    // The first status read is the completion poll, the second is the drain looking for received
    // data.
    EXPECT_EQ(trace, prepare("00000003") + wr_nb("20804000", "00008081") + rd_nb("20804004") +
                         rd_nb("20804004") + finish());
    EXPECT_EQ(reason, SORVEL_I2C_REASON_ERROR_DATA);
    EXPECT_EQ(std::string(buf, 3), "xyz");  // nothing was stored
}

TEST_F(I2cTrace, ReadOfNothingIsOk) {
    sorvel_test::StdoutCapture out;
    const uint8_t reason = sorvel_i2c_read(nullptr, 0);
    const std::string trace = out.take();
    // With no bytes wanted the drain does not look for data, so one status read follows the start
    // instead of two, and the null buffer is never used.
    EXPECT_EQ(trace, prepare("00000000") + wr_nb("20804000", "00008081") + rd_nb("20804004") + finish());
    EXPECT_EQ(reason, SORVEL_I2C_REASON_OK);
}

TEST_F(I2cTrace, ReadRegisterRsTracesBothHalves) {
    setByteTimeZero();  // the wait between the halves is 0 us
    char reg = 0x0F;
    char buf[2] = {};
    sorvel_test::StdoutCapture out;
    const uint8_t reason = sorvel_i2c_read_register_rs(&reg, buf, 2);
    const std::string trace = out.take();
    const std::string before_polling = prepare("00000001") + wr_nb("20804000", "00008000") +
                                       wr_nb("20804010", "0000000F") + wr_nb("20804000", "00008080");
    // The prefix is compared first, so a failure tells whether the setup or the polling part
    // differs.
    EXPECT_EQ(trace.substr(0, before_polling.size()), before_polling);
    // The second half sets a new length and starts the read without clearing the FIFO or status
    // again.
    EXPECT_EQ(trace, before_polling + rd_nb("20804004") + wr_nb("20804008", "00000002") +
                         wr_nb("20804000", "00008081") + timer_wait() + rd_nb("20804004") +
                         rd_nb("20804004") + finish());
    EXPECT_EQ(reason, SORVEL_I2C_REASON_ERROR_DATA);
}

TEST_F(I2cTrace, WriteReadRsWithoutCommandsMakesNoFifoWrite) {
    setByteTimeZero();
    char buf[1] = {};
    sorvel_test::StdoutCapture out;
    const uint8_t reason = sorvel_i2c_write_read_rs(nullptr, 0, buf, 0);
    const std::string trace = out.take();
    // Unlike the register read, no separate 00008000 write comes before the start.
    EXPECT_EQ(trace, prepare("00000000") + wr_nb("20804000", "00008080") + rd_nb("20804004") +
                         wr_nb("20804008", "00000000") + wr_nb("20804000", "00008081") + timer_wait() +
                         rd_nb("20804004") + finish());
    EXPECT_EQ(reason, SORVEL_I2C_REASON_OK);
}

TEST_F(I2cTrace, WriteReadRsPlacesUpToSixteenCommands) {
    setByteTimeZero();
    char cmds[16];
    for (int i = 0; i < 16; ++i) {
        // The values 0xE0 to 0xEF are distinct, so they prove the order, and all have the top bit
        // set, so sign extension would show.
        cmds[i] = static_cast<char>(0xE0 + i);
    }
    char buf[1] = {};
    sorvel_test::StdoutCapture out;
    sorvel_i2c_write_read_rs(cmds, 16, buf, 0);
    const std::string trace = out.take();
    std::string fifo;
    for (std::uint32_t i = 0; i < 16; ++i) {
        fifo += wr_nb("20804010", hex(0xE0U + i));
    }
    const std::string expected = prepare("00000010") + fifo + wr_nb("20804000", "00008080");
    EXPECT_EQ(trace.substr(0, expected.size()), expected);
}

// The commands are queued before the start, and the FIFO holds 16: more would announce bytes that
// never come and the transfer would never end. Such a call returns at once, touching nothing.
TEST_F(I2cTrace, WriteReadRsWithMoreThanSixteenCommandsMakesNoAccess) {
    char cmds[20] = {};
    char buf[1] = {};
    // 17 is the first count refused, 20 is the array's full size, and the largest value would
    // expose a count that wraps or turns negative.
    for (const uint32_t n : {17u, 20u, 0xFFFFFFFFu}) {
        sorvel_test::StdoutCapture out;
        EXPECT_EQ(sorvel_i2c_write_read_rs(cmds, n, buf, 1), SORVEL_I2C_REASON_ERROR_DATA) << n;
        EXPECT_EQ(out.take(), "") << n;
    }
}

}  // namespace
