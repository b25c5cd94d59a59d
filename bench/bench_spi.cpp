// SPDX-License-Identifier: MIT
// SPI0 transfer throughput under the simulated SoC, and the register accesses each byte costs.
//
// One iteration is sorvel_spi_transfernb of 4096 bytes through the SPI0 model to a loopback wire
// (every byte received is the byte sent). Every register access traps into the simulator, so the
// host-time rate measures the library's access path plus the trap; the figures that carry over to
// a board are the accesses per byte, which the bus log counts. They are printed beside the least
// the transfer algorithm can make:
//
//   per byte      one FIFO write and the status read (doubled: 2 loads) that found transmit space
//                 for it, one FIFO read and the status read (2 loads) that found data for it
//   per pass      the status read that ends the send phase and the one that ends the receive
//                 phase (2 loads each): at least one pass
//   per transfer  FIFO clear and transfer-active on (two read-modify-writes: 4 loads, 4 stores),
//                 at least one done poll (1 load), transfer-active off (2 loads, 2 stores)
//
// So at least 6 L + 4 + 13 accesses for L bytes. A pass can hand over at most what the FIFOs hold
// (64 bytes of transmit FIFO, one byte in the shifter, 64 bytes of receive FIFO that the previous
// receive phase emptied), so with 64-byte FIFOs a transfer needs at least ceil(L / 129) passes:
// that floor is printed too. The divider sets how fast the bytes leave compared to the accesses (1 us
// of virtual time each): at divider 8 a byte takes 256 ns, at 128 about 4 us, at 1024 about 33 us.
//
// Run: bench-spi [--benchmark_filter=...]; the table at the end is the access report.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include "sim_support.hpp"
#include "sorvel.h"
#include "sorvel_sim/devices/spi_devices.hpp"
#include "sorvel_sim/models/spi.hpp"
#include "sorvel_sim/sim.hpp"

