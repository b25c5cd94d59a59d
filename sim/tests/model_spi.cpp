// SPDX-License-Identifier: MIT
// SPI0 model and its peripherals, driven directly through the Device interface and back doors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sorvel_sim/clock.hpp"
#include "sorvel_sim/devices/spi_devices.hpp"
#include "sorvel_sim/diagnostics.hpp"
#include "sorvel_sim/models/spi.hpp"

namespace sorvel_sim {
namespace {

using namespace spi0;

// Plays the part of a program that polls SPI0. The fixture's rd() and wr() access the model at the
// current virtual time and then move the clock on, so a polling loop is itself what lets a byte
// finish. The transfer helpers are built on these two, while tests of exact timing pass their own
// times straight to the model. Loopback peripherals show what was sent and how a line was
// selected; an EEPROM and an ADC replace them at the end. Uses that the model does not cover are
// read back from the shared diagnostics channel.
constexpr Time kAccessCost = kMicrosecond;  // what the bus charges per access by default

/// The unmodelled uses reported since the last take, by their label (the text's first word, as
/// "CS.DMAEN" or "DLEN"), in report order; the channel is emptied.
std::vector<std::string> unmodelled_labels() {
    std::vector<std::string> out;
    for (const Diagnostic& d : diagnostics().take()) {
        // The label ends at the first space or colon; a text with neither is kept whole, since
        // substr() then runs to the end.
        if (d.kind == DiagnosticKind::unmodelled) out.push_back(d.text.substr(0, d.text.find_first_of(" :")));
    }
    return out;
}

// A program's view of the block: every access costs kAccessCost of virtual time, as on the bus.
class SpiModelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        set_now(0);
        // The channel is shared between tests, and several of them require it to be empty or to
        // hold an exact count.
        diagnostics().clear();
        // The SoC's SPI0 as the board starts: a loopback on every line.
        for (unsigned cs = 0; cs < kChipSelects; ++cs) spi.attach(cs, std::make_unique<SpiLoopback>());
    }

    // The value is the one at the start of the access; the cost is added afterwards. A byte that
    // finishes during this microsecond shows up in the next read.
    std::uint32_t rd(std::uint32_t word) {
        const std::uint32_t v = spi.read(word, now());
        advance(kAccessCost);
        return v;
    }
    void wr(std::uint32_t word, std::uint32_t value) {
        spi.write(word, value, now());
        advance(kAccessCost);
    }
    // Costs two accesses. Bits outside the mask keep the value read, and the FIFO clear bits read
    // as 0, so a later call does not clear the FIFOs again by accident.
    void set_bits(std::uint32_t value, std::uint32_t mask) { wr(kCs, (rd(kCs) & ~mask) | (value & mask)); }
    // The status as of now, without moving time.
    std::uint32_t status_at(Time t) { return spi.read(kCs, t); }

    void begin() {
        wr(kCs, 0);
        wr(kCs, kCsClear);
    }

    // The library's polled transfers, step for step.
    void transfernb(const std::vector<std::uint8_t>& tbuf, std::vector<std::uint8_t>& rbuf) {
        const auto len = static_cast<std::uint32_t>(tbuf.size());
        rbuf.assign(len, 0);
        // Both FIFOs are emptied before TA is set, otherwise a byte left from earlier would be
        // taken as the first answer.
        set_bits(kCsClear, kCsClear);
        set_bits(kCsTa, kCsTa);
        std::uint32_t tx = 0;
        std::uint32_t rx = 0;
        // Filling and draining alternate until both counts reach len. Filling alone would stall on
        // a transfer longer than the FIFOs, because a full RX FIFO stops the shifter.
        while (tx < len || rx < len) {
            while ((rd(kCs) & kCsTxd) && tx < len) {
                wr(kFifo, tbuf[tx++]);
            }
            while ((rd(kCs) & kCsRxd) && rx < len) {
                rbuf[rx++] = static_cast<std::uint8_t>(rd(kFifo));
            }
        }
        // TA may be dropped only after DONE, because clearing it aborts a byte still in the
        // shifter.
        wait_done();
        set_bits(0, kCsTa);
    }
    std::uint8_t transfer(std::uint8_t value) {
        set_bits(kCsClear, kCsClear);
        set_bits(kCsTa, kCsTa);
        // The body is empty because the read itself moves time on.
        while (!(rd(kCs) & kCsTxd)) {
        }
        wr(kFifo, value);
        wait_done();
        const auto ret = static_cast<std::uint8_t>(rd(kFifo));
        set_bits(0, kCsTa);
        return ret;
    }
    // Each poll costs 1 us, so the limit is about one second of virtual time. The assertion leaves
    // this helper alone, not the calling test, and it requires the void return type.
    void wait_done() {
        for (int polls = 0; !(rd(kCs) & kCsDone); ++polls) {
            ASSERT_LT(polls, 1000000) << "DONE never set";
        }
    }

