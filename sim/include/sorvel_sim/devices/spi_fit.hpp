// SPDX-License-Identifier: MIT
// How an SPI chip answers a bus whose settings it does not take, as a board's chip would: the
// parts loaded from shared objects and the built-in EEPROM and ADC share it. At each selection
// the bus's mode, chip-select polarity and clock are checked against what the chip declares; a
// misfit is one "device" diagnostic per selection, and then:
//  - a chip select of the other polarity: the chip is selected while the master thinks it idle
//    and idle during the transfer: the chip sees nothing and MISO floats (0xFF);
//  - a mode the chip does not take: it samples MOSI on the other edge, a bit late: it sees each
//    byte shifted right by one bit (the previous byte's last bit first), and the master reads the
//    reply shifted the same way;
//  - a clock above the chip's maximum: its output is late by a bit: it sees the bytes as sent,
//    the master reads the reply shifted right by one bit.
// Everything here runs in the trap: no allocation (the diagnostic's words are in a fixed buffer).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "sorvel_sim/device.hpp"
#include "sorvel_sim/devices/bus_target.hpp"

namespace sorvel_sim {

/// What an SPI chip takes from the bus.
struct SpiChipLimits {
    std::uint32_t modes = 0x0F;   ///< bit n: the chip takes SPI mode n
    std::uint32_t max_hz = 0;     ///< the fastest clock it takes (0: any)
    bool cs_active_high = false;  ///< its chip select's active level
};

class SpiFit {
  public:
    enum class Fit : std::uint8_t { ok, polarity, mode, clock };

    /// At the selection: how `bus` fits `chip`, named `name` in the diagnostic's words (text()).
    Fit select(const SpiBusSettings& bus, const SpiChipLimits& chip, const char* name) noexcept;
    [[nodiscard]] Fit fit() const { return fit_; }
    /// The diagnostic of the last selection that did not fit.
    [[nodiscard]] const char* text() const { return text_.data(); }
    void reset() noexcept {
        fit_ = Fit::ok;
        last_mosi_ = 0;
        last_miso_ = 0xFF;
    }

    /// One byte while selected: `exchange(byte)` is the chip's own transfer of the byte it sees,
    /// returning its MISO byte; the result is what the master reads.
    template <class Exchange>
    std::uint8_t transfer(std::uint8_t mosi, Exchange&& exchange) {
        switch (fit_) {
            case Fit::polarity:
                return 0xFF;  // not selected: MISO floats
            case Fit::mode: {
                const auto seen = static_cast<std::uint8_t>((last_mosi_ << 7) | (mosi >> 1));
                last_mosi_ = mosi;
                return late(exchange(seen));
            }
            case Fit::clock:
                return late(exchange(mosi));
            case Fit::ok:
                break;
        }
        return exchange(mosi);
    }

    /// The diagnostic of the last selection on the simulator's channel, as the chip `name`'s
    /// (for a chip that has no block of its own to report as).
    void report(Time t) noexcept;

  private:
    struct Chip final : Device {
        const char* label = "spi chip";
        [[nodiscard]] const char* name() const override { return label; }
        [[nodiscard]] bool has_register(std::uint32_t) const override { return false; }
        [[nodiscard]] const char* register_name(std::uint32_t) const override { return "chip"; }
        std::uint32_t read(std::uint32_t, Time) override { return 0; }
        void write(std::uint32_t, std::uint32_t, Time) override {}
        void reset() override {}
    };
    std::uint8_t late(std::uint8_t out) noexcept {
        const auto back = static_cast<std::uint8_t>((last_miso_ << 7) | (out >> 1));
        last_miso_ = out;
        return back;
    }
    Fit fit_ = Fit::ok;
    std::uint8_t last_mosi_ = 0;
    std::uint8_t last_miso_ = 0xFF;
    std::array<char, 192> text_{};
    Chip chip_;
};

}  // namespace sorvel_sim
