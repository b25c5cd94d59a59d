// SPDX-License-Identifier: MIT
// The functions of sorvel_sim/control.h, exported from the preload library into every process the
// runner starts: a program under test drives the board it runs on (pins, device inputs, time) and
// reads what happened (pin levels and functions, the bus log, the diagnostics). Each one that
// reaches the GPIO model does so under the bus lock, as a register access would, with the pin
// script's device inputs brought up to the time first; level changes are delivered to the
// listeners (the value change dump) after the lock is released. Nothing here is reached from the
// trap: these run in the program's own threads.

#include "sorvel_sim/control.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "runner/control.hpp"
#include "sorvel_sim/devices/builtin.hpp"
#include "sorvel_sim/devices/spi_devices.hpp"
#include "sorvel_sim/io/pin_script.hpp"
#include "sorvel_sim/runner_hooks.hpp"
#include "sorvel_sim/sim.hpp"

namespace sorvel_sim {
namespace {

/// `text` into the caller's buffer, cut short if need be.
void put_error(char* error, std::size_t size, const std::string& text) {
    if (error == nullptr || size == 0) return;
    std::snprintf(error, size, "%s", text.c_str());
}

/// Runs `fn` on the GPIO model under the bus lock at the time now, then delivers its changes.
template <typename Fn>
int on_gpio(Fn fn) {
    int result = 0;
    runner_hooks::with_bus_locked([&](Time t) { result = fn(soc().gpio(), t); });
    return result;
}

bool pin_ok(unsigned pin) { return pin < soc().gpio().pin_count(); }

/// The message without the "ORIGIN: line 1: " a one-line script's errors start with.
std::string without_line(std::string text, std::string_view origin) {
    for (std::string_view prefix : {std::string(origin) + ": line 1: ", std::string("line 1: ")}) {
        if (text.starts_with(prefix)) return text.substr(prefix.size());
    }
    return text;
}

}  // namespace
}  // namespace sorvel_sim

using namespace sorvel_sim;

