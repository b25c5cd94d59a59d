// SPDX-License-Identifier: MIT
// The SPI0 operations in debug mode: every register access is one trace line, every transfer ends
// although no status bit ever shows, and the trace of a transfer is that of an always-ready device.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "sorvel.h"
#include "support/capture.hpp"
#include "support/trace.hpp"

namespace {

// Physical addresses as a debug-mode sorvel_init() leaves them in the block pointers.
constexpr const char* kFsel0 = "20200000";
constexpr const char* kFsel1 = "20200004";
constexpr const char* kCs = "20204000";
constexpr const char* kFifo = "20204004";
constexpr const char* kClk = "20204008";

using sorvel_test::hex;
using sorvel_test::rd;
using sorvel_test::rd_nb;
using sorvel_test::wr;
using sorvel_test::wr_nb;

// Every transfer starts with two read-modify-writes of CS (FIFO clear, then TA; the reads give 0)
// and ends with a third one that clears TA.
std::string start() { return rd(kCs) + wr(kCs, "00000030") + rd(kCs) + wr(kCs, "00000080"); }
std::string finish() { return rd(kCs) + wr(kCs, "00000000"); }

// sorvel_spi_transfernb against a device that always shows TXD, RXD and DONE: the send phase
// writes every byte, then ends on the count; the receive phase reads every byte (0), then ends on
// the count; one done poll.
std::string always_ready_transfernb(const std::vector<std::uint8_t>& bytes) {
    std::string s = start();
    if (!bytes.empty()) {
        for (const std::uint8_t b : bytes) {
            s += rd(kCs) + wr_nb(kFifo, hex(b));
        }
        s += rd(kCs);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            s += rd(kCs) + rd_nb(kFifo);
        }
        s += rd(kCs);
    }
    return s + rd_nb(kCs) + finish();
}

// sorvel_spi_writenb: per byte the TXD wait, the byte, and a drain that ends at its first read.
std::string always_ready_writenb(const std::vector<std::uint8_t>& bytes) {
    std::string s = start();
    for (const std::uint8_t b : bytes) {
        s += rd(kCs) + wr_nb(kFifo, hex(b)) + rd(kCs);
    }
    return s + rd_nb(kCs) + finish();
}

class SpiTrace : public sorvel_test::DebugTrace {};

// ---- configuration ----------------------------------------------------------------------------

TEST_F(SpiTrace, BeginHandsTheFivePinsToAlt0ThenResetsCsAndClearsTheFifos) {
    sorvel_test::StdoutCapture out;
    sorvel_spi_begin();
    const std::string expected = rd(kFsel0) + wr(kFsel0, "00800000") +  // GPIO 7
                                 rd(kFsel0) + wr(kFsel0, "04000000") +  // GPIO 8
                                 rd(kFsel0) + wr(kFsel0, "20000000") +  // GPIO 9
                                 rd(kFsel1) + wr(kFsel1, "00000004") +  // GPIO 10
                                 rd(kFsel1) + wr(kFsel1, "00000020") +  // GPIO 11
                                 wr(kCs, "00000000") + wr_nb(kCs, "00000030");
    const std::string text = out.take();
    EXPECT_EQ(text, expected);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 12);
}

TEST_F(SpiTrace, EndReturnsTheFivePinsToInputAndTouchesNoSpiRegister) {
    sorvel_test::StdoutCapture out;
    sorvel_spi_end();
    const std::string expected = rd(kFsel0) + wr(kFsel0, "00000000") + rd(kFsel0) + wr(kFsel0, "00000000") +
                                 rd(kFsel0) + wr(kFsel0, "00000000") + rd(kFsel1) + wr(kFsel1, "00000000") +
                                 rd(kFsel1) + wr(kFsel1, "00000000");
    const std::string text = out.take();
    EXPECT_EQ(text, expected);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 10);
    EXPECT_EQ(text.find("202040"), std::string::npos);
}

TEST_F(SpiTrace, SetBitOrderPrintsNothing) {
    sorvel_test::StdoutCapture out;
    for (const int order : {SORVEL_SPI_BIT_ORDER_LSBFIRST, SORVEL_SPI_BIT_ORDER_MSBFIRST, 2, 255}) {
        sorvel_spi_setBitOrder(static_cast<std::uint8_t>(order));
    }
    EXPECT_EQ(out.take(), "");
}

struct SetterCase {
    const char* what;
    void (*call)();
    std::string trace;
};

void PrintTo(const SetterCase& c, std::ostream* os) { *os << c.what; }

class SpiTraceSetter : public SpiTrace, public ::testing::WithParamInterface<SetterCase> {};

TEST_P(SpiTraceSetter, PrintsItsAccesses) {
    sorvel_test::StdoutCapture out;
    GetParam().call();
    EXPECT_EQ(out.take(), GetParam().trace);
}

INSTANTIATE_TEST_SUITE_P(
    Setters, SpiTraceSetter,
    ::testing::Values(
        // The whole 16-bit divider, zero-extended, by one doubled store without a read.
        SetterCase{"ClockDividerFFFF", [] { sorvel_spi_setClockDivider(0xFFFF); }, wr(kClk, "0000FFFF")},
        SetterCase{"ClockDividerZero", [] { sorvel_spi_setClockDivider(0); }, wr(kClk, "00000000")},
        // Mode 5 keeps its low two bits: the field of mode 1.
        SetterCase{"DataMode5", [] { sorvel_spi_setDataMode(5); }, rd(kCs) + wr(kCs, "00000004")},
        SetterCase{"DataMode3", [] { sorvel_spi_setDataMode(3); }, rd(kCs) + wr(kCs, "0000000C")},
        SetterCase{"ChipSelect6", [] { sorvel_spi_chipSelect(6); }, rd(kCs) + wr(kCs, "00000002")},
        SetterCase{"Polarity1High", [] { sorvel_spi_setChipSelectPolarity(1, 1); },
                   rd(kCs) + wr(kCs, "00400000")},
        // cs 11 puts the bit at 32: no bit changes, the value read (0) is written back.
        SetterCase{"Polarity11", [] { sorvel_spi_setChipSelectPolarity(11, 1); },
                   rd(kCs) + wr(kCs, "00000000")}),
    [](const ::testing::TestParamInfo<SetterCase>& info) { return std::string(info.param.what); });