    Spi0Model spi;
};

// ---- registers ---------------------------------------------------------------------------------

TEST_F(SpiModelTest, RegisterSetAndNames) {
    // Indexed by word number, so the order is that of the registers.
    const char* names[] = {"CS", "FIFO", "CLK", "DLEN", "LTOH", "DC"};
    for (std::uint32_t w = 0; w < kRegisterCount; ++w) {
        EXPECT_TRUE(spi.has_register(w));
        EXPECT_STREQ(spi.register_name(w), names[w]);
    }
    EXPECT_FALSE(spi.has_register(6));
    EXPECT_FALSE(spi.has_register(kBlockWords - 1));
    EXPECT_STREQ(spi.register_name(6), "?");
    EXPECT_STREQ(spi.name(), "spi0");
}

TEST_F(SpiModelTest, PowerOnValues) {
    EXPECT_EQ(rd(kCs), kCsRen | kCsTxd);  // idle: TX FIFO has space, no DONE without TA
    EXPECT_EQ(rd(kClk), 0u);
    EXPECT_EQ(rd(kDlen), 0u);
    EXPECT_EQ(rd(kLtoh), 0x1u);
    EXPECT_EQ(rd(kDc), 0x30201020u);
    EXPECT_EQ(spi.effective_divider(), 65536u);
    EXPECT_FALSE(spi.last_chip_select().has_value());
}

TEST_F(SpiModelTest, ClearBitsEmptyTheirFifoAndReadZero) {
    struct Case {
        std::uint32_t clear;
        bool tx_emptied;
        bool rx_emptied;
    };
    const Case cases[] = {
        {0, false, false}, {kCsClearTx, true, false}, {kCsClearRx, false, true}, {kCsClear, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clear);
        spi.reset();
        spi.set_byte_time_override(10 * kMicrosecond);
        wr(kCs, kCsTa);
        wr(kFifo, 0x11);             // shifted at once
        // Longer than the 10 us byte time, so 0x11 has arrived. The next three writes take 3 us in
        // all, so 0x22 is still shifting while the other two wait, which gives the levels 1 and 2
        // asserted below.
        advance(20 * kMicrosecond);  // ... and received
        wr(kFifo, 0x22);             // in the shifter
        wr(kFifo, 0x33);             // waiting in TX
        wr(kFifo, 0x44);
        ASSERT_EQ(spi.rx_level(), 1u);
        ASSERT_EQ(spi.tx_level(), 2u);
        // TA is kept set, so the write tests the clear bits by themselves and does not abort the
        // byte being shifted.
        wr(kCs, kCsTa | c.clear);
        EXPECT_EQ(spi.tx_level(), c.tx_emptied ? 0u : 2u);
        EXPECT_EQ(spi.rx_level(), c.rx_emptied ? 0u : 1u);
        EXPECT_EQ(rd(kCs) & kCsClear, 0u);
        EXPECT_EQ(spi.cs_register() & kCsClear, 0u);
    }
}

// CDIV rounded down to even, 0 meaning 65536: 1 rounds to 0, the slowest (not the fastest, 2).
TEST_F(SpiModelTest, ClockDividerStoredAsWrittenAndRoundedForTiming) {
    struct Case {
        std::uint32_t written;
        std::uint32_t stored;
        std::uint32_t divider;
    };
    // The register keeps the low 16 bits as written, so 0x12340100 is stored as 0x0100, while the
    // rounding affects the timing alone: 3 is read back as 3 but divides by 2.
    const Case cases[] = {{0, 0, 65536},
                          {1, 1, 65536},
                          {2, 2, 2},
                          {3, 3, 2},
                          {64, 64, 64},
                          {65535, 65535, 65534},
                          {0x12340100, 0x0100, 256}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        wr(kClk, c.written);
        EXPECT_EQ(rd(kClk), c.stored);
        EXPECT_EQ(spi.clock_divider(), c.stored);
        EXPECT_EQ(spi.effective_divider(), c.divider);
        // 9 SCLK periods per byte (8 bits and the idle clock), 4 ns per core clock
        EXPECT_EQ(spi.byte_time(), 9 * 4 * static_cast<Time>(c.divider));
        EXPECT_EQ(spi.sclk_hz(), 250000000u / c.divider);
    }
    spi.set_byte_time_override(123);
    EXPECT_EQ(spi.byte_time(), 123u);
    // Without the override the time is again derived from CLK, whose last written divider is 256.
    spi.set_byte_time_override(std::nullopt);
    EXPECT_EQ(spi.byte_time(), 9 * 4 * 256u);
}

