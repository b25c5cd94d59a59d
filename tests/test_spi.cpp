// SPDX-License-Identifier: MIT
// The SPI0 master against the simulated SoC: the exact register accesses of each transfer against
// scripted status registers, the masks of the setters on preset register values, and long
// transfers through the SPI0 model to a loopback wire, a recording peripheral and a 25xx EEPROM.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "sorvel.h"
#include "sorvel_sim/devices/spi_devices.hpp"
#include "sorvel_sim/models/spi.hpp"
#include "sorvel_sim/sim.hpp"
#include "support/scripted_device.hpp"

namespace {

using sorvel_sim::Access;
using sorvel_sim::Block;
using sorvel_sim::BusAccess;
using sorvel_sim::Dir;
using sorvel_sim::soc;
using sorvel_sim::SpiEeprom;

// SPI0 registers (word offsets) and the CS bits the library uses, from the model's register map.
constexpr std::uint32_t CS = sorvel_sim::spi0::kCs;
// Offsets count 32-bit words, not bytes, so they can be added directly to the library's register
// pointer, as in sorvel_spi0 + FIFO.
constexpr std::uint32_t FIFO = sorvel_sim::spi0::kFifo;
constexpr std::uint32_t CLK = sorvel_sim::spi0::kClk;
constexpr std::uint32_t CS_CLEAR = sorvel_sim::spi0::kCsClear;
constexpr std::uint32_t CS_TA = sorvel_sim::spi0::kCsTa;
constexpr std::uint32_t CS_DONE = sorvel_sim::spi0::kCsDone;
constexpr std::uint32_t CS_RXD = sorvel_sim::spi0::kCsRxd;
constexpr std::uint32_t CS_TXD = sorvel_sim::spi0::kCsTxd;

using Accesses = std::vector<Access>;

// rd and wr each stand for one entry of the bus log: the value a load returned or a store carried.
// A doubled access therefore needs two of them.
Access rd(std::uint32_t word, std::uint32_t value) { return {Block::spi0, word, Dir::read, value}; }
Access wr(std::uint32_t word, std::uint32_t value) { return {Block::spi0, word, Dir::write, value}; }

// Lets the tests write an expected access sequence as a sum in bus order. `more` must not be `to`
// itself, since insert may not take iterators into the vector it grows.
Accesses& operator+=(Accesses& to, const Accesses& more) {
    to.insert(to.end(), more.begin(), more.end());
    return to;
}
// The left operand is a copy, so adding a sequence to itself works and neither operand changes.
Accesses operator+(Accesses a, const Accesses& b) { return a += b; }

// sorvel_peri_set_bits on CS: two loads, two stores of the merged value.
Accesses set_bits(std::uint32_t read, std::uint32_t value, std::uint32_t mask) {
    // Bits outside the mask come from the value read. For example, read 0x12345674 with value 0x8
    // and mask 0xC gives 0x12345670 | 0x8 = 0x12345678.
    const std::uint32_t v = (read & ~mask) | (value & mask);
    return {rd(CS, read), rd(CS, read), wr(CS, v), wr(CS, v)};
}
// The status polls: TXD and RXD with the doubled read, DONE with the single one.
Accesses status(std::uint32_t v) { return {rd(CS, v), rd(CS, v)}; }
// One load only, so a script has to supply one value for a done poll but two for each status().
Accesses done_poll(std::uint32_t v) { return {rd(CS, v)}; }
// FIFO clear and TA on, both on a CS that reads `v`; TA off at the end.
Accesses start(std::uint32_t v) { return set_bits(v, CS_CLEAR, CS_CLEAR) + set_bits(v, CS_TA, CS_TA); }
// A value of 0 under the TA mask clears that bit alone. In a script, start() uses up four CS reads
// and finish() two.
Accesses finish(std::uint32_t v) { return set_bits(v, 0, CS_TA); }

// Repeatable test data: the same seed gives the same bytes, so a failure can be reproduced. Each
// byte is taken from bits 23 to 30 of the generator's state, because the low bits of such a
// generator repeat after short periods.
std::vector<char> pattern(std::size_t n, unsigned seed) {
    std::vector<char> p(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (char& c : p) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 23);
    }
    return p;
}

// Ignores values and order, and counts a doubled access as two.
std::size_t count_of(const std::vector<Access>& log, std::uint32_t word, Dir dir) {
    return static_cast<std::size_t>(std::count_if(
        log.begin(), log.end(), [&](const Access& a) { return a.word == word && a.dir == dir; }));
}

// Base of all the fixtures here: the library is initialised on a freshly reset SoC with a loopback
// on each of the three lines. Derived fixtures call this SetUp first, because what they add needs
// the mapped registers.
class Spi : public ::testing::Test {
  protected:
    void SetUp() override {
        soc().reset();
        // Peripherals survive a reset: put the power-on wiring back (a loopback on every line).
        for (unsigned cs = 0; cs < 3; ++cs) {
            soc().spi0().attach(cs, std::make_unique<sorvel_sim::SpiLoopback>());
        }
        // A fatal failure here also skips the test body, which would otherwise work on unmapped
        // registers.
        ASSERT_EQ(sorvel_init(), 1);
    }
    void TearDown() override {
        // The SoC was given a plain pointer to the scripted device, a member of the derived
        // fixture that dies with it. It is taken off before anything else here, so nothing later
        // can reach it.
        soc().set_device(Block::spi0, nullptr);
        sorvel_close();
        for (unsigned cs = 0; cs < 3; ++cs) {
            // Replaces, and so destroys, whatever peripheral a test attached. References and
            // pointers to it end here.
            soc().spi0().attach(cs, std::make_unique<sorvel_sim::SpiLoopback>());
        }
        soc().reset();
    }

