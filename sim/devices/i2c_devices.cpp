// SPDX-License-Identifier: MIT
#include "sorvel_sim/devices/i2c_devices.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "sorvel_sim/devices/builtin.hpp"
#include "sorvel_sim/devices/parts.hpp"

namespace sorvel_sim {

// ---- fault injection -------------------------------------------------------------------------

bool I2cTargetBase::address(bool read) {
    // Counted anew from each address byte, so a repeated START gives the fault injection a fresh
    // allowance.
    data_bytes_ = 0;
    if (nack_address_) {
        // Refused before on_address(), so the device does not learn of the transaction and its
        // state stays put.
        return false;
    }
    return on_address(read);
}

bool I2cTargetBase::write(std::uint8_t byte) {
    // Negative turns the fault off. With 2, two bytes pass and the third is refused; refused bytes
    // are not counted, so the following ones are refused too, until the next address.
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
      kind_(kind != nullptr ? kind : kI2cEepromKind.part.name),
      memory_(size, 0xFF),
      page_data_(page_size, 0),
      page_written_(page_size, 0) {}

std::unique_ptr<I2cEeprom24> I2cEeprom24::make_24c32() {
    // 4096 bytes need 12 pointer bits, hence two address bytes. Memory and page size must be
    // powers of two, because the pointer arithmetic masks with size - 1.
    return std::make_unique<I2cEeprom24>(4096, 2, 32, 5 * kMillisecond, kI2cEepromKind.part.name);
}

std::unique_ptr<I2cEeprom24> I2cEeprom24::make_24c02() {
    // 256 bytes fit in 8 pointer bits, so one address byte is enough and the second byte written
    // is already data.
    return std::make_unique<I2cEeprom24>(256, 1, 8, 5 * kMillisecond, kI2cEeprom24c02Kind.part.name);
}

void I2cEeprom24::reset() {
    // Only the interface state is cleared; memory_ keeps its bytes, as an EEPROM does without
    // power.
    abandon_page();
    phase_ = Phase::idle;
    pointer_bytes_seen_ = 0;
    new_pointer_ = 0;
    pointer_ = 0;
    busy_until_ = 0;
}

void I2cEeprom24::abandon_page() {
    if (page_dirty_) {
        // The bytes in page_data_ may stay: on_stop() copies only those marked here.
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
    // A read keeps pointer_, so it goes on from the last address used. A random read relies on
    // this: write the address bytes, then a repeated START for reading.
    if (read) {
        phase_ = Phase::read;
    } else {
        phase_ = Phase::pointer;
        // The address is gathered in new_pointer_ and taken over when complete, so a write cut off
        // after one of two bytes leaves pointer_ unchanged.
        pointer_bytes_seen_ = 0;
        new_pointer_ = 0;
    }
    return true;
}

bool I2cEeprom24::on_write(std::uint8_t byte) {
    switch (phase_) {
        case Phase::pointer:
            // High byte first. On the 4096-byte chip 0x12, 0x34 gives 0x1234, masked to 0x234:
            // page base 0x220, offset 0x14.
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
            // With 32-byte pages, offset 31 is followed by 0.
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
    // Unlike a write, a read runs across page borders and wraps only at the end of the memory,
    // from 4095 to 0 on the larger chip.
    pointer_ = (pointer_ + 1) & (size_ - 1);
    return b;
}

void I2cEeprom24::on_stop() {
    // A STOP after address bytes alone commits nothing and starts no write cycle, so the chip
    // answers again at once.
    if (phase_ == Phase::data && page_dirty_) {
        for (std::uint32_t k = 0; k < page_size_; ++k) {
            // Bytes of the page the master did not send keep their old value.
            if (page_written_[k] != 0) {
                memory_[page_base_ + k] = page_data_[k];
            }
        }
        // The offset has wrapped within the page, so after a full page written from its start the
        // pointer is back at that start.
        pointer_ = page_base_ + page_offset_;
        busy_until_ = time() + write_cycle_;
        ++writes_committed_;
        abandon_page();
    }
    phase_ = Phase::idle;
}

// ---- register-map sensor ---------------------------------------------------------------------

void I2cRegisterSensor::reset() {
    // Has to come first: the temperature and the identity are then set on top of the cleared
    // registers.
    std::fill(std::begin(regs_), std::end(regs_), 0);
    set_temperature_raw(kTempPowerOn);
    regs_[kWhoAmI] = kWhoAmIValue;
    pointer_ = 0;
    expect_pointer_ = false;
}

void I2cRegisterSensor::set_temperature_raw(std::uint16_t raw) {
    // High byte in the lower-numbered transfer order of the part: 25 degrees is 400 steps, raw
    // 0x1900, stored as 0x19 and 0x00.
    regs_[kTempMsb] = static_cast<std::uint8_t>(raw >> 8);
    regs_[kTempLsb] = static_cast<std::uint8_t>(raw);
}

bool I2cRegisterSensor::on_address(bool read) {
    // Only the first byte after a write address is a register number. A read address leaves
    // pointer_ alone, so a read starts at the register chosen before.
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

// The uint8_t pointer wraps from 0xFF to 0, so it stays within the 256 registers however long the
// read is.
std::uint8_t I2cRegisterSensor::on_read() { return regs_[pointer_++]; }

// ---- the built-in kinds ----------------------------------------------------------------------

std::uint16_t sensor_raw_temperature(double degrees) {
    // -0.5 degrees gives -8 steps, 0xFF8 in 12 bits, and 0xFF80 once moved to the top of the word.
    const long steps = std::lround(degrees * 16.0);  // 1/16 degree, two's complement in 12 bits
    return static_cast<std::uint16_t>(static_cast<std::uint16_t>(steps & 0xFFF) << 4);
}

const char* I2cRegisterSensor::kind() const { return kI2cSensorKind.part.name; }

namespace {

// Named arrays, not literals: a kind is known by its name's address, and equal literals may share one.
constexpr char kEepromName[] = "eeprom";
constexpr char kEeprom24c32Name[] = "eeprom24c32";
constexpr char kEeprom24c02Name[] = "eeprom24c02";
constexpr char kSensorName[] = "sensor";

constexpr sorvel_sim_param kEepromParams[] = {
    {"image", SORVEL_SIM_PARAM_TEXT, 0, 0, "", "",
     "a file the contents are loaded from (missing: blank) and written back to at exit", 0},
};
// Indexed like the parameter table, so both need the same order and length.
constexpr const char* kEepromRefusals[] = {"image wants a file name"};

std::optional<std::string> eeprom_set(BusTarget& dev, unsigned /*index*/, const std::string& value) {
    return load_image(value, static_cast<I2cEeprom24&>(dev).memory());
}

// The span is the chip's live memory, not a copy.
std::span<std::uint8_t> eeprom_contents(BusTarget& dev) { return static_cast<I2cEeprom24&>(dev).memory(); }

// The limits are -2048/16 and 2047/16, exactly what 12 bits hold, so a checked value loses nothing
// to the mask in sensor_raw_temperature().
constexpr sorvel_sim_param kSensorParams[] = {
    {"temp", SORVEL_SIM_PARAM_REAL, -128.0, 127.9375, "degC", "25",
     "the temperature, in 1/16 degree steps (the nearest step is taken)", SORVEL_SIM_PARAM_RUNTIME},
};
constexpr const char* kSensorRefusals[] = {"sensor temp wants degrees from -128 to 127.9375, not '%v'"};

std::optional<std::string> sensor_set(BusTarget& dev, unsigned /*index*/, const std::string& value) {
    // The optional is dereferenced unchecked: the value must have passed check_builtin_param()
    // first.
    static_cast<I2cRegisterSensor&>(dev).set_temperature_raw(
        sensor_raw_temperature(*param_number(SORVEL_SIM_PARAM_REAL, value)));
    return std::nullopt;
}

using MakeI2c = std::unique_ptr<I2cTarget> (*)();

constexpr BuiltinKind eeprom_kind(const char* name, const char* summary, MakeI2c make) {
    return {builtin_part(name, summary, kEepromParams, 1),
            false,
            kEepromRefusals,
            nullptr,
            make,
            eeprom_set,
            eeprom_contents};
}

// These wrappers turn the pointer to the concrete chip into one to I2cTarget, which gives them the
// function type MakeI2c asks for.
std::unique_ptr<I2cTarget> make_24c32() { return I2cEeprom24::make_24c32(); }
std::unique_ptr<I2cTarget> make_24c02() { return I2cEeprom24::make_24c02(); }

}  // namespace

// constinit rules out run-time initialisation, so static constructors elsewhere can use the kinds
// in any order.
constinit const BuiltinKind kI2cEepromKind =
    eeprom_kind(kEepromName, "a 24C32 EEPROM (4 KiB, 32-byte pages, 5 ms write cycle)", make_24c32);
constinit const BuiltinKind kI2cEeprom24c32Kind =
    eeprom_kind(kEeprom24c32Name, "a 24C32 EEPROM (4 KiB, 32-byte pages, 5 ms write cycle)", make_24c32);
constinit const BuiltinKind kI2cEeprom24c02Kind =
    eeprom_kind(kEeprom24c02Name, "a 24C02 EEPROM (256 bytes, 8-byte pages, 5 ms write cycle)", make_24c02);
constinit const BuiltinKind kI2cSensorKind = {
    builtin_part(kSensorName, "a register-map temperature sensor (256 registers, auto-incrementing pointer)",
                 kSensorParams, 1),
    false,
    kSensorRefusals,
    nullptr,
    [] { return std::unique_ptr<I2cTarget>(std::make_unique<I2cRegisterSensor>()); },
    sensor_set,
    nullptr};

// ---- factory ---------------------------------------------------------------------------------

namespace {

// Each name here needs its kind in builtin_kinds(), or make_i2c_target() returns null for a name
// that is listed.
constexpr std::array<std::string_view, 4> kKinds = {kEepromName, kEeprom24c32Name, kEeprom24c02Name,
                                                    kSensorName};

}  // namespace

std::span<const std::string_view> i2c_target_kinds() { return kKinds; }

std::unique_ptr<I2cTarget> make_i2c_target(std::string_view kind) {
    // Searching I2C kinds only makes an SPI name an unknown one, and make_i2c is not called on a
    // kind of the other bus.
    const BuiltinKind* k = find_builtin(false, kind);
    return k == nullptr ? nullptr : k->make_i2c();
}

}  // namespace sorvel_sim
