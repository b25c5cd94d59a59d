// SPDX-License-Identifier: MIT
// Parts loaded from shared objects (sorvel_sim/part.h) on the bus-target contracts: loading and
// the version check, the parameter table, the I2C and SPI sides, timers, state, and what an SPI
// part answers when the bus does not fit it.
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "sorvel_sim/devices/parts.hpp"
#include "sorvel_sim/diagnostics.hpp"

namespace sorvel_sim {
namespace {

// Each call makes a new instance with an empty log, so no test sees the calls of another.
std::unique_ptr<PartInstance> probe() {
    return std::make_unique<PartInstance>(PartLibrary::open(SORVEL_SIM_PROBE_PART), "probe");
}

// The probe's saved state is its log of the calls it received, so save() doubles as the record
// that the tests compare.
std::string log_of(const PartInstance& p) {
    const std::vector<std::uint8_t> bytes = p.save();
    return {bytes.begin(), bytes.end()};
}

// Returns the message of a refused load, or an empty string when the part opens. An exception of
// another type is not caught and fails the test.
std::string load_error(const char* path) {
    try {
        PartLibrary::open(path);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(PartLoading, RefusedWithOneLine) {
    struct Case {
        const char* path;
        const char* words;
    };
    const Case cases[] = {
        {SORVEL_SIM_OTHER_VERSION_PART, "is built for part ABI version 99, this sorvel-sim speaks version 1"},
        {SORVEL_SIM_NO_ENTRY_PART, "is not a sorvel-sim part: it exports no sorvel_sim_part_entry"},
        {"/nonexistent/part.so", "cannot load the part /nonexistent/part.so"},
    };
    for (const Case& c : cases) {
        const std::string e = load_error(c.path);
        EXPECT_NE(e.find(c.words), std::string::npos) << c.path << ": " << e;
        // The message is meant to be printed as a single line, so it may hold no line break.
        EXPECT_EQ(e.find('\n'), std::string::npos) << e;
    }
    EXPECT_EQ(load_error(SORVEL_SIM_PROBE_PART), "");
}

TEST(PartLoading, FoundByNameInThePartsDirectory) {
    // The parts directory is a setting shared by the whole process, so it is kept here and put
    // back at the end. The checks in between are EXPECTs, which do not return early and skip that
    // step.
    const std::string dir = parts_directory();
    set_parts_directory(SORVEL_SIM_PARTS_DIR);
    EXPECT_EQ(find_part("bme280"), std::string(SORVEL_SIM_PARTS_DIR) + "/bme280.so");
    EXPECT_EQ(find_part("toaster"), std::nullopt);
    EXPECT_EQ(find_part("../parts/bme280"), std::nullopt);  // a name is a name, not a path
    // A path to an existing shared object is returned unchanged, without looking in the parts
    // directory.
    EXPECT_EQ(find_part(SORVEL_SIM_PROBE_PART), SORVEL_SIM_PROBE_PART);
    EXPECT_EQ(find_part("missing.so"), std::nullopt);
    set_parts_directory(dir);
}

TEST(PartParameters, TheTableChecksAndThePartRefusesInItsOwnWords) {
    struct Case {
        const char* name;
        const char* value;
        const char* error;  // nullptr: taken
    };
    // Refusals come from two places. The table stops 11, which is outside 0 to 10, before the part
    // is asked; 7 is inside the range and is turned down by the part itself, with its own text in
    // the message.
    const Case cases[] = {
        {"level", "3", nullptr},
        {"level", "0x0a", nullptr},
        {"level", "11", "probe level wants an integer from 0 to 10 steps (a level (7 is refused)), not '11'"},
        {"level", "-1", "wants an integer from 0 to 10"},
        {"level", "2.5", "wants an integer from 0 to 10"},
        {"level", "7", "probe level: seven is not a level this probe takes ('7')"},
        {"ratio", "0.25", nullptr},
        {"ratio", "1.5", "probe ratio wants a number from 0 to 1"},
        {"ratio", "nan", "probe ratio wants a number from 0 to 1"},
        {"on", "on", nullptr},
        {"on", "maybe", "probe on wants on or off, not 'maybe'"},
        {"file", "x.png", nullptr},
        {"file", "", "probe file wants a value"},
        {"colour", "red", "a probe has no parameter 'colour'"},
    };
    for (const Case& c : cases) {
        // A new probe for each case, so that an empty log below can only mean this value was not
        // recorded.
        auto p = probe();
        auto e = p->set_param(c.name, c.value);
        if (c.error == nullptr) {
            EXPECT_EQ(e, std::nullopt) << c.name << "=" << c.value << ": " << e.value_or("");
            // The part gets the text as it was given: 0x0a is logged as level=0x0a, not as 10.
            EXPECT_NE(log_of(*p).find(std::string(c.name) + "=" + c.value), std::string::npos);
        } else {
            ASSERT_TRUE(e.has_value()) << c.name << "=" << c.value;
            EXPECT_NE(e->find(c.error), std::string::npos) << *e;
            EXPECT_EQ(log_of(*p), "") << "a refused value reached the part";
        }
    }
}

TEST(PartParameters, HelpListsTheTable) {
    const std::string help = PartLibrary::open(SORVEL_SIM_PROBE_PART)->help();
    for (const char* line :
         {"probe: a part that logs what it sees", "--i2c ADDR=probe, --spi CS=probe, --part probe",
          "SPI: mode 0, chip select active low, up to 1000000 Hz", "I2C: up to 400000 Hz",
          "pins: in=GPIO out=GPIO", "level (integer 0 to 10 steps), default 0, settable from a pin script",
          "ratio (number 0 to 1), default 0.5", "on (on|off), default off", "file (text)"}) {
        // Looks for each fragment anywhere in the help, so the order and spacing of the lines are
        // left free.
        EXPECT_NE(help.find(line), std::string::npos) << line << "\n" << help;
    }
}

TEST(PartI2c, EveryBusEventReachesThePartInOrder) {
    PartI2cTarget t(probe(), 0x76);
    t.set_time(100);
    t.bus_rate(100000);
    EXPECT_TRUE(t.address(false));
    EXPECT_TRUE(t.write(0x12));
    t.bus_rate(100000);  // unchanged: not passed on again
    EXPECT_TRUE(t.address(true));
    EXPECT_EQ(t.read(), 0);
    EXPECT_EQ(t.read(), 1);
    t.stop();
    // The STOP came at 100 and the probe asked for a timer at 1100. Moving to 5000 fires it with
    // its own due time, not with the time now reached.
    t.set_time(5000);  // the timer the stop asked for (at 1100) fires before the next event
    EXPECT_TRUE(t.address(false));
    t.stop();
    // The log reads in call order: one C for the clock although it was set twice, S and Sr for
    // START and repeated START with w or r, W and R for bytes, P for STOP and T for the timer.
    EXPECT_EQ(log_of(t.instance()), "C100000 S76w W12 Sr76r R R P T5@1100 S76w P ");
}

TEST(PartI2c, AnotherAddressIsNotAcknowledged) {
    auto inst = probe();
    // The probe now answers to 0x3c while the target still sits at 0x76, so the part itself
    // declines the address.
    ASSERT_EQ(inst->set_param("addr", "0x3c"), std::nullopt);
    PartI2cTarget t(std::move(inst), 0x76);
    EXPECT_FALSE(t.address(false));
}

TEST(PartI2c, AClockAboveThePartsLimitIsNotAcknowledged) {
    // Diagnostics gather in one shared place; clearing them first makes the count below that of
    // this test alone.
    diagnostics().clear();
    PartI2cTarget t(probe(), 0x76);
    t.bus_rate(1000000);
    EXPECT_FALSE(t.address(false));
    t.stop();
    const auto d = diagnostics().take();
    // The refused address and the STOP after it give one message between them, not one each.
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].kind, DiagnosticKind::device);
    EXPECT_NE(d[0].text.find("I2C clock 1000000 Hz, above the probe's 400000 Hz"), std::string::npos)
        << d[0].text;
    // The limit is inclusive: exactly 400000 Hz is accepted, and the target recovers without being
    // made anew.
    t.bus_rate(400000);
    EXPECT_TRUE(t.address(false));
}

// A transfer of 0x81 0x42 0x00 with the bus in these settings: what the master reads back and
// what the part sees.
TEST(PartSpi, ABusThatDoesNotFitIsAnsweredAsABoardsChipWould) {
    struct Case {
        const char* what;
        SpiBusSettings bus;
        std::vector<std::uint8_t> miso;
        const char* seen;        // the part's log
        const char* diagnostic;  // nullptr: none
    };
    const std::vector<std::uint8_t> mosi = {0x81, 0x42, 0x00};
    // The probe answers 0xA5 first and then the byte it last received. When the master samples one
    // bit late, each byte read is shifted right, with the last bit of the byte before on top and a
    // 1 before the first: 0xA5 reads as 0xD2. Too fast, the part still receives correctly, so its
    // 0x81 reads as 0xC0, with the last 1 of 0xA5 first. In mode 3 its input is late too: it
    // echoes 0x40, read as 0xA0.
    const Case cases[] = {
        {"fits", {0, false, 1000000}, {0xA5, 0x81, 0x42}, "+0 X81 X42 X00 - ", nullptr},
        {"inverted chip select",
         {0, true, 1000000},
         {0xFF, 0xFF, 0xFF},
         "",
         "chip select driven active high, the probe's is active low: it is not selected"},
        // Sampled a bit late both ways: 0x81 arrives as 0x40 (0 first), 0x42 as 0xA1 (0x81's last 1 first).
        {"mode 3",
         {3, false, 1000000},
         {0xD2, 0xA0, 0x50},
         "+3 X40 Xa1 X00 - ",
         "SPI mode 3, which the probe does not take"},
        {"too fast",
         {0, false, 2000000},
         {0xD2, 0xC0, 0xA1},
         "+0 X81 X42 X00 - ",
         "SPI clock 2000000 Hz, above the probe's 1000000 Hz"},
    };
    for (const Case& c : cases) {
        diagnostics().clear();
        PartSpiTarget t(probe());
        // The settings go in before the select, because the part is told its mode when selected:
        // the +0 or +3 at the start of the log.
        t.configure(c.bus);
        t.select(true);
        std::vector<std::uint8_t> got;
        for (std::uint8_t b : mosi) got.push_back(t.transfer(b));
        t.select(false);
        EXPECT_EQ(got, c.miso) << c.what;
        EXPECT_EQ(log_of(t.instance()), c.seen) << c.what;
        const auto d = diagnostics().take();
        if (c.diagnostic == nullptr) {
            EXPECT_TRUE(d.empty()) << c.what;
        } else {
            ASSERT_EQ(d.size(), 1u) << c.what;
            EXPECT_EQ(d[0].kind, DiagnosticKind::device);
            EXPECT_NE(d[0].text.find(c.diagnostic), std::string::npos) << d[0].text;
        }
    }
}

TEST(PartState, SavedAndRestored) {
    auto a = probe();
    ASSERT_EQ(a->set_param("level", "4"), std::nullopt);
    auto b = probe();
    // b was never given the level itself, so finding it in b's log shows that the state came
    // across through save() and restore().
    ASSERT_TRUE(b->restore(a->save()));
    EXPECT_EQ(log_of(*b), "level=4 ");
}

// The BME280 in the box: the datasheet's compensation of its raw readings gives the values set.
TEST(PartBme280, CompensationGivesTheValuesBack) {
    const std::string path = std::string(SORVEL_SIM_PARTS_DIR) + "/bme280.so";
    struct Case {
        const char* temp;
        const char* press;
        const char* hum;
    };
    // Covers both ends of each range, where rounding and clamping matter most, and values in
    // between.
    const Case cases[] = {
        {"21.5", "1013.2", "40"}, {"-40", "300", "0"}, {"85", "1100", "100"}, {"0.01", "950.5", "12.5"}};
    for (const Case& c : cases) {
        PartI2cTarget t(std::make_unique<PartInstance>(PartLibrary::open(path), "bme280"), 0x76);
        ASSERT_EQ(t.instance().set_param("temp", c.temp), std::nullopt);
        ASSERT_EQ(t.instance().set_param("press", c.press), std::nullopt);
        ASSERT_EQ(t.instance().set_param("hum", c.hum), std::nullopt);
        // Reads n registers in a row: a write sets the register address, a repeated START turns
        // the bus round, and the address advances with each byte read.
        auto regs = [&](std::uint8_t reg, unsigned n) {
            std::vector<std::uint8_t> out;
            t.address(false);
            t.write(reg);
            t.address(true);
            for (unsigned i = 0; i < n; ++i) out.push_back(t.read());
            t.stop();
            return out;
        };
        auto put = [&](std::uint8_t reg, std::uint8_t v) {
            t.address(false);
            t.write(reg);
            t.write(v);
            t.stop();
        };
        // The chip's identity register, which a driver checks before anything else.
        EXPECT_EQ(regs(0xD0, 1)[0], 0x60);
        // 0x88 to 0xA1: the temperature and pressure words fill the first 24 bytes, and the last
        // byte, cal[25], is H1. The other humidity coefficients are in the second block at 0xE1.
        const auto cal = regs(0x88, 26);
        const auto h = regs(0xE1, 7);
        // Humidity oversampling comes first because the chip takes it over only with the next
        // write to 0xF4, which also starts the measurement.
        put(0xF2, 1);
        put(0xF4, 0x25);  // 1x oversampling, forced
        EXPECT_EQ(regs(0xF3, 1)[0] & 0x08, 0x08) << "measuring";
        // Simulated time has to pass for the conversion to end; 50 ms is well beyond one
        // measurement at 1x.
        t.set_time(50 * kMillisecond);
        EXPECT_EQ(regs(0xF3, 1)[0] & 0x08, 0) << "done";
        // One burst for all results: three bytes of pressure, three of temperature and two of
        // humidity.
        const auto d = regs(0xF7, 8);
        // Calibration words are stored low byte first. T1 and P1 are unsigned and the other
        // temperature and pressure words signed, hence the two readers.
        auto u16 = [&](unsigned i) { return static_cast<std::uint16_t>(cal[i] | cal[i + 1] << 8); };
        auto s16 = [&](unsigned i) { return static_cast<std::int16_t>(u16(i)); };
        // Temperature and pressure are 20-bit values, high byte first, with the last four bits at
        // the top of the third byte: 0x80, 0x00, 0x00 gives 0x80000. Humidity is a plain 16-bit
        // value.
        const std::int32_t adc_T = d[3] << 12 | d[4] << 4 | d[5] >> 4;
        const std::int32_t adc_P = d[0] << 12 | d[1] << 4 | d[2] >> 4;
        const std::int32_t adc_H = d[6] << 8 | d[7];
        // The datasheet's floating-point compensation (a second form beside the part's integer one).
        const double T1 = u16(0), T2 = s16(2), T3 = s16(4);
        double v1 = (adc_T / 16384.0 - T1 / 1024.0) * T2;
        double v2 = (adc_T / 131072.0 - T1 / 8192.0) * (adc_T / 131072.0 - T1 / 8192.0) * T3;
        // The fine temperature feeds both the pressure and the humidity formulas, so it has to be
        // worked out first.
        const double t_fine = v1 + v2;
        const double temp = t_fine / 5120.0;
        const double P1 = u16(6), P2 = s16(8), P3 = s16(10), P4 = s16(12), P5 = s16(14), P6 = s16(16),
                     P7 = s16(18), P8 = s16(20), P9 = s16(22);
        v1 = t_fine / 2.0 - 64000.0;
        v2 = v1 * v1 * P6 / 32768.0;
        v2 = v2 + v1 * P5 * 2.0;
        v2 = v2 / 4.0 + P4 * 65536.0;
        v1 = (P3 * v1 * v1 / 524288.0 + P2 * v1) / 524288.0;
        v1 = (1.0 + v1 / 32768.0) * P1;
        // The raw pressure reading counts downwards, so it is subtracted from 2 to the power 20.
        double p = 1048576.0 - adc_P;
        p = (p - v2 / 4096.0) * 6250.0 / v1;
        v1 = P9 * p * p / 2147483648.0;
        v2 = p * P8 / 32768.0;
        // The formula yields pascals; dividing by 100 gives the hectopascals in which press is
        // set.
        p = (p + (v1 + v2 + P7) / 16.0) / 100.0;
        const double H1 = cal[25], H2 = static_cast<std::int16_t>(h[0] | h[1] << 8), H3 = h[2];
        // H4 and H5 are signed 12-bit values sharing h[4]: H4 has its low four bits in the lower
        // half, H5 in the upper. The sign comes from the high byte, so multiplying by 16 and
        // adding the four bits keeps it: 0xFF and 0xF give -16 + 15 = -1.
        const double H4 = static_cast<std::int8_t>(h[3]) * 16 + (h[4] & 0x0F);
        const double H5 = static_cast<std::int8_t>(h[5]) * 16 + (h[4] >> 4);
        const double H6 = static_cast<std::int8_t>(h[6]);
        double hum = t_fine - 76800.0;
        hum = (adc_H - (H4 * 64.0 + H5 / 16384.0 * hum)) *
              (H2 / 65536.0 * (1.0 + H6 / 67108864.0 * hum * (1.0 + H3 / 67108864.0 * hum)));
        hum = hum * (1.0 - H1 * hum / 524288.0);
        // At 0 and 100 % the result may come out slightly beyond the range, so it is clamped as
        // the datasheet does.
        hum = std::fmin(100.0, std::fmax(0.0, hum));
        // The margins leave room for what is lost when the set values are turned into whole raw
        // counts.
        EXPECT_NEAR(temp, std::stod(c.temp), 0.01) << c.temp;
        EXPECT_NEAR(p, std::stod(c.press), 0.02) << c.press;
        EXPECT_NEAR(hum, std::stod(c.hum), 0.05) << c.hum;
    }
}

}  // namespace
}  // namespace sorvel_sim