    static sorvel_sim::Spi0Model& spi() { return soc().spi0(); }
    // SPI0 accesses only: the GPIO accesses that sorvel_spi_begin and sorvel_spi_end make do not
    // show in it.
    static Accesses spi_log() { return soc().bus_log().accesses(Block::spi0); }
};

// ---- exact accesses against a scripted CS -------------------------------------------------------

class SpiScripted : public Spi {
  protected:
    void SetUp() override {
        Spi::SetUp();
        soc().set_device(Block::spi0, &dev_);
        // The log starts empty at the call under test, so whole logs can be compared with nothing
        // to skip.
        soc().bus_log().clear();
    }
    // always() gives one value for every read of a register. script() gives its listed values in
    // turn and then repeats the last argument. Stores do not change what later reads return, so CS
    // shows TA only if the script says so.
    sorvel_test::ScriptedDevice dev_{"spi0", 6};
};

// `what` also becomes the test's name in the suite below, so it has to be unique and made of
// letters, digits and underscores.
struct LenZeroCase {
    const char* what;
    std::function<void()> call;
};

// googletest finds this overload by the argument's type. Without it a failing case would be
// printed as raw bytes.
void PrintTo(const LenZeroCase& c, std::ostream* os) { *os << c.what; }

class SpiLenZero : public SpiScripted, public ::testing::WithParamInterface<LenZeroCase> {};

// With RXD and TXD showing as well, a length of 0 must still cause no FIFO access and no TXD or
// RXD poll. The null buffers in the cases would crash on any use.
TEST_P(SpiLenZero, DonePollOnlyWhenTheFirstPollFindsDone) {
    dev_.always(CS, CS_DONE | CS_RXD | CS_TXD);
    GetParam().call();
    const std::uint32_t v = CS_DONE | CS_RXD | CS_TXD;
    EXPECT_EQ(spi_log(), start(v) + done_poll(v) + finish(v));
}

INSTANTIATE_TEST_SUITE_P(
    Transfers, SpiLenZero,
    ::testing::Values(LenZeroCase{"transfernb", [] { sorvel_spi_transfernb(nullptr, nullptr, 0); }},
                      LenZeroCase{"transfern", [] { sorvel_spi_transfern(nullptr, 0); }},
                      LenZeroCase{"writenb", [] { sorvel_spi_writenb(nullptr, 0); }}),
    [](const ::testing::TestParamInfo<LenZeroCase>& info) { return std::string(info.param.what); });

TEST_F(SpiScripted, TransfernbOfNothingPollsForDoneUntilItShows) {
    // Start-up reads give 0, then two done polls find the bit clear, the third finds it.
    dev_.script(CS, {0, 0, 0, 0, 0, 0}, CS_DONE);
    sorvel_spi_transfernb(nullptr, nullptr, 0);
    EXPECT_EQ(spi_log(), start(0) + done_poll(0) + done_poll(0) + done_poll(CS_DONE) + finish(CS_DONE));
}

TEST_F(SpiScripted, TransfernOfNothingPollsForDoneUntilItShows) {
    // Four of the zeros go to the start and the fifth to the first done poll. From then on CS
    // reads DONE, for the second poll and for both loads of the finish.
    dev_.script(CS, {0, 0, 0, 0, 0}, CS_DONE);
    sorvel_spi_transfern(nullptr, 0);
    EXPECT_EQ(spi_log(), start(0) + done_poll(0) + done_poll(CS_DONE) + finish(CS_DONE));
}

TEST_F(SpiScripted, WritenbOfNothingChecksTheDrainOnceBeforeTheNextDonePoll) {
    // First done poll clear; the drain check finds no data; the second done poll finds DONE.
    dev_.script(CS, {0, 0, 0, 0, 0, 0, 0}, CS_DONE);
    // The seven zeros are four for the start, one for the done poll and two for the doubled RXD
    // read of the drain check.
    sorvel_spi_writenb(nullptr, 0);
    EXPECT_EQ(spi_log(), start(0) + done_poll(0) + status(0) + done_poll(CS_DONE) + finish(CS_DONE));
}

TEST_F(SpiScripted, TransfernbOfTwoBytesAgainstAnAlwaysReadyStatus) {
    const std::uint32_t v = CS_DONE | CS_RXD | CS_TXD;
    dev_.always(CS, v);
    // The 0xEE would be the answer to a third FIFO read, which must not happen.
    dev_.script(FIFO, {0x11, 0x22}, 0xEE);
    char tbuf[2] = {'\x5A', '\xA5'};
    // The third byte is a guard: a write past the length of 2 would change its 0x77.
    char rbuf[3] = {'\0', '\0', '\x77'};
    sorvel_spi_transfernb(tbuf, rbuf, 2);
    // Send phase: write while TXD shows, end on the count; receive phase likewise; one done poll.
    const Accesses body = status(v) + Accesses{wr(FIFO, 0x5A)} + status(v) + Accesses{wr(FIFO, 0xA5)} +
                          status(v) + status(v) + Accesses{rd(FIFO, 0x11)} + status(v) +
                          Accesses{rd(FIFO, 0x22)} + status(v) + done_poll(v);
    const Accesses log = spi_log();
    EXPECT_EQ(log, start(v) + body + finish(v));
    // The same in counts: six doubled status reads, one single done read.
    EXPECT_EQ(count_of(body, CS, Dir::read), 13u);
    EXPECT_EQ(count_of(body, FIFO, Dir::write), 2u);
    EXPECT_EQ(count_of(body, FIFO, Dir::read), 2u);
    EXPECT_EQ(rbuf[0], 0x11);
    EXPECT_EQ(rbuf[1], 0x22);
    EXPECT_EQ(rbuf[2], '\x77');
}

