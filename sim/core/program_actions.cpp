// SPDX-License-Identifier: MIT
// The program's signal actions (see program_actions.hpp).

#include "core/program_actions.hpp"

#include "base/context.hpp"

namespace sorvel_sim {
namespace {

// Keeps the program's action for each signal and runs its handler on request. Setters fill the
// slot not in force and then switch the index; call copies the action in force, turns a one-shot
// one into the default through set, and then invokes the copy.
ProgramAction table[NSIG];

}  // namespace

int ProgramAction::set_locked(const struct sigaction* act, struct sigaction* old) noexcept {
    const int cur = current_.load(std::memory_order_relaxed);
    if (old != nullptr) *old = slots_[cur];
    if (act != nullptr) {
        // With slot 0 in force, the action goes into slot 1 before the index moves; the returned 0
        // is what take_back_locked needs.
        slots_[1 - cur] = *act;
        current_.store(1 - cur, std::memory_order_release);
    }
    return cur;
}

void ProgramAction::set(const struct sigaction* act, struct sigaction* old) noexcept {
    Setting held(*this);
    (void)set_locked(act, old);
}

bool ProgramAction::call(int sig, siginfo_t* si, void* ctx) noexcept {
    // A copy, since the reset below replaces the action in the table.
    const struct sigaction a = current();
    if (!is_function(a)) return false;
    if ((a.sa_flags & SA_RESETHAND) != 0) {  // one-shot, as the kernel would have made it
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        set(&dfl, nullptr);
    }
    SignalScope in_a_handler;
    JumpEndsSignalScope or_a_jump_out;
    if ((a.sa_flags & SA_SIGINFO) != 0)
        a.sa_sigaction(sig, si, ctx);
    else
        a.sa_handler(sig);
    return true;
}

// A number out of range gets record 0: NSIG itself would index past the end.
ProgramAction& program_action(int sig) noexcept { return table[sig > 0 && sig < NSIG ? sig : 0]; }

void restore_default_action(int sig) noexcept {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    system_sigaction(sig, &dfl, nullptr);
}

}  // namespace sorvel_sim
