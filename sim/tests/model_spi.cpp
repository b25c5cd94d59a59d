// SPDX-License-Identifier: MIT
// SPI0 model and its peripherals, driven directly through the Device interface and back doors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "models/spi.hpp"
#include "models/spi_devices.hpp"
#include "sorvel_sim/clock.hpp"

namespace sorvel_sim {
namespace {

using namespace spi0;

constexpr Time kAccessCost = kMicrosecond;  // what the bus charges per access by default

// A program's view of the block: every access costs kAccessCost of virtual time, as on the bus.
class SpiModelTest : public ::testing::Test {
  protected:
    void SetUp() override { set_now(0); }

    std::uint32_t rd(std::uint32_t word) {
        const std::uint32_t v = spi.read(word, now());
        advance(kAccessCost);
        return v;
    }
    void wr(std::uint32_t word, std::uint32_t value) {
        spi.write(word, value, now());
        advance(kAccessCost);
    }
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
        set_bits(kCsClear, kCsClear);
        set_bits(kCsTa, kCsTa);
        std::uint32_t tx = 0;
        std::uint32_t rx = 0;
        while (tx < len || rx < len) {
            while ((rd(kCs) & kCsTxd) && tx < len) {
                wr(kFifo, tbuf[tx++]);
            }
            while ((rd(kCs) & kCsRxd) && rx < len) {
                rbuf[rx++] = static_cast<std::uint8_t>(rd(kFifo));
            }
        }
        wait_done();
        set_bits(0, kCsTa);
    }
    std::uint8_t transfer(std::uint8_t value) {
        set_bits(kCsClear, kCsClear);
        set_bits(kCsTa, kCsTa);
        while (!(rd(kCs) & kCsTxd)) {
        }
        wr(kFifo, value);
        wait_done();
        const auto ret = static_cast<std::uint8_t>(rd(kFifo));
        set_bits(0, kCsTa);
        return ret;
    }
    void wait_done() {
        for (int polls = 0; !(rd(kCs) & kCsDone); ++polls) {
            ASSERT_LT(polls, 1000000) << "DONE never set";
        }
    }

    Spi0Model spi;
};

// ---- registers ---------------------------------------------------------------------------------

TEST_F(SpiModelTest, RegisterSetAndNames) {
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
        advance(20 * kMicrosecond);  // ... and received
        wr(kFifo, 0x22);             // in the shifter
        wr(kFifo, 0x33);             // waiting in TX
        wr(kFifo, 0x44);
        ASSERT_EQ(spi.rx_level(), 1u);
        ASSERT_EQ(spi.tx_level(), 2u);
        wr(kCs, kCsTa | c.clear);
        EXPECT_EQ(spi.tx_level(), c.tx_emptied ? 0u : 2u);
        EXPECT_EQ(spi.rx_level(), c.rx_emptied ? 0u : 1u);
        EXPECT_EQ(rd(kCs) & kCsClear, 0u);
        EXPECT_EQ(spi.cs_register() & kCsClear, 0u);
    }
}

TEST_F(SpiModelTest, ClockDividerStoredAsWrittenAndRoundedForTiming) {
    struct Case {
        std::uint32_t written;
        std::uint32_t stored;
        std::uint32_t divider;
    };
    const Case cases[] = {{0, 0, 65536},
                          {1, 1, 2},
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
        EXPECT_EQ(spi.byte_time(), 8 * 4 * static_cast<Time>(c.divider));  // 4 ns per core clock
        EXPECT_EQ(spi.sclk_hz(), 250000000u / c.divider);
    }
    spi.set_byte_time_override(123);
    EXPECT_EQ(spi.byte_time(), 123u);
    spi.set_byte_time_override(std::nullopt);
    EXPECT_EQ(spi.byte_time(), 8 * 4 * 256u);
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
            EXPECT_EQ(rd(kCs) & ~(kCsTxd | kCsRxd), cs | (mode << kCsModeShift) | (pol << kCsCspolShift));

            // The peripheral is told the settings of its line when it is selected.
            wr(kCs, rd(kCs) | kCsTa);
            const auto* lb = static_cast<SpiLoopback*>(spi.peripheral(cs));
            EXPECT_EQ(lb->settings().mode, mode);
            EXPECT_EQ(lb->settings().cs_active_high, ((pol >> cs) & 1u) != 0);
            EXPECT_EQ(lb->settings().sclk_hz, spi.sclk_hz());
            wr(kCs, rd(kCs) & ~kCsTa);
        }
    }
}

