// SPDX-License-Identifier: MIT
// Internal state of the simulated SoC shared by the bus, the trap handler and the interposed
// system calls. Not part of the test API.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <iterator>
#include <optional>

#include "base/context.hpp"
#include "sorvel_sim/sim.hpp"

namespace sorvel_sim {

/// Spinlock for the bus. No thread ever holds it with signals deliverable: inside the trap handler
/// every signal is blocked (the handler's mask), and every other holder blocks them first
/// (BusGuard). So a signal handler of the program that touches a register, or sleeps, while its
/// thread was about to take the lock runs only after the lock is free again.
class BusLock {
  public:
    void lock() noexcept {
        while (flag_.test_and_set(std::memory_order_acquire)) {
        }
    }
    void unlock() noexcept { flag_.clear(std::memory_order_release); }

  private:
    std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};

/// The bus lock taken outside the trap handler: signals are blocked first.
class BusGuard {
  public:
    explicit BusGuard(BusLock& l) noexcept : l_(l) { l_.lock(); }
    ~BusGuard() { l_.unlock(); }
    BusGuard(const BusGuard&) = delete;
    BusGuard& operator=(const BusGuard&) = delete;

  private:
    SignalsBlocked blocked_;  // constructed before the lock is taken, released after
    BusLock& l_;
};

/// The bus lock taken inside the trap handler, where every signal is blocked already.
class HandlerBusGuard {
  public:
    explicit HandlerBusGuard(BusLock& l) noexcept : l_(l) { l_.lock(); }
    ~HandlerBusGuard() { l_.unlock(); }
    HandlerBusGuard(const HandlerBusGuard&) = delete;
    HandlerBusGuard& operator=(const HandlerBusGuard&) = delete;

  private:
    BusLock& l_;
};

/// The bus of the board another process of the run holds (core/shared_board.cpp): a process
/// whose board lives elsewhere sends every access there, and takes over the board when that
/// process is gone. Called as SocState::read and write are (the trap, the fast path, a driver).
struct RemoteBus {
    std::uint32_t (*read)(Block b, std::uint32_t word, Origin origin) noexcept;
    void (*write)(Block b, std::uint32_t word, std::uint32_t value, Origin origin) noexcept;
    /// The interrupt controller's look at a status register (no access logged), with the pin
    /// script's inputs due by now applied first.
    std::uint32_t (*peek)(Block b, std::uint32_t word) noexcept;
    /// Moves the board's clock to its next event, or to `deadline` if that comes first.
    void (*advance_to_event)(Time deadline) noexcept;
};

struct SocState {
    ChangeLog changes;  // the GPIO's level changes (made before the model that appends to it)
    GpioModel gpio{&changes};
    PwmModel pwm;
    ClockManagerModel clk;
    PadsModel pads;
    Spi0Model spi0;
    PlainRegisters bsc0;
    Bsc1Model bsc1;
    SysTimerModel st;

    Device* models[kBlockCount];
    std::atomic<Device*> active[kBlockCount];

    BusLock lock;
    BusLog log;
    SleepLog sleeps;

    std::atomic<Time> load_cost{kDefaultLoadCost};
    std::atomic<Time> store_cost{kDefaultStoreCost};
    std::atomic<std::uint64_t> hang_bound{kDefaultHangBound};
    std::atomic<HangHandler> hang_handler{nullptr};

    // Hang guard, under `lock`: the last value read from every register, and the run of reads that
    // changed nothing.
    std::uint32_t last_read[kBlockCount][kBlockWords]{};
    bool seen[kBlockCount][kBlockWords]{};
    // Documented words the models lack, reported once each since the reset (under `lock`).
    bool reserved_reported[kBlockCount][kBlockWords]{};
    std::uint32_t reserved_access(Block b, const Device& d, std::uint32_t word, Time t) noexcept;
    std::uint64_t stalled_reads = 0;
    // The blocks whose program access while a kernel driver owns them has been reported.
    bool owned_access_reported[kBlockCount]{};
    // Event-driven time: jumps made to a model's next event while a poll saw nothing change
    // (only with fast waits; by default a poll spins through virtual time read by read).
    std::atomic<bool> fast_waits{false};
    std::atomic<std::uint64_t> time_jumps{0};
    Board board = Board::forty_pin;
    bool board_linux = true;
    bool booted = false;                    // Soc::set_booted()
    std::uint64_t core_clock_override = 0;  // --core-clock; 0: the board's
    void apply_board() noexcept;

    /// Set while the process's board lives in another process of the run (null: its own).
    std::atomic<const RemoteBus*> remote{nullptr};

    SocState();
    void reset();

