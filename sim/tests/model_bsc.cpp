// SPDX-License-Identifier: MIT
// Unit tests of the BSC1 I2C master model and its targets, driven through the model's register
// interface directly (no traps), with virtual time moving 1 us per register access as on the bus.
// The tests are written as the register documentation's transactions: A takes the address, DLEN
// the length, the FIFO the bytes, C.I2CEN | C.ST starts a write (C.READ as well: a read), S.DONE
// ends it, and S.ERR / S.CLKT say how it failed. Every register and bit is the model's named
// constant; the numbers left are the documentation's reset values and the bits it leaves unused.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sorvel_sim/devices/i2c_devices.hpp"
#include "sorvel_sim/diagnostics.hpp"
#include "sorvel_sim/models/bsc.hpp"

namespace sorvel_sim {
namespace {

using B = Bsc1Model;
using Kind = I2cEvent::Kind;

constexpr Time kAccess = kMicrosecond;   // cost of one register access
constexpr unsigned kPollLimit = 200000;  // a loop that runs longer than this has hung

constexpr std::uint8_t kOk = 0, kNack = 1, kClkt = 2, kData = 4, kHung = 0xFF;

// C's words for the documentation's steps.
constexpr std::uint32_t kStartWrite = B::kCI2cen | B::kCSt;
constexpr std::uint32_t kStartRead = B::kCI2cen | B::kCSt | B::kCRead;
constexpr std::uint32_t kCClearLow = B::kCClear & (B::kCClear >> 1);  // either bit of C.CLEAR clears
constexpr std::uint32_t kCClearHigh = B::kCClear & ~kCClearLow;
constexpr std::uint32_t kCUnused = 0xFFFF7840;  // bits 6, 11-14 and 16-31: no field there
// S's bits that only writing 1 clears.
constexpr std::uint32_t kSSticky = B::kSClkt | B::kSErr | B::kSDone;
// A divider of 0 (and 1, the lowest bit being dropped) counts as 32768.
constexpr std::uint32_t kDivLargest = 32768;
// 9 bit times per byte slot: 8 data bits and the acknowledge.
constexpr unsigned kBitsPerSlot = 9;
static_assert(kCoreClockPeriod == 4, "the core clock is 250 MHz");

class BscTest : public ::testing::Test {
  protected:
    std::uint32_t rd(std::uint32_t w) {
        t += kAccess;
        return bsc.read(w, t);
    }
    void wr(std::uint32_t w, std::uint32_t v) {
        t += kAccess;
        bsc.write(w, v, t);
    }
    std::uint32_t status() { return rd(B::kS); }

    // The documentation's steps, one register access each.
    void address(std::uint32_t a) { wr(B::kA, a); }
    void length(std::uint32_t n) { wr(B::kDlen, n); }
    void push(std::uint32_t byte) { wr(B::kFifo, byte); }
    std::uint32_t pop() { return rd(B::kFifo); }
    void enable() { wr(B::kC, B::kCI2cen); }
    void start_write() { wr(B::kC, kStartWrite); }
    void start_read() { wr(B::kC, kStartRead); }
    void clear_status() { wr(B::kS, kSSticky); }

    // Bus time of `n` byte slots (address phases or data bytes) at the current divider.
    Time slots(unsigned n) const { return n * kBitsPerSlot * bsc.bit_time(); }
    // Bus time of the START condition before the address phase: one bit time.
    Time start() const { return bsc.bit_time(); }
    // Bus time of a repeated START: the last bit's clock ended, SDA released for its setup time,
    // then the START: a bit and a half.
    Time repeated_start() const { return bsc.bit_time() * 3 / 2; }

    I2cRegisterSensor& attach_sensor(std::uint8_t addr) {
        return static_cast<I2cRegisterSensor&>(bsc.attach(addr, std::make_unique<I2cRegisterSensor>()));
    }
    I2cEeprom24& attach_eeprom(std::uint8_t addr, std::unique_ptr<I2cEeprom24> e) {
        return static_cast<I2cEeprom24&>(bsc.attach(addr, std::move(e)));
    }

    // Runs until the done bit is seen or the poll limit is hit; returns false if it hung.
    bool wait_done() {
        for (unsigned n = 0; n < kPollLimit; ++n) {
            if ((status() & B::kSDone) != 0) {
                return true;
            }
        }
        return false;
    }

    // The outcome as the status register documents it: ERR (the target did not acknowledge), CLKT
    // (it held SCL too long), else bytes left over or none.
    std::uint8_t decide(std::uint32_t remaining) {
        const std::uint32_t s = rd(B::kS);
        if ((s & B::kSErr) != 0) return kNack;
        if ((s & B::kSClkt) != 0) return kClkt;
        return remaining != 0 ? kData : kOk;
    }
    // The set-up of a transfer as the register description gives it: C.CLEAR empties the FIFO,
    // writing 1 to S.CLKT, S.ERR and S.DONE clears them, DLEN takes the length.
    void prepare(std::uint32_t len) {
        wr(B::kC, rd(B::kC) | kCClearHigh);  // FIFO clear
        clear_status();
        length(len);
    }

