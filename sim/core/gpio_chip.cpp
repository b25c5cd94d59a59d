// SPDX-License-Identifier: MIT
// The GPIO character device (see gpio_chip.hpp). The checks, flags and errors follow the kernel's
// gpiolib-cdev; the hardware side follows the SoC's pin controller driver: direction through
// GPFSEL, values through GPSET/GPCLR and GPLEV, bias through the GPPUD/GPPUDCLK sequence with 1 us
// between its writes, open drain and open source emulated by switching the direction (the
// controller has neither), and debounce in software (the controller has none).

#include "core/gpio_chip.hpp"

#include <fcntl.h>
#include <linux/gpio.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/nodes.hpp"
#include "core/soc_impl.hpp"
#include "core/waits.hpp"
#include "sorvel_sim/diagnostics.hpp"

namespace sorvel_sim {
namespace {

// The board's device tree names the lines (gpio-line-names of the 40-pin first-generation boards;
// the 26-pin ones have the same SoC lines, their status LED on GPIO 16).
constexpr const char* kLineNames[kGpiochipMaxLines] = {"ID_SDA",     "ID_SCL",
                                                       "SDA1",       "SCL1",
                                                       "GPIO_GCLK",  "GPIO5",
                                                       "GPIO6",      "SPI_CE1_N",
                                                       "SPI_CE0_N",  "SPI_MISO",
                                                       "SPI_MOSI",   "SPI_SCLK",
                                                       "GPIO12",     "GPIO13",
                                                       "TXD0",       "RXD0",
                                                       "GPIO16",     "GPIO17",
                                                       "GPIO18",     "GPIO19",
                                                       "GPIO20",     "GPIO21",
                                                       "GPIO22",     "GPIO23",
                                                       "GPIO24",     "GPIO25",
                                                       "GPIO26",     "GPIO27",
                                                       "SDA0",       "SCL0",
                                                       "NC",         "NC",
                                                       "NC",         "NC",
                                                       "NC",         "PWR_LOW_N",
                                                       "NC",         "NC",
                                                       "NC",         "NC",
                                                       "PWM0_OUT",   "NC",
                                                       "NC",         "NC",
                                                       "NC",         "PWM1_OUT",
                                                       "HDMI_HPD_P", "STATUS_LED",
                                                       "SD_CLK_R",   "SD_CMD_R",
                                                       "SD_DATA0_R", "SD_DATA1_R",
                                                       "SD_DATA2_R", "SD_DATA3_R",
                                                       "",           "",
                                                       "",           ""};

/// The SD card's pins, muxed to its controller by the device tree (the Pi 4's card has pins of its
/// own).
std::uint64_t sd_lines() { return registry.board_profile().soc == SocGeneration::pi4 ? 0 : 0x3FULL << 48; }

constexpr std::uint64_t kDirectionFlags = GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_OUTPUT;
constexpr std::uint64_t kEdgeFlags = GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING;
// The two drive bits exclude each other, so this mask serves both as a "some emulation is needed"
// test and, compared with itself, as a "both were asked for" test.
constexpr std::uint64_t kDriveFlags = GPIO_V2_LINE_FLAG_OPEN_DRAIN | GPIO_V2_LINE_FLAG_OPEN_SOURCE;
constexpr std::uint64_t kBiasFlags =
    GPIO_V2_LINE_FLAG_BIAS_PULL_UP | GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN | GPIO_V2_LINE_FLAG_BIAS_DISABLED;
// EVENT_CLOCK_HTE counts as known here although no line can have it: validate_flags lets it past
// the unknown-bit test so that it earns EOPNOTSUPP there instead of EINVAL.
constexpr std::uint64_t kValidFlags = GPIO_V2_LINE_FLAG_ACTIVE_LOW | kDirectionFlags | kEdgeFlags |
                                      kDriveFlags | kBiasFlags | GPIO_V2_LINE_FLAG_EVENT_CLOCK_REALTIME |
                                      GPIO_V2_LINE_FLAG_EVENT_CLOCK_HTE;

/// A request's kind; `sysfs` is a line exported through /sys/class/gpio (no descriptor of its own:
/// the open value files of the line are its watchers).
enum class Kind : std::uint8_t { v2, v1_handle, v1_event, sysfs };

// One line of a request. Its configuration is held as v2 flags whichever interface asked for it,
// so the event, value and info code has a single form to handle. The debounce fields are only
// meaningful while debounce_us is not zero.
struct Line {
    unsigned offset = 0;
    std::uint64_t flags = 0;
    std::uint32_t debounce_us = 0;
    // Counts this line's own events; the request's counter of the same name runs across all of its
    // lines.
    std::uint32_t seqno = 0;
    bool stable = false;  // the debounced raw level
    // A change away from `stable` is waiting out the debounce period, which ends at pending_at.
    // Since a raw level has two values, the level waited for is simply the opposite of `stable`
    // and needs no field.
    bool pending = false;
    Time pending_at = 0;
};

// A set of lines claimed together, with the queue of edges not read yet. Its address must not
// change while it lives, because Chip::owner points at it.
struct Request {
    // An eventfd that stands for the request: the program polls it, and find() uses its number as
    // the key. It stays -1 for a sysfs line.
    int fd = -1;
    Kind kind = Kind::v2;
    char consumer[GPIO_MAX_NAME_SIZE]{};
    std::vector<Line> lines;
    // Queued in v2 form for v1 event requests too; gpiochip_read converts them on the way out.
    std::deque<gpio_v2_line_event> events;
    std::size_t capacity = 16;
    std::uint32_t seqno = 0;
    // True while the eventfd's counter is 1. It keeps the counter at 0 or 1, so that a single read
    // is enough to make the descriptor unreadable again.
    bool signalled = false;
    std::vector<int> watchers;  // sysfs: the sockets that notify the line's open value files
};

// The state shared by the three interfaces. A line belongs to at most one request, and owner[p] is
// set exactly while a request in `requests` holds line p; whatever adds or removes a request must
// change both under `mu`, then call update_kernel_lines.
struct Chip {
    std::mutex mu;  // never held while the bus lock is taken (the GPIO listener takes it)
    // Held by pointer so that the requests stay where they are when the vector grows or erases;
    // the raw pointers in `owner` depend on that.
    std::vector<std::unique_ptr<Request>> requests;
    std::array<Request*, kGpiochipMaxLines> owner{};
    bool listening = false;
    Time realtime_offset = 0;  // host realtime at the start, less virtual time then
};

Chip& chip() {
    static Chip c;
    return c;
}

// Looks a request up by descriptor, with the chip's lock held. The pointer is good only until that
// lock is released, since a close on another thread may destroy the request; code that drops the
// lock looks it up again.
Request* find(Chip& c, int fd) {
    for (auto& r : c.requests) {
        if (r->fd == fd) return r.get();
    }
    return nullptr;
}

// Finds a line by its GPIO number, not by its position in the request. For a request of GPIO 17
// and 27, pin 27 gives lines[1].
Line* line_of(Request& r, unsigned pin) {
    for (Line& l : r.lines) {
        if (l.offset == pin) return &l;
    }
    return nullptr;
}

// Cuts the name to 31 characters for the 32-byte field. Clearing the whole field first supplies
// the terminator and keeps stale bytes from reaching the program.
void copy_name(char (&out)[GPIO_MAX_NAME_SIZE], const char* in) {
    std::memset(out, 0, sizeof out);
    const std::size_t n = strnlen(in, sizeof out - 1);
    std::memcpy(out, in, n);
}

// ---- the hardware side: the pin controller driver's register writes -------------------------

/// The line the board's status LED driver holds ("ACT"): GPIO 16 on the 26-pin boards, 47 on the
/// later first-generation and the Pi 2 boards, 42 on the Pi 4's; none on the Pi 3's (its LED sits
/// on the firmware's expander). kGpiochipMaxLines for none.
unsigned status_led_pin() {
    const BoardProfile& p = registry.board_profile();
    // The board is tested before the SoC because these boards would otherwise fall into the second
    // switch's default and get 47.
    switch (p.board) {
        case Board::a:
        case Board::rev1:
        case Board::rev2:
            return 16;
        default:
            break;
    }
    switch (p.soc) {
        case SocGeneration::pi3:
            return kGpiochipMaxLines;
        case SocGeneration::pi4:
            return 42;
        default:
            return 47;
    }
}

// Takes the bus lock for this one access and stamps the write with the current virtual time. The
// functions built on it and on reg_read must therefore be called without the chip's lock.
void reg_write(std::uint32_t word, std::uint32_t value) {
    SocState& s = bus();
    BusGuard g(s.lock);
    s.gpio.write(word, value, now());
}

std::uint32_t reg_read(std::uint32_t word) {
    SocState& s = bus();
    BusGuard g(s.lock);
    return s.gpio.read(word, now());
}

// Each function register holds ten pins of three bits, so the neighbours' fields are read and
// written back unchanged. For pin 17 that is word 1 and shift 21.
void set_function(unsigned pin, std::uint32_t fsel) {
    const std::uint32_t word = gpio::kGpfsel0 + pin / 10;
    const unsigned shift = (pin % 10) * 3;
    std::uint32_t v = reg_read(word);
    v = (v & ~(gpio::kFselFieldMask << shift)) | fsel << shift;
    reg_write(word, v);
}

// The set and clear registers act only on the bits written as 1, so no read is needed and the
// other pins keep their levels. Pin 47 is bit 15 of the second word.
void set_level(unsigned pin, bool high) {
    reg_write((high ? gpio::kGpset0 : gpio::kGpclr0) + pin / 32, 1u << (pin % 32));
}

bool raw_level(unsigned pin) { return (reg_read(gpio::kGplev0 + pin / 32) >> (pin % 32) & 1u) != 0; }

// The mode has to be in place before the pin's clock bit latches it. Bias-disabled matches neither
// test and leaves mode 0, which turns the pulls off.
void set_bias(unsigned pin, std::uint64_t flags) {
    std::uint32_t mode = 0;
    if ((flags & GPIO_V2_LINE_FLAG_BIAS_PULL_UP) != 0) mode = 2;
    if ((flags & GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN) != 0) mode = 1;
    reg_write(gpio::kGppud, mode);
    advance(1000);
    reg_write(gpio::kGppudclk0 + pin / 32, 1u << (pin % 32));
    advance(1000);
    // Drops the clock again, so that a mode written later for another pin does not reach this one.
    reg_write(gpio::kGppudclk0 + pin / 32, 0);
}

/// Drives a requested output line to its logical `value`.
void drive(const Line& l, bool value) {
    // Logical to raw: active low inverts. A value of true on an active-low line gives true !=
    // true, so the pin goes low.
    const bool raw = value != ((l.flags & GPIO_V2_LINE_FLAG_ACTIVE_LOW) != 0);
    if ((l.flags & GPIO_V2_LINE_FLAG_OPEN_DRAIN) != 0) {  // released high, driven low
        if (raw) {
            set_function(l.offset, gpio::kFselInput);
        } else {
            // The level is latched low before the pin becomes an output; the other way round it
            // could briefly drive high, which an open-drain line must not do.
            set_level(l.offset, false);
            set_function(l.offset, gpio::kFselOutput);
        }
    } else if ((l.flags & GPIO_V2_LINE_FLAG_OPEN_SOURCE) != 0) {
        // The mirror image of open drain: driven high, released low, again with the level set
        // before the direction.
        if (raw) {
            set_level(l.offset, true);
            set_function(l.offset, gpio::kFselOutput);
        } else {
            set_function(l.offset, gpio::kFselInput);
        }
    } else {
        // Only the level is written for a push-pull line. The pin is expected to be an output
        // already, or to be made one right after by configure().
        set_level(l.offset, raw);
    }
}

/// Applies a line's configuration to the pin (outside the chip's lock).
void configure(const Line& l, bool value) {
    // Bias flags absent means "leave the pull as it is", which differs from bias-disabled, so
    // nothing is written then.
    if ((l.flags & kBiasFlags) != 0) set_bias(l.offset, l.flags);
    if ((l.flags & GPIO_V2_LINE_FLAG_OUTPUT) != 0) {
        // The value goes out before the switch to output, so the pin starts at the requested level
        // and not at an old latched one. Open drain and open source lines are left out of the
        // switch below because drive() has already chosen their direction, and a released line
        // must stay an input.
        drive(l, value);
        if ((l.flags & kDriveFlags) == 0) set_function(l.offset, gpio::kFselOutput);
    } else if ((l.flags & GPIO_V2_LINE_FLAG_INPUT) != 0) {
        set_function(l.offset, gpio::kFselInput);
    }
}

// Rebuilds the mask of held lines from `owner` and hands it to the GPIO model. It reads `owner`,
// so the chip's lock must be held, and it has to follow each change of ownership.
void update_kernel_lines(Chip& c) {
    std::uint64_t mask = 0;
    for (unsigned p = 0; p < gpiochip_lines(); ++p) {
        if (c.owner[p] != nullptr) mask |= std::uint64_t{1} << p;
    }
    bus().gpio.set_kernel_lines(mask);
}

// ---- events ---------------------------------------------------------------------------------

void signal_fd(Request& r) {
    if (r.signalled) return;
    r.signalled = true;
    const std::uint64_t one = 1;
    (void)!syscall(SYS_write, r.fd, &one, sizeof one);
}

// The flag guards the read: the request's eventfd is a blocking one, and reading it with a counter
// of zero would hang with the chip's lock held.
void unsignal_fd(Request& r) {
    if (!r.signalled) return;
    r.signalled = false;
    std::uint64_t v = 0;
    (void)!syscall(SYS_read, r.fd, &v, sizeof v);
}

/// Records an edge of `l` to the raw `level` at `t`, if the line asked for it.
void emit(Chip& c, Request& r, Line& l, Time t, bool level) {
    const bool value = level != ((l.flags & GPIO_V2_LINE_FLAG_ACTIVE_LOW) != 0);
    const std::uint64_t want = value ? GPIO_V2_LINE_FLAG_EDGE_RISING : GPIO_V2_LINE_FLAG_EDGE_FALLING;
    if ((l.flags & want) == 0) return;
    if (r.kind == Kind::sysfs) {  // sysfs_notify on the value attribute: POLLPRI for its pollers
        // MSG_DONTWAIT matters because the chip's lock is held here: a watcher whose socket is
        // full must not stall delivery. A byte that does not fit is dropped.
        for (const int fd : r.watchers) (void)!syscall(SYS_sendto, fd, "!", 1, MSG_DONTWAIT, nullptr, 0);
        return;
    }
    gpio_v2_line_event e{};
    e.timestamp_ns = (l.flags & GPIO_V2_LINE_FLAG_EVENT_CLOCK_REALTIME) != 0 ? t + c.realtime_offset : t;
    e.id = value ? GPIO_V2_LINE_EVENT_RISING_EDGE : GPIO_V2_LINE_EVENT_FALLING_EDGE;
    e.offset = l.offset;
    // Both counters advance before the queue is checked for room, so a program can tell from a gap
    // in the numbers that events were dropped. With a capacity of 16 and 18 unread edges, the
    // first event read has number 3.
    e.seqno = ++r.seqno;
    e.line_seqno = ++l.seqno;
    if (r.events.size() >= r.capacity) r.events.pop_front();  // the kernel drops the oldest
    r.events.push_back(e);
    signal_fd(r);
}

// The listener for pin changes, registered by start_listening and run from gpiochip_pump's
// delivery. It takes the chip's lock itself, and `t` is the time of the change, which may be
// earlier than now.
void on_level(Time t, unsigned pin, bool level) {
    Chip& c = chip();
    std::lock_guard<std::mutex> g(c.mu);
    if (pin >= gpiochip_lines() || c.owner[pin] == nullptr) return;
    Request& r = *c.owner[pin];
    Line* l = line_of(r, pin);
    // Lines without edge flags are ignored here; that also covers outputs, since validation allows
    // edges only on inputs.
    if (l == nullptr || (l->flags & kEdgeFlags) == 0) return;
    if (l->debounce_us == 0) {
        emit(c, r, *l, t, level);
    } else if (level == l->stable) {
        l->pending = false;  // bounced back before the period ended
    } else {
        // A further change away from the stable level starts the period again from its own time.
        // The factor 1000 takes microseconds to the nanoseconds of Time.
        l->pending = true;
        l->pending_at = t + Time{l->debounce_us} * 1000;
    }
}

/// Debounced lines whose level has held for the period by `t`: their edges.
void settle_debounce(Time t) {
    Chip& c = chip();
    std::lock_guard<std::mutex> g(c.mu);
    for (auto& r : c.requests) {
        for (Line& l : r->lines) {
            if (!l.pending || l.pending_at > t) continue;
            l.pending = false;
            l.stable = !l.stable;
            // Stamped with the moment the period ended, not with `t`: a pump that comes late does
            // not move the event's timestamp.
            emit(c, *r, l, l.pending_at, l.stable);
        }
    }
}

// The earliest end of a debounce period, or nothing if none is running. The waits need it because
// these ends are kept here and not among the bus's scheduled events; without it a wait could sleep
// past an edge.
std::optional<Time> next_debounce() {
    Chip& c = chip();
    std::lock_guard<std::mutex> g(c.mu);
    std::optional<Time> best;
    for (auto& r : c.requests) {
        for (const Line& l : r->lines) {
            if (l.pending && (!best || l.pending_at < *best)) best = l.pending_at;
        }
    }
    return best;
}

// ---- requests -------------------------------------------------------------------------------

/// The kernel's checks of one line's flags (gpio_v2_line_flags_validate).
int validate_flags(std::uint64_t f) {
    if ((f & ~kValidFlags) != 0) return EINVAL;
    if ((f & GPIO_V2_LINE_FLAG_EVENT_CLOCK_HTE) != 0) return EOPNOTSUPP;  // no hardware timestamps here
    if ((f & kDirectionFlags) == kDirectionFlags) return EINVAL;
    if ((f & kEdgeFlags) != 0 && (f & GPIO_V2_LINE_FLAG_INPUT) == 0) return EINVAL;
    if ((f & kDriveFlags) == kDriveFlags) return EINVAL;
    if ((f & kDriveFlags) != 0 && (f & GPIO_V2_LINE_FLAG_OUTPUT) == 0) return EINVAL;
    if ((f & kBiasFlags) != 0 && (f & kDirectionFlags) == 0) return EINVAL;
    const std::uint64_t bias = f & kBiasFlags;
    // Clearing the lowest set bit leaves something only if two or more bias bits were given, and
    // the three biases exclude each other.
    if (bias != 0 && (bias & (bias - 1)) != 0) return EINVAL;
    return 0;
}

bool zero(const std::uint32_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i] != 0) return false;
    }
    return true;
}