    /// One 32-bit access through the bus: charges the access cost, calls the model, logs it and
    /// runs the hang guard, all in one scope of the bus lock. Called from the trap handler (every
    /// signal blocked) with nothing locked; the hang handler, if the guard fires, is called after
    /// the lock is released.
    /// A kernel driver's accesses (sim/kernel/) are logged as the kernel's; the program's own
    /// access to a block a kernel driver owns is reported once (a board diagnostic).
    std::uint32_t read(Block b, std::uint32_t word, Origin origin = Origin::program) noexcept {
        if (const RemoteBus* r = remote.load(std::memory_order_relaxed); r != nullptr) [[unlikely]]
            return r->read(b, word, origin);
        return local_read(b, word, origin, 0);
    }
    void write(Block b, std::uint32_t word, std::uint32_t value, Origin origin = Origin::program) noexcept {
        if (const RemoteBus* r = remote.load(std::memory_order_relaxed); r != nullptr) [[unlikely]]
            return r->write(b, word, value, origin);
        local_write(b, word, value, origin, 0);
    }
    /// The access on this process's own board, for process `pid` of the run (0: this one). A
    /// served access (pid != 0) leaves the run's end to its own process and returns a hang to it
    /// (`hung`) instead of acting on it here.
    std::uint32_t local_read(Block b, std::uint32_t word, Origin origin, std::int32_t pid,
                             bool* hung = nullptr) noexcept;
    void local_write(Block b, std::uint32_t word, std::uint32_t value, Origin origin,
                     std::int32_t pid) noexcept;

    /// Under the lock: the earliest event any block (or the pin script, or the run's end) has
    /// scheduled after `t`.
    [[nodiscard]] std::optional<Time> next_event_after(Time t) const noexcept { return next_event(t); }

  private:
    /// Under the lock: true if the guard fires (the report is printed and filled in).
    bool hang_check(Block b, std::uint32_t word, std::uint32_t value, HangReport& report) noexcept;
    /// Under the lock: reports the program's access to a block a kernel driver owns (once a block).
    void check_owner(Block b, std::uint32_t word, Origin origin, Time t) noexcept;
    /// Under the lock: the earliest event any block has scheduled after `t`.
    [[nodiscard]] std::optional<Time> next_event(Time t) const noexcept;
};

/// The one door from the core into the Soc's internals.
struct SocInternals {
    static SocState& of(Soc& s) noexcept { return *s.impl_; }
};
/// The bus of the process's SoC.
inline SocState& bus() noexcept { return SocInternals::of(soc()); }

/// Live block mappings, fake /dev/mem descriptors and injected faults. Kept apart from the Soc and
/// constant-initialised, so that the interposed calls can look at them at any time (also while the
/// Soc itself is being built, when its bus log maps memory) without building anything.
struct Registry {
    static constexpr int kMaxMappings = 64;
    static constexpr int kMaxFds = 32;
    struct Mapping {
        std::atomic<std::uintptr_t> addr;  // page address; 0 = free, 1 = being filled in
        std::atomic<std::uint8_t> block;
    };
    Mapping mappings[kMaxMappings];
    std::atomic<int> fake_fds[kMaxFds];  // descriptor + 1; 0 = free
    std::atomic<int> fail_open_err;
    std::atomic<int> fail_mmap_err[kBlockCount];
    // The device tree's soc/ranges file: the first-generation board's content unless a test or
    // the runner set another (ranges_custom), possibly none at all (ranges_len < 0).
    static constexpr int kMaxRangesBytes = 64;
    std::atomic<bool> ranges_custom;
    std::atomic<int> ranges_len;
    std::uint8_t ranges_bytes[kMaxRangesBytes];
    // The kernel beside the SoC (kernel.cpp): the driver on each controller (a KernelDriver),
    // and the directory that stands for /run's lock files (empty: none, lock_dir_len 0).
    std::atomic<std::uint8_t> kernel_drivers[std::size(kKernelControllers)];
    // Whether the driver's probe (pins, clock) has run: at the first open of one of its nodes.
    std::atomic<bool> kernel_probed[std::size(kKernelControllers)];
    // The 7-bit I2C addresses of bus 1 that a kernel driver's client holds (bit a of word a / 64).
    std::atomic<std::uint64_t> i2c_held[2];
    // The kernel predates the GPIO character device's uAPI v2 (Linux 5.10): its requests are EINVAL.
    std::atomic<bool> gpio_v1_only;
    static constexpr int kMaxLockDirBytes = 200;
    std::atomic<int> lock_dir_len;
    char lock_dir[kMaxLockDirBytes + 1];
    // The board the served files describe (Board + 1; 0: the default board), its peripheral base
    // (0: the first generation's) and the core clock the simulated /dev/vcio answers (0: 250 MHz).
    std::atomic<std::uint8_t> board_plus_one;
    std::atomic<std::uint32_t> peri_base;
    std::atomic<std::uint64_t> core_clock_hz;
    // Descriptors of the simulated /dev/vcio (descriptor + 1; 0 = free).
    static constexpr int kMaxMailboxFds = 8;
    std::atomic<int> mailbox_fds[kMaxMailboxFds];
    [[nodiscard]] const BoardProfile& board_profile() const noexcept {
        const std::uint8_t b = board_plus_one.load(std::memory_order_relaxed);
        return sorvel_sim::board_profile(b == 0 ? Board::forty_pin : static_cast<Board>(b - 1));
    }
    // Set once the process maps its first block. The runner's preload starts every process with
    // real sleeps (real_sleeps_before_mapping) until then, so a process that never maps a block
    // runs as it would without the simulator, and sets on_first_mapping to create its outputs.
    std::atomic<bool> any_mapped;
    std::atomic<bool> real_sleeps_before_mapping;
    std::atomic<void (*)()> on_first_mapping;
    // The runner's --duration: an access or sleep that would pass `deadline` moves the clock to it
    // and calls on_deadline (which ends the process) instead. ~0: none.
    std::atomic<Time> deadline;
    std::atomic<void (*)()> on_deadline;
    // Told when a kernel driver's transfer starts (true) and ends (false), at that virtual time:
    // the runner marks them in its value change dump. Null: no one listens.
    std::atomic<void (*)(Time, bool)> on_kernel_transfer;
    // Device inputs that change over time (the runner's pin script): before a register access at
    // or after next_input reaches its model, on_input(now) applies the changes due by then.
    std::atomic<Time> next_input;
    std::atomic<void (*)(Time)> on_input;