TEST_F(SpiModelTest, ModeChipSelectAndPolarityStored) {
    for (std::uint32_t mode = 0; mode < 4; ++mode) {
        for (std::uint32_t cs = 0; cs < 3; ++cs) {
            SCOPED_TRACE(mode * 10 + cs);
            const std::uint32_t pol = (0x5u << cs) & 0x7;
            wr(kCs, cs | (mode << kCsModeShift) | (pol << kCsCspolShift));
            EXPECT_EQ(spi.data_mode(), mode);
            EXPECT_EQ(spi.chip_select_field(), cs);
            EXPECT_EQ(spi.cs_polarity_bits(), pol);
            // TXD and RXD are status bits mixed into the same register and are masked out before
            // the settings are compared.
            EXPECT_EQ(rd(kCs) & ~(kCsTxd | kCsRxd), cs | (mode << kCsModeShift) | (pol << kCsCspolShift));

            // The peripheral is told the settings of its line when it is selected.
            wr(kCs, rd(kCs) | kCsTa);
            const auto* lb = static_cast<SpiLoopback*>(spi.target(cs));
            EXPECT_EQ(lb->settings().mode, mode);
            EXPECT_EQ(lb->settings().cs_active_high, ((pol >> cs) & 1u) != 0);
            EXPECT_EQ(lb->settings().sclk_hz, spi.sclk_hz());
            // TA has to fall before the next round, so that the line is selected afresh and
            // receives the new settings.
            wr(kCs, rd(kCs) & ~kCsTa);
        }
    }
}

TEST_F(SpiModelTest, ReservedBitsReadZero) {
    // TA is left out so that writing all the other bits does not start a transfer.
    wr(kCs, 0xFFFFFFFF & ~kCsTa);
    EXPECT_EQ(rd(kCs) & 0xFC000000, 0u);
    EXPECT_EQ(spi.cs_register(), kCsStored & ~kCsTa);
}

// ---- transfer timing ---------------------------------------------------------------------------

// A polled byte takes 9 SCLK periods: 8 bits and one idle clock.
TEST_F(SpiModelTest, ByteCompletesAfterNineClockPeriods) {
    wr(kClk, 64);  // 2.304 us per byte
    begin();
    wr(kCs, kCsTa);
    // With TA set and nothing to send, DONE is already 1, so it can be seen to fall and rise again
    // around the byte.
    EXPECT_EQ(status_at(now()) & (kCsDone | kCsTxd | kCsRxd), kCsDone | kCsTxd);

    const Time t0 = now();
    wr(kFifo, 0xA5);
    const Time bt = spi.byte_time();
    ASSERT_EQ(bt, 2304u);
    // One nanosecond before the end neither flag is up; at the exact end both are. The boundary
    // belongs to the finished byte.
    EXPECT_EQ(status_at(t0 + bt - 1) & (kCsDone | kCsRxd), 0u);
    EXPECT_TRUE(spi.byte_in_flight());
    EXPECT_EQ(status_at(t0 + bt) & (kCsDone | kCsRxd), kCsDone | kCsRxd);
    // Moves the clock to the time the model has already been shown, before rd() uses the clock
    // again.
    set_now(t0 + bt);
    EXPECT_EQ(rd(kFifo), 0xA5u);
    EXPECT_EQ(rd(kCs) & kCsRxd, 0u);
    EXPECT_EQ(spi.bytes_exchanged(), 1u);
    EXPECT_EQ(spi.bytes_exchanged(0), 1u);
}