/// The line's flags, output value and debounce period from a v2 configuration.
void line_config(const gpio_v2_line_config& cfg, std::size_t i, std::uint64_t& flags, bool& value,
                 std::uint32_t& debounce) {
    flags = cfg.flags;
    value = false;
    debounce = 0;
    for (std::uint32_t a = 0; a < cfg.num_attrs; ++a) {
        const gpio_v2_line_config_attribute& at = cfg.attrs[a];
        // Unselected attributes leave the defaults in place: the common flags, value 0 and no
        // debounce.
        if ((at.mask >> i & 1u) == 0) continue;
        switch (at.attr.id) {
            case GPIO_V2_LINE_ATTR_ID_FLAGS:
                flags = at.attr.flags;
                break;
            case GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES:
                value = (at.attr.values >> i & 1u) != 0;
                break;
            case GPIO_V2_LINE_ATTR_ID_DEBOUNCE:
                debounce = at.attr.debounce_period_us;
                break;
            default:
                break;
        }
    }
}

// Checks everything before anything is claimed or changed, so a refused configuration has no
// effect. The attribute count comes first because the loops below and in line_config use it to
// index cfg.attrs.
int validate_config(const gpio_v2_line_config& cfg, std::size_t n) {
    if (cfg.num_attrs > GPIO_V2_LINE_NUM_ATTRS_MAX || !zero(cfg.padding, 5)) return EINVAL;
    for (std::uint32_t a = 0; a < cfg.num_attrs; ++a) {
        if (cfg.attrs[a].attr.padding != 0) return EINVAL;
    }
    // The flags are checked per line after the attributes are applied, since an override can turn
    // valid common flags into an invalid mix for one line only.
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t f = 0;
        bool v = false;
        std::uint32_t d = 0;
        line_config(cfg, i, f, v, d);
        if (int err = validate_flags(f); err != 0) return err;
    }
    return 0;
}

