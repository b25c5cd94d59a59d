// SPDX-License-Identifier: MIT
// Shared by the benchmarks that set a library call beside its floor (the same loads and stores
// written inline): an anonymous page to stand in for a register block, the table of cases, and
// the run that registers each pair, runs them and prints each case's ratio to its floor.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sorvel.h"

namespace sorvel_bench {

// One anonymous page standing in for a register block: ordinary memory, so that what is measured
// is the library's own overhead, not a bus.
class AnonPage {
  public:
    AnonPage()
        : mem_(mmap(nullptr, SORVEL_BLOCK_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {
        if (mem_ == MAP_FAILED) {
            std::perror("mmap");
            std::abort();
        }
    }
    ~AnonPage() { munmap(mem_, SORVEL_BLOCK_SIZE); }
    AnonPage(const AnonPage&) = delete;
    AnonPage& operator=(const AnonPage&) = delete;

    volatile uint32_t* base() const { return static_cast<volatile uint32_t*>(mem_); }

  private:
    void* mem_;
};

// A library call and its floor, each a benchmark; `accesses` is the bus accesses per iteration.
struct FloorCase {
    const char* name;
    int accesses;
    void (*library)(benchmark::State&);
    void (*floor)(benchmark::State&);
};

// The console output as usual, and each run's time per iteration kept for the final report.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                auto& [sum, n] = times_[run.benchmark_name()];
                sum += run.GetAdjustedRealTime();
                ++n;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Mean time per iteration (ns) of the runs of a benchmark, or a negative value if none ran.
    double ns(const std::string& name) const {
        auto it = times_.find(name);
        return it == times_.end() ? -1.0 : it->second.first / it->second.second;
    }

  private:
    std::map<std::string, std::pair<double, int>> times_;
};

// Registers "<kind>/<name>" and "floor/<name>" for every case, runs what the command line selects,
// then prints a table of the cases that ran: `heading` over the names (a column `width` wide), the
// times of both, what the call adds and the ratio. Returns main's exit status.
inline int run_against_floor(int argc, char** argv, std::span<const FloorCase> cases, const char* kind,
                             const char* heading, int width) {
    const std::string prefix = std::string(kind) + "/";
    for (const FloorCase& c : cases) {
        benchmark::RegisterBenchmark((prefix + c.name).c_str(), c.library)->Unit(benchmark::kNanosecond);
        benchmark::RegisterBenchmark((std::string("floor/") + c.name).c_str(), c.floor)
            ->Unit(benchmark::kNanosecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\n%-*s %9s %12s %9s %11s %7s\n", width, heading, "accesses", kind, "floor", "call adds",
                "ratio");
    for (const FloorCase& c : cases) {
        const double l = reporter.ns(prefix + c.name);
        const double f = reporter.ns(std::string("floor/") + c.name);
        if (l < 0 || f <= 0) {
            continue;  // filtered out
        }
        std::printf("%-*s %9d %9.2f ns %6.2f ns %8.2f ns %6.2fx\n", width, c.name, c.accesses, l, f, l - f,
                    l / f);
    }
    benchmark::Shutdown();
    return 0;
}

}  // namespace sorvel_bench
