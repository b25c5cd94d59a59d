// SPDX-License-Identifier: MIT
// The kernel beside the simulated SoC: which controllers a kernel driver owns, and the lock files
// that sorvel processes claim the controllers with.
//
// On a board running Raspberry Pi OS, config.txt's device tree parameters decide which of the
// kernel's controller drivers are bound: dtparam=spi=on binds SPI0's and creates /dev/spidev0.0
// and /dev/spidev0.1, dtparam=i2c_arm=on binds BSC1's and creates /dev/i2c-1; both are off on a
// fresh system. A bound driver shows in its platform device's uevent file (a DRIVER= line) under
// /sys/bus/platform/devices/ (20204000.spi, 20804000.i2c); with the parameter off the device does
// not exist at all, and after the driver's unbind it exists without a driver. The simulator
// serves these files and nodes the way it serves /dev/mem (the machine's own are never looked at).
// The kernel's drivers for these controllers are named after the SoC's part number; the simulated
// ones are called kSpi0DriverName and kBsc1DriverName.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace sorvel_sim {

/// The controllers a kernel driver can own.
enum class KernelController : std::uint8_t { spi0, bsc1 };
inline constexpr KernelController kKernelControllers[] = {KernelController::spi0, KernelController::bsc1};

/// What the kernel has on a controller: its dtparam off (no device), its driver bound (with the
/// driver's device nodes), the device present with its driver unbound, or the driver bound where
/// /sys is not mounted (a chroot: only the device nodes show it).
enum class KernelDriver : std::uint8_t { none, bound, unbound, bound_without_sysfs };

inline constexpr const char* kSpi0DriverName = "spi-firstgen";
inline constexpr const char* kBsc1DriverName = "i2c-firstgen";

/// The controller a config.txt device tree parameter switches ("spi"; "i2c_arm" and its alias
/// "i2c"), if any.
[[nodiscard]] inline std::optional<KernelController> controller_by_dtparam(std::string_view name) {
    if (name == "spi") return KernelController::spi0;
    if (name == "i2c_arm" || name == "i2c") return KernelController::bsc1;
    return std::nullopt;
}
/// "spi", "i2c_arm".
[[nodiscard]] inline const char* dtparam_name(KernelController c) {
    return c == KernelController::spi0 ? "spi" : "i2c_arm";
}
/// "spi0", "bsc1": the names of the runner's --lock-held and of the lock files.
[[nodiscard]] inline const char* controller_name(KernelController c) {
    return c == KernelController::spi0 ? "spi0" : "bsc1";
}
[[nodiscard]] inline std::optional<KernelController> controller_by_name(std::string_view name) {
    if (name == "spi0") return KernelController::spi0;
    if (name == "bsc1") return KernelController::bsc1;
    return std::nullopt;
}
/// The lock file's name in /run ("sorvel-spi0.lock").
[[nodiscard]] inline const char* lock_file_name(KernelController c) {
    return c == KernelController::spi0 ? "sorvel-spi0.lock" : "sorvel-bsc1.lock";
}

}  // namespace sorvel_sim