// A change queued by a trapped access (in signal context) reaches the line requests only at the
// next delivery, and an input scheduled from outside the program's waits moves the next event: a
// wait blocked in the kernel on another thread is woken through this eventfd to look again. -1
// until the chip listens to the pins.
std::atomic<int> wake_fd{-1};
// Set while a wake has been written and not drained yet, so that a burst of changes costs one
// write.
std::atomic<bool> wake_pending{false};

// May run in a signal handler, so it keeps to lock-free steps: atomics and one raw write. Taking
// the chip's lock here could deadlock with the very thread the signal interrupted.
void wake_waiters() {
    const int fd = wake_fd.load();
    if (fd < 0 || wake_pending.exchange(true)) return;
    const std::uint64_t one = 1;
    (void)!syscall(SYS_write, fd, &one, sizeof one);
}

// Resets the wake descriptor before a wait looks at the pins again. The descriptor is
// non-blocking, so the read returns at once even when no wake was written.
void drain_wake() {
    const int fd = wake_fd.load(std::memory_order_relaxed);
    if (fd < 0) return;
    wake_pending.store(false);
    std::uint64_t v = 0;
    (void)!syscall(SYS_read, fd, &v, sizeof v);
}

// Connects the chip to the pins on the first request or export, and does nothing after that. It
// takes the bus lock, so callers run it before they take the chip's own.
void start_listening(Chip& c) {
    if (c.listening) return;
    c.listening = true;
    // The descriptor exists before the wake functions are registered below; wake_waiters drops a
    // wake that finds -1.
    wake_fd.store(static_cast<int>(syscall(SYS_eventfd2, 0, EFD_CLOEXEC | EFD_NONBLOCK)));
    timespec rt{};
    clock_gettime(CLOCK_REALTIME, &rt);  // under the runner, the program's (virtual) realtime clock
    // The difference between the two clocks, so that adding it to a virtual time gives realtime.
    // With realtime at 1000 s and virtual time at 2 s it is 998 s, and an edge at 3 s is stamped
    // 1001 s.
    c.realtime_offset = static_cast<Time>(rt.tv_sec) * 1000000000ULL + static_cast<Time>(rt.tv_nsec) - now();
    SocState& s = bus();
    BusGuard g(s.lock);
    s.changes.add_listener(&on_level);
    s.changes.set_wake(&wake_waiters);
    s.gpio.set_wake(&wake_waiters);
}

// One line as an ioctl asks for it, brought to a common form for make_request. `value` is logical
// and matters only for outputs; `debounce` is in microseconds.
struct LineSetup {
    unsigned offset;
    std::uint64_t flags;
    bool value;
    std::uint32_t debounce;
};

/// Claims the lines (EBUSY if any is held) and configures them; returns the request's descriptor.
int make_request(Kind kind, const char* consumer, const LineSetup* setup, std::size_t n,
                 std::size_t capacity) {
    Chip& c = chip();
    gpiochip_pump();
    start_listening(c);
    for (std::size_t i = 0; i < n; ++i) {
        // Duplicates are looked for separately because the ownership test below sees only lines
        // held by earlier requests.
        for (std::size_t j = 0; j < i; ++j) {
            if (setup[j].offset == setup[i].offset) return -EBUSY;  // as the kernel's second claim
        }
    }
    // A real kernel descriptor, so that the number is unique in the process and poll works on it.
    // It starts at zero, hence unreadable until an event is queued.
    const int fd = static_cast<int>(syscall(SYS_eventfd2, 0, EFD_CLOEXEC));
    if (fd < 0) return -errno;
    auto r = std::make_unique<Request>();
    r->fd = fd;
    r->kind = kind;
    copy_name(r->consumer, consumer[0] != '\0' ? consumer : "?");
    r->capacity = capacity;
    {
        std::lock_guard<std::mutex> g(c.mu);
        // All lines are checked before the first one is claimed: if the third of three is busy,
        // the first two must not be left owned by a request that does not come into being.
        for (std::size_t i = 0; i < n; ++i) {
            const unsigned p = setup[i].offset;
            const bool sd = (sd_lines() >> p & 1u) != 0;
            if (c.owner[p] != nullptr || p == status_led_pin() || sd) {
                syscall(SYS_close, fd);
                return -EBUSY;
            }
        }
        for (std::size_t i = 0; i < n; ++i) {
            Line l;
            l.offset = setup[i].offset;
            l.flags = setup[i].flags;
            // A debounce period is kept only for lines that report edges. With zero here,
            // get_values reads the pin itself instead of the `stable` level.
            l.debounce_us = (setup[i].flags & kEdgeFlags) != 0 ? setup[i].debounce : 0;
            r->lines.push_back(l);
            // Still valid after the move below: moving the unique_ptr changes who owns the
            // request, not where it is.
            c.owner[l.offset] = r.get();
        }
        c.requests.push_back(std::move(r));
    }
    // The register writes take the bus lock, so they happen after the chip's lock is released. The
    // lines are already claimed, so another request for them meets EBUSY meanwhile. configure()
    // needs only the offset and flags of this temporary Line.
    for (std::size_t i = 0; i < n; ++i) {
        Line l{setup[i].offset, setup[i].flags, 0, 0, false, false, 0};
        configure(l, setup[i].value);
    }
    const Time t = now();
    {
        std::lock_guard<std::mutex> g(c.mu);
        update_kernel_lines(c);
    }
    // The debounce state starts from the level the lines have now.
    std::vector<bool> levels;
    // Read into a list first because raw_level takes the bus lock, which must not be taken under
    // the chip's.
    for (std::size_t i = 0; i < n; ++i) levels.push_back(raw_level(setup[i].offset));
    {
        std::lock_guard<std::mutex> g(c.mu);
        // Looked up again since the lock was released in between; if the request has gone, the
        // levels are dropped.
        if (Request* q = find(c, fd)) {
            for (std::size_t i = 0; i < n; ++i) q->lines[i].stable = levels[i];
        }
    }
    (void)t;
    // From here on reads, ioctls and closes of the descriptor are recognised as a line request's;
    // gpiochip_close undoes both steps.
    nodes.set(fd, Node::line_request);
    nodes.waitable.fetch_add(1);
    return fd;
}