    // A polled write: the FIFO filled (kFifoDepth bytes), C.I2CEN | C.ST, then a byte more whenever
    // S.TXD shows room, until S.DONE.
    std::uint8_t master_write(const std::vector<std::uint8_t>& buf) {
        const auto len = static_cast<std::uint32_t>(buf.size());
        prepare(len);
        std::uint32_t remaining = len, i = 0;
        for (; remaining != 0 && i < B::kFifoDepth; ++i, --remaining) push(buf[i]);
        start_write();
        for (unsigned n = 0;; ++n) {
            if (n == kPollLimit) return kHung;
            if ((status() & B::kSDone) != 0) break;
            while (remaining != 0 && (status() & B::kSTxd) != 0) {
                push(buf[i++]);
                --remaining;
            }
        }
        const std::uint8_t r = decide(remaining);
        return r;
    }

    // A polled read: C.I2CEN | C.ST | C.READ, the FIFO drained whenever S.RXD shows data, until
    // S.DONE, then what is left in the FIFO.
    std::uint8_t master_read(std::vector<std::uint8_t>& out, std::uint32_t len) {
        prepare(len);
        start_read();
        std::uint32_t remaining = len;
        out.clear();
        for (unsigned n = 0;; ++n) {
            if (n == kPollLimit) return kHung;
            if ((status() & B::kSDone) != 0) break;
            while ((status() & B::kSRxd) != 0) {
                out.push_back(static_cast<std::uint8_t>(pop()));
                --remaining;
            }
        }
        while (remaining != 0 && (status() & B::kSRxd) != 0) {
            out.push_back(static_cast<std::uint8_t>(pop()));
            --remaining;
        }
        const std::uint8_t r = decide(remaining);
        return r;
    }

    // The read half of a repeated-start transfer: after `delay`, the FIFO drained up to the length.
    std::uint8_t rs_read_half(std::vector<std::uint8_t>& out, std::uint32_t len, Time delay) {
        t += delay;
        std::uint32_t remaining = len;
        out.clear();
        for (unsigned n = 0;; ++n) {
            if (n == kPollLimit) return kHung;
            if ((status() & B::kSDone) != 0) break;
            while (remaining != 0 && (status() & B::kSRxd) != 0) {
                out.push_back(static_cast<std::uint8_t>(pop()));
                --remaining;
            }
        }
        while (remaining != 0 && (status() & B::kSRxd) != 0) {
            out.push_back(static_cast<std::uint8_t>(pop()));
            --remaining;
        }
        const std::uint8_t r = decide(remaining);
        return r;
    }
    // Waits for S.TA (the write half runs), or else S.DONE (it ended already).
    bool wait_active_or_done() {
        for (unsigned n = 0; n < kPollLimit; ++n) {
            if ((status() & B::kSTa) != 0) return true;
            if ((rd(B::kS) & B::kSDone) != 0) return true;
        }
        return false;
    }

    // A repeated start: a one-byte write (the register), and while it is active a read of `len`
    // is set up (DLEN, C.READ | C.ST), so the controller issues a repeated START instead of a STOP.
    std::uint8_t master_read_register_rs(std::uint8_t reg, std::vector<std::uint8_t>& out,
                                         std::uint32_t len) {
        prepare(1);
        enable();
        push(reg);
        start_write();
        if (!wait_active_or_done()) return kHung;
        length(len);
        start_read();
        return rs_read_half(out, len, 3 * byte_wait_us() * kMicrosecond);
    }

    // The same with a command of several bytes before the repeated START.
    std::uint8_t master_write_read_rs(const std::vector<std::uint8_t>& cmds, std::vector<std::uint8_t>& out,
                                      std::uint32_t len) {
        const auto n = static_cast<std::uint32_t>(cmds.size());
        prepare(n);
        for (std::uint32_t i = 0; i < n && i < B::kFifoDepth; ++i) push(cmds[i]);
        start_write();
        if (!wait_active_or_done()) return kHung;
        length(len);
        start_read();
        return rs_read_half(out, len, (n + 1) * byte_wait_us() * kMicrosecond);
    }

    Time byte_wait_us() const { return kBitsPerSlot * bsc.bit_time() / kMicrosecond; }

    std::vector<std::string> log_lines() const {
        std::vector<std::string> out;
        for (const auto& e : bsc.transactions()) out.push_back(describe(e));
        return out;
    }

