// SPDX-License-Identifier: MIT
// SPI0 and BSC1 traffic on the GPIO pins in ALT0, as a VCD listener sees it.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <tuple>
#include <vector>

#include "sorvel_sim/clock.hpp"
#include "sorvel_sim/models/bsc.hpp"
#include "sorvel_sim/models/gpio.hpp"
#include "sorvel_sim/models/spi.hpp"

namespace sorvel_sim {
namespace {

// Records every pin change and answers "what was the pin's level at t".
class PinRecorder {
  public:
    explicit PinRecorder(GpioModel& gpio) {
        for (unsigned p = 0; p < 12; ++p) initial_[p] = gpio.level(p);
        gpio.add_listener([this](Time t, unsigned pin, bool level) { seen_.emplace_back(t, pin, level); });
    }
    [[nodiscard]] bool at(unsigned pin, Time t) const {
        bool v = initial_[pin];
        Time last = 0;
        for (const auto& [when, p, level] : seen_) {
            EXPECT_GE(when, last) << "changes out of time order";
            last = when;
            if (when > t) break;
            if (p == pin) v = level;
        }
        return v;
    }
    [[nodiscard]] std::size_t changes(unsigned pin) const {
        std::size_t n = 0;
        for (const auto& e : seen_) n += std::get<1>(e) == pin ? 1 : 0;
        return n;
    }

