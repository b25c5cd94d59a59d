// SPDX-License-Identifier: MIT
// The simulated bus: the block table, the bus log, the hang guard and the Soc object.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <ostream>
#include <stdexcept>

#include "core/safe_text.hpp"
#include "core/soc_impl.hpp"

namespace sorvel_sim {
namespace {

constexpr std::size_t index(Block b) { return static_cast<std::size_t>(b); }

void format_line(SafeText& t, const BusAccess& a) {
    const char* reg = soc().device(a.block).register_name(a.word);
    t.dec(a.time, 12).str(" ns  ").field(block_name(a.block), 5);
    t.str("+").hex(a.word * 4u, 3).ch(' ').field(reg, 10).ch(' ');
    t.ch(a.dir == Dir::write ? 'W' : 'R').ch(' ').hex(a.value, 8).ch('\n');
}

}  // namespace

std::string format_access(const BusAccess& a) {
    SafeText t;
    format_line(t, a);
    return std::string(t.data(), t.size() - 1);  // without the newline
}
std::ostream& operator<<(std::ostream& os, Block b) { return os << block_name(b); }
std::ostream& operator<<(std::ostream& os, const BusAccess& a) { return os << format_access(a); }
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
    std::uint8_t dir;
};

BusLog::BusLog() {
    // Reserved, not committed: pages are only touched as the log fills.
    void* p = ::mmap(nullptr, kCapacity * sizeof(Packed), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        static const char msg[] = "sorvel-sim: cannot reserve the bus log\n";
        (void)!::write(2, msg, sizeof msg - 1);
        std::abort();
    }
    ring_ = static_cast<Packed*>(p);
}

BusLog::~BusLog() { ::munmap(ring_, kCapacity * sizeof(Packed)); }

void BusLog::push(Block b, std::uint32_t word, Dir dir, std::uint32_t value, Time t) noexcept {
    ring_[total_ % kCapacity] = Packed{t, value, static_cast<std::uint16_t>(word),
                                       static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(dir)};
    ++total_;
}

std::size_t BusLog::size() const { return total_ < kCapacity ? total_ : kCapacity; }
std::uint64_t BusLog::total() const { return total_; }
std::uint64_t BusLog::dropped() const { return total_ - size(); }

void BusLog::clear() {
    BusGuard g(soc().impl().lock);
    total_ = 0;
}

std::vector<BusAccess> BusLog::entries() const {
    BusGuard g(soc().impl().lock);
    std::vector<BusAccess> out;
    out.reserve(size());
    for (std::uint64_t i = total_ - size(); i < total_; ++i) {
        const Packed& p = ring_[i % kCapacity];
        out.push_back(
            BusAccess{static_cast<Block>(p.block), p.word, static_cast<Dir>(p.dir), p.value, p.time});
    }
    return out;
}

std::vector<BusAccess> BusLog::entries(Block b) const {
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
    if (dropped() != 0 && n == size()) {
        t.str("sorvel-sim: bus log overflowed, ").dec(dropped()).str(" oldest accesses dropped\n").flush(fd);
    }
    for (std::uint64_t i = total_ - n; i < total_; ++i) {
        const Packed& p = ring_[i % kCapacity];
        format_line(t,
                    BusAccess{static_cast<Block>(p.block), p.word, static_cast<Dir>(p.dir), p.value, p.time});
        t.flush(fd);
    }
}

// ---- sleep log ------------------------------------------------------------------------------

void SleepLog::push(const SleepRecord& r) noexcept {
    ring_[total_ % kCapacity] = r;
    ++total_;
}
std::size_t SleepLog::size() const { return total_ < kCapacity ? total_ : kCapacity; }
void SleepLog::clear() { total_ = 0; }
std::vector<SleepRecord> SleepLog::entries() const {
    std::vector<SleepRecord> out;
    for (std::uint64_t i = total_ - size(); i < total_; ++i) out.push_back(ring_[i % kCapacity]);
    return out;
}

// ---- the bus --------------------------------------------------------------------------------

Soc::Impl::Impl() : models{&gpio, &pwm, &clk, &pads, &spi0, &bsc0, &bsc1, &st} {
    for (std::size_t i = 0; i < kBlockCount; ++i) active[i].store(models[i]);
    // The PWM counts the clock manager's PWM clock, and its outputs show on the GPIO pins that
    // are switched to a PWM alternate function.
    pwm.connect_clock(clk);
    gpio.connect_pwm(pwm);
    // SPI0 and BSC1 traffic shows on their pins in ALT0 (VCD listeners see the bus).
    gpio.connect_spi0(spi0);
    gpio.connect_bsc1(bsc1);
}

