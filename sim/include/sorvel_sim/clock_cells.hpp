// SPDX-License-Identifier: MIT
// Where the virtual clock keeps its time: this process's own cells, or cells in a mapping that
// every process of a run shares (core/shared_board.cpp), so that they all read and move one clock.
#pragma once

#include <atomic>

#include "sorvel_sim/device.hpp"

namespace sorvel_sim {

/// The clock's state. Lock-free 64-bit atomics, so they work in a mapping shared between processes.
struct ClockCells {
    std::atomic<Time> bus{0};          ///< what the bus adds (under its lock) and set_now() sets
    std::atomic<Time> sleep{0};        ///< what sleeps add (any thread, fetch_add)
    std::atomic<Time> real_offset{0};  ///< in real-time mode: now() = host monotonic time - this
};
static_assert(std::atomic<Time>::is_always_lock_free);

/// Makes the clock use `shared` (null: this process's own cells again); returns the cells it used.
ClockCells* use_clock_cells(ClockCells* shared) noexcept;

}  // namespace sorvel_sim
