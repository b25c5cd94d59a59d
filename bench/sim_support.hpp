// SPDX-License-Identifier: MIT
// Shared by the benchmarks that run a transfer under the simulated SoC and count the register
// accesses it costs: the timed loop (bus log and virtual time per iteration), the split of one
// transfer's accesses by register, the counters every such benchmark reports, the last lines of
// each row of the access report, and main (the report is printed after the benchmark output).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "sorvel.h"
#include "sorvel_sim/sim.hpp"

namespace sorvel_bench {

// Bus accesses and virtual time per iteration of a timed loop.
struct LoopFigures {
    double accesses = 0;
    double virtual_ns = 0;
};

// Runs `transfer` once per iteration from an empty bus log, for its accesses and virtual time.
template <typename Transfer>
LoopFigures timed_transfers(benchmark::State& state, Transfer transfer) {
    sorvel_sim::soc().bus_log().clear();
    const sorvel_sim::Time t0 = sorvel_sim::now();
    for (auto _ : state) {
        transfer();
    }
    const auto iterations = static_cast<double>(state.iterations());
    return {static_cast<double>(sorvel_sim::soc().bus_log().total()) / iterations,
            static_cast<double>(sorvel_sim::now() - t0) / iterations};
}

// sorvel_init on the simulated SoC, or the benchmark skipped with the reason.
inline bool init_or_skip(benchmark::State& state) {
    if (sorvel_init() != 1) {
        state.SkipWithError("sorvel_init failed");
        return false;
    }
    return true;
}

// Each access of `log` counted in `total` and in the counter of `Counts` that `slot(counts, access)`
// names, or in `other` where it names none.
template <typename Counts, typename Slot>
Counts tally(const std::vector<sorvel_sim::Access>& log, Slot slot) {
    Counts c;
    for (const auto& a : log) {
        ++c.total;
        if (std::uint64_t* n = slot(c, a)) {
            ++*n;
        } else {
            ++c.other;
        }
    }
    return c;
}

// The counters of a transfer of `len` bytes: bytes per host second, accesses per byte beside the
// least possible, and the rate the simulated bus sustains with 1 us per access (bytes per virtual
// second).
inline void set_transfer_counters(benchmark::State& state, std::uint32_t len, const LoopFigures& f,
                                  std::uint64_t least) {
    state.SetBytesProcessed(state.iterations() * len);
    state.counters["acc_per_byte"] = f.accesses / len;
    state.counters["min_acc_per_byte"] = static_cast<double>(least) / len;
    state.counters["sim_bytes_per_s"] = len * 1e9 / f.virtual_ns;
}

// The lines under a row of the access report (labels a column `width` wide): accesses to registers
// the split does not name, if any, and the mean over the timed iterations with the excess of the
// split-out transfer over the least.
inline void print_row_tail(int width, const char* block, std::uint64_t other, double accesses_per_transfer,
                           std::uint64_t total, std::uint64_t least) {
    if (other != 0) {
        std::printf("  %-*s %llu accesses to other %s registers\n", width, "",
                    static_cast<unsigned long long>(other), block);
    }
    std::printf("  %-*s %9.1f accesses per transfer over the timed iterations; excess over least: %lld\n",
                width, "", accesses_per_transfer,
                static_cast<long long>(total) - static_cast<long long>(least));
}

// main of such a benchmark: the benchmarks the command line selects, then `report`.
inline int run_then_report(int argc, char** argv, void (*report)()) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    report();
    return 0;
}

}  // namespace sorvel_bench
