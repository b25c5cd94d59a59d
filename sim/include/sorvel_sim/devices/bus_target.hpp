// SPDX-License-Identifier: MIT
// The targets on the simulated serial buses: what SPI0 (models/spi.hpp) and BSC1 (models/bsc.hpp)
// talk to, and what the targets beside this header implement. Both kinds share one contract:
//  - The controller calls a target once per bus event, in bus order, and before each call stores
//    the bus time of the event with set_time(); a target with timing of its own (an EEPROM's write
//    cycle) reads it with time() and needs no clock of its own.
//  - Those calls come from the controller's register accesses, which run inside the trap handler
//    (signal context): implementations must not print or allocate in them (buffers are sized in
//    the constructor).
//  - reset() is a power cycle: volatile state back to power-on, non-volatile contents (EEPROM
//    memory, block protection) stay, and so does what a test set up (faults, timings).
//    clear_setup() takes back what a test set up; the Soc's reset() calls both, for every target.
//  - kind() is the name the factories (devices/spi_devices.hpp, devices/i2c_devices.hpp) and the
//    runner's --spi and --i2c options know the target by.
#pragma once

#include <cstdint>

#include "sorvel_sim/device.hpp"

namespace sorvel_sim {

class BusTarget {
  public:
    BusTarget() = default;
    BusTarget(const BusTarget&) = delete;
    BusTarget& operator=(const BusTarget&) = delete;
    virtual ~BusTarget() = default;

    /// Short kind name, as the factory knows it ("loopback", "eeprom", "sensor", ...).
    [[nodiscard]] virtual const char* kind() const = 0;
    /// Power cycle (volatile state only; test setup stays).
    virtual void reset() = 0;
    /// Faults and timings a test set up back to their defaults. Default: nothing to clear.
    virtual void clear_setup() {}
    /// The run has ended: write what the target shows (a display's picture). Outside signal
    /// context. Default: nothing to write.
    virtual void finish() {}

    /// Bus time of the event whose call follows; set by the controller before every call.
    void set_time(Time t) { time_ = t; }
    [[nodiscard]] Time time() const { return time_; }

  private:
    Time time_ = 0;
};

/// Bus settings in force while an SPI target is selected, for targets that care.
struct SpiBusSettings {
    std::uint8_t mode = 0;        // SPI mode 0..3 (CPOL << 1 | CPHA)
    bool cs_active_high = false;  // the selected line's CSPOLn bit
    std::uint32_t sclk_hz = 0;    // SPI clock
};

/// A target on one chip-select line of SPI0.
class SpiTarget : public BusTarget {
  public:
    /// Chip select asserted (true, when TA goes 1) or released (false, when TA goes 0).
    virtual void select(bool active) = 0;
    /// One byte exchanged while selected: `mosi` from the master, the result goes back on MISO.
    /// The time is the start of the byte.
    virtual std::uint8_t transfer(std::uint8_t mosi) = 0;
    /// Called just before select(true) with the bus settings of this transfer. Default: ignored.
    virtual void configure(const SpiBusSettings& /*settings*/) {}
};

/// A target on the I2C bus of BSC1.
class I2cTarget : public BusTarget {
  public:
    /// The master addressed this target after a START or repeated START; `read` is the R/W bit.
    /// Returns true to acknowledge the address.
    virtual bool address(bool read) = 0;
    /// A byte the master sent; returns true to acknowledge it.
    virtual bool write(std::uint8_t byte) = 0;
    /// The next byte the target sends to the master.
    virtual std::uint8_t read() = 0;
    /// STOP condition on the bus (the end of the target's transaction).
    virtual void stop() = 0;
    /// The bus's SCL rate in Hz (the core clock over the divider), just before every address().
    /// Default: ignored.
    virtual void bus_rate(std::uint32_t /*scl_hz*/) {}
};

}  // namespace sorvel_sim