TEST_F(SpiScripted, WritenbOfTwoBytesWithoutReceiveData) {
    // RXD stays clear on purpose: writenb drains for as long as the bit shows, so a constant
    // status that has it would never let the call return.
    const std::uint32_t v = CS_DONE | CS_TXD;
    dev_.always(CS, v);
    char tbuf[2] = {'\x01', '\x02'};
    sorvel_spi_writenb(tbuf, 2);
    // Per byte, one doubled poll for TXD, the store, then one doubled check of RXD that finds
    // nothing to drain. A single done poll follows the last byte.
    EXPECT_EQ(spi_log(), start(v) + status(v) + Accesses{wr(FIFO, 0x01)} + status(v) + status(v) +
                             Accesses{wr(FIFO, 0x02)} + status(v) + done_poll(v) + finish(v));
}

TEST_F(SpiScripted, WritenbDrainsWhatArrivesAfterEachByteAndInTheFinalWait) {
    // Byte 0: TXD, then the drain sees RXD twice. Final wait: DONE clear once, its drain finds one
    // more byte, then DONE.
    const std::uint32_t t = CS_TXD;
    // After the four start-up zeros, equal pairs feed doubled reads and the lone 0 feeds the
    // single done poll. The values are handed out by position, so one load more or less in the
    // library shifts everything after it.
    dev_.script(
        CS, {0, 0, 0, 0, t, t, t | CS_RXD, t | CS_RXD, t | CS_RXD, t | CS_RXD, t, t, 0, CS_RXD, CS_RXD, 0, 0},
        CS_DONE);
    dev_.always(FIFO, 0x99);
    char tbuf[1] = {'\x42'};
    sorvel_spi_writenb(tbuf, 1);
    EXPECT_EQ(spi_log(), start(0) + status(t) + Accesses{wr(FIFO, 0x42)} + status(t | CS_RXD) +
                             Accesses{rd(FIFO, 0x99)} + status(t | CS_RXD) + Accesses{rd(FIFO, 0x99)} +
                             status(t) + done_poll(0) + status(CS_RXD) + Accesses{rd(FIFO, 0x99)} +
                             status(0) + done_poll(CS_DONE) + finish(CS_DONE));
}

TEST_F(SpiScripted, TransferReadsExactlyOneFifoValueAfterDoneAndReturnsItsLowByte) {
    const std::uint32_t v = CS_DONE | CS_TXD;
    // RXD is left out: the transfer has to rely on DONE before it reads the FIFO and must not wait
    // for RXD.
    dev_.always(CS, v);
    // Wider than a byte, so that the cut to 0x34 becomes visible.
    dev_.always(FIFO, 0x1234);
    const std::uint8_t got = sorvel_spi_transfer(0x5A);
    EXPECT_EQ(got, 0x34);
    EXPECT_EQ(spi_log(), start(v) + status(v) + Accesses{wr(FIFO, 0x5A)} + done_poll(v) +
                             Accesses{rd(FIFO, 0x1234)} + finish(v));
}

TEST_F(SpiScripted, TransferWaitsForTransmitSpaceThenForDone) {
    // Four zeros for the start, a doubled TXD poll that finds no space, one that finds it, then
    // two single done polls that find the bit clear before DONE shows.
    dev_.script(CS, {0, 0, 0, 0, 0, 0, CS_TXD, CS_TXD, 0, 0}, CS_DONE);
    dev_.always(FIFO, 0xAB);
    EXPECT_EQ(sorvel_spi_transfer(0x01), 0xAB);
    EXPECT_EQ(spi_log(), start(0) + status(0) + status(CS_TXD) + Accesses{wr(FIFO, 0x01)} + done_poll(0) +
                             done_poll(0) + done_poll(CS_DONE) + Accesses{rd(FIFO, 0xAB)} + finish(CS_DONE));
}

TEST_F(SpiScripted, TransfernbKeepsTheLowEightBitsOfEachFifoValue) {
    dev_.always(CS, CS_DONE | CS_RXD | CS_TXD);
    // Upper bits that a real byte would not have: 0xABCDEF80 has to arrive as 0x80.
    dev_.script(FIFO, {0x000001FF, 0xABCDEF80, 0x0000007F}, 0);
    char tbuf[3] = {};
    char rbuf[3] = {};
    sorvel_spi_transfernb(tbuf, rbuf, 3);
    // The casts make the comparison independent of whether char is signed.
    EXPECT_EQ(static_cast<std::uint8_t>(rbuf[0]), 0xFF);
    EXPECT_EQ(static_cast<std::uint8_t>(rbuf[1]), 0x80);
    EXPECT_EQ(static_cast<std::uint8_t>(rbuf[2]), 0x7F);
}

TEST_F(SpiScripted, TransfernbStopsReadingAtLenThoughMoreDataShows) {
    // RXD never clears: the receive phase must end on the count, and the loop on both counts.
    dev_.always(CS, CS_DONE | CS_RXD | CS_TXD);
    char tbuf[4] = {1, 2, 3, 4};
    // One byte more than the length, to catch a store beyond it.
    char rbuf[5] = {0, 0, 0, 0, '\x77'};
    sorvel_spi_transfernb(tbuf, rbuf, 4);
    const Accesses log = spi_log();
    EXPECT_EQ(count_of(log, FIFO, Dir::write), 4u);
    EXPECT_EQ(count_of(log, FIFO, Dir::read), 4u);
    EXPECT_EQ(rbuf[4], '\x77');
}

// Bytes with the top bit set go to the FIFO zero-extended, never sign-extended.
struct WideByteCase {
    const char* what;
    std::uint32_t status;  // RXD only where the transfer waits for it: writenb would drain for ever
    std::function<void(char*, std::uint32_t)> call;
};

// The status is printed as well, since it differs from case to case and decides which polls
// succeed.
void PrintTo(const WideByteCase& c, std::ostream* os) {
    *os << c.what << ", CS reads 0x" << std::hex << c.status;
}