    bool add_mapping(std::uintptr_t addr, Block b) noexcept;
    /// Unregisters every mapping that overlaps [addr, addr + len).
    void remove_mappings(std::uintptr_t addr, std::size_t len) noexcept;
    /// The block whose page holds `addr`, and that page's address.
    bool find_mapping(std::uintptr_t addr, Block& b, std::uintptr_t& base) const noexcept {
        const std::uintptr_t page = addr & ~std::uintptr_t{kBlockWords * 4 - 1};
        if (page == 0) return false;  // what an unused slot holds
        for (const Mapping& m : mappings) {
            if (m.addr.load(std::memory_order_acquire) == page) {
                b = static_cast<Block>(m.block.load());
                base = page;
                return true;
            }
        }
        return false;
    }
    bool add_fake_fd(int fd) noexcept;
    bool is_fake_fd(int fd) const noexcept;
    void remove_fake_fd(int fd) noexcept;
    void clear_faults() noexcept;
    /// No kernel driver on any controller, no lock directory.
    void clear_kernel() noexcept;
};
extern Registry registry;

/// A file of the kernel's that the simulated board serves in place of the machine's: a
/// controller's uevent file, a device node of a controller's kernel driver, a lock file in /run.
/// Returns true with the open's result in `result` (a descriptor, or -1 with errno set); false for
/// any other path.
bool open_kernel_file(const char* path, int flags, mode_t mode, int& result) noexcept;

/// advance(dt) for the bus, which holds its lock (base/clock.cpp): no locked instruction.
void advance_under_bus_lock(Time dt) noexcept;

/// Before time moves on by `dt`: at the deadline, the clock stops there and the process ends.
inline void check_deadline(Time dt) noexcept {
    void (*end)() = registry.on_deadline.load(std::memory_order_relaxed);
    if (end == nullptr || real_time()) return;
    const Time limit = registry.deadline.load(std::memory_order_relaxed);
    const Time t = now();
    if (t >= limit || dt >= limit - t) {
        set_now(limit);
        preserve_program_vectors();  // the runner's code (base/context.hpp)
        end();
    }
}

/// Called under the bus lock with the time of the access about to reach its model.
inline void apply_due_inputs(Time t) noexcept {
    void (*apply)(Time) = registry.on_input.load(std::memory_order_relaxed);
    if (apply != nullptr && t >= registry.next_input.load(std::memory_order_relaxed)) {
        preserve_program_vectors();  // the runner's code (base/context.hpp)
        apply(t);
    }
}

/// Installs the SIGSEGV handler once (the first block mapping does it, after any sanitizer's init).
void install_trap_handler() noexcept;
/// Whether the trap is the kernel's SIGSEGV action now.
[[nodiscard]] bool trap_installed() noexcept;
/// The program's SIGSEGV action, which the trap passes foreign faults to: reads it into `old` and
/// replaces it with `act` (either may be null). The kernel's action stays the trap.
void set_program_segv_action(const struct sigaction* act, struct sigaction* old) noexcept;
/// The system's sigaction (the next definition after the interposed one).
int system_sigaction(int sig, const struct sigaction* act, struct sigaction* old) noexcept;

}  // namespace sorvel_sim
