// SPDX-License-Identifier: MIT
// Cost of the simulated SoC's register trap, beside its floor measured in the same run: a bare
// SIGSEGV round trip on a PROT_NONE page with a handler that only skips the instruction. The
// difference is what decoding, the bus, the model and the log add to the kernel's signal cost.
// Then the fast path against the trap of the same run: accesses through a patched instruction's
// trampoline, the cost of the first access at a site (trap and patch), and the library's toggle.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

#include "sorvel.h"
#include "sorvel_sim/sim.hpp"

namespace {

double floor_ns = 0;  // per round trip, from BM_FloorSigsegvRoundTrip

void skip_load(int, siginfo_t*, void* ctx) {
    // The faulting instruction is always `mov (%rdi), %eax` (8b 07): two bytes.
    static_cast<ucontext_t*>(ctx)->uc_mcontext.gregs[REG_RIP] += 2;
}

void BM_FloorSigsegvRoundTrip(benchmark::State& state) {
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    struct sigaction sa {};
    struct sigaction old {};
    sa.sa_sigaction = skip_load;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, &old);
    std::uint64_t n = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::uint32_t v;
        asm volatile(".byte 0x8b, 0x07" : "=a"(v) : "D"(page) : "memory");  // mov (%rdi), %eax
        benchmark::DoNotOptimize(v);
        ++n;
    }
    auto t1 = std::chrono::steady_clock::now();
    sigaction(SIGSEGV, &old, nullptr);
    munmap(page, 4096);
    floor_ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(n);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FloorSigsegvRoundTrip)->MinTime(1.0);

double trapped_ns[2] = {0, 0};  // per access on the trap alone, from BM_Trapped{Read,Write}

volatile std::uint32_t* map_bsc0() {
    int fd = open("/dev/mem", O_RDWR | O_SYNC);
    auto* regs =
        static_cast<volatile std::uint32_t*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                                                  sorvel_sim::block_phys_base(sorvel_sim::Block::bsc0)));
    close(fd);
    return regs;
}

// One register access per iteration: on the trap alone (--no-patch), or patched (the first access
// traps and patches the instruction, every later one runs its trampoline).
template <bool Write, bool Patched>
void BM_EmulatedAccess(benchmark::State& state) {
    sorvel_sim::soc().reset();
    sorvel_sim::soc().set_patching(Patched);
    sorvel_sim::soc().set_hang_bound(0);  // a million reads of one unchanging register is the point here
    volatile std::uint32_t* regs = map_bsc0();
    std::uint64_t n = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if constexpr (Write) {
            regs[5] = static_cast<std::uint32_t>(n);  // BSC0 DIV: plain storage, the cheapest model
        } else {
            std::uint32_t v = regs[5];  // one load (DoNotOptimize on the register itself would store back)
            benchmark::DoNotOptimize(v);
        }
        ++n;
    }
    auto t1 = std::chrono::steady_clock::now();
    munmap(const_cast<std::uint32_t*>(regs), 4096);
    sorvel_sim::soc().reset();
    double ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(n);
    state.SetItemsProcessed(state.iterations());
    if (floor_ns > 0) state.counters["x_floor"] = ns / floor_ns;
    if constexpr (!Patched) {
        trapped_ns[Write ? 1 : 0] = ns;
    } else if (trapped_ns[Write ? 1 : 0] > 0) {
        state.counters["speedup_vs_trap"] = trapped_ns[Write ? 1 : 0] / ns;
    }
}
BENCHMARK(BM_EmulatedAccess<false, false>)->Name("BM_TrappedRead")->MinTime(1.0);
BENCHMARK(BM_EmulatedAccess<true, false>)->Name("BM_TrappedWrite")->MinTime(1.0);
BENCHMARK(BM_EmulatedAccess<false, true>)->Name("BM_PatchedRead")->MinTime(1.0);
BENCHMARK(BM_EmulatedAccess<true, true>)->Name("BM_PatchedWrite")->MinTime(1.0);

// A doubled read, as the library's: the site and the read it displaces (a lone load before `ret`
// has too few bytes before the function's end to be patched).
__attribute__((noinline)) std::uint32_t first_access_site(const volatile std::uint32_t* p) {
    (void)p[5];
    return p[5];
}

