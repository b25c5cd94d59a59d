// SPDX-License-Identifier: MIT
// The descriptors of the kernel drivers' device nodes (kernel/nodes.hpp).
#include "kernel/nodes.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "core/soc_impl.hpp"
#include "kernel/drivers.hpp"

namespace sorvel_sim {
namespace {

// One open node descriptor. The number is kept plus one so that zero-initialised storage means
// free although 0 is a valid descriptor: fd 5 is stored as 6. The other fields are plain, so they
// are written before fd_plus_one is published and read only after find() has matched it.
struct Slot {
    std::atomic<int> fd_plus_one{0};  // 0: free; -1: being filled in
    KernelNode node = KernelNode::none;
    I2cDevFile i2c;
    SpidevFile spi;
};
constexpr int kSlots = 32;
constinit Slot slots[kSlots];
// Published slots; at zero, find() answers without scanning the table.
constinit std::atomic<int> open_count{0};

// Negative descriptors must be refused first: -1 would match a free slot (0) and -2 one being
// filled in (-1).
Slot* find(int fd) noexcept {
    if (fd < 0 || open_count.load(std::memory_order_acquire) == 0) return nullptr;
    for (Slot& s : slots) {
        if (s.fd_plus_one.load(std::memory_order_acquire) == fd + 1) return &s;
    }
    return nullptr;
}

// A kind with no entry, such as none, falls back to the first one, so the reference is valid for
// any argument.
const KernelNodeIdentity& identity(KernelNode n) noexcept {
    for (const KernelNodeIdentity& id : kKernelNodes) {
        if (id.node == n) return id;
    }
    return kKernelNodes[0];
}

}  // namespace

void kernel_node_stat(const KernelNodeIdentity& id, struct stat& st) noexcept {
    st = {};
    st.st_dev = makedev(0, 5);  // devtmpfs
    // Distinct per node while minors stay below 256: i2c-1 gets 2000 + 89 * 256 + 1 = 24785.
    st.st_ino = 2000 + static_cast<ino_t>(id.major) * 256 + id.minor;
    st.st_mode = S_IFCHR | id.mode;
    st.st_nlink = 1;
    st.st_uid = id.uid;
    st.st_gid = id.gid;
    st.st_rdev = makedev(id.major, id.minor);
    st.st_blksize = 4096;
}

bool kernel_node_path_stat(const char* path, struct stat& st) noexcept {
    for (const KernelNodeIdentity& id : kKernelNodes) {
        const char* a = path;
        const char* b = id.path;
        while (*a != '\0' && *a == *b) {
            ++a;
            ++b;
        }
        // Equal here only if both strings ended together, so a mere prefix such as "/dev/i2c" does
        // not match.
        if (*a != *b) continue;
        // Both spidev nodes hang on spi0, so its driver state decides for the two of them.
        const KernelController c =
            id.node == KernelNode::i2c_1 ? KernelController::bsc1 : KernelController::spi0;
        const auto d = static_cast<KernelDriver>(registry.kernel_drivers[static_cast<std::size_t>(c)].load());
        if (d != KernelDriver::bound && d != KernelDriver::bound_without_sysfs) return false;
        kernel_node_stat(id, st);
        return true;
    }
    return false;
}

int kernel_node_open(KernelNode node, int flags) noexcept {
    Slot* slot = nullptr;
    for (Slot& s : slots) {
        // Reset on each pass, because a failed exchange overwrites it with the value found.
        int expected = 0;
        if (s.fd_plus_one.compare_exchange_strong(expected, -1)) {
            slot = &s;
            break;
        }
    }
    if (slot == nullptr) {
        errno = EMFILE;
        return -1;
    }
    // The + 5 skips "/dev/", naming the memfd "i2c-1" for example. Of the open flags only
    // O_CLOEXEC has an effect.
    const int fd = static_cast<int>(
        syscall(SYS_memfd_create, identity(node).path + 5, (flags & O_CLOEXEC) != 0 ? MFD_CLOEXEC : 0));
    if (fd < 0) {
        const int err = errno;
        slot->fd_plus_one.store(0);
        errno = err;
        return -1;
    }
    slot->node = node;
    // A reused slot still holds the previous open's state, so both drivers' states start afresh.
    slot->i2c = I2cDevFile{};
    slot->spi = SpidevFile{};
    slot->spi.cs = node == KernelNode::spidev0_1 ? 1 : 0;
    // Each driver's probe runs once, at the first open of one of its nodes.
    const KernelController c = node == KernelNode::i2c_1 ? KernelController::bsc1 : KernelController::spi0;
    // The exchange returns the old flag, so of two simultaneous first opens just one probes.
    if (!registry.kernel_probed[static_cast<std::size_t>(c)].exchange(true)) {
        if (c == KernelController::bsc1) {
            kernel_i2c_probe();
        } else {
            kernel_spi_probe();
        }
    }
    // Counted before the slot is published, or find() could miss a live descriptor on a zero
    // count. The release store then makes the plain fields visible to other threads.
    open_count.fetch_add(1, std::memory_order_acq_rel);
    slot->fd_plus_one.store(fd + 1, std::memory_order_release);
    return fd;
}

bool kernel_node_fstat(int fd, struct stat& st) noexcept {
    Slot* s = find(fd);
    if (s == nullptr) return false;
    kernel_node_stat(identity(s->node), st);
    return true;
}

bool kernel_node_ioctl(int fd, unsigned long request, void* arg, int& result) noexcept {
    Slot* s = find(fd);
    if (s == nullptr) return false;
    const auto a = reinterpret_cast<unsigned long>(arg);
    const long r =
        s->node == KernelNode::i2c_1 ? i2c_dev_ioctl(s->i2c, request, a) : spidev_ioctl(s->spi, request, a);
    // The drivers return a negative errno: -EBUSY becomes errno EBUSY and result -1. The function
    // still returns true, since the descriptor was a node's.
    if (r < 0) {
        errno = static_cast<int>(-r);
        result = -1;
    } else {
        result = static_cast<int>(r);
    }
    return true;
}

bool kernel_node_read(int fd, void* buf, std::size_t len, ssize_t& result) noexcept {
    Slot* s = find(fd);
    if (s == nullptr) return false;
    const ssize_t r =
        s->node == KernelNode::i2c_1 ? i2c_dev_read(s->i2c, buf, len) : spidev_read(s->spi, buf, len);
    if (r < 0) errno = static_cast<int>(-r);
    result = r < 0 ? -1 : r;
    return true;
}

bool kernel_node_write(int fd, const void* buf, std::size_t len, ssize_t& result) noexcept {
    Slot* s = find(fd);
    if (s == nullptr) return false;
    const ssize_t r =
        s->node == KernelNode::i2c_1 ? i2c_dev_write(s->i2c, buf, len) : spidev_write(s->spi, buf, len);
    if (r < 0) errno = static_cast<int>(-r);
    result = r < 0 ? -1 : r;
    return true;
}

// Frees only the slot; closing the descriptor itself is left to the caller.
void kernel_node_close(int fd) noexcept {
    Slot* s = find(fd);
    if (s == nullptr) return;
    s->fd_plus_one.store(0, std::memory_order_release);
    open_count.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace sorvel_sim