    B bsc;
    Time t = 0;
};

using Lines = std::vector<std::string>;

// ---- registers -----------------------------------------------------------------------------

TEST_F(BscTest, PowerOnRegisterValues) {
    struct Case {
        std::uint32_t word;
        const char* name;
        std::uint32_t value;
    };
    const Case cases[] = {
        {B::kC, "C", 0},         {B::kS, "S", B::kSTxd | B::kSTxe}, {B::kDlen, "DLEN", 0},    {B::kA, "A", 0},
        {B::kDiv, "DIV", 0x5DC}, {B::kDel, "DEL", 0x00300030},      {B::kClkt, "CLKT", 0x40},
    };  // the documentation's reset values
    EXPECT_EQ(B::kDivPowerOn, 0x5DCu);
    EXPECT_EQ(B::kDelPowerOn, 0x00300030u);
    EXPECT_EQ(B::kClktPowerOn, 0x40u);
    for (const auto& c : cases) {
        EXPECT_TRUE(bsc.has_register(c.word)) << c.name;
        EXPECT_STREQ(bsc.register_name(c.word), c.name);
        EXPECT_EQ(rd(c.word), c.value) << c.name;
    }
    EXPECT_TRUE(bsc.has_register(B::kFifo));
    EXPECT_STREQ(bsc.register_name(B::kFifo), "FIFO");
    EXPECT_FALSE(bsc.has_register(B::kClkt + 1));
    EXPECT_FALSE(bsc.has_register(1023));
    EXPECT_STREQ(bsc.name(), "bsc1");
}

TEST_F(BscTest, ControlStoresItsBitsButStartAndClearReadZero) {
    struct Case {
        std::uint32_t written, read_back;
    };
    // ST needs a target-less address to end harmlessly; DONE is not looked at here.
    const Case cases[] = {
        {B::kCI2cen, B::kCI2cen},
        {B::kCI2cen | B::kCRead, B::kCI2cen | B::kCRead},
        {B::kCIntr | B::kCIntt | B::kCIntd,
         B::kCIntr | B::kCIntt | B::kCIntd},  // interrupt enables are stored
        {B::kCReserved1, B::kCReserved1},     // bit 1 (reserved) is stored, no effect
        {B::kCClear, 0},                      // CLEAR reads 0
        {B::kCSt, 0},                         // ST without I2CEN: reads 0 and starts nothing
        {kStartRead | B::kCReserved1, B::kCI2cen | B::kCRead | B::kCReserved1},  // ST reads 0
        {kCUnused, 0},                                                           // unused bits read 0
    };
    for (const auto& c : cases) {
        bsc.reset();
        wr(B::kC, c.written);
        EXPECT_EQ(rd(B::kC), c.read_back) << std::hex << c.written;
    }
}

TEST_F(BscTest, StartWithoutEnableStartsNothing) {
    length(1);
    wr(B::kC, B::kCSt);
    t += slots(4);
    EXPECT_EQ(status() & (B::kSTa | B::kSDone), 0u);
    EXPECT_EQ(bsc.transfers_started(), 0u);
}

TEST_F(BscTest, StatusStickyBitsClearOnlyByWritingOne) {
    address(0x21);  // nobody there: ERR + DONE
    start_write();
    ASSERT_TRUE(wait_done());
    ASSERT_EQ(status() & (B::kSErr | B::kSDone), B::kSErr | B::kSDone);

    wr(B::kS, 0);  // writing 0 changes nothing
    EXPECT_EQ(status() & (B::kSErr | B::kSDone), B::kSErr | B::kSDone);
    wr(B::kS, B::kSTa | B::kSTxd | B::kSRxd);  // read-only bits: no effect
    EXPECT_EQ(status() & (B::kSErr | B::kSDone), B::kSErr | B::kSDone);
    wr(B::kS, B::kSDone);
    EXPECT_EQ(status() & (B::kSErr | B::kSDone), B::kSErr);
    wr(B::kS, B::kSErr);
    EXPECT_EQ(status() & (B::kSErr | B::kSDone), 0u);

    // CLKT the same way, and writing the three at once clears them all.
    attach_sensor(0x21);
    bsc.inject_clock_stretch_timeout(true);
    start_write();
    ASSERT_TRUE(wait_done());
    EXPECT_EQ(status() & (B::kSClkt | B::kSDone), B::kSClkt | B::kSDone);
    clear_status();
    EXPECT_EQ(status() & kSSticky, 0u);
}

TEST_F(BscTest, FifoLevelsAndClear) {
    for (std::uint32_t n = 1; n <= B::kFifoDepth; ++n) {
        push(n);
        const std::uint32_t s = status();
        EXPECT_EQ((s & B::kSRxd) != 0, true) << n;
        EXPECT_EQ((s & B::kSTxe) != 0, false) << n;
        EXPECT_EQ((s & B::kSTxd) != 0, n < B::kFifoDepth) << n;
        EXPECT_EQ((s & B::kSRxf) != 0, n == B::kFifoDepth) << n;
        EXPECT_EQ((s & (B::kSTxw | B::kSRxr)), 0u) << "no transfer underway";
    }
    push(99);  // lost: the FIFO is full
    EXPECT_EQ(bsc.fifo_level(), B::kFifoDepth);
    EXPECT_EQ(pop(), 1u);  // first in, first out
    EXPECT_EQ(pop(), 2u);

    for (std::uint32_t clear : {kCClearLow, kCClearHigh, B::kCClear}) {
        push(7);
        wr(B::kC, clear);
        EXPECT_EQ(bsc.fifo_level(), 0u) << clear;
        EXPECT_EQ(status() & (B::kSTxe | B::kSRxd), B::kSTxe) << clear;
    }
    EXPECT_EQ(pop(), 0u);  // empty FIFO reads 0
}

// A FIFO clear aborts a transfer left running (a read stalled on a full FIFO); a START written
// before the STOP that follows has ended is reported, one written after TA dropped is not.
TEST_F(BscTest, AStartWhileAnAbortedTransferStopsIsReported) {
    diagnostics().clear();
    attach_sensor(0x48);
    for (bool wait_for_ta : {false, true}) {
        SCOPED_TRACE(wait_for_ta);
        wr(B::kA, 0x48);
        wr(B::kDlen, 32);
        wr(B::kC, B::kCI2cen | B::kCSt | B::kCRead);
        unsigned n = 0;
        while ((status() & B::kSRxf) == 0 && n++ < kPollLimit) {
        }
        ASSERT_NE(status() & B::kSTa, 0u) << "stalled, still active";
        wr(B::kC, 0x20);
        ASSERT_NE(status() & B::kSTa, 0u) << "stopping";
        n = 0;
        while (wait_for_ta && (status() & B::kSTa) != 0 && n++ < kPollLimit) {
        }
        wr(B::kS, B::kSClkt | B::kSErr | B::kSDone);
        wr(B::kDlen, 1);
        wr(B::kC, B::kCI2cen | B::kCSt | B::kCRead);
        EXPECT_EQ(diagnostics().count(DiagnosticKind::unmodelled), wait_for_ta ? 0u : 1u)
            << diagnostics().summary();
        ASSERT_TRUE(wait_done());
        while ((status() & B::kSRxd) != 0) rd(B::kFifo);
        wr(B::kS, B::kSClkt | B::kSErr | B::kSDone);
        diagnostics().clear();
    }
}

// DEL (word 6): the falling- and rising-edge delays (FEDL bits 31-16, REDL 15-0) must stay below
// half of DIV, or the data changes after the SCL edge it should precede. A START with either one
// too long is a timing report; the power-on DEL (48, 48) is fine at the power-on DIV (1500).
TEST_F(BscTest, DataDelaysOfHalfABitOrMoreAreReported) {
    struct Case {
        std::uint32_t div, del;
        std::size_t reports;
    };
    const Case cases[] = {{1500, 0x00300030, 0}, {96, 0x00300030, 1},   {98, 0x00300030, 0},
                          {1500, 0x02EE0000, 1}, {1500, 0x000002EE, 1}, {1500, 0x02ED02ED, 0},
                          {0, 0x3FFF3FFF, 0}};  // DIV 0: 32768
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "div " << c.div << " del " << std::hex << c.del);
        bsc.reset();
        diagnostics().clear();
        wr(B::kDiv, c.div);
        wr(B::kDel, c.del);
        EXPECT_TRUE(diagnostics().empty()) << "checked at the START";
        wr(B::kA, 0x50);
        wr(B::kDlen, 1);
        wr(B::kFifo, 0);
        wr(B::kC, B::kCI2cen | B::kCSt);
        const auto d = diagnostics().take();
        std::size_t timing = 0;
        for (const Diagnostic& x : d) timing += x.kind == DiagnosticKind::timing && x.reg == "DEL" ? 1 : 0;
        EXPECT_EQ(timing, c.reports);
        (void)wait_done();
        diagnostics().clear();
    }
}