TEST_F(SpiModelTest, ReservedBitsReadZero) {
    wr(kCs, 0xFFFFFFFF & ~kCsTa);
    EXPECT_EQ(rd(kCs) & 0xFC000000, 0u);
    EXPECT_EQ(spi.cs_register(), kCsStored & ~kCsTa);
}

// ---- transfer timing ---------------------------------------------------------------------------

TEST_F(SpiModelTest, ByteCompletesAfterEightBitTimes) {
    wr(kClk, 64);  // 2.048 us per byte
    begin();
    wr(kCs, kCsTa);
    EXPECT_EQ(status_at(now()) & (kCsDone | kCsTxd | kCsRxd), kCsDone | kCsTxd);

    const Time t0 = now();
    wr(kFifo, 0xA5);
    const Time bt = spi.byte_time();
    ASSERT_EQ(bt, 2048u);
    EXPECT_EQ(status_at(t0 + bt - 1) & (kCsDone | kCsRxd), 0u);
    EXPECT_TRUE(spi.byte_in_flight());
    EXPECT_EQ(status_at(t0 + bt) & (kCsDone | kCsRxd), kCsDone | kCsRxd);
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
    EXPECT_EQ(spi.read(kCs, 109 * kMicrosecond) & kCsDone, 0u);
    EXPECT_NE(spi.read(kCs, 110 * kMicrosecond) & kCsDone, 0u);
}

TEST_F(SpiModelTest, TxFifoHoldsSixtyFourBytesBesidesTheShifter) {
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
    spi.write(kFifo, 0xEE, t);
    EXPECT_EQ(spi.tx_overflows(), 1u);
    EXPECT_EQ(spi.read(kCs, t) & kCsDone, 0u);
}

TEST_F(SpiModelTest, FullRxFifoStallsTheShifter) {
    spi.set_byte_time_override(kMicrosecond / 10);
    wr(kCs, kCsTa);
    for (std::uint32_t i = 0; i < kFifoDepth + 5; ++i) {
        ASSERT_NE(rd(kCs) & kCsTxd, 0u);
        wr(kFifo, i);
    }
    advance(kMillisecond);
    std::uint32_t s = rd(kCs);
    EXPECT_EQ(spi.rx_level(), kFifoDepth);
    EXPECT_EQ(spi.tx_level(), 5u);
    EXPECT_EQ(spi.bytes_exchanged(), kFifoDepth);
    EXPECT_EQ(spi.rx_stalls(), 1u);
    EXPECT_EQ(s & (kCsRxf | kCsRxr | kCsRxd | kCsDone), kCsRxf | kCsRxr | kCsRxd);

    // One read makes room for exactly one more byte, which then completes after one byte time.
    EXPECT_EQ(rd(kFifo), 0u);
    advance(kMillisecond);
    s = rd(kCs);
    EXPECT_EQ(spi.rx_level(), kFifoDepth);
    EXPECT_EQ(spi.tx_level(), 4u);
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
    spi.set_byte_time_override(0);
    wr(kCs, kCsTa);
    for (std::uint32_t i = 0; i < 47; ++i) {
        wr(kFifo, i);
    }
    EXPECT_EQ(rd(kCs) & (kCsRxr | kCsRxf), 0u);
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
    EXPECT_NE(rd(kCs) & kCsDone, 0u);
}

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
        wr(kCs, cs);
        const auto* lb = static_cast<SpiLoopback*>(spi.peripheral(cs));
        EXPECT_FALSE(lb->selected());
        wr(kCs, cs | kCsTa);
        EXPECT_TRUE(lb->selected());
        for (unsigned other = 0; other < 3; ++other) {
            if (other != cs) {
                EXPECT_FALSE(static_cast<SpiLoopback*>(spi.peripheral(other))->selected());
            }
        }
        EXPECT_EQ(spi.last_chip_select(), cs);
        wr(kCs, cs);
        EXPECT_FALSE(lb->selected());
        EXPECT_EQ(lb->selections(), 1u);
    }
    EXPECT_EQ(spi.transfers(), 3u);
}

