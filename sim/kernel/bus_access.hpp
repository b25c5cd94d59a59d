// SPDX-License-Identifier: MIT
// The kernel drivers' side of the bus: their register accesses (logged as the kernel's), and the
// wait for a controller's interrupt line, in virtual time.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

#include "core/soc_impl.hpp"

namespace sorvel_sim::kernel_bus {

inline std::uint32_t rd(Block b, std::uint32_t word) noexcept { return bus().read(b, word, Origin::kernel); }
inline void wr(Block b, std::uint32_t word, std::uint32_t v) noexcept {
    bus().write(b, word, v, Origin::kernel);
}

/// A kernel driver's transfer, from its first access to its last: the pins' changes up to each
/// end are delivered first, so that the runner's value change dump marks it in time order.
class TransferMark {
  public:
    TransferMark() noexcept { mark(true); }
    ~TransferMark() { mark(false); }
    TransferMark(const TransferMark&) = delete;
    TransferMark& operator=(const TransferMark&) = delete;

  private:
    static void mark(bool active) noexcept {
        void (*hook)(Time, bool) = registry.on_kernel_transfer.load();
        if (hook == nullptr) return;
        SocState& s = bus();
        {
            BusGuard g(s.lock);
            s.gpio.sync(now());
        }
        s.changes.deliver();
        hook(now(), active);
    }
};

/// Waits until `line(status)` holds for the block's status register `status_word` (read by the
/// interrupt controller, not over the bus: no access is logged) or `deadline` passes. In virtual
/// time the clock moves from one event of the models to the next; with nothing scheduled it moves
/// to the deadline. True if the line rose.
template <class Line>
bool wait_for_line(Block b, std::uint32_t status_word, Line line, Time deadline) noexcept {
    SocState& s = bus();
    for (;;) {
        check_deadline(0);  // the runner's --duration ends the run here as at an access
        Time t = 0;
        if (const RemoteBus* r = s.remote.load(std::memory_order_relaxed); r != nullptr) {
            // The board lives in another process of the run: its controller's line, its clock.
            if (line(r->peek(b, status_word))) return true;
            if (now() >= deadline) return false;
            if (!real_time()) r->advance_to_event(deadline);
        } else {
            HandlerBusGuard g(s.lock);
            t = now();
            apply_due_inputs(t);
            if (line(s.active[static_cast<std::size_t>(b)].load()->read(status_word, t))) return true;
            if (t >= deadline) return false;
            if (!real_time()) {
                std::optional<Time> e = s.next_event_after(t);
                set_now(e && *e < deadline ? *e : deadline);
            }
        }
        if (real_time()) {
            const timespec ts{0, 10000};
            syscall(SYS_nanosleep, &ts, nullptr);
        }
    }
}

}  // namespace sorvel_sim::kernel_bus
