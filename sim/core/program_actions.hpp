// SPDX-License-Identifier: MIT
// The program's signal actions, one table for every signal. The kernel's action for SIGSEGV is the
// trap's handler and for SIGTRAP the fast path's (while patches may be written); for every other
// signal with a handler it is the trampoline that marks the handler's scope. What the program set
// is kept here, reported back by the interposed sigaction and signal, and called by those handlers:
// one record per signal (current action, setter lock, call, default restored), as an emulator of
// the kernel's signal interface keeps one table for all signals, its own included. Two slots and
// an index per signal, so a handler on any thread always reads a whole action while the program
// sets the other. Signal context: reads and calls never allocate or lock.
#pragma once

#include <signal.h>

#include <atomic>

#include "core/soc_impl.hpp"

namespace sorvel_sim {

/// What the program set for one signal.
class ProgramAction {
  public:
    /// The action in force. Signal context.
    [[nodiscard]] const struct sigaction& current() const noexcept {
        return slots_[current_.load(std::memory_order_acquire)];
    }
    /// `old` gets the action in force, `act` (if given) replaces it, with signals blocked and the
    /// setter lock held.
    void set(const struct sigaction* act, struct sigaction* old) noexcept;

    /// The same with the setter lock already held (Setting): returns the slot in force before, for
    /// take_back_locked when the system refuses what went with it.
    int set_locked(const struct sigaction* act, struct sigaction* old) noexcept;
    void take_back_locked(int before) noexcept { current_.store(before, std::memory_order_release); }

    /// The setter lock for a scope that changes the kernel's action with this record (signals
    /// blocked first).
    class Setting {
      public:
        explicit Setting(ProgramAction& a) noexcept : lock_(a.setting_) { lock_.lock(); }
        ~Setting() { lock_.unlock(); }
        Setting(const Setting&) = delete;
        Setting& operator=(const Setting&) = delete;

      private:
        SignalsBlocked blocked_;
        BusLock& lock_;
    };

    /// Calls the program's handler as the kernel would (a one-shot action becomes the default
    /// first), in a scope marked as signal context that a long jump out of it ends. False: the
    /// action is SIG_DFL or SIG_IGN, nothing was called. Signal context.
    bool call(int sig, siginfo_t* si, void* ctx) noexcept;

    /// Whether the action is a function (not SIG_DFL, not SIG_IGN).
    [[nodiscard]] static bool is_function(const struct sigaction& a) noexcept {
        return (a.sa_flags & SA_SIGINFO) != 0 ? a.sa_sigaction != nullptr
                                              : a.sa_handler != SIG_DFL && a.sa_handler != SIG_IGN;
    }

  private:
    struct sigaction slots_[2]{};
    std::atomic<int> current_{0};
    BusLock setting_;
};

/// The program's action for `sig` (1 .. NSIG - 1).
[[nodiscard]] ProgramAction& program_action(int sig) noexcept;

/// The kernel's action for `sig` back to the default, through the system's own sigaction.
void restore_default_action(int sig) noexcept;

}  // namespace sorvel_sim
