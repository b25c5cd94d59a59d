// SPDX-License-Identifier: MIT
// The simulated SoC: the test API.
//
// A process that links `sorvel_sim` (or runs under the `sorvel-sim` runner) gets a simulated SoC
// in place of /dev/mem: opening "/dev/mem" yields a descriptor of its own, mapping one of the eight
// peripheral blocks from it yields an inaccessible page, and every 32-bit load or store the program
// makes there traps, is decoded, and becomes one read() or write() of the block's model, logged on
// the bus with its virtual time. `soc()` is the single instance; its models' public methods are the
// back door through which a test drives pins, attaches SPI and I2C devices and injects faults.
//
// A typical test:
//
//     TEST(Gpio, SetDrivesThePin) {
//         sorvel_sim::soc().reset();
//         ASSERT_EQ(sorvel_init(), 1);
//         sorvel_gpio_set(17);
//         EXPECT_EQ(sorvel_sim::soc().bus_log().accesses(sorvel_sim::Block::gpio),
//                   (std::vector<sorvel_sim::Access>{{Block::gpio, 7, Dir::write, 1u << 17},
//                                                    {Block::gpio, 7, Dir::write, 1u << 17}}));
//         sorvel_close();
//     }
//
// Thread safety: bus accesses from any thread are serialised by the bus; the configuration calls
// (reset, set_*, fail_*) are meant for the test's own thread while no other thread touches a block.
#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/bsc.hpp"
#include "models/gpio.hpp"
#include "models/i2c_devices.hpp"
#include "models/pads.hpp"
#include "models/plain.hpp"
#include "models/pwm.hpp"
#include "models/spi.hpp"
#include "models/spi_devices.hpp"
#include "models/systimer.hpp"
#include "sorvel_sim/clock.hpp"
#include "sorvel_sim/device.hpp"

namespace sorvel_sim {

/// The eight register blocks, in the library's init order.
enum class Block : std::uint8_t { gpio, pwm, clk, pads, spi0, bsc0, bsc1, st };
constexpr std::size_t kBlockCount = 8;
/// Every block, in init order (for loops over the table).
constexpr Block kAllBlocks[kBlockCount] = {Block::gpio, Block::pwm,  Block::clk,  Block::pads,
                                           Block::spi0, Block::bsc0, Block::bsc1, Block::st};

/// "gpio", "pwm", ... as the library names the block in its messages.
[[nodiscard]] const char* block_name(Block b);
/// The block's physical base, the /dev/mem offset the library maps it from (0x20200000 for gpio).
[[nodiscard]] std::uint32_t block_phys_base(Block b);
/// The block with this name, if any.
[[nodiscard]] std::optional<Block> block_by_name(std::string_view name);

enum class Dir : std::uint8_t { read, write };

/// One bus access as the bus log holds it.
struct BusAccess {
    Block block;
    std::uint32_t word;  ///< word offset in the block (byte offset / 4)
    Dir dir;
    std::uint32_t value;  ///< the value loaded or stored
    Time time;            ///< virtual time of the access (after its cost was charged)
    friend bool operator==(const BusAccess&, const BusAccess&) = default;
};

/// A bus access without its time: what most tests compare against.
struct Access {
    Block block;
    std::uint32_t word;
    Dir dir;
    std::uint32_t value;
    friend bool operator==(const Access&, const Access&) = default;
};

/// One line of the printed bus log: "   12000 ns  gpio  +0x01c GPSET0      W 0x00020000".
[[nodiscard]] std::string format_access(const BusAccess& a);
std::ostream& operator<<(std::ostream& os, const BusAccess& a);
std::ostream& operator<<(std::ostream& os, const Access& a);
std::ostream& operator<<(std::ostream& os, Block b);

/// The bus log: every access in program order, a preallocated ring of kCapacity entries. When it
/// is full the oldest entries are overwritten and counted in dropped().
class BusLog {
  public:
    static constexpr std::size_t kCapacity = std::size_t{1} << 22;

    BusLog();
    ~BusLog();
    BusLog(const BusLog&) = delete;
    BusLog& operator=(const BusLog&) = delete;

    /// The entries still held, oldest first; with a block, only that block's.
    [[nodiscard]] std::vector<BusAccess> entries() const;
    [[nodiscard]] std::vector<BusAccess> entries(Block b) const;
    /// The same without times.
    [[nodiscard]] std::vector<Access> accesses() const;
    [[nodiscard]] std::vector<Access> accesses(Block b) const;
    /// Entries held now (at most kCapacity).
    [[nodiscard]] std::size_t size() const;
    /// Accesses logged since the last clear(), held or not.
    [[nodiscard]] std::uint64_t total() const;
    /// Accesses overwritten because the ring was full.
    [[nodiscard]] std::uint64_t dropped() const;
    void clear();
    /// Writes the log (or its last `tail` entries) to a descriptor, one format_access() line each,
    /// with write(2) only, so it may be called from the trap handler.
    void print(int fd, std::size_t tail = kCapacity) const;