extern "C" {

__attribute__((visibility("default"))) int sorvel_sim_pin_count(void) {
    return static_cast<int>(soc().gpio().pin_count());
}

__attribute__((visibility("default"))) int sorvel_sim_pin_drive(unsigned pin, int level) {
    if (!pin_ok(pin)) return -1;
    return on_gpio([&](GpioModel& g, Time) {
        g.set_input(pin, level != 0);
        return 0;
    });
}

__attribute__((visibility("default"))) int sorvel_sim_pin_release(unsigned pin) {
    if (!pin_ok(pin)) return -1;
    return on_gpio([&](GpioModel& g, Time) {
        g.release_input(pin);
        return 0;
    });
}

__attribute__((visibility("default"))) int sorvel_sim_pin_level(unsigned pin) {
    if (!pin_ok(pin)) return -1;
    return on_gpio([&](GpioModel& g, Time) { return g.level(pin) ? 1 : 0; });
}

__attribute__((visibility("default"))) int sorvel_sim_pin_function(unsigned pin) {
    if (!pin_ok(pin)) return -1;
    return on_gpio([&](GpioModel& g, Time) { return static_cast<int>(g.function(pin)); });
}

__attribute__((visibility("default"))) int sorvel_sim_pins(const char* script, char* error,
                                                           std::size_t size) {
    try {
        const PinScript parsed = PinScript::parse(script == nullptr ? "" : script);
        return on_gpio([&](GpioModel&, Time t) {
            schedule_script(parsed, "pin script", t);
            runner_hooks::apply_due_inputs(t);
            return 0;
        });
    } catch (const std::exception& e) {
        put_error(error, size, e.what());
        return -1;
    }
}

__attribute__((visibility("default"))) int sorvel_sim_set(const char* input, const char* value, char* error,
                                                          std::size_t size) {
    const std::string_view in = input == nullptr ? "" : input;
    const std::string_view v = value == nullptr ? "" : value;
    constexpr std::string_view kBlanks = " \t\r\n#";
    if (in.empty() || v.empty() || in.find_first_of(kBlanks) != std::string_view::npos ||
        v.find_first_of(kBlanks) != std::string_view::npos) {
        put_error(
            error, size,
            "a device input is one word (adc0.ch3, sensor@0x48.temp, PART@ADDR.PARAM) and its value another");
        return -1;
    }
    try {
        const PinScript parsed = PinScript::parse("0 " + std::string(in) + " " + std::string(v));
        if (!parsed.events().empty()) {
            put_error(error, size,
                      "'" + std::string(in) +
                          "' is a pin: drive it with sorvel_sim_pin_drive, not as a device input");
            return -1;
        }
        return on_gpio([&](GpioModel&, Time t) {
            schedule_script(parsed, "set", t);
            runner_hooks::apply_due_inputs(t);
            return 0;
        });
    } catch (const std::exception& e) {
        put_error(error, size, without_line(e.what(), "set"));
        return -1;
    }
}

__attribute__((visibility("default"))) long long sorvel_sim_adc_conversions(unsigned cs) {
    const SpiTarget* target = soc().spi0().target(cs);
    if (builtin_kind_of(target) != &kSpiAdcKind) return -1;
    return static_cast<long long>(static_cast<const SpiAdc*>(target)->conversions());
}

__attribute__((visibility("default"))) long long sorvel_sim_bus_log(int block, sorvel_sim_access* out,
                                                                    std::size_t max) {
    if (block >= static_cast<int>(kBlockCount)) return -1;
    try {
        const std::vector<BusAccess> entries =
            block < 0 ? soc().bus_log().entries() : soc().bus_log().entries(static_cast<Block>(block));
        for (std::size_t i = 0; out != nullptr && i < entries.size() && i < max; ++i) {
            const BusAccess& e = entries[i];
            out[i] = {static_cast<std::uint32_t>(e.block), e.word, e.dir == Dir::write ? 1u : 0u, e.value,
                      e.time};
        }
        return static_cast<long long>(entries.size());
    } catch (const std::exception&) {
        return -1;  // no memory for the copy
    }
}

__attribute__((visibility("default"))) void sorvel_sim_bus_log_clear(void) { soc().bus_log().clear(); }

__attribute__((visibility("default"))) std::size_t sorvel_sim_diagnostics(char* out, std::size_t size) {
    std::string text;
    try {
        text = diagnostics().summary();
    } catch (const std::exception&) {
        text.clear();
    }
    if (!text.empty() && text.back() != '\n') text += '\n';
    if (out != nullptr && size > 0) {
        const std::size_t n = text.size() < size ? text.size() : size - 1;
        std::memcpy(out, text.data(), n);
        out[n] = '\0';
    }
    return text.size();
}

__attribute__((visibility("default"))) void sorvel_sim_diagnostics_clear(void) { diagnostics().clear(); }

__attribute__((visibility("default"))) std::uint64_t sorvel_sim_now(void) { return now(); }

__attribute__((visibility("default"))) int sorvel_sim_real_time(void) { return real_time() ? 1 : 0; }

__attribute__((visibility("default"))) int sorvel_sim_advance(std::uint64_t ns) {
    if (real_time()) return -1;
    return on_gpio([&](GpioModel& g, Time) {
        advance(ns);
        const Time t = now();
        runner_hooks::apply_due_inputs(t);
        g.sync(t);
        return 0;
    });
}

__attribute__((visibility("default"))) void sorvel_sim_reset(void) {
    // The board the run simulates (--board), and its clock: reset() alone would bring the
    // default board and virtual time back.
    const Board board = soc().board();
    const bool runs_linux = soc().board_runs_linux();
    const bool real = real_time();
    soc().reset();
    soc().set_board(board, runs_linux);
    set_real_time(real);
}

}  // extern "C"
