// SPDX-License-Identifier: MIT
// The floor under every simulated process. The kernel opens /dev/mem only for a process with
// CAP_SYS_RAWIO, whatever path, call or descriptor trick leads there. Before it execs PROGRAM the
// runner gives that capability up for good: no-new-privileges (so no exec, of a setuid-root
// program or of one with file capabilities, can bring it back, and the loader keeps the preload),
// and CAP_SYS_RAWIO dropped from the ambient, bounding, effective, permitted and inheritable
// sets. Every process of the run inherits both. What the interposed calls do not serve meets the
// kernel's refusal.
#pragma once

namespace sorvel_sim {

/// Enters the floor (the calling process and everything it execs); nullptr on success, else what
/// failed (errno set). An ordinary user cannot change the bounding set, and needs not: it holds no
/// CAP_SYS_RAWIO, and no-new-privileges keeps every exec from granting it.
const char* enter_floor() noexcept;

/// Whether the calling process is on the floor: no-new-privileges set, CAP_SYS_RAWIO in none of
/// its sets (the bounding set only where the process could have changed it).
bool on_floor() noexcept;

}  // namespace sorvel_sim
