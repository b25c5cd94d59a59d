// SPDX-License-Identifier: MIT
// Whether the calling thread is inside the register trap (the SIGSEGV handler). Models use it to
// keep work that is not async-signal-safe (listeners of the test API, stdio, allocation) out of
// the handler: such work is queued there and done at the next call from outside.
#pragma once

namespace sorvel_sim {

/// True while this thread runs the trap handler.
[[nodiscard]] bool in_trap() noexcept;

/// Marks the scope of one trapped access (the trap handler makes one).
class TrapScope {
  public:
    TrapScope() noexcept;
    ~TrapScope();
    TrapScope(const TrapScope&) = delete;
    TrapScope& operator=(const TrapScope&) = delete;
};

}  // namespace sorvel_sim