TEST_F(BscTest, TargetAddressAndDividerBackDoor) {
    address(0x80 | 0x48);
    EXPECT_EQ(rd(B::kA), 0x48u);  // 7-bit field
    EXPECT_EQ(bsc.target_address(), 0x48);
    struct Case {
        std::uint32_t div, effective;
    };
    const Case cases[] = {{B::kDivPowerOn, 1500}, {2500, 2500},     {2501, 2500},
                          {0, kDivLargest},       {1, kDivLargest}, {0x12345, 0x2344}};
    for (const auto& c : cases) {
        wr(B::kDiv, c.div);
        EXPECT_EQ(rd(B::kDiv), c.div & 0xFFFF);
        EXPECT_EQ(bsc.divider(), c.div & 0xFFFF);
        EXPECT_EQ(bsc.effective_divider(), c.effective) << c.div;
        EXPECT_EQ(bsc.bit_time(), c.effective * kCoreClockPeriod);
    }
}

// ---- write and read transfers over time ----------------------------------------------------

TEST_F(BscTest, WriteTransferTimelineAndDlenCountdown) {
    auto& sensor = attach_sensor(0x48);
    address(0x48);
    length(3);
    for (std::uint8_t b : {0x02, 0x11, 0x22}) push(b);
    start_write();
    const Time t0 = t;
    EXPECT_EQ(status() & B::kSTa, B::kSTa);
    // S.TXW stays clear: the FIFO already holds every byte the transfer still needs.
    EXPECT_EQ(status() & B::kSTxw, 0u);

    // DLEN counts down by one at the end of every data byte; the address phase moves none.
    for (unsigned k = 0; k <= 3; ++k) {
        bsc.advance_to(t0 + start() + slots(1 + k) - 1);
        EXPECT_EQ(bsc.read(B::kDlen, t0 + start() + slots(1 + k) - 1), k == 0 ? 3u : 4 - k) << k;
        EXPECT_EQ(bsc.read(B::kDlen, t0 + start() + slots(1 + k)), 3 - k) << k;
    }
    // The STOP takes a bit time of its own; TA falls and DONE is set after it.
    EXPECT_EQ(bsc.read(B::kS, t0 + start() + slots(4)) & (B::kSTa | B::kSDone), B::kSTa);
    const std::uint32_t s = bsc.read(B::kS, t0 + start() + slots(4) + bsc.bit_time());
    EXPECT_EQ(s & (B::kSTa | B::kSDone | B::kSErr), B::kSDone);
    EXPECT_EQ(sensor.reg(2), 0x11);
    EXPECT_EQ(sensor.reg(3), 0x22);
    EXPECT_EQ(log_lines(),
              (Lines{"start 0x48 W ack", "byte W 0x02 ack", "byte W 0x11 ack", "byte W 0x22 ack", "stop"}));
    const auto ev = bsc.transactions();
    EXPECT_EQ(ev.back().time, t0 + start() + slots(4));

    // Idle and DONE cleared: DLEN reads the value last written again.
    t = t0 + slots(5);
    wr(B::kS, B::kSDone);
    EXPECT_EQ(rd(B::kDlen), 3u);
}

