// SPDX-License-Identifier: MIT
// The simulator's test back door for the Python tests. Loaded (ctypes) into a Python process that
// runs under sorvel-sim, this library links nothing of the simulator itself: its references to
// sorvel_sim::soc() and the models resolve to the preloaded simulator, so it drives the same SoC
// the sorvel module's register accesses reach. Every entry point catches what the simulator throws
// and returns -1 then.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include "sorvel_sim/io/pin_script.hpp"
#include "sorvel_sim/sim.hpp"

using namespace sorvel_sim;

namespace {

template <typename Fn>
int guarded(Fn fn) {
    try {
        return fn();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "simctl: %s\n", e.what());
        return -1;
    }
}

}  // namespace

extern "C" {

/// One bus access, as the Python side reads it.
struct SimctlAccess {
    std::uint32_t block;
    std::uint32_t word;
    std::uint32_t write;
    std::uint32_t value;
    std::uint64_t time;
};

/// Power-on state of the SoC between tests (attached SPI and I2C devices stay), in real-time mode.
void simctl_reset() {
    // Power-on state of the board the run simulates (--board): reset() alone would bring the
    // default board back.
    const Board board = soc().board();
    const bool runs_linux = soc().board_runs_linux();
    soc().reset();
    soc().set_board(board, runs_linux);
    set_real_time(true);
}

/// Virtual (or, with --real-time, host) time of the simulator, ns.
std::uint64_t simctl_now() { return now(); }

/// Level of a GPIO pin as the GPIO model sees it now (output latch, PWM, bus line or input).
int simctl_level(unsigned pin) {
    return guarded(
        [&] { return pin >= soc().gpio().pin_count() ? -1 : static_cast<int>(soc().gpio().level(pin)); });
}

/// Drives an input pin from outside.
int simctl_set_input(unsigned pin, int level) {
    return guarded([&] {
        if (pin >= soc().gpio().pin_count()) return -1;
        soc().gpio().set_input(pin, level != 0);
        return 0;
    });
}

/// Stops driving a pin from outside (it shows its pull again).
int simctl_release_input(unsigned pin) {
    return guarded([&] {
        if (pin >= soc().gpio().pin_count()) return -1;
        soc().gpio().release_input(pin);
        return 0;
    });
}

/// Schedules a pin script (TIME PIN LEVEL lines) to start now.
int simctl_run_pin_script(const char* text) {
    return guarded([&] {
        PinScript::parse(text).schedule(soc().gpio(), now());
        return 0;
    });
}

/// Sets channel `channel` of the ADC on chip select `cs` to `code` (0-1023). -1 if no ADC is there.
int simctl_adc_set(unsigned cs, unsigned channel, unsigned code) {
    return guarded([&] {
        SpiTarget* p = soc().spi0().target(cs);
        if (p == nullptr || std::string(p->kind()) != "adc" || channel >= SpiAdc::kChannels) return -1;
        static_cast<SpiAdc*>(p)->set_channel(channel, static_cast<std::uint16_t>(code));
        return 0;
    });
}

/// Conversions of the ADC on `cs` since its reset; -1 if no ADC is there.
long long simctl_adc_conversions(unsigned cs) {
    try {
        SpiTarget* p = soc().spi0().target(cs);
        if (p == nullptr || std::string(p->kind()) != "adc") return -1;
        return static_cast<long long>(static_cast<SpiAdc*>(p)->conversions());
    } catch (const std::exception&) {
        return -1;
    }
}

/// Empties the bus log.
void simctl_log_clear() { soc().bus_log().clear(); }

/// Copies up to `max` entries of the bus log (of block `block`, or all with block < 0) to `out`;
/// returns how many the log holds (which may be more than `max`).
long long simctl_log_copy(int block, SimctlAccess* out, std::size_t max) {
    try {
        auto entries =
            block < 0 ? soc().bus_log().entries() : soc().bus_log().entries(static_cast<Block>(block));
        for (std::size_t i = 0; i < entries.size() && i < max; ++i) {
            const BusAccess& e = entries[i];
            out[i] = {static_cast<std::uint32_t>(e.block), e.word, e.dir == Dir::write ? 1u : 0u, e.value,
                      e.time};
        }
        return static_cast<long long>(entries.size());
    } catch (const std::exception&) {
        return -1;
    }
}

}  // extern "C"
