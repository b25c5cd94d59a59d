// SPDX-License-Identifier: MIT
#include "core/context.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>

namespace sorvel_sim {
namespace {

// Initial-exec: the preload library is loaded at start-up, so its TLS is static and a lookup
// never allocates (which a lookup in the handler must not).
__attribute__((tls_model("initial-exec"))) thread_local int signal_depth = 0;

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

}  // namespace sorvel_sim
