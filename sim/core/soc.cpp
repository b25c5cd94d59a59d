// SPDX-License-Identifier: MIT
// The Soc object of the test API.

#include <algorithm>
#include <new>
#include <stdexcept>

#include "base/safe_text.hpp"
#include "core/patch.hpp"
#include "core/soc_impl.hpp"
#include "sorvel_common/cells.hpp"

namespace sorvel_sim {

namespace {

// Gives tests their handle on the simulated chip. Most calls go to the SocState that the Soc owns;
// injected faults, the soc/ranges bytes and the counts of mappings and descriptors use the
// process-wide registry, and patching has its own mode. Changes to devices, board, boot state,
// wires and core clock hold the bus lock, while single settings such as costs and the hang bound
// are stored without it. Tests share one instance through soc().
constexpr std::size_t index(Block b) { return static_cast<std::size_t>(b); }

}  // namespace

// ---- Soc ------------------------------------------------------------------------------------

Soc::Soc() : impl_(std::make_unique<SocState>()) {}
Soc::~Soc() = default;

GpioModel& Soc::gpio() { return impl_->gpio; }
ChangeLog& Soc::changes() { return impl_->changes; }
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
    // Null puts the built-in model back. Only the pointer is stored, so a test's device must
    // outlive its use here.
    impl_->active[index(b)].store(d != nullptr ? d : impl_->models[index(b)]);
}

void Soc::reset() { impl_->reset(); }
BusLog& Soc::bus_log() { return impl_->log; }
Diagnostics& Soc::diagnostics() { return sorvel_sim::diagnostics(); }
SleepLog& Soc::sleep_log() { return impl_->sleeps; }

void Soc::set_access_cost(Time ns) { set_access_cost(ns, ns); }
void Soc::set_access_cost(Time load_ns, Time store_ns) {
    impl_->load_cost.store(load_ns);
    impl_->store_cost.store(store_ns);
}
Time Soc::load_cost() const { return impl_->load_cost.load(); }
Time Soc::store_cost() const { return impl_->store_cost.load(); }
void Soc::set_hang_bound(std::uint64_t reads) { impl_->hang_bound.store(reads); }
std::uint64_t Soc::hang_bound() const { return impl_->hang_bound.load(); }
void Soc::set_hang_handler(HangHandler h) { impl_->hang_handler.store(h); }
void Soc::set_board(Board b, bool runs_linux) {
    BusGuard g(impl_->lock);
    impl_->board = b;
    impl_->board_linux = runs_linux;
    impl_->apply_board();
}
void Soc::set_booted(bool on) {
    BusGuard g(impl_->lock);
    impl_->booted = on;
    // Off clears just the flag and leaves the pins as they are; on sets them for the board in
    // force at this moment.
    if (!on) return;
    impl_->gpio.boot(booted_pins(impl_->board));
}
bool Soc::booted() const { return impl_->booted; }
Board Soc::board() const { return impl_->board; }
void Soc::wire(unsigned a, unsigned b) {
    BusGuard g(impl_->lock);
    impl_->gpio.add_wire(a, b);
}
void Soc::set_core_clock(std::uint64_t hz) {
    BusGuard g(impl_->lock);
    impl_->core_clock_override = hz;
    impl_->apply_board();
}
// Reads the registry's clock, not the override that set_core_clock stores.
std::uint64_t Soc::core_clock() const { return registry.core_clock_hz.load(); }
bool Soc::board_runs_linux() const { return impl_->board_linux; }
std::uint64_t Soc::time_jumps() const { return impl_->time_jumps.load(); }
void Soc::set_fast_waits(bool on) { impl_->fast_waits.store(on); }
bool Soc::fast_waits() const { return impl_->fast_waits.load(); }

void Soc::set_patching(bool on) { set_patching_enabled(on); }
bool Soc::patching() const { return patching_enabled(); }
int Soc::patched_sites() const { return sorvel_sim::patched_sites(); }

void Soc::fail_open(int err) { registry.fail_open_err.store(err); }
void Soc::fail_mmap(Block b, int err) { registry.fail_mmap_err[index(b)].store(err); }
void Soc::clear_faults() { registry.clear_faults(); }

void Soc::set_soc_ranges(const std::optional<std::vector<std::uint8_t>>& bytes) {
    // Checked before anything is stored, so content that is too long leaves the earlier setting in
    // place.
    if (bytes && bytes->size() > static_cast<std::size_t>(Registry::kMaxRangesBytes))
        throw std::invalid_argument("soc/ranges content longer than 64 bytes");
    // Off while the bytes and length change and on again last, so a reader that then finds the
    // flag set gets the new bytes with their own length.
    registry.ranges_custom.store(false);
    // Stays -1 when no bytes are given, which keeps that case apart from an empty vector, whose
    // length is 0.
    int len = -1;
    if (bytes) {
        std::copy(bytes->begin(), bytes->end(), registry.ranges_bytes);
        len = static_cast<int>(bytes->size());
    }
    registry.ranges_len.store(len);
    registry.ranges_custom.store(true);
}

std::vector<std::uint8_t> soc_ranges_cells(std::initializer_list<std::uint32_t> cells) {
    return sorvel_common::device_tree_cells(cells);
}

int Soc::mappings(Block b) const {
    int n = 0;
    for (const auto& m : registry.mappings) {
        // An address of 0 is a free slot and 1 is one that add_mapping is still claiming, so
        // neither counts. A block mapped twice counts twice.
        if (m.addr.load() > 1 && m.block.load() == static_cast<std::uint8_t>(b)) ++n;
    }
    return n;
}

int Soc::open_descriptors() const {
    int n = 0;
    // Entries hold the descriptor plus one, so descriptor 0 is counted too.
    for (const auto& f : registry.fake_fds) n += f.load() != 0 ? 1 : 0;
    return n;
}

Soc& soc() {
    // Built in static storage and never destroyed: the library or other exit-time code may still
    // map, unmap or access blocks while static destructors run.
    alignas(Soc) static unsigned char storage[sizeof(Soc)];
    // The static pointer is initialised once, even if several threads make the first call
    // together. Placement new registers no destructor, which is what keeps the object alive
    // through exit.
    static Soc* const instance = ::new (storage) Soc;
    return *instance;
}

}  // namespace sorvel_sim
