// SPDX-License-Identifier: MIT
// The runner's hooks (sorvel_sim/runner_hooks.hpp): the registry's fields that the interposed
// calls and the bus consult.
#include "sorvel_sim/runner_hooks.hpp"

#include "core/patch.hpp"
#include "core/soc_impl.hpp"
#include "core/waits.hpp"

namespace sorvel_sim::runner_hooks {

// Passes the runner's callbacks and times to the simulator, mostly by storing them in the shared
// registry, and forwards a few calls unchanged. Where a time goes with a callback, the time is
// stored first, so that whoever sees the new callback finds its time already there. Of these
// hooks, with_bus_locked is the one that takes the bus lock itself.
void set_real_sleeps_until_mapped(bool on) noexcept { registry.real_sleeps_before_mapping.store(on); }

void set_on_first_mapping(void (*fn)()) noexcept { registry.on_first_mapping.store(fn); }

void set_deadline(Time at, void (*end)()) noexcept {
    registry.deadline.store(at);
    registry.on_deadline.store(end);
}

void clear_deadline() noexcept { registry.on_deadline.store(nullptr); }

void set_input_schedule(Time next, void (*apply)(Time now)) noexcept {
    registry.next_input.store(next);
    registry.on_input.store(apply);
}

void set_next_input(Time next) noexcept { registry.next_input.store(next); }

void bring_next_input_forward(Time at, void (*apply)(Time now)) noexcept {
    Time next = registry.next_input.load();
    // Only ever lowers the time: 300 replaces 500, but 200 stays. A failed exchange reloads next,
    // so an earlier time stored meanwhile wins.
    while (at < next && !registry.next_input.compare_exchange_weak(next, at)) {
    }
    registry.on_input.store(apply);
}

void apply_due_inputs(Time t) noexcept { sorvel_sim::apply_due_inputs(t); }

void with_bus_locked(void (*fn)(void* arg, Time now), void* arg) {
    SocState& s = bus();
    struct Deliver {
        SocState& s;
        ~Deliver() { s.changes.deliver(); }
    } deliver{s};
    // Declared after deliver and so destroyed before it: the lock is released first, then the
    // changes are delivered, even if fn throws.
    BusGuard g(s.lock);
    const Time t = now();
    sorvel_sim::apply_due_inputs(t);
    fn(arg, t);
}

void set_on_kernel_transfer(void (*fn)(Time t, bool active)) noexcept {
    registry.on_kernel_transfer.store(fn);
}

void enable_scheduled_waits() noexcept { sorvel_sim::enable_scheduled_waits(); }
void mark_clock_origin() noexcept { sorvel_sim::mark_clock_origin(); }
void program_timers_in_access(Time t) noexcept { timers_in_access(t); }
Time next_program_timer() noexcept { return next_timer(); }

void set_patching_default(bool on) noexcept { sorvel_sim::set_patching_default(on); }

}  // namespace sorvel_sim::runner_hooks
