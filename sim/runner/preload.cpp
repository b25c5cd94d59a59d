// SPDX-License-Identifier: MIT
// The preload library's start and end. The sorvel-sim runner sets LD_PRELOAD to this library and
// passes its options in kOptionsVariable; here they are applied to the SoC before the program's
// main() runs, and the requested outputs (bus log, VCD) are written when the program exits.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "runner/options.hpp"
#include "sorvel_sim/io/pin_script.hpp"
#include "sorvel_sim/io/vcd.hpp"
#include "sorvel_sim/sim.hpp"

namespace sorvel_sim {
namespace {

struct PreloadState {
    RunnerOptions options;
    std::unique_ptr<VcdWriter> vcd;
};

PreloadState& state() {
    // Never destroyed: the exit handler below runs after other static destructors may have.
    alignas(PreloadState) static unsigned char storage[sizeof(PreloadState)];
    static PreloadState* const s = ::new (storage) PreloadState;
    return *s;
}

[[noreturn]] void fail(const std::string& message) {
    std::string line = "sorvel-sim: " + message + "\n";
    (void)!::write(2, line.data(), line.size());
    _exit(2);
}

/// Removes this library from LD_PRELOAD and the options from the environment, so that programs
/// the simulated program starts run on their own, not against a second simulated SoC.
void forget_environment() {
    unsetenv(kOptionsVariable);
    const char* preload = getenv("LD_PRELOAD");
    if (preload == nullptr) return;
    std::string kept;
    std::string list = preload;
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find_first_of(": ", start);
        std::string item = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!item.empty() && !item.ends_with("libsorvel-sim-preload.so"))
            kept += (kept.empty() ? "" : ":") + item;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (kept.empty())
        unsetenv("LD_PRELOAD");
    else
        setenv("LD_PRELOAD", kept.c_str(), 1);
}

void write_outputs() {
    PreloadState& st = state();
    try {
        if (st.vcd) {
            st.vcd->finish(now());
            st.vcd.reset();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sorvel-sim: %s\n", e.what());
    }
    if (st.options.bus_log) {
        int fd = 2;
        if (!st.options.bus_log_file.empty()) {
            fd = ::open(st.options.bus_log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0) {
                std::perror(("sorvel-sim: " + st.options.bus_log_file).c_str());
                return;
            }
        }
        soc().bus_log().print(fd);
        if (fd != 2) ::close(fd);
    }
}

void apply(RunnerOptions& o) {
    Soc& s = soc();
    s.diagnostics().set_echo(o.all_diagnostics ? Diagnostics::Echo::all : Diagnostics::Echo::first_of_kind);
    if (o.real_time) set_real_time(true);
    if (o.access_cost) s.set_access_cost(*o.access_cost);
    if (o.hang_bound) s.set_hang_bound(*o.hang_bound);
    if (o.fail_open != 0) s.fail_open(o.fail_open);
    for (auto [block, err] : o.fail_mmap) s.fail_mmap(block, err);
    if (o.soc_ranges_set) s.set_soc_ranges(o.soc_ranges);
    for (auto& [cs, kind] : o.spi) s.spi0().attach(cs, make_spi_target(kind));
    for (auto& [addr, kind] : o.i2c) s.bsc1().attach(addr, make_i2c_target(kind));
    if (!o.pins_file.empty()) PinScript::load(o.pins_file).schedule(s.gpio(), now());
    if (!o.vcd_file.empty()) {
        state().vcd = std::make_unique<VcdWriter>(o.vcd_file, o.vcd_pins);
        state().vcd->attach(s.gpio());
    }
}

__attribute__((constructor)) void preload_start() {
    const char* env = getenv(kOptionsVariable);
    std::vector<std::string> args;
    if (env != nullptr && *env != '\0') {
        std::string all = env;
        std::size_t start = 0;
        while (true) {
            std::size_t end = all.find(kOptionsSeparator, start);
            args.push_back(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    forget_environment();
    PreloadState& st = state();
    ParseResult r = parse_runner_options(args, st.options);
    if (!r.error.empty()) fail("bad options: " + r.error);
    try {
        apply(st.options);
    } catch (const std::exception& e) {
        fail(e.what());
    }
    std::atexit(write_outputs);
}

}  // namespace
}  // namespace sorvel_sim