class SpiWideByte : public SpiScripted, public ::testing::WithParamInterface<WideByteCase> {};

// With sign extension, 0xFF would reach the bus as 0xFFFFFFFF and 0x80 as 0xFFFFFF80. 0x7F is the
// same either way.
TEST_P(SpiWideByte, HighBytesAreWrittenZeroExtended) {
    dev_.always(CS, GetParam().status);
    char buf[3] = {'\xFF', '\x80', '\x7F'};
    GetParam().call(buf, 3);
    // Only FIFO stores are compared, because the four calls poll CS in different patterns. The log
    // is used rather than `buf`, which transfern overwrites with what it receives.
    std::vector<std::uint32_t> written;
    for (const Access& a : spi_log()) {
        if (a.word == FIFO && a.dir == Dir::write) {
            written.push_back(a.value);
        }
    }
    EXPECT_EQ(written, (std::vector<std::uint32_t>{0x000000FF, 0x00000080, 0x0000007F}));
}

INSTANTIATE_TEST_SUITE_P(
    Transfers, SpiWideByte,
    ::testing::Values(WideByteCase{"transfernb", CS_DONE | CS_RXD | CS_TXD,
                                   [](char* b, std::uint32_t n) {
                                       // Sized for the one length the test passes, 3.
                                       char r[3];
                                       sorvel_spi_transfernb(b, r, n);
                                   }},
                      WideByteCase{"transfern", CS_DONE | CS_RXD | CS_TXD,
                                   [](char* b, std::uint32_t n) { sorvel_spi_transfern(b, n); }},
                      WideByteCase{"writenb", CS_DONE | CS_TXD,
                                   [](char* b, std::uint32_t n) { sorvel_spi_writenb(b, n); }},
                      WideByteCase{"transfer", CS_DONE | CS_TXD,
                                   [](char* b, std::uint32_t n) {
                                       // The single-byte call is wrapped in a loop to fit the
                                       // signature of the buffer calls. Each byte is then a
                                       // transfer of its own, with its own start and finish.
                                       for (std::uint32_t i = 0; i < n; ++i) {
                                           (void)sorvel_spi_transfer(static_cast<std::uint8_t>(b[i]));
                                       }
                                   }}),
    [](const ::testing::TestParamInfo<WideByteCase>& info) { return std::string(info.param.what); });

// ---- setter masks on preset CS values -----------------------------------------------------------

struct MaskCase {
    const char* what;
    std::function<void()> call;
    std::uint32_t preset;
    std::uint32_t written;
};

void PrintTo(const MaskCase& c, std::ostream* os) {
    *os << c.what << ": CS 0x" << std::hex << c.preset << " becomes 0x" << c.written;
}

class SpiMask : public SpiScripted, public ::testing::WithParamInterface<MaskCase> {};

// A preset of all ones exposes bits cleared outside the field, a preset of zero exposes bits set
// outside it, and the mixed patterns do both.
TEST_P(SpiMask, ReadModifyWriteChangesOnlyTheField) {
    dev_.always(CS, GetParam().preset);
    GetParam().call();
    const std::uint32_t p = GetParam().preset;
    const std::uint32_t w = GetParam().written;
    EXPECT_EQ(spi_log(), (Accesses{rd(CS, p), rd(CS, p), wr(CS, w), wr(CS, w)}));
}

INSTANTIATE_TEST_SUITE_P(
    Setters, SpiMask,
    ::testing::Values(
        MaskCase{"Mode1OnOnes", [] { sorvel_spi_setDataMode(1); }, 0xFFFFFFFF, 0xFFFFFFF7},
        MaskCase{"Mode5IsMode1", [] { sorvel_spi_setDataMode(5); }, 0x00000000, 0x00000004},
        MaskCase{"Mode2OnPattern", [] { sorvel_spi_setDataMode(2); }, 0x12345674, 0x12345678},
        MaskCase{"Mode0ClearsBothBits", [] { sorvel_spi_setDataMode(0); }, 0xFFFFFFFF, 0xFFFFFFF3},
        MaskCase{"ChipSelect6Is2", [] { sorvel_spi_chipSelect(6); }, 0xFFFFFFFF, 0xFFFFFFFE},
        MaskCase{"ChipSelect6OnZero", [] { sorvel_spi_chipSelect(6); }, 0x00000000, 0x00000002},
        MaskCase{"ChipSelect1OnPattern", [] { sorvel_spi_chipSelect(1); }, 0xABCDEF02, 0xABCDEF01},
        MaskCase{"Polarity1HighSetsBit22", [] { sorvel_spi_setChipSelectPolarity(1, 1); }, 0x12345678,
                 0x12745678},
        MaskCase{"Polarity1Active2ClearsBit22", [] { sorvel_spi_setChipSelectPolarity(1, 2); }, 0xFFFFFFFF,
                 0xFFBFFFFF},
        MaskCase{"Polarity0High", [] { sorvel_spi_setChipSelectPolarity(0, 1); }, 0x00000000, 0x00200000},
        MaskCase{"Polarity2Low", [] { sorvel_spi_setChipSelectPolarity(2, 0); }, 0xFFFFFFFF, 0xFF7FFFFF},
        MaskCase{"Polarity3ReachesBit24", [] { sorvel_spi_setChipSelectPolarity(3, 1); }, 0x00000000,
                 0x01000000},
        MaskCase{"Polarity10ReachesBit31", [] { sorvel_spi_setChipSelectPolarity(10, 0); }, 0xFFFFFFFF,
                 0x7FFFFFFF},
        MaskCase{"Polarity11ChangesNothing", [] { sorvel_spi_setChipSelectPolarity(11, 1); }, 0x12345678,
                 0x12345678},
        MaskCase{"Polarity234ChangesNothing", [] { sorvel_spi_setChipSelectPolarity(234, 0); }, 0xFFFFFFFF,
                 0xFFFFFFFF},
        MaskCase{"Polarity235WrapsToBit0", [] { sorvel_spi_setChipSelectPolarity(235, 1); }, 0x00000000,
                 0x00000001},
        MaskCase{"Polarity255WrapsToBit20", [] { sorvel_spi_setChipSelectPolarity(255, 0); }, 0xFFFFFFFF,
                 0xFFEFFFFF}),
    [](const ::testing::TestParamInfo<MaskCase>& info) { return std::string(info.param.what); });

