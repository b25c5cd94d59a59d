// SPDX-License-Identifier: MIT
#include "sorvel_sim/clock.hpp"

#include <atomic>
#include <ctime>

namespace sorvel_sim {
namespace {

// Keeps the simulator's nanosecond time either as a counter moved by advance() and set_now(), or
// as host monotonic time less an offset, with set_real_time() carrying the current time across a
// switch.
std::atomic<Time> virtual_now{0};
std::atomic<bool> real_mode{false};
// In real-time mode: now() = host monotonic time - offset.
std::atomic<Time> real_offset{0};

Time host_monotonic() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<Time>(ts.tv_sec) * 1000000000ULL + static_cast<Time>(ts.tv_nsec);
}

}  // namespace

Time now() {
    if (real_mode.load(std::memory_order_relaxed)) {
        return host_monotonic() - real_offset.load(std::memory_order_relaxed);
    }
    return virtual_now.load(std::memory_order_relaxed);
}

void advance(Time dt) {
    if (!real_mode.load(std::memory_order_relaxed)) {
        virtual_now.fetch_add(dt, std::memory_order_relaxed);
    }
}

void set_now(Time t) {
    if (!real_mode.load(std::memory_order_relaxed)) {
        virtual_now.store(t, std::memory_order_relaxed);
    }
}

void set_real_time(bool on) {
    if (on == real_mode.load(std::memory_order_relaxed)) {
        return;
    }
    if (on) {
        // The offset makes now() carry on from virtual time: host 5000 and virtual 2000 give 3000,
        // so host 5100 reads as 2100.
        real_offset.store(host_monotonic() - virtual_now.load(std::memory_order_relaxed),
                          std::memory_order_relaxed);
        real_mode.store(true, std::memory_order_relaxed);
    } else {
        // Has to precede the flag change, while now() still reads the host clock; afterwards it
        // would return the old counter.
        virtual_now.store(now(), std::memory_order_relaxed);
        real_mode.store(false, std::memory_order_relaxed);
    }
}

bool real_time() { return real_mode.load(std::memory_order_relaxed); }

}  // namespace sorvel_sim