TEST_F(SpiModelTest, BytesShiftBackToBack) {
    spi.set_byte_time_override(10 * kMicrosecond);
    wr(kCs, kCsTa);
    const Time t0 = now();
    for (std::uint8_t b : {1, 2, 3, 4}) {
        // The shared start time makes the ends predictable: the first byte starts at once and the
        // others follow without a gap, at 10, 20, 30 and 40 us.
        spi.write(kFifo, b, t0);  // all at the same instant
    }
    struct Probe {
        Time at;
        std::size_t received;
        bool done;
    };
    const Probe probes[] = {
        {9999, 0, false}, {10000, 1, false}, {29999, 2, false}, {39999, 3, false}, {40000, 4, true}};
    for (const Probe& p : probes) {
        SCOPED_TRACE(p.at);
        const std::uint32_t s = status_at(t0 + p.at);
        // Must come after status_at(), which is what advances the model to the probe time.
        EXPECT_EQ(spi.rx_level(), p.received);
        EXPECT_EQ((s & kCsDone) != 0, p.done);
        EXPECT_EQ((s & kCsRxd) != 0, p.received > 0);
    }
    for (std::uint32_t b = 1; b <= 4; ++b) {
        EXPECT_EQ(spi.read(kFifo, t0 + 40000), b);
    }
}

TEST_F(SpiModelTest, ByteWrittenAfterIdleStartsAtWriteTime) {
    spi.set_byte_time_override(10 * kMicrosecond);
    wr(kCs, kCsTa);
    spi.write(kFifo, 1, 0);
    spi.write(kFifo, 2, 100 * kMicrosecond);  // shifter idle since 10 us
    // If the second byte had been timed from the end of the first it would be finished long before
    // this. It starts at 100 us, so it is pending at 109 and done at 110.
    EXPECT_EQ(spi.read(kCs, 109 * kMicrosecond) & kCsDone, 0u);
    EXPECT_NE(spi.read(kCs, 110 * kMicrosecond) & kCsDone, 0u);
}

TEST_F(SpiModelTest, TxFifoHoldsSixtyFourBytesBesidesTheShifter) {
    // A byte lasts 1 ms and all the writes share one time t, so nothing leaves the shifter while
    // the FIFO is being filled.
    spi.set_byte_time_override(kMillisecond);
    wr(kCs, kCsTa);
    const Time t = now();
    int accepted = 0;
    while (spi.read(kCs, t) & kCsTxd) {
        spi.write(kFifo, static_cast<std::uint32_t>(accepted), t);
        ++accepted;
        ASSERT_LT(accepted, 1000);
    }
    EXPECT_EQ(accepted, 65);  // one went straight into the shifter
    EXPECT_EQ(spi.tx_level(), kFifoDepth);
    // Written although TXD is clear, which has to be reported as an overflow.
    spi.write(kFifo, 0xEE, t);
    EXPECT_EQ(diagnostics().count(DiagnosticKind::fifo_overflow), 1u);
    EXPECT_EQ(spi.read(kCs, t) & kCsDone, 0u);
}

TEST_F(SpiModelTest, FullRxFifoStallsTheShifter) {
    // At 100 ns a byte finishes well within one 1 us access, so the RX FIFO fills while TX stays
    // nearly empty.
    spi.set_byte_time_override(kMicrosecond / 10);
    wr(kCs, kCsTa);
    for (std::uint32_t i = 0; i < kFifoDepth + 5; ++i) {
        ASSERT_NE(rd(kCs) & kCsTxd, 0u);
        wr(kFifo, i);
    }
    advance(kMillisecond);
    std::uint32_t s = rd(kCs);
    EXPECT_EQ(spi.rx_level(), kFifoDepth);
    // Of the 69 bytes 64 are received and 5 wait. A stalled byte stays in the TX FIFO and is not
    // held in the shifter, so all five count here.
    EXPECT_EQ(spi.tx_level(), 5u);
    EXPECT_EQ(spi.bytes_exchanged(), kFifoDepth);
    // Counts the times the shifter came to a stop, not the bytes held back: one stop with five
    // bytes waiting is 1.
    EXPECT_EQ(spi.rx_stalls(), 1u);
    EXPECT_EQ(s & (kCsRxf | kCsRxr | kCsRxd | kCsDone), kCsRxf | kCsRxr | kCsRxd);

    // One read makes room for exactly one more byte, which then completes after one byte time.
    EXPECT_EQ(rd(kFifo), 0u);
    advance(kMillisecond);
    s = rd(kCs);
    EXPECT_EQ(spi.rx_level(), kFifoDepth);
    EXPECT_EQ(spi.tx_level(), 4u);
    // The byte that used the freed place filled the FIFO again, which is a second stop.
    EXPECT_EQ(spi.rx_stalls(), 2u);

    // Draining everything lets the rest through, in order, and the transfer finishes.
    for (std::uint32_t i = 1; i < kFifoDepth + 5; ++i) {
        while (!(rd(kCs) & kCsRxd)) {
        }
        ASSERT_EQ(rd(kFifo), i);
    }
    EXPECT_NE(rd(kCs) & kCsDone, 0u);
    EXPECT_EQ(spi.bytes_exchanged(), kFifoDepth + 5);
}

