// SPDX-License-Identifier: MIT
// The simulator's presence mark, and the one question a program can put to it. A program (or a
// module it loads) that finds sorvel_sim_version with dlsym(RTLD_DEFAULT, "sorvel_sim_version")
// runs against the simulated SoC, so its /dev/mem is the simulator's and not the machine's. On a
// board neither symbol exists.

#include <cstdint>

#include "core/soc_impl.hpp"

extern "C" __attribute__((visibility("default"))) const char* sorvel_sim_version(void) {
    return SORVEL_SIM_VERSION;
}

/// Whether a 32-bit access at `address` would be served: 1 if it is an aligned word of a mapped
/// block that the block's model has as a register or that the register documentation lists (a
/// reserved word, read as 0), 0 if it is in a mapped block but neither (the trap would refuse the access, and
/// the process die of SIGSEGV), -1 if it is in no mapped block. Looked up with dlsym(RTLD_DEFAULT,
/// "sorvel_sim_register_exists") by code that lets a user name any word (the Python module's peri_read
/// family), so that it can raise an error of its own instead. Makes no access and takes no lock.
extern "C" __attribute__((visibility("default"))) int sorvel_sim_register_exists(
    const volatile void* address) {
    const auto addr = reinterpret_cast<std::uintptr_t>(address);
    sorvel_sim::Block block{};
    std::uintptr_t base = 0;
    if (!sorvel_sim::registry.find_mapping(addr, block, base)) return -1;
    if ((addr & 3) != 0) return 0;
    const sorvel_sim::Device& d = sorvel_sim::soc().device(block);
    const auto word = static_cast<std::uint32_t>((addr - base) / 4);
    return d.has_register(word) || d.documented_word(word) != nullptr ? 1 : 0;
}