// Returns 0 with the descriptor in req.fd, or a negative errno value with `req` unchanged. The
// line count is checked first because it bounds the loops over the fixed arrays below.
int get_line_v2(gpio_v2_line_request& req) {
    if (req.num_lines == 0 || req.num_lines > GPIO_V2_LINES_MAX || !zero(req.padding, 5)) return -EINVAL;
    for (std::uint32_t i = 0; i < req.num_lines; ++i) {
        if (req.offsets[i] >= gpiochip_lines()) return -EINVAL;
    }
    if (int err = validate_config(req.config, req.num_lines); err != 0) return -err;
    LineSetup setup[GPIO_V2_LINES_MAX];
    for (std::uint32_t i = 0; i < req.num_lines; ++i) {
        setup[i].offset = req.offsets[i];
        line_config(req.config, i, setup[i].flags, setup[i].value, setup[i].debounce);
    }
    // Zero asks for the default of 16 events a line, so 3 lines get 48. Larger wishes are cut to
    // 1024, the amount for 64 lines, and not refused.
    std::size_t cap = req.event_buffer_size != 0 ? req.event_buffer_size : req.num_lines * 16u;
    if (cap > GPIO_V2_LINES_MAX * 16u) cap = GPIO_V2_LINES_MAX * 16u;
    char consumer[GPIO_MAX_NAME_SIZE];
    std::memcpy(consumer, req.consumer, sizeof consumer);
    // The program's label may fill the field without a terminator, and make_request treats it as a
    // C string.
    consumer[sizeof consumer - 1] = '\0';
    const int fd = make_request(Kind::v2, consumer, setup, req.num_lines, cap);
    if (fd < 0) return fd;
    req.fd = fd;
    return 0;
}

/// v1 handle flags as the v2 flags the kernel turns them into, or an errno value (negative).
long long v1_flags(std::uint32_t f) {
    constexpr std::uint32_t kValid = GPIOHANDLE_REQUEST_INPUT | GPIOHANDLE_REQUEST_OUTPUT |
                                     GPIOHANDLE_REQUEST_ACTIVE_LOW | GPIOHANDLE_REQUEST_OPEN_DRAIN |
                                     GPIOHANDLE_REQUEST_OPEN_SOURCE | GPIOHANDLE_REQUEST_BIAS_PULL_UP |
                                     GPIOHANDLE_REQUEST_BIAS_PULL_DOWN | GPIOHANDLE_REQUEST_BIAS_DISABLE;
    if ((f & ~kValid) != 0) return -EINVAL;
    std::uint64_t v = 0;
    if ((f & GPIOHANDLE_REQUEST_INPUT) != 0) v |= GPIO_V2_LINE_FLAG_INPUT;
    if ((f & GPIOHANDLE_REQUEST_OUTPUT) != 0) v |= GPIO_V2_LINE_FLAG_OUTPUT;
    if ((f & GPIOHANDLE_REQUEST_ACTIVE_LOW) != 0) v |= GPIO_V2_LINE_FLAG_ACTIVE_LOW;
    if ((f & GPIOHANDLE_REQUEST_OPEN_DRAIN) != 0) v |= GPIO_V2_LINE_FLAG_OPEN_DRAIN;
    if ((f & GPIOHANDLE_REQUEST_OPEN_SOURCE) != 0) v |= GPIO_V2_LINE_FLAG_OPEN_SOURCE;
    if ((f & GPIOHANDLE_REQUEST_BIAS_PULL_UP) != 0) v |= GPIO_V2_LINE_FLAG_BIAS_PULL_UP;
    if ((f & GPIOHANDLE_REQUEST_BIAS_PULL_DOWN) != 0) v |= GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN;
    if ((f & GPIOHANDLE_REQUEST_BIAS_DISABLE) != 0) v |= GPIO_V2_LINE_FLAG_BIAS_DISABLED;
    // v1 is stricter than v2: open drain/source and bias need an explicit direction.
    if ((f & (GPIOHANDLE_REQUEST_OPEN_DRAIN | GPIOHANDLE_REQUEST_OPEN_SOURCE)) != 0 &&
        (f & GPIOHANDLE_REQUEST_OUTPUT) == 0)
        return -EINVAL;
    // Catches the mixes the test above lets through, such as input with output, open drain with
    // open source, two biases, or a bias without a direction.
    if (int err = validate_flags(v); err != 0) return -err;
    return static_cast<long long>(v);
}

// All lines of a v1 handle share one set of flags; only the output value differs from line to
// line. For an input the default value is carried along and ignored by configure().
int get_linehandle(gpiohandle_request& req) {
    if (req.lines == 0 || req.lines > GPIOHANDLES_MAX) return -EINVAL;
    const long long flags = v1_flags(req.flags);
    if (flags < 0) return static_cast<int>(flags);
    LineSetup setup[GPIOHANDLES_MAX];
    for (std::uint32_t i = 0; i < req.lines; ++i) {
        if (req.lineoffsets[i] >= gpiochip_lines()) return -EINVAL;
        setup[i] =
            LineSetup{req.lineoffsets[i], static_cast<std::uint64_t>(flags), req.default_values[i] != 0, 0};
    }
    char consumer[GPIO_MAX_NAME_SIZE];
    std::memcpy(consumer, req.consumer_label, sizeof consumer);
    consumer[sizeof consumer - 1] = '\0';
    // The capacity is a formality: v1_flags cannot yield edge flags, so nothing is queued for a
    // handle.
    const int fd = make_request(Kind::v1_handle, consumer, setup, req.lines, 16);
    if (fd < 0) return fd;
    req.fd = fd;
    return 0;
}

// A v1 event request is one input line with edge flags and a queue of 16 events.
int get_lineevent(gpioevent_request& req) {
    if (req.lineoffset >= gpiochip_lines()) return -EINVAL;
    if ((req.eventflags & ~static_cast<std::uint32_t>(GPIOEVENT_REQUEST_BOTH_EDGES)) != 0) return -EINVAL;
    if ((req.handleflags &
         (GPIOHANDLE_REQUEST_OUTPUT | GPIOHANDLE_REQUEST_OPEN_DRAIN | GPIOHANDLE_REQUEST_OPEN_SOURCE)) != 0)
        return -EINVAL;  // an event line is an input
    // Input is added on the program's behalf, since it may leave the direction out. It also makes
    // a bias acceptable to v1_flags, which refuses one without a direction.
    const long long flags = v1_flags(req.handleflags | GPIOHANDLE_REQUEST_INPUT);
    if (flags < 0) return static_cast<int>(flags);
    std::uint64_t f = static_cast<std::uint64_t>(flags);
    // The edges are added after the check because v1 handle flags have no bits for them; they are
    // valid with the input flag just added.
    if ((req.eventflags & GPIOEVENT_REQUEST_RISING_EDGE) != 0) f |= GPIO_V2_LINE_FLAG_EDGE_RISING;
    if ((req.eventflags & GPIOEVENT_REQUEST_FALLING_EDGE) != 0) f |= GPIO_V2_LINE_FLAG_EDGE_FALLING;
    const LineSetup setup{req.lineoffset, f, false, 0};
    char consumer[GPIO_MAX_NAME_SIZE];
    std::memcpy(consumer, req.consumer_label, sizeof consumer);
    consumer[sizeof consumer - 1] = '\0';
    const int fd = make_request(Kind::v1_event, consumer, &setup, 1, 16);
    if (fd < 0) return fd;
    req.fd = fd;
    return 0;
}

// ---- line info ------------------------------------------------------------------------------