void Soc::Impl::reset() {
    log.clear();
    BusGuard g(lock);
    for (std::size_t i = 0; i < kBlockCount; ++i) {
        active[i].store(models[i]);
        models[i]->reset();
    }
    set_real_time(false);
    set_now(0);
    sleeps.clear();
    access_cost.store(kDefaultAccessCost);
    hang_bound.store(kDefaultHangBound);
    hang_handler.store(nullptr);
    stalled_reads = 0;
    for (auto& row : seen) {
        for (bool& s : row) s = false;
    }
    registry.clear_faults();
}

std::uint32_t Soc::Impl::read(Block b, std::uint32_t word) noexcept {
    lock.lock();
    // The cost is charged first, so a model sees the time at which the access completes.
    advance(access_cost.load(std::memory_order_relaxed));
    Time t = now();
    std::uint32_t v = active[index(b)].load(std::memory_order_relaxed)->read(word, t);
    log.push(b, word, Dir::read, v, t);
    hang_check(b, word, v);  // releases the lock
    return v;
}

void Soc::Impl::write(Block b, std::uint32_t word, std::uint32_t value) noexcept {
    BusGuard g(lock);
    advance(access_cost.load(std::memory_order_relaxed));
    Time t = now();
    active[index(b)].load(std::memory_order_relaxed)->write(word, value, t);
    log.push(b, word, Dir::write, value, t);
    stalled_reads = 0;
}

// A poll that can never end (a status bit no model will ever set) would spin forever at a few
// microseconds per trap. A run of reads in which nothing was written and no register read changed
// means nothing can change any more: models only move on with time, and time reaches them through
// their own registers' values. Timer reads count as progress (time itself is what they return).
void Soc::Impl::hang_check(Block b, std::uint32_t word, std::uint32_t value) noexcept {
    std::size_t bi = index(b);
    if (b == Block::st || !seen[bi][word] || last_read[bi][word] != value) {
        stalled_reads = 0;
    } else {
        ++stalled_reads;
    }
    seen[bi][word] = true;
    last_read[bi][word] = value;
    std::uint64_t bound = hang_bound.load(std::memory_order_relaxed);
    if (bound == 0 || stalled_reads <= bound) {
        lock.unlock();
        return;
    }
    HangReport r{b, word, value, stalled_reads, now()};
    stalled_reads = 0;
    SafeText t;
    t.str("sorvel-sim: hang: ").dec(r.reads).str(" reads without progress, polling ").str(block_name(b));
    t.ch(' ')
        .str(active[bi].load()->register_name(word))
        .str(" (+")
        .hex(word * 4u, 3)
        .str(") which keeps reading ");
    t.hex(value, 8).str(", at ").dec(r.time).str(" ns; last bus accesses:\n").flush(2);
    log.print(2, 32);
    lock.unlock();
    HangHandler h = hang_handler.load();
    if (h == nullptr) _exit(kHangExitStatus);
    h(r);
}

// ---- registries -----------------------------------------------------------------------------

constinit Registry registry{};

bool Registry::add_mapping(std::uintptr_t addr, Block b) noexcept {
    for (Mapping& m : mappings) {
        std::uintptr_t expected = 0;
        // Claim the slot with a marker no page address equals, then publish the block.
        if (m.addr.compare_exchange_strong(expected, 1)) {
            m.block.store(static_cast<std::uint8_t>(b));
            m.addr.store(addr, std::memory_order_release);
            return true;
        }
    }
    return false;
}

void Registry::remove_mappings(std::uintptr_t addr, std::size_t len) noexcept {
    for (Mapping& m : mappings) {
        std::uintptr_t a = m.addr.load();
        if (a > 1 && a + kBlockWords * 4 > addr && a < addr + len) m.addr.store(0);
    }
}

bool Registry::find_mapping(std::uintptr_t addr, Block& b, std::uintptr_t& base) const noexcept {
    std::uintptr_t page = addr & ~std::uintptr_t{kBlockWords * 4 - 1};
    for (const Mapping& m : mappings) {
        if (m.addr.load(std::memory_order_acquire) == page) {
            b = static_cast<Block>(m.block.load());
            base = page;
            return true;
        }
    }
    return false;
}

