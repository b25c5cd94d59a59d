// SPDX-License-Identifier: MIT
// Peripherals for the simulated SPI0 chip selects: a loopback wire, a 25xx-series EEPROM and an
// MCP3008-style ADC. Each keeps its state across transfers and exposes a back door for tests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "sorvel_sim/devices/bus_target.hpp"
#include "sorvel_sim/devices/spi_fit.hpp"

namespace sorvel_sim {

/// MISO = MOSI, as with a wire from MOSI to MISO.
class SpiLoopback final : public SpiTarget {
  public:
    void select(bool active) override;
    std::uint8_t transfer(std::uint8_t mosi) override;
    [[nodiscard]] const char* kind() const override;
    void reset() override;

    /// Bytes exchanged since reset, and the last one.
    [[nodiscard]] std::uint64_t bytes() const { return bytes_; }
    [[nodiscard]] std::uint8_t last_byte() const { return last_; }
    [[nodiscard]] bool selected() const { return selected_; }
    [[nodiscard]] std::uint64_t selections() const { return selections_; }
    /// Settings passed by the master at the last selection.
    [[nodiscard]] const SpiBusSettings& settings() const { return settings_; }
    void configure(const SpiBusSettings& s) override { settings_ = s; }

  private:
    std::uint64_t bytes_ = 0;
    std::uint64_t selections_ = 0;
    std::uint8_t last_ = 0;
    bool selected_ = false;
    SpiBusSettings settings_{};
};

/// A 25xx-series SPI EEPROM (default geometry of the 25LC256: 32 KiB, 64-byte pages, 16-bit
/// address, 5 ms write cycle). Instructions: READ 0x03, WRITE 0x02, WREN 0x06, WRDI 0x04, RDSR 0x05,
/// WRSR 0x01. Behaviour as on the part:
///  - An instruction starts with the first byte after select; WREN/WRDI take effect on deselect.
///  - WRITE and WRSR need WEL; the write cycle starts on deselect after at least one data byte,
///    sets WIP for the write cycle time and clears WEL when it ends. During the cycle only RDSR is
///    accepted; other instructions are ignored.
///  - A page write wraps within its page; READ runs on through the whole array and wraps at its end.
///  - Status: WIP bit 0, WEL bit 1, BP0 bit 2, BP1 bit 3, WPEN bit 7. BP1:BP0 protect the upper
///    quarter, half or all of the array against WRITE; WPEN is stored (the WP pin is not modelled,
///    taken as high). The address bits above the array size are ignored.
///  - MISO is high impedance except during READ data and RDSR: those bytes read 0xFF.
/// Time comes from sorvel_sim::now().
class SpiEeprom final : public SpiTarget {
  public:
    static constexpr std::uint8_t kRead = 0x03;
    static constexpr std::uint8_t kWrite = 0x02;
    static constexpr std::uint8_t kWren = 0x06;
    static constexpr std::uint8_t kWrdi = 0x04;
    static constexpr std::uint8_t kRdsr = 0x05;
    static constexpr std::uint8_t kWrsr = 0x01;

    // Bitfields in the status register
    static constexpr std::uint8_t kStatusWip = 0x01;
    static constexpr std::uint8_t kStatusWel = 0x02;
    static constexpr std::uint8_t kStatusBp0 = 0x04;
    static constexpr std::uint8_t kStatusBp1 = 0x08;
    static constexpr std::uint8_t kStatusWpen = 0x80;
    static constexpr std::uint8_t kStatusWritable = kStatusBp0 | kStatusBp1 | kStatusWpen;

    /// `size` and `page` powers of two, page <= size <= 65536. Contents start erased (0xFF).
    explicit SpiEeprom(std::size_t size = 32768, std::size_t page = 64, Time write_cycle = 5 * kMillisecond);

    /// Modes 0 and 3, chip select active low, up to 5 MHz (the 25LC256's limit at the board's
    /// 3.3 V supply). A bus that does not fit is answered as devices/spi_fit.hpp says.
    static constexpr SpiChipLimits kLimits{(1u << 0) | (1u << 3), 5000000, false};

    void select(bool active) override;
    std::uint8_t transfer(std::uint8_t mosi) override;
    void configure(const SpiBusSettings& s) override { settings_ = s; }
    [[nodiscard]] const char* kind() const override;
    /// Power cycle: WEL, WIP and the instruction state clear; contents and BP/WPEN stay.
    void reset() override;

    // ---- back door ----
    /// The array, to read or preload (not subject to WEL, WIP or protection).
    [[nodiscard]] std::span<std::uint8_t> memory() { return mem_; }
    [[nodiscard]] std::span<const std::uint8_t> memory() const { return mem_; }
    [[nodiscard]] std::size_t page_size() const { return page_; }
    /// Status register as RDSR would read it now.
    [[nodiscard]] std::uint8_t status() const;
    [[nodiscard]] bool write_in_progress() const;
    void set_write_cycle_time(Time t) { write_cycle_ = t; }
    /// The write cycle time back to the one the part was built with.
    void clear_setup() override { write_cycle_ = default_write_cycle_; }
    [[nodiscard]] Time write_cycle_time() const { return write_cycle_; }
    /// Completed-or-running write cycles (WRITE and WRSR) since reset.
    [[nodiscard]] std::uint64_t write_cycles() const { return write_cycles_; }
    /// Instructions ignored (busy, no WEL, protected, unknown) since reset.
    [[nodiscard]] std::uint64_t ignored_instructions() const { return ignored_; }

