// SPDX-License-Identifier: MIT
// I2C read throughput under the simulated SoC, and the register accesses each byte costs.
//
// One iteration is sorvel_i2c_read of 256 bytes from a register-map sensor on BSC1. Every
// register access traps into the simulator, so the host-time rate measures the library's access
// path plus the trap; the figures that carry over to a board are the accesses per byte, which the
// bus log counts. They are printed beside the least the read algorithm can make for a transfer
// that ends without error:
//
//   per byte      one status read that shows the FIFO holding data, one FIFO read
//   per transfer  FIFO clear (read-modify-write of C with the doubled primitives: 2 reads, 2 writes),
//                 status clear (1 write), data length (1 write), start (1 write of C),
//                 at least one status read that sees the done bit,
//                 result decision (two doubled status reads when no error bit is set: 4 reads;
//                 a no-acknowledge skips the second),
//                 final bit set (read-modify-write of C: 4 accesses)
//
// A read whose bytes are drained during the transfer also pays the poll made right after the start
// (done not yet set) and the status read that ends the drain (FIFO empty): two above the least even
// when the bus always keeps ahead. Anything further is polling: status reads that found the FIFO empty
// because the bus had not delivered the next byte yet. The divider sets how far the bus lags the accesses
// (each access costs 1 us of virtual time): at divider 2 a byte takes 72 ns and the bus is never the
// bottleneck, at 2500 (100 kHz) a byte takes 90 us.
//
// Run: bench-i2c [--benchmark_filter=...]; the table at the end is the access report.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include "sim_support.hpp"
#include "sorvel.h"
#include "sorvel_sim/devices/i2c_devices.hpp"
#include "sorvel_sim/models/bsc.hpp"
#include "sorvel_sim/sim.hpp"

