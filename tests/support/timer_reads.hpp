// SPDX-License-Identifier: MIT
// Reads the system-timer counter reads back out of the simulated SoC's bus log.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sorvel_sim/sim.hpp"

namespace sorvel_test {

/// One sorvel_st_read as the bus shows it.
struct CounterRead {
    std::uint64_t value;      ///< what it returned: first high-word load << 32 | first low-word load
    sorvel_sim::Time low_at;  ///< time of its first low-word load
    sorvel_sim::Time end_at;  ///< time of its last access
};

/// Splits a run of system-timer accesses into counter reads: the high word read twice, then the
/// low word twice (each half one doubled read). Anything else fails the calling test.
inline std::vector<CounterRead> counter_reads(const std::vector<sorvel_sim::BusAccess>& st) {
    using sorvel_sim::Block;
    using sorvel_sim::Dir;
    std::vector<CounterRead> reads;
    EXPECT_EQ(st.size() % 4, 0u) << "timer accesses not in whole counter reads";
    for (std::size_t i = 0; i + 3 < st.size(); i += 4) {
        for (std::size_t k = 0; k < 4; ++k) {
            EXPECT_EQ(st[i + k].block, Block::st) << "access " << i + k;
            EXPECT_EQ(st[i + k].dir, Dir::read) << "access " << i + k;
            EXPECT_EQ(st[i + k].word, k < 2 ? 2u : 1u) << "access " << i + k << ": high word first";
        }
        reads.push_back(
            {(std::uint64_t{st[i].value} << 32) | st[i + 2].value, st[i + 2].time, st[i + 3].time});
    }
    return reads;
}

/// `reads` are one wait that started with reads[0] (or at `start`) and polled until the counter
/// reached start + micros: the last poll, and no earlier one, at or past the target.
inline void expect_wait_ends_at_target(const std::vector<CounterRead>& reads, std::uint64_t start,
                                       std::uint64_t micros) {
    ASSERT_GE(reads.size(), 2u);
    const std::uint64_t target = start + micros;
    for (std::size_t i = 1; i + 1 < reads.size(); ++i) {
        EXPECT_LT(reads[i].value, target)
            << "poll " << i << " of " << reads.size() - 1 << " already at the target";
    }
    EXPECT_GE(reads.back().value, target) << "the wait ended before the target";
}

}  // namespace sorvel_test
