// SPDX-License-Identifier: MIT
// The I2C master against the simulated SoC: clocking and byte times, the exact register accesses
// of each transfer, reason codes, repeated starts, and the guard against a controller that
// delivers more bytes than were asked for.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "sorvel.h"
#include "sorvel_sim/devices/i2c_devices.hpp"
#include "sorvel_sim/models/bsc.hpp"
#include "sorvel_sim/sim.hpp"
#include "support/mapped_soc.hpp"
#include "support/scripted_device.hpp"

namespace {

using sorvel_sim::Access;
using sorvel_sim::Block;
using sorvel_sim::BusAccess;
using sorvel_sim::Dir;
using sorvel_sim::soc;

// BSC1 registers (word offsets) and status bits, from the model's register map.
using B = sorvel_sim::Bsc1Model;
constexpr std::uint32_t C = B::kC;
constexpr std::uint32_t S = B::kS;
constexpr std::uint32_t DLEN = B::kDlen;
constexpr std::uint32_t FIFO = B::kFifo;
constexpr std::uint32_t DIV = B::kDiv;

constexpr std::uint32_t S_TA = B::kSTa;
constexpr std::uint32_t S_DONE = B::kSDone;
constexpr std::uint32_t S_TXD = B::kSTxd;
constexpr std::uint32_t S_RXD = B::kSRxd;
constexpr std::uint32_t S_ERR = B::kSErr;
constexpr std::uint32_t S_CLKT = B::kSClkt;

constexpr std::uint8_t kSensor = 0x48;

Access rd(std::uint32_t word, std::uint32_t value) { return {Block::bsc1, word, Dir::read, value}; }
Access wr(std::uint32_t word, std::uint32_t value) { return {Block::bsc1, word, Dir::write, value}; }

// The accesses of one transfer's preparation: FIFO clear (doubled read and doubled write of C),
// status clear, data length.
std::vector<Access> prepare(std::uint32_t c_value, std::uint32_t dlen) {
    return {rd(C, c_value),        rd(C, c_value), wr(C, c_value | 0x20),
            wr(C, c_value | 0x20), wr(S, 0x302),   wr(DLEN, dlen)};
}

void append(std::vector<Access>& to, const std::vector<Access>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

class I2c : public sorvel_test::MappedSoc {
  protected:
    void TearDown() override {
        soc().set_device(Block::bsc1, nullptr);
        MappedSoc::TearDown();
    }

    static sorvel_sim::Bsc1Model& bsc() { return soc().bsc1(); }
    static std::vector<Access> bsc_log() { return soc().bus_log().accesses(Block::bsc1); }

    // The microseconds that the last repeated-start transfer passed to sorvel_delayMicroseconds.
    // The scripted system timer of I2cTimed counts one microsecond per counter read, starting
    // with the read after `start`, so the poll that ends the delay reads exactly start + micros.
    static std::uint64_t last_rs_delay() {
        const std::vector<BusAccess> log = soc().bus_log().entries();
        // The read's start (C = 0x8081) is immediately followed by the delay's counter reads.
        std::size_t k = log.size();
        for (std::size_t n = 0; n < log.size(); ++n) {
            if (log[n].block == Block::bsc1 && log[n].word == C && log[n].dir == Dir::write &&
                log[n].value == 0x8081) {
                k = n;
            }
        }
        EXPECT_LT(k, log.size());
        std::vector<std::uint64_t> polls;
        std::size_t n = k + 1;
        // Each counter read is a doubled read of CHI, then a doubled read of CLO.
        while (n + 3 < log.size() && log[n].block == Block::st) {
            EXPECT_EQ(log[n].word, 2U);
            EXPECT_EQ(log[n + 2].word, 1U);
            polls.push_back((static_cast<std::uint64_t>(log[n].value) << 32) | log[n + 2].value);
            n += 4;
        }
        EXPECT_GE(polls.size(), 2U);
        return polls.empty() ? 0 : polls.back() - polls.front();
    }

    // Puts a register-map sensor at kSensor and addresses it.
    static void sensor() {
        bsc().attach(kSensor, std::make_unique<sorvel_sim::I2cRegisterSensor>());
        sorvel_i2c_setSlaveAddress(kSensor);
    }
};

// Byte times, observed through the delay that the repeated-start transfers make between their
// halves. The controller is scripted to show the write under way and done at once, so that only
// the delay is measured, whatever the divider.
class I2cTimed : public I2c {
  protected:
    void SetUp() override {
        I2c::SetUp();
        bsc_.always(S, S_TA | S_DONE);
        timer_.always(2, 0);
        timer_.compute(1, [this] {
            // Two loads per counter read: the counter stands still for `start` and the first
            // poll, then moves on by one per read.
            const std::uint32_t read = clo_loads_++ / 2;
            return read == 0 ? 0 : read - 1;
        });
        soc().set_device(Block::bsc1, &bsc_);
        soc().set_device(Block::st, &timer_);
    }
    void TearDown() override {
        soc().set_device(Block::st, nullptr);
        I2c::TearDown();
    }

    std::uint64_t rs_delay_now() {
        char reg = 0;
        char buf[1] = {};
        soc().bus_log().clear();
        clo_loads_ = 0;
        sorvel_i2c_read_register_rs(&reg, buf, 1);
        return last_rs_delay();
    }
    std::uint64_t write_read_rs_delay_now(std::uint32_t cmds_len) {
        char cmds[16] = {};
        char buf[1] = {};
        soc().bus_log().clear();
        clo_loads_ = 0;
        sorvel_i2c_write_read_rs(cmds, cmds_len, buf, 1);
        return last_rs_delay();
    }

    sorvel_test::ScriptedDevice bsc_{"bsc1", 8};
    sorvel_test::ScriptedDevice timer_{"st", 7};
    std::uint32_t clo_loads_ = 0;
};

// ---- byte times --------------------------------------------------------------------------

struct DividerCase {
    std::uint16_t divider;
    int byte_wait_us;
};

void PrintTo(const DividerCase& c, std::ostream* os) {
    *os << "divider " << c.divider << ", byte wait " << c.byte_wait_us << " us";
}

class I2cByteTime : public I2cTimed, public ::testing::WithParamInterface<DividerCase> {};

TEST_P(I2cByteTime, SetClockDividerGivesTheByteTimeOfTheDivider) {
    sorvel_i2c_setClockDivider(GetParam().divider);
    EXPECT_EQ(bsc_.written(DIV), GetParam().divider);
    EXPECT_EQ(rs_delay_now(), 3U * static_cast<std::uint64_t>(GetParam().byte_wait_us));
}

TEST_P(I2cByteTime, BeginTakesTheByteTimeFromTheDividerRegister) {
    sorvel_i2c_setClockDivider(1);  // a byte time that begin must replace
    sorvel_peri_write(sorvel_bsc1 + DIV, GetParam().divider);
    sorvel_i2c_begin();
    EXPECT_EQ(rs_delay_now(), 3U * static_cast<std::uint64_t>(GetParam().byte_wait_us));
}

INSTANTIATE_TEST_SUITE_P(Dividers, I2cByteTime,
                         ::testing::Values(DividerCase{0, 0}, DividerCase{27, 0}, DividerCase{28, 1},
                                           DividerCase{148, 5}, DividerCase{150, 5}, DividerCase{250, 9},
                                           DividerCase{624, 22}, DividerCase{626, 22}, DividerCase{1500, 54},
                                           DividerCase{2500, 90}, DividerCase{3250, 117},
                                           DividerCase{61750, 2222}, DividerCase{62250, 2241},
                                           DividerCase{62750, 2258}, DividerCase{63750, 2294},
                                           DividerCase{65535, 2359}),
                         [](const auto& info) { return "divider_" + std::to_string(info.param.divider); });

struct BaudCase {
    std::uint32_t baudrate;
    std::uint32_t divider;
    int byte_wait_us;
};

void PrintTo(const BaudCase& c, std::ostream* os) {
    *os << "baud rate " << c.baudrate << ": divider " << c.divider << ", byte wait " << c.byte_wait_us
        << " us";
}

class I2cBaudRate : public I2cTimed, public ::testing::WithParamInterface<BaudCase> {};

TEST_P(I2cBaudRate, SetsTheEvenDividerAndItsByteTime) {
    soc().bus_log().clear();
    sorvel_i2c_set_baudrate(GetParam().baudrate);
    EXPECT_EQ(bsc_log(), (std::vector<Access>{wr(DIV, GetParam().divider), wr(DIV, GetParam().divider)}));
    EXPECT_EQ(rs_delay_now(), 3U * static_cast<std::uint64_t>(GetParam().byte_wait_us));
}

INSTANTIATE_TEST_SUITE_P(BaudRates, I2cBaudRate,
                         ::testing::Values(BaudCase{1, 45696, 1645}, BaudCase{1000, 53392, 1922},
                                           BaudCase{3814, 10, 0}, BaudCase{3815, 65530, 2359},
                                           BaudCase{10000, 25000, 900}, BaudCase{100000, 2500, 90},
                                           BaudCase{400000, 624, 22}, BaudCase{1000000, 250, 9},
                                           BaudCase{125000000, 2, 0}, BaudCase{125000001, 0, 0},
                                           BaudCase{250000001, 0, 0}),
                         [](const auto& info) { return "baud_" + std::to_string(info.param.baudrate); });

TEST_F(I2cTimed, BaudRateZeroKeepsTheClockAndTheByteTime) {
    sorvel_i2c_setClockDivider(2500);
    soc().bus_log().clear();
    sorvel_i2c_set_baudrate(0);
    EXPECT_TRUE(bsc_log().empty());
    EXPECT_EQ(bsc_.written(DIV), 2500U);
    EXPECT_EQ(rs_delay_now(), 270U);
}

TEST_F(I2cTimed, WriteReadRsWaitsOneByteTimeMoreThanItHasCommands) {
    sorvel_i2c_setClockDivider(2500);  // 90 us per byte
    for (const std::uint32_t cmds_len : {0U, 2U, 16U}) {
        SCOPED_TRACE(cmds_len);
        EXPECT_EQ(write_read_rs_delay_now(cmds_len), (cmds_len + 1) * 90U);
    }
}

TEST_F(I2cTimed, LongRepeatedStartDelaysSleepFirst) {
    sorvel_i2c_setClockDivider(65535);  // 2359 us per byte: 7077 us for three
    soc().sleep_log().clear();
    EXPECT_EQ(rs_delay_now(), 7077U);
    const auto sleeps = soc().sleep_log().entries();
    ASSERT_EQ(sleeps.size(), 1U);
    EXPECT_EQ(sleeps[0].request.tv_sec, 0);
    EXPECT_EQ(sleeps[0].request.tv_nsec, (7077 - 200) * 1000);
}

// ---- access sequences against a scripted controller -----------------------------------------

class I2cScripted : public I2c {
  protected:
    void SetUp() override {
        I2c::SetUp();
        soc().set_device(Block::bsc1, &dev_);
        soc().bus_log().clear();
    }
    sorvel_test::ScriptedDevice dev_{"bsc1", 8};
};

TEST_F(I2cScripted, WriteOfTwoBytesMakesExactlyTheseAccesses) {
    dev_.script(S, {0, S_DONE}, S_DONE);  // done on the second poll
    const char data[] = {0x12, static_cast<char>(0xAB)};
    EXPECT_EQ(sorvel_i2c_write(data, 2), SORVEL_I2C_REASON_OK);
    std::vector<Access> expected = prepare(0, 2);
    append(expected, {wr(FIFO, 0x12), wr(FIFO, 0xAB), wr(C, 0x8080)});
    // Nothing left to place, so a poll without done makes no refill read.
    append(expected, {rd(S, 0), rd(S, S_DONE)});
    append(expected, {rd(S, S_DONE), rd(S, S_DONE), rd(S, S_DONE), rd(S, S_DONE)});
    append(expected, {rd(C, 0x8080), rd(C, 0x8080), wr(C, 0x8082), wr(C, 0x8082)});
    EXPECT_EQ(bsc_log(), expected);
}

TEST_F(I2cScripted, WriteOfNothingPollsOnlyForDone) {
    dev_.script(S, {0, 0, S_DONE}, S_DONE);
    EXPECT_EQ(sorvel_i2c_write(nullptr, 0), SORVEL_I2C_REASON_OK);
    std::vector<Access> expected = prepare(0, 0);
    append(expected, {wr(C, 0x8080), rd(S, 0), rd(S, 0), rd(S, S_DONE)});
    append(expected, {rd(S, S_DONE), rd(S, S_DONE), rd(S, S_DONE), rd(S, S_DONE)});
    append(expected, {rd(C, 0x8080), rd(C, 0x8080), wr(C, 0x8082), wr(C, 0x8082)});
    EXPECT_EQ(bsc_log(), expected);
}

TEST_F(I2cScripted, PrefillPlacesSixteenBytesAndTheRestWaitsForRoom) {
    for (const std::uint32_t len : {16U, 17U, 256U}) {
        SCOPED_TRACE(len);
        soc().bus_log().clear();
        // Each poll without done is followed by a refill read that shows room for one byte,
        // then one without room.
        std::deque<std::uint32_t> polls;
        for (std::uint32_t n = 16; n < len; ++n) {
            polls.insert(polls.end(), {0, S_TXD, 0});
        }
        polls.push_back(S_DONE);
        dev_.script(S, polls, S_DONE);
        std::vector<char> data(len);
        for (std::uint32_t n = 0; n < len; ++n) {
            data[n] = static_cast<char>(n * 7);
        }
        EXPECT_EQ(sorvel_i2c_write(data.data(), len), SORVEL_I2C_REASON_OK);

        const std::vector<Access> log = bsc_log();
        std::vector<std::uint8_t> sent;
        std::size_t start_at = 0;
        for (std::size_t n = 0; n < log.size(); ++n) {
            if (log[n].word == FIFO && log[n].dir == Dir::write) {
                sent.push_back(static_cast<std::uint8_t>(log[n].value));
            }
            if (log[n].word == C && log[n].dir == Dir::write && log[n].value == 0x8080) {
                start_at = n;
                EXPECT_EQ(sent.size(), 16U);  // the pre-fill, before the start
            }
        }
        ASSERT_EQ(sent.size(), len);
        for (std::uint32_t n = 0; n < len; ++n) {
            EXPECT_EQ(sent[n], static_cast<std::uint8_t>(n * 7));
        }
        // Every byte after the pre-fill follows a status read that showed room.
        for (std::size_t n = start_at; n < log.size(); ++n) {
            if (log[n].word == FIFO) {
                EXPECT_EQ(log[n - 1], rd(S, S_TXD));
            }
        }
    }
}

TEST_F(I2cScripted, ReadStoresDuringAndAfterTheTransfer) {
    // Two bytes come during the transfer, the third is still in the FIFO when done shows.
    dev_.script(S, {0, S_RXD, S_RXD, 0, S_DONE, S_RXD, 0}, 0);
    dev_.script(FIFO, {0x101, 0x202, 0x3F3}, 0);
    char buf[5] = {'a', 'b', 'c', 'd', 'e'};
    EXPECT_EQ(sorvel_i2c_read(buf, 3), SORVEL_I2C_REASON_OK);
    EXPECT_EQ(std::string(buf, 5), std::string("\x01\x02\xF3") + "de");
    std::vector<Access> expected = prepare(0, 3);
    append(expected, {wr(C, 0x8081), rd(S, 0), rd(S, S_RXD), rd(FIFO, 0x101), rd(S, S_RXD), rd(FIFO, 0x202),
                      rd(S, 0), rd(S, S_DONE), rd(S, S_RXD), rd(FIFO, 0x3F3)});
    // The post-done drain stops when `remaining` is 0: no further status read.
    append(expected, {rd(S, 0), rd(S, 0), rd(S, 0), rd(S, 0)});
    append(expected, {rd(C, 0x8081), rd(C, 0x8081), wr(C, 0x8083), wr(C, 0x8083)});
    EXPECT_EQ(bsc_log(), expected);
}

TEST_F(I2cScripted, ReadNeverStoresMoreThanAskedFor) {
    // A faulty controller keeps showing data: seven bytes for a read of three.
    std::deque<std::uint32_t> status = {0};
    for (int n = 0; n < 7; ++n) {
        status.push_back(S_RXD);
    }
    status.insert(status.end(), {0, S_DONE, S_RXD, S_RXD});
    dev_.script(S, status, 0);
    dev_.script(FIFO, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 0);
    char buf[8] = {'-', '-', '-', 'G', 'U', 'A', 'R', 'D'};
    EXPECT_EQ(sorvel_i2c_read(buf, 3), SORVEL_I2C_REASON_OK);
    EXPECT_EQ(std::string(buf, 8), std::string("\x01\x02\x03") + "GUARD");
    // All seven were read from the FIFO (the extra ones dropped); after done nothing more is read.
    std::size_t fifo_reads = 0;
    for (const Access& a : bsc_log()) {
        fifo_reads += a.word == FIFO ? 1 : 0;
    }
    EXPECT_EQ(fifo_reads, 7U);
}

TEST_F(I2cScripted, ReadWithBytesMissingReportsData) {
    dev_.script(S, {0, S_RXD, 0, S_DONE, 0}, 0);
    dev_.script(FIFO, {0x55}, 0);
    char buf[4] = {};
    EXPECT_EQ(sorvel_i2c_read(buf, 4), SORVEL_I2C_REASON_ERROR_DATA);
    EXPECT_EQ(buf[0], 0x55);
}

TEST_F(I2cScripted, WriteEndedWithBytesUnplacedReportsData) {
    dev_.script(S, {S_DONE}, 0);
    char data[20] = {};
    EXPECT_EQ(sorvel_i2c_write(data, 20), SORVEL_I2C_REASON_ERROR_DATA);
}

struct ReasonCase {
    const char* name;
    std::uint32_t final_status;
    std::uint8_t reason;
    std::size_t decision_reads;  // bus reads of S for the decision (each doubled)
};

void PrintTo(const ReasonCase& c, std::ostream* os) {
    *os << c.name << ": status 0x" << std::hex << c.final_status << std::dec << ", reason " << int{c.reason}
        << ", " << c.decision_reads << " decision reads";
}

class I2cReason : public I2cScripted, public ::testing::WithParamInterface<ReasonCase> {};

TEST_P(I2cReason, DecidedOnceAtTheEndWithItsPrecedence) {
    const ReasonCase& c = GetParam();
    // The done poll reads a value of its own (FIFO empty beside done), the decision the final one.
    constexpr std::uint32_t kPoll = S_DONE | 0x40;
    char buf[2] = {};
    for (const bool reading : {false, true}) {
        SCOPED_TRACE(reading ? "read" : "write");
        soc().bus_log().clear();
        dev_.script(S, {kPoll}, c.final_status);
        // With every byte moved, only the error bits decide.
        const std::uint8_t reason = reading ? sorvel_i2c_read(buf, 0) : sorvel_i2c_write(buf, 2);
        EXPECT_EQ(reason, c.reason);
        const std::vector<Access> log = bsc_log();
        ASSERT_GE(log.size(), 4 + c.decision_reads);
        // The decision's reads come right before the final bit set (doubled read, doubled write of C).
        const std::size_t end = log.size() - 4;
        for (std::size_t n = end - c.decision_reads; n < end; ++n) {
            EXPECT_EQ(log[n], rd(S, c.final_status));
        }
        EXPECT_NE(log[end - c.decision_reads - 1], rd(S, c.final_status));
        EXPECT_EQ(log[end + 2].value & 0x2, 0x2U);
        EXPECT_EQ(log[end + 3].value & 0x2, 0x2U);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Precedence, I2cReason,
    ::testing::Values(ReasonCase{"nack_and_clkt", S_DONE | S_ERR | S_CLKT, SORVEL_I2C_REASON_ERROR_NACK, 2},
                      ReasonCase{"nack", S_DONE | S_ERR, SORVEL_I2C_REASON_ERROR_NACK, 2},
                      ReasonCase{"clkt", S_DONE | S_CLKT, SORVEL_I2C_REASON_ERROR_CLKT, 4},
                      ReasonCase{"ok", S_DONE, SORVEL_I2C_REASON_OK, 4}),
    [](const auto& info) { return std::string(info.param.name); });

// Bytes left over give DATA only when neither error bit is set: a transfer cut short by a NACK or
// a clock-stretch timeout reports that error, not the bytes it never moved.
TEST_F(I2cScripted, ErrorBitsComeBeforeBytesLeftOver) {
    struct Case {
        const char* name;
        std::uint32_t status;
        std::uint8_t reason;
    };
    for (const Case c : {Case{"nack", S_DONE | S_ERR, SORVEL_I2C_REASON_ERROR_NACK},
                         Case{"nack_and_clkt", S_DONE | S_ERR | S_CLKT, SORVEL_I2C_REASON_ERROR_NACK},
                         Case{"clkt", S_DONE | S_CLKT, SORVEL_I2C_REASON_ERROR_CLKT},
                         Case{"neither", S_DONE, SORVEL_I2C_REASON_ERROR_DATA}}) {
        SCOPED_TRACE(c.name);
        // Done at the first poll, with no data and no room shown: a read of 4 receives nothing,
        // and a write of 20 leaves the 4 bytes beyond the pre-fill unplaced.
        dev_.always(S, c.status);
        char buf[20] = {};
        EXPECT_EQ(sorvel_i2c_read(buf, 4), c.reason);
        EXPECT_EQ(sorvel_i2c_write(buf, 20), c.reason);
    }
}

TEST_F(I2cScripted, ReadRegisterRsMakesExactlyTheseAccesses) {
    soc().set_access_cost(1000);
    dev_.script(S, {0, 0, 0, S_TA, S_DONE | S_TA, S_RXD}, S_DONE);
    dev_.script(FIFO, {0x42}, 0);
    char reg = 0x0F;
    char buf[1] = {};
    // i2c_byte_wait_us may hold an earlier test's value: make it 0.
    sorvel_i2c_setClockDivider(0);
    soc().bus_log().clear();
    EXPECT_EQ(sorvel_i2c_read_register_rs(&reg, buf, 1), SORVEL_I2C_REASON_OK);
    EXPECT_EQ(buf[0], 0x42);
    std::vector<Access> expected = prepare(0, 1);
    append(expected, {wr(C, 0x8000), wr(FIFO, 0x0F), wr(C, 0x8080)});
    // The wait: a single read for TA, and only when it is clear a doubled read for done.
    append(expected, {rd(S, 0), rd(S, 0), rd(S, 0), rd(S, S_TA)});
    append(expected, {wr(DLEN, 1), wr(C, 0x8081)});
    // (the delay's counter reads are on the st block)
    append(expected, {rd(S, S_DONE | S_TA), rd(S, S_RXD), rd(FIFO, 0x42)});
    append(expected, {rd(S, S_DONE), rd(S, S_DONE), rd(S, S_DONE), rd(S, S_DONE)});
    append(expected, {rd(C, 0x8081), rd(C, 0x8081), wr(C, 0x8083), wr(C, 0x8083)});
    EXPECT_EQ(bsc_log(), expected);
}

TEST_F(I2cScripted, WaitForTheWriteEndsOnDoneToo) {
    dev_.script(S, {0, S_DONE, S_DONE}, S_DONE);
    char reg = 1;
    char buf[1] = {};
    sorvel_i2c_setClockDivider(0);
    soc().bus_log().clear();
    sorvel_i2c_read_register_rs(&reg, buf, 0);
    const std::vector<Access> log = bsc_log();
    const std::vector<Access> wait = {wr(C, 0x8080), rd(S, 0), rd(S, S_DONE), rd(S, S_DONE), wr(DLEN, 0)};
    EXPECT_NE(std::search(log.begin(), log.end(), wait.begin(), wait.end()), log.end());
}

// ---- against the controller model and its slaves ----------------------------------------------

TEST_F(I2c, AbsentAddressIsNack) {
    sorvel_i2c_setSlaveAddress(0x31);
    const char byte = 0x01;
    char buf[2] = {};
    EXPECT_EQ(sorvel_i2c_write(&byte, 1), SORVEL_I2C_REASON_ERROR_NACK);
    EXPECT_EQ(sorvel_i2c_read(buf, 2), SORVEL_I2C_REASON_ERROR_NACK);
}

TEST_F(I2c, ClockStretchTimeoutIsClkt) {
    sorvel_i2c_begin();  // SDA1/SCL1 in ALT0: without it no slave sees the bus (NACK)
    sensor();
    bsc().inject_clock_stretch_timeout(true);
    const char byte = 0x01;
    EXPECT_EQ(sorvel_i2c_write(&byte, 1), SORVEL_I2C_REASON_ERROR_CLKT);
}

TEST_F(I2c, RegistersOfTheSensorReadWithARepeatedStart) {
    sorvel_i2c_begin();  // SDA1/SCL1 in ALT0: without it no slave sees the bus (NACK)
    sensor();
    auto* sensor = bsc().target_as<sorvel_sim::I2cRegisterSensor>(kSensor);
    ASSERT_NE(sensor, nullptr);
    for (int r = 0; r < 8; ++r) {
        sensor->set_register(static_cast<std::uint8_t>(0x10 + r), static_cast<std::uint8_t>(0xA0 + r));
    }
    sorvel_i2c_setClockDivider(150);
    char reg = 0x12;
    char buf[4] = {};
    EXPECT_EQ(sorvel_i2c_read_register_rs(&reg, buf, 4), SORVEL_I2C_REASON_OK);
    EXPECT_EQ(std::vector<char>(buf, buf + 4),
              (std::vector<char>{static_cast<char>(0xA2), static_cast<char>(0xA3), static_cast<char>(0xA4),
                                 static_cast<char>(0xA5)}));
    // One transfer, the read after a repeated start, no stop between the halves.
    std::vector<std::string> events;
    for (const auto& e : bsc().transactions()) {
        events.push_back(sorvel_sim::describe(e));
    }
    ASSERT_GE(events.size(), 3U);
    EXPECT_EQ(events[0], "start 0x48 W ack");
    EXPECT_EQ(events[2].substr(0, 6), "rstart");
}

TEST_F(I2c, WriteAndReadBackAPageOfTheEeprom) {
    sorvel_i2c_begin();  // SDA1/SCL1 in ALT0: without it no slave sees the bus (NACK)
    bsc().attach(0x50, sorvel_sim::I2cEeprom24::make_24c32());
    sorvel_i2c_setSlaveAddress(0x50);
    sorvel_i2c_setClockDivider(626);
    char page[2 + 32];
    page[0] = 0x01;  // address 0x0100
    page[1] = 0x00;
    for (int n = 0; n < 32; ++n) {
        page[2 + n] = static_cast<char>(n * 3 + 1);
    }
    EXPECT_EQ(sorvel_i2c_write(page, sizeof page), SORVEL_I2C_REASON_OK);
    sorvel_delay(10);  // the write cycle
    char back[32] = {};
    EXPECT_EQ(sorvel_i2c_write_read_rs(page, 2, back, 32), SORVEL_I2C_REASON_OK);
    EXPECT_EQ(std::memcmp(back, page + 2, 32), 0);
}

// More command bytes than the FIFO holds used to announce bytes that were never queued: the
// transfer never ended. Now the call refuses at once and the controller is not touched.
TEST_F(I2c, WriteReadRsWithSeventeenCommandsReturnsDataErrorAtOnce) {
    char cmds[17] = {};
    char buf[4] = {};
    soc().bus_log().clear();
    EXPECT_EQ(sorvel_i2c_write_read_rs(cmds, 17, buf, 4), SORVEL_I2C_REASON_ERROR_DATA);
    EXPECT_EQ(soc().bus_log().total(), 0u);
}

TEST_F(I2c, LongWriteAndReadKeepEveryByte) {
    sorvel_i2c_begin();  // SDA1/SCL1 in ALT0: without it no slave sees the bus (NACK)
    sensor();
    sorvel_i2c_setClockDivider(150);
    // 200 registers from 0x10 on, many FIFOs' worth each way.
    constexpr std::uint32_t kCount = 200;
    std::vector<char> data(1 + kCount);
    data[0] = 0x10;  // register pointer
    for (std::uint32_t n = 1; n <= kCount; ++n) {
        data[n] = static_cast<char>(255 - n);
    }
    EXPECT_EQ(sorvel_i2c_write(data.data(), 1 + kCount), SORVEL_I2C_REASON_OK);
    auto* sensor = bsc().target_as<sorvel_sim::I2cRegisterSensor>(kSensor);
    for (std::uint32_t r = 0; r < kCount; ++r) {
        EXPECT_EQ(sensor->reg(static_cast<std::uint8_t>(0x10 + r)), static_cast<std::uint8_t>(data[r + 1]))
            << r;
    }
    EXPECT_EQ(sorvel_i2c_write(data.data(), 1), SORVEL_I2C_REASON_OK);
    std::vector<char> back(kCount);
    EXPECT_EQ(sorvel_i2c_read(back.data(), kCount), SORVEL_I2C_REASON_OK);
    EXPECT_EQ(std::memcmp(back.data(), data.data() + 1, kCount), 0);
}

TEST_F(I2c, OverDeliveringControllerNeverWritesPastTheBuffer) {
    sorvel_i2c_begin();  // SDA1/SCL1 in ALT0: without it no slave sees the bus (NACK)
    sensor();
    bsc().set_extra_read_bytes(6);
    const char start = 0;
    EXPECT_EQ(sorvel_i2c_write(&start, 1), SORVEL_I2C_REASON_OK);
    std::vector<char> buf(4 + 16, 'G');
    EXPECT_EQ(sorvel_i2c_read(buf.data(), 4), SORVEL_I2C_REASON_OK);
    EXPECT_EQ(std::string(buf.begin() + 4, buf.end()), std::string(16, 'G'));
}

TEST_F(I2c, TheFinalControlBitIsSetOnEveryPath) {
    sensor();
    // The repeated-start transfers poll after a delay of whole byte times, which must match the
    // bus clock.
    sorvel_i2c_setClockDivider(150);
    const char byte = 0;
    char buf[1];
    struct Path {
        const char* name;
        std::uint8_t addr;
        bool clkt;
    };
    for (const Path p :
         {Path{"ok", kSensor, false}, Path{"nack", 0x22, false}, Path{"clkt", kSensor, true}}) {
        SCOPED_TRACE(p.name);
        sorvel_i2c_setSlaveAddress(p.addr);
        bsc().inject_clock_stretch_timeout(p.clkt);
        for (int op = 0; op < 4; ++op) {
            soc().bus_log().clear();
            char reg = 0;
            switch (op) {
                case 0:
                    sorvel_i2c_write(&byte, 1);
                    break;
                case 1:
                    sorvel_i2c_read(buf, 1);
                    break;
                case 2:
                    sorvel_i2c_read_register_rs(&reg, buf, 1);
                    break;
                default:
                    sorvel_i2c_write_read_rs(&reg, 1, buf, 1);
                    break;
            }
            const std::vector<Access> log = bsc_log();
            ASSERT_GE(log.size(), 2U);
            EXPECT_EQ(log.back().word, C);
            EXPECT_EQ(log.back().dir, Dir::write);
            EXPECT_EQ(log.back().value & 0x2, 0x2U);
            EXPECT_EQ(log[log.size() - 2], log.back());
        }
    }
}

}  // namespace
