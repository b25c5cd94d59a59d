// SPDX-License-Identifier: MIT
// The fast path of the register trap: an instruction that the trap has served is patched in place
// into a jump to a generated trampoline, which performs the same access through the bus with a
// call instead of a signal. See patch.cpp for the rules.
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>

namespace sorvel_sim {

/// Whether sites are patched (the process's current mode).
[[nodiscard]] bool patching_enabled() noexcept;
/// Switches the mode. Off takes every patch out again (the original code bytes back), so the
/// next access at each site is trapped.
void set_patching_enabled(bool on) noexcept;
/// The mode the process starts with and that Soc::reset() restores: on unless the environment
/// has SORVEL_SIM_NO_PATCH set to a non-empty value other than "0", or the runner's --no-patch
/// changed it (set_patching_default).
[[nodiscard]] bool patching_default() noexcept;
void set_patching_default(bool on) noexcept;

/// Called by the trap handler (signal context) after it served the access at `rip`: patches the
/// site if it can (or remembers that it cannot) and returns where the thread goes on, inside the
/// trampoline, when a patch now covers `rip`; 0: at the next instruction, as without patching.
[[nodiscard]] std::uint64_t patch_site(std::uint64_t rip) noexcept;

/// The trap's decoding of the instruction at `rip`, safe from patches being written: calls
/// `fn(code, avail, arg)` while no patch is written, with the instruction's original bytes (`avail`
/// of them) when a live patch covers `rip` (the thread trapped on the instruction before its
/// patch was written), or with (nullptr, 0): the code at `rip` is the instruction. Returns fn's
/// result. Signal context.
bool with_original_code(std::uint64_t rip, bool (*fn)(const std::uint8_t* code, std::size_t avail, void* arg),
                        void* arg) noexcept;

/// Before the first access: the CPU checks and the SIGTRAP handler, outside signal context.
void prepare_patching() noexcept;

/// The address of the program's instruction that trampoline code at `rip` stands for, or `rip`
/// itself when it is not inside a trampoline: diagnostics name the program's instruction.
[[nodiscard]] std::uint64_t patch_origin(std::uint64_t rip) noexcept;
/// Whether `rip` is inside generated trampoline code (which is never patched itself).
[[nodiscard]] bool in_trampoline(std::uint64_t rip) noexcept;

/// Code at [addr, addr + len) goes away (munmap): its patches are forgotten.
void drop_patches(std::uintptr_t addr, std::size_t len) noexcept;

/// The program's SIGTRAP action while the simulator's own is installed (the int3 redirects):
/// false if it is not installed (the caller then passes the call on to the system).
bool set_program_trap_action(const struct sigaction* act, struct sigaction* old) noexcept;

/// Called first in the program's signal handlers (the interposed sigaction's trampoline): while
/// this thread's fast path holds the bus, the signal is kept (and blocked in `ctx`, so that more of
/// it stay queued in the kernel) and its handler runs as soon as the access is done, with its
/// siginfo (the trap's handler blocks every signal for as long). True: kept, return at once.
bool defer_signal_in_fast_access(int sig, const siginfo_t* si, void* ctx) noexcept;

/// Turns an action read from the system for `sig` into the one the program set: its own handler
/// where the system holds the interposed trampoline, SIGSEGV back in a mask it was taken out of.
void as_the_program_set_it(int sig, struct sigaction& a) noexcept;

/// The program's handler of `sig` as its trampoline runs it (interpose.cpp).
void run_program_handler(int sig, siginfo_t* si, void* ctx) noexcept;

/// Number of sites patched now (for tests and the benchmark).
[[nodiscard]] int patched_sites() noexcept;

}  // namespace sorvel_sim