TEST_F(SpiModelTest, LoopbackExchangeOnEveryLine) {
    wr(kClk, 32);
    for (unsigned cs = 0; cs < 3; ++cs) {
        SCOPED_TRACE(cs);
        wr(kCs, cs);
        std::vector<std::uint8_t> tbuf(150);
        for (std::size_t i = 0; i < tbuf.size(); ++i) {
            tbuf[i] = static_cast<std::uint8_t>(i * 7 + cs);
        }
        std::vector<std::uint8_t> rbuf;
        transfernb(tbuf, rbuf);
        EXPECT_EQ(rbuf, tbuf);
        EXPECT_EQ(spi.bytes_exchanged(cs), tbuf.size());
        EXPECT_EQ(transfer(0x80 | cs), 0x80 | cs);
    }
    EXPECT_EQ(spi.bytes_exchanged(), 3 * 151u);
}

TEST_F(SpiModelTest, SlowClockMakesTheProgramWait) {
    // 65536 divider: 2.1 ms per byte, far slower than the 1 us per access.
    std::vector<std::uint8_t> rbuf;
    const Time t0 = now();
    transfernb({0x12, 0x34}, rbuf);
    EXPECT_EQ(rbuf, (std::vector<std::uint8_t>{0x12, 0x34}));
    EXPECT_GE(now() - t0, 2 * spi.byte_time());
}

TEST_F(SpiModelTest, ChangingCsFieldMidTransferMovesTheSelection) {
    wr(kCs, kCsTa);
    wr(kCs, kCsTa | 2);
    EXPECT_FALSE(static_cast<SpiLoopback*>(spi.peripheral(0))->selected());
    EXPECT_TRUE(static_cast<SpiLoopback*>(spi.peripheral(2))->selected());
}

TEST_F(SpiModelTest, ClearingTaAbortsTheByteInTheShifter) {
    spi.set_byte_time_override(10 * kMicrosecond);
    wr(kCs, kCsTa);
    wr(kFifo, 1);
    wr(kCs, 0);
    advance(kMillisecond);
    EXPECT_EQ(spi.aborted_bytes(), 1u);
    EXPECT_EQ(spi.bytes_exchanged(), 0u);
    EXPECT_EQ(rd(kCs) & kCsRxd, 0u);
}

TEST_F(SpiModelTest, AttachReplacesAndUnconnectedLineReadsHigh) {
    auto old = spi.attach(1, nullptr);
    ASSERT_NE(old, nullptr);
    EXPECT_STREQ(old->kind(), "loopback");
    EXPECT_EQ(spi.peripheral(1), nullptr);
    EXPECT_EQ(spi.peripheral(3), nullptr);
    wr(kCs, 1);
    EXPECT_EQ(transfer(0x00), 0xFF);
    EXPECT_EQ(spi.bytes_exchanged(1), 1u);

    auto eeprom = std::make_unique<SpiEeprom>();
    SpiPeripheral* raw = eeprom.get();
    EXPECT_EQ(spi.attach(1, std::move(eeprom)), nullptr);
    EXPECT_EQ(spi.peripheral(1), raw);
    auto refused = spi.attach(3, std::make_unique<SpiAdc>());
    EXPECT_NE(refused, nullptr);  // handed back, not taken
}

TEST_F(SpiModelTest, ResetKeepsPeripheralsAttached) {
    SpiPeripheral* p0 = spi.peripheral(0);
    wr(kClk, 8);
    wr(kCs, kCsTa | kCsDmaen | (3 << kCsModeShift));
    wr(kFifo, 1);
    spi.set_never_done(true);
    spi.reset();
    EXPECT_EQ(spi.peripheral(0), p0);
    EXPECT_FALSE(static_cast<SpiLoopback*>(p0)->selected());
    EXPECT_EQ(spi.cs_register(), kCsRen);
    EXPECT_EQ(spi.clock_divider(), 0u);
    EXPECT_EQ(spi.tx_level() + spi.rx_level(), 0u);
    EXPECT_EQ(spi.unmodelled_uses(), 0u);
    EXPECT_EQ(spi.bytes_exchanged(), 0u);
    EXPECT_EQ(spi.transfers(), 0u);
    EXPECT_TRUE(spi.never_done());  // back-door settings survive
    spi.set_never_done(false);
}

TEST_F(SpiModelTest, AttachDuringTransferMovesTheSelection) {
    wr(kCs, kCsTa);
    auto old = spi.attach(0, std::make_unique<SpiLoopback>());
    EXPECT_FALSE(static_cast<SpiLoopback*>(old.get())->selected());
    EXPECT_TRUE(static_cast<SpiLoopback*>(spi.peripheral(0))->selected());
}

