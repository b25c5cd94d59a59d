// SPDX-License-Identifier: MIT
// The simulated SoC object: its models, logs, settings and injected faults.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sorvel_sim/block.hpp"
#include "sorvel_sim/board.hpp"
#include "sorvel_sim/change_log.hpp"
#include "sorvel_sim/clock.hpp"
#include "sorvel_sim/device.hpp"
#include "sorvel_sim/diagnostics.hpp"
#include "sorvel_sim/kernel.hpp"
#include "sorvel_sim/logs.hpp"
#include "sorvel_sim/models/bsc.hpp"
#include "sorvel_sim/models/clock_manager.hpp"
#include "sorvel_sim/models/gpio.hpp"
#include "sorvel_sim/models/pads.hpp"
#include "sorvel_sim/models/plain.hpp"
#include "sorvel_sim/models/pwm.hpp"
#include "sorvel_sim/models/spi.hpp"
#include "sorvel_sim/models/systimer.hpp"

namespace sorvel_sim {

/// The SoC's internal state: the bus, the models, the logs (defined in the simulator's core).
struct SocState;

/// What the hang guard saw when it fired.
struct HangReport {
    Block block;  ///< the register polled last
    std::uint32_t word;
    std::uint32_t value;  ///< the value it kept returning
    std::uint64_t reads;  ///< reads without progress
    Time time;
};

/// Called from the trap handler when the hang guard fires (after the report is printed). It runs in
/// signal context: write(2), _exit, abort are fine; stdio and allocation are not. If it returns, the
/// stalled read completes and the guard starts counting again.
using HangHandler = void (*)(const HangReport&);

/// Exit status of a process stopped by the hang guard.
constexpr int kHangExitStatus = 124;
/// Virtual time a register load and a register store cost by default: estimates of the
/// first-generation board's (a store is posted to the bus and costs the core little; a load waits
/// for the peripheral's answer across the bus bridge). Estimates, not measurements.
constexpr Time kDefaultLoadCost = 100;
constexpr Time kDefaultStoreCost = 25;
constexpr std::uint64_t kDefaultHangBound = 100000;

class Soc {
  public:
    Soc();
    ~Soc();
    Soc(const Soc&) = delete;
    Soc& operator=(const Soc&) = delete;

    /// The block models (their public methods are the test back door).
    GpioModel& gpio();
    /// The GPIO pins' level changes on their way to the listeners (the log the GPIO model appends to).
    ChangeLog& changes();
    PadsModel& pads();
    SysTimerModel& st();
    ClockManagerModel& clk();
    PwmModel& pwm();
    PlainRegisters& bsc0();
    Spi0Model& spi0();
    Bsc1Model& bsc1();

    /// The Device that answers the block's accesses (its model, or a test's replacement).
    Device& device(Block b);
    /// Puts `d` in place of the block's model (the caller keeps ownership and keeps it alive while
    /// installed); nullptr puts the built-in model back. reset() also puts the models back.
    void set_device(Block b, Device* d);

    /// Power-on state: every model's setup cleared and the model reset (Device::clear_setup(),
    /// Device::reset()), clock at 0 in virtual mode, logs and diagnostics cleared, faults cleared,
    /// access cost, hang bound and hang handler back to their defaults, replaced devices removed.
    /// Attached SPI/I2C peripherals stay attached. Live mappings stay mapped.
    void reset();

    BusLog& bus_log();
    /// Guest errors the models reported (the process's one channel; reset() clears it).
    Diagnostics& diagnostics();
    SleepLog& sleep_log();

    /// Virtual time charged per register access before the model sees it: one cost for loads
    /// and stores alike, or one each (default 100 ns per load, 25 ns per store).
    void set_access_cost(Time ns);
    void set_access_cost(Time load_ns, Time store_ns);
    [[nodiscard]] Time load_cost() const;
    [[nodiscard]] Time store_cost() const;

    /// Reads without progress before the hang guard fires (default 100000; 0 disables it).
    void set_hang_bound(std::uint64_t reads);
    [[nodiscard]] std::uint64_t hang_bound() const;
    /// nullptr: print the report and _exit(kHangExitStatus) (the default).
    void set_hang_handler(HangHandler h);
    /// Times virtual time jumped to a block's next event because a poll kept reading the same
    /// values (since reset()).
    [[nodiscard]] std::uint64_t time_jumps() const;
    /// Fast waits (off by default and after reset()): a poll that keeps reading the same values
    /// jumps to the next scheduled event after 1000 reads, each jump reported as a `fast-wait`
    /// diagnostic. A loop that counts its polls then ends after fewer than on a board; off, every
    /// read costs its access time, so a loop's iterations match the time it waits.
    void set_fast_waits(bool on);
    [[nodiscard]] bool fast_waits() const;