void line_info_v2(unsigned pin, gpio_v2_line_info& info) {
    // Read before the chip's lock is taken, to keep the lock order. It matters only for a line
    // without an owner, whose direction is known from the hardware alone.
    const std::uint32_t fsel = reg_read(gpio::kGpfsel0 + pin / 10) >> ((pin % 10) * 3) & gpio::kFselFieldMask;
    Chip& c = chip();
    std::lock_guard<std::mutex> g(c.mu);
    std::memset(&info, 0, sizeof info);
    copy_name(info.name, kLineNames[pin]);
    info.offset = pin;
    if (const Request* r = c.owner[pin]; r != nullptr) {
        const Line* l = line_of(const_cast<Request&>(*r), pin);
        copy_name(info.consumer, r->consumer);
        // The direction is set anew so that exactly one direction bit is reported. A line
        // requested "as is" has neither in its flags and shows as an input.
        info.flags = GPIO_V2_LINE_FLAG_USED | (l->flags & ~kDirectionFlags);
        info.flags |=
            (l->flags & GPIO_V2_LINE_FLAG_OUTPUT) != 0 ? GPIO_V2_LINE_FLAG_OUTPUT : GPIO_V2_LINE_FLAG_INPUT;
        if (l->debounce_us != 0) {
            info.attrs[0].id = GPIO_V2_LINE_ATTR_ID_DEBOUNCE;
            info.attrs[0].debounce_period_us = l->debounce_us;
            info.num_attrs = 1;
        }
        return;
    }
    // A pin muxed to a peripheral is neither input nor output in the register; it is reported as
    // an input.
    info.flags = fsel == gpio::kFselOutput ? GPIO_V2_LINE_FLAG_OUTPUT : GPIO_V2_LINE_FLAG_INPUT;
    if (pin == status_led_pin()) {
        info.flags |= GPIO_V2_LINE_FLAG_USED;
        copy_name(info.consumer, "ACT");
    } else if ((sd_lines() >> pin & 1u) != 0) {
        info.flags |= GPIO_V2_LINE_FLAG_USED;  // held by the pin mux, no consumer
    }
}

// Built from the v2 answer so that both interfaces agree on who holds a line. Debounce and edges
// have no place in the v1 structure and are left out.
void line_info_v1(unsigned pin, gpioline_info& v1) {
    gpio_v2_line_info info{};
    line_info_v2(pin, info);
    std::memset(&v1, 0, sizeof v1);
    v1.line_offset = pin;
    std::memcpy(v1.name, info.name, sizeof v1.name);
    std::memcpy(v1.consumer, info.consumer, sizeof v1.consumer);
    const std::uint64_t f = info.flags;
    // KERNEL is the v1 bit for "in use", so it is also set for lines held by a program's request.
    if ((f & GPIO_V2_LINE_FLAG_USED) != 0) v1.flags |= GPIOLINE_FLAG_KERNEL;
    if ((f & GPIO_V2_LINE_FLAG_OUTPUT) != 0) v1.flags |= GPIOLINE_FLAG_IS_OUT;
    if ((f & GPIO_V2_LINE_FLAG_ACTIVE_LOW) != 0) v1.flags |= GPIOLINE_FLAG_ACTIVE_LOW;
    if ((f & GPIO_V2_LINE_FLAG_OPEN_DRAIN) != 0) v1.flags |= GPIOLINE_FLAG_OPEN_DRAIN;
    if ((f & GPIO_V2_LINE_FLAG_OPEN_SOURCE) != 0) v1.flags |= GPIOLINE_FLAG_OPEN_SOURCE;
    if ((f & GPIO_V2_LINE_FLAG_BIAS_PULL_UP) != 0) v1.flags |= GPIOLINE_FLAG_BIAS_PULL_UP;
    if ((f & GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN) != 0) v1.flags |= GPIOLINE_FLAG_BIAS_PULL_DOWN;
    if ((f & GPIO_V2_LINE_FLAG_BIAS_DISABLED) != 0) v1.flags |= GPIOLINE_FLAG_BIAS_DISABLE;
}

// ---- values ---------------------------------------------------------------------------------

/// Logical values of the request's lines selected by `mask` (bit i: the request's line i).
std::uint64_t get_values(int fd, std::uint64_t mask, int& err) {
    gpiochip_pump();
    struct Want {
        unsigned pin;
        bool active_low;
        bool debounced;
        bool stable;
    };
    std::vector<Want> want;
    {
        Chip& c = chip();
        std::lock_guard<std::mutex> g(c.mu);
        Request* r = find(c, fd);
        if (r == nullptr) {
            err = EBADF;
            return 0;
        }
        for (std::size_t i = 0; i < r->lines.size(); ++i) {
            const Line& l = r->lines[i];
            want.push_back(
                Want{l.offset, (l.flags & GPIO_V2_LINE_FLAG_ACTIVE_LOW) != 0, l.debounce_us != 0, l.stable});
        }
    }
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
        if ((mask >> i & 1u) == 0) continue;
        // A debounced line reports its settled level, so a value read during a bounce agrees with
        // the events delivered so far.
        const bool raw = want[i].debounced ? want[i].stable : raw_level(want[i].pin);
        // The inverse of the conversion in drive(): an active-low line at raw 0 gives false !=
        // true, so its bit is set.
        if (raw != want[i].active_low) bits |= std::uint64_t{1} << i;
    }
    err = 0;
    return bits;
}

// Bits and mask count positions in the request. The lines are copied so that drive() can run after
// the lock is released. Returns a positive errno value or 0.
int set_values(int fd, std::uint64_t bits, std::uint64_t mask) {
    std::vector<std::pair<Line, bool>> todo;
    {
        Chip& c = chip();
        std::lock_guard<std::mutex> g(c.mu);
        Request* r = find(c, fd);
        if (r == nullptr) return EBADF;
        for (std::size_t i = 0; i < r->lines.size(); ++i) {
            if ((mask >> i & 1u) == 0) continue;
            // One selected input refuses the whole call. The return comes before any pin is
            // driven, so no output changes halfway.
            if ((r->lines[i].flags & GPIO_V2_LINE_FLAG_OUTPUT) == 0) return EPERM;
            todo.emplace_back(r->lines[i], (bits >> i & 1u) != 0);
        }
    }
    for (auto& [l, v] : todo) drive(l, v);
    return 0;
}

// Replaces the configuration of all lines of a request: validated first, stored under the lock,
// then written to the pins from copies without it.
int set_config(int fd, const gpio_v2_line_config& cfg) {
    std::vector<std::pair<Line, bool>> todo;
    {
        Chip& c = chip();
        std::lock_guard<std::mutex> g(c.mu);
        Request* r = find(c, fd);
        if (r == nullptr) return EBADF;
        if (r->kind != Kind::v2) return ENOTTY;
        if (int err = validate_config(cfg, r->lines.size()); err != 0) return err;
        for (std::size_t i = 0; i < r->lines.size(); ++i) {
            Line& l = r->lines[i];
            bool v = false;
            std::uint32_t d = 0;
            line_config(cfg, i, l.flags, v, d);
            // The same rule as in make_request: without edges there is no debounce.
            l.debounce_us = (l.flags & kEdgeFlags) != 0 ? d : 0;
            // A period running under the old configuration is abandoned, so no edge from before
            // the change is reported under the new flags.
            l.pending = false;
            todo.emplace_back(l, v);
        }
    }
    for (auto& [l, v] : todo) configure(l, v);
    return 0;
}

}  // namespace

const char* gpiochip_label() noexcept {
    return registry.board_profile().soc == SocGeneration::pi4 ? "pinctrl-rpi4" : "pinctrl-rpi1";
}

// The bound for every offset a program passes in. It is capped at kGpiochipMaxLines because it
// guards the indexing of `owner` and kLineNames.
unsigned gpiochip_lines() noexcept {
    const unsigned n = registry.board_profile().gpio_count;
    return n < kGpiochipMaxLines ? n : kGpiochipMaxLines;
}

// Brings the chip to the present: applies inputs that are due, lets the GPIO model catch up,
// delivers the changes to on_level, then ends debounce periods. Call it without the chip's lock,
// which on_level and settle_debounce both take.
void gpiochip_pump() noexcept {
    SocState& s = bus();
    {
        BusGuard g(s.lock);
        const Time t = now();
        apply_due_inputs(t);
        s.gpio.sync(t);
    }
    // Outside the bus lock's scope, because the listener takes the chip's lock and the two must
    // not be held together.
    s.changes.deliver();
    settle_debounce(now());
}

// An eventfd serves as the chip's descriptor: the program gets a real number to poll and close,
// and its zero counter keeps it unreadable. On failure errno is the one the system call left.
int gpiochip_open(int flags) noexcept {
    const int fd = static_cast<int>(syscall(SYS_eventfd2, 0, (flags & O_CLOEXEC) != 0 ? EFD_CLOEXEC : 0));
    if (fd < 0) return -1;
    nodes.set(fd, Node::gpiochip);
    return fd;
}