TEST_F(BscTest, WriteAndReadRoundTripThroughSensor) {
    auto& sensor = attach_sensor(0x48);
    address(0x48);
    // 20 bytes: pointer + 19, more than the FIFO holds, so the refill path runs.
    std::vector<std::uint8_t> out{0x10};
    for (std::uint8_t v = 0; v < 19; ++v) out.push_back(static_cast<std::uint8_t>(0x40 + v));
    EXPECT_EQ(master_write(out), kOk);
    for (std::uint8_t v = 0; v < 19; ++v)
        EXPECT_EQ(sensor.reg(static_cast<std::uint8_t>(0x10 + v)), 0x40 + v);
    wr(B::kC, rd(B::kC) | B::kCReserved1);  // C keeps bit 1 as written
    EXPECT_EQ(rd(B::kC) & B::kCReserved1, B::kCReserved1);

    std::vector<std::uint8_t> in;
    EXPECT_EQ(master_write({0x10}), kOk);
    EXPECT_EQ(master_read(in, 19), kOk);
    EXPECT_EQ(in, std::vector<std::uint8_t>(out.begin() + 1, out.end()));
    const auto ev = bsc.transactions();
    ASSERT_GE(ev.size(), 2u);
    EXPECT_TRUE(ev[ev.size() - 3].ack) << "master ACKs all but the last byte";
    EXPECT_FALSE(ev[ev.size() - 2].ack) << describe(ev[ev.size() - 2]);
    EXPECT_EQ(ev.back().kind, Kind::stop);
}

TEST_F(BscTest, BusTimingFollowsTheDivider) {
    attach_sensor(0x48);
    address(0x48);
    for (std::uint32_t div : {150u, 1500u, 2500u}) {
        bsc.clear_transactions();
        wr(B::kDiv, div);
        length(2);
        start_read();
        const Time t0 = t;
        const Time bit = div * kCoreClockPeriod;
        bsc.advance_to(t0 + 10 * kBitsPerSlot * bit);
        const auto ev = bsc.transactions();
        ASSERT_EQ(ev.size(), 4u) << div;
        // The START's bit time, then 9 bit times per phase.
        for (unsigned k = 0; k < 3; ++k)
            EXPECT_EQ(ev[k].time, t0 + bit + (k + 1) * kBitsPerSlot * bit) << div << " " << k;
        t = t0 + 10 * kBitsPerSlot * bit;
        wr(B::kC, B::kCI2cen | kCClearLow);
    }
}

