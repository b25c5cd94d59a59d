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

/// Every signal blocked for the scope, then the previous mask back (raw system call: the
/// interposed mask calls would hide SIGSEGV from the set).
class SignalsBlocked {
  public:
    SignalsBlocked() noexcept;
    ~SignalsBlocked();
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

  private:
    unsigned long saved_ = 0;  // the kernel's signal set
};

}  // namespace sorvel_sim