// The first access at an instruction with the fast path on: the trap, the decode (kept from the
// previous round: the decode cache), the analysis of its function and the patch. Each round
// switches patching off (untimed), which writes the original bytes back. A fixed number of rounds:
// each patch takes a new trampoline, and the simulator has room for a few thousand.
void BM_FirstAccessAtASite(benchmark::State& state) {
    sorvel_sim::soc().reset();
    volatile std::uint32_t* regs = map_bsc0();
    for (auto _ : state) {
        state.PauseTiming();
        sorvel_sim::soc().set_patching(false);
        sorvel_sim::soc().set_patching(true);
        state.ResumeTiming();
        benchmark::DoNotOptimize(first_access_site(regs));
    }
    if (sorvel_sim::soc().patched_sites() == 0) state.SkipWithError("the site was not patched");
    munmap(const_cast<std::uint32_t*>(regs), 4096);
    sorvel_sim::soc().reset();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FirstAccessAtASite)->Iterations(1000);

// The library's own pin toggle under the simulator: sorvel_gpio_set + sorvel_gpio_clr, each a
// doubled write (four stores per toggle), on the trap alone and patched.
template <bool Patched>
void BM_GpioToggle(benchmark::State& state) {
    sorvel_sim::soc().reset();
    sorvel_sim::soc().set_patching(Patched);
    if (sorvel_init() != 1) {
        state.SkipWithError("sorvel_init failed");
        return;
    }
    sorvel_gpio_fsel(17, SORVEL_GPIO_FSEL_OUTP);
    for (auto _ : state) {
        sorvel_gpio_set(17);
        sorvel_gpio_clr(17);
    }
    sorvel_close();
    sorvel_sim::soc().reset();
    state.SetItemsProcessed(state.iterations());
    state.counters["toggles_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GpioToggle<false>)->Name("BM_GpioToggleTrapped")->MinTime(1.0);
BENCHMARK(BM_GpioToggle<true>)->Name("BM_GpioTogglePatched")->MinTime(1.0);

// Waiting well: a busy-wait on GPLEV0 for an input driven 10 s ahead (virtual time). Without
// event-driven time that is 10 s / load cost trapped reads (10^7 at the old 1 us, 10^8 at 100 ns;
// and the hang guard stopped it after 10^5); with it the poll jumps to the event after a
// thousand unchanged reads. `floor_of_unjumped_reads_s`: what those reads would cost at the
// bare signal round trip alone.
void BM_BusyWaitForEvent10s(benchmark::State& state) {
    double virtual_s = 0;
    for (auto _ : state) {
        state.PauseTiming();
        sorvel_sim::soc().reset();
        if (sorvel_init() != 1) {
            state.SkipWithError("sorvel_init failed");
            return;
        }
        sorvel_sim::soc().set_fast_waits(true);
        sorvel_sim::soc().gpio().schedule_input(10000 * sorvel_sim::kMillisecond, 22, true);
        state.ResumeTiming();
        while (sorvel_gpio_lev(22) == 0) {
        }
        state.PauseTiming();
        virtual_s = static_cast<double>(sorvel_sim::now()) / 1e9;
        sorvel_close();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["virtual_s"] = virtual_s;
    const double reads = 10e9 / static_cast<double>(sorvel_sim::soc().load_cost());
    if (floor_ns > 0)
        state.counters["floor_of_unjumped_reads_s"] = floor_ns * reads / 1e9;  // floor run first
}
BENCHMARK(BM_BusyWaitForEvent10s)->MinTime(1.0)->Unit(benchmark::kMillisecond);

// The same busy-wait by default, without fast waits: read by read through virtual time, as a
// loop that counts its polls needs. Host time of a wait of range(0) seconds.
void BM_BusyWaitSpinning(benchmark::State& state) {
    const auto seconds = static_cast<sorvel_sim::Time>(state.range(0));
    double reads = 0;
    for (auto _ : state) {
        state.PauseTiming();
        sorvel_sim::soc().reset();
        if (sorvel_init() != 1) {
            state.SkipWithError("sorvel_init failed");
            return;
        }
        sorvel_sim::soc().gpio().schedule_input(seconds * 1000 * sorvel_sim::kMillisecond, 22, true);
        state.ResumeTiming();
        std::uint64_t n = 0;
        while (sorvel_gpio_lev(22) == 0) ++n;
        state.PauseTiming();
        reads = static_cast<double>(n);
        sorvel_close();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["reads"] = reads;
}
BENCHMARK(BM_BusyWaitSpinning)->Arg(1)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
