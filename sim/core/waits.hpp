// SPDX-License-Identifier: MIT
// Waiting in virtual time, in every thread: the scheduler behind the interposed sleeps, timed waits
// and clocks (core/waits.cpp).
//
// Under the runner every thread of the process is known (the interposed pthread_create). A thread
// in one of the waits the simulator sees is waiting, every other one is running. Virtual time moves
// to the earliest deadline of the waiting threads only when every thread waits and each has looked
// once more at what it waits for since the last change (so a wake-up already on its way is never
// overtaken by the jump). A thread that runs for 200 ms of host time without touching the board or
// waiting lets virtual time follow the host's clock from then on (one virtual second a host second).
#pragma once

#include <pthread.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>

#include "sorvel_sim/device.hpp"

namespace sorvel_sim {

inline constexpr Time kNoDeadline = ~Time{0};

/// True when the calling thread's waits and clock readings are virtual and scheduled: under the
/// runner, in virtual time, once the run has begun (its first block mapping), outside signal context.
[[nodiscard]] bool scheduled_waits() noexcept;

/// The next definition of the C library's `name` (past the simulator's), looked up on first use and
/// kept in `slot`, a constant-initialised atomic rather than a guarded static: the interposed calls
/// run before a sanitizer's runtime is up. A missing one ends the process (status 127).
void* next_symbol(std::atomic<void*>& slot, const char* name) noexcept;

/// The simulator's own threads (the shared board's server) are none of the program's: the scheduler
/// does not count them, and their futex waits pass the interposed syscall() by. A thread started
/// here, and a futex call made here, are the system's own.
int start_unscheduled_thread(pthread_t* thread, const pthread_attr_t* attr, void* (*fn)(void*),
                             void* arg) noexcept;
long system_futex(std::atomic<std::uint32_t>* word, int op, std::uint32_t value,
                  const timespec* timeout) noexcept;

/// True when the program's clocks read virtual time: as scheduled_waits(), in signal context too.
[[nodiscard]] bool virtual_clocks() noexcept;

/// Turns the scheduler on (the preload, at start) and marks the run's origin on the host's clocks
/// (at the first block mapping): the program's clocks read that origin plus virtual time.
void enable_scheduled_waits() noexcept;
void mark_clock_origin() noexcept;

/// One look at what a thread waits for, blocking for at most `slice_ns` of host time: true when the
/// wait is over (its result in the context), false to go on waiting.
using WaitAttempt = bool (*)(void* ctx, long long slice_ns);

/// Waits until virtual time reaches `deadline` (kNoDeadline: none; false is returned then) or an
/// attempt ends the wait (true). `attempt` may be null: a sleep, which only time ends.
bool virtual_wait(Time deadline, WaitAttempt attempt, void* ctx) noexcept;

/// As virtual_wait, for a wait with no system wait of its own (a join, a served descriptor's): each
/// look is a check that does not block (`slice_ns` 0), and between two the thread sleeps until the
/// threads' states change.
bool virtual_wait_checking(Time deadline, WaitAttempt check, void* ctx) noexcept;

/// An absolute time on `clock` as virtual time, for a deadline (false: a clock virtual time does not
/// stand for, such as a CPU-time clock).
bool virtual_deadline(clockid_t clock, const timespec& abs, Time& deadline) noexcept;

/// Before a read of `fd`: when it is a blocking timer descriptor set in virtual time, waits (in
/// virtual time) until it has expired. Anything else returns at once.
void wait_for_timer_descriptor(int fd) noexcept;

/// One of the program's signal handlers has run (the interposed sigaction's trampoline): what a
/// pause or sigsuspend in virtual time waits for. Async-signal-safe.
void note_signal_handled() noexcept;

/// The timers (alarm, the interval timer, timer descriptors) due by `t` go off; called with the time
/// of a register access (under the bus lock, in the trap: async-signal-safe, no lock).
void timers_in_access(Time t) noexcept;

/// The earliest deadline of the timers set (kNoDeadline for none).
[[nodiscard]] Time next_timer() noexcept;

/// The host's own reading of `clock`, past the interposed clock_gettime.
int host_clock_gettime(clockid_t clock, timespec* ts) noexcept;

}  // namespace sorvel_sim
