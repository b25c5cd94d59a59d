// SPDX-License-Identifier: MIT
// The I2C targets (EEPROMs, register sensor) driven through their bus interface, and the event
// descriptions; an EEPROM also through the BSC1 controller.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sorvel_sim/devices/i2c_devices.hpp"
#include "sorvel_sim/models/bsc.hpp"

namespace sorvel_sim {
namespace {

using B = Bsc1Model;
using Kind = I2cEvent::Kind;

// ---- targets --------------------------------------------------------------------------------

class EepromTest : public ::testing::Test {
  protected:
    // One complete write transaction at bus time `at`; returns false if any phase was NACKed.
    static bool write_txn(I2cEeprom24& e, Time at, const std::vector<std::uint8_t>& bytes) {
        // The time is set first, because address() judges by it whether the chip is still inside
        // its write cycle. stop() then begins any new cycle at this same time.
        e.set_time(at);
        if (!e.address(false)) return false;
        for (auto b : bytes) {
            if (!e.write(b)) return false;
        }
        e.stop();
        return true;
    }
    // Sends no pointer, so the bytes come from wherever the last transaction left it. A NACKed
    // address gives an empty vector, which cannot pass for n bytes read.
    static std::vector<std::uint8_t> read_txn(I2cEeprom24& e, Time at, unsigned n) {
        std::vector<std::uint8_t> out;
        e.set_time(at);
        if (!e.address(true)) return out;
        for (unsigned k = 0; k < n; ++k) out.push_back(e.read());
        e.stop();
        return out;
    }
};

TEST_F(EepromTest, PointerThenCurrentAddressAndSequentialRead) {
    auto e = I2cEeprom24::make_24c32();
    // Mixing in the high address byte makes equal offsets in different 256-byte blocks differ:
    // 0x0BC holds 0xBC but 0xABC holds 0xB6, so a lost high pointer byte shows up in the reads.
    for (unsigned k = 0; k < 4096; ++k) e->memory()[k] = static_cast<std::uint8_t>(k ^ (k >> 8));
    EXPECT_EQ(e->memory().size(), 4096u);
    ASSERT_TRUE(write_txn(*e, 0, {0x0A, 0xBC}));  // pointer only: no write cycle
    EXPECT_EQ(e->pointer(), 0xABCu);
    EXPECT_FALSE(e->busy(1));
    // Reads 0xABC and 0xABD and leaves the pointer at 0xABE for the current-address read that
    // follows.
    EXPECT_EQ(read_txn(*e, 1, 2), (std::vector<std::uint8_t>{0xBC ^ 0x0A, 0xBD ^ 0x0A}));
    // Current-address read continues from where the last read stopped.
    EXPECT_EQ(read_txn(*e, 2, 1), (std::vector<std::uint8_t>{0xBE ^ 0x0A}));
    // Pointer bits above the memory size are ignored; a read wraps at the end of memory.
    ASSERT_TRUE(write_txn(*e, 3, {0xFF, 0xFE}));
    // 0xFFFE masked to 4096 bytes is 0xFFE, so the four reads below take 0xFFE, 0xFFF, 0x000 and
    // 0x001.
    EXPECT_EQ(e->pointer(), 0xFFEu);
    EXPECT_EQ(read_txn(*e, 4, 4), (std::vector<std::uint8_t>{0xFE ^ 0x0F, 0xFF ^ 0x0F, 0x00, 0x01}));
}

TEST_F(EepromTest, PageWriteWrapsWithinThePageAndCommitsAtStop) {
    struct Case {
        const char* name;
        std::unique_ptr<I2cEeprom24> (*make)();
        std::vector<std::uint8_t> pointer;
        // start is the address the pointer bytes spell out, one byte on the 24c02 and two, high
        // byte first, on the 24c32. page must be a power of two for the mask below.
        std::uint32_t start, page;
    };
    const Case cases[] = {
        {"24c02", &I2cEeprom24::make_24c02, {0x06}, 0x06, 8},
        {"24c32", &I2cEeprom24::make_24c32, {0x01, 0x1E}, 0x11E, 32},
    };
    for (const auto& c : cases) {
        auto e = c.make();
        EXPECT_EQ(e->page_size(), c.page) << c.name;
        std::vector<std::uint8_t> bytes = c.pointer;
        const unsigned n = c.page + 2;  // two bytes more than a page: the first two are overwritten
        for (unsigned k = 0; k < n; ++k) bytes.push_back(static_cast<std::uint8_t>(0x80 + k));
        ASSERT_TRUE(write_txn(*e, 0, bytes)) << c.name;
        // Clears the offset within the page: 0x11E with 32-byte pages gives 0x100, and 0x06 with
        // 8-byte pages gives 0.
        const std::uint32_t base = c.start & ~(c.page - 1);
        for (unsigned k = 0; k < n; ++k) {
            // Where byte k lands once the offset wraps. On the 24c32 the first two bytes go to
            // 0x11E and 0x11F, k = 2 goes back to 0x100, and k = 32 and 33 fall on 0x11E and 0x11F
            // again.
            const std::uint32_t at = base + ((c.start - base + k) % c.page);
            // Bytes 0 and 1 are replaced by the last two of the burst, so their own values are not
            // expected anywhere.
            if (k >= 2) {
                EXPECT_EQ(e->memory()[at], 0x80 + k) << c.name << " " << k;
            }
        }
        EXPECT_EQ(e->memory()[base + c.page], 0xFF) << c.name << ": next page untouched";
        // The 24c02 case starts in page 0, which has no byte before it.
        if (base > 0) {
            EXPECT_EQ(e->memory()[base - 1], 0xFF) << c.name << ": previous page untouched";
        }
        // The whole burst counts as one write, committed at the STOP, and not one per byte.
        EXPECT_EQ(e->writes_committed(), 1u);
    }
}

TEST_F(EepromTest, BusyDuringTheWriteCycleNacksItsAddress) {
    auto e = I2cEeprom24::make_24c02();
    ASSERT_TRUE(write_txn(*e, 1000, {0x10, 0x42}));
    // write_txn sets the time once, so its STOP falls at 1000 and the 5 ms write cycle is counted
    // from there.
    const Time stop = 1000;
    EXPECT_TRUE(e->busy(stop));
    e->set_time(stop + 4 * kMillisecond);
    EXPECT_FALSE(e->address(false)) << "acknowledge polling: NACK while busy";
    e->set_time(stop + 4 * kMillisecond);
    EXPECT_FALSE(e->address(true));
    // The end of the cycle is exclusive: at exactly 5 ms the chip answers again.
    e->set_time(stop + 5 * kMillisecond);
    EXPECT_TRUE(e->address(true));
    EXPECT_EQ(e->read(), 0xFF) << "pointer after a page write is the next address";
    e->stop();
    EXPECT_EQ(e->memory()[0x10], 0x42);
}

TEST_F(EepromTest, RepeatedStartAbandonsLatchedData) {
    auto e = I2cEeprom24::make_24c02();
    e->set_time(0);
    ASSERT_TRUE(e->address(false));
    ASSERT_TRUE(e->write(0x20));
    ASSERT_TRUE(e->write(0x55));
    // No stop() comes between the data byte and this address, so 0x55 is still only latched and is
    // dropped. With nothing committed, no write cycle starts either.
    ASSERT_TRUE(e->address(true));  // repeated START: the chip only commits on a STOP
    e->stop();
    EXPECT_EQ(e->memory()[0x20], 0xFF);
    EXPECT_FALSE(e->busy(1));
    EXPECT_EQ(e->writes_committed(), 0u);
}

TEST_F(EepromTest, BusyPollingThroughTheController) {
    B bsc;
    // attach() takes over the chip and returns a reference to it, kept here to look at the memory
    // behind the controller's back.
    auto& e = static_cast<I2cEeprom24&>(bsc.attach(0x50, I2cEeprom24::make_24c02()));
    Time t = 0;
    // Each register write moves the clock on by a microsecond, so no two accesses share a time.
    auto access = [&](std::uint32_t w, std::uint32_t v) { bsc.write(w, v, t += kMicrosecond); };
    access(B::kA, 0x50);
    access(B::kDlen, 2);
    access(B::kFifo, 0x03);
    access(B::kFifo, 0x99);
    // This write starts the transfer, so the length and both FIFO bytes have to be in place before
    // it.
    access(B::kC, 0x8080);
    // An address and two data bytes take 27 bit times with their acknowledge bits, so 100 is ample
    // for the transfer to finish.
    t += 100 * bsc.bit_time();
    ASSERT_EQ(bsc.read(B::kS, t) & (B::kSDone | B::kSErr), B::kSDone);
    EXPECT_EQ(e.memory()[3], 0x99);
    // Poll with empty writes until the address is acknowledged again.
    unsigned polls = 0;
    for (;; ++polls) {
        // Clears the flags of the previous transfer; otherwise an old error would be read as a
        // NACK of this poll.
        access(B::kS, 0x302);
        access(B::kDlen, 0);
        access(B::kC, 0x8080);
        t += 20 * bsc.bit_time();
        if ((bsc.read(B::kS, t) & B::kSErr) == 0) break;
        // Keeps the test from looping forever if the chip never acknowledges again.
        ASSERT_LT(polls, 10000u);
    }
    // At least one poll must be refused, or the chip was never seen busy.
    EXPECT_GT(polls, 0u);
    EXPECT_GE(t, bsc.transactions().front().time + 5 * kMillisecond);
}

TEST(I2cSensor, RegistersPointerAndReadOnlyWhoAmI) {
    I2cRegisterSensor s;
    EXPECT_EQ(s.reg(I2cRegisterSensor::kWhoAmI), I2cRegisterSensor::kWhoAmIValue);
    EXPECT_EQ(s.reg(I2cRegisterSensor::kTempMsb), 0x19);
    EXPECT_EQ(s.reg(I2cRegisterSensor::kTempLsb), 0x00);
    s.set_temperature_raw(0xE700);  // -25 degrees C
    EXPECT_EQ(s.reg(0), 0xE7);
    EXPECT_EQ(s.reg(1), 0x00);

    ASSERT_TRUE(s.address(false));
    ASSERT_TRUE(s.write(0xFE));  // pointer
    ASSERT_TRUE(s.write(0x11));
    ASSERT_TRUE(s.write(0x22));
    // Three data bytes from 0xFE fill 0xFE, 0xFF and 0x00, which leaves the pointer at 0x01.
    ASSERT_TRUE(s.write(0x33));  // pointer wrapped to 0x00
    s.stop();
    EXPECT_EQ(s.reg(0xFE), 0x11);
    EXPECT_EQ(s.reg(0xFF), 0x22);
    EXPECT_EQ(s.reg(0x00), 0x33);
    EXPECT_EQ(s.pointer(), 0x01);

    ASSERT_TRUE(s.address(false));
    ASSERT_TRUE(s.write(I2cRegisterSensor::kWhoAmI));
    ASSERT_TRUE(s.write(0x00)) << "acknowledged";
    EXPECT_EQ(s.reg(I2cRegisterSensor::kWhoAmI), I2cRegisterSensor::kWhoAmIValue) << "but ignored";
    // Addressed again without a stop(): the write only sets the pointer, and the read after the
    // next repeated START begins there.
    ASSERT_TRUE(s.address(false));
    ASSERT_TRUE(s.write(0xFF));
    ASSERT_TRUE(s.address(true));
    EXPECT_EQ(s.read(), 0x22);
    EXPECT_EQ(s.read(), 0x33) << "reads auto-increment and wrap too";

    s.set_register(I2cRegisterSensor::kWhoAmI, 0x42);  // the back door may change it
    EXPECT_EQ(s.reg(I2cRegisterSensor::kWhoAmI), 0x42);
    // Reset undoes both the back-door identity and the 0x11 written over the bus.
    s.reset();
    EXPECT_EQ(s.reg(I2cRegisterSensor::kWhoAmI), I2cRegisterSensor::kWhoAmIValue);
    EXPECT_EQ(s.reg(0xFE), 0x00);
}

TEST(I2cFactory, KnownAndUnknownKinds) {
    struct Case {
        const char* kind;
        const char* made;  // nullptr: no device
        std::size_t size;
    };
    const Case cases[] = {{"eeprom", "eeprom", 4096},
                          {"eeprom24c32", "eeprom", 4096},
                          {"eeprom24c02", "eeprom24c02", 256},
                          {"sensor", "sensor", 0},
                          {"", nullptr, 0},
                          {"EEPROM", nullptr, 0},
                          {"eeprom24c64", nullptr, 0}};
    for (const auto& c : cases) {
        auto d = make_i2c_target(c.kind);
        if (c.made == nullptr) {
            EXPECT_EQ(d, nullptr) << c.kind;
            continue;
        }
        ASSERT_NE(d, nullptr) << c.kind;
        EXPECT_STREQ(d->kind(), c.made);
        // The sensor is no EEPROM, so the cast gives null and its size of 0 is not compared.
        if (auto* e = dynamic_cast<I2cEeprom24*>(d.get())) {
            EXPECT_EQ(e->memory().size(), c.size) << c.kind;
        }
    }
    // The list the runner's help shows is exactly the kinds the factory builds.
    std::vector<std::string_view> listed(i2c_target_kinds().begin(), i2c_target_kinds().end());
    // Collected in table order, so the comparison below also fixes the order of the published
    // list.
    std::vector<std::string_view> built;
    for (const auto& c : cases) {
        if (c.made != nullptr) built.emplace_back(c.kind);
    }
    EXPECT_EQ(listed, built);
}

TEST(I2cEvent, DescribeFormats) {
    EXPECT_EQ(describe({0, Kind::start, 0x50, false, 0, true}), "start 0x50 W ack");
    EXPECT_EQ(describe({0, Kind::repeated_start, 0x0A, true, 0, false}), "rstart 0x0A R nack");
    EXPECT_EQ(describe({0, Kind::byte, 0x50, true, 0xAB, false}), "byte R 0xAB nack");
    // For a stop, and for the timeout below, the address, direction and byte are filled in but do
    // not appear in the text.
    EXPECT_EQ(describe({0, Kind::stop, 0x50, true, 0, false}), "stop");
    EXPECT_EQ(describe({0, Kind::clock_stretch_timeout, 0x50, true, 0, false}), "clkt");
}

}  // namespace
}  // namespace sorvel_sim
