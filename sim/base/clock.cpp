// SPDX-License-Identifier: MIT
#include "sorvel_sim/clock.hpp"

#include <dlfcn.h>

#include <atomic>
#include <ctime>

#include "sorvel_sim/clock_cells.hpp"

namespace sorvel_sim {
namespace {

// Virtual time is the sum of two parts, so that neither needs a locked read-modify-write on the
// register path: what the bus adds (its access costs, always under the bus lock: a plain load and
// store) and set_now() sets, and what sleeps add (any thread, no lock: fetch_add). Each part only
// grows between two set_now() calls; their sum (modulo 2^64) is the time.
ClockCells own_cells;
// The cells in use: this process's own, or the run's board's (a shared mapping, so that every
// process of a run reads and moves one clock).
std::atomic<ClockCells*> cells{&own_cells};
std::atomic<bool> real_mode{false};

// The host's clock_gettime: the program's (interposed under the runner) reads virtual time.
using ClockFn = int (*)(clockid_t, timespec*);
std::atomic<ClockFn> host_clock{nullptr};

Time host_monotonic() {
    ClockFn f = host_clock.load(std::memory_order_acquire);
    if (f == nullptr) {
        f = reinterpret_cast<ClockFn>(dlsym(RTLD_NEXT, "clock_gettime"));
        if (f == nullptr) f = &clock_gettime;
        host_clock.store(f, std::memory_order_release);
    }
    timespec ts{};
    f(CLOCK_MONOTONIC, &ts);
    return static_cast<Time>(ts.tv_sec) * 1000000000ULL + static_cast<Time>(ts.tv_nsec);
}

ClockCells& c() noexcept { return *cells.load(std::memory_order_relaxed); }

}  // namespace

ClockCells* use_clock_cells(ClockCells* shared) noexcept {
    ClockCells* mine = shared == nullptr ? &own_cells : shared;
    return cells.exchange(mine);
}

Time now() {
    if (real_mode.load(std::memory_order_relaxed)) {
        return host_monotonic() - c().real_offset.load(std::memory_order_relaxed);
    }
    return c().bus.load(std::memory_order_relaxed) + c().sleep.load(std::memory_order_relaxed);
}

void advance(Time dt) {
    if (!real_mode.load(std::memory_order_relaxed)) {
        c().sleep.fetch_add(dt, std::memory_order_relaxed);
    }
}

void advance_under_bus_lock(Time dt) noexcept {
    if (!real_mode.load(std::memory_order_relaxed)) {
        c().bus.store(c().bus.load(std::memory_order_relaxed) + dt, std::memory_order_relaxed);
    }
}

void set_now(Time t) {
    if (!real_mode.load(std::memory_order_relaxed)) {
        c().bus.store(t - c().sleep.load(std::memory_order_relaxed), std::memory_order_relaxed);
    }
}

void set_real_time(bool on) {
    if (on == real_mode.load(std::memory_order_relaxed)) {
        return;
    }
    if (on) {
        c().real_offset.store(host_monotonic() - now(), std::memory_order_relaxed);
        real_mode.store(true, std::memory_order_relaxed);
    } else {
        const Time t = now();
        real_mode.store(false, std::memory_order_relaxed);
        set_now(t);
    }
}

bool real_time() { return real_mode.load(std::memory_order_relaxed); }

}  // namespace sorvel_sim