TEST_F(BscTest, WriteWaitsWithTaWhenTheFifoRunsEmpty) {
    attach_sensor(0x48);
    address(0x48);
    length(3);
    push(0x05);
    start_write();
    t += slots(50);
    EXPECT_EQ(status() & (B::kSTa | B::kSDone), B::kSTa);
    EXPECT_EQ(rd(B::kDlen), 2u);
    push(0x66);
    const Time resumed = t;
    push(0x77);
    bsc.advance_to(resumed + slots(2) + bsc.bit_time());  // the bytes, then the STOP
    EXPECT_EQ(bsc.read(B::kS, resumed + slots(2) + bsc.bit_time()) & (B::kSTa | B::kSDone), B::kSDone);
    EXPECT_EQ(bsc.transactions()[2].time, resumed + slots(1)) << "the stalled byte starts when written";
}

TEST_F(BscTest, ReadStallsOnAFullFifoAndResumesWhenDrained) {
    auto& sensor = attach_sensor(0x48);
    for (unsigned r = 0; r < 20; ++r)
        sensor.set_register(static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(r * 3));
    address(0x48);
    length(20);
    start_read();
    t += slots(100);
    std::uint32_t s = status();
    EXPECT_EQ(s & (B::kSTa | B::kSRxf | B::kSRxr | B::kSDone), B::kSTa | B::kSRxf | B::kSRxr);
    EXPECT_EQ(rd(B::kDlen), 4u);
    std::vector<std::uint8_t> got;
    // Drain everything by polling RXD until DONE and the FIFO is empty.
    for (unsigned n = 0; n < kPollLimit && got.size() < 20; ++n) {
        if ((status() & B::kSRxd) != 0) got.push_back(static_cast<std::uint8_t>(pop()));
    }
    ASSERT_EQ(got.size(), 20u);
    for (unsigned r = 0; r < 20; ++r) EXPECT_EQ(got[r], r * 3);
    EXPECT_TRUE(wait_done());
}

// ---- errors: NACK, clock-stretch timeout ---------------------------------------------------

TEST_F(BscTest, AbsentAddressNacksInEitherDirection) {
    for (std::uint32_t c : {kStartWrite, kStartRead}) {
        bsc.reset();
        t = 0;
        address(0x33);
        length(2);
        push(1);
        push(2);
        wr(B::kC, c);
        const Time t0 = t;
        EXPECT_EQ(bsc.read(B::kS, t0 + start() + slots(1) - 1) & (B::kSTa | B::kSDone), B::kSTa);
        // ERR at the NACK; TA until the STOP has taken its bit time, then DONE.
        EXPECT_EQ(bsc.read(B::kS, t0 + start() + slots(1)) & (B::kSTa | B::kSDone | B::kSErr),
                  B::kSTa | B::kSErr);
        EXPECT_EQ(
            bsc.read(B::kS, t0 + start() + slots(1) + bsc.bit_time()) & (B::kSTa | B::kSDone | B::kSErr),
            B::kSDone | B::kSErr);
        const bool rdir = (c & B::kCRead) != 0;
        EXPECT_EQ(log_lines(), (Lines{rdir ? "start 0x33 R nack" : "start 0x33 W nack", "stop"}));
    }
}

TEST_F(BscTest, TargetFaultsGiveNack) {
    auto& sensor = attach_sensor(0x48);
    address(0x48);

    sensor.set_nack(true);
    EXPECT_EQ(master_write({0x01, 0x02}), kNack);
    EXPECT_EQ(log_lines().front(), "start 0x48 W nack");

    sensor.set_nack(false);
    sensor.set_nack_data_after(1);  // pointer ACKed, the data byte NACKed
    bsc.clear_transactions();
    EXPECT_EQ(master_write({0x02, 0x99, 0x98}), kNack);
    EXPECT_EQ(log_lines(), (Lines{"start 0x48 W ack", "byte W 0x02 ack", "byte W 0x99 nack", "stop"}));
    EXPECT_EQ(sensor.reg(2), 0x00) << "a NACKed byte does not reach the target";
    EXPECT_EQ(rd(B::kDlen), 1u) << "the third byte was never sent";
}

