// Cost of the five register access primitives outside debug mode, each beside its floor measured
// in the same run: the same volatile loads and stores written inline, without the call and the
// flag test. The "register" is a word of an ordinary anonymous mapping, so what is measured is the
// library's own overhead, not a bus. At the end the program prints each primitive's ratio to its
// floor and the time that the call adds.

#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "sorvel.h"

namespace {

// One anonymous page standing in for a register block, for the life of the program.
class Page {
  public:
    Page()
        : mem_(mmap(nullptr, SORVEL_BLOCK_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {
        if (mem_ == MAP_FAILED) {
            std::perror("mmap");
            std::abort();
        }
    }
    ~Page() { munmap(mem_, SORVEL_BLOCK_SIZE); }
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;

    volatile uint32_t* reg() const { return static_cast<volatile uint32_t*>(mem_) + 7; }

  private:
    void* mem_;
};

volatile uint32_t* reg() {
    static Page page;
    return page.reg();
}

constexpr uint32_t kMask = 0x00038000;  // a 3-bit field, as a function select writes it

// Runs `op(reg, i)` once per iteration; `accesses` is the number of bus accesses it makes.
template <typename Op>
void run(benchmark::State& state, int accesses, Op op) {
    volatile uint32_t* r = reg();
    uint32_t i = 0;
    for (auto _ : state) {
        op(r, i++);
    }
    state.counters["accesses"] = accesses;
    state.SetItemsProcessed(state.iterations());
}

struct Case {
    const char* name;
    int accesses;
    void (*primitive)(benchmark::State&);
    void (*floor)(benchmark::State&);
};

// Each primitive and its floor: the loads and stores that the primitive makes, in its order.
const std::array<Case, 5> kCases = {{
    {"sorvel_peri_read", 2,
     [](benchmark::State& s) {
         run(s, 2, [](volatile uint32_t* r, uint32_t) { benchmark::DoNotOptimize(sorvel_peri_read(r)); });
     },
     [](benchmark::State& s) {
         run(s, 2, [](volatile uint32_t* r, uint32_t) {
             const uint32_t v = *r;
             const uint32_t repeat = *r;
             (void)repeat;
             benchmark::DoNotOptimize(v);
         });
     }},
    {"sorvel_peri_read_nb", 1,
     [](benchmark::State& s) {
         run(s, 1, [](volatile uint32_t* r, uint32_t) { benchmark::DoNotOptimize(sorvel_peri_read_nb(r)); });
     },
     [](benchmark::State& s) {
         run(s, 1, [](volatile uint32_t* r, uint32_t) {
             const uint32_t v = *r;
             benchmark::DoNotOptimize(v);
         });
     }},
    {"sorvel_peri_write", 2,
     [](benchmark::State& s) {
         run(s, 2, [](volatile uint32_t* r, uint32_t i) { sorvel_peri_write(r, i); });
     },
     [](benchmark::State& s) {
         run(s, 2, [](volatile uint32_t* r, uint32_t i) {
             *r = i;
             *r = i;
         });
     }},
    {"sorvel_peri_write_nb", 1,
     [](benchmark::State& s) {
         run(s, 1, [](volatile uint32_t* r, uint32_t i) { sorvel_peri_write_nb(r, i); });
     },
     [](benchmark::State& s) { run(s, 1, [](volatile uint32_t* r, uint32_t i) { *r = i; }); }},
    {"sorvel_peri_set_bits", 4,
     [](benchmark::State& s) {
         run(s, 4, [](volatile uint32_t* r, uint32_t i) { sorvel_peri_set_bits(r, i, kMask); });
     },
     [](benchmark::State& s) {
         run(s, 4, [](volatile uint32_t* r, uint32_t i) {
             const uint32_t old = *r;
             const uint32_t repeat = *r;
             (void)repeat;
             const uint32_t v = (old & ~kMask) | (i & kMask);
             *r = v;
             *r = v;
         });
     }},
}};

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

}  // namespace

int main(int argc, char** argv) {
    sorvel_set_debug(0);  // the hardware path: volatile accesses, no trace
    for (const Case& c : kCases) {
        benchmark::RegisterBenchmark((std::string("primitive/") + c.name).c_str(), c.primitive)
            ->Unit(benchmark::kNanosecond);
        benchmark::RegisterBenchmark((std::string("floor/") + c.name).c_str(), c.floor)
            ->Unit(benchmark::kNanosecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\n%-22s %9s %12s %9s %11s %7s\n", "primitive", "accesses", "primitive", "floor", "call adds",
                "ratio");
    for (const Case& c : kCases) {
        const double p = reporter.ns(std::string("primitive/") + c.name);
        const double f = reporter.ns(std::string("floor/") + c.name);
        if (p < 0 || f <= 0) {
            continue;  // filtered out
        }
        std::printf("%-22s %9d %9.2f ns %6.2f ns %8.2f ns %6.2fx\n", c.name, c.accesses, p, f, p - f, p / f);
    }
    benchmark::Shutdown();
    return 0;
}