    /// The board around the SoC (default the 40-pin board, the B+, running Linux): its profile
    /// (board.hpp: peripheral base, served device tree, /proc/cpuinfo and /dev/vcio, GPIO count,
    /// pull registers, oscillator, core clock, pull-ups), and whether collisions with the kernel and
    /// the GPU are warned. reset() restores the default.
    void set_board(Board b, bool runs_linux = true);
    /// The board as Raspberry Pi OS leaves it when a program starts (the runner's default): the
    /// system's pins in their alternate functions (board.hpp: booted_pins(); taking a vital one is a
    /// board diagnostic). The system timer still counts from 0 at the start, the origin of the pin
    /// script and the dump. Off (the test API's default, and the runner's --bare-chip): the bare
    /// chip's power-on state. Call after set_board(); reset() returns to the bare chip.
    void set_booted(bool on);
    [[nodiscard]] bool booted() const;
    /// Join GPIO pins a and b by a wire (GpioModel::add_wire: the runner's --wire A,B). Throws
    /// std::invalid_argument for the same pin twice, a pin out of the board's range, a pin on a wire.
    void wire(unsigned a, unsigned b);
    [[nodiscard]] Board board() const;
    [[nodiscard]] bool board_runs_linux() const;
    /// The core clock in Hz that SPI0 and BSC1 divide and /dev/vcio reports, instead of the
    /// board's (the firmware's core_freq); 0 puts the board's back. reset() and set_board() keep it
    /// until reset().
    void set_core_clock(std::uint64_t hz);
    /// The core clock in effect.
    [[nodiscard]] std::uint64_t core_clock() const;

    /// The fast path: an instruction the trap served is patched into a jump to a trampoline that
    /// calls the bus directly (see the simulator's README). On by default; the environment variable
    /// SORVEL_SIM_NO_PATCH=1 (the runner's --no-patch) makes off the default. Off takes every patch
    /// out again, so each access traps as before. reset() restores the default.
    void set_patching(bool on);
    [[nodiscard]] bool patching() const;
    /// Number of instructions patched now.
    [[nodiscard]] int patched_sites() const;

    /// Fault injection. open("/dev/mem") fails with `err` (0: no fault).
    void fail_open(int err);
    /// mmap of block `b` fails with `err` (0: no fault).
    void fail_mmap(Block b, int err);
    void clear_faults();

    /// The device tree's "soc/ranges" file, served at /sys/firmware/devicetree/base/soc/ranges and
    /// /proc/device-tree/soc/ranges the way /dev/mem is (the machine's own file is never read).
    /// By default it holds the board profile's (the first generation's: kFirstGenSocRanges); nullopt
    /// makes the file missing (ENOENT). At most 64 bytes. clear_faults() and reset() restore the
    /// default.
    void set_soc_ranges(const std::optional<std::vector<std::uint8_t>>& bytes);

    /// The kernel's driver on a controller (kernel.hpp): none (its dtparam off, the default, as on
    /// a fresh system), bound (dtparam on: the platform device's uevent names the driver, its
    /// device nodes exist) or unbound (the device without a driver). reset() restores none.
    void set_kernel_driver(KernelController c, KernelDriver d);
    [[nodiscard]] KernelDriver kernel_driver(KernelController c) const;

    /// A kernel driver's client holds the 7-bit address `addr` on bus 1 (as a dtoverlay such as
    /// i2c-rtc binds one): i2c-dev's I2C_SLAVE refuses it with EBUSY (i2cdetect shows "UU"),
    /// I2C_SLAVE_FORCE takes it. reset() frees every address.
    void set_i2c_held(std::uint8_t addr, bool held);
    [[nodiscard]] bool i2c_held(std::uint8_t addr) const;

    /// Whether the kernel serves the GPIO character device's uAPI v2 (Linux 5.10 and later; the
    /// default). Off, it is an older kernel's: the v2 requests (line info, line info watch, line
    /// request) are EINVAL, as Linux 5.4 answers a request it does not know, and v1 is served as
    /// before. reset() restores v2.
    void set_gpio_uapi_v2(bool served);
    [[nodiscard]] bool gpio_uapi_v2() const;

    /// Where the lock files that programs open in /run (/run/sorvel-spi0.lock, ...) are: the same
    /// names in `dir`, so that the processes of one run share them (the runner gives its run's
    /// directory). Empty (the default): each open of a lock file gets a file of its own, which no
    /// other open shares. At most 200 bytes. reset() restores the default.
    void set_lock_directory(const std::string& dir);

    /// Number of live mappings of the block (0 after the library released it).
    [[nodiscard]] int mappings(Block b) const;
    /// Number of /dev/mem descriptors open now.
    [[nodiscard]] int open_descriptors() const;

  private:
    friend struct SocInternals;  // the simulator's core reaches its state through it
    std::unique_ptr<SocState> impl_;
};

/// Big-endian 32-bit cells, as device-tree properties hold them.
std::vector<std::uint8_t> soc_ranges_cells(std::initializer_list<std::uint32_t> cells);

/// The first-generation board's soc/ranges: bus 0x7E000000 at physical 0x20000000, 32 MiB.
inline constexpr std::uint32_t kFirstGenSocRanges[] = {0x7E000000, 0x20000000, 0x02000000};

/// The simulated SoC of this process (created on first use, never destroyed, so that accesses made
/// by other exit-time code still find it).
Soc& soc();

}  // namespace sorvel_sim