// ---- transfers --------------------------------------------------------------------------------

TEST_F(SpiTrace, TransfernbOfTwoBytesShowsTheAlwaysReadySequenceAndReceivesZeros) {
    char tbuf[2] = {'\x5A', '\xA5'};
    char rbuf[2] = {'\x11', '\x22'};
    sorvel_test::StdoutCapture out;
    sorvel_spi_transfernb(tbuf, rbuf, 2);
    // Spelled out: status, byte, status, byte, status | status, read, status, read, status | done.
    const std::string expected = start() + rd(kCs) + wr_nb(kFifo, "0000005A") + rd(kCs) +
                                 wr_nb(kFifo, "000000A5") + rd(kCs) + rd(kCs) + rd_nb(kFifo) + rd(kCs) +
                                 rd_nb(kFifo) + rd(kCs) + rd_nb(kCs) + finish();
    EXPECT_EQ(out.take(), expected);
    EXPECT_EQ(rbuf[0], 0);
    EXPECT_EQ(rbuf[1], 0);
    EXPECT_EQ(tbuf[0], '\x5A');
    EXPECT_EQ(tbuf[1], '\xA5');
}

class SpiTraceLength : public SpiTrace, public ::testing::WithParamInterface<std::uint32_t> {
  protected:
    static std::vector<std::uint8_t> pattern(std::uint32_t len) {
        std::vector<std::uint8_t> p(len);
        for (std::uint32_t i = 0; i < len; ++i) {
            p[i] = static_cast<std::uint8_t>(0xFF - 3 * i);  // high bytes first: no sign extension
        }
        return p;
    }
};

TEST_P(SpiTraceLength, TransfernbEndsWithEveryByteSentAndZerosReceived) {
    const std::vector<std::uint8_t> bytes = pattern(GetParam());
    std::vector<char> tbuf(bytes.begin(), bytes.end());
    std::vector<char> rbuf(bytes.size() + 1, '\x77');
    sorvel_test::StdoutCapture out;
    sorvel_spi_transfernb(tbuf.data(), rbuf.data(), GetParam());
    EXPECT_EQ(out.take(), always_ready_transfernb(bytes));
    EXPECT_EQ(std::vector<char>(rbuf.begin(), rbuf.end() - 1), std::vector<char>(bytes.size(), 0));
    EXPECT_EQ(rbuf.back(), '\x77');  // not one byte beyond len
}

TEST_P(SpiTraceLength, TransfernInPlaceHasTheSameTraceAndLeavesZeros) {
    const std::vector<std::uint8_t> bytes = pattern(GetParam());
    std::vector<char> buf(bytes.begin(), bytes.end());
    sorvel_test::StdoutCapture out;
    sorvel_spi_transfern(buf.data(), GetParam());
    EXPECT_EQ(out.take(), always_ready_transfernb(bytes));
    EXPECT_EQ(buf, std::vector<char>(bytes.size(), 0));
}

TEST_P(SpiTraceLength, WritenbDrainsOnceAfterEveryByte) {
    const std::vector<std::uint8_t> bytes = pattern(GetParam());
    std::vector<char> tbuf(bytes.begin(), bytes.end());
    sorvel_test::StdoutCapture out;
    sorvel_spi_writenb(tbuf.data(), GetParam());
    EXPECT_EQ(out.take(), always_ready_writenb(bytes));
}

INSTANTIATE_TEST_SUITE_P(Lengths, SpiTraceLength, ::testing::Values(0u, 1u, 2u, 64u, 65u, 300u),
                         [](const ::testing::TestParamInfo<std::uint32_t>& info) {
                             return "length_" + std::to_string(info.param);
                         });

TEST_F(SpiTrace, WritenbOfTwoBytesSpelledOut) {
    char tbuf[2] = {'\x01', '\xFF'};
    sorvel_test::StdoutCapture out;
    sorvel_spi_writenb(tbuf, 2);
    EXPECT_EQ(out.take(), start() + rd(kCs) + wr_nb(kFifo, "00000001") + rd(kCs) + rd(kCs) +
                              wr_nb(kFifo, "000000FF") + rd(kCs) + rd_nb(kCs) + finish());
}

TEST_F(SpiTrace, TransferSendsOneByteReadsOneAndReturnsZero) {
    sorvel_test::StdoutCapture out;
    const std::uint8_t got = sorvel_spi_transfer(0xC3);
    EXPECT_EQ(out.take(),
              start() + rd(kCs) + wr_nb(kFifo, "000000C3") + rd_nb(kCs) + rd_nb(kFifo) + finish());
    EXPECT_EQ(got, 0);
}

TEST_F(SpiTrace, AnyNonZeroDebugValueTraces) {
    sorvel_set_debug(2);
    sorvel_test::StdoutCapture out;
    sorvel_spi_setDataMode(1);
    EXPECT_EQ(out.take(), rd(kCs) + wr(kCs, "00000004"));
    sorvel_set_debug(1);
}

}  // namespace
