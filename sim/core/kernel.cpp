// SPDX-License-Identifier: MIT
// The kernel beside the simulated SoC (sorvel_sim/kernel.hpp): the files that show which
// controllers a kernel driver owns, served in place of the machine's, and /run's lock files.
//
// Each served file is one entry of kFiles: a path, the controller it belongs to and what it is.
// The device nodes are the drivers' (kernel/nodes.hpp): an O_PATH open (which on a board does not
// reach the driver) gives a path descriptor, any other open a descriptor that carries transfers.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "base/safe_text.hpp"
#include "core/soc_impl.hpp"
#include "kernel/nodes.hpp"

namespace sorvel_sim {

void Registry::clear_kernel() noexcept {
    for (auto& d : kernel_drivers) d.store(static_cast<std::uint8_t>(KernelDriver::none));
    for (auto& p : kernel_probed) p.store(false);
    for (auto& w : i2c_held) w.store(0);
    gpio_v1_only.store(false);
    lock_dir_len.store(0);
}

namespace {

enum class FileKind : std::uint8_t { uevent, node, lock, dev_numbers };

struct KernelFile {
    const char* path;
    KernelController controller;
    FileKind kind;
    std::uint32_t peri_base = 0;         // a platform device's: the board whose address names it (0: any)
    KernelNode node = KernelNode::none;  // a device node's kind
};

// A controller's platform device is named by its address on the board.
constexpr KernelFile kFiles[] = {
    {"/sys/bus/platform/devices/20204000.spi/uevent", KernelController::spi0, FileKind::uevent, 0x20000000},
    {"/sys/bus/platform/devices/20804000.i2c/uevent", KernelController::bsc1, FileKind::uevent, 0x20000000},
    {"/sys/bus/platform/devices/3f204000.spi/uevent", KernelController::spi0, FileKind::uevent, 0x3F000000},
    {"/sys/bus/platform/devices/3f804000.i2c/uevent", KernelController::bsc1, FileKind::uevent, 0x3F000000},
    {"/sys/bus/platform/devices/fe204000.spi/uevent", KernelController::spi0, FileKind::uevent, 0xFE000000},
    {"/sys/bus/platform/devices/fe804000.i2c/uevent", KernelController::bsc1, FileKind::uevent, 0xFE000000},
    {"/dev/spidev0.0", KernelController::spi0, FileKind::node, 0, KernelNode::spidev0_0},
    {"/dev/spidev0.1", KernelController::spi0, FileKind::node, 0, KernelNode::spidev0_1},
    {"/dev/i2c-1", KernelController::bsc1, FileKind::node, 0, KernelNode::i2c_1},
    // A node's numbers in sysfs, where udev and tools look them up.
    {"/sys/class/spidev/spidev0.0/dev", KernelController::spi0, FileKind::dev_numbers, 0,
     KernelNode::spidev0_0},
    {"/sys/class/spidev/spidev0.1/dev", KernelController::spi0, FileKind::dev_numbers, 0,
     KernelNode::spidev0_1},
    {"/sys/class/i2c-dev/i2c-1/dev", KernelController::bsc1, FileKind::dev_numbers, 0, KernelNode::i2c_1},
    {"/run/sorvel-spi0.lock", KernelController::spi0, FileKind::lock},
    {"/run/sorvel-bsc1.lock", KernelController::bsc1, FileKind::lock},
};

KernelDriver driver_of(KernelController c) {
    return static_cast<KernelDriver>(registry.kernel_drivers[static_cast<std::size_t>(c)].load());
}

int fail(int err) {
    errno = err;
    return -1;
}

/// The kernel's open, past every interposer: these files are the simulator's own.
int system_open(const char* path, int flags, mode_t mode) {
    return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

/// A memory file holding `text`, read from its start.
int text_file(const char* name, const char* text, int flags) {
    int fd = memfd_create(name, (flags & O_CLOEXEC) != 0 ? MFD_CLOEXEC : 0);
    if (fd < 0) return -1;
    const std::size_t len = std::strlen(text);
    if (::write(fd, text, len) != static_cast<ssize_t>(len)) {
        int err = errno;
        syscall(SYS_close, fd);
        return fail(err);
    }
    ::lseek(fd, 0, SEEK_SET);
    return fd;
}

int open_uevent(KernelController c, int flags) {
    const KernelDriver d = driver_of(c);
    // No device (the device tree node is disabled), or no /sys to show it.
    if (d == KernelDriver::none || d == KernelDriver::bound_without_sysfs) return fail(ENOENT);
    if ((flags & O_ACCMODE) != O_RDONLY) return fail(EACCES);
    const bool spi = c == KernelController::spi0;
    SafeText t;
    if (d == KernelDriver::bound) t.str("DRIVER=").str(spi ? kSpi0DriverName : kBsc1DriverName).ch('\n');
    t.str(spi ? "OF_NAME=spi\nOF_FULLNAME=/soc/spi@7e204000\nMODALIAS=of:NspiT(null)\n"
              : "OF_NAME=i2c\nOF_FULLNAME=/soc/i2c@7e804000\nMODALIAS=of:Ni2cT(null)\n");
    t.ch('\0');
    return text_file("sorvel-sim-uevent", t.data(), flags);
}

int open_node(const KernelFile& f, int flags) {
    const KernelDriver d = driver_of(f.controller);
    if (d != KernelDriver::bound && d != KernelDriver::bound_without_sysfs) return fail(ENOENT);
    if ((flags & O_PATH) != 0) return system_open("/dev/null", O_PATH | (flags & O_CLOEXEC), 0);
    // The process's simulated run starts here as at its first block mapping (the runner's outputs
    // are opened), before the driver's probe reaches the bus.
    if (!registry.any_mapped.exchange(true)) {
        if (void (*first)() = registry.on_first_mapping.load(); first != nullptr) first();
    }
    return kernel_node_open(f.node, flags);
}

int open_dev_numbers(const KernelFile& f, int flags) {
    if (driver_of(f.controller) != KernelDriver::bound) return fail(ENOENT);
    if ((flags & O_ACCMODE) != O_RDONLY) return fail(EACCES);
    for (const KernelNodeIdentity& id : kKernelNodes) {
        if (id.node != f.node) continue;
        SafeText t;
        t.dec(id.major).ch(':').dec(id.minor).ch('\n').ch('\0');
        return text_file("sorvel-sim-dev", t.data(), flags);
    }
    return fail(ENOENT);
}

int open_lock(KernelController c, int flags, mode_t mode) {
    const int len = registry.lock_dir_len.load();
    if (len <= 0) return memfd_create("sorvel-sim-lock", (flags & O_CLOEXEC) != 0 ? MFD_CLOEXEC : 0);
    char path[Registry::kMaxLockDirBytes + 32];
    std::memcpy(path, registry.lock_dir, static_cast<std::size_t>(len));
    path[len] = '/';
    const char* name = lock_file_name(c);
    const std::size_t name_len = std::strlen(name);
    std::memcpy(path + len + 1, name, name_len + 1);
    return system_open(path, flags, mode);
}

}  // namespace

bool open_kernel_file(const char* path, int flags, mode_t mode, int& result) noexcept {
    if (path == nullptr) return false;
    const std::uint32_t board_base = registry.peri_base.load();
    for (const KernelFile& f : kFiles) {
        if (std::strcmp(path, f.path) != 0) continue;
        if (f.peri_base != 0 && f.peri_base != (board_base == 0 ? 0x20000000u : board_base)) continue;
        switch (f.kind) {
            case FileKind::uevent:
                result = open_uevent(f.controller, flags);
                break;
            case FileKind::node:
                result = open_node(f, flags);
                break;
            case FileKind::lock:
                result = open_lock(f.controller, flags, mode);
                break;
            case FileKind::dev_numbers:
                result = open_dev_numbers(f, flags);
                break;
        }
        return true;
    }
    return false;
}

// ---- Soc --------------------------------------------------------------------------------------

void Soc::set_kernel_driver(KernelController c, KernelDriver d) {
    registry.kernel_drivers[static_cast<std::size_t>(c)].store(static_cast<std::uint8_t>(d));
}

KernelDriver Soc::kernel_driver(KernelController c) const { return driver_of(c); }

void Soc::set_i2c_held(std::uint8_t addr, bool held) {
    if (addr > 0x7F) throw std::invalid_argument("an I2C address has 7 bits");
    const std::uint64_t bit = std::uint64_t{1} << (addr % 64);
    if (held)
        registry.i2c_held[addr / 64].fetch_or(bit);
    else
        registry.i2c_held[addr / 64].fetch_and(~bit);
}

void Soc::set_gpio_uapi_v2(bool served) { registry.gpio_v1_only.store(!served); }

bool Soc::gpio_uapi_v2() const { return !registry.gpio_v1_only.load(); }

bool Soc::i2c_held(std::uint8_t addr) const {
    return addr <= 0x7F && (registry.i2c_held[addr / 64].load() >> (addr % 64) & 1u) != 0;
}

void Soc::set_lock_directory(const std::string& dir) {
    if (dir.size() > static_cast<std::size_t>(Registry::kMaxLockDirBytes))
        throw std::invalid_argument("lock directory name longer than 200 bytes");
    registry.lock_dir_len.store(0);
    std::memcpy(registry.lock_dir, dir.data(), dir.size());
    registry.lock_dir[dir.size()] = '\0';
    registry.lock_dir_len.store(static_cast<int>(dir.size()));
}

}  // namespace sorvel_sim