TEST_F(SpiModelTest, RxNeedsReadingAtThreeQuarters) {
    // With no byte time a written byte is received at once, so the RX level equals the number of
    // writes.
    spi.set_byte_time_override(0);
    wr(kCs, kCsTa);
    for (std::uint32_t i = 0; i < 47; ++i) {
        wr(kFifo, i);
    }
    EXPECT_EQ(rd(kCs) & (kCsRxr | kCsRxf), 0u);
    // The 48th byte reaches three quarters of the 64 places and raises RXR, with RXF still clear.
    wr(kFifo, 47);
    EXPECT_EQ(rd(kCs) & (kCsRxr | kCsRxf), kCsRxr);
}

TEST_F(SpiModelTest, NeverDoneFault) {
    spi.set_never_done(true);
    spi.set_byte_time_override(kMicrosecond);
    wr(kCs, kCsTa);
    wr(kFifo, 0x5A);
    advance(kMillisecond);
    const std::uint32_t s = rd(kCs);
    EXPECT_EQ(s & kCsDone, 0u);
    EXPECT_NE(s & kCsRxd, 0u);  // the byte itself still arrives
    spi.set_never_done(false);
    // The fault hides the DONE bit and nothing else: the transfer did finish, so the bit appears
    // without any new byte.
    EXPECT_NE(rd(kCs) & kCsDone, 0u);
}

// An idle shifter is not enough for DONE; it shows while TA is set and disappears with it.
TEST_F(SpiModelTest, DoneNeedsTransferActive) {
    spi.set_byte_time_override(0);
    EXPECT_EQ(rd(kCs) & kCsDone, 0u);
    wr(kCs, kCsTa);
    EXPECT_NE(rd(kCs) & kCsDone, 0u);
    wr(kCs, 0);
    EXPECT_EQ(rd(kCs) & kCsDone, 0u);
}

// ---- chip select and peripherals ---------------------------------------------------------------

TEST_F(SpiModelTest, TransferActiveSelectsTheLineOfTheCsField) {
    for (unsigned cs = 0; cs < 3; ++cs) {
        SCOPED_TRACE(cs);
        // Written with TA clear, the field merely stores which line the next transfer will use.
        wr(kCs, cs);
        const auto* lb = static_cast<SpiLoopback*>(spi.target(cs));
        EXPECT_FALSE(lb->selected());
        wr(kCs, cs | kCsTa);
        EXPECT_TRUE(lb->selected());
        for (unsigned other = 0; other < 3; ++other) {
            if (other != cs) {
                EXPECT_FALSE(static_cast<SpiLoopback*>(spi.target(other))->selected());
            }
        }
        EXPECT_EQ(spi.last_chip_select(), cs);
        wr(kCs, cs);
        EXPECT_FALSE(lb->selected());
        EXPECT_EQ(lb->selections(), 1u);
    }
    // Each of the three rounds raised TA once, and that is what is counted, even though no byte
    // was sent.
    EXPECT_EQ(spi.transfers(), 3u);
}

TEST_F(SpiModelTest, LoopbackExchangeOnEveryLine) {
    wr(kClk, 32);
    for (unsigned cs = 0; cs < 3; ++cs) {
        SCOPED_TRACE(cs);
        wr(kCs, cs);
        // 150 bytes exceed the 64 places of either FIFO, so the transfer succeeds only if sending
        // and receiving are interleaved.
        std::vector<std::uint8_t> tbuf(150);
        for (std::size_t i = 0; i < tbuf.size(); ++i) {
            // Adding cs makes the data differ from line to line; the cast wraps values above 255.
            tbuf[i] = static_cast<std::uint8_t>(i * 7 + cs);
        }
        std::vector<std::uint8_t> rbuf;
        transfernb(tbuf, rbuf);
        EXPECT_EQ(rbuf, tbuf);
        EXPECT_EQ(spi.bytes_exchanged(cs), tbuf.size());
        EXPECT_EQ(transfer(0x80 | cs), 0x80 | cs);
    }
    // Each line exchanged 150 bytes in the block transfer and one in the single transfer.
    EXPECT_EQ(spi.bytes_exchanged(), 3 * 151u);
}

