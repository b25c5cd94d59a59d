// SPDX-License-Identifier: MIT
// Simulated I2C targets for the BSC1 controller model (models/bsc.hpp): EEPROMs of the
// 24C family and a register-map sensor. The contract they follow is devices/bus_target.hpp: one
// call per bus event (address() after a START or a repeated START, write() for every byte the
// master sends, read() for every byte it receives, stop() at the STOP condition), each with the
// bus time set before it, never printing or allocating.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "sorvel_sim/devices/bus_target.hpp"

namespace sorvel_sim {

/// Base of the built-in targets: fault injection in front of the target's own behaviour.
/// Subclasses implement the on_*() hooks; address() and write() apply the faults first.
class I2cTargetBase : public I2cTarget {
  public:
    bool address(bool read) final;
    bool write(std::uint8_t byte) final;
    std::uint8_t read() final { return on_read(); }
    void stop() final { on_stop(); }

    /// Fault: NACK every address phase (the target looks absent although it is attached).
    void set_nack(bool on) { nack_address_ = on; }
    [[nodiscard]] bool nack() const { return nack_address_; }
    /// Fault: ACK the first `n` data bytes of each write transaction, NACK every later one; a
    /// NACKed byte does not reach the target. A negative `n` switches the fault off.
    void set_nack_data_after(int n) { nack_data_after_ = n; }
    /// Both faults off.
    void clear_setup() override {
        nack_address_ = false;
        nack_data_after_ = -1;
    }

  protected:
    virtual bool on_address(bool read) = 0;
    virtual bool on_write(std::uint8_t byte) = 0;
    virtual std::uint8_t on_read() = 0;
    virtual void on_stop() = 0;

  private:
    bool nack_address_ = false;
    int nack_data_after_ = -1;
    int data_bytes_ = 0;  // data bytes of the current write transaction
};

/// A 24Cxx-style serial EEPROM.
///
/// After its address with R/W = 0 the first `address_bytes` bytes (most significant first) set
/// the address pointer; further bytes are a page write: they are latched into the page of the
/// pointer, wrapping at the page end onto the page start, and committed at the STOP, which also
/// starts the internal write cycle. During the write cycle the chip NACKs its address
/// (acknowledge polling). A repeated START after the pointer bytes is a random read; a
/// repeated START after data bytes abandons them (the chip only commits on a STOP). Reads
/// return memory from the pointer and advance it, wrapping at the end of memory; a read
/// without a preceding pointer write is a current-address read. Memory starts erased (0xFF).
/// Not modelled: write protect, block-select bits in the target address (24C04..24C16).
class I2cEeprom24 final : public I2cTargetBase {
  public:
    /// `size` bytes of memory, `address_bytes` (1 or 2) pointer bytes, `page_size` bytes per
    /// page, write cycle `write_cycle` long. `size` and `page_size` must be powers of two. `kind`
    /// is what kind() returns (nullptr: "eeprom", the built-in kind's name).
    I2cEeprom24(std::uint32_t size, unsigned address_bytes, std::uint32_t page_size,
                Time write_cycle = 5 * kMillisecond, const char* kind = nullptr);

    /// 24C32: 4 KiB, 2 pointer bytes, 32-byte pages.
    static std::unique_ptr<I2cEeprom24> make_24c32();
    /// 24C02: 256 bytes, 1 pointer byte, 8-byte pages.
    static std::unique_ptr<I2cEeprom24> make_24c02();

    [[nodiscard]] const char* kind() const override { return kind_; }
    void reset() override;

    /// Back door: the memory array (read or preload it directly).
    [[nodiscard]] std::vector<std::uint8_t>& memory() { return memory_; }
    [[nodiscard]] const std::vector<std::uint8_t>& memory() const { return memory_; }
    /// Current address pointer.
    [[nodiscard]] std::uint32_t pointer() const { return pointer_; }
    /// True while the write cycle started by the last committed page write runs at time `t`.
    [[nodiscard]] bool busy(Time t) const { return t < busy_until_; }
    [[nodiscard]] std::uint32_t page_size() const { return page_size_; }
    [[nodiscard]] unsigned address_bytes() const { return address_bytes_; }
    [[nodiscard]] Time write_cycle() const { return write_cycle_; }
    /// Number of page writes committed so far.
    [[nodiscard]] unsigned writes_committed() const { return writes_committed_; }

