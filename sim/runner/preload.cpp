// SPDX-License-Identifier: MIT
// The preload library's start and end. The sorvel-sim runner sets LD_PRELOAD to this library and
// passes its options in kOptionsVariable. Both stay in the environment, and exec is interposed
// (exec.cpp), so every process the program starts carries the simulator too.
//
// Every process applies the options at its start, with sleeps still real: a process that never
// maps a block (a shell, env, timeout, an interpreter's launcher) runs as it would without the
// simulator and writes nothing. The first block mapping of a process starts its simulated run:
// the pin script is scheduled and the outputs are opened. The first process of the run to do so
// writes the outputs under their own names; any later one adds ".PID" to each name. A forked
// child continues a copy of its parent's SoC but writes no outputs (they are the parent's).

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "core/soc_impl.hpp"
#include "runner/exec.hpp"
#include "runner/options.hpp"
#include "runner/state.hpp"
#include "sorvel_sim/io/pin_script.hpp"
#include "sorvel_sim/io/vcd.hpp"
#include "sorvel_sim/sim.hpp"

namespace sorvel_sim {
namespace {

struct PreloadState {
    RunnerOptions options;
    std::string session;     // the runner's directory for the claim of the outputs' names
    bool writes_outputs = false;
    bool keeps_state = false;  // loads and saves --state
    std::string suffix;      // "" for the run's first simulated process, ".PID" for later ones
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

/// Writes `text` to `path` in place (the runner holds the lock on this file).
bool save_file(const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return ::close(fd) == 0;
}

void write_outputs() {
    PreloadState& st = state();
    if (!st.writes_outputs) return;
    st.writes_outputs = false;
    if (st.keeps_state && !save_file(st.options.state_file, state_text(soc())))
        std::fprintf(stderr, "sorvel-sim: cannot save the state to %s: %s\n", st.options.state_file.c_str(),
                     std::strerror(errno));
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
        std::string path = st.options.bus_log_file.empty() ? "" : st.options.bus_log_file + st.suffix;
        if (!path.empty()) {
            fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0) {
                std::perror(("sorvel-sim: " + path).c_str());
                return;
            }
        }
        soc().bus_log().print(fd);
        if (fd != 2) ::close(fd);
    }
}

/// The first block mapping of this process: claim the outputs' names and open them.
void start_simulated_run() {
    PreloadState& st = state();
    bool first = st.session.empty() || ::mkdir((st.session + "/claimed").c_str(), 0700) == 0;
    st.suffix = first ? "" : "." + std::to_string(getpid());
    RunnerOptions& o = st.options;
    Soc& s = soc();
    try {
        // The run's state belongs to its first simulated process; later ones start at power-on.
        if (first && !o.state_file.empty()) {
            load_state(s, o.state_file);
            st.keeps_state = true;
        }
        if (!o.pins_file.empty()) PinScript::load(o.pins_file).schedule(s.gpio(), now());
        if (!o.vcd_file.empty()) {
            st.vcd = std::make_unique<VcdWriter>(o.vcd_file + st.suffix, o.vcd_pins);
            st.vcd->attach(s.gpio());
        }
    } catch (const std::exception& e) {
        fail(e.what());
    }
    st.writes_outputs = true;
}

/// A forked child: the open outputs are its parent's.
void forked_child() {
    PreloadState& st = state();
    if (st.vcd) {
        st.vcd->abandon();  // its buffers are the parent's: never flushed from here
        st.vcd.reset();
    }
    st.writes_outputs = false;
    st.keeps_state = false;
}

void apply(RunnerOptions& o) {
    Soc& s = soc();
    if (o.real_time) set_real_time(true);
    if (o.access_cost) s.set_access_cost(*o.access_cost);
    if (o.hang_bound) s.set_hang_bound(*o.hang_bound);
    if (o.fail_open != 0) s.fail_open(o.fail_open);
    for (auto [block, err] : o.fail_mmap) s.fail_mmap(block, err);
    if (o.soc_ranges_set) s.set_soc_ranges(o.soc_ranges);
    for (auto& [cs, kind] : o.spi) s.spi0().attach(cs, make_spi_peripheral(kind));
    for (auto& [addr, kind] : o.i2c) s.bsc1().attach(addr, make_i2c_device(kind));
}

std::string this_library() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&this_library), &info) != 0 && info.dli_fname != nullptr)
        return info.dli_fname;
    return "libsorvel-sim-preload.so";
}

__attribute__((constructor)) void preload_start() {
    const char* env = getenv(kOptionsVariable);
    if (env == nullptr) return;  // loaded without the runner: nothing to do
    auto args = decode_arguments(env);
    if (!args || args->empty()) fail("bad options in the environment (start programs with sorvel-sim)");
    set_exec_environment(this_library().c_str(), env);
    PreloadState& st = state();
    st.session = args->front();
    args->erase(args->begin());
    ParseResult r = parse_runner_options(*args, st.options);
    if (!r.error.empty()) fail("bad options: " + r.error);
    registry.real_sleeps_before_mapping.store(true);
    registry.on_first_mapping.store(&start_simulated_run);
    try {
        apply(st.options);
    } catch (const std::exception& e) {
        fail(e.what());
    }
    pthread_atfork(nullptr, nullptr, &forked_child);
    std::atexit(write_outputs);
}

}  // namespace
}  // namespace sorvel_sim
