// SPDX-License-Identifier: MIT
// The GPIO character device of the SoC's GPIOs (/dev/gpiochip0), as the kernel's gpiolib-cdev
// serves it on top of the SoC's pin controller driver: chip and line info, line requests (uAPI v2,
// and v1 line handles and line events), values, and edge events taken from the simulated pins
// with virtual-time timestamps. The pins are driven through the GPIO model's registers, as the
// kernel's driver drives them.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace sorvel_sim {

/// The chip's label: the board's kernel reports its pin controller driver's name, which carries
/// the SoC's part number; these are the simulator's own ("pinctrl-rpi1" for the driver of the
/// first-generation SoC's controller, which the Pi 2 and Pi 3 share; "pinctrl-rpi4").
[[nodiscard]] const char* gpiochip_label() noexcept;
/// The chip's lines: the board's GPIO count (54, 58 on the Pi 4's SoC).
[[nodiscard]] unsigned gpiochip_lines() noexcept;
inline constexpr unsigned kGpiochipMaxLines = 58;

/// A descriptor for an open of /dev/gpiochip0 (-1 and errno on failure).
int gpiochip_open(int flags) noexcept;
/// ioctl on a chip or line request descriptor: the result, or -1 and errno.
int gpiochip_ioctl(int fd, unsigned long request, void* arg) noexcept;
/// read on a line request (events) or chip: bytes, or -1 and errno.
ssize_t gpiochip_read(int fd, void* buf, std::size_t len) noexcept;
/// The descriptor is being closed: its lines are released.
void gpiochip_close(int fd) noexcept;

/// Brings the simulated pins to the current virtual time, so that every change due by now has
/// reached the line requests' event queues.
void gpiochip_pump() noexcept;

/// A wait of the program's (poll, select, epoll, a blocking read) that involves served
/// descriptors, in virtual time. `ready` polls without blocking (> 0 ready, < 0 an error, 0
/// nothing). Time moves from event to event (pin scripts, debounce ends, the run's end) until
/// `ready` says so or `timeout_ns` has passed (< 0: no timeout). Returns ready's answer, 0 at the
/// timeout, or kWaitForReal when nothing is scheduled any more: the caller then waits for real.
inline constexpr long kWaitForReal = -1000;
long gpiochip_wait(long long timeout_ns, long (*ready)(void*), void* ctx) noexcept;

/// A wait of the program's on served descriptors, in either time mode: `ready` as for
/// gpiochip_wait; `fds` are what the kernel waits on meanwhile (their revents are not kept), with
/// a wake-up for changes queued by trapped accesses on other threads. In virtual time, time moves
/// from event to event and the wait blocks in the kernel when nothing is scheduled; in real time,
/// it blocks in the kernel until a descriptor is signalled, the next scheduled event or the
/// timeout. Returns ready's answer, 0 at the timeout, -1 and errno when the kernel's wait fails
/// (EINTR).
long served_wait(pollfd* fds, nfds_t n, long long timeout_ns, const sigset_t* mask, long (*ready)(void*),
                 void* ctx) noexcept;

/// The sysfs GPIO interface (/sys/class/gpio, kernel/gpio_sysfs.cpp) on the chip's lines, as
/// gpiolib-sysfs keeps it: an exported line is requested with the consumer "sysfs" (so a request
/// through the character device finds it busy, and the other way round). Each call returns 0 (or a
/// length) on success, an errno value on failure.
enum class SysfsAttr : std::uint8_t {
    none,
    export_pin,
    unexport_pin,
    value,
    direction,
    edge,
    active_low,
    base,
    label,
    ngpio
};
int sysfs_export(unsigned pin) noexcept;
int sysfs_unexport(unsigned pin) noexcept;
[[nodiscard]] bool sysfs_exported(unsigned pin) noexcept;
/// The attribute's text (with its newline) into `out`; its length, or -errno.
int sysfs_show(unsigned pin, SysfsAttr a, char* out, std::size_t size) noexcept;
/// A write of `len` bytes to the attribute: 0, or the errno.
int sysfs_store(unsigned pin, SysfsAttr a, const char* in, std::size_t len) noexcept;
/// A socket that an edge of the exported line (as its edge attribute asks) sends a notification
/// through, or no more.
void sysfs_watch(unsigned pin, int fd, bool watch) noexcept;

}  // namespace sorvel_sim
