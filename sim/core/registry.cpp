// SPDX-License-Identifier: MIT
// Live block mappings, fake /dev/mem descriptors and injected faults.

#include "base/safe_text.hpp"
#include "core/nodes.hpp"
#include "core/soc_impl.hpp"

namespace sorvel_sim {

// ---- registries -----------------------------------------------------------------------------

constinit Registry registry{};
constinit NodeTable nodes{};

bool Registry::add_mapping(std::uintptr_t addr, Block b) noexcept {
    for (Mapping& m : mappings) {
        std::uintptr_t expected = 0;
        // Claim the slot with a marker no page address equals, then publish the block.
        if (m.addr.compare_exchange_strong(expected, 1)) {
            // The block goes in before the address, so whoever acquires the address also sees its
            // block.
            m.block.store(static_cast<std::uint8_t>(b));
            m.addr.store(addr, std::memory_order_release);
            return true;
        }
    }
    return false;
}

void Registry::remove_mappings(std::uintptr_t addr, std::size_t len) noexcept {
    for (Mapping& m : mappings) {
        std::uintptr_t a = m.addr.load();
        // Skips free slots (0) and slots being claimed (1). Overlapping part of a block frees its
        // whole slot, but a range that ends exactly at a leaves it.
        if (a > 1 && a + kBlockWords * 4 > addr && a < addr + len) m.addr.store(0);
    }
}

bool Registry::add_fake_fd(int fd) noexcept {
    for (auto& f : fake_fds) {
        int expected = 0;
        // Stored as fd + 1 because 0 marks a free slot: descriptor 0 is kept as 1.
        if (f.compare_exchange_strong(expected, fd + 1)) return true;
    }
    return false;
}
bool Registry::is_fake_fd(int fd) const noexcept {
    // Without this, -1 would be looked up as 0 and match a free slot.
    if (fd < 0) return false;
    for (const auto& f : fake_fds) {
        if (f.load(std::memory_order_relaxed) == fd + 1) return true;
    }
    return false;
}
void Registry::remove_fake_fd(int fd) noexcept {
    for (auto& f : fake_fds) {
        int expected = fd + 1;
        // No early exit, so a descriptor added twice loses both entries.
        f.compare_exchange_strong(expected, 0);
    }
}
void Registry::clear_faults() noexcept {
    fail_open_err.store(0);
    for (auto& e : fail_mmap_err) e.store(0);
    ranges_custom.store(false);
}

}  // namespace sorvel_sim