// Dispatches on what the descriptor is, then on the request's kind. The helpers work with negative
// errno values in `rc`, or positive ones negated here; the end turns them into -1 and errno.
int gpiochip_ioctl(int fd, unsigned long request, void* arg) noexcept {
    if (arg == nullptr) {
        errno = EFAULT;
        return -1;
    }
    const Node n = nodes.get(fd);
    int rc = 0;
    if (n == Node::gpiochip) {
        // The watch request is listed although it is not served: with v1 only it must fail with
        // EINVAL like the other v2 calls, not with the ENOTTY of the default case.
        const bool v2 = request == GPIO_V2_GET_LINEINFO_IOCTL ||
                        request == GPIO_V2_GET_LINEINFO_WATCH_IOCTL || request == GPIO_V2_GET_LINE_IOCTL;
        if (v2 && registry.gpio_v1_only.load()) {  // a kernel before 5.10: gpio_ioctl's last word
            errno = EINVAL;
            return -1;
        }
        switch (request) {
            case GPIO_GET_CHIPINFO_IOCTL: {
                auto* info = static_cast<gpiochip_info*>(arg);
                std::memset(info, 0, sizeof *info);
                copy_name(info->name, "gpiochip0");
                copy_name(info->label, gpiochip_label());
                info->lines = gpiochip_lines();
                return 0;
            }
            case GPIO_GET_LINEINFO_IOCTL: {
                auto* info = static_cast<gpioline_info*>(arg);
                if (info->line_offset >= gpiochip_lines())
                    rc = -EINVAL;
                else
                    line_info_v1(info->line_offset, *info);
                break;
            }
            case GPIO_V2_GET_LINEINFO_IOCTL: {
                auto* info = static_cast<gpio_v2_line_info*>(arg);
                if (!zero(info->padding, 4) || info->offset >= gpiochip_lines())
                    rc = -EINVAL;
                else
                    line_info_v2(info->offset, *info);
                break;
            }
            case GPIO_V2_GET_LINE_IOCTL:
                rc = get_line_v2(*static_cast<gpio_v2_line_request*>(arg));
                break;
            case GPIO_GET_LINEHANDLE_IOCTL:
                rc = get_linehandle(*static_cast<gpiohandle_request*>(arg));
                break;
            case GPIO_GET_LINEEVENT_IOCTL:
                rc = get_lineevent(*static_cast<gpioevent_request*>(arg));
                break;
            default:
                rc = -ENOTTY;  // line info watches are not served
                break;
        }
    } else if (n == Node::line_request) {
        Kind kind = Kind::v2;
        {
            Chip& c = chip();
            std::lock_guard<std::mutex> g(c.mu);
            Request* r = find(c, fd);
            if (r == nullptr) {
                errno = EBADF;
                return -1;
            }
            // Copied out because the helpers called below take the chip's lock themselves.
            kind = r->kind;
        }
        int err = 0;
        if (kind == Kind::v2 && request == GPIO_V2_LINE_GET_VALUES_IOCTL) {
            auto* v = static_cast<gpio_v2_line_values*>(arg);
            if (v->mask == 0) {
                rc = -EINVAL;
            } else {
                v->bits = get_values(fd, v->mask, err);
                rc = -err;
            }
        } else if (kind == Kind::v2 && request == GPIO_V2_LINE_SET_VALUES_IOCTL) {
            auto* v = static_cast<gpio_v2_line_values*>(arg);
            rc = v->mask == 0 ? -EINVAL : -set_values(fd, v->bits, v->mask);
        } else if (kind == Kind::v2 && request == GPIO_V2_LINE_SET_CONFIG_IOCTL) {
            rc = -set_config(fd, *static_cast<gpio_v2_line_config*>(arg));
        } else if (kind != Kind::v2 && request == GPIOHANDLE_GET_LINE_VALUES_IOCTL) {
            auto* d = static_cast<gpiohandle_data*>(arg);
            // v1 has no mask, so all lines are asked for. Positions past the request's last line
            // come back as 0.
            const std::uint64_t bits = get_values(fd, ~std::uint64_t{0}, err);
            std::memset(d, 0, sizeof *d);
            for (unsigned i = 0; i < 64; ++i) d->values[i] = static_cast<std::uint8_t>(bits >> i & 1u);
            rc = -err;
        } else if (kind == Kind::v1_handle && request == GPIOHANDLE_SET_LINE_VALUES_IOCTL) {
            auto* d = static_cast<gpiohandle_data*>(arg);
            std::uint64_t bits = 0;
            for (unsigned i = 0; i < 64; ++i) bits |= std::uint64_t{d->values[i] != 0} << i;
            rc = -set_values(fd, bits, ~std::uint64_t{0});
        } else if (kind == Kind::v1_handle && request == GPIOHANDLE_SET_CONFIG_IOCTL) {
            auto* hc = static_cast<gpiohandle_config*>(arg);
            const long long f = zero(hc->padding, 4) ? v1_flags(hc->flags) : -EINVAL;
            if (f < 0) {
                rc = static_cast<int>(f);
            } else {
                // The v1 configuration is restated as a v2 one: common flags plus a single
                // attribute that carries all output values, with a mask that selects each line.
                gpio_v2_line_config cfg{};
                cfg.flags = static_cast<std::uint64_t>(f);
                cfg.num_attrs = 1;
                cfg.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
                cfg.attrs[0].mask = ~std::uint64_t{0};
                for (unsigned i = 0; i < 64; ++i)
                    cfg.attrs[0].attr.values |= std::uint64_t{hc->default_values[i] != 0} << i;
                {
                    Chip& c = chip();
                    std::lock_guard<std::mutex> g(c.mu);
                    if (Request* r = find(c, fd)) r->kind = Kind::v2;  // set_config's own check
                }
                rc = -set_config(fd, cfg);
                Chip& c = chip();
                std::lock_guard<std::mutex> g(c.mu);
                if (Request* r = find(c, fd)) r->kind = Kind::v1_handle;
            }
        } else {
            rc = -ENOTTY;
        }
    } else {
        rc = -ENOTTY;
    }
    if (rc < 0) {
        errno = -rc;
        return -1;
    }
    return rc;
}

namespace {

// The readiness test for a blocking read. A request that has vanished counts as ready, so the read
// wakes up and reports EBADF instead of waiting for events that cannot come.
long queue_ready(void* ctx) {
    const int fd = *static_cast<int*>(ctx);
    Chip& c = chip();
    std::lock_guard<std::mutex> g(c.mu);
    Request* r = find(c, fd);
    return r == nullptr || !r->events.empty() ? 1 : 0;
}

}  // namespace

// Returns as many whole events as fit, oldest first, and blocks only if none is queued. Its loop
// looks the request up afresh on each round, since it may be closed during the wait.
ssize_t gpiochip_read(int fd, void* buf, std::size_t len) noexcept {
    Chip& c = chip();
    const int fl = static_cast<int>(syscall(SYS_fcntl, fd, F_GETFL, 0));
    const bool nonblocking = fl >= 0 && (fl & O_NONBLOCK) != 0;
    if (nodes.get(fd) == Node::gpiochip) {
        errno = nonblocking ? EAGAIN : EINVAL;  // no line info watches: nothing ever to read
        return -1;
    }
    // The two interfaces have records of different size; the size decides both the smallest
    // acceptable buffer and the step through it.
    std::size_t size = sizeof(gpio_v2_line_event);
    {
        std::lock_guard<std::mutex> g(c.mu);
        Request* r = find(c, fd);
        if (r == nullptr) {
            errno = EBADF;
            return -1;
        }
        if (r->kind == Kind::v1_handle) {
            errno = EINVAL;
            return -1;
        }
        if (r->kind == Kind::v1_event) size = sizeof(gpioevent_data);
    }
    if (len < size) {
        errno = EINVAL;
        return -1;
    }
    gpiochip_pump();
    for (;;) {
        {
            std::lock_guard<std::mutex> g(c.mu);
            Request* r = find(c, fd);
            if (r == nullptr) {
                errno = EBADF;
                return -1;
            }
            if (!r->events.empty()) {
                std::size_t done = 0;
                auto* out = static_cast<unsigned char*>(buf);
                // Partial records are not handed out: with 48-byte v2 events and a 100-byte
                // buffer, two are copied, 96 is returned and the rest stays queued.
                while (!r->events.empty() && done + size <= len) {
                    const gpio_v2_line_event& e = r->events.front();
                    if (r->kind == Kind::v1_event) {
                        gpioevent_data d{};
                        d.timestamp = e.timestamp_ns;
                        d.id = e.id == GPIO_V2_LINE_EVENT_RISING_EDGE ? GPIOEVENT_EVENT_RISING_EDGE
                                                                      : GPIOEVENT_EVENT_FALLING_EDGE;
                        std::memcpy(out + done, &d, sizeof d);
                    } else {
                        std::memcpy(out + done, &e, sizeof e);
                    }
                    done += size;
                    r->events.pop_front();
                }
                // The descriptor stays readable while events remain, so a program that reads one
                // at a time is still told by poll about the next.
                if (r->events.empty()) unsignal_fd(*r);
                return static_cast<ssize_t>(done);
            }
        }
        if (nonblocking) {
            errno = EAGAIN;
            return -1;
        }
        int key = fd;
        pollfd p{fd, POLLIN, 0};
        // Reached with the chip's lock released, as the wait pumps the chip and queue_ready locks
        // it again.
        if (served_wait(&p, 1, -1, nullptr, &queue_ready, &key) < 0) return -1;  // EINTR as the kernel's
    }
}

