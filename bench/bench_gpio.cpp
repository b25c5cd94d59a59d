// SPDX-License-Identifier: MIT
// Cost of the GPIO operations outside debug mode, each beside its floor measured in the same run:
// the same doubled volatile loads and stores written inline, without the call, the flag tests and
// the address arithmetic. sorvel_gpio points at an ordinary anonymous page instead of the mapped
// GPIO block (no sorvel_init), so what is measured is the library's own overhead, not the bus.
// At the end the program prints each operation's ratio to its floor.

#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <array>
#include <cstdint>

#include "sorvel.h"
#include "support.hpp"

namespace {

// GPIO word offsets and the pin under test.
constexpr uint32_t GPFSEL1 = 1;
constexpr uint32_t GPSET0 = 7;
constexpr uint32_t GPCLR0 = 10;
constexpr uint32_t GPLEV0 = 13;
constexpr uint8_t kPin = 17;
constexpr uint32_t kBit = 1u << kPin;
constexpr uint32_t kFselShift = 21;  // 3 * (17 % 10)

// The anonymous page standing in for the GPIO block while the program runs; sorvel_gpio points at
// it, and is reset to MAP_FAILED (no block mapped) at the end.
class FakeGpioBlock {
  public:
    FakeGpioBlock() { sorvel_gpio = page_.base(); }
    ~FakeGpioBlock() { sorvel_gpio = static_cast<volatile uint32_t*>(MAP_FAILED); }
    FakeGpioBlock(const FakeGpioBlock&) = delete;
    FakeGpioBlock& operator=(const FakeGpioBlock&) = delete;

    volatile uint32_t* base() const { return page_.base(); }

  private:
    sorvel_bench::AnonPage page_;
};

volatile uint32_t* block() {
    static FakeGpioBlock page;
    return page.base();
}

template <typename Op>
void run(benchmark::State& state, int accesses, Op op) {
    volatile uint32_t* g = block();
    for (auto _ : state) {
        op(g);
    }
    state.counters["accesses"] = accesses;
    state.SetItemsProcessed(state.iterations());
}

const std::array<sorvel_bench::FloorCase, 4> kCases = {{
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

}  // namespace

int main(int argc, char** argv) {
    sorvel_set_debug(0);  // the hardware path: volatile accesses, no trace
    (void)block();        // sorvel_gpio points at the page from here on
    return sorvel_bench::run_against_floor(argc, argv, kCases, "library", "operation", 18);
}