TEST_F(BscTest, ClockStretchTimeoutEndsAfterToutBitTimes) {
    attach_sensor(0x48);
    address(0x48);
    bsc.inject_clock_stretch_timeout(true);
    for (std::uint32_t tout : {B::kClktPowerOn, 10u}) {
        wr(B::kClkt, tout);
        clear_status();
        bsc.clear_transactions();
        length(1);
        push(0x01);
        start_write();
        const Time end = t + start() + slots(1) + tout * bsc.bit_time();
        EXPECT_EQ(bsc.read(B::kS, end - 1) & (B::kSTa | B::kSDone), B::kSTa);
        EXPECT_EQ(bsc.read(B::kS, end) & (B::kSTa | B::kSDone | B::kSClkt | B::kSErr), B::kSTa | B::kSClkt);
        const Time stopped = end + bsc.bit_time();  // then the STOP
        EXPECT_EQ(bsc.read(B::kS, stopped) & (B::kSTa | B::kSDone | B::kSClkt | B::kSErr),
                  B::kSDone | B::kSClkt);
        EXPECT_EQ(log_lines(), (Lines{"start 0x48 W ack", "clkt", "stop"}));
        t = stopped;
        wr(B::kC, B::kCI2cen | kCClearHigh);
    }
    EXPECT_EQ(master_write({0x01}), kClkt);
    std::vector<std::uint8_t> in;
    EXPECT_EQ(master_read(in, 2), kClkt);
    EXPECT_TRUE(in.empty());

    // TOUT 0 switches the hardware timeout off: the stretched transfer never ends.
    wr(B::kClkt, 0);
    clear_status();
    start_read();
    t += 1000 * kMillisecond;
    EXPECT_EQ(status() & (B::kSTa | B::kSDone), B::kSTa);

    bsc.clear_setup();  // the fault goes, as the Soc's reset takes it
    bsc.reset();
    attach_sensor(0x48);
    address(0x48);
    EXPECT_EQ(master_write({0x01}), kOk);
}

TEST_F(BscTest, DoneIsSetOnEveryPath) {
    struct Case {
        const char* name;
        std::uint8_t addr;
        bool clkt;
        int nack_after;
        bool read;
        std::uint32_t len;
        std::uint32_t error_bits;
    };
    const Case cases[] = {
        {"write ok", 0x48, false, -1, false, 2, 0},
        {"read ok", 0x48, false, -1, true, 2, 0},
        {"write len 0", 0x48, false, -1, false, 0, 0},
        {"read len 0", 0x48, false, -1, true, 0, 0},
        {"absent", 0x49, false, -1, false, 2, B::kSErr},
        {"data nack", 0x48, false, 0, false, 2, B::kSErr},
        {"clock stretch", 0x48, true, -1, true, 2, B::kSClkt},
    };
    for (const auto& c : cases) {
        bsc.reset();
        auto& s = attach_sensor(0x48);
        s.set_nack_data_after(c.nack_after);
        bsc.inject_clock_stretch_timeout(c.clkt);
        address(c.addr);
        length(c.len);
        push(1);
        push(2);
        wr(B::kC, c.read ? kStartRead : kStartWrite);
        ASSERT_TRUE(wait_done()) << c.name;
        EXPECT_EQ(status() & (B::kSTa | B::kSDone | B::kSErr | B::kSClkt), B::kSDone | c.error_bits)
            << c.name;
        EXPECT_EQ(bsc.transactions().back().kind, Kind::stop) << c.name;
    }
}

// ---- repeated start ------------------------------------------------------------------------

TEST_F(BscTest, RepeatedStartBetweenAWriteAndARead) {
    attach_sensor(0x48);
    address(0x48);
    std::vector<std::uint8_t> in;
    EXPECT_EQ(master_read_register_rs(I2cRegisterSensor::kWhoAmI, in, 1), kOk);
    EXPECT_EQ(in, (std::vector<std::uint8_t>{I2cRegisterSensor::kWhoAmIValue}));
    EXPECT_EQ(log_lines(), (Lines{"start 0x48 W ack", "byte W 0x0F ack", "rstart 0x48 R ack",
                                  "byte R 0xA5 nack", "stop"}));
    EXPECT_EQ(bsc.transfers_started(), 2u);

    bsc.clear_transactions();
    EXPECT_EQ(master_read_register_rs(I2cRegisterSensor::kTempMsb, in, 2), kOk);
    EXPECT_EQ(in, (std::vector<std::uint8_t>{0x19, 0x00}));
}

TEST_F(BscTest, NoStopAndNoDoneBetweenTheHalves) {
    attach_sensor(0x48);
    address(0x48);
    prepare(1);
    enable();
    push(0x00);
    start_write();
    ASSERT_EQ(status() & B::kSTa, B::kSTa);
    length(2);
    start_read();
    // While the write half runs DLEN still counts its own byte, not the next length.
    EXPECT_EQ(rd(B::kDlen), 1u);
    // TA stays up and DONE stays down from the first start until the read half ends.
    unsigned polls = 0;
    for (; polls < kPollLimit && (status() & B::kSTa) != 0; ++polls) {
        ASSERT_EQ(bsc.read(B::kS, t) & B::kSDone, 0u) << polls;
    }
    EXPECT_EQ(status() & (B::kSTa | B::kSDone), B::kSDone);
    EXPECT_EQ(bsc.fifo_level(), 2u);
    const auto ev = bsc.transactions();
    ASSERT_EQ(ev.size(), 6u);
    EXPECT_EQ(ev[2].kind, Kind::repeated_start);
    EXPECT_EQ(ev[2].time, ev[1].time + repeated_start() + slots(1))
        << "repeated START right after the written byte";
}

