// SPDX-License-Identifier: MIT
#include "core/context.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>

// The C library's registration of a cleanup that a long jump out of the frame runs (the record
// of the pthread_cleanup_push of C code without exceptions; exported, no longer declared).
extern "C" void _pthread_cleanup_push(_pthread_cleanup_buffer* buffer, void (*routine)(void*),
                                      void* arg) noexcept;  // NOLINT(bugprone-reserved-identifier)
extern "C" void _pthread_cleanup_pop(_pthread_cleanup_buffer* buffer,
                                     int execute) noexcept;  // NOLINT(bugprone-reserved-identifier)

namespace sorvel_sim {
namespace {

// Initial-exec: the preload library is loaded at start-up, so its TLS is static and a lookup
// never allocates (which a lookup in the handler must not).
__attribute__((tls_model("initial-exec"))) thread_local int signal_depth = 0;

void end_jumped_scope(void*) { --signal_depth; }

}  // namespace

SignalsBlocked::SignalsBlocked() noexcept {
    const unsigned long all = ~0UL;
    ::syscall(SYS_rt_sigprocmask, SIG_BLOCK, &all, &saved_, sizeof saved_);
}
SignalsBlocked::~SignalsBlocked() {
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &saved_, nullptr, sizeof saved_);
}

bool in_signal_context() noexcept { return signal_depth != 0; }
SignalScope::SignalScope() noexcept { ++signal_depth; }
SignalScope::~SignalScope() { --signal_depth; }

JumpEndsSignalScope::JumpEndsSignalScope() noexcept {
    static_assert(sizeof(Cleanup) == sizeof(_pthread_cleanup_buffer));
    _pthread_cleanup_push(reinterpret_cast<_pthread_cleanup_buffer*>(&cleanup_), end_jumped_scope, nullptr);
}
JumpEndsSignalScope::~JumpEndsSignalScope() {
    _pthread_cleanup_pop(reinterpret_cast<_pthread_cleanup_buffer*>(&cleanup_), 0);
}

}  // namespace sorvel_sim
