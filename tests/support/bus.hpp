// SPDX-License-Identifier: MIT
// The library's register accesses as the simulated bus shows them: the vocabulary the suites
// under the simulator write their expected traffic in.
//  - read2 / write2: sorvel_peri_read and sorvel_peri_write, each access made twice;
//  - read1 / write1: the _nb forms, made once;
//  - rmw: sorvel_peri_set_bits, a doubled read of the old value, then a doubled write of it with
//    the masked bits replaced;
//  - a + b: one sequence after the other.
// Register offsets and bits come from the models' headers (sorvel_sim::gpio, spi0, cm, pwm,
// Bsc1Model), never from copies in a test.
#pragma once

#include <cstdint>
#include <vector>

#include "sorvel_sim/sim.hpp"

namespace sorvel_test {

using Accesses = std::vector<sorvel_sim::Access>;

inline Accesses read1(sorvel_sim::Block b, std::uint32_t word, std::uint32_t value) {
    return {{b, word, sorvel_sim::Dir::read, value}};
}
inline Accesses write1(sorvel_sim::Block b, std::uint32_t word, std::uint32_t value) {
    return {{b, word, sorvel_sim::Dir::write, value}};
}
inline Accesses read2(sorvel_sim::Block b, std::uint32_t word, std::uint32_t value) {
    return {{b, word, sorvel_sim::Dir::read, value}, {b, word, sorvel_sim::Dir::read, value}};
}
inline Accesses write2(sorvel_sim::Block b, std::uint32_t word, std::uint32_t value) {
    return {{b, word, sorvel_sim::Dir::write, value}, {b, word, sorvel_sim::Dir::write, value}};
}
inline Accesses operator+(Accesses a, const Accesses& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
/// sorvel_peri_set_bits(word, value, mask) on a register that held `old`.
inline Accesses rmw(sorvel_sim::Block b, std::uint32_t word, std::uint32_t old, std::uint32_t value,
                    std::uint32_t mask) {
    return read2(b, word, old) + write2(b, word, (old & ~mask) | (value & mask));
}

}  // namespace sorvel_test
