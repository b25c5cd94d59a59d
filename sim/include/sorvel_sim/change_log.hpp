// SPDX-License-Identifier: MIT
// The level changes of the GPIO pins on their way to the listeners (a value change dump, a part's
// pins, the GPIO character device, a test). The GPIO model appends every change of a pin's level;
// the log hands it to the listeners at once outside signal context, and queues it inside (a
// trapped register access) for the next delivery outside: any back-door call of the model, a
// sleep of the program that is not made in a signal handler, deliver(). The SoC owns one
// (Soc::changes()), which its GPIO model appends to; a model made on its own has its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "sorvel_sim/device.hpp"
#include "sorvel_sim/reserved_ring.hpp"

namespace sorvel_sim {

class ChangeLog {
  public:
    using Listener = std::function<void(Time, unsigned pin, bool level)>;
    using ListenerId = std::size_t;
    /// Changes queued in signal context beyond this many are dropped (and counted).
    static constexpr std::size_t kCapacity = std::size_t{1} << 24;

    ChangeLog();
    ChangeLog(const ChangeLog&) = delete;
    ChangeLog& operator=(const ChangeLog&) = delete;
    ~ChangeLog() = default;

    /// Called at every change (time, pin, new level), in time order; must not call back into the
    /// model. Never in signal context. Adding or removing one delivers what is queued first.
    ListenerId add_listener(Listener listener);
    /// A listener that takes signal context (it allocates, prints and locks nothing): called at each
    /// change as it is appended, in the trap too, and never from deliver(). A simulated part on pins
    /// sees its inputs' edges so before the program's next access, however it waits.
    ListenerId add_signal_safe_listener(Listener listener);
    void remove_listener(ListenerId id);
    /// Whether anyone listens (the model replays a line's edges only then).
    [[nodiscard]] bool has_listeners() const { return !listeners_.empty(); }

    /// A pin's level changed (the model, under the bus lock): handed to the listeners now outside
    /// signal context with nothing queued, else queued.
    void append(Time t, unsigned pin, bool level);

    /// Hands the changes queued in signal context to the listeners, oldest first. Outside signal
    /// context only (a no-op inside); one thread at a time (a second caller returns).
    void deliver();
    /// True while changes are being handed to the listeners (a signal handler that would write
    /// what a listener writes must not do it then).
    [[nodiscard]] bool delivering() const { return delivering_.test(std::memory_order_acquire); }
    /// Called (outside signal context) at the end of every delivery that handed out changes;
    /// nullptr for none. The runner finishes a fatal signal with it that arrived during one.
    void set_after_delivery(void (*fn)()) { after_delivery_.store(fn); }
    /// Called when a change is queued in signal context (a wait blocked on another thread must
    /// look again). Async-signal-safe only; nullptr for none.
    void set_wake(void (*fn)()) { wake_.store(fn); }

    /// Changes queued and not delivered yet.
    [[nodiscard]] std::size_t undelivered() const {
        return static_cast<std::size_t>(tail_.load() - head_.load());
    }
    /// Changes dropped because the queue was full.
    [[nodiscard]] std::uint64_t dropped() const { return dropped_.load(); }

  private:
    void hand_out(Time t, unsigned pin, bool level);

    struct Entry {
        ListenerId id;
        Listener fn;
        bool signal_safe = false;
    };
    std::vector<Entry> listeners_;
    ListenerId next_id_ = 1;
    // One word a change (time << 7 | pin << 1 | level). One producer at a time (the model, under
    // the bus lock), one consumer at a time (deliver()).
    ReservedRing<std::uint64_t, kCapacity> ring_{"GPIO change log"};
    std::atomic<std::uint64_t> head_{0};
    std::atomic<std::uint64_t> tail_{0};
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic_flag delivering_ = ATOMIC_FLAG_INIT;
    std::atomic<void (*)()> after_delivery_{nullptr};
    std::atomic<void (*)()> wake_{nullptr};
};

}  // namespace sorvel_sim