  private:
    bool initial_[12] = {};
    std::vector<std::tuple<Time, unsigned, bool>> seen_;
};

// Answers the complement of what it receives, so MISO differs from MOSI.
class Inverter final : public SpiTarget {
  public:
    void select(bool) override {}
    std::uint8_t transfer(std::uint8_t mosi) override { return static_cast<std::uint8_t>(~mosi); }
    [[nodiscard]] const char* kind() const override { return "inverter"; }
    void reset() override {}
};

constexpr unsigned kCe0 = 8, kMiso = 9, kMosi = 10, kSclk = 11;

TEST(BusPinsTest, SpiByteInEveryModeGivesClockDataAndChipSelect) {
    for (std::uint32_t mode = 0; mode < 4; ++mode) {
        SCOPED_TRACE(mode);
        set_now(0);
        GpioModel gpio;
        Spi0Model spi;
        gpio.connect(LineSource::spi0, spi);
        spi.attach(0, std::make_unique<Inverter>());
        gpio.write(0, (4u << 21) | (4u << 24) | (4u << 27), 0);  // GPIO 7-9 ALT0
        gpio.write(1, (4u << 0) | (4u << 3), 0);                 // GPIO 10-11 ALT0
        spi.write(spi0::kClk, 8, 0);                             // 32 ns per bit
        spi.write(spi0::kCs, mode << spi0::kCsModeShift, 100);
        PinRecorder rec(gpio);
        const bool cpol = (mode & 2) != 0;
        const bool cpha = (mode & 1) != 0;
        EXPECT_EQ(rec.at(kSclk, 100), cpol) << "idle clock";
        const Time t0 = 1000;
        spi.write(spi0::kCs, (mode << spi0::kCsModeShift) | spi0::kCsTa, t0);
        spi.write(spi0::kFifo, 0xA6, t0);
        spi.write(spi0::kCs, mode << spi0::kCsModeShift, 2000);  // TA off after the byte
        gpio.sync(3000);
        constexpr Time kT = 32, kH = 16;
        EXPECT_TRUE(rec.at(kCe0, t0 - 1));
        EXPECT_FALSE(rec.at(kCe0, t0));
        EXPECT_FALSE(rec.at(kCe0, 1999));
        EXPECT_TRUE(rec.at(kCe0, 2000));
        EXPECT_EQ(rec.changes(kSclk), 16u);
        for (unsigned k = 0; k < 8; ++k) {
            const Time cell = t0 + k * kT;
            const Time sample = cpha ? cell + kH : cell + kH;  // the sampling edge
            const bool mosi = ((0xA6 >> (7 - k)) & 1) != 0;
            EXPECT_EQ(rec.at(kMosi, sample), mosi) << "bit " << k;
            EXPECT_EQ(rec.at(kMiso, sample), !mosi) << "bit " << k;
            // First half of the period: idle level with CPHA 0, active with CPHA 1.
            EXPECT_EQ(rec.at(kSclk, cell + kH / 2), cpha ? !cpol : cpol) << "bit " << k;
            EXPECT_EQ(rec.at(kSclk, cell + kH + kH / 2), cpha ? cpol : !cpol) << "bit " << k;
        }
        EXPECT_EQ(rec.at(kSclk, 1500), cpol);
    }
}

// When the data lines change against the clock: with CPHA 0 half a clock before the sampling
// edge (so at the previous period's trailing edge), with CPHA 1 a propagation delay (4 ns, one
// core clock cycle) after the launching leading edge, not at it: a dump drawn with both at one
// instant decodes alike in either phase, and a mode regression would pass a decoder's check.
TEST(BusPinsTest, SpiDataChangesAfterTheLaunchingEdge) {
    for (std::uint32_t mode = 0; mode < 4; ++mode) {
        SCOPED_TRACE(mode);
        set_now(0);
        GpioModel gpio;
        Spi0Model spi;
        gpio.connect(LineSource::spi0, spi);
        spi.attach(0, std::make_unique<Inverter>());
        gpio.write(0, (4u << 21) | (4u << 24) | (4u << 27), 0);  // GPIO 7-9 ALT0
        gpio.write(1, (4u << 0) | (4u << 3), 0);                 // GPIO 10-11 ALT0
        spi.write(spi0::kClk, 8, 0);                             // 32 ns per bit
        spi.write(spi0::kCs, mode << spi0::kCsModeShift, 100);
        PinRecorder rec(gpio);
        const bool cpha = (mode & 1) != 0;
        const Time t0 = 1000;
        constexpr std::uint8_t kByte = 0x55;  // every bit differs from the one before
        spi.write(spi0::kCs, (mode << spi0::kCsModeShift) | spi0::kCsTa, t0);
        spi.write(spi0::kFifo, kByte, t0);
        gpio.sync(3000);
        constexpr Time kT = 32, kH = 16, kDelay = 4;
        for (unsigned k = 1; k < 8; ++k) {
            const Time cell = t0 + k * kT;  // CPHA 1: the launching edge; CPHA 0: the trailing one
            const bool bit = ((kByte >> (7 - k)) & 1) != 0;
            if (cpha) {
                EXPECT_EQ(rec.at(kMosi, cell), !bit) << "bit " << k << " still the previous one at the edge";
                EXPECT_EQ(rec.at(kMosi, cell + kDelay - 1), !bit) << "bit " << k;
                EXPECT_EQ(rec.at(kMosi, cell + kDelay), bit) << "bit " << k;
                EXPECT_EQ(rec.at(kMiso, cell), bit) << "bit " << k;
                EXPECT_EQ(rec.at(kMiso, cell + kDelay), !bit) << "bit " << k;
            } else {
                EXPECT_EQ(rec.at(kMosi, cell - 1), !bit) << "bit " << k;
                EXPECT_EQ(rec.at(kMosi, cell), bit) << "bit " << k << " half a clock before its sample";
                EXPECT_EQ(rec.at(kMiso, cell), !bit) << "bit " << k;
            }
            EXPECT_EQ(rec.at(kMosi, cell + kH), bit) << "bit " << k << " at its sampling edge";
        }
    }
}

class AckAll final : public I2cTarget {
  public:
    bool address(bool) override { return true; }
    bool write(std::uint8_t b) override {
        got = b;
        return true;
    }
    std::uint8_t read() override { return 0; }
    void stop() override {}
    [[nodiscard]] const char* kind() const override { return "ackall"; }
    void reset() override {}
    std::uint8_t got = 0;
};

constexpr unsigned kSda = 2, kScl = 3;

TEST(BusPinsTest, I2cWriteOfOneByteGivesStartAddressAckDataStop) {
    set_now(0);
    GpioModel gpio;
    Bsc1Model bsc;
    gpio.connect(LineSource::bsc1, bsc);
    bsc.attach(0x50, std::make_unique<AckAll>());
    gpio.write(0, (4u << 6) | (4u << 9), 0);  // GPIO 2-3 ALT0
    bsc.write(Bsc1Model::kDiv, 64, 0);        // 256 ns per bit
    bsc.write(Bsc1Model::kA, 0x50, 0);
    bsc.write(Bsc1Model::kDlen, 1, 0);
    bsc.write(Bsc1Model::kFifo, 0xC3, 0);
    PinRecorder rec(gpio);
    EXPECT_TRUE(rec.at(kSda, 0));
    EXPECT_TRUE(rec.at(kScl, 0));
    const Time t0 = 1000;
    bsc.write(Bsc1Model::kC, Bsc1Model::kCI2cen | Bsc1Model::kCSt, t0);
    gpio.sync(20000);
    constexpr Time b = 256;
    // START, a bit time of its own: SDA falls while SCL is high, then SCL falls.
    EXPECT_TRUE(rec.at(kScl, t0 + b / 2));
    EXPECT_FALSE(rec.at(kSda, t0 + b / 2));
    EXPECT_TRUE(rec.at(kSda, t0 + b / 2 - 1));
    EXPECT_FALSE(rec.at(kScl, t0 + b));
    // Sample SDA in the middle of each SCL-high half, as a decoder does on the rising edge.
    auto sampled = [&](Time phase, unsigned k) {
        const Time rise = phase + k * b + b / 2;
        EXPECT_TRUE(rec.at(kScl, rise));
        EXPECT_FALSE(rec.at(kScl, rise - 1));
        return rec.at(kSda, rise);
    };
    const std::uint8_t addr = 0x50 << 1;  // write
    const Time a0 = t0 + b;
    for (unsigned k = 0; k < 8; ++k) EXPECT_EQ(sampled(a0, k), ((addr >> (7 - k)) & 1) != 0) << k;
    EXPECT_FALSE(sampled(a0, 8)) << "address ACK";
    const Time d0 = a0 + 9 * b;
    for (unsigned k = 0; k < 8; ++k) EXPECT_EQ(sampled(d0, k), ((0xC3 >> (7 - k)) & 1) != 0) << k;
    EXPECT_FALSE(sampled(d0, 8)) << "data ACK";
    // STOP: SCL rises half a bit in, SDA half a bit later (the setup time), and the bus stays idle.
    const Time e = d0 + 9 * b;
    EXPECT_FALSE(rec.at(kScl, e + b / 2 - 1));
    EXPECT_TRUE(rec.at(kScl, e + b / 2));
    EXPECT_FALSE(rec.at(kSda, e + b - 1));
    EXPECT_TRUE(rec.at(kSda, e + b));
    EXPECT_TRUE(rec.at(kScl, 19000));
    EXPECT_TRUE(rec.at(kSda, 19000));
    EXPECT_EQ(bsc.target_as<AckAll>(0x50)->got, 0xC3);
}

TEST(BusPinsTest, PinsOutsideAlt0KeepTheirPull) {
    set_now(0);
    GpioModel gpio;
    Spi0Model spi;
    gpio.connect(LineSource::spi0, spi);
    PinRecorder rec(gpio);
    spi.write(spi0::kClk, 8, 0);
    spi.write(spi0::kCs, spi0::kCsTa, 100);
    spi.write(spi0::kFifo, 0xFF, 100);
    gpio.sync(2000);
    EXPECT_EQ(rec.changes(kSclk) + rec.changes(kMosi) + rec.changes(kCe0), 0u);
}

}  // namespace
}  // namespace sorvel_sim
