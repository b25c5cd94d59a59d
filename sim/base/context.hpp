// SPDX-License-Identifier: MIT
// Whether the calling thread runs in signal context: inside the register trap (the SIGSEGV
// handler) or inside one of the program's own signal handlers (the interposed sigaction runs them
// through a trampoline that marks the scope). Models use it to keep work that is not
// async-signal-safe (listeners of the test API, stdio, allocation) out of signal context: such
// work is queued there and done at the next call from outside.
#pragma once

#include <cstdint>

namespace sorvel_sim {

// This thread's state (base/context.cpp). Initial-exec: the preload library is loaded at start-up,
// so its TLS is static and a lookup never allocates (which a lookup in the handler must not).
namespace context_detail {
extern constinit __attribute__((tls_model("initial-exec"))) thread_local int signal_depth;
extern constinit __attribute__((tls_model("initial-exec"))) thread_local std::uint8_t* vector_area;
extern constinit __attribute__((tls_model("initial-exec"))) thread_local bool vector_saved;
void restore_program_vectors(const std::uint8_t* area) noexcept;
}  // namespace context_detail

/// True while this thread runs a signal handler (the trap's, or the program's).
[[nodiscard]] inline bool in_signal_context() noexcept { return context_detail::signal_depth != 0; }

/// Marks the scope of a signal handler.
class SignalScope {
  public:
    SignalScope() noexcept { ++context_detail::signal_depth; }
    ~SignalScope() { --context_detail::signal_depth; }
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

/// The program's vector state during a fast-path access (core/patch.cpp). The trampoline saves the
/// general registers, the flags and the low halves of xmm0-15: all that the simulator's own code
/// changes, since it is built for the x86-64 baseline, whose legacy SSE encodings leave bits 128 and
/// up of a register alone and cannot name xmm16-31 or the mask registers. The rest (the upper halves
/// of ymm/zmm0-15, zmm16-31, k0-7, the x87 state and MXCSR) stays live in the registers, and is saved
/// with XSAVE only when code that may change it is about to run within the access: the C library's
/// string functions (their AVX versions), a test's device or bus target, the runner's callbacks, the
/// program's signal handlers, the hang report, a diagnostic. Those places call
/// preserve_program_vectors() first; it does nothing outside a fast-path access, or once the state is
/// saved. The access's VectorScope restores what was saved.
void preserve_program_vectors() noexcept;

/// The scope of one fast-path access: `area` (64-byte aligned, vector_save_size() bytes) takes the
/// state if preserve_program_vectors() is called; the destructor restores it then. Nests (a program
/// handler run after an access may make accesses of its own).
class VectorScope {
  public:
    explicit VectorScope(std::uint8_t* area) noexcept
        : outer_area_(context_detail::vector_area), outer_saved_(context_detail::vector_saved) {
        context_detail::vector_area = area;
        context_detail::vector_saved = false;
    }
    ~VectorScope() {
        if (context_detail::vector_saved)
            context_detail::restore_program_vectors(context_detail::vector_area);
        context_detail::vector_area = outer_area_;
        context_detail::vector_saved = outer_saved_;
    }
    VectorScope(const VectorScope&) = delete;
    VectorScope& operator=(const VectorScope&) = delete;

  private:
    std::uint8_t* outer_area_;
    bool outer_saved_;
};

/// Decides, once, how the state is saved (XSAVE of the enabled user components, or FXSAVE where the
/// kernel enables no XSAVE) and returns the size of the area that takes it. Async-signal-safe.
std::uint64_t vector_save_size() noexcept;

}  // namespace sorvel_sim