namespace sorvel_sim {
namespace {

// ---- the SSD1306 in the box ------------------------------------------------------------------

namespace oled {

struct Panel {
    PartI2cTarget t{std::make_unique<PartInstance>(
                        PartLibrary::open(std::string(SORVEL_SIM_PARTS_DIR) + "/ssd1306.so"), "ssd1306"),
                    0x3C};
    // One transfer: the control byte, then the bytes.
    void send(std::uint8_t control, const std::vector<std::uint8_t>& bytes) {
        EXPECT_TRUE(t.address(false));
        EXPECT_TRUE(t.write(control));
        for (std::uint8_t b : bytes) EXPECT_TRUE(t.write(b));
        t.stop();
    }
    // Control byte 0x00 marks all bytes that follow as commands, and 0x40 marks them as display
    // data.
    void commands(const std::vector<std::uint8_t>& c) { send(0x00, c); }
    void data(const std::vector<std::uint8_t>& d) { send(0x40, d); }
    // RAM byte of page p, column c (what save() returns: 8 pages of 128 columns).
    std::uint8_t ram(unsigned p, unsigned c) const { return t_ram()[p * 128 + c]; }
    // The cast is there only to reach instance() from a const method; save() is itself const. Each
    // call copies the whole RAM.
    std::vector<std::uint8_t> t_ram() const { return const_cast<PartI2cTarget&>(t).instance().save(); }
    // The PNG a snapshot writes, decoded: grey levels, 128x64 at scale 1.
    std::vector<std::uint8_t> picture() {
        // The process id keeps test processes running side by side from writing the same file.
        const std::string path = ::testing::TempDir() + "ssd1306-" + std::to_string(::getpid()) + ".png";
        // The scale has to be set before the snapshot, since setting snapshot is what writes the
        // file.
        EXPECT_EQ(t.instance().set_param("scale", "1"), std::nullopt);
        EXPECT_EQ(t.instance().set_param("snapshot", path), std::nullopt);
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        std::vector<std::uint8_t> pixels;
        // On failure an empty vector goes back, which the caller's size check catches before it
        // looks at a pixel.
        if (png_image_begin_read_from_file(&image, path.c_str()) == 0) return pixels;
        // Set after the header is read, which fills in the file's own format, and before the
        // buffer is sized, because PNG_IMAGE_SIZE depends on it. libpng then converts to one grey
        // byte per pixel.
        image.format = PNG_FORMAT_GRAY;
        pixels.resize(PNG_IMAGE_SIZE(image));
        EXPECT_EQ(image.width, 128u);
        EXPECT_EQ(image.height, 64u);
        if (png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) == 0) pixels.clear();
        std::remove(path.c_str());
        return pixels;
    }
};

// The usual initialisation of a driver: charge pump on, remap and COM scan reversed, display on.
const std::vector<std::uint8_t> kInit = {0xAE, 0xD5, 0x80, 0xA8, 0x3F, 0xD3, 0x00, 0x40,
                                         0x8D, 0x14, 0xA1, 0xC8, 0xDA, 0x12, 0x81, 0xCF,
                                         0xD9, 0xF1, 0xDB, 0x40, 0xA4, 0xA6, 0xAF};

}  // namespace oled

TEST(PartSsd1306, AddressingModesPlaceTheDataBytes) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> setup;
        unsigned bytes;
        std::vector<std::pair<unsigned, unsigned>> places;  // page, column of each byte
    };
    // In page mode 0xB2 selects page 2, while 0x0D and 0x17 give the low and high halves of the
    // column, 0x7D. In the other two modes 0x21 and 0x22 set the first and last column and page of
    // the window.
    const Case cases[] = {
        {"page mode: page 2, column 0x7D, runs to the end and stays",
         {0x20, 0x02, 0xB2, 0x0D, 0x17},
         4,
         {{2, 125}, {2, 126}, {2, 127}, {2, 127}}},
        {"horizontal in a window: columns 10-11 of pages 1-2, then round again",
         {0x20, 0x00, 0x21, 10, 11, 0x22, 1, 2},
         5,
         {{1, 10}, {1, 11}, {2, 10}, {2, 11}, {1, 10}}},
        {"vertical in a window: pages 6-7 of columns 3-4",
         {0x20, 0x01, 0x21, 3, 4, 0x22, 6, 7},
         5,
         {{6, 3}, {7, 3}, {6, 4}, {7, 4}, {6, 3}}},
    };
    for (const Case& c : cases) {
        oled::Panel p;
        p.commands(c.setup);
        std::vector<std::uint8_t> d;
        // The bytes are 0x11, 0x22, 0x33 and so on, all different, so a misplaced one is noticed.
        for (unsigned i = 0; i < c.bytes; ++i) d.push_back(static_cast<std::uint8_t>(0x11 * (i + 1)));
        p.data(d);
        for (unsigned i = 0; i < c.bytes; ++i) {
            // A later byte at the same place wins.
            std::uint8_t want = d[i];
            // In the horizontal case byte 4 returns to page 1, column 10, so 0x55 is expected
            // there and not the 0x11 of byte 0. In page mode bytes 2 and 3 both go to column 127,
            // where 0x44 stays.
            for (unsigned j = i + 1; j < c.bytes; ++j) {
                if (c.places[j] == c.places[i]) want = d[j];
            }
            EXPECT_EQ(p.ram(c.places[i].first, c.places[i].second), want) << c.what << ", byte " << i;
        }
    }
}