// Forgets the descriptor and frees its lines; it does not close the descriptor itself. Closing the
// chip's descriptor leaves the line requests made through it alone. No register is written, so the
// pins keep their last direction and level.
void gpiochip_close(int fd) noexcept {
    const Node n = nodes.get(fd);
    nodes.set(fd, Node::none);
    if (n != Node::line_request) return;
    nodes.waitable.fetch_sub(1);
    Chip& c = chip();
    std::lock_guard<std::mutex> g(c.mu);
    for (auto it = c.requests.begin(); it != c.requests.end(); ++it) {
        if ((*it)->fd != fd) continue;
        // Cleared before the erase destroys the request, so that no pointer in `owner` outlives
        // it.
        for (const Line& l : (*it)->lines) c.owner[l.offset] = nullptr;
        c.requests.erase(it);
        break;
    }
    update_kernel_lines(c);
}

namespace {

// Carries a wait's test through virtual_wait_checking, which passes a single pointer and answers
// only true or false; the test's own value is kept in `result`.
struct ServedWait {
    long (*ready)(void*);
    void* ctx;
    long result;
};

bool served_attempt(void* p, long long slice_ns) {
    auto* w = static_cast<ServedWait*>(p);
    gpiochip_pump();
    w->result = w->ready(w->ctx);
    (void)slice_ns;  // a check: the scheduler sleeps between two
    return w->result != 0;
}

}  // namespace

// Waits in virtual time until `ready` returns non-zero, which is passed on, or until the timeout,
// when the last test's result is returned. A negative timeout means none. Without the runner,
// kWaitForReal says that nothing is scheduled and no amount of virtual time would help.
long gpiochip_wait(long long timeout_ns, long (*ready)(void*), void* ctx) noexcept {
    // Under the runner another thread may be running: time moves to the next event (or the
    // timeout) only when every thread waits, and another thread's accesses may end the wait first.
    const bool scheduled = scheduled_waits();
    ServedWait w{ready, ctx, 0};
    const Time start = now();
    for (;;) {
        gpiochip_pump();
        const long r = ready(ctx);
        if (r != 0) return r;
        const Time t = now();
        const Time waited = t - start;
        std::optional<Time> next;
        {
            SocState& s = bus();
            BusGuard g(s.lock);
            next = s.next_event_after(t);
        }
        // Debounce ends compete with the bus's events, so the clock stops at whichever comes
        // first.
        if (std::optional<Time> d = next_debounce(); d && *d > t && (!next || *d < *next)) next = d;
        if (timeout_ns >= 0) {
            // Held at zero so that an overrun does not become a negative difference.
            const Time left =
                static_cast<Time>(timeout_ns) > waited ? static_cast<Time>(timeout_ns) - waited : 0;
            // The timeout comes before the next event, or with it. With a 5 ms timeout, 2 ms
            // waited and an event 4 ms away, 3 ms are left and the wait ends there.
            if (!next || *next - t >= left) {
                if (scheduled) {
                    if (virtual_wait_checking(t + left, &served_attempt, &w)) return w.result;
                } else {
                    check_deadline(left);
                    advance(left);
                }
                // One last look at the new time: a debounce that ends exactly at the timeout still
                // counts.
                gpiochip_pump();
                return ready(ctx);
            }
        }
        if (scheduled) {
            if (virtual_wait_checking(next ? *next : kNoDeadline, &served_attempt, &w)) return w.result;
            continue;
        }
        if (!next) return kWaitForReal;
        check_deadline(*next - t);
        // Jumps straight to the next event instead of sleeping; the next round delivers it and
        // tests again.
        set_now(*next);
    }
}

namespace {

/// The longest a real-time wait sleeps in the kernel before it brings the pins up to date again,
/// should a change reach them by a way that neither signals a descriptor nor is scheduled.
constexpr long long kLongestRealSleep = 1000000000LL;

/// ppoll of `fds` and of the wake eventfd, for at most `timeout_ns` (< 0: no timeout); the
/// descriptors' revents are left to the caller's own poll.
long kernel_wait(const pollfd* fds, nfds_t n, long long timeout_ns, const sigset_t* mask) {
    std::vector<pollfd> all(fds, fds + n);
    if (const int w = wake_fd.load(); w >= 0) all.push_back(pollfd{w, POLLIN, 0});
    // Split into seconds and nanoseconds: 1500000000 becomes 1 s and 500000000 ns. For a negative
    // timeout the result is not used, as a null pointer is passed.
    timespec ts{static_cast<time_t>(timeout_ns / 1000000000LL), static_cast<long>(timeout_ns % 1000000000LL)};
    // The raw call wants the size of the kernel's signal set, which is smaller than the C
    // library's sigset_t.
    return syscall(SYS_ppoll, all.data(), all.size(), timeout_ns < 0 ? nullptr : &ts, mask, _NSIG / 8);
}

}  // namespace

// The blocking wait behind reads of a request. Returns the non-zero result of `ready`, 0 at the
// timeout, or -1 with errno from the kernel, for instance when a signal interrupts it.
long served_wait(pollfd* fds, nfds_t n, long long timeout_ns, const sigset_t* mask, long (*ready)(void*),
                 void* ctx) noexcept {
    if (!real_time()) {
        for (;;) {
            const long r = gpiochip_wait(timeout_ns, ready, ctx);
            if (r != kWaitForReal) return r;
            // No timeout is needed here: gpiochip_wait gives kWaitForReal only for a wait without
            // one.
            if (kernel_wait(fds, n, -1, mask) < 0) return -1;
            drain_wake();
        }
    }
    const Time start = now();
    for (;;) {
        drain_wake();  // before the delivery, so that a change queued after it wakes the next wait
        gpiochip_pump();
        const long r = ready(ctx);
        if (r != 0) return r;
        const Time t = now();
        // The sleep is the shortest of three: this limit, the time to the next event and what is
        // left of the timeout. With an event 300 ms away and 200 ms left it is 200 ms.
        long long sleep = kLongestRealSleep;
        std::optional<Time> next;
        {
            SocState& s = bus();
            BusGuard g(s.lock);
            next = s.next_event_after(t);
        }
        if (std::optional<Time> d = next_debounce(); d && (!next || *d < *next)) next = d;
        // An event that is already due gives a sleep of 0, so the loop goes round and delivers it
        // at once.
        if (next) sleep = *next > t ? std::min<long long>(sleep, static_cast<long long>(*next - t)) : 0;
        if (timeout_ns >= 0) {
            const Time waited = t - start;
            // Tested after `ready`, so a zero timeout still gets one full look at the pins.
            if (waited >= static_cast<Time>(timeout_ns)) return 0;
            sleep = std::min<long long>(sleep, timeout_ns - static_cast<long long>(waited));
        }
        if (kernel_wait(fds, n, sleep, mask) < 0) return -1;
    }
}

// ---- the sysfs interface ----------------------------------------------------------------------

namespace {

/// The exported line of `pin` (under the chip's lock), or nullptr.
Request* sysfs_request(Chip& c, unsigned pin) {
    if (pin >= gpiochip_lines()) return nullptr;
    Request* r = c.owner[pin];
    return r != nullptr && r->kind == Kind::sysfs ? r : nullptr;
}

/// The text written to an attribute without its trailing newline (sysfs_streq's comparison).
bool same_word(const char* in, std::size_t len, const char* word) {
    if (len > 0 && in[len - 1] == '\n') --len;
    return len == std::strlen(word) && std::memcmp(in, word, len) == 0;
}

/// An integer as kstrtol reads a sysfs write (decimal, an optional sign, one trailing newline).
bool parse_long(const char* in, std::size_t len, long& out) {
    if (len > 0 && in[len - 1] == '\n') --len;
    std::size_t i = 0;
    bool neg = false;
    if (i < len && (in[i] == '-' || in[i] == '+')) neg = in[i++] == '-';
    // Refuses empty input and a lone sign. "-12\n" loses its newline, then its sign, and gives
    // -12.
    if (i == len || len > 20) return false;
    long v = 0;
    for (; i < len; ++i) {
        if (in[i] < '0' || in[i] > '9') return false;
        v = v * 10 + (in[i] - '0');
    }
    out = neg ? -v : v;
    return true;
}

}  // namespace