// ---- unmodelled use ----------------------------------------------------------------------------

TEST_F(SpiModelTest, LibraryStyleUseIsFullyModelled) {
    begin();
    wr(kClk, 64);
    set_bits(3 << kCsModeShift, 0xC);
    set_bits(1, kCsCs);
    set_bits(1u << (kCsCspolShift + 1), 1u << (kCsCspolShift + 1));
    EXPECT_EQ(transfer(0x42), 0x42);
    EXPECT_EQ(spi.unmodelled_uses(), 0u);
    EXPECT_EQ(spi.unmodelled_report(), "");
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
        wr(kCs, 0);
        EXPECT_EQ(spi.unmodelled_uses(), 0u);
        wr(kCs, c.bit);
        EXPECT_TRUE(spi.unmodelled_use(SpiUnmodelled::kCsBits));
        EXPECT_EQ(spi.unmodelled_cs_bits(), c.bit);
        EXPECT_EQ(spi.unmodelled_report(), c.label);
        EXPECT_EQ(rd(kCs) & c.bit, c.bit);  // stored all the same
    }
}

TEST_F(SpiModelTest, UnmodelledRegistersAndFifoUseAreReported) {
    wr(kDlen, 0x12345);
    wr(kLtoh, 0x2);
    wr(kDc, 0x01020304);
    wr(kFifo, 0x99);  // TA clear
    EXPECT_EQ(rd(kDlen), 0x2345u);
    EXPECT_EQ(rd(kLtoh), 0x2u);
    EXPECT_EQ(rd(kDc), 0x01020304u);
    EXPECT_EQ(spi.tx_level(), 0u);
    EXPECT_EQ(spi.unmodelled_report(), "FIFO-write-with-TA-clear DLEN LTOH DC");
    wr(kCs, kCsTa | 3);
    EXPECT_TRUE(spi.unmodelled_use(SpiUnmodelled::kReservedChipSelect));
    spi.clear_unmodelled_uses();
    EXPECT_EQ(spi.unmodelled_uses(), 0u);
}

TEST_F(SpiModelTest, EmptyRxFifoReadCounted) {
    wr(kCs, kCsTa);
    EXPECT_EQ(rd(kFifo), 0u);
    EXPECT_EQ(spi.rx_underflows(), 1u);
}

// ---- EEPROM ------------------------------------------------------------------------------------

class SpiEepromTest : public ::testing::Test {
  protected:
    void SetUp() override { set_now(0); }

    std::vector<std::uint8_t> frame(const std::vector<std::uint8_t>& mosi) {
        std::vector<std::uint8_t> miso;
        rom.select(true);
        for (std::uint8_t b : mosi) {
            miso.push_back(rom.transfer(b));
        }
        rom.select(false);
        return miso;
    }
    void wren() { frame({SpiEeprom::kWren}); }
    std::uint8_t rdsr() { return frame({SpiEeprom::kRdsr, 0})[1]; }
    std::vector<std::uint8_t> read(std::uint16_t addr, std::size_t n) {
        std::vector<std::uint8_t> cmd = {SpiEeprom::kRead, static_cast<std::uint8_t>(addr >> 8),
                                         static_cast<std::uint8_t>(addr)};
        cmd.resize(3 + n, 0);
        auto miso = frame(cmd);
        return {miso.begin() + 3, miso.end()};
    }
    void write(std::uint16_t addr, const std::vector<std::uint8_t>& data) {
        std::vector<std::uint8_t> cmd = {SpiEeprom::kWrite, static_cast<std::uint8_t>(addr >> 8),
                                         static_cast<std::uint8_t>(addr)};
        cmd.insert(cmd.end(), data.begin(), data.end());
        frame(cmd);
    }
    void finish_cycle() { advance(rom.write_cycle_time()); }

    SpiEeprom rom;
};

