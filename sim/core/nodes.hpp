// SPDX-License-Identifier: MIT
// Served device nodes: the files of the simulated board that a program opens by name and that
// stand for a device (the memory device, the GPIO block's own node, the GPIO character device and
// its line requests) or for a kernel file (sysfs). Each descriptor the simulator hands out for one
// is a real descriptor of its own (a memfd, an eventfd) marked in one table keyed by the descriptor
// number; the interposed fstat/stat family, ioctl, read, write, poll/select/epoll waits and close
// look it up there and route the call to the node's model. Readiness is real: a model that has
// something to read signals its eventfd, so poll and epoll work on the descriptor as on a board.
// Raw system calls and atomics only here: the interposed calls may run before a sanitizer's
// runtime is up.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>

namespace sorvel_sim {

/// What a served descriptor (or a served path) is.
enum class Node : std::uint8_t {
    none,
    dev_mem,       ///< /dev/mem: the register blocks at their physical bases (root only)
    gpiomem,       ///< /dev/gpiomem: the GPIO block at offset 0 (every user)
    gpiochip,      ///< /dev/gpiochip0: the GPIO character device of the SoC's GPIOs
    line_request,  ///< a line request of the GPIO character device (uAPI v2, v1 handles and events)
    vcio,          ///< /dev/vcio: the firmware's mailbox
    sysfs_gpio,    ///< a file of the sysfs GPIO interface (/sys/class/gpio)
};

/// How the board shows a device node: its name, character device numbers, mode and owners.
struct NodeIdentity {
    Node node;
    const char* path;
    unsigned major;
    unsigned minor;
    mode_t mode;  ///< permission bits
    uid_t uid;
    gid_t gid;
};

/// Raspberry Pi OS's groups that own the nodes (gid 15 kmem, 44 video; 997 gpio, its first system
/// group).
inline constexpr gid_t kKmemGid = 15;
inline constexpr gid_t kVideoGid = 44;
inline constexpr gid_t kGpioGid = 997;
/// The GPIO character device's numbers on Raspberry Pi OS (the first dynamic major, 254).
inline constexpr unsigned kGpiochipMajor = 254;
inline constexpr unsigned kGpiomemMajor = 246;

inline constexpr NodeIdentity kDeviceNodes[] = {
    {Node::dev_mem, "/dev/mem", 1, 1, 0640, 0, kKmemGid},
    {Node::gpiomem, "/dev/gpiomem", kGpiomemMajor, 0, 0660, 0, kGpioGid},
    {Node::gpiochip, "/dev/gpiochip0", kGpiochipMajor, 0, 0660, 0, kGpioGid},
    {Node::vcio, "/dev/vcio", 100, 0, 0660, 0, kVideoGid},
};

/// The identity of a device node kind, or nullptr for what is not a device node.
inline const NodeIdentity* node_identity(Node n) noexcept {
    for (const NodeIdentity& id : kDeviceNodes) {
        if (id.node == n) return &id;
    }
    return nullptr;
}

/// The stat the board gives a device node (a character device in devtmpfs).
inline void node_stat(const NodeIdentity& id, struct stat& st) noexcept {
    st = {};
    st.st_dev = 5;  // devtmpfs is 0:5 on the board
    st.st_ino = 1000 + static_cast<ino_t>(id.major) * 256 + id.minor;
    st.st_mode = S_IFCHR | id.mode;
    st.st_nlink = 1;
    st.st_uid = id.uid;
    st.st_gid = id.gid;
    st.st_rdev = static_cast<dev_t>((id.major & 0xfffu) << 8 | (id.minor & 0xffu));
    st.st_blksize = 4096;
}

/// The served descriptors: node kind per descriptor number.
class NodeTable {
  public:
    static constexpr int kMaxFds = 4096;
    void set(int fd, Node n) noexcept {
        if (fd >= 0 && fd < kMaxFds)
            kinds_[fd].store(static_cast<std::uint8_t>(n), std::memory_order_release);
    }
    [[nodiscard]] Node get(int fd) const noexcept {
        if (fd < 0 || fd >= kMaxFds) return Node::none;
        return static_cast<Node>(kinds_[fd].load(std::memory_order_acquire));
    }
    /// Served descriptors that a wait may have to deliver events to (chips and line requests).
    std::atomic<int> waitable{0};

  private:
    std::atomic<std::uint8_t> kinds_[kMaxFds]{};
};
extern NodeTable nodes;

}  // namespace sorvel_sim