TEST_F(SpiScripted, ClockDividerIsTwoStoresOfTheZeroExtendedValue) {
    // The largest 16-bit value: sign extension would turn it into 0xFFFFFFFF. No load is expected,
    // since the register is replaced and not merged.
    sorvel_spi_setClockDivider(0xFFFF);
    EXPECT_EQ(spi_log(), (Accesses{wr(CLK, 0x0000FFFF), wr(CLK, 0x0000FFFF)}));
}

TEST_F(SpiScripted, BeginClearsCsThenEmptiesTheFifosWithOneStore) {
    // Any bit that begin carried over from a read would show up in its stores.
    dev_.always(CS, 0xFFFFFFFF);
    sorvel_spi_begin();
    EXPECT_EQ(spi_log(), (Accesses{wr(CS, 0), wr(CS, 0), wr(CS, CS_CLEAR)}));
}

// ---- configuration on the SPI0 model ------------------------------------------------------------

TEST_F(Spi, ClockDividerSetBeforeBeginSurvivesItTheOtherSettingsDoNot) {
    sorvel_spi_setClockDivider(0x1234);
    sorvel_spi_setDataMode(3);
    sorvel_spi_chipSelect(2);
    sorvel_spi_setChipSelectPolarity(0, 1);
    // The settings must be seen to hold first, or the zeros expected after begin would prove
    // nothing.
    ASSERT_EQ(spi().data_mode(), 3);
    ASSERT_EQ(spi().chip_select_field(), 2);
    ASSERT_EQ(spi().cs_polarity_bits(), 1);
    soc().bus_log().clear();
    sorvel_spi_begin();
    EXPECT_EQ(spi().clock_divider(), 0x1234);
    EXPECT_EQ(spi().data_mode(), 0);
    EXPECT_EQ(spi().chip_select_field(), 0);
    EXPECT_EQ(spi().cs_polarity_bits(), 0);
    EXPECT_FALSE(spi().transfer_active());
    // The divider survives because begin neither reads nor writes CLK, not because it puts the
    // value back.
    EXPECT_EQ(count_of(spi_log(), CLK, Dir::write) + count_of(spi_log(), CLK, Dir::read), 0u);
}

TEST_F(Spi, BeginGivesThePinsToAlt0AndEndTakesThemBackLeavingTheRegisters) {
    sorvel_spi_begin();
    sorvel_spi_setClockDivider(64);
    sorvel_spi_setDataMode(2);
    // GPIO 7 to 11 are the pins that SPI0 uses in their alternate function 0.
    for (unsigned pin = 7; pin <= 11; ++pin) {
        EXPECT_EQ(soc().gpio().function(pin), sorvel_sim::gpio::kFselAlt0) << "GPIO " << pin;
    }
    soc().bus_log().clear();
    sorvel_spi_end();
    for (unsigned pin = 7; pin <= 11; ++pin) {
        EXPECT_EQ(soc().gpio().function(pin), sorvel_sim::gpio::kFselInput) << "GPIO " << pin;
    }
    // The end changes pin functions only, so the divider and the mode are still in the registers
    // afterwards.
    EXPECT_TRUE(spi_log().empty());
    EXPECT_EQ(spi().clock_divider(), 64);
    EXPECT_EQ(spi().data_mode(), 2);
}

TEST_F(Spi, SettersReachTheModelAsTheBusSeesThem) {
    sorvel_spi_begin();
    sorvel_spi_setDataMode(SORVEL_SPI_MODE3);
    sorvel_spi_chipSelect(1);
    sorvel_spi_setChipSelectPolarity(1, 1);
    sorvel_spi_setChipSelectPolarity(2, 1);
    sorvel_spi_setChipSelectPolarity(2, 0);
    EXPECT_EQ(spi().data_mode(), 3);
    EXPECT_EQ(spi().chip_select_field(), 1);
    EXPECT_EQ(spi().cs_polarity_bits(), 0b010);
    EXPECT_EQ(soc().diagnostics().count(sorvel_sim::DiagnosticKind::unmodelled), 0u)
        << soc().diagnostics().summary();
}

// ---- transfers through the SPI0 model -----------------------------------------------------------

// A peripheral that records what it receives (into a fixed buffer: no allocation inside a register
// access) and answers with the complement, so that in-place results differ from what was sent.
class Complement final : public sorvel_sim::SpiTarget {
  public:
    // Four times the longest transfer in these tests. Bytes beyond it are still counted and
    // answered, but not kept.
    static constexpr std::size_t kCapacity = 16384;
    // Counts activations only, so a total of 1 after a long transfer shows that the line was never
    // released part way.
    void select(bool active) override { selections_ += active ? 1 : 0; }
    std::uint8_t transfer(std::uint8_t mosi) override {
        if (count_ < kCapacity) {
            seen_[count_] = mosi;
        }
        ++count_;
        // ~ works on an int, so the cast brings the result back to a byte: 0x0F gives 0xF0.
        return static_cast<std::uint8_t>(~mosi);
    }
    [[nodiscard]] const char* kind() const override { return "complement"; }
    // Resetting the count alone is enough to forget the old bytes, since seen() stops at it. The
    // number of selections is kept.
    void reset() override { count_ = 0; }
    [[nodiscard]] std::vector<char> seen() const {
        // Limited to the capacity, because count_ goes on rising after the buffer is full.
        return {seen_.begin(), seen_.begin() + static_cast<std::ptrdiff_t>(std::min(count_, kCapacity))};
    }
    [[nodiscard]] std::size_t count() const { return count_; }
    [[nodiscard]] unsigned selections() const { return selections_; }