TEST_F(SpiModelTest, SlowClockMakesTheProgramWait) {
    // 65536 divider: 2.1 ms per byte, far slower than the 1 us per access.
    std::vector<std::uint8_t> rbuf;
    const Time t0 = now();
    transfernb({0x12, 0x34}, rbuf);
    EXPECT_EQ(rbuf, (std::vector<std::uint8_t>{0x12, 0x34}));
    // A lower bound, since the register accesses around the two bytes add time of their own.
    EXPECT_GE(now() - t0, 2 * spi.byte_time());
}

TEST_F(SpiModelTest, ChangingCsFieldMidTransferMovesTheSelection) {
    wr(kCs, kCsTa);
    wr(kCs, kCsTa | 2);
    EXPECT_FALSE(static_cast<SpiLoopback*>(spi.target(0))->selected());
    EXPECT_TRUE(static_cast<SpiLoopback*>(spi.target(2))->selected());
}

TEST_F(SpiModelTest, ClearingTaAbortsTheByteInTheShifter) {
    spi.set_byte_time_override(10 * kMicrosecond);
    wr(kCs, kCsTa);
    wr(kFifo, 1);
    // TA falls 1 us into a 10 us byte. The wait that follows is long enough for the byte to have
    // arrived if it had not been dropped.
    wr(kCs, 0);
    advance(kMillisecond);
    EXPECT_EQ(spi.aborted_bytes(), 1u);
    EXPECT_EQ(spi.bytes_exchanged(), 0u);
    EXPECT_EQ(rd(kCs) & kCsRxd, 0u);
}

TEST_F(SpiModelTest, AttachReplacesAndUnconnectedLineReadsHigh) {
    // attach() hands ownership of the previous peripheral back to the caller, and a null argument
    // leaves the line unconnected.
    auto old = spi.attach(1, nullptr);
    ASSERT_NE(old, nullptr);
    EXPECT_STREQ(old->kind(), "loopback");
    EXPECT_EQ(spi.target(1), nullptr);
    EXPECT_EQ(spi.target(3), nullptr);
    wr(kCs, 1);
    // Nothing drives the input, so it reads as ones. The byte is still clocked and counted.
    EXPECT_EQ(transfer(0x00), 0xFF);
    EXPECT_EQ(spi.bytes_exchanged(1), 1u);

    auto eeprom = std::make_unique<SpiEeprom>();
    // Kept for the comparison below, because the unique_ptr is empty after the move.
    SpiTarget* raw = eeprom.get();
    EXPECT_EQ(spi.attach(1, std::move(eeprom)), nullptr);
    EXPECT_EQ(spi.target(1), raw);
    auto refused = spi.attach(3, std::make_unique<SpiAdc>());
    EXPECT_NE(refused, nullptr);  // handed back, not taken
}

TEST_F(SpiModelTest, ResetKeepsPeripheralsAttached) {
    SpiTarget* p0 = spi.target(0);
    wr(kClk, 8);
    // Leaves a selected line, a mode, an unmodelled bit and, with the next write, a byte under
    // way, so that the reset has something of each to undo.
    wr(kCs, kCsTa | kCsDmaen | (3 << kCsModeShift));
    wr(kFifo, 1);
    spi.set_never_done(true);
    spi.reset();
    EXPECT_EQ(spi.target(0), p0);
    EXPECT_FALSE(static_cast<SpiLoopback*>(p0)->selected());
    // REN is part of the power-on value, so it is what remains after the reset.
    EXPECT_EQ(spi.cs_register(), kCsRen);
    EXPECT_EQ(spi.clock_divider(), 0u);
    EXPECT_EQ(spi.tx_level() + spi.rx_level(), 0u);
    EXPECT_EQ(unmodelled_labels(), (std::vector<std::string>{"CS.DMAEN"}));  // reported as it happened
    EXPECT_EQ(spi.bytes_exchanged(), 0u);
    EXPECT_EQ(spi.transfers(), 0u);
    EXPECT_TRUE(spi.never_done());  // back-door settings survive
}