TEST_F(SpiEepromTest, FreshPartIsErasedAndIdle) {
    EXPECT_EQ(rom.memory().size(), 32768u);
    EXPECT_EQ(rom.page_size(), 64u);
    EXPECT_EQ(rdsr(), 0u);
    EXPECT_EQ(read(0, 4), (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_STREQ(rom.kind(), "eeprom");
}

TEST_F(SpiEepromTest, ReadReturnsContentsAndWrapsAtTheEnd) {
    rom.memory()[0x1234] = 0xAB;
    rom.memory()[0x1235] = 0xCD;
    rom.memory()[0x7FFF] = 0x11;
    rom.memory()[0] = 0x22;
    EXPECT_EQ(read(0x1234, 2), (std::vector<std::uint8_t>{0xAB, 0xCD}));
    EXPECT_EQ(read(0x7FFF, 2), (std::vector<std::uint8_t>{0x11, 0x22}));
    EXPECT_EQ(read(0x9234, 1), (std::vector<std::uint8_t>{0xAB}));  // A15 ignored on a 32 KiB part
    // Only data bytes drive MISO.
    EXPECT_EQ(frame({SpiEeprom::kRead, 0x12, 0x34, 0})[0], 0xFF);
}

TEST_F(SpiEepromTest, WriteNeedsWriteEnable) {
    write(0x0100, {1, 2, 3});
    EXPECT_EQ(rom.memory()[0x0100], 0xFF);
    EXPECT_EQ(rdsr(), 0u);
    EXPECT_EQ(rom.write_cycles(), 0u);
    EXPECT_EQ(rom.ignored_instructions(), 1u);

    wren();
    EXPECT_EQ(rdsr(), SpiEeprom::kStatusWel);
    frame({SpiEeprom::kWrdi});
    EXPECT_EQ(rdsr(), 0u);
    write(0x0100, {1, 2, 3});
    EXPECT_EQ(rom.memory()[0x0100], 0xFF);
}

TEST_F(SpiEepromTest, WriteCycleSetsWipThenClearsWel) {
    wren();
    const Time t0 = now();
    write(0x0200, {0x10, 0x20});
    EXPECT_EQ(rdsr(), SpiEeprom::kStatusWip | SpiEeprom::kStatusWel);
    EXPECT_TRUE(rom.write_in_progress());
    // During the cycle only RDSR is answered.
    EXPECT_EQ(read(0x0200, 1), (std::vector<std::uint8_t>{0xFF}));
    wren();
    set_now(t0 + 5 * kMillisecond - 1);
    EXPECT_EQ(rdsr() & SpiEeprom::kStatusWip, SpiEeprom::kStatusWip);
    set_now(t0 + 5 * kMillisecond);
    EXPECT_EQ(rdsr(), 0u);  // WEL is gone: the WREN above was ignored
    EXPECT_EQ(read(0x0200, 2), (std::vector<std::uint8_t>{0x10, 0x20}));
    EXPECT_EQ(rom.write_cycles(), 1u);

    // A second write needs a new WREN.
    write(0x0200, {0x99});
    EXPECT_EQ(rom.memory()[0x0200], 0x10);
}

TEST_F(SpiEepromTest, RdsrRepeatsWhileClocked) {
    wren();
    auto miso = frame({SpiEeprom::kRdsr, 0, 0, 0});
    EXPECT_EQ(miso, (std::vector<std::uint8_t>{0xFF, 2, 2, 2}));
}

TEST_F(SpiEepromTest, PageWriteWrapsWithinThePage) {
    struct Case {
        std::uint16_t addr;
        std::size_t count;
    };
    const Case cases[] = {{0x003E, 4}, {0x0440, 64}, {0x0450, 66}, {0x7FC0, 130}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.addr);
        std::fill(rom.memory().begin(), rom.memory().end(), 0xFF);
        std::vector<std::uint8_t> data(c.count);
        for (std::size_t i = 0; i < c.count; ++i) {
            data[i] = static_cast<std::uint8_t>(i + 1);
        }
        wren();
        write(c.addr, data);
        finish_cycle();
        std::vector<std::uint8_t> expect(rom.memory().size(), 0xFF);
        const std::size_t base = c.addr & ~std::size_t{63};
        for (std::size_t i = 0; i < c.count; ++i) {
            expect[base + ((c.addr + i) & 63)] = data[i];
        }
        EXPECT_TRUE(std::equal(expect.begin(), expect.end(), rom.memory().begin()));
        EXPECT_EQ(rdsr(), 0u);
    }
}

TEST_F(SpiEepromTest, WriteWithoutDataStartsNoCycle) {
    wren();
    frame({SpiEeprom::kWrite, 0x00, 0x10});
    EXPECT_EQ(rdsr(), SpiEeprom::kStatusWel);
    EXPECT_EQ(rom.write_cycles(), 0u);
}

TEST_F(SpiEepromTest, StatusWriteAndBlockProtection) {
    struct Case {
        std::uint8_t bp;
        std::uint16_t first_protected;  // 0x8000: none
    };
    const Case cases[] = {{0, 0x8000}, {1, 0x6000}, {2, 0x4000}, {3, 0x0000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bp);
        rom.reset();
        wren();
        frame({SpiEeprom::kWrsr, static_cast<std::uint8_t>(c.bp << 2 | 0x70)});  // bits 4-6 not writable
        EXPECT_EQ(rdsr(), SpiEeprom::kStatusWip | SpiEeprom::kStatusWel | (c.bp << 2));
        finish_cycle();
        EXPECT_EQ(rdsr(), c.bp << 2);
        for (std::uint16_t addr : {0x0000, 0x3FC0, 0x4000, 0x5FC0, 0x6000, 0x7FC0}) {
            SCOPED_TRACE(addr);
            rom.memory()[addr] = 0x00;
            wren();
            write(addr, {0x5A});
            finish_cycle();
            EXPECT_EQ(rom.memory()[addr], addr >= c.first_protected ? 0x00 : 0x5A);
            frame({SpiEeprom::kWrdi});
        }
    }
    // WRSR needs WEL too.
    rom.reset();
    frame({SpiEeprom::kWrsr, 0x00});
    EXPECT_EQ(rdsr(), 3 << 2);
}

TEST_F(SpiEepromTest, ResetKeepsContentsAndProtection) {
    rom.memory()[5] = 0x42;
    wren();
    rom.reset();
    EXPECT_EQ(rdsr(), 0u);
    EXPECT_EQ(read(5, 1), (std::vector<std::uint8_t>{0x42}));
}

// ---- peripherals behind SPI0 ------------------------------------------------------------------

TEST_F(SpiModelTest, EepromThroughPolledTransfers) {
    auto owned = std::make_unique<SpiEeprom>();
    SpiEeprom& rom = *owned;
    spi.attach(1, std::move(owned));
    begin();
    wr(kClk, 128);
    set_bits(1, kCsCs);
    std::vector<std::uint8_t> rbuf;
    transfernb({SpiEeprom::kWren}, rbuf);
    transfernb({SpiEeprom::kWrite, 0x03, 0x00, 0xC3, 0x3C}, rbuf);
    for (int polls = 0;; ++polls) {
        transfernb({SpiEeprom::kRdsr, 0}, rbuf);
        if ((rbuf[1] & SpiEeprom::kStatusWip) == 0) {
            break;
        }
        ASSERT_LT(polls, 100000);
    }
    EXPECT_EQ(rom.memory()[0x0300], 0xC3);
    EXPECT_EQ(rom.memory()[0x0301], 0x3C);
    transfernb({SpiEeprom::kRead, 0x03, 0x00, 0, 0}, rbuf);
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
        transfernb({0x01, static_cast<std::uint8_t>(0x80 | ch << 4), 0x00}, rbuf);
        EXPECT_EQ(((rbuf[1] & 0x03) << 8) | rbuf[2], 100 * ch + 7);
    }
    EXPECT_EQ(adc.conversions(), SpiAdc::kChannels);
}