TEST_F(BscTest, WriteReadRepeatedStartWithEeprom) {
    auto& eeprom = attach_eeprom(0x50, I2cEeprom24::make_24c32());
    for (unsigned k = 0; k < 8; ++k) eeprom.memory()[0x123 + k] = static_cast<std::uint8_t>(0xB0 + k);
    address(0x50);
    std::vector<std::uint8_t> in;
    EXPECT_EQ(master_write_read_rs({0x01, 0x23}, in, 8), kOk);
    ASSERT_EQ(in.size(), 8u);
    for (unsigned k = 0; k < 8; ++k) EXPECT_EQ(in[k], 0xB0 + k);
    EXPECT_EQ(eeprom.writes_committed(), 0u) << "a pointer write is no page write";
}

TEST_F(BscTest, RepeatedStartIsDroppedWhenTheWriteHalfFails) {
    address(0x50);  // nobody there
    std::vector<std::uint8_t> in;
    EXPECT_EQ(master_read_register_rs(0x5C, in, 4), kNack);
    // The register byte was never sent: it is still in the FIFO, and the post-done drain
    // picks it up. The result is the NACK all the same.
    EXPECT_EQ(in, (std::vector<std::uint8_t>{0x5C}));
    EXPECT_EQ(log_lines(), (Lines{"start 0x50 W nack", "stop"}));
    EXPECT_EQ(bsc.transfers_started(), 1u);
}

// ---- controller faults ---------------------------------------------------------------------

TEST_F(BscTest, OverDeliveryPutsExtraBytesIntoTheFifo) {
    auto& sensor = attach_sensor(0x48);
    for (unsigned r = 0; r < 8; ++r)
        sensor.set_register(static_cast<std::uint8_t>(0x20 + r), static_cast<std::uint8_t>(r + 1));
    address(0x48);
    bsc.set_extra_read_bytes(3);
    std::vector<std::uint8_t> in;
    // The repeated-start read stores no more than asked; the surplus stays in the FIFO.
    EXPECT_EQ(master_read_register_rs(0x20, in, 4), kOk);
    EXPECT_EQ(in, (std::vector<std::uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(bsc.fifo_level(), 3u);
    unsigned reads = 0;
    for (const auto& e : bsc.transactions()) reads += (e.kind == Kind::byte && e.read) ? 1 : 0;
    EXPECT_EQ(reads, 7u);

    // The plain read's in-transfer drain has no length test: it takes all seven, and its
    // byte count runs below zero, which the result reports as bytes left over.
    EXPECT_EQ(master_write({0x20}), kOk);
    EXPECT_EQ(master_read(in, 4), kData);
    EXPECT_EQ(in.size(), 7u);

    // More extra bytes than the FIFO holds do not stall the controller.
    bsc.set_extra_read_bytes(40);
    wr(B::kC, B::kCI2cen | B::kCClear);
    clear_status();
    length(1);
    start_read();
    EXPECT_TRUE(wait_done());
    EXPECT_EQ(bsc.fifo_level(), B::kFifoDepth);
}

TEST_F(BscTest, NeverDoneFault) {
    attach_sensor(0x48);
    bsc.set_never_done(true);
    for (std::uint8_t addr : {0x48, 0x49}) {  // a good transfer and a NACKed one
        address(addr);
        length(1);
        push(0);
        start_write();
        t += slots(20);
        EXPECT_EQ(status() & (B::kSTa | B::kSDone), 0u) << int(addr);
        EXPECT_EQ(bsc.transactions().back().kind, Kind::stop);
    }
    bsc.set_never_done(false);
    start_write();
    EXPECT_TRUE(wait_done());
}

TEST_F(BscTest, ResetKeepsTargetsAndSetupClearingTakesTheFaultsBack) {
    auto& sensor = attach_sensor(0x48);
    sensor.set_register(0x30, 0x77);
    bsc.set_never_done(true);
    address(0x48);
    wr(B::kDiv, 2500);
    push(1);
    start_write();
    bsc.reset();
    EXPECT_EQ(bsc.target(0x48), &sensor);
    EXPECT_EQ(sensor.reg(0x30), 0x00) << "targets are reset too";
    EXPECT_EQ(bsc.divider(), B::kDivPowerOn);
    EXPECT_EQ(bsc.fifo_level(), 0u);
    EXPECT_FALSE(bsc.active());
    EXPECT_TRUE(bsc.transactions().empty());
    t = 0;
    bsc.clear_setup();  // what the Soc's reset does besides reset(): the fault goes
    address(0x48);
    EXPECT_EQ(master_write({0x30, 0x01}), kOk) << "faults are cleared";

    auto taken = bsc.detach(0x48);
    EXPECT_EQ(taken.get(), &sensor);
    EXPECT_EQ(bsc.target(0x48), nullptr);
    EXPECT_EQ(bsc.detach(0x48), nullptr);
    EXPECT_EQ(master_write({0x30}), kNack);
}

}  // namespace
}  // namespace sorvel_sim
