// SPDX-License-Identifier: MIT
// Whether the calling thread runs in signal context: inside the register trap (the SIGSEGV
// handler) or inside one of the program's own signal handlers (the interposed sigaction runs them
// through a trampoline that marks the scope). Models use it to keep work that is not
// async-signal-safe (listeners of the test API, stdio, allocation) out of signal context: such
// work is queued there and done at the next call from outside.
#pragma once

namespace sorvel_sim {

/// True while this thread runs a signal handler (the trap's, or the program's).
[[nodiscard]] bool in_signal_context() noexcept;

/// Marks the scope of a signal handler.
class SignalScope {
  public:
    SignalScope() noexcept;
    ~SignalScope();
    SignalScope(const SignalScope&) = delete;
    SignalScope& operator=(const SignalScope&) = delete;
};

/// Ends the signal scope it is made in when the program leaves the frame by a long jump
/// (siglongjmp or longjmp out of its handler, a timeout around a poll): the C library's long jump
/// runs the cleanups registered by the frames it leaves, and the scope's own end never comes.
/// Made after the SignalScope, right before the program's handler is called.
class JumpEndsSignalScope {
  public:
    JumpEndsSignalScope() noexcept;
    ~JumpEndsSignalScope();
    JumpEndsSignalScope(const JumpEndsSignalScope&) = delete;
    JumpEndsSignalScope& operator=(const JumpEndsSignalScope&) = delete;

  private:
    struct Cleanup {  // the C library's cleanup record (struct _pthread_cleanup_buffer)
        void (*routine)(void*);
        void* arg;
        int cancel_type;
        Cleanup* prev;
    } cleanup_{};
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
