// SPDX-License-Identifier: MIT
// Device-model contract of the simulated SoC.
//
// Every peripheral register block that the library maps is backed by one Device. The trap
// handler decodes each faulting 32-bit load or store inside a block and turns it into exactly
// one call of read() or write() on the block's Device, in program order, with the virtual time
// of the access. Models compute their state lazily from that time (a byte that completes after
// 8 bit times, a busy bit that clears 50 us after a write), so nothing runs in the background.
//
// Rules for models:
//  - read() and write() run inside the SIGSEGV handler: no stdio, no iostreams, no locks other
//    than the bus's own; avoid allocation (fixed-capacity FIFOs and arrays).
//  - A model never touches a simulated block itself (a nested fault kills the process).
//  - has_register() lists exactly the registers the model implements. A word the register
//    documentation lists that the model does not implement (a reserved word, a register of a
//    function not modelled) is named by documented_word(): the bus serves it itself, reading 0 and
//    dropping writes, with an `unmodelled` report once per word. Any other offset is a fault, and
//    read()/write() are never called for either.
#pragma once

#include <cstdint>
#include <optional>

namespace sorvel_sim {

/// Virtual time in nanoseconds since the simulated SoC was reset.
using Time = std::uint64_t;

constexpr Time kMicrosecond = 1000;
constexpr Time kMillisecond = 1000 * kMicrosecond;

/// The SoC's core clock (the bus clock of SPI0 and BSC1, which divide it for their serial clocks),
/// and its period.
constexpr std::uint64_t kCoreClockHz = 250000000;
constexpr Time kCoreClockPeriod = 1000000000 / kCoreClockHz;  // 4 ns
static_assert(kCoreClockPeriod * kCoreClockHz == 1000000000, "the period is a whole number of ns");
/// `cycles` periods of a core clock of `hz`, in ns (rounded down; exact at 250 MHz).
constexpr Time core_cycles(Time cycles, std::uint64_t hz) { return cycles * 1000000000ULL / hz; }

/// Number of 32-bit words in one register block (4096 bytes).
constexpr std::uint32_t kBlockWords = 1024;

class Device {
  public:
    Device() = default;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    virtual ~Device() = default;

    /// Block name as the library prints it: "gpio", "pwm", "clk", "pads", "spi0", "bsc0", "bsc1", "st".
    [[nodiscard]] virtual const char* name() const = 0;

    /// True if the model implements a register at this word offset (0 .. kBlockWords - 1).
    [[nodiscard]] virtual bool has_register(std::uint32_t word) const = 0;

    /// The name of a word the register documentation lists but the model does not implement
    /// ("reserved", "CM_PCMCTL"), or nullptr (the word is a register of the model, or not in the
    /// documentation). The bus answers such a word as reserved: reads 0, writes dropped.
    [[nodiscard]] virtual const char* documented_word(std::uint32_t word) const {
        (void)word;
        return nullptr;
    }

    /// Short register name for fault reports and the bus log ("CS", "FIFO", "GPFSEL1"); "?" if none.
    [[nodiscard]] virtual const char* register_name(std::uint32_t word) const = 0;

    /// A 32-bit load of the register at `word`, made at virtual time `now`.
    virtual std::uint32_t read(std::uint32_t word, Time now) = 0;

    /// A 32-bit store of `value` to the register at `word`, made at virtual time `now`.
    virtual void write(std::uint32_t word, std::uint32_t value, Time now) = 0;

    /// Back to the power-on state: registers, FIFOs, internal state, and the volatile state of
    /// attached bus targets. What a test set up through the back door (injected faults,
    /// overrides, delays, driven inputs) stays: see clear_setup().
    virtual void reset() = 0;

    /// Takes back what a test set up through the back door (injected faults, overrides, delays,
    /// driven inputs; the faults and timings of attached bus targets), leaving registers alone.
    /// Soc::reset() calls it, then reset(), for every block. Default: nothing to clear.
    virtual void clear_setup() {}

    /// The earliest time after `now` at which a read of one of the block's registers could give
    /// another value with no access in between (a byte completing, a scheduled input, a busy bit
    /// falling), or nullopt if nothing is scheduled. When a poll keeps reading the same values
    /// the bus moves virtual time straight there instead of charging access after access. Runs
    /// in the trap: no allocation, no locks. Default: nothing scheduled.
    [[nodiscard]] virtual std::optional<Time> next_event(Time /*now*/) const { return std::nullopt; }
};

}  // namespace sorvel_sim