TEST_F(SpiModelTest, AttachDuringTransferMovesTheSelection) {
    wr(kCs, kCsTa);
    // No CS write takes place: attaching while TA is set must itself deselect the old peripheral
    // and select the new one. Holding the returned pointer keeps the old one alive for the check.
    auto old = spi.attach(0, std::make_unique<SpiLoopback>());
    EXPECT_FALSE(static_cast<SpiLoopback*>(old.get())->selected());
    EXPECT_TRUE(static_cast<SpiLoopback*>(spi.target(0))->selected());
}

// ---- unmodelled use ----------------------------------------------------------------------------

TEST_F(SpiModelTest, LibraryStyleUseIsFullyModelled) {
    begin();
    wr(kClk, 64);
    // The mask 0xC covers the two mode bits, so the chip select and polarity fields are left as
    // they were.
    set_bits(3 << kCsModeShift, 0xC);
    set_bits(1, kCsCs);
    set_bits(1u << (kCsCspolShift + 1), 1u << (kCsCspolShift + 1));
    EXPECT_EQ(transfer(0x42), 0x42);
    EXPECT_TRUE(diagnostics().empty()) << diagnostics().summary();
}

TEST_F(SpiModelTest, UnmodelledCsBitsAreReported) {
    struct Case {
        std::uint32_t bit;
        const char* label;
    };
    const Case cases[] = {{kCsRen, "CS.REN"},    {kCsLen, "CS.LEN"},   {kCsDmaen, "CS.DMAEN"},
                          {kCsIntd, "CS.INTD"},  {kCsIntr, "CS.INTR"}, {kCsAdcs, "CS.ADCS"},
                          {kCsCspol, "CS.CSPOL"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        spi.reset();
        // REN is set at power-on, so it has to be cleared first for its case to be a change from 0
        // to 1. Clearing bits must not be reported.
        wr(kCs, 0);
        EXPECT_TRUE(diagnostics().empty()) << diagnostics().summary();
        wr(kCs, c.bit);
        // entries() leaves the reports in the channel, so the label check below can still take
        // them, and taking them makes the channel empty for the next case.
        const auto reports = diagnostics().entries();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].kind, DiagnosticKind::unmodelled);
        EXPECT_EQ(reports[0].word, kCs);
        EXPECT_EQ(unmodelled_labels(), (std::vector<std::string>{c.label}));
        EXPECT_EQ(rd(kCs) & c.bit, c.bit);  // stored all the same
    }
}

// CS.CSPOL (bit 6), the common polarity, is approximate: the lines follow CSPOL0/CSPOL1 alone
// (CE0 active low here, inactive while TA is 0), and a write of the bit says so on the channel.
TEST_F(SpiModelTest, TheCommonChipSelectPolarityIsReportedAsApproximate) {
    wr(kCs, kCsCspol);
    const auto reports = diagnostics().take();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].kind, DiagnosticKind::unmodelled);
    EXPECT_NE(reports[0].text.find("approximate: the chip-select lines follow CSPOL0/CSPOL1 alone"),
              std::string::npos)
        << reports[0].text;
    EXPECT_TRUE(spi.line_level(SpiLine::ce0, now())) << "inactive while TA is 0";
    wr(kCs, kCsCspol | kCsTa);
    // CSPOL is set but CSPOL0 is clear, so the line still goes low when active.
    EXPECT_FALSE(spi.line_level(SpiLine::ce0, now())) << "active at CSPOL0's level";
    wr(kCs, kCsCspol);
    EXPECT_TRUE(spi.line_level(SpiLine::ce0, now()));
    EXPECT_TRUE(diagnostics().empty()) << "reported when the bit is set, once";
}

