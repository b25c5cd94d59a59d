// SPDX-License-Identifier: MIT
// The simulated SoC's clock.
//
// By default time is virtual: it starts at 0 when the SoC is reset, moves forward by a fixed cost
// for every register access and by the requested amount for every sleep, and by nothing else, so
// a simulation runs as fast as the host allows and gives the same timings on every run. In
// real-time mode it follows the host's monotonic clock instead (for interactive use).
#pragma once

#include "sorvel_sim/device.hpp"

namespace sorvel_sim {

/// Current simulated time.
Time now();

/// Moves virtual time forward by `dt` (no effect in real-time mode).
void advance(Time dt);

/// Sets virtual time to `t` (tests and reset; no effect in real-time mode).
void set_now(Time t);

/// Switches between virtual time (false, the default) and real time (true). Entering real-time
/// mode keeps the current time and continues from it.
void set_real_time(bool on);
[[nodiscard]] bool real_time();

}  // namespace sorvel_sim