  private:
    std::array<char, kCapacity> seen_{};
    std::size_t count_ = 0;
    unsigned selections_ = 0;
};

// The answers that Complement gives to `v`, worked out on the test's side.
std::vector<char> complemented(std::vector<char> v) {
    for (char& c : v) {
        c = static_cast<char>(~c);
    }
    return v;
}

class SpiModel : public Spi {
  protected:
    void SetUp() override {
        Spi::SetUp();
        // Resets CS and hands the pins to SPI0. It follows the base SetUp because it writes to the
        // registers that sorvel_init maps.
        sorvel_spi_begin();
    }
    // Puts a recording peripheral on chip select `cs` and selects that line.
    Complement& complement_on(unsigned cs) {
        auto dev = std::make_unique<Complement>();
        // Taken before ownership moves to the SoC. The object itself stays where it is, so the
        // reference holds until another peripheral is attached to the same line.
        Complement& ref = *dev;
        spi().attach(cs, std::move(dev));
        sorvel_spi_chipSelect(static_cast<std::uint8_t>(cs));
        return ref;
    }
};

TEST_F(SpiModel, TransferReturnsTheByteReceivedForIt) {
    sorvel_spi_setClockDivider(32);
    complement_on(1);
    EXPECT_EQ(sorvel_spi_transfer(0x0F), 0xF0);
    EXPECT_EQ(sorvel_spi_transfer(0xFF), 0x00);
    EXPECT_EQ(spi().bytes_exchanged(1), 2u);
    // Each call is a transfer of its own, with TA set and cleared around its one byte.
    EXPECT_EQ(spi().transfers(), 2u);
    EXPECT_FALSE(spi().transfer_active());
}

TEST_F(SpiModel, TransfernReplacesEachByteInPlaceWithTheOneReceivedForIt) {
    sorvel_spi_setClockDivider(64);
    Complement& dev = complement_on(2);
    // 300 bytes are more than the FIFO holds, so answers come back while later bytes still wait in
    // the same buffer to be sent.
    const std::vector<char> sent = pattern(300, 1);
    std::vector<char> buf = sent;
    sorvel_spi_transfern(buf.data(), static_cast<std::uint32_t>(buf.size()));
    EXPECT_EQ(dev.seen(), sent);  // every byte left the buffer before its place was overwritten
    EXPECT_EQ(buf, complemented(sent));
    EXPECT_EQ(dev.selections(), 1u);
}

// 4 KiB transfers, 64 times the FIFO depth, at dividers that make a byte faster than, about as fast
// as, and much slower than one register access.
class SpiLong : public SpiModel, public ::testing::WithParamInterface<std::uint16_t> {
  protected:
    static constexpr std::uint32_t kLen = 4096;
};

TEST_P(SpiLong, TransfernbThroughTheLoopbackKeepsEveryByte) {
    sorvel_spi_setClockDivider(GetParam());
    const std::vector<char> sent = pattern(kLen, GetParam());
    // Sent from a copy, so that the comparison with `sent` below can show whether the call altered
    // its transmit buffer.
    std::vector<char> tbuf = sent;
    // One byte longer than the transfer, with 0x77 as a guard in the last place.
    std::vector<char> rbuf(kLen + 1, '\x77');
    soc().bus_log().clear();
    // Simulated time, so the measured duration does not depend on the speed of the machine running
    // the test.
    const sorvel_sim::Time t0 = sorvel_sim::now();
    sorvel_spi_transfernb(tbuf.data(), rbuf.data(), kLen);
    const sorvel_sim::Time took = sorvel_sim::now() - t0;
    EXPECT_EQ(std::vector<char>(rbuf.begin(), rbuf.end() - 1), sent);
    EXPECT_EQ(rbuf.back(), '\x77');
    EXPECT_EQ(tbuf, sent);
    const Accesses log = spi_log();
    EXPECT_EQ(count_of(log, FIFO, Dir::write), kLen);
    EXPECT_EQ(count_of(log, FIFO, Dir::read), kLen);
    EXPECT_EQ(spi().bytes_exchanged(0), kLen);
    EXPECT_EQ(soc().diagnostics().count(sorvel_sim::DiagnosticKind::fifo_overflow), 0u);
    EXPECT_EQ(soc().diagnostics().count(sorvel_sim::DiagnosticKind::fifo_underflow), 0u);
    EXPECT_EQ(spi().aborted_bytes(), 0u);
    EXPECT_GE(took, kLen * spi().byte_time());  // the bytes took their time on the wire
    // The counts above are only valid if the log kept every access.
    EXPECT_EQ(soc().bus_log().dropped(), 0u);
}

TEST_P(SpiLong, TransfernThroughAPeripheralReturnsWhatItAnswered) {
    sorvel_spi_setClockDivider(GetParam());
    Complement& dev = complement_on(0);
    // The offset gives this test other data than the loopback test at the same divider.
    const std::vector<char> sent = pattern(kLen, GetParam() + 7u);
    std::vector<char> buf = sent;
    sorvel_spi_transfern(buf.data(), kLen);
    // What was sent is checked on the peripheral's side and what came back in the buffer below, so
    // an error in either direction shows on its own.
    EXPECT_EQ(dev.seen(), sent);
    EXPECT_EQ(buf, complemented(sent));
}

