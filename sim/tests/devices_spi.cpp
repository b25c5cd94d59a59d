// SPDX-License-Identifier: MIT
// The SPI peripherals (EEPROM, ADC, loopback) driven directly through their byte interface.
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

// ---- EEPROM ------------------------------------------------------------------------------------

class SpiEepromTest : public ::testing::Test {
  protected:
    // The simulated clock is shared by the whole process, so each test puts it back to 0 before it
    // measures a write cycle against it.
    void SetUp() override { set_now(0); }

    // One chip-select period. SPI shifts both ways at once, so the result is as long as `mosi`,
    // and its byte i is what came out while mosi[i] went in. The clock does not move during a
    // frame; a test moves it between frames.
    std::vector<std::uint8_t> frame(const std::vector<std::uint8_t>& mosi) {
        std::vector<std::uint8_t> miso;
        rom.set_time(now());  // the controller's part: the bus time of each event
        rom.select(true);
        for (std::uint8_t b : mosi) {
            miso.push_back(rom.transfer(b));
        }
        rom.select(false);
        return miso;
    }
    void wren() { frame({SpiEeprom::kWren}); }
    // Byte 0 comes out while the opcode goes in, so the status is byte 1, clocked out by a dummy
    // 0.
    std::uint8_t rdsr() { return frame({SpiEeprom::kRdsr, 0})[1]; }
    // Sends the opcode, the address high byte first (0x1234 goes as 0x12, 0x34) and n dummy zeros,
    // then drops the three bytes received during that header.
    std::vector<std::uint8_t> read(std::uint16_t addr, std::size_t n) {
        std::vector<std::uint8_t> cmd = {SpiEeprom::kRead, static_cast<std::uint8_t>(addr >> 8),
                                         static_cast<std::uint8_t>(addr)};
        cmd.resize(3 + n, 0);
        auto miso = frame(cmd);
        return {miso.begin() + 3, miso.end()};
    }
    // Sends neither the WREN before nor the wait after. A caller that wants the data to land calls
    // wren() first, and finish_cycle() before its next instruction other than RDSR.
    void write(std::uint16_t addr, const std::vector<std::uint8_t>& data) {
        std::vector<std::uint8_t> cmd = {SpiEeprom::kWrite, static_cast<std::uint8_t>(addr >> 8),
                                         static_cast<std::uint8_t>(addr)};
        cmd.insert(cmd.end(), data.begin(), data.end());
        frame(cmd);
    }
    // Moves only the shared clock; the next frame() passes the new time to the chip.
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
    // Writing through memory() goes past the instruction set: no WREN, no write cycle and no block
    // protection apply. The tests use it to set up contents and to inspect them.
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
    // Only the refused WRITE counts as ignored; the RDSR just before it does not.
    EXPECT_EQ(rom.ignored_instructions(), 1u);

    wren();
    EXPECT_EQ(rdsr(), SpiEeprom::kStatusWel);
    // WRDI takes the latch back, so the write below is dropped although a WREN came earlier.
    frame({SpiEeprom::kWrdi});
    EXPECT_EQ(rdsr(), 0u);
    write(0x0100, {1, 2, 3});
    EXPECT_EQ(rom.memory()[0x0100], 0xFF);
}

TEST_F(SpiEepromTest, WriteCycleSetsWipThenClearsWel) {
    wren();
    // Frames take no simulated time, so the cycle started by the write below begins exactly at t0
    // and its end can be checked to the tick.
    const Time t0 = now();
    write(0x0200, {0x10, 0x20});
    EXPECT_EQ(rdsr(), SpiEeprom::kStatusWip | SpiEeprom::kStatusWel);
    EXPECT_TRUE(rom.write_in_progress());
    // During the cycle only RDSR is answered.
    EXPECT_EQ(read(0x0200, 1), (std::vector<std::uint8_t>{0xFF}));
    wren();
    // The two checks bracket the end of the cycle: WIP is still set one tick before 5 ms and clear
    // at exactly 5 ms.
    set_now(t0 + 5 * kMillisecond - 1);
    EXPECT_EQ(rdsr() & SpiEeprom::kStatusWip, SpiEeprom::kStatusWip);
    set_now(t0 + 5 * kMillisecond);
    EXPECT_EQ(rdsr(), 0u);  // WEL is gone: the WREN above was ignored
    EXPECT_EQ(read(0x0200, 2), (std::vector<std::uint8_t>{0x10, 0x20}));
    EXPECT_EQ(rom.write_cycles(), 1u);

    // A second write needs a new WREN.
    write(0x0200, {0x99});
    // No wait is needed before looking: without WEL no cycle starts, and the first write's 0x10
    // stays.
    EXPECT_EQ(rom.memory()[0x0200], 0x10);
}

