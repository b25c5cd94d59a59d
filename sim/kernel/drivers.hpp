// SPDX-License-Identifier: MIT
// The kernel's drivers for BSC1 and SPI0 and their user-space devices (/dev/i2c-1 through
// i2c-dev, /dev/spidev0.0 and /dev/spidev0.1 through spidev), as Raspberry Pi OS runs them with
// dtparam=i2c_arm=on and dtparam=spi=on. The drivers drive the simulated controllers through the
// bus with the register sequences the kernel's drivers produce (their interrupts taken as the
// controller's interrupt line rises, in virtual time), so the transfers show in the bus log
// (marked as the kernel's), on the pins and in the value change dump, and reach the same targets
// as the program's own register accesses would.
#pragma once

#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/spi/spidev.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace sorvel_sim {

// ---- BSC1 and i2c-dev -------------------------------------------------------------------------

/// The bus speed the board's kernel sets BSC1 to (i2c_arm_baudrate's default).
inline constexpr std::uint32_t kI2cBusHz = 100000;
/// The adapter's transfer timeout (the i2c core's default, one second).
inline constexpr std::uint64_t kI2cTimeoutNs = 1000000000ULL;

/// The controller driver's transfer of `n` messages joined by repeated starts: `n`, or a negative
/// errno (-EREMOTEIO for a NACK, -ETIMEDOUT, -EIO for a length error, -EOPNOTSUPP for a read that
/// is not the last message).
int kernel_i2c_transfer(i2c_msg* msgs, int n, std::uint64_t timeout_ns = kI2cTimeoutNs) noexcept;

/// What one open of /dev/i2c-1 holds (i2c-dev's client).
struct I2cDevFile {
    std::uint16_t addr = 0;
    std::uint16_t flags = 0;  ///< I2C_M_TEN, and the client flag for PEC
    std::uint64_t timeout_ns = kI2cTimeoutNs;
};

/// i2c-dev's ioctl: the result, or a negative errno.
long i2c_dev_ioctl(I2cDevFile& f, unsigned long request, unsigned long arg) noexcept;
/// i2c-dev's read and write (one message of at most 8192 bytes): bytes, or a negative errno.
ssize_t i2c_dev_read(I2cDevFile& f, void* buf, std::size_t len) noexcept;
ssize_t i2c_dev_write(I2cDevFile& f, const void* buf, std::size_t len) noexcept;

// ---- SPI0 and spidev --------------------------------------------------------------------------

/// spidev's default maximum speed on the board (the device tree's spi-max-frequency).
inline constexpr std::uint32_t kSpidevMaxHz = 125000000;

/// What one spidev device (chip select) holds: its mode, word size and maximum speed.
struct SpidevFile {
    unsigned cs = 0;
    std::uint32_t mode = 0;  ///< SPI_MODE_* and the other SPI_* mode bits
    std::uint8_t bits = 8;
    std::uint32_t max_hz = kSpidevMaxHz;
};

/// The controller driver's message of `n` transfers: the bytes moved, or a negative errno.
long kernel_spi_message(const SpidevFile& f, const spi_ioc_transfer* xfers, unsigned n) noexcept;

/// spidev's ioctl, read and write.
long spidev_ioctl(SpidevFile& f, unsigned long request, unsigned long arg) noexcept;
ssize_t spidev_read(SpidevFile& f, void* buf, std::size_t len) noexcept;
ssize_t spidev_write(SpidevFile& f, const void* buf, std::size_t len) noexcept;

// ---- the probes --------------------------------------------------------------------------------

/// What the drivers do once at their probe: the pins switched to the controller (and SPI0's
/// chip-select pins), the controller's clock and timeout set. Done at the first open of a node.
void kernel_i2c_probe() noexcept;
void kernel_spi_probe() noexcept;

}  // namespace sorvel_sim
