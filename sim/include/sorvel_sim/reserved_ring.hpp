// SPDX-License-Identifier: MIT
// A ring of a fixed number of entries whose memory is reserved once and committed page by page as
// it fills (an anonymous mapping without swap reservation): the bus log's and the change log's
// storage. Indexing takes a running count (entry i is slot i % Capacity), so the owner keeps its own
// counts and decides what a full ring does (overwrite the oldest, or drop the newest). Nothing here
// allocates or locks: entries are written in signal context.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace sorvel_sim {

template <typename T, std::size_t Capacity>
class ReservedRing {
  public:
    static constexpr std::size_t kCapacity = Capacity;

    /// Reserves the ring; `what` names it in the one line written before the process aborts
    /// when the address space has no room for it.
    explicit ReservedRing(const char* what) {
        void* p = ::mmap(nullptr, Capacity * sizeof(T), PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) {
            static const char head[] = "sorvel-sim: cannot reserve the ";
            (void)!::write(2, head, sizeof head - 1);
            (void)!::write(2, what, std::strlen(what));
            (void)!::write(2, "\n", 1);
            std::abort();
        }
        slots_ = static_cast<T*>(p);
    }
    ~ReservedRing() { ::munmap(slots_, Capacity * sizeof(T)); }
    ReservedRing(const ReservedRing&) = delete;
    ReservedRing& operator=(const ReservedRing&) = delete;

    /// The slot of the `count`th entry.
    T& operator[](std::uint64_t count) noexcept { return slots_[count % Capacity]; }
    const T& operator[](std::uint64_t count) const noexcept { return slots_[count % Capacity]; }

  private:
    T* slots_ = nullptr;
};

}  // namespace sorvel_sim
