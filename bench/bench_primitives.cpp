// SPDX-License-Identifier: MIT
// Cost of the five register access primitives outside debug mode, each beside its floor measured
// in the same run: the same volatile loads and stores written inline, without the call and the
// flag test. The "register" is a word of an ordinary anonymous mapping, so what is measured is the
// library's own overhead, not a bus. At the end the program prints each primitive's ratio to its
// floor and the time that the call adds.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "sorvel.h"
#include "support.hpp"

namespace {

// A word of an anonymous page standing in for a register, for the life of the program.
volatile uint32_t* reg() {
    static sorvel_bench::AnonPage page;
    return page.base() + 7;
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

// Each primitive and its floor: the loads and stores that the primitive makes, in its order.
const std::array<sorvel_bench::FloorCase, 5> kCases = {{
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

}  // namespace

int main(int argc, char** argv) {
    sorvel_set_debug(0);  // the hardware path: volatile accesses, no trace
    return sorvel_bench::run_against_floor(argc, argv, kCases, "primitive", "primitive", 22);
}
