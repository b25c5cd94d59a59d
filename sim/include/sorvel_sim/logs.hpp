// SPDX-License-Identifier: MIT
// The bus log (every register access) and the sleep log (every interposed sleep).
#pragma once

#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "sorvel_sim/block.hpp"
#include "sorvel_sim/device.hpp"
#include "sorvel_sim/reserved_ring.hpp"

namespace sorvel_sim {

/// Who made a bus access: the program, or a kernel driver of the simulated board (the I2C and
/// SPI drivers behind /dev/i2c-1 and /dev/spidev0.*).
enum class Origin : std::uint8_t { program, kernel };

/// One bus access as the bus log holds it.
struct BusAccess {
    Block block;
    std::uint32_t word;  ///< word offset in the block (byte offset / 4)
    Dir dir;
    std::uint32_t value;  ///< the value loaded or stored
    Time time;            ///< virtual time of the access (after its cost was charged)
    Origin origin = Origin::program;
    /// The process of the run that made it, when another process holds the board and served it
    /// (sorvel-sim runs every process of a run on one board); 0 for the holder's own accesses.
    std::int32_t pid = 0;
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

/// One line of the printed bus log: "   12000 ns  gpio  +0x01c GPSET0      W 0x00020000", with
/// " kernel" after it for a kernel driver's access, and " pid N" (the process that made it) in a
/// log whose board served more than one process.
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
    /// with write(2) only, so it may be called from the trap handler. Once another process's
    /// access is logged (or mark_processes() was called), every line carries its process.
    void print(int fd, std::size_t tail = kCapacity) const;
    /// Marks every printed line with its process from now on (the board is shared); `own` is the
    /// process of the entries logged as this process's own (0: this one).
    void mark_processes(std::int32_t own = 0) noexcept {
        if (own != 0) own_pid_.store(own, std::memory_order_relaxed);
        marked_.store(true, std::memory_order_relaxed);
    }
    [[nodiscard]] bool marks_processes() const noexcept { return marked_.load(std::memory_order_relaxed); }

    /// Appends one entry (bus internal; the caller holds the bus lock); `pid` as in BusAccess.
    void push(Block b, std::uint32_t word, Dir dir, std::uint32_t value, Time t,
              Origin origin = Origin::program, std::int32_t pid = 0) noexcept;

    /// An entry as the ring holds it (logs.cpp).
    struct Packed;

  private:
    ReservedRing<Packed, kCapacity> ring_;  // made in logs.cpp, where Packed is complete
    std::uint64_t total_ = 0;
    std::atomic<bool> marked_{false};
    std::atomic<std::int32_t> own_pid_{0};
};

/// One intercepted sleep call.
struct SleepRecord {
    enum class Call : std::uint8_t { nanosleep, clock_nanosleep, usleep, sleep, select };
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

}  // namespace sorvel_sim
