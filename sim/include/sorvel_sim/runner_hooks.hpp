// SPDX-License-Identifier: MIT
// What a runner around the simulated SoC hooks into it: the preload library of `sorvel-sim` sets
// these before the program's main, so that a process runs as it would without the simulator until
// it maps a block, ends at the run's duration and sees the pin script's device inputs on time.
// A test has no use for them (its Soc calls cover the rest). Every call is async-signal-safe; the
// functions passed in run where each says.
#pragma once

#include "sorvel_sim/device.hpp"

namespace sorvel_sim::runner_hooks {

/// On: sleeps are real until the process maps its first block (a process that never maps one
/// runs at its own pace). Off (the default): sleeps are virtual from the start.
void set_real_sleeps_until_mapped(bool on) noexcept;

/// Called once, when the process maps its first block (outside signal context, before the
/// mapping returns); nullptr for none.
void set_on_first_mapping(void (*fn)()) noexcept;

/// An access or sleep that would pass `at` moves the clock there and calls `end` (from the trap
/// or the sleep: it ends the process) instead. clear_deadline() takes it back.
void set_deadline(Time at, void (*end)()) noexcept;
void clear_deadline() noexcept;

/// Inputs that change over time: before an access at or after `next` reaches its model, `apply`
/// (called under the bus lock, in the trap) applies what is due by then and calls set_next_input()
/// with the time of the next (never: a time that never comes, ~0).
void set_input_schedule(Time next, void (*apply)(Time now)) noexcept;
void set_next_input(Time next) noexcept;
/// The next look at the inputs comes by `at` at the latest, with `apply` (a part asked for a timer,
/// in the trap too: async-signal-safe).
void bring_next_input_forward(Time at, void (*apply)(Time now)) noexcept;
/// Applies the inputs due by `t` now (the caller holds the bus lock: inside with_bus_locked()).
void apply_due_inputs(Time t) noexcept;

/// Runs `fn(arg, now)` under the bus lock, between two register accesses of the program's threads,
/// with the inputs due by now applied first (as before an access), then hands the level changes it
/// made to their listeners once the lock is released. Outside signal context; `fn` may throw.
void with_bus_locked(void (*fn)(void* arg, Time now), void* arg);
/// The same for any callable: `with_bus_locked([&](Time now) { ... })`.
template <typename Fn>
void with_bus_locked(Fn&& fn) {
    with_bus_locked([](void* f, Time now) { (*static_cast<Fn*>(f))(now); }, static_cast<void*>(&fn));
}

/// Told when a kernel driver's transfer starts (true) and ends (false), at that virtual time (the
/// runner marks them in its value change dump); nullptr for none.
void set_on_kernel_transfer(void (*fn)(Time t, bool active)) noexcept;

/// Waits in virtual time in every thread (the preload, at start; see core/waits.hpp).
void enable_scheduled_waits() noexcept;
/// Marks the run's origin on the host's clocks (at the first block mapping): the program's clocks
/// read that origin plus virtual time.
void mark_clock_origin() noexcept;
/// The program's timers due by `t` go off (from the input schedule's `apply`, in the trap).
void program_timers_in_access(Time t) noexcept;
/// The earliest deadline of the program's timers (~0 for none).
[[nodiscard]] Time next_program_timer() noexcept;

/// Whether sites are patched when the process starts and after every Soc::reset() (the runner's
/// --no-patch turns it off; the environment's SORVEL_SIM_NO_PATCH is read otherwise).
void set_patching_default(bool on) noexcept;

}  // namespace sorvel_sim::runner_hooks
