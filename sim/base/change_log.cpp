// SPDX-License-Identifier: MIT
#include "sorvel_sim/change_log.hpp"

#include <utility>

#include "base/context.hpp"

namespace sorvel_sim {

namespace {

// Clears the delivery flag however the listeners return (one may throw: a dump's write error).
struct DeliveryScope {
    explicit DeliveryScope(std::atomic_flag& f) : flag(f) {}
    DeliveryScope(const DeliveryScope&) = delete;
    DeliveryScope& operator=(const DeliveryScope&) = delete;
    ~DeliveryScope() { flag.clear(std::memory_order_release); }
    std::atomic_flag& flag;
};

}  // namespace

ChangeLog::ChangeLog() = default;

ChangeLog::ListenerId ChangeLog::add_listener(Listener listener) {
    // Empties the queue first, so that the new listener is not handed changes from before it
    // joined; in signal context or during a delivery this does nothing.
    deliver();
    const ListenerId id = next_id_++;
    listeners_.push_back(Entry{id, std::move(listener)});
    return id;
}

ChangeLog::ListenerId ChangeLog::add_signal_safe_listener(Listener listener) {
    deliver();
    const ListenerId id = next_id_++;
    listeners_.push_back(Entry{id, std::move(listener), true});
    return id;
}

void ChangeLog::remove_listener(ListenerId id) {
    // What was queued while the listener was registered goes out before it is removed.
    deliver();
    std::erase_if(listeners_, [id](const Entry& e) { return e.id == id; });
}

void ChangeLog::hand_out(Time t, unsigned pin, bool level) {
    for (const auto& e : listeners_) {
        // append() has already called the signal-safe ones, at the moment of the change.
        if (!e.signal_safe) e.fn(t, pin, level);
    }
}

void ChangeLog::append(Time t, unsigned pin, bool level) {
    bool queued_ones = false;
    for (const auto& e : listeners_) {
        if (e.signal_safe)
            e.fn(t, pin, level);
        else
            queued_ones = true;
    }
    if (!queued_ones) return;
    const bool outside = !in_signal_context();
    // The ring is bypassed only when it is empty, or this change would overtake older ones. The
    // flag is tried last, so that a failed test before it cannot leave it set.
    if (outside && undelivered() == 0 && !delivering_.test_and_set(std::memory_order_acquire)) {
        {
            const DeliveryScope scope(delivering_);
            hand_out(t, pin, level);
        }
        if (void (*fn)() = after_delivery_.load(); fn != nullptr) fn();
        return;
    }
    const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
    if (tail - head_.load(std::memory_order_acquire) == kCapacity) {
        dropped_.fetch_add(1, std::memory_order_relaxed);  // full: this one is lost
    } else {
        // Bit 0 is the level, bits 1 to 6 the pin, the rest the time: t 1000, pin 17, high gives
        // 128000 + 34 + 1 = 128035. Pins must stay below 64 and times below 2^57.
        ring_[tail] = t << 7 | std::uint64_t{pin} << 1 | (level ? 1u : 0u);
        tail_.store(tail + 1, std::memory_order_release);
    }
    if (outside) {
        deliver();
    } else if (void (*fn)() = wake_.load(); fn != nullptr) {
        fn();
    }
}

void ChangeLog::deliver() {
    if (in_signal_context() || delivering_.test_and_set(std::memory_order_acquire)) return;
    {
        const DeliveryScope scope(delivering_);
        std::uint64_t head = head_.load(std::memory_order_relaxed);
        while (head != tail_.load(std::memory_order_acquire)) {
            const std::uint64_t c = ring_[head];
            // The slot is given up before the listeners run: its value is already copied, and a
            // listener that throws does not get the same change again.
            head_.store(++head, std::memory_order_release);
            hand_out(c >> 7, static_cast<unsigned>((c >> 1) & 0x3F), (c & 1) != 0);
        }
    }
    if (void (*fn)() = after_delivery_.load(); fn != nullptr) fn();
}

}  // namespace sorvel_sim
