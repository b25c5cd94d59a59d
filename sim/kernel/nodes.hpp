// SPDX-License-Identifier: MIT
// The descriptors of the kernel drivers' device nodes (/dev/i2c-1, /dev/spidev0.0, 0.1): a
// descriptor of the simulator's own (a memfd) per open, with the node's state (i2c-dev's client,
// spidev's mode), that the interposed fstat, ioctl, read, write and close route to the drivers.
// Raw system calls and atomics only on the way in: the interposed calls run for every descriptor
// of the program, also before a sanitizer's runtime is up.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

#include "sorvel_sim/kernel.hpp"

namespace sorvel_sim {

/// The node kinds, with the numbers and owners Raspberry Pi OS gives them (i2c-dev's major 89,
/// spidev's 153; root:i2c and root:spi 0660, groups 998 and 999).
enum class KernelNode : unsigned char { none, i2c_1, spidev0_0, spidev0_1 };
struct KernelNodeIdentity {
    KernelNode node;
    const char* path;
    unsigned major;
    unsigned minor;
    mode_t mode;
    uid_t uid;
    gid_t gid;
};
inline constexpr gid_t kI2cGid = 998;
inline constexpr gid_t kSpiGid = 999;
inline constexpr KernelNodeIdentity kKernelNodes[] = {
    {KernelNode::i2c_1, "/dev/i2c-1", 89, 1, 0660, 0, kI2cGid},
    {KernelNode::spidev0_0, "/dev/spidev0.0", 153, 0, 0660, 0, kSpiGid},
    {KernelNode::spidev0_1, "/dev/spidev0.1", 153, 1, 0660, 0, kSpiGid},
};

/// An open of a node whose driver is bound: a descriptor, or -1 and errno.
int kernel_node_open(KernelNode node, int flags) noexcept;

/// The calls on a descriptor: false when it is not a kernel node's (the call goes on as it was);
/// otherwise true with the call's result (-1 with errno set on failure).
bool kernel_node_fstat(int fd, struct stat& st) noexcept;
bool kernel_node_ioctl(int fd, unsigned long request, void* arg, int& result) noexcept;
bool kernel_node_read(int fd, void* buf, std::size_t len, ssize_t& result) noexcept;
bool kernel_node_write(int fd, const void* buf, std::size_t len, ssize_t& result) noexcept;
/// The descriptor is being closed.
void kernel_node_close(int fd) noexcept;

/// The stat of a node by its name (as spelled) while its driver is bound; false otherwise.
bool kernel_node_path_stat(const char* path, struct stat& st) noexcept;

/// The stat the board gives a node (a character device in devtmpfs).
void kernel_node_stat(const KernelNodeIdentity& id, struct stat& st) noexcept;

}  // namespace sorvel_sim
