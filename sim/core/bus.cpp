// SPDX-License-Identifier: MIT
// The simulated bus: one register access at a time through the block's device, logged, with the hang guard.

#include <unistd.h>

#include <memory>
#include <utility>

#include "base/safe_text.hpp"
#include "core/patch.hpp"
#include "core/soc_impl.hpp"
#include "sorvel_sim/devices/spi_devices.hpp"

namespace sorvel_sim {

namespace {

constexpr std::size_t index(Block b) { return static_cast<std::size_t>(b); }

// Stalled reads after which the bus looks for the next scheduled event and jumps there: enough
// that a short poll (a byte, a START) runs access by access as on the board, few enough that a
// wait of seconds costs milliseconds of host time.
constexpr std::uint64_t kJumpAfterStalledReads = 1000;

}  // namespace

// ---- the bus --------------------------------------------------------------------------------

SocState::SocState() : models{&gpio, &pwm, &clk, &pads, &spi0, &bsc0, &bsc1, &st} {
    for (std::size_t i = 0; i < kBlockCount; ++i) active[i].store(models[i]);
    apply_board();
    // The PWM counts the clock manager's PWM clock, and its outputs show on the GPIO pins that
    // are switched to a PWM alternate function.
    pwm.connect_clock(clk);
    gpio.connect(LineSource::pwm, pwm);
    // SPI0 and BSC1 traffic shows on their pins in ALT0 (VCD listeners see the bus).
    gpio.connect(LineSource::spi0, spi0);
    gpio.connect(LineSource::bsc1, bsc1);
    // The board's SPI0 starts with a loopback on every chip select (a test or --spi replaces them).
    for (unsigned cs = 0; cs < spi0::kChipSelects; ++cs) spi0.attach(cs, std::make_unique<SpiLoopback>());
}

void SocState::reset() {
    if (patching_enabled() != patching_default()) set_patching_enabled(patching_default());
    log.clear();
    BusGuard g(lock);
    // The one reset rule: what tests set up goes first, then every block is powered on again.
    for (std::size_t i = 0; i < kBlockCount; ++i) {
        active[i].store(models[i]);
        models[i]->clear_setup();
        models[i]->reset();
    }
    board = Board::forty_pin;
    board_linux = true;
    booted = false;
    core_clock_override = 0;
    apply_board();
    set_real_time(false);
    set_now(0);
    sleeps.clear();
    load_cost.store(kDefaultLoadCost);
    store_cost.store(kDefaultStoreCost);
    hang_bound.store(kDefaultHangBound);
    hang_handler.store(nullptr);
    stalled_reads = 0;
    for (bool& r : owned_access_reported) r = false;
    time_jumps.store(0);
    fast_waits.store(false);
    for (auto& row : seen) {
        for (bool& s : row) s = false;
    }
    for (auto& row : reserved_reported) {
        for (bool& r : row) r = false;
    }
    registry.clear_faults();
    registry.clear_kernel();
    diagnostics().clear();
}

void SocState::check_owner(Block b, std::uint32_t word, Origin origin, Time t) noexcept {
    if (origin == Origin::kernel || (b != Block::spi0 && b != Block::bsc1)) return;
    const KernelController c = b == Block::spi0 ? KernelController::spi0 : KernelController::bsc1;
    const auto d = static_cast<KernelDriver>(registry.kernel_drivers[static_cast<std::size_t>(c)].load());
    if (d != KernelDriver::bound && d != KernelDriver::bound_without_sysfs) return;
    if (std::exchange(owned_access_reported[index(b)], true)) return;
    SafeText text;
    text.str(block_name(b)).str(" belongs to the kernel's driver (--dtparam ").str(dtparam_name(c));
    text.str("=on): the program's register access collides with the driver's transfers").ch('\0');
    diagnostics().report(DiagnosticKind::board, *models[index(b)], word, t, text.data());
}

// A word the register documentation lists but the model lacks (the trap and the fast path let
// only those through besides the model's registers): reads 0, a write is dropped, and the first
// access to each such word since the reset is an unmodelled report.
std::uint32_t SocState::reserved_access(Block b, const Device& d, std::uint32_t word, Time t) noexcept {
    bool& reported = reserved_reported[index(b)][word];
    if (!reported) {
        reported = true;
        diagnostics().report(DiagnosticKind::unmodelled, d, word, t,
                             "a word the model lacks: reads 0, writes dropped");
    }
    return 0;
}

std::uint32_t SocState::local_read(Block b, std::uint32_t word, Origin origin, std::int32_t pid,
                                   bool* hung_out) noexcept {
    if (pid == 0) check_deadline(load_cost.load(std::memory_order_relaxed));
    HangReport report{};
    std::uint32_t v = 0;
    bool hung = false;
    {
        HandlerBusGuard g(lock);
        // The cost is charged first, so a model sees the time at which the access completes.
        advance_under_bus_lock(load_cost.load(std::memory_order_relaxed));
        Time t = now();
        apply_due_inputs(t);
        check_owner(b, word, origin, t);
        Device* d = active[index(b)].load(std::memory_order_relaxed);
        if (d != models[index(b)]) preserve_program_vectors();  // a test's device (base/context.hpp)
        v = d->has_register(word) ? d->read(word, t) : reserved_access(b, *d, word, t);
        log.push(b, word, Dir::read, v, t, origin, pid);
        hung = hang_check(b, word, v, report);
    }
    if (hung_out != nullptr) {
        *hung_out = hung;  // the process served acts on it
        return v;
    }
    if (hung) {
        HangHandler h = hang_handler.load();  // the program's vectors are saved (hang_check)
        if (h == nullptr) _exit(kHangExitStatus);
        h(report);
    }
    return v;
}

void SocState::local_write(Block b, std::uint32_t word, std::uint32_t value, Origin origin,
                           std::int32_t pid) noexcept {
    if (pid == 0) check_deadline(store_cost.load(std::memory_order_relaxed));
    HandlerBusGuard g(lock);
    advance_under_bus_lock(store_cost.load(std::memory_order_relaxed));
    Time t = now();
    apply_due_inputs(t);
    check_owner(b, word, origin, t);
    Device* d = active[index(b)].load(std::memory_order_relaxed);
    if (d != models[index(b)]) preserve_program_vectors();
    if (d->has_register(word))
        d->write(word, value, t);
    else
        (void)reserved_access(b, *d, word, t);
    log.push(b, word, Dir::write, value, t, origin, pid);
    stalled_reads = 0;
}

// A poll that can never end (a status bit no model will ever set) would spin forever at a few
// microseconds per trap. A run of reads in which nothing was written and no register read changed
// means nothing can change any more: models only move on with time, and time reaches them through
// their own registers' values. Timer reads count as progress (time itself is what they return).
bool SocState::hang_check(Block b, std::uint32_t word, std::uint32_t value, HangReport& r) noexcept {
    std::size_t bi = index(b);
    if (b == Block::st || !seen[bi][word] || last_read[bi][word] != value) {
        stalled_reads = 0;
    } else {
        ++stalled_reads;
    }
    seen[bi][word] = true;
    last_read[bi][word] = value;
    std::uint64_t bound = hang_bound.load(std::memory_order_relaxed);
    // The values polled can change only at a model's next event, so the reads in between would
    // all give the same values; only a poll with nothing scheduled is a hang. With fast waits the
    // bus moves time to that event (the next access lands on it) instead of charging access after
    // access, which shortens a loop that counts its polls: by default it spins on.
    std::uint64_t jump_after = kJumpAfterStalledReads;
    if (bound != 0 && bound / 2 < jump_after) jump_after = bound / 2 == 0 ? 1 : bound / 2;
    // Asked once every jump_after stalled reads, not at every read: with nothing scheduled the
    // answer stays the same until something is written (which ends the stall), and asking every
    // model costs far more than the read itself.
    if (stalled_reads >= jump_after && stalled_reads % jump_after == 0) {
        preserve_program_vectors();  // rare: every model's next event (base/context.hpp)
        Time t = now();
        if (std::optional<Time> e = next_event(t); e && !real_time()) {
            stalled_reads = 0;
            if (!fast_waits.load(std::memory_order_relaxed)) return false;  // something will come
            Time cost = load_cost.load(std::memory_order_relaxed);
            if (*e > t + cost) {
                set_now(*e - cost);
                SafeText text;
                text.str("poll jumped ").dec(*e - cost - t);
                text.str(" ns to the next event: a loop that counts its polls ends sooner than on a board")
                    .ch('\0');
                diagnostics().report(DiagnosticKind::fast_wait, *active[bi].load(std::memory_order_relaxed),
                                     word, t, text.data());
            }
            time_jumps.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
    }
    if (bound == 0 || stalled_reads <= bound) return false;
    preserve_program_vectors();  // the report, then the hang handler
    r = HangReport{b, word, value, stalled_reads, now()};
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
    return true;
}

void SocState::apply_board() noexcept {
    const BoardProfile& p = board_profile(board);
    const std::uint64_t core = core_clock_override != 0 ? core_clock_override : p.core_clock_hz;
    registry.board_plus_one.store(static_cast<std::uint8_t>(static_cast<unsigned>(board) + 1));
    registry.peri_base.store(p.peri_base);
    registry.core_clock_hz.store(core);
    gpio.set_soc(p.pi4_pulls(), p.gpio_count);
    clk.set_oscillator_hz(p.oscillator_hz);
    spi0.set_core_clock_hz(core);
    bsc1.set_core_clock_hz(core);
    gpio.set_board_pullups(p.pullups);
    gpio.set_linux_warnings(board_linux);
    st.set_linux_warnings(board_linux);
}

std::optional<Time> SocState::next_event(Time t) const noexcept {
    std::optional<Time> best;
    // The runner's pin script, and the end of a run with a set duration, are events too.
    if (registry.on_input.load(std::memory_order_relaxed) != nullptr) {
        const Time e = registry.next_input.load(std::memory_order_relaxed);
        if (e > t && e != ~Time{0}) best = e;  // ~0: no change left
    }
    if (registry.on_deadline.load(std::memory_order_relaxed) != nullptr) {
        const Time e = registry.deadline.load(std::memory_order_relaxed);
        if (e > t && (!best || e < *best)) best = e;
    }
    for (const auto& a : active) {
        std::optional<Time> e = a.load(std::memory_order_relaxed)->next_event(t);
        if (e && *e > t && (!best || *e < *best)) best = e;
    }
    return best;
}

}  // namespace sorvel_sim