TEST_P(SpiLong, WritenbDeliversEveryByteInOrderAndLeavesNothingBehind) {
    sorvel_spi_setClockDivider(GetParam());
    Complement& dev = complement_on(0);
    std::vector<char> sent = pattern(kLen, GetParam() + 13u);
    soc().bus_log().clear();
    sorvel_spi_writenb(sent.data(), kLen);
    EXPECT_EQ(dev.seen(), sent);
    const Accesses log = spi_log();
    EXPECT_EQ(count_of(log, FIFO, Dir::write), kLen);
    // Each byte received was either drained (one read each) or is still in the receive FIFO: the
    // final wait ends on DONE, which can show together with the last byte's arrival, before a
    // drain sees it. The next transfer's FIFO clear removes it. None was read from an empty FIFO.
    EXPECT_EQ(count_of(log, FIFO, Dir::read) + spi().rx_level(), kLen);
    EXPECT_LE(spi().rx_level(), 1u);
    EXPECT_EQ(soc().diagnostics().count(sorvel_sim::DiagnosticKind::fifo_underflow), 0u);
    // The drain after each byte keeps the receive FIFO from filling up and holding back the
    // transfer.
    EXPECT_EQ(spi().rx_stalls(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Dividers, SpiLong,
                         ::testing::Values(std::uint16_t{8}, std::uint16_t{128}, std::uint16_t{1024}),
                         [](const ::testing::TestParamInfo<std::uint16_t>& info) {
                             // Names each instance by its divider, such as divider_128, instead of
                             // by its index.
                             return "divider_" + std::to_string(info.param);
                         });

// Bytes that a transfer finds in the receive FIFO (put there behind the library's back) are
// cleared away before it starts.
struct LeftoverCase {
    // Serves as the test's name and as the printed form of the case.
    const char* what;
    // Runs the transfer with `sent` and returns what it received (empty for writenb).
    std::function<std::vector<char>(std::vector<char> sent)> call;
};

void PrintTo(const LeftoverCase& c, std::ostream* os) { *os << c.what; }

class SpiLeftover : public SpiModel, public ::testing::WithParamInterface<LeftoverCase> {};

TEST_P(SpiLeftover, BytesLeftInTheReceiveFifoNeverReachTheNextTransfer) {
    sorvel_spi_setClockDivider(16);
    // Answers the three hand-made bytes 0x11 with 0xEE, so a leftover that got through would be
    // easy to recognise in the result.
    Complement& dev = complement_on(0);
    // Three bytes clocked in by hand with TA set, never read.
    sorvel_peri_set_bits(sorvel_spi0 + CS, CS_TA, CS_TA);
    for (int i = 0; i < 3; ++i) {
        sorvel_peri_write_nb(sorvel_spi0 + FIFO, 0x11);
    }
    // Lets simulated time pass without a register access, so that all three bytes are through the
    // shift register and waiting before the checks below.
    sorvel_sim::advance(sorvel_sim::kMillisecond);
    ASSERT_NE(sorvel_peri_read_nb(sorvel_spi0 + CS) & CS_RXD, 0u);
    ASSERT_EQ(spi().rx_level(), 3u);
    const std::vector<char> sent = {'\x01', '\x02', '\x03', '\x04'};
    const std::vector<char> got = GetParam().call(sent);
    std::vector<char> expected = complemented(sent);
    // Cuts the expected answers to what the call returns: four bytes for the buffer calls, one for
    // the single-byte transfer and none for writenb.
    expected.resize(got.size());
    EXPECT_EQ(got, expected);  // the first byte back is the answer to the first byte sent
    if (got.empty()) {
        // writenb drains while it waits for DONE; the last byte's answer arrives with DONE and
        // can stay (at board access speeds it does), for the next transfer's CLEAR to drop.
        EXPECT_LE(spi().rx_level(), 1u);
        EXPECT_EQ(static_cast<std::uint8_t>(sorvel_spi_transfer(0x5A)), 0xA5)
            << "the leftover never reaches it";
        // 3 by hand, 4 from writenb and 1 from the transfer just made: 8 bytes reached the
        // peripheral.
        EXPECT_EQ(dev.count(), 3 + sent.size() + 1);
        return;
    }
    EXPECT_EQ(spi().rx_level(), 0u);
    EXPECT_EQ(soc().diagnostics().count(sorvel_sim::DiagnosticKind::fifo_underflow), 0u);
    // 3 + 1 = 4 for the single-byte transfer, which sends only the first byte, and 3 + 4 = 7 for
    // the two buffer calls.
    EXPECT_EQ(dev.count(), 3 + (got.size() == 1 ? 1 : sent.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Transfers, SpiLeftover,
    ::testing::Values(LeftoverCase{"transfernb",
                                   [](std::vector<char> sent) {
                                       std::vector<char> r(sent.size());
                                       sorvel_spi_transfernb(sent.data(), r.data(),
                                                             static_cast<std::uint32_t>(sent.size()));
                                       return r;
                                   }},
                      LeftoverCase{"transfern",
                                   [](std::vector<char> sent) {
                                       sorvel_spi_transfern(sent.data(),
                                                            static_cast<std::uint32_t>(sent.size()));
                                       // `sent` is the lambda's own copy and by now holds the
                                       // received bytes.
                                       return sent;
                                   }},
                      LeftoverCase{"transfer",
                                   [](std::vector<char> sent) {
                                       // Uses the first byte of `sent` only; the test allows for
                                       // that when it compares the results and the byte count.
                                       return std::vector<char>{static_cast<char>(
                                           sorvel_spi_transfer(static_cast<std::uint8_t>(sent[0])))};
                                   }},
                      LeftoverCase{"writenb",
                                   [](std::vector<char> sent) {
                                       sorvel_spi_writenb(sent.data(),
                                                          static_cast<std::uint32_t>(sent.size()));
                                       // An empty result tells the test that this call returns no
                                       // received data and selects its separate checks.
                                       return std::vector<char>{};
                                   }}),
    [](const ::testing::TestParamInfo<LeftoverCase>& info) { return std::string(info.param.what); });

// ---- a 25xx EEPROM on chip select 0, used as an application would -----------------------------

class SpiEepromTest : public SpiModel {
  protected:
    void SetUp() override {
        SpiModel::SetUp();
        auto dev = std::make_unique<SpiEeprom>();
        // Kept for inspection only. The SoC owns the device, and the pointer ends when the base
        // TearDown attaches a loopback in its place.
        eeprom_ = dev.get();
        spi().attach(0, std::move(dev));
        sorvel_spi_setClockDivider(64);
        sorvel_spi_chipSelect(0);
    }

    static std::uint8_t read_status() {
        // The answer arrives while the second byte is clocked out, so the frame needs a filler
        // byte. Both go in one transfer, because releasing the line would end the instruction.
        char frame[2] = {static_cast<char>(SpiEeprom::kRdsr), 0};
        sorvel_spi_transfern(frame, 2);
        return static_cast<std::uint8_t>(frame[1]);
    }
    // Polls the status register, as a program would, until the write cycle is over.
    static unsigned wait_ready() {
        // Counts the reads made, so a result of 1 means that the device was ready at once.
        unsigned polls = 1;
        while ((read_status() & SpiEeprom::kStatusWip) != 0) {
            // Moves simulated time on, so that the write cycle can come to its end.
            sorvel_delay(1);
            ++polls;
        }
        return polls;
    }
    static void write_page(std::uint16_t addr, const char* data, std::size_t n) {
        (void)sorvel_spi_transfer(SpiEeprom::kWren);  // takes effect when the line is released
        // One frame holds the instruction, the address with its high byte first, and the data:
        // address 0x0100 becomes the bytes 0x01, 0x00. The data should stay within one page,
        // because 25xx devices wrap at the page's end. The function returns while the write cycle
        // is still running, so callers wait with wait_ready before the next access to the array.
        std::vector<char> frame = {static_cast<char>(SpiEeprom::kWrite), static_cast<char>(addr >> 8),
                                   static_cast<char>(addr & 0xFF)};
        frame.insert(frame.end(), data, data + n);
        sorvel_spi_writenb(frame.data(), static_cast<std::uint32_t>(frame.size()));
    }
    static std::vector<char> read(std::uint16_t addr, std::size_t n) {
        // Three header bytes plus n fillers: the device sends data only while it is being clocked.
        std::vector<char> tx(3 + n, 0);
        tx[0] = static_cast<char>(SpiEeprom::kRead);
        tx[1] = static_cast<char>(addr >> 8);
        tx[2] = static_cast<char>(addr & 0xFF);
        std::vector<char> rx(3 + n, '\x55');
        sorvel_spi_transfernb(tx.data(), rx.data(), static_cast<std::uint32_t>(rx.size()));
        // The first three bytes came in while the instruction and address went out and are not
        // data.
        return {rx.begin() + 3, rx.end()};
    }

    SpiEeprom* eeprom_ = nullptr;
};

TEST_F(SpiEepromTest, OnePageWrittenAndReadBack) {
    const std::vector<char> data = pattern(64, 3);
    write_page(0x0100, data.data(), data.size());
    // Checked before any poll, while the cycle is still running.
    EXPECT_TRUE(eeprom_->write_in_progress());
    EXPECT_GT(wait_ready(), 1u);  // the write cycle took its time
    EXPECT_EQ(read(0x0100, 64), data);
    EXPECT_EQ(eeprom_->write_cycles(), 1u);
    EXPECT_EQ(eeprom_->ignored_instructions(), 0u);
    EXPECT_EQ(read_status() & SpiEeprom::kStatusWel, 0);  // the cycle cleared the write enable
}

TEST_F(SpiEepromTest, FourKibibytesInPageWritesComeBackInOneRead) {
    constexpr std::size_t kLen = 4096;
    const std::vector<char> data = pattern(kLen, 4);
    const std::size_t page = eeprom_->page_size();
    // The step is the device's own page size, which must divide kLen, or the last write would read
    // past the end of `data`. The addresses run from 0x2000 to below 0x3000 and fit in 16 bits.
    for (std::size_t off = 0; off < kLen; off += page) {
        write_page(static_cast<std::uint16_t>(0x2000 + off), data.data() + off, page);
        (void)wait_ready();
    }
    EXPECT_EQ(eeprom_->write_cycles(), kLen / page);
    EXPECT_EQ(eeprom_->ignored_instructions(), 0u);
    const auto mem = eeprom_->memory();
    // Looks at the array directly, so that matching errors in writing and in reading back cannot
    // hide each other.
    EXPECT_TRUE(std::equal(data.begin(), data.end(), reinterpret_cast<const char*>(mem.data()) + 0x2000));
    EXPECT_EQ(read(0x2000, kLen), data);
    EXPECT_EQ(soc().diagnostics().count(sorvel_sim::DiagnosticKind::fifo_underflow), 0u);
    EXPECT_EQ(soc().diagnostics().count(sorvel_sim::DiagnosticKind::fifo_overflow), 0u);
}

TEST_F(SpiEepromTest, WriteWithoutWriteEnableLeavesTheArrayErased) {
    // A write of 0x12, 0x34 to address 0x0040, sent without the write enable that write_page sends
    // first.
    std::vector<char> frame = {static_cast<char>(SpiEeprom::kWrite), 0x00, 0x40, 0x12, 0x34};
    sorvel_spi_writenb(frame.data(), static_cast<std::uint32_t>(frame.size()));
    // Ready at the first poll: no write cycle was started.
    EXPECT_EQ(wait_ready(), 1u);
    EXPECT_EQ(read(0x0040, 2), (std::vector<char>{'\xFF', '\xFF'}));
}

}  // namespace
