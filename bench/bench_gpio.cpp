// Cost of the GPIO operations outside debug mode, each beside its floor measured in the same run:
// the same doubled volatile loads and stores written inline, without the call, the flag tests and
// the address arithmetic. sorvel_gpio points at an ordinary anonymous page instead of the mapped
// GPIO block (no sorvel_init), so what is measured is the library's own overhead, not the bus.
// At the end the program prints each operation's ratio to its floor.

#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "sorvel.h"

namespace {

// GPIO word offsets and the pin under test.
constexpr uint32_t GPFSEL1 = 1;
constexpr uint32_t GPSET0 = 7;
constexpr uint32_t GPCLR0 = 10;
constexpr uint32_t GPLEV0 = 13;
constexpr uint8_t kPin = 17;
constexpr uint32_t kBit = 1u << kPin;
constexpr uint32_t kFselShift = 21;  // 3 * (17 % 10)

// An anonymous page standing in for the GPIO block while the program runs; sorvel_gpio points at
// it, and is reset to MAP_FAILED (no block mapped) at the end.
class FakeGpioBlock {
  public:
    FakeGpioBlock()
        : mem_(mmap(nullptr, SORVEL_BLOCK_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {
        if (mem_ == MAP_FAILED) {
            std::perror("mmap");
            std::abort();
        }
        sorvel_gpio = static_cast<volatile uint32_t*>(mem_);
    }
    ~FakeGpioBlock() {
        sorvel_gpio = static_cast<volatile uint32_t*>(MAP_FAILED);
        munmap(mem_, SORVEL_BLOCK_SIZE);
    }
    FakeGpioBlock(const FakeGpioBlock&) = delete;
    FakeGpioBlock& operator=(const FakeGpioBlock&) = delete;

    volatile uint32_t* base() const { return static_cast<volatile uint32_t*>(mem_); }

  private:
    void* mem_;
};

volatile uint32_t* block() {
    static FakeGpioBlock page;
    return page.base();
}

struct Case {
    const char* name;
    int accesses;  // bus accesses per iteration
    void (*library)(benchmark::State&);
    void (*floor)(benchmark::State&);
};

template <typename Op>
void run(benchmark::State& state, int accesses, Op op) {
    volatile uint32_t* g = block();
    for (auto _ : state) {
        op(g);
    }
    state.counters["accesses"] = accesses;
    state.SetItemsProcessed(state.iterations());
}

const std::array<Case, 4> kCases = {{
    // One period of a square wave: high, then low.
    {"gpio_write_toggle", 4,
     [](benchmark::State& s) {
         run(s, 4, [](volatile uint32_t*) {
             sorvel_gpio_write(kPin, 1);
             sorvel_gpio_write(kPin, 0);
         });
     },
     [](benchmark::State& s) {
         run(s, 4, [](volatile uint32_t* g) {
             g[GPSET0] = kBit;
             g[GPSET0] = kBit;
             g[GPCLR0] = kBit;
             g[GPCLR0] = kBit;
         });
     }},
    {"gpio_set", 2, [](benchmark::State& s) { run(s, 2, [](volatile uint32_t*) { sorvel_gpio_set(kPin); }); },
     [](benchmark::State& s) {
         run(s, 2, [](volatile uint32_t* g) {
             g[GPSET0] = kBit;
             g[GPSET0] = kBit;
         });
     }},
    {"gpio_lev", 2,
     [](benchmark::State& s) {
         run(s, 2, [](volatile uint32_t*) { benchmark::DoNotOptimize(sorvel_gpio_lev(kPin)); });
     },
     [](benchmark::State& s) {
         run(s, 2, [](volatile uint32_t* g) {
             const uint32_t v = g[GPLEV0];
             const uint32_t repeat = g[GPLEV0];
             (void)repeat;
             benchmark::DoNotOptimize(static_cast<uint8_t>((v & kBit) != 0));
         });
     }},
    {"gpio_fsel", 4,
     [](benchmark::State& s) {
         run(s, 4, [](volatile uint32_t*) { sorvel_gpio_fsel(kPin, SORVEL_GPIO_FSEL_OUTP); });
     },
     [](benchmark::State& s) {
         run(s, 4, [](volatile uint32_t* g) {
             const uint32_t old = g[GPFSEL1];
             const uint32_t repeat = g[GPFSEL1];
             (void)repeat;
             const uint32_t v = (old & ~(7u << kFselShift)) | (1u << kFselShift);
             g[GPFSEL1] = v;
             g[GPFSEL1] = v;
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
    (void)block();        // sorvel_gpio points at the page from here on
    for (const Case& c : kCases) {
        benchmark::RegisterBenchmark((std::string("library/") + c.name).c_str(), c.library)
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

    std::printf("\n%-18s %9s %12s %9s %11s %7s\n", "operation", "accesses", "library", "floor", "call adds",
                "ratio");
    for (const Case& c : kCases) {
        const double l = reporter.ns(std::string("library/") + c.name);
        const double f = reporter.ns(std::string("floor/") + c.name);
        if (l < 0 || f <= 0) {
            continue;  // filtered out
        }
        std::printf("%-18s %9d %9.2f ns %6.2f ns %8.2f ns %6.2fx\n", c.name, c.accesses, l, f, l - f, l / f);
    }
    benchmark::Shutdown();
    return 0;
}
