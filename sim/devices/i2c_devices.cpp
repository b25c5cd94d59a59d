// SPDX-License-Identifier: MIT
#include "sorvel_sim/devices/i2c_devices.hpp"

#include <algorithm>
#include <array>

namespace sorvel_sim {

// ---- fault injection -------------------------------------------------------------------------

bool I2cTargetBase::address(bool read) {
    data_bytes_ = 0;
    if (nack_address_) {
        return false;
    }
    return on_address(read);
}

bool I2cTargetBase::write(std::uint8_t byte) {
    if (nack_data_after_ >= 0 && data_bytes_ >= nack_data_after_) {
        return false;
    }
    ++data_bytes_;
    return on_write(byte);
}

// ---- 24Cxx EEPROM ----------------------------------------------------------------------------

I2cEeprom24::I2cEeprom24(std::uint32_t size, unsigned address_bytes, std::uint32_t page_size,
                         Time write_cycle, const char* kind)
    : size_(size),
      address_bytes_(std::clamp(address_bytes, 1u, 2u)),
      page_size_(page_size),
      write_cycle_(write_cycle),
      kind_(kind),
      memory_(size, 0xFF),
      page_data_(page_size, 0),
      page_written_(page_size, 0) {}

std::unique_ptr<I2cEeprom24> I2cEeprom24::make_24c32() {
    return std::make_unique<I2cEeprom24>(4096, 2, 32, 5 * kMillisecond, "eeprom");
}

std::unique_ptr<I2cEeprom24> I2cEeprom24::make_24c02() {
    return std::make_unique<I2cEeprom24>(256, 1, 8, 5 * kMillisecond, "eeprom24c02");
}

void I2cEeprom24::reset() {
    abandon_page();
    phase_ = Phase::idle;
    pointer_bytes_seen_ = 0;
    new_pointer_ = 0;
    pointer_ = 0;
    busy_until_ = 0;
}

void I2cEeprom24::abandon_page() {
    if (page_dirty_) {
        std::fill(page_written_.begin(), page_written_.end(), 0);
        page_dirty_ = false;
    }
}

bool I2cEeprom24::on_address(bool read) {
    // While the internal write cycle runs the chip does not answer at all: the master polls its
    // address until it is acknowledged again.
    if (busy(time())) {
        return false;
    }
    // Latched page data is only ever committed by a STOP; a (repeated) START abandons it.
    abandon_page();
    if (read) {
        phase_ = Phase::read;
    } else {
        phase_ = Phase::pointer;
        pointer_bytes_seen_ = 0;
        new_pointer_ = 0;
    }
    return true;
}

bool I2cEeprom24::on_write(std::uint8_t byte) {
    switch (phase_) {
        case Phase::pointer:
            new_pointer_ = (new_pointer_ << 8) | byte;
            if (++pointer_bytes_seen_ == address_bytes_) {
                // Pointer bits above the memory size are "don't care" on these chips.
                pointer_ = new_pointer_ & (size_ - 1);
                page_base_ = pointer_ & ~(page_size_ - 1);
                page_offset_ = pointer_ & (page_size_ - 1);
                phase_ = Phase::data;
            }
            return true;
        case Phase::data:
            // The page latch's address counter wraps within the page: bytes past the page end
            // overwrite the start of the same page.
            page_data_[page_offset_] = byte;
            page_written_[page_offset_] = 1;
            page_offset_ = (page_offset_ + 1) & (page_size_ - 1);
            page_dirty_ = true;
            return true;
        case Phase::idle:
        case Phase::read:
            break;
    }
    return false;
}

std::uint8_t I2cEeprom24::on_read() {
    const std::uint8_t b = memory_[pointer_];
    pointer_ = (pointer_ + 1) & (size_ - 1);
    return b;
}

void I2cEeprom24::on_stop() {
    if (phase_ == Phase::data && page_dirty_) {
        for (std::uint32_t k = 0; k < page_size_; ++k) {
            if (page_written_[k] != 0) {
                memory_[page_base_ + k] = page_data_[k];
            }
        }
        pointer_ = page_base_ + page_offset_;
        busy_until_ = time() + write_cycle_;
        ++writes_committed_;
        abandon_page();
    }
    phase_ = Phase::idle;
}

// ---- register-map sensor ---------------------------------------------------------------------

void I2cRegisterSensor::reset() {
    std::fill(std::begin(regs_), std::end(regs_), 0);
    set_temperature_raw(kTempPowerOn);
    regs_[kWhoAmI] = kWhoAmIValue;
    pointer_ = 0;
    expect_pointer_ = false;
}

void I2cRegisterSensor::set_temperature_raw(std::uint16_t raw) {
    regs_[kTempMsb] = static_cast<std::uint8_t>(raw >> 8);
    regs_[kTempLsb] = static_cast<std::uint8_t>(raw);
}

bool I2cRegisterSensor::on_address(bool read) {
    expect_pointer_ = !read;
    return true;
}

bool I2cRegisterSensor::on_write(std::uint8_t byte) {
    if (expect_pointer_) {
        pointer_ = byte;
        expect_pointer_ = false;
        return true;
    }
    // WHO_AM_I is read-only: the write is acknowledged and ignored, as such parts do.
    if (pointer_ != kWhoAmI) {
        regs_[pointer_] = byte;
    }
    ++pointer_;  // wraps at 0xFF (uint8_t)
    return true;
}

std::uint8_t I2cRegisterSensor::on_read() { return regs_[pointer_++]; }

// ---- factory ---------------------------------------------------------------------------------

namespace {

constexpr std::array<std::string_view, 4> kKinds = {"eeprom", "eeprom24c32", "eeprom24c02", "sensor"};

}  // namespace

std::span<const std::string_view> i2c_target_kinds() { return kKinds; }

std::unique_ptr<I2cTarget> make_i2c_target(std::string_view kind) {
    if (kind == "eeprom" || kind == "eeprom24c32") {
        return I2cEeprom24::make_24c32();
    }
    if (kind == "eeprom24c02") {
        return I2cEeprom24::make_24c02();
    }
    if (kind == "sensor") {
        return std::make_unique<I2cRegisterSensor>();
    }
    return nullptr;
}

}  // namespace sorvel_sim