// Claims a line for sysfs without writing to the pin: its present function decides the direction,
// so exporting does not disturb what is connected. Returns 0 or a positive errno value.
int sysfs_export(unsigned pin) noexcept {
    if (pin >= gpiochip_lines()) return EINVAL;
    Chip& c = chip();
    gpiochip_pump();
    start_listening(c);
    // Both this read and start_listening take the bus lock, so they come before the chip's.
    const std::uint32_t fsel = reg_read(gpio::kGpfsel0 + pin / 10) >> ((pin % 10) * 3) & gpio::kFselFieldMask;
    const bool sd = (sd_lines() >> pin & 1u) != 0;
    std::lock_guard<std::mutex> g(c.mu);
    if (c.owner[pin] != nullptr || pin == status_led_pin() || sd) return EBUSY;
    auto r = std::make_unique<Request>();
    r->kind = Kind::sysfs;
    copy_name(r->consumer, "sysfs");
    Line l;
    l.offset = pin;
    l.flags = fsel == gpio::kFselOutput ? GPIO_V2_LINE_FLAG_OUTPUT : GPIO_V2_LINE_FLAG_INPUT;
    r->lines.push_back(l);
    c.owner[pin] = r.get();
    c.requests.push_back(std::move(r));
    update_kernel_lines(c);
    return 0;
}

// Gives the line back and leaves the pin as it is. The watcher list goes with the request; the
// sockets in it are not closed here.
int sysfs_unexport(unsigned pin) noexcept {
    Chip& c = chip();
    std::lock_guard<std::mutex> g(c.mu);
    Request* r = sysfs_request(c, pin);
    if (r == nullptr) return EINVAL;
    c.owner[pin] = nullptr;
    for (auto it = c.requests.begin(); it != c.requests.end(); ++it) {
        if (it->get() == r) {
            c.requests.erase(it);
            break;
        }
    }
    update_kernel_lines(c);
    return 0;
}

bool sysfs_exported(unsigned pin) noexcept {
    Chip& c = chip();
    std::lock_guard<std::mutex> g(c.mu);
    return sysfs_request(c, pin) != nullptr;
}

// Returns the number of bytes written, or a negative errno value, unlike sysfs_store, whose errors
// are positive. Text longer than the buffer is cut. The first switch answers for the chip and
// needs no exported line; the rest is about one line.
int sysfs_show(unsigned pin, SysfsAttr a, char* out, std::size_t size) noexcept {
    const auto give = [out, size](const char* text) {
        const std::size_t n = std::min(std::strlen(text), size);
        std::copy_n(text, n, out);  // a sysfs read: no terminator
        return static_cast<int>(n);
    };
    switch (a) {
        case SysfsAttr::base:
            return give("0\n");
        case SysfsAttr::label: {
            char text[GPIO_MAX_NAME_SIZE + 1];
            const std::size_t n = std::strlen(gpiochip_label());
            std::memcpy(text, gpiochip_label(), n);
            text[n] = '\n';
            text[n + 1] = '\0';
            return give(text);
        }
        case SysfsAttr::ngpio:
            return give(gpiochip_lines() > 54 ? "58\n" : "54\n");
        case SysfsAttr::export_pin:
        case SysfsAttr::unexport_pin:
        case SysfsAttr::none:
            return -EIO;  // write-only attributes: the open refused reading them
        default:
            break;
    }
    gpiochip_pump();
    // Read before the chip's lock is taken, even for attributes that do not use it, because the
    // bus lock must not be taken under it.
    const bool level = raw_level(pin);
    Chip& c = chip();
    std::lock_guard<std::mutex> g(c.mu);
    const Request* r = sysfs_request(c, pin);
    if (r == nullptr) return -ENODEV;  // unexported while the file was open
    const Line& l = r->lines.front();
    const bool low = (l.flags & GPIO_V2_LINE_FLAG_ACTIVE_LOW) != 0;
    switch (a) {
        case SysfsAttr::value:
            return give(level != low ? "1\n" : "0\n");
        case SysfsAttr::direction:
            return give((l.flags & GPIO_V2_LINE_FLAG_OUTPUT) != 0 ? "out\n" : "in\n");
        case SysfsAttr::active_low:
            return give(low ? "1\n" : "0\n");
        case SysfsAttr::edge: {
            const std::uint64_t e = l.flags & kEdgeFlags;
            return give(e == kEdgeFlags                       ? "both\n"
                        : e == GPIO_V2_LINE_FLAG_EDGE_RISING  ? "rising\n"
                        : e == GPIO_V2_LINE_FLAG_EDGE_FALLING ? "falling\n"
                                                              : "none\n");
        }
        default:
            return -EIO;
    }
}

// Takes a copy of the line's flags, checks the text, writes the pin without the chip's lock, and
// stores the new flags last. Bad text is refused before the pin is touched. Returns 0 or a
// positive errno value.
int sysfs_store(unsigned pin, SysfsAttr a, const char* in, std::size_t len) noexcept {
    long n = 0;
    if (a == SysfsAttr::export_pin || a == SysfsAttr::unexport_pin) {
        // The numbers are the chip's base (0) plus the line's offset.
        if (!parse_long(in, len, n) || n < 0 || n >= static_cast<long>(gpiochip_lines())) return EINVAL;
        return a == SysfsAttr::export_pin ? sysfs_export(static_cast<unsigned>(n))
                                          : sysfs_unexport(static_cast<unsigned>(n));
    }
    Chip& c = chip();
    std::uint64_t flags = 0;
    {
        std::lock_guard<std::mutex> g(c.mu);
        const Request* r = sysfs_request(c, pin);
        if (r == nullptr) return ENODEV;
        flags = r->lines.front().flags;
    }
    const bool out = (flags & GPIO_V2_LINE_FLAG_OUTPUT) != 0;
    const bool low = (flags & GPIO_V2_LINE_FLAG_ACTIVE_LOW) != 0;
    std::uint64_t next = flags;
    switch (a) {
        case SysfsAttr::value:
            if (!out) return EPERM;
            if (!parse_long(in, len, n)) return EINVAL;
            // Any non-zero number is logical 1. On an active-low line "1" gives true != true, so
            // the pin goes low.
            set_level(pin, (n != 0) != low);
            return 0;
        case SysfsAttr::direction: {
            const bool high = same_word(in, len, "high");
            const bool to_out = high || same_word(in, len, "low") || same_word(in, len, "out");
            // "out" passes as "low": `high` stays false for both, so the line starts at raw 0.
            if (!to_out && !same_word(in, len, "in")) return EINVAL;
            if (to_out && (flags & kEdgeFlags) != 0) return EIO;  // the line is an interrupt's
            if (to_out) {
                set_level(pin, high);  // "high" and "low" are levels, whatever active_low says
                set_function(pin, gpio::kFselOutput);
            } else {
                set_function(pin, gpio::kFselInput);
            }
            next = (flags & ~kDirectionFlags) | (to_out ? GPIO_V2_LINE_FLAG_OUTPUT : GPIO_V2_LINE_FLAG_INPUT);
            break;
        }
        case SysfsAttr::edge: {
            std::uint64_t e = 0;
            if (same_word(in, len, "rising"))
                e = GPIO_V2_LINE_FLAG_EDGE_RISING;
            else if (same_word(in, len, "falling"))
                e = GPIO_V2_LINE_FLAG_EDGE_FALLING;
            else if (same_word(in, len, "both"))
                e = kEdgeFlags;
            else if (!same_word(in, len, "none"))
                return EINVAL;
            if (e != 0 && out) return EIO;  // an output cannot be an interrupt
            // Arming an edge is only a matter of flags: on_level looks at them at the next change,
            // and no register is involved.
            next = (flags & ~kEdgeFlags) | e;
            break;
        }
        case SysfsAttr::active_low:
            if (!parse_long(in, len, n)) return EINVAL;
            // Changes only how the level is read from now on; an output's pin is not rewritten, so
            // its logical value flips.
            next = n != 0 ? flags | GPIO_V2_LINE_FLAG_ACTIVE_LOW : flags & ~GPIO_V2_LINE_FLAG_ACTIVE_LOW;
            break;
        default:
            return EIO;  // read-only attributes
    }
    std::lock_guard<std::mutex> g(c.mu);
    // Looked up again because the lock was released for the pin writes, and the line may have been
    // unexported since.
    Request* r = sysfs_request(c, pin);
    if (r == nullptr) return ENODEV;
    r->lines.front().flags = next;
    return 0;
}

// Adds or removes a socket that emit() notifies. The sockets belong to the caller. If the line is
// no longer exported there is nothing to remove, because its list went with it.
void sysfs_watch(unsigned pin, int fd, bool watch) noexcept {
    Chip& c = chip();
    std::lock_guard<std::mutex> g(c.mu);
    Request* r = sysfs_request(c, pin);
    if (r == nullptr) return;
    auto& w = r->watchers;
    if (watch) {
        w.push_back(fd);
    } else {
        // Removes each entry equal to fd, so one call undoes repeated additions of the same
        // socket.
        w.erase(std::remove(w.begin(), w.end(), fd), w.end());
    }
}

}  // namespace sorvel_sim