TEST(PartSsd1306, ControlBytesWithCoSetOneByteEach) {
    oled::Panel p;
    // Co 1: command 0xB3 (page 3), then data 0xAA, then command 0x21 with its two arguments, then data.
    p.send(0x80, {0xB3, 0xC0, 0xAA, 0x80, 0x21, 0x80, 0x05, 0x80, 0x06, 0xC0, 0x55});
    EXPECT_EQ(p.ram(3, 0), 0xAA);
    // The page is still 3 and the column is now 5, so the column command collected its two
    // arguments although each came behind a control byte of its own.
    EXPECT_EQ(p.ram(3, 5), 0x55);
}

TEST(PartSsd1306, ThePictureShowsWhatThePanelShows) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> after_init;
        int top_left;    // grey level of pixel (0, 0): RAM page 0, column 0, bit 0 set
        int next_to_it;  // pixel (1, 0): RAM column 1, clear
    };
    // A lit pixel has grey level 96 + contrast * 159 / 255 in whole numbers: 0xCF gives 96 + 129 =
    // 225, and contrast 0 still gives 96, which is distinct from the 0 of a dark pixel.
    const Case cases[] = {
        {"on, contrast 0xCF", {}, 96 + 0xCF * 159 / 255, 0},
        {"contrast 0", {0x81, 0x00}, 96, 0},
        {"contrast 255", {0x81, 0xFF}, 255, 0},
        {"display off", {0xAE}, 0, 0},
        {"charge pump off", {0x8D, 0x10}, 0, 0},
        {"inverse", {0xA7, 0x81, 0xFF}, 0, 255},
        {"entire display on", {0xA5, 0x81, 0xFF}, 255, 255},
        {"no remap: column 0 on the right", {0xA0, 0x81, 0xFF}, 0, 0},
    };
    for (const Case& c : cases) {
        oled::Panel p;
        p.commands(oled::kInit);
        // Horizontal mode over the full window puts the two data bytes at page 0, columns 0 and 1.
        // Bit 0 of a byte is the top pixel of its page, so 0x01 lights only the corner.
        p.commands({0x20, 0x00, 0x21, 0, 127, 0x22, 0, 7});
        p.data({0x01, 0x00});
        // Sent after the data, so each case shows how a setting changes the display of bytes
        // already in RAM.
        if (!c.after_init.empty()) p.commands(c.after_init);
        const std::vector<std::uint8_t> px = p.picture();
        ASSERT_EQ(px.size(), 128u * 64u) << c.what;
        EXPECT_EQ(px[0], c.top_left) << c.what;
        EXPECT_EQ(px[1], c.next_to_it) << c.what;
        // Without the remap, RAM column 0 appears at the right edge, so the lit pixel has to be
        // found at 127 and not merely be gone from 0.
        if (std::string(c.what).starts_with("no remap")) {
            EXPECT_EQ(px[127], 96 + 0xFF * 159 / 255) << c.what;
        }
    }
}

}  // namespace
}  // namespace sorvel_sim
