// SPDX-License-Identifier: MIT
// The bus log and the sleep log, and the printed form of a bus access.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <ostream>

#include "base/safe_text.hpp"
#include "core/soc_impl.hpp"

namespace sorvel_sim {

namespace {

// Lays out one access as a single line ending in a newline. With own left at 0 no pid is printed;
// otherwise an entry whose pid is 0 is shown under own, so each line names a process.
void format_line(SafeText& t, const BusAccess& a, std::int32_t own = 0) {
    const char* reg = soc().device(a.block).register_name(a.word);
    t.dec(a.time, 12).str(" ns  ").field(block_name(a.block), 5);
    // Registers are logged by word index but printed as byte offsets: word 7 appears as offset
    // 0x1c.
    t.str("+").hex(a.word * 4u, 3).ch(' ').field(reg, 10).ch(' ');
    t.ch(a.dir == Dir::write ? 'W' : 'R').ch(' ').hex(a.value, 8);
    if (a.origin == Origin::kernel) t.str(" kernel");
    if (own != 0) t.str(" pid ").dec(static_cast<std::uint64_t>(a.pid != 0 ? a.pid : own));
    t.ch('\n');
}

}  // namespace

std::string format_access(const BusAccess& a) {
    SafeText t;
    format_line(t, a);
    return std::string(t.data(), t.size() - 1);  // without the newline
}
std::ostream& operator<<(std::ostream& os, Block b) { return os << block_name(b); }
std::ostream& operator<<(std::ostream& os, const BusAccess& a) { return os << format_access(a); }
// Access has no time, origin or pid, so format_line cannot serve it. The columns from the block
// name to the value repeat those of format_line and have to be changed together with them.
std::ostream& operator<<(std::ostream& os, const Access& a) {
    SafeText t;
    t.field(block_name(a.block), 5).str("+").hex(a.word * 4u, 3).ch(' ');
    t.field(soc().device(a.block).register_name(a.word), 10).ch(' ');
    t.ch(a.dir == Dir::write ? 'W' : 'R').ch(' ').hex(a.value, 8);
    return os << std::string_view(t.data(), t.size());
}

// ---- bus log --------------------------------------------------------------------------------

struct BusLog::Packed {
    Time time;
    std::uint32_t value;
    std::uint16_t word;
    std::uint8_t block;
    std::uint8_t dir;  // the Dir, with kKernelBit for a kernel driver's access
    std::int32_t pid;  // BusAccess::pid
};

// Shares a byte with the Dir, so Dir values must stay below 0x80. A kernel access with Dir value 1
// is stored as 0x81, and unpack() splits that back into 1 and Origin::kernel.
constexpr std::uint8_t kKernelBit = 0x80;

BusAccess unpack(const BusLog::Packed& p);

BusLog::BusLog() : ring_("bus log") {}
BusLog::~BusLog() = default;

BusAccess unpack(const BusLog::Packed& p) {
    return BusAccess{static_cast<Block>(p.block),
                     p.word,
                     static_cast<Dir>(p.dir & ~kKernelBit),
                     p.value,
                     p.time,
                     (p.dir & kKernelBit) != 0 ? Origin::kernel : Origin::program,
                     p.pid};
}

// Takes no lock itself, while clear() and entries() hold the bus lock around the same total_ and
// ring_, so callers must keep pushes from overlapping them.
void BusLog::push(Block b, std::uint32_t word, Dir dir, std::uint32_t value, Time t, Origin origin,
                  std::int32_t pid) noexcept {
    const auto d = static_cast<std::uint8_t>(static_cast<std::uint8_t>(dir) |
                                             (origin == Origin::kernel ? kKernelBit : 0));
    ring_[total_] = Packed{t, value, static_cast<std::uint16_t>(word), static_cast<std::uint8_t>(b), d, pid};
    ++total_;
    // Loading first avoids a store on every later push once the flag is set. clear() does not
    // reset it.
    if (pid != 0 && !marked_.load(std::memory_order_relaxed)) marked_.store(true, std::memory_order_relaxed);
}

// total_ counts pushes since the last clear and does not stop at the capacity. If kCapacity were
// 1000, 1200 pushes would give size 1000 and dropped 200, and the kept entries would be numbers
// 200 to 1199.
std::size_t BusLog::size() const { return total_ < kCapacity ? total_ : kCapacity; }
std::uint64_t BusLog::total() const { return total_; }
std::uint64_t BusLog::dropped() const { return total_ - size(); }

void BusLog::clear() {
    BusGuard g(bus().lock);
    // The old entries stay in the ring but fall outside the range that readers compute from
    // total_.
    total_ = 0;
}

std::vector<BusAccess> BusLog::entries() const {
    BusGuard g(bus().lock);
    std::vector<BusAccess> out;
    out.reserve(size());
    for (std::uint64_t i = total_ - size(); i < total_; ++i) {
        out.push_back(unpack(ring_[i]));
    }
    return out;
}

std::vector<BusAccess> BusLog::entries(Block b) const {
    // The bus lock is held only inside entries(); the filtering works on the copy.
    std::vector<BusAccess> all = entries();
    std::erase_if(all, [b](const BusAccess& a) { return a.block != b; });
    return all;
}

std::vector<Access> BusLog::accesses() const {
    std::vector<Access> out;
    for (const BusAccess& a : entries()) out.push_back(Access{a.block, a.word, a.dir, a.value});
    return out;
}

std::vector<Access> BusLog::accesses(Block b) const {
    std::vector<Access> out;
    for (const BusAccess& a : entries(b)) out.push_back(Access{a.block, a.word, a.dir, a.value});
    return out;
}

void BusLog::print(int fd, std::size_t tail) const {
    SafeText t;
    std::uint64_t n = size() < tail ? size() : tail;
    // The notice appears only when everything retained is printed; a shorter tail leaves out older
    // lines anyway.
    if (dropped() != 0 && n == size()) {
        t.str("sorvel-sim: bus log overflowed, ").dec(dropped()).str(" oldest accesses dropped\n").flush(fd);
    }
    std::int32_t own = 0;  // unmarked
    if (marks_processes()) {
        own = own_pid_.load(std::memory_order_relaxed);
        // With no own pid recorded, the calling process stands in for entries that carry pid 0.
        if (own == 0) own = static_cast<std::int32_t>(::getpid());
    }
    for (std::uint64_t i = total_ - n; i < total_; ++i) {
        format_line(t, unpack(ring_[i]), own);
        t.flush(fd);
    }
}

// ---- sleep log ------------------------------------------------------------------------------

void SleepLog::push(const SleepRecord& r) noexcept {
    // Once the ring is full, this overwrites the oldest record.
    ring_[total_ % kCapacity] = r;
    ++total_;
}
std::size_t SleepLog::size() const { return total_ < kCapacity ? total_ : kCapacity; }
void SleepLog::clear() { total_ = 0; }
std::vector<SleepRecord> SleepLog::entries() const {
    BusGuard g(bus().lock);
    std::vector<SleepRecord> out;
    // Runs from oldest to newest by running number, and the modulo finds the slot push() used.
    for (std::uint64_t i = total_ - size(); i < total_; ++i) out.push_back(ring_[i % kCapacity]);
    return out;
}

}  // namespace sorvel_sim