TEST_F(SpiEepromTest, RdsrRepeatsWhileClocked) {
    wren();
    // A single RDSR goes on sending the status for as long as the chip stays selected, so software
    // can poll without a new opcode. The 0xFF is the opcode's byte, each 2 is WEL.
    auto miso = frame({SpiEeprom::kRdsr, 0, 0, 0});
    EXPECT_EQ(miso, (std::vector<std::uint8_t>{0xFF, 2, 2, 2}));
}

TEST_F(SpiEepromTest, PageWriteWrapsWithinThePage) {
    struct Case {
        std::uint16_t addr;
        std::size_t count;
    };
    // In turn: a wrap after two bytes (0x3E, 0x3F, then 0x00, 0x01), exactly one full page, a full
    // page from offset 16 plus two bytes that overwrite offsets 16 and 17, and two laps of the
    // last page plus two bytes, which must not run on to address 0.
    const Case cases[] = {{0x003E, 4}, {0x0440, 64}, {0x0450, 66}, {0x7FC0, 130}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.addr);
        std::fill(rom.memory().begin(), rom.memory().end(), 0xFF);
        std::vector<std::uint8_t> data(c.count);
        for (std::size_t i = 0; i < c.count; ++i) {
            // Values run from 1 to at most 130, so they are distinct within a case and none equals
            // the erased 0xFF; a lost or misplaced byte shows.
            data[i] = static_cast<std::uint8_t>(i + 1);
        }
        wren();
        write(c.addr, data);
        finish_cycle();
        std::vector<std::uint8_t> expect(rom.memory().size(), 0xFF);
        // Clearing the low six bits gives the start of the 64-byte page: 0x0450 becomes 0x0440.
        const std::size_t base = c.addr & ~std::size_t{63};
        for (std::size_t i = 0; i < c.count; ++i) {
            // Later bytes overwrite earlier ones at the same offset. For 130 bytes, offsets 0 and
            // 1 end with 129 and 130, and offsets 2 to 63 with 67 to 128.
            expect[base + ((c.addr + i) & 63)] = data[i];
        }
        // The whole array is compared, so a byte that spills into another page fails as well.
        EXPECT_TRUE(std::equal(expect.begin(), expect.end(), rom.memory().begin()));
        EXPECT_EQ(rdsr(), 0u);
    }
}

TEST_F(SpiEepromTest, WriteWithoutDataStartsNoCycle) {
    wren();
    frame({SpiEeprom::kWrite, 0x00, 0x10});
    // Releasing the chip select right after the address leaves WEL set: the latch is used up by a
    // write cycle, not by the opcode.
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
        // Clears what the previous case left in WEL and WIP. The protection bits survive a reset,
        // so it is the WRSR below that sets them for this case.
        rom.reset();
        wren();
        // The protection field sits in bits 2-3. For bp = 1 the byte sent is 0x74; the status
        // reads 0x07 during the cycle and 0x04 after it.
        frame({SpiEeprom::kWrsr, static_cast<std::uint8_t>(c.bp << 2 | 0x70)});  // bits 4-6 not writable
        EXPECT_EQ(rdsr(), SpiEeprom::kStatusWip | SpiEeprom::kStatusWel | (c.bp << 2));
        finish_cycle();
        EXPECT_EQ(rdsr(), c.bp << 2);
        // Page starts on both sides of each boundary: 0x3FC0 is the last page below 0x4000, 0x5FC0
        // the last below 0x6000, and 0x7FC0 the last of the chip.
        for (std::uint16_t addr : {0x0000, 0x3FC0, 0x4000, 0x5FC0, 0x6000, 0x7FC0}) {
            SCOPED_TRACE(addr);
            // A seed of 0x00 differs from both the erased 0xFF and the written 0x5A, so a refused
            // write is seen to leave the byte untouched.
            rom.memory()[addr] = 0x00;
            wren();
            write(addr, {0x5A});
            finish_cycle();
            EXPECT_EQ(rom.memory()[addr], addr >= c.first_protected ? 0x00 : 0x5A);
            // Drops a WEL that a refused write may leave set, so each address depends on its own
            // WREN.
            frame({SpiEeprom::kWrdi});
        }
    }
    // WRSR needs WEL too.
    rom.reset();
    // The last case left bp = 3 and the reset kept it; without WREN this attempt to clear it
    // changes nothing, and the status stays 0x0C.
    frame({SpiEeprom::kWrsr, 0x00});
    EXPECT_EQ(rdsr(), 3 << 2);
}