namespace {

using sorvel_sim::Block;
using sorvel_sim::Dir;
using sorvel_sim::soc;

constexpr std::uint32_t kLen = 4096;
constexpr std::uint32_t kCs = sorvel_sim::spi0::kCs;
constexpr std::uint32_t kFifo = sorvel_sim::spi0::kFifo;

constexpr std::uint64_t kPerByte = 6;
constexpr std::uint64_t kPerPass = 4;
constexpr std::uint64_t kPerTransfer = 13;
constexpr std::uint64_t kPassBytes = 2 * sorvel_sim::spi0::kFifoDepth + 1;
constexpr std::uint64_t least(std::uint64_t passes) {
    return kPerByte * kLen + kPerPass * passes + kPerTransfer;
}
constexpr std::uint64_t kLeast = least(1);
constexpr std::uint64_t kLeastWithFifos = least((kLen + kPassBytes - 1) / kPassBytes);
static_assert(kLeast == 24593);

// Accesses of one transfer, split by register and direction.
struct Counts {
    std::uint64_t total = 0;
    std::uint64_t fifo_writes = 0;
    std::uint64_t fifo_reads = 0;
    std::uint64_t cs_reads = 0;
    std::uint64_t cs_writes = 0;
    std::uint64_t other = 0;
};

Counts count_spi0(const std::vector<sorvel_sim::Access>& log) {
    return sorvel_bench::tally<Counts>(log, [](Counts& c, const sorvel_sim::Access& a) -> std::uint64_t* {
        if (a.word == kFifo) return a.dir == Dir::write ? &c.fifo_writes : &c.fifo_reads;
        if (a.word == kCs) return a.dir == Dir::write ? &c.cs_writes : &c.cs_reads;
        return nullptr;
    });
}

struct Result {
    Counts one;                              // one transfer, split by register
    sorvel_bench::LoopFigures per_transfer;  // over all timed iterations
    double byte_time_ns = 0;
};
std::map<int, Result>& results() {
    static std::map<int, Result> r;
    return r;
}

void BM_SpiTransfernb4K(benchmark::State& state) {
    const auto divider = static_cast<std::uint16_t>(state.range(0));
    soc().reset();
    soc().spi0().attach(0, std::make_unique<sorvel_sim::SpiLoopback>());
    if (!sorvel_bench::init_or_skip(state)) return;
    sorvel_spi_begin();
    sorvel_spi_setClockDivider(divider);
    sorvel_spi_chipSelect(0);

    std::vector<char> tbuf(kLen);
    std::vector<char> rbuf(kLen);
    for (std::uint32_t i = 0; i < kLen; ++i) {
        tbuf[i] = static_cast<char>(i * 37 + 11);
    }

    Result r;
    r.per_transfer = sorvel_bench::timed_transfers(state, [&] {
        sorvel_spi_transfernb(tbuf.data(), rbuf.data(), kLen);
        benchmark::DoNotOptimize(rbuf.data());
    });
    r.byte_time_ns = static_cast<double>(soc().spi0().byte_time());

    // One more transfer, outside the timing, for the split by register and a check of the data.
    soc().bus_log().clear();
    std::fill(rbuf.begin(), rbuf.end(), 0);
    sorvel_spi_transfernb(tbuf.data(), rbuf.data(), kLen);
    r.one = count_spi0(soc().bus_log().accesses(Block::spi0));
    const bool data_ok = rbuf == tbuf;
    sorvel_spi_end();
    sorvel_close();
    if (!data_ok) {
        state.SkipWithError("the bytes received are not the bytes sent");
        return;
    }
    results()[divider] = r;

    sorvel_bench::set_transfer_counters(state, kLen, r.per_transfer, kLeast);
}
BENCHMARK(BM_SpiTransfernb4K)->ArgName("divider")->Arg(8)->Arg(128)->Arg(1024)->Unit(benchmark::kMillisecond);

void print_report() {
    if (results().empty()) return;
    std::printf("\nSPI0 accesses of sorvel_spi_transfernb(4096 bytes) through a loopback:\n");
    std::printf("  %-26s %9s %9s %9s %9s %9s %9s | %11s %11s\n", "", "total", "per byte", "FIFO wr",
                "FIFO rd", "CS rd", "CS wr", "virt us", "virt B/s");
    std::printf("  %-26s %9llu %9.4f %9u %9u %9llu %9u |\n", "least (one pass)",
                static_cast<unsigned long long>(kLeast), static_cast<double>(kLeast) / kLen, kLen, kLen,
                static_cast<unsigned long long>(kLeast - 2 * kLen - 6), 6u);
    std::printf("  %-26s %9llu %9.4f %9u %9u %9llu %9u |\n", "least with 64-byte FIFOs",
                static_cast<unsigned long long>(kLeastWithFifos), static_cast<double>(kLeastWithFifos) / kLen,
                kLen, kLen, static_cast<unsigned long long>(kLeastWithFifos - 2 * kLen - 6), 6u);
    for (const auto& [divider, r] : results()) {
        char label[48];
        std::snprintf(label, sizeof label, "divider %d (%.0f ns/byte)", divider, r.byte_time_ns);
        std::printf("  %-26s %9llu %9.4f %9llu %9llu %9llu %9llu | %11.1f %11.0f\n", label,
                    static_cast<unsigned long long>(r.one.total), static_cast<double>(r.one.total) / kLen,
                    static_cast<unsigned long long>(r.one.fifo_writes),
                    static_cast<unsigned long long>(r.one.fifo_reads),
                    static_cast<unsigned long long>(r.one.cs_reads),
                    static_cast<unsigned long long>(r.one.cs_writes), r.per_transfer.virtual_ns / 1000.0,
                    kLen * 1e9 / r.per_transfer.virtual_ns);
        sorvel_bench::print_row_tail(26, "SPI0", r.one.other, r.per_transfer.accesses, r.one.total, kLeast);
    }
}

}  // namespace

int main(int argc, char** argv) { return sorvel_bench::run_then_report(argc, argv, print_report); }
