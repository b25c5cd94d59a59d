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
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "runner/control.hpp"
#include "runner/exec.hpp"
#include "runner/options.hpp"
#include "runner/state.hpp"
#include "sorvel_sim/devices/builtin.hpp"
#include "sorvel_sim/devices/parts.hpp"
#include "sorvel_sim/io/pin_script.hpp"
#include "sorvel_sim/io/vcd.hpp"
#include "sorvel_sim/runner_hooks.hpp"
#include "sorvel_sim/shared_board.hpp"
#include "sorvel_sim/sim.hpp"

namespace sorvel_sim {
namespace {

/// A device input change of the pin script, resolved to its device.
struct TimedInput {
    Time time;
    const BuiltinKind* kind = nullptr;  // a built-in kind's input: its table's row on `target`
    BusTarget* target = nullptr;
    unsigned row = 0;
    PartInstance* part = nullptr;  // or a part's parameter, set to the text
    std::string param;             // the part's parameter
    std::string text;              // the value, checked when the script was read
};

struct PreloadState {
    std::vector<TimedInput> inputs;  // in time order
    std::size_t next_input = 0;
    RunnerOptions options;
    std::string session;  // the runner's directory for the claim of the outputs' names
    bool writes_outputs = false;
    bool keeps_state = false;  // loads and saves --state
    pid_t owner = 0;           // the process the outputs belong to
    std::string suffix;        // "" for the run's first simulated process, ".PID" for later ones
    std::unique_ptr<VcdWriter> vcd;
    std::vector<std::unique_ptr<PartOnPins>> pin_parts;  // --part
    std::string note;  // the note of this process's open outputs (see note_open_outputs())
};

PreloadState& state() {
    // Never destroyed: the exit handler below runs after other static destructors may have.
    alignas(PreloadState) static unsigned char storage[sizeof(PreloadState)];
    static PreloadState* const s = ::new (storage) PreloadState;
    return *s;
}

/// The kernel drivers' transfers in the value change dump.
void mark_kernel_transfer(Time t, bool active) {
    try {
        if (VcdWriter* v = state().vcd.get(); v != nullptr) v->mark(t, active);
    } catch (const std::exception&) {
        // The dump's write error is reported when the run finishes it.
    }
}

[[noreturn]] void fail(const std::string& message) {
    std::string line = "sorvel-sim: " + message + "\n";
    (void)!::write(2, line.data(), line.size());
    _exit(2);
}

/// Writes all of `text` to `fd`; false (errno set, ENOSPC for a write that stopped short) if not.
bool write_all(int fd, const char* text, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, text + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

/// Writes `text` to `path` in place (an output of this run, or an EEPROM image).
bool save_file(const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = write_all(fd, text.data(), text.size());
    int err = errno;
    if (::close(fd) != 0 && ok) return false;
    errno = err;
    return ok;
}

/// Replaces `path` with a file holding `text` so that it is either the old file or the whole new
/// one, whatever happens: a temporary file in the same directory, written and synced, renamed
/// over the old one, and the directory synced. A failed save removes the temporary file and
/// leaves the old one as it was. A symbolic link stays: the file it points to is replaced. The new
/// file is locked (flock) before it takes the name and stays locked until this process ends, so a
/// run that opens the name in between finds it in use, as it found the old one.
bool save_atomically(const std::string& path, const std::string& text) {
    std::string target = path;
    char real[PATH_MAX];
    if (::realpath(path.c_str(), real) != nullptr) target = real;
    const std::size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string temp = dir + "/." + base + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    struct stat old {};
    if (::stat(target.c_str(), &old) == 0) {
        (void)!::fchown(fd, old.st_uid, old.st_gid);  // best effort: only root can give it away
        (void)::fchmod(fd, old.st_mode & 07777);
    } else {
        (void)::fchmod(fd, 0644);
    }
    bool ok = write_all(fd, text.data(), text.size()) && ::fsync(fd) == 0 && ::flock(fd, LOCK_EX) == 0 &&
              ::rename(temp.c_str(), target.c_str()) == 0;
    int err = errno;
    if (!ok) {
        ::unlink(temp.c_str());
        ::close(fd);
        errno = err;
        return false;
    }
    // fd stays open: it holds the new file's lock until the process ends.
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok = dfd >= 0 && ::fsync(dfd) == 0;
    err = errno;
    if (dfd >= 0) ::close(dfd);
    errno = err;
    return ok;
}

/// The outputs this process has open, one line each in a note in the run's directory
/// ("open-PID", or "open-PID.N" beside the note of an earlier program this process ran before an
/// exec), so that the runner can name the ones a process left unfinished: one killed (SIGKILL, or
/// a signal it could not catch), or one that exec'd another program. Written before the outputs
/// are opened, removed once they are written.
void note_open_outputs() {
    PreloadState& st = state();
    const RunnerOptions& o = st.options;
    std::string text;
    if (!o.vcd_file.empty()) text += "the value change dump " + o.vcd_file + st.suffix + " is incomplete\n";
    if (o.bus_log)
        text += o.bus_log_file.empty() ? std::string("the bus log (to standard error) was not written\n")
                                       : "the bus log " + o.bus_log_file + st.suffix + " was not written\n";
    for (const auto& [cs, cfg] : o.spi) {
        if (!cfg.image.empty())
            text += "the EEPROM image " + cfg.image + " was not written (it keeps its old contents)\n";
    }
    for (const auto& [addr, cfg] : o.i2c) {
        if (!cfg.image.empty())
            text += "the EEPROM image " + cfg.image + " was not written (it keeps its old contents)\n";
    }
    if (st.keeps_state) text += "the state was not saved (" + o.state_file + " keeps the previous one)\n";
    if (text.empty() || st.session.empty()) return;
    const std::string base = st.session + "/open-" + std::to_string(getpid());
    for (int n = 0; n < 100; ++n) {
        std::string note = n == 0 ? base : base + "." + std::to_string(n);
        const int fd = ::open(note.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return;
        }
        (void)write_all(fd, text.data(), text.size());
        ::close(fd);
        st.note = std::move(note);
        return;
    }
}

/// The outputs are written (or the run ends before they were opened): nothing left to name.
void forget_open_outputs() {
    PreloadState& st = state();
    if (!st.note.empty()) ::unlink(st.note.c_str());
    st.note.clear();
}

/// An output that could not be written: one line on stderr, and the runner's status says so.
void output_failed(const std::string& what) {
    std::string line = "sorvel-sim: " + what + "\n";
    (void)!::write(2, line.data(), line.size());
    const std::string& session = state().session;
    if (!session.empty()) {
        int fd = ::open((session + "/failed").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
    }
}

/// The bus log, printed through a memory file so that every failed or short write is seen.
void write_bus_log(const std::string& path) {
    int mem = memfd_create("sorvel-sim-bus-log", MFD_CLOEXEC);
    if (mem < 0) {
        output_failed("cannot write the bus log: " + std::string(std::strerror(errno)));
        return;
    }
    soc().bus_log().print(mem);
    std::string text;
    char buf[65536];
    ::lseek(mem, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(mem, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(mem);
    if (path.empty()) {
        if (!write_all(2, text.data(), text.size()))
            output_failed("cannot write the bus log to standard error: " + std::string(std::strerror(errno)));
    } else if (!save_file(path, text)) {
        output_failed("cannot write the bus log to " + path + ": " + std::strerror(errno));
    }
}

// A fatal signal that arrived while the outputs were being written (by a listener or at exit): it
// is finished when that writing is done, so that no output is cut in the middle of a line.
volatile sig_atomic_t writing_outputs = 0;
volatile sig_atomic_t deferred_signal = 0;

void die_of(int sig) {
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void write_outputs();

/// The keeper of the run's board (sorvel_sim/shared_board.hpp): the outputs are its own now.
void adopt_outputs() {
    PreloadState& st = state();
    st.owner = getpid();
    const std::string old = st.note;
    st.note.clear();
    note_open_outputs();
    if (!old.empty()) ::unlink(old.c_str());
}

void write_outputs() {
    PreloadState& st = state();
    if (!st.writes_outputs || st.owner != getpid()) return;  // not ours (a vfork child shares them)
    // The run goes on after this process: the board, with the outputs, goes to its keeper.
    if (hand_board_on(adopt_outputs, write_outputs)) {
        st.writes_outputs = false;
        st.note.clear();  // the keeper's now
        if (st.vcd) {
            st.vcd->abandon();
            st.vcd.reset();
        }
        return;
    }
    st.writes_outputs = false;
    writing_outputs = 1;
    try {
        if (st.vcd) {
            runner_hooks::set_on_kernel_transfer(nullptr);
            st.vcd->finish(now());
            st.vcd.reset();
        }
    } catch (const std::exception& e) {
        output_failed(e.what());
    }
    // Parts write what they show (a display's picture).
    try {
        for (auto& [cs, cfg] : st.options.spi) {
            if (SpiTarget* t = soc().spi0().target(cs); t != nullptr) t->finish();
        }
        for (auto& [addr, cfg] : st.options.i2c) {
            if (I2cTarget* t = soc().bsc1().target(addr); t != nullptr) t->finish();
        }
        for (auto& part : st.pin_parts) part->instance().finish();
    } catch (const std::exception& e) {
        output_failed(e.what());
    }
    // EEPROM images go back where they came from.
    for (auto& [cs, cfg] : st.options.spi) {
        std::vector<std::uint8_t> bytes;
        if (!cfg.image.empty() && eeprom_contents(soc().spi0().target(cs), bytes) &&
            !save_file(cfg.image, std::string(bytes.begin(), bytes.end())))
            output_failed("cannot write EEPROM image " + cfg.image + ": " + std::strerror(errno));
    }
    for (auto& [addr, cfg] : st.options.i2c) {
        std::vector<std::uint8_t> bytes;
        if (!cfg.image.empty() && eeprom_contents(soc().bsc1().target(addr), bytes) &&
            !save_file(cfg.image, std::string(bytes.begin(), bytes.end())))
            output_failed("cannot write EEPROM image " + cfg.image + ": " + std::strerror(errno));
    }
    if (st.options.bus_log)
        write_bus_log(st.options.bus_log_file.empty() ? "" : st.options.bus_log_file + st.suffix);
    if (st.keeps_state && !save_atomically(st.options.state_file, state_text(soc())))
        output_failed("cannot save the state to " + st.options.state_file + ": " + std::strerror(errno) +
                      " (the previous state is kept)");
    forget_open_outputs();
    writing_outputs = 0;
    if (const int sig = deferred_signal; sig != 0) die_of(sig);
}

/// --duration: the program's time is up. Exits with status 0 and the outputs written; later
/// register accesses (the program's exit handlers) go on as usual.
void end_of_duration() {
    runner_hooks::clear_deadline();
    sigset_t segv;
    sigemptyset(&segv);
    sigaddset(&segv, SIGSEGV);
    sigprocmask(SIG_UNBLOCK, &segv, nullptr);  // called from the trap: exit handlers may access blocks
    std::exit(0);
}

/// A signal that ends the program by default: write the outputs, then die of it as before.
void on_fatal_signal(int sig) {
    if (writing_outputs != 0 || soc().changes().delivering()) {
        deferred_signal = sig;  // finished by write_outputs() or after the delivery
        return;
    }
    write_outputs();
    die_of(sig);
}

/// After a delivery of level changes (outside signal context): a fatal signal deferred during it.
void after_delivery() {
    if (const int sig = deferred_signal; sig != 0 && writing_outputs == 0) {
        write_outputs();
        die_of(sig);
    }
}

constexpr int kFatalSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM, SIGALRM,
                                 SIGUSR1, SIGUSR2, SIGPIPE, SIGABRT, SIGXCPU};

/// Applies the pin script's device inputs due by `t` (under the bus lock, in the trap).
void apply_inputs(Time t) {
    PreloadState& st = state();
    while (st.next_input < st.inputs.size() && st.inputs[st.next_input].time <= t) {
        const TimedInput& in = st.inputs[st.next_input++];
        if (in.kind != nullptr) (void)in.kind->set(*in.target, in.row, in.text);  // allocates nothing
        if (in.part != nullptr) {
            in.part->set_time(t);
            in.part->set_checked_param(in.param, in.text);  // checked when the script was read
        }
    }
    run_part_timers(t);
    runner_hooks::program_timers_in_access(
        t);  // the program's timers go off as the accesses' time passes theirs
    const Time script = st.next_input < st.inputs.size() ? st.inputs[st.next_input].time : ~Time{0};
    runner_hooks::set_next_input(std::min({script, next_part_timer(), runner_hooks::next_program_timer()}));
}

/// A part asked for a timer at `at` (in the trap too): the next check of the inputs comes by then.
void on_part_timer(Time at) { runner_hooks::bring_next_input_forward(at, &apply_inputs); }

/// The pin script's device inputs, each tied to its attached device.
void schedule_inputs(const PinScript& script, const std::string& path, Time start) {
    PreloadState& st = state();
    std::vector<TimedInput> added;  // all of them, or none if one is wrong
    for (const DeviceInputEvent& ev : script.device_inputs()) {
        TimedInput in{start + ev.time, nullptr, nullptr, 0, nullptr, {}, {}};
        const std::string where = path + ": line " + std::to_string(ev.line) + ": ";
        if (ev.part) {
            in.part = find_part_instance(ev.device);
            if (in.part == nullptr)
                throw std::runtime_error(where + "no part '" + ev.device +
                                         "' (a part is NAME@ADDR on I2C, NAME@csN on SPI, NAME on pins)");
            const PartLibrary& lib = in.part->library();
            const int i = lib.param_index(ev.input);
            if (i < 0)
                throw std::runtime_error(where + "a " + lib.part().name + " has no parameter '" + ev.input +
                                         "'");
            if ((lib.part().params[i].flags & SORVEL_SIM_PARAM_RUNTIME) == 0)
                throw std::runtime_error(where + ev.device + "." + ev.input +
                                         " is set only before the program runs");
            if (auto e = lib.check(static_cast<unsigned>(i), ev.text)) throw std::runtime_error(where + *e);
            in.param = ev.input;
            in.text = ev.text;
            added.push_back(in);
            continue;
        }
        if (ev.kind->spi) {
            SpiTarget* target = soc().spi0().target(ev.where);
            if (builtin_kind_of(target) != ev.kind)
                throw std::runtime_error(path + ": line " + std::to_string(ev.line) +
                                         ": no adc on chip select " + std::to_string(ev.where) + " (--spi " +
                                         std::to_string(ev.where) + "=adc)");
            in.target = target;
        } else {
            I2cTarget* target = soc().bsc1().target(static_cast<std::uint8_t>(ev.where));
            if (builtin_kind_of(target) != ev.kind)
                throw std::runtime_error(path + ": line " + std::to_string(ev.line) + ": no sensor at " +
                                         ev.device.substr(7));
            in.target = target;
        }
        in.kind = ev.kind;
        in.row = static_cast<unsigned>(builtin_param_index(*ev.kind, ev.input));
        in.text = ev.text;
        added.push_back(in);
    }
    // The ones applied already go: the clock may have started again since (a reset), and a new
    // input sorted before one of them would never be applied.
    st.inputs.erase(st.inputs.begin(), st.inputs.begin() + static_cast<std::ptrdiff_t>(st.next_input));
    st.next_input = 0;
    st.inputs.insert(st.inputs.end(), added.begin(), added.end());
    std::stable_sort(st.inputs.begin(), st.inputs.end(),
                     [](const TimedInput& a, const TimedInput& b) { return a.time < b.time; });
    if (!st.inputs.empty()) {
        runner_hooks::set_input_schedule(st.inputs.front().time, &apply_inputs);
    }
}

/// The first block mapping of this process: claim the outputs' names and open them.
void start_simulated_run() {
    runner_hooks::mark_clock_origin();  // the program's clocks, the pin script and the dump count from here
    PreloadState& st = state();
    // Every process of the run shares one board: the first to get here holds it, the others
    // send it their accesses, and have no outputs of their own (the board's are the run's).
    if (!st.session.empty() && !attach_shared_board(st.session)) {
        if (st.options.duration) {
            runner_hooks::set_deadline(*st.options.duration, &end_of_duration);
        }
        return;
    }
    bool first = st.session.empty() || ::mkdir((st.session + "/claimed").c_str(), 0700) == 0;
    st.suffix = first ? "" : "." + std::to_string(getpid());
    RunnerOptions& o = st.options;
    Soc& s = soc();
    try {
        // The run's state belongs to its first simulated process; later ones start at power-on.
        if (first && !o.state_file.empty()) {
            if (const std::string warning = load_state(s, o.state_file); !warning.empty()) {
                const std::string line = "sorvel-sim: warning: " + warning + "\n";
                (void)!::write(2, line.data(), line.size());
            }
            st.keeps_state = true;
            // An EEPROM given an image takes its contents from the image, not from the state.
            for (auto& [cs, cfg] : o.spi) {
                if (!cfg.image.empty()) s.spi0().attach(cs, build_spi_device(cfg));
            }
            for (auto& [addr, cfg] : o.i2c) {
                if (!cfg.image.empty()) s.bsc1().attach(addr, build_i2c_device(cfg));
            }
        }
        if (!o.pins_file.empty()) {
            PinScript script = PinScript::load(o.pins_file, s.gpio().pin_count());
            script.schedule(s.gpio(), now());
            schedule_inputs(script, o.pins_file, now());
        }
        note_open_outputs();
        if (!o.vcd_file.empty()) {
            // With a kernel driver bound, a "kernel" wire marks its transfers.
            const bool kernel =
                std::any_of(std::begin(o.kernel_bound), std::end(o.kernel_bound), [](bool b) { return b; });
            st.vcd = std::make_unique<VcdWriter>(o.vcd_file + st.suffix, o.vcd_pins, o.vcd_names,
                                                 o.vcd_timescale, kernel ? "kernel" : "");
            st.vcd->attach(s.gpio());
            if (kernel) runner_hooks::set_on_kernel_transfer(&mark_kernel_transfer);
        }
    } catch (const std::exception& e) {
        forget_open_outputs();
        fail(e.what());  // before the program's first access: nothing of it is lost
    }
    st.owner = getpid();
    st.writes_outputs = true;
    if (o.duration) {
        runner_hooks::set_deadline(now() + *o.duration, &end_of_duration);
    }
    // Signals left at their default action end the program with its outputs written.
    soc().changes().set_after_delivery(after_delivery);
    for (int sig : kFatalSignals) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) == 0 && (old.sa_flags & SA_SIGINFO) == 0 &&
            old.sa_handler == SIG_DFL) {
            struct sigaction sa {};
            sa.sa_handler = on_fatal_signal;
            sigfillset(&sa.sa_mask);
            sigaction(sig, &sa, nullptr);
        }
    }
}

/// A forked child: the open outputs are its parent's.
void forked_child() {
    if (shared_board_forking_keeper()) return;  // the board's keeper: the outputs are its own
    shared_board_forked_child();
    PreloadState& st = state();
    if (st.vcd) {
        runner_hooks::set_on_kernel_transfer(nullptr);
        st.vcd->abandon();  // its buffers are the parent's: never flushed from here
        st.vcd.reset();
    }
    st.writes_outputs = false;
    st.keeps_state = false;
    st.note.clear();  // the parent's
}

void apply(RunnerOptions& o) {
    Soc& s = soc();
    s.diagnostics().set_echo(o.all_diagnostics ? Diagnostics::Echo::all : Diagnostics::Echo::first_of_kind);
    if (o.real_time) set_real_time(true);
    if (o.no_patch) {
        runner_hooks::set_patching_default(false);
        s.set_patching(false);
    }
    if (o.access_cost) s.set_access_cost(*o.access_cost);
    if (o.hang_bound) s.set_hang_bound(*o.hang_bound);
    s.set_fast_waits(o.fast_waits);
    s.set_board(o.board, !o.bare_metal);
    for (auto [a, b] : o.wires) s.wire(a, b);
    if (o.core_clock != 0) s.set_core_clock(o.core_clock);
    if (!o.bare_chip && !o.bare_metal) s.set_booted(true);
    if (o.fail_open != 0) s.fail_open(o.fail_open);
    for (auto [block, err] : o.fail_mmap) s.fail_mmap(block, err);
    if (o.soc_ranges_set) s.set_soc_ranges(o.soc_ranges);
    for (KernelController c : kKernelControllers) {
        if (o.kernel_bound[static_cast<std::size_t>(c)]) s.set_kernel_driver(c, KernelDriver::bound);
    }
    for (std::uint8_t addr : o.i2c_held) s.set_i2c_held(addr, true);
    if (o.gpio_v1_only) s.set_gpio_uapi_v2(false);
    for (auto& [cs, cfg] : o.spi) s.spi0().attach(cs, build_spi_device(cfg, &s.gpio(), cs));
    for (auto& [addr, cfg] : o.i2c) s.bsc1().attach(addr, build_i2c_device(cfg, addr, &s.gpio()));
    if (o.board == Board::rev1 && !o.i2c.empty()) {
        s.diagnostics().report(DiagnosticKind::unmodelled, s.bsc0(), 0, 0,
                               "the first Model B's header brings out BSC0 (GPIO 0 and 1), which the "
                               "simulator keeps as plain registers: the --i2c devices are on BSC1 (GPIO 2 "
                               "and 3), as on the later boards");
    }
    for (auto& cfg : o.parts) state().pin_parts.push_back(build_pin_part(cfg, s.gpio()));
    set_part_timer_hook(&on_part_timer);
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
    if (const std::string self = this_library(); self.find('/') != std::string::npos)
        set_parts_directory(self.substr(0, self.rfind('/') + 1) + "parts");
    ParseResult r = parse_runner_options(*args, st.options);
    if (!r.error.empty()) fail("bad options: " + r.error);
    runner_hooks::set_real_sleeps_until_mapped(true);
    runner_hooks::enable_scheduled_waits();
    runner_hooks::set_on_first_mapping(&start_simulated_run);
    try {
        apply(st.options);
        // /run's lock files are the run's: shared by its processes, and by no other run.
        soc().set_lock_directory(st.session);
    } catch (const std::exception& e) {
        fail(e.what());
    }
    pthread_atfork(nullptr, nullptr, &forked_child);
    std::atexit(write_outputs);
}

}  // namespace

void schedule_script(const PinScript& script, const std::string& origin, Time start) {
    schedule_inputs(script, origin, start);  // throws before anything is scheduled
    script.schedule(soc().gpio(), start);
}

}  // namespace sorvel_sim

// A program that ends with _exit (or _Exit) skips the exit handlers: the outputs are written here.
// Both are declared noreturn by the C library's headers, which the definitions inherit.
extern "C" {

void _exit(int status) {
    using Fn = void (*)(int);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "_exit"));
    sorvel_sim::write_outputs();
    if (real != nullptr) real(status);
    for (;;) syscall(SYS_exit_group, status);
}

void _Exit(int status) { _exit(status); }

}  // extern "C"