bool Registry::add_fake_fd(int fd) noexcept {
    for (auto& f : fake_fds) {
        int expected = 0;
        if (f.compare_exchange_strong(expected, fd + 1)) return true;
    }
    return false;
}
bool Registry::is_fake_fd(int fd) const noexcept {
    if (fd < 0) return false;
    for (const auto& f : fake_fds) {
        if (f.load(std::memory_order_relaxed) == fd + 1) return true;
    }
    return false;
}
void Registry::remove_fake_fd(int fd) noexcept {
    for (auto& f : fake_fds) {
        int expected = fd + 1;
        f.compare_exchange_strong(expected, 0);
    }
}
void Registry::clear_faults() noexcept {
    fail_open_err.store(0);
    for (auto& e : fail_mmap_err) e.store(0);
    ranges_custom.store(false);
}

// ---- Soc ------------------------------------------------------------------------------------

Soc::Soc() : impl_(std::make_unique<Impl>()) {}
Soc::~Soc() = default;

GpioModel& Soc::gpio() { return impl_->gpio; }
PadsModel& Soc::pads() { return impl_->pads; }
SysTimerModel& Soc::st() { return impl_->st; }
ClockManagerModel& Soc::clk() { return impl_->clk; }
PwmModel& Soc::pwm() { return impl_->pwm; }
PlainRegisters& Soc::bsc0() { return impl_->bsc0; }
Spi0Model& Soc::spi0() { return impl_->spi0; }
Bsc1Model& Soc::bsc1() { return impl_->bsc1; }

Device& Soc::device(Block b) { return *impl_->active[index(b)].load(); }
void Soc::set_device(Block b, Device* d) {
    BusGuard g(impl_->lock);
    impl_->active[index(b)].store(d != nullptr ? d : impl_->models[index(b)]);
}

void Soc::reset() { impl_->reset(); }
BusLog& Soc::bus_log() { return impl_->log; }
SleepLog& Soc::sleep_log() { return impl_->sleeps; }

void Soc::set_access_cost(Time ns) { impl_->access_cost.store(ns); }
Time Soc::access_cost() const { return impl_->access_cost.load(); }
void Soc::set_hang_bound(std::uint64_t reads) { impl_->hang_bound.store(reads); }
std::uint64_t Soc::hang_bound() const { return impl_->hang_bound.load(); }
void Soc::set_hang_handler(HangHandler h) { impl_->hang_handler.store(h); }

void Soc::fail_open(int err) { registry.fail_open_err.store(err); }
void Soc::fail_mmap(Block b, int err) { registry.fail_mmap_err[index(b)].store(err); }
void Soc::clear_faults() { registry.clear_faults(); }

void Soc::set_soc_ranges(const std::optional<std::vector<std::uint8_t>>& bytes) {
    if (bytes && bytes->size() > static_cast<std::size_t>(Registry::kMaxRangesBytes))
        throw std::invalid_argument("soc/ranges content longer than 64 bytes");
    registry.ranges_custom.store(false);
    int len = -1;
    if (bytes) {
        std::copy(bytes->begin(), bytes->end(), registry.ranges_bytes);
        len = static_cast<int>(bytes->size());
    }
    registry.ranges_len.store(len);
    registry.ranges_custom.store(true);
}

std::vector<std::uint8_t> soc_ranges_cells(std::initializer_list<std::uint32_t> cells) {
    std::vector<std::uint8_t> out;
    for (std::uint32_t c : cells) {
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(c >> shift));
    }
    return out;
}

int Soc::mappings(Block b) const {
    int n = 0;
    for (const auto& m : registry.mappings) {
        if (m.addr.load() > 1 && m.block.load() == static_cast<std::uint8_t>(b)) ++n;
    }
    return n;
}

int Soc::open_descriptors() const {
    int n = 0;
    for (const auto& f : registry.fake_fds) n += f.load() != 0 ? 1 : 0;
    return n;
}

Soc& soc() {
    // Built in static storage and never destroyed: the library or other exit-time code may still
    // map, unmap or access blocks while static destructors run.
    alignas(Soc) static unsigned char storage[sizeof(Soc)];
    static Soc* const instance = ::new (storage) Soc;
    return *instance;
}

}  // namespace sorvel_sim