TEST_F(SpiModelTest, UnmodelledRegistersAndFifoUseAreReported) {
    // DLEN keeps 16 bits, so 0x12345 reads back as 0x2345.
    wr(kDlen, 0x12345);
    wr(kLtoh, 0x2);
    wr(kDc, 0x01020304);
    // Without TA the byte is reported and does not enter the TX FIFO, whose level stays 0.
    wr(kFifo, 0x99);  // TA clear
    EXPECT_EQ(rd(kDlen), 0x2345u);
    EXPECT_EQ(rd(kLtoh), 0x2u);
    EXPECT_EQ(rd(kDc), 0x01020304u);
    EXPECT_EQ(spi.tx_level(), 0u);
    std::vector<std::string> labels = unmodelled_labels();
    // Sorted so that the comparison does not depend on the order of the reports.
    std::sort(labels.begin(), labels.end());
    EXPECT_EQ(labels, (std::vector<std::string>{"DC", "DLEN", "FIFO-write-with-TA-clear", "LTOH"}));
    EXPECT_TRUE(diagnostics().empty()) << "taken";
    // CS field 3 (reserved; programs use it for "no chip select") is modelled: a transfer that
    // drives no line. It is no guest error.
    wr(kCs, kCsTa | 3);
    EXPECT_EQ(spi.last_chip_select(), 3u);
    EXPECT_TRUE(spi.line_level(SpiLine::ce0, now()) && spi.line_level(SpiLine::ce1, now())) << "both idle";
    EXPECT_TRUE(diagnostics().empty()) << diagnostics().summary();
}

TEST_F(SpiModelTest, EmptyRxFifoReadCounted) {
    wr(kCs, kCsTa);
    // The read gives 0, the same as a received zero byte, so the underflow report is what tells
    // the two apart.
    EXPECT_EQ(rd(kFifo), 0u);
    EXPECT_EQ(diagnostics().count(DiagnosticKind::fifo_underflow), 1u);
}

// ---- peripherals behind SPI0 ------------------------------------------------------------------

TEST_F(SpiModelTest, EepromThroughPolledTransfers) {
    auto owned = std::make_unique<SpiEeprom>();
    // Taken before ownership moves to the model; the reference stays valid while the EEPROM is
    // attached.
    SpiEeprom& rom = *owned;
    spi.attach(1, std::move(owned));
    begin();
    wr(kClk, 128);
    set_bits(1, kCsCs);
    std::vector<std::uint8_t> rbuf;
    // Write enable has to be a transfer of its own, because the EEPROM acts on it when its line is
    // released. The write after it holds the address 0x0300 and two data bytes.
    transfernb({SpiEeprom::kWren}, rbuf);
    transfernb({SpiEeprom::kWrite, 0x03, 0x00, 0xC3, 0x3C}, rbuf);
    for (int polls = 0;; ++polls) {
        transfernb({SpiEeprom::kRdsr, 0}, rbuf);
        // The first byte comes in while the opcode goes out, so the status is in the second. WIP
        // stays set until the write has finished, and the polling supplies the virtual time it
        // needs.
        if ((rbuf[1] & SpiEeprom::kStatusWip) == 0) {
            break;
        }
        ASSERT_LT(polls, 100000);
    }
    EXPECT_EQ(rom.memory()[0x0300], 0xC3);
    EXPECT_EQ(rom.memory()[0x0301], 0x3C);
    transfernb({SpiEeprom::kRead, 0x03, 0x00, 0, 0}, rbuf);
    // The opcode and the two address bytes each bring in an idle 0xFF before the data begins.
    EXPECT_EQ(rbuf, (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xC3, 0x3C}));
    EXPECT_EQ(spi.last_chip_select(), 1u);
    EXPECT_EQ(spi.bytes_exchanged(0), 0u);
}

TEST_F(SpiModelTest, AdcThroughPolledTransfers) {
    auto owned = std::make_unique<SpiAdc>();
    SpiAdc& adc = *owned;
    spi.attach(0, std::move(owned));
    begin();
    wr(kClk, 256);
    for (unsigned ch = 0; ch < SpiAdc::kChannels; ++ch) {
        adc.set_channel(ch, static_cast<std::uint16_t>(100 * ch + 7));
    }
    for (unsigned ch = 0; ch < SpiAdc::kChannels; ++ch) {
        SCOPED_TRACE(ch);
        std::vector<std::uint8_t> rbuf;
        // The second byte carries the channel in bits 4 to 6 under a set top bit: channel 3 sends
        // 0xB0. The zero byte at the end only clocks out the rest of the answer.
        transfernb({0x01, static_cast<std::uint8_t>(0x80 | ch << 4), 0x00}, rbuf);
        // The result has 10 bits, two from the second byte and eight from the third. Channel 3
        // holds 307, which is 0x133, and arrives as 1 and 0x33.
        EXPECT_EQ(((rbuf[1] & 0x03) << 8) | rbuf[2], 100 * ch + 7);
    }
    // One transfer is one conversion; setting the channel values beforehand must not count.
    EXPECT_EQ(adc.conversions(), SpiAdc::kChannels);
}

}  // namespace
}  // namespace sorvel_sim
