// SPDX-License-Identifier: MIT
// The sysfs GPIO interface of the simulated board (/sys/class/gpio): export and unexport, and per
// exported line gpioN/value, direction, edge and active_low, with the chip's gpiochip0/base, label
// and ngpio, as the kernel's gpiolib-sysfs serves them (the numbers are the chip's base, 0, plus
// the line's offset). Each open is a descriptor of the simulator's own (one end of a socket pair,
// so that poll, select and epoll work on it and writes from anywhere reach it) that the
// interposed read, write, lseek, fstat, dup and close route here; an edge of the line, as its
// edge attribute asks, notifies the open value files, which a poll then reports as
// POLLPRI|POLLERR until the file is read again, as the kernel's sysfs_notify does. The paths are served by
// their spelling: the machine's own /sys/class/gpio is never reached.
#pragma once

#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

namespace sorvel_sim {

/// Whether the absolute path (as spelled, already normalised) is under /sys/class/gpio.
[[nodiscard]] bool sysfs_gpio_path(const char* abs) noexcept;
/// An open of such a path: a descriptor, or -1 and errno.
int sysfs_gpio_open(const char* abs, int flags) noexcept;
/// The stat of such a path: 0, or -1 and errno (ENOENT for what the board does not have).
int sysfs_gpio_stat(const char* abs, struct stat& st) noexcept;

/// The calls on a descriptor of one of these files (nodes.get(fd) == Node::sysfs_gpio).
ssize_t sysfs_gpio_read(int fd, void* buf, std::size_t len) noexcept;
ssize_t sysfs_gpio_write(int fd, const void* buf, std::size_t len) noexcept;
off_t sysfs_gpio_lseek(int fd, off_t off, int whence) noexcept;
void sysfs_gpio_fstat(int fd, struct stat& st) noexcept;
/// After a dup: `to` names the same open file as `from` (sharing its offset, as the kernel's).
void sysfs_gpio_dup(int from, int to) noexcept;
/// The descriptor is closed (or replaced by a dup2 onto it).
void sysfs_gpio_close(int fd) noexcept;
/// A poll's answer for such a descriptor: the events the kernel reports for a sysfs attribute
/// (always readable and writable, POLLPRI|POLLERR once a value file is notified), of `events`.
[[nodiscard]] short sysfs_gpio_revents(int fd, short events) noexcept;

}  // namespace sorvel_sim