// ---- ADC ---------------------------------------------------------------------------------------

class SpiAdcTest : public ::testing::Test {
  protected:
    std::vector<std::uint8_t> frame(const std::vector<std::uint8_t>& mosi) {
        std::vector<std::uint8_t> miso;
        adc.select(true);
        for (std::uint8_t b : mosi) {
            miso.push_back(adc.transfer(b));
        }
        adc.select(false);
        return miso;
    }
    // The usual 3-byte conversion.
    std::uint16_t convert(bool single, unsigned code) {
        const auto miso = frame({0x01, static_cast<std::uint8_t>((single ? 0x80 : 0) | code << 4), 0x00});
        EXPECT_EQ(miso[1] & 0x04, 0) << "null bit";
        return static_cast<std::uint16_t>(((miso[1] & 0x03) << 8) | miso[2]);
    }

    SpiAdc adc;
};

TEST_F(SpiAdcTest, SingleEndedChannels) {
    const std::uint16_t values[SpiAdc::kChannels] = {0, 1, 512, 1023, 0x155, 0x2AA, 77, 900};
    for (unsigned ch = 0; ch < SpiAdc::kChannels; ++ch) {
        adc.set_channel(ch, values[ch]);
    }
    for (unsigned ch = 0; ch < SpiAdc::kChannels; ++ch) {
        EXPECT_EQ(convert(true, ch), values[ch]) << "channel " << ch;
    }
    EXPECT_EQ(adc.conversions(), SpiAdc::kChannels);
    EXPECT_STREQ(adc.kind(), "adc");
}