TEST_F(SpiEepromTest, ResetKeepsContentsAndProtection) {
    rom.memory()[5] = 0x42;
    wren();
    rom.reset();
    // The reset drops the pending WEL but not the array. That the protection bits survive too is
    // seen at the end of StatusWriteAndBlockProtection.
    EXPECT_EQ(rdsr(), 0u);
    EXPECT_EQ(read(5, 1), (std::vector<std::uint8_t>{0x42}));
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
        // The start bit is the last bit of byte 0, which puts SGL in bit 7 of byte 1 and the
        // channel code in bits 6-4: single-ended channel 5 is 0xD0. The null bit then falls on bit
        // 2 of the second reply byte, B9 and B8 on its bits 1-0, and B7..B0 fill the third.
        const auto miso = frame({0x01, static_cast<std::uint8_t>((single ? 0x80 : 0) | code << 4), 0x00});
        EXPECT_EQ(miso[1] & 0x04, 0) << "null bit";
        return static_cast<std::uint16_t>(((miso[1] & 0x03) << 8) | miso[2]);
    }

    SpiAdc adc;
};

TEST_F(SpiAdcTest, SingleEndedChannels) {
    // All values differ, so a swapped channel shows; they include both ends of the range and the
    // two alternating bit patterns. Every channel is loaded before the first conversion for the
    // same reason.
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
        // The latest start bit is at 11 and its last data bit at 11 + 25 = 36, so 48 bits leave
        // room to check the trailing zeros too.
        const int total_bits = 48;
        std::vector<bool> mosi(total_bits, false);
        const bool head[] = {true, true, true, false, true};
        for (int i = 0; i < 5; ++i) {
            mosi[lead + i] = head[i];
        }
        std::vector<std::uint8_t> bytes(total_bits / 8, 0);
        for (int i = 0; i < total_bits; ++i) {
            if (mosi[i]) {
                // Bits go out most significant first: stream bit 0 is 0x80 of byte 0.
                bytes[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
            }
        }
        const auto miso = frame(bytes);
        for (int i = 0; i < total_bits; ++i) {
            // Position relative to the start bit. A lead of 7 is the layout that convert() uses.
            const int k = i - lead;
            bool expect = false;
            if (k >= 7 && k <= 16) {
                // k = 7 shifts by 9 and gives B9, k = 16 shifts by 0 and gives B0.
                expect = (0x2C9 >> (16 - k)) & 1;
            } else if (k >= 17 && k <= 25) {
                // The second pass runs least significant bit first and does not repeat B0: k = 17
                // gives B1, k = 25 gives B9.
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
    // This byte holds a start bit, but the chip is not selected: it answers 0, and the conversion
    // below still starts afresh.
    EXPECT_EQ(adc.transfer(0x01), 0u);
    EXPECT_EQ(convert(true, 0), 1023);
}

TEST_F(SpiAdcTest, InputsClampToTenBits) {
    // The value saturates rather than losing its high bits; masking 5000 to ten bits would give
    // 904.
    adc.set_channel(2, 5000);
    EXPECT_EQ(adc.channel(2), 1023);
    adc.set_channel(8, 1);  // no such channel: ignored
    EXPECT_EQ(adc.channel(8), 0);
    EXPECT_EQ(convert(true, 2), 1023);
}

// ---- factory -----------------------------------------------------------------------------------

// ---- a bus that does not fit the chip ---------------------------------------------------------

// One selection with the bus in `bus`: the bytes the master reads back.
std::vector<std::uint8_t> frame_on(SpiTarget& t, const SpiBusSettings& bus,
                                   const std::vector<std::uint8_t>& mosi) {
    std::vector<std::uint8_t> miso;
    // The bus settings go in before the select, so they already apply when the chip select
    // changes.
    t.configure(bus);
    t.select(true);
    for (std::uint8_t b : mosi) miso.push_back(t.transfer(b));
    t.select(false);
    return miso;
}

// What the chip sees one bit late (a mode it does not take): each byte shifted right by one bit,
// the previous byte's last bit first.
std::vector<std::uint8_t> one_bit_late(const std::vector<std::uint8_t>& bytes, std::uint8_t first) {
    std::vector<std::uint8_t> out;
    std::uint8_t last = first;
    for (std::uint8_t b : bytes) {
        // The length stays the same, so the very last bit is lost. With `first` = 0, {0x01, 0xB0,
        // 0x00} becomes {0x00, 0xD8, 0x00}.
        out.push_back(static_cast<std::uint8_t>((last << 7) | (b >> 1)));
        last = b;
    }
    return out;
}

// The ADC and the EEPROM take modes 0 and 3, a chip select active low and a clock up to their
// limits (1.35 MHz, 5 MHz); otherwise they answer as a board's chip does, with a diagnostic:
// nothing (the inverted chip select), bits sampled on the other edge (the mode), or a reply a bit
// late (the clock).
TEST(SpiBusFit, TheAdcAndTheEepromAnswerABusThatDoesNotFitAsABoardsChipWould) {
    struct Case {
        const char* what;
        const char* kind;
        SpiBusSettings bus;
        const char* diagnostic;  // nullptr: none
    };
    // The fitting cases include each chip's exact clock limit, which is still allowed. Each
    // diagnostic is matched as a part of the reported text.
    const Case cases[] = {
        {"adc, mode 0 at 1 MHz", "adc", {0, false, 1000000}, nullptr},
        {"adc, mode 3 at 1.35 MHz", "adc", {3, false, 1350000}, nullptr},
        {"adc, chip select active high",
         "adc",
         {0, true, 1000000},
         "chip select driven active high, the adc's is active low: it is not selected"},
        {"adc, mode 1", "adc", {1, false, 1000000}, "SPI mode 1, which the adc does not take"},
        {"adc at 31.25 MHz",
         "adc",
         {0, false, 31250000},
         "SPI clock 31250000 Hz, above the adc's 1350000 Hz"},
        {"eeprom, mode 3 at 5 MHz", "eeprom", {3, false, 5000000}, nullptr},
        {"eeprom, chip select active high",
         "eeprom",
         {0, true, 1000000},
         "chip select driven active high, the eeprom's is active low"},
        {"eeprom, mode 2", "eeprom", {2, false, 1000000}, "SPI mode 2, which the eeprom does not take"},
        {"eeprom at 10 MHz",
         "eeprom",
         {0, false, 10000000},
         "SPI clock 10000000 Hz, above the eeprom's 5000000 Hz"},
    };
    const std::vector<std::uint8_t> adc_frame = {0x01, 0xB0, 0x00};  // channel 3, single-ended
    const std::vector<std::uint8_t> rom_frame = {SpiEeprom::kRead, 0x00, 0x10, 0x00};  // one byte at 0x0010
    const SpiBusSettings fitting{0, false, 1000000};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        diagnostics().clear();
        const bool adc = std::string(c.kind) == "adc";
        // Each call builds a new chip with the same known contents, so a reference run is not
        // affected by what the chip under test went through.
        auto make = [&] {
            auto t = make_spi_target(c.kind);
            if (auto* a = dynamic_cast<SpiAdc*>(t.get())) a->set_channel(3, 683);
            if (auto* e = dynamic_cast<SpiEeprom*>(t.get())) e->memory()[0x10] = 0x5A;
            return t;
        };
        const auto& mosi = adc ? adc_frame : rom_frame;
        auto chip = make();
        const std::vector<std::uint8_t> got = frame_on(*chip, c.bus, mosi);
        // Taken before the reference chip runs, so `d` holds only what the chip under test
        // reported.
        const auto d = diagnostics().take();
        auto reference = make();  // on a bus that fits, fed what the chip saw
        std::vector<std::uint8_t> expected;
        if (c.diagnostic == nullptr) {
            expected = frame_on(*reference, fitting, mosi);
            // 683 is 0x2AB, so the ADC's last byte is its low eight bits, 0xAB.
            EXPECT_EQ(expected.back(), adc ? 0xAB : 0x5A) << "the fitting answer";
            EXPECT_TRUE(d.empty());
        } else if (c.bus.cs_active_high) {
            expected.assign(mosi.size(), 0xFF);  // never selected: MISO floats
            if (auto* a = dynamic_cast<SpiAdc*>(chip.get())) {
                EXPECT_EQ(a->conversions(), 0u);
            }
        } else if (c.bus.sclk_hz > 5000000 || (adc && c.bus.sclk_hz > 1350000)) {
            // Too fast a clock delays only the reply; the command arrives intact. The EEPROM's FF
            // FF FF 5A is read as FF FF FF AD.
            expected = one_bit_late(frame_on(*reference, fitting, mosi), 0xFF);
        } else {
            // A wrong mode shifts both directions: the chip acts on a command one bit late, and
            // its reply is then read one bit late. The ADC still finds its start bit, only one
            // position later.
            expected = one_bit_late(frame_on(*reference, fitting, one_bit_late(mosi, 0)), 0xFF);
        }
        EXPECT_EQ(got, expected);
        if (c.diagnostic != nullptr) {
            ASSERT_EQ(d.size(), 1u);
            EXPECT_EQ(d[0].kind, DiagnosticKind::device);
            EXPECT_NE(d[0].text.find(c.diagnostic), std::string::npos) << d[0].text;
            // Guards the case itself: if the misfit reply happened to equal the fitting one, the
            // comparison above would prove nothing.
            EXPECT_NE(got, frame_on(*make(), fitting, mosi)) << "garbled or nothing";
        }
    }
}

// An inverted chip select leaves the EEPROM unselected during the transfer: a write does not land.
TEST(SpiBusFit, AnInvertedChipSelectWritesNothing) {
    SpiEeprom rom;
    const SpiBusSettings high{0, true, 1000000};
    // The WREN goes out on the inverted select as well, so neither the latch nor the write reaches
    // the chip.
    frame_on(rom, high, {SpiEeprom::kWren});
    frame_on(rom, high, {SpiEeprom::kWrite, 0x00, 0x00, 0x42});
    EXPECT_EQ(rom.write_cycles(), 0u);
    EXPECT_EQ(rom.memory()[0], 0xFF);
}

TEST(SpiTargetFactory, KnownKinds) {
    // Ties the published list to the factory: each listed name must build a device that reports
    // the same name.
    for (std::string_view kind : spi_target_kinds()) {
        auto dev = make_spi_target(kind);
        ASSERT_NE(dev, nullptr) << kind;
        EXPECT_EQ(std::string_view(dev->kind()), kind);
    }
    // A new kind has to be added here along with its type check below.
    EXPECT_EQ(spi_target_kinds().size(), 3u);
    EXPECT_NE(dynamic_cast<SpiLoopback*>(make_spi_target("loopback").get()), nullptr);
    EXPECT_NE(dynamic_cast<SpiEeprom*>(make_spi_target("eeprom").get()), nullptr);
    EXPECT_NE(dynamic_cast<SpiAdc*>(make_spi_target("adc").get()), nullptr);
}

TEST(SpiTargetFactory, UnknownKinds) {
    // Names match exactly: another case, a prefix or a trailing space yields null, not the nearest
    // device.
    for (std::string_view kind : {"", "EEPROM", "loop", "adc ", "i2c"}) {
        EXPECT_EQ(make_spi_target(kind), nullptr) << "'" << kind << "'";
    }
}

}  // namespace
}  // namespace sorvel_sim