  private:
    enum class State { idle, instruction, address, read_data, write_data, status_out, status_in, ignore };

    void select_chip(bool active);             // the chip's own select, on a bus that fits
    std::uint8_t exchange(std::uint8_t mosi);  // the chip's own byte
    void settle() const;                       // ends a finished write cycle

    SpiBusSettings settings_{};
    SpiFit fit_;
    bool selected_by_bus_ = false;
    [[nodiscard]] bool protected_address(std::size_t addr) const;
    void commit_write();

    std::vector<std::uint8_t> mem_;
    std::size_t page_;
    Time write_cycle_;
    Time default_write_cycle_;

    State state_ = State::idle;
    bool selected_ = false;
    std::uint8_t instruction_ = 0;
    unsigned addr_bytes_ = 0;
    std::size_t addr_ = 0;
    // Page buffer of the current WRITE: data bytes latched until deselect starts the cycle.
    std::vector<std::uint8_t> page_buf_;
    std::vector<bool> page_dirty_;
    std::size_t page_base_ = 0;
    std::size_t data_bytes_ = 0;
    std::uint8_t new_status_ = 0;
    bool pending_wel_set_ = false;
    bool pending_wel_clear_ = false;

    mutable std::uint8_t status_ = 0;  // WEL/BP/WPEN; WIP is derived from busy_until_
    mutable bool busy_ = false;
    Time busy_until_ = 0;
    std::uint64_t write_cycles_ = 0;
    std::uint64_t ignored_ = 0;
};

/// An 8-channel 10-bit ADC of the MCP3008 kind, modelled bit by bit (SPI modes 0 and 3): after
/// select, the first 1 bit on MOSI is the start bit, then SGL/DIFF, D2, D1, D0. One clock later
/// (sample) DOUT gives a null bit 0, then B9..B0, then B1..B9 again LSB first, then zeros; DOUT is
/// high impedance before that (read as 0 here). The usual 3-byte frame 0x01, (sgl<<7 | ch<<4), 0x00
/// returns the result in the low 2 bits of byte 1 and in byte 2. Differential codes: D2..D0 = 2p+s
/// gives IN+ = CH(2p+s), IN- = CH(2p+1-s); the result is max(0, IN+ - IN-). Values are channel
/// codes (0..1023, i.e. VIN scaled to VREF).
class SpiAdc final : public SpiTarget {
  public:
    static constexpr unsigned kChannels = 8;
    static constexpr std::uint16_t kMaxCode = 1023;

    /// Modes 0 and 3, chip select active low, up to 1.35 MHz (the MCP3008's limit at 2.7 V; the
    /// board's 3.3 V is close to it). A bus that does not fit is answered as devices/spi_fit.hpp says.
    static constexpr SpiChipLimits kLimits{(1u << 0) | (1u << 3), 1350000, false};

    void select(bool active) override;
    std::uint8_t transfer(std::uint8_t mosi) override;
    void configure(const SpiBusSettings& s) override { settings_ = s; }
    [[nodiscard]] const char* kind() const override;
    /// Conversion state clears; channel inputs stay.
    void reset() override;

    // ---- back door ----
    /// Input of channel n (0..7) as a code; values above 1023 are clamped.
    void set_channel(unsigned n, std::uint16_t value);
    [[nodiscard]] std::uint16_t channel(unsigned n) const { return n < kChannels ? inputs_[n] : 0; }
    /// Conversions sampled since reset.
    [[nodiscard]] std::uint64_t conversions() const { return conversions_; }

  private:
    [[nodiscard]] bool clock_bit(bool din);  // one SCLK: DIN in, DOUT out
    void select_chip(bool active);
    std::uint8_t exchange(std::uint8_t mosi);

    SpiBusSettings settings_{};
    SpiFit fit_;
    bool selected_by_bus_ = false;

    std::array<std::uint16_t, kChannels> inputs_{};
    bool selected_ = false;
    int phase_ = 0;        // bits clocked since the start bit (0: waiting for it)
    unsigned config_ = 0;  // SGL/DIFF, D2, D1, D0 as received
    std::uint16_t result_ = 0;
    std::uint64_t conversions_ = 0;
};

/// A new target of `kind` ("loopback", "eeprom", "adc"); nullptr for any other kind.
std::unique_ptr<SpiTarget> make_spi_target(std::string_view kind);

/// The kinds make_spi_target() knows, for help texts.
std::span<const std::string_view> spi_target_kinds();

}  // namespace sorvel_sim