TEST_F(SpiAdcTest, DifferentialPairs) {
    const std::uint16_t values[SpiAdc::kChannels] = {600, 200, 10, 30, 1023, 0, 500, 500};
    for (unsigned ch = 0; ch < SpiAdc::kChannels; ++ch) {
        adc.set_channel(ch, values[ch]);
    }
    struct Case {
        unsigned code;
        std::uint16_t expect;
    };
    // Code 2p+s: IN+ = CH(2p+s), IN- = CH(2p+1-s); negative differences read 0.
    const Case cases[] = {{0, 400}, {1, 0}, {2, 0}, {3, 20}, {4, 1023}, {5, 0}, {6, 0}, {7, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(convert(false, c.code), c.expect) << "code " << c.code;
    }
}

TEST_F(SpiAdcTest, StartBitMayComeAnywhere) {
    adc.set_channel(5, 0x2C9);
    // Bit stream: `lead` zeros, start, SGL=1, D2..D0 = 101, then zeros. Result bits follow at fixed
    // offsets from the start bit: null at +6, B9..B0 at +7..+16, B1..B9 at +17..+25, then zeros.
    for (int lead = 0; lead < 12; ++lead) {
        SCOPED_TRACE(lead);
        const int total_bits = 48;
        std::vector<bool> mosi(total_bits, false);
        const bool head[] = {true, true, true, false, true};
        for (int i = 0; i < 5; ++i) {
            mosi[lead + i] = head[i];
        }
        std::vector<std::uint8_t> bytes(total_bits / 8, 0);
        for (int i = 0; i < total_bits; ++i) {
            if (mosi[i]) {
                bytes[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
            }
        }
        const auto miso = frame(bytes);
        for (int i = 0; i < total_bits; ++i) {
            const int k = i - lead;
            bool expect = false;
            if (k >= 7 && k <= 16) {
                expect = (0x2C9 >> (16 - k)) & 1;
            } else if (k >= 17 && k <= 25) {
                expect = (0x2C9 >> (k - 16)) & 1;
            }
            ASSERT_EQ(((miso[i / 8] >> (7 - i % 8)) & 1) != 0, expect) << "bit " << i;
        }
    }
}

TEST_F(SpiAdcTest, DeselectAbortsAndUnselectedIsSilent) {
    adc.set_channel(0, 1023);
    frame({0x01});  // start bit, then CS released
    EXPECT_EQ(adc.conversions(), 0u);
    EXPECT_EQ(adc.transfer(0x01), 0u);
    EXPECT_EQ(convert(true, 0), 1023);
}

TEST_F(SpiAdcTest, InputsClampToTenBits) {
    adc.set_channel(2, 5000);
    EXPECT_EQ(adc.channel(2), 1023);
    adc.set_channel(8, 1);  // no such channel: ignored
    EXPECT_EQ(adc.channel(8), 0);
    EXPECT_EQ(convert(true, 2), 1023);
}

// ---- factory -----------------------------------------------------------------------------------

TEST(SpiPeripheralFactory, KnownKinds) {
    for (std::string_view kind : spi_peripheral_kinds()) {
        auto dev = make_spi_peripheral(kind);
        ASSERT_NE(dev, nullptr) << kind;
        EXPECT_EQ(std::string_view(dev->kind()), kind);
    }
    EXPECT_EQ(spi_peripheral_kinds().size(), 3u);
    EXPECT_NE(dynamic_cast<SpiLoopback*>(make_spi_peripheral("loopback").get()), nullptr);
    EXPECT_NE(dynamic_cast<SpiEeprom*>(make_spi_peripheral("eeprom").get()), nullptr);
    EXPECT_NE(dynamic_cast<SpiAdc*>(make_spi_peripheral("adc").get()), nullptr);
}

TEST(SpiPeripheralFactory, UnknownKinds) {
    for (std::string_view kind : {"", "EEPROM", "loop", "adc ", "i2c"}) {
        EXPECT_EQ(make_spi_peripheral(kind), nullptr) << "'" << kind << "'";
    }
}

}  // namespace
}  // namespace sorvel_sim