namespace {

using sorvel_sim::Block;
using sorvel_sim::Bsc1Model;
using sorvel_sim::Dir;
using sorvel_sim::soc;

constexpr std::uint8_t kSensorAddress = 0x48;
constexpr std::uint32_t kLen = 256;

// The least accesses an error-free read of kLen bytes can make, by register and direction.
struct Minimum {
    static constexpr std::uint64_t fifo_reads = kLen;
    static constexpr std::uint64_t status_reads =
        kLen /* one per drained byte */ + 1 /* done */ + 4 /* result decision */;
    static constexpr std::uint64_t status_writes = 1;
    static constexpr std::uint64_t control = 4 /* FIFO clear */ + 1 /* start */ + 4 /* final bit */;
    static constexpr std::uint64_t dlen_writes = 1;
    static constexpr std::uint64_t total = fifo_reads + status_reads + status_writes + control + dlen_writes;
};
static_assert(Minimum::total == 528);

// Accesses of one transfer, split by register.
struct Counts {
    std::uint64_t total = 0;
    std::uint64_t fifo_reads = 0;
    std::uint64_t status_reads = 0;
    std::uint64_t status_writes = 0;
    std::uint64_t control = 0;
    std::uint64_t dlen_writes = 0;
    std::uint64_t other = 0;
};

Counts count_bsc1(const std::vector<sorvel_sim::Access>& log) {
    return sorvel_bench::tally<Counts>(log, [](Counts& c, const sorvel_sim::Access& a) -> std::uint64_t* {
        if (a.word == Bsc1Model::kFifo && a.dir == Dir::read) return &c.fifo_reads;
        if (a.word == Bsc1Model::kS) return a.dir == Dir::read ? &c.status_reads : &c.status_writes;
        if (a.word == Bsc1Model::kC) return &c.control;
        if (a.word == Bsc1Model::kDlen && a.dir == Dir::write) return &c.dlen_writes;
        return nullptr;
    });
}

struct Result {
    Counts one;                          // one transfer, split by register
    sorvel_bench::LoopFigures per_read;  // over all timed iterations
};
std::map<int, Result>& results() {
    static std::map<int, Result> r;
    return r;
}

// Sensor registers hold a pattern, so that a read of all 256 shows every byte where it belongs.
sorvel_sim::I2cRegisterSensor& attach_sensor() {
    auto& sensor = static_cast<sorvel_sim::I2cRegisterSensor&>(
        soc().bsc1().attach(kSensorAddress, std::make_unique<sorvel_sim::I2cRegisterSensor>()));
    for (unsigned r = 0; r < 256; ++r) {
        sensor.set_register(static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(r * 37 + 11));
    }
    return sensor;
}

void BM_I2cRead256(benchmark::State& state) {
    const auto divider = static_cast<std::uint16_t>(state.range(0));
    soc().reset();
    auto& sensor = attach_sensor();
    if (!sorvel_bench::init_or_skip(state)) return;
    sorvel_i2c_begin();  // SDA1/SCL1 into ALT0: without them no slave sees the bus
    sorvel_i2c_setSlaveAddress(kSensorAddress);
    sorvel_i2c_setClockDivider(divider);

    std::vector<char> buf(kLen);
    // A plain read starts at the sensor's register pointer and leaves it where it started
    // (256 registers, wrapping), so every read sees the same bytes.
    auto check = [&]() {
        for (unsigned k = 0; k < kLen; ++k) {
            const auto want = sensor.reg(static_cast<std::uint8_t>(sensor.pointer() + k));
            if (static_cast<std::uint8_t>(buf[k]) != want) return false;
        }
        return true;
    };

    std::uint64_t failures = 0;
    Result r;
    r.per_read = sorvel_bench::timed_transfers(state, [&] {
        if (sorvel_i2c_read(buf.data(), kLen) != SORVEL_I2C_REASON_OK) ++failures;
        benchmark::DoNotOptimize(buf.data());
    });

    // One more transfer, outside the timing, for the split by register and a check of the data.
    soc().bus_log().clear();
    const std::uint8_t reason = sorvel_i2c_read(buf.data(), kLen);
    r.one = count_bsc1(soc().bus_log().accesses(Block::bsc1));
    const bool data_ok = check();
    sorvel_i2c_end();
    sorvel_close();

    if (failures != 0 || reason != SORVEL_I2C_REASON_OK) {
        state.SkipWithError("a read did not end with SORVEL_I2C_REASON_OK");
        return;
    }
    if (!data_ok) {
        state.SkipWithError("the bytes read are not the sensor's registers");
        return;
    }
    results()[divider] = r;

    sorvel_bench::set_transfer_counters(state, kLen, r.per_read, Minimum::total);
    state.counters["fifo_rd_per_byte"] = static_cast<double>(r.one.fifo_reads) / kLen;
    state.counters["status_rd_per_byte"] = static_cast<double>(r.one.status_reads) / kLen;
}
BENCHMARK(BM_I2cRead256)->ArgName("divider")->Arg(2)->Arg(250)->Arg(2500)->Unit(benchmark::kMicrosecond);

void print_report() {
    if (results().empty()) return;
    std::printf("\nBSC1 accesses of sorvel_i2c_read(256 bytes), one error-free transfer:\n");
    std::printf("  %-22s %9s %9s %9s %9s %9s %9s | %9s %9s\n", "", "total", "per byte", "FIFO rd", "S rd",
                "S wr", "C", "DLEN", "virt us");
    std::printf("  %-22s %9llu %9.4f %9llu %9llu %9llu %9llu | %9llu %9s\n", "least possible",
                static_cast<unsigned long long>(Minimum::total), static_cast<double>(Minimum::total) / kLen,
                static_cast<unsigned long long>(Minimum::fifo_reads),
                static_cast<unsigned long long>(Minimum::status_reads),
                static_cast<unsigned long long>(Minimum::status_writes),
                static_cast<unsigned long long>(Minimum::control),
                static_cast<unsigned long long>(Minimum::dlen_writes), "-");
    for (const auto& [divider, r] : results()) {
        char label[32];
        std::snprintf(label, sizeof label, "divider %d", divider);
        std::printf("  %-22s %9llu %9.4f %9llu %9llu %9llu %9llu | %9llu %9.1f\n", label,
                    static_cast<unsigned long long>(r.one.total), static_cast<double>(r.one.total) / kLen,
                    static_cast<unsigned long long>(r.one.fifo_reads),
                    static_cast<unsigned long long>(r.one.status_reads),
                    static_cast<unsigned long long>(r.one.status_writes),
                    static_cast<unsigned long long>(r.one.control),
                    static_cast<unsigned long long>(r.one.dlen_writes), r.per_read.virtual_ns / 1000.0);
        sorvel_bench::print_row_tail(22, "BSC1", r.one.other, r.per_read.accesses, r.one.total,
                                     Minimum::total);
    }
}

}  // namespace

int main(int argc, char** argv) { return sorvel_bench::run_then_report(argc, argv, print_report); }