  protected:
    bool on_address(bool read) override;
    bool on_write(std::uint8_t byte) override;
    std::uint8_t on_read() override;
    void on_stop() override;

  private:
    enum class Phase { idle, pointer, data, read };

    void abandon_page();

    const std::uint32_t size_;
    const unsigned address_bytes_;
    const std::uint32_t page_size_;
    const Time write_cycle_;
    const char* const kind_;

    std::vector<std::uint8_t> memory_;
    std::vector<std::uint8_t> page_data_;     // latched bytes of the page write, by page offset
    std::vector<std::uint8_t> page_written_;  // 1 where page_data_ holds a latched byte
    Phase phase_ = Phase::idle;
    unsigned pointer_bytes_seen_ = 0;
    std::uint32_t new_pointer_ = 0;
    std::uint32_t pointer_ = 0;
    std::uint32_t page_base_ = 0;  // page of the page write in progress
    std::uint32_t page_offset_ = 0;
    bool page_dirty_ = false;
    Time busy_until_ = 0;
    unsigned writes_committed_ = 0;
};

/// The temperature's register pair (left-justified 12-bit, 1/16 degree) for `degrees`.
std::uint16_t sensor_raw_temperature(double degrees);

/// A register-map sensor: 256 8-bit registers behind an auto-incrementing register pointer.
///
/// In a write transaction the first byte sets the pointer and further bytes are written to
/// the registers from the pointer on; reads return registers from the pointer on. The pointer
/// advances after every register byte and wraps from 0xFF to 0x00. Power-on contents: the
/// temperature pair (kTempMsb, kTempLsb) holds 25.0 degrees C as a left-justified 12-bit value
/// in 1/16 degree steps (0x1900), WHO_AM_I (read-only) holds kWhoAmIValue, every other register 0.
class I2cRegisterSensor final : public I2cTargetBase {
  public:
    static constexpr std::uint8_t kTempMsb = 0x00;
    static constexpr std::uint8_t kTempLsb = 0x01;
    static constexpr std::uint8_t kConfig = 0x02;
    static constexpr std::uint8_t kWhoAmI = 0x0F;
    static constexpr std::uint8_t kWhoAmIValue = 0xA5;
    static constexpr std::uint16_t kTempPowerOn = 0x1900;

    I2cRegisterSensor() { reset(); }

    [[nodiscard]] const char* kind() const override;
    void reset() override;

    /// Back door: set register `r` (read-only registers too).
    void set_register(std::uint8_t r, std::uint8_t v) { regs_[r] = v; }
    /// Back door: register `r`.
    [[nodiscard]] std::uint8_t reg(std::uint8_t r) const { return regs_[r]; }
    /// Back door: the temperature pair as one 16-bit value (MSB register first on the bus).
    void set_temperature_raw(std::uint16_t raw);
    [[nodiscard]] std::uint8_t pointer() const { return pointer_; }

  protected:
    bool on_address(bool read) override;
    bool on_write(std::uint8_t byte) override;
    std::uint8_t on_read() override;
    void on_stop() override {}

  private:
    std::uint8_t regs_[256] = {};
    std::uint8_t pointer_ = 0;
    bool expect_pointer_ = false;
};

/// Builds a target by kind: "eeprom" (24C32), "eeprom24c32", "eeprom24c02", "sensor";
/// nullptr for any other kind.
std::unique_ptr<I2cTarget> make_i2c_target(std::string_view kind);
/// The kinds make_i2c_target() knows, for help texts.
std::span<const std::string_view> i2c_target_kinds();

}  // namespace sorvel_sim