    /// Appends one entry (bus internal; the caller holds the bus lock).
    void push(Block b, std::uint32_t word, Dir dir, std::uint32_t value, Time t) noexcept;

  private:
    struct Packed;
    Packed* ring_;
    std::uint64_t total_ = 0;
};

/// One intercepted sleep call.
struct SleepRecord {
    enum class Call : std::uint8_t { nanosleep, clock_nanosleep, usleep, sleep };
    Call call;
    timespec request;  ///< as requested (usleep and sleep converted)
    Time at;           ///< virtual time when the call was made
    int result;        ///< 0, or the errno value the call reported (EINVAL for a bad request)
};

/// The sleep log: every nanosleep/clock_nanosleep/usleep/sleep call, a preallocated ring.
class SleepLog {
  public:
    static constexpr std::size_t kCapacity = std::size_t{1} << 14;
    [[nodiscard]] std::vector<SleepRecord> entries() const;
    [[nodiscard]] std::size_t size() const;
    [[nodiscard]] std::uint64_t total() const { return total_; }
    void clear();
    void push(const SleepRecord& r) noexcept;

  private:
    SleepRecord ring_[kCapacity]{};
    std::uint64_t total_ = 0;
};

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
constexpr Time kDefaultAccessCost = 1000;
constexpr std::uint64_t kDefaultHangBound = 100000;

class Soc {
  public:
    Soc();
    ~Soc();
    Soc(const Soc&) = delete;
    Soc& operator=(const Soc&) = delete;

    /// The block models (their public methods are the test back door).
    GpioModel& gpio();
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

    /// Power-on state: every model reset, clock at 0 in virtual mode, logs cleared, faults cleared,
    /// access cost, hang bound and hang handler back to their defaults, replaced devices removed.
    /// Attached SPI/I2C peripherals stay attached. Live mappings stay mapped.
    void reset();

    BusLog& bus_log();
    SleepLog& sleep_log();

    /// Virtual time charged per register access before the model sees it (default 1000 ns).
    void set_access_cost(Time ns);
    [[nodiscard]] Time access_cost() const;

    /// Reads without progress before the hang guard fires (default 100000; 0 disables it).
    void set_hang_bound(std::uint64_t reads);
    [[nodiscard]] std::uint64_t hang_bound() const;
    /// nullptr: print the report and _exit(kHangExitStatus) (the default).
    void set_hang_handler(HangHandler h);

    /// Fault injection. open("/dev/mem") fails with `err` (0: no fault).
    void fail_open(int err);
    /// mmap of block `b` fails with `err` (0: no fault).
    void fail_mmap(Block b, int err);
    void clear_faults();

    /// The device tree's "soc/ranges" file, served at /sys/firmware/devicetree/base/soc/ranges and
    /// /proc/device-tree/soc/ranges the way /dev/mem is (the machine's own file is never read).
    /// By default it holds the first-generation board's first entry (kFirstGenSocRanges); nullopt
    /// makes the file missing (ENOENT). At most 64 bytes. clear_faults() and reset() restore the
    /// default.
    void set_soc_ranges(const std::optional<std::vector<std::uint8_t>>& bytes);

    /// Number of live mappings of the block (0 after the library released it).
    [[nodiscard]] int mappings(Block b) const;
    /// Number of /dev/mem descriptors open now.
    [[nodiscard]] int open_descriptors() const;

    struct Impl;
    /// Simulator internals (the bus, the trap handler and the interposed calls use it).
    Impl& impl() { return *impl_; }

  private:
    std::unique_ptr<Impl> impl_;
};

/// Big-endian 32-bit cells, as device-tree properties hold them.
std::vector<std::uint8_t> soc_ranges_cells(std::initializer_list<std::uint32_t> cells);

/// The first-generation board's soc/ranges: bus 0x7E000000 at physical 0x20000000, 32 MiB.
inline constexpr std::uint32_t kFirstGenSocRanges[] = {0x7E000000, 0x20000000, 0x02000000};

/// The simulated SoC of this process (created on first use, never destroyed, so that accesses made
/// by other exit-time code still find it).
Soc& soc();

}  // namespace sorvel_sim
