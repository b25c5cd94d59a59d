// SPDX-License-Identifier: MIT
// sorvel-sim: runs an unmodified program against the simulated SoC.
//
// The program is started with the simulator's preload library in LD_PRELOAD; the options reach
// the preload in one environment variable. The runner waits for the program and exits with its
// status (128 + N if signal N killed it). It fakes nothing else: the program sees the real user id.

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/dev_mem.hpp"
#include "runner/exec_check.hpp"
#include "runner/floor.hpp"
#include "runner/options.hpp"
#include "sorvel_sim/devices/parts.hpp"
#include "sorvel_sim/io/pin_script.hpp"
#include "sorvel_sim/shared_board.hpp"

namespace {

// The preload library. A runner started from where the build put it uses the build's preload; any
// other runner (installed, or its prefix moved) the one at the installed place relative to itself
// (SORVEL_SIM_PRELOAD_RELATIVE, from the runner's directory). Never silently none: without its
// preload the program would open the machine's real /dev/mem.
#if !defined(SORVEL_SIM_PRELOAD_PATH) || !defined(SORVEL_SIM_RUNNER_PATH) || \
    !defined(SORVEL_SIM_PRELOAD_RELATIVE)
#error "the build defines SORVEL_SIM_PRELOAD_PATH, SORVEL_SIM_RUNNER_PATH and SORVEL_SIM_PRELOAD_RELATIVE"
#endif
std::string preload_path() {
    char self[PATH_MAX];
    if (realpath("/proc/self/exe", self) == nullptr) return {};
    char built[PATH_MAX];
    if (realpath(SORVEL_SIM_RUNNER_PATH, built) != nullptr && std::strcmp(self, built) == 0)
        return SORVEL_SIM_PRELOAD_PATH;
    std::string dir(self);
    dir.resize(dir.rfind('/'));
    return dir + "/" + SORVEL_SIM_PRELOAD_RELATIVE;
}

/// The state file is the run's while it lasts: a second run on it is refused, not interleaved.
/// The lock (flock) is held by a descriptor that PROGRAM inherits (not close-on-exec), so it lasts
/// as long as the runner or any process of the run that kept it: a runner killed with SIGKILL
/// leaves it held while PROGRAM still runs. The descriptor is moved out of the way of the
/// program's own, to 1023 (or the highest the descriptor limit allows). A save replaces the file
/// by a rename (the preload locks the new file before it takes the name), so a lock taken on a
/// file that has since lost its name is let go and the name's file is locked instead.
/// Returns "" when locked, else why not.
std::string lock_state_file(const std::string& path) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        struct stat sb {};
        if (fd < 0 || fstat(fd, &sb) != 0) return std::strerror(errno);
        const auto refuse = [fd](std::string why) {
            close(fd);
            return why;
        };
        if (!S_ISREG(sb.st_mode)) return refuse("not a regular file");
        if (flock(fd, LOCK_EX | LOCK_NB) != 0)
            return refuse(errno == EWOULDBLOCK ? "in use by another run" : std::strerror(errno));
        struct stat named {};
        if (stat(path.c_str(), &named) != 0 || named.st_dev != sb.st_dev || named.st_ino != sb.st_ino) {
            close(fd);  // replaced while we locked it: lock the file that has the name now
            continue;
        }
        // The save writes a new file beside this one (the file a symbolic link names) and renames
        // it: that directory must take it.
        char real[PATH_MAX];
        const std::string target = realpath(path.c_str(), real) != nullptr ? real : path;
        const std::size_t slash = target.rfind('/');
        const std::string dir = slash == std::string::npos ? std::string(".")
                                : slash == 0               ? std::string("/")
                                                           : target.substr(0, slash);
        if (access(dir.c_str(), W_OK) != 0)
            return refuse("cannot save it: the directory " + dir + ": " + std::strerror(errno));
        rlimit nofile{};
        int high = 1023;
        if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY &&
            nofile.rlim_cur <= static_cast<rlim_t>(high))
            high = static_cast<int>(nofile.rlim_cur) - 1;
        if (fd < high) {
            if (int moved = fcntl(fd, F_DUPFD, high); moved >= 0) {
                close(fd);
                fd = moved;
            }
        }
        fcntl(fd, F_SETFD, 0);  // inherited by PROGRAM
        return {};
    }
    return "replaced again and again while being locked";
}

/// In the child, before exec: PROGRAM is sent SIGTERM when the runner dies, whatever kills it, so
/// no PROGRAM is left behind (SIGTERM rather than SIGKILL: its outputs and the state are written
/// as at a forwarded SIGTERM). False if the runner is already gone.
bool end_with_the_runner(pid_t runner) {
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) return false;
    return getppid() == runner;  // a runner that died before the prctl sent nothing
}

/// The outputs that processes of the run left unfinished, one line each, from the notes
/// ("open-PID") the preload keeps while a process has outputs open. A process that still runs
/// (a daemon PROGRAM left behind) is not reported. True if there were any.
bool report_unfinished_outputs(const std::string& session) {
    bool any = false;
    DIR* d = opendir(session.c_str());
    if (d == nullptr) return false;
    std::vector<std::string> notes;
    while (const dirent* e = readdir(d)) {
        if (std::strncmp(e->d_name, "open-", 5) == 0) notes.emplace_back(e->d_name);
    }
    closedir(d);
    std::sort(notes.begin(), notes.end());
    for (const std::string& name : notes) {
        const pid_t pid = static_cast<pid_t>(std::strtol(name.c_str() + 5, nullptr, 10));
        if (pid > 0 && (kill(pid, 0) == 0 || errno == EPERM)) continue;
        const std::string path = session + "/" + name;
        if (std::FILE* f = std::fopen(path.c_str(), "re"); f != nullptr) {
            char line[PATH_MAX + 128];
            while (std::fgets(line, sizeof line, f) != nullptr) {
                std::fprintf(stderr, "sorvel-sim: process %d ended before writing its outputs: %s",
                             static_cast<int>(pid), line);
                any = true;
            }
            std::fclose(f);
        }
        unlink(path.c_str());
    }
    return any;
}

/// The run's board file (sorvel_sim/shared_board.hpp), mapped; null if it could not be made (every
/// process then has a board of its own).
sorvel_sim::SharedBoard* make_board(const std::string& session) {
    const std::string path = sorvel_sim::shared_board_path(session);
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    void* p = MAP_FAILED;
    if (ftruncate(fd, sizeof(sorvel_sim::SharedBoard)) == 0)
        p = mmap(nullptr, sizeof(sorvel_sim::SharedBoard), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return nullptr;
    auto* b = static_cast<sorvel_sim::SharedBoard*>(p);
    b->runner.store(getpid());
    b->magic.store(sorvel_sim::SharedBoard::kMagic);
    return b;
}

/// PROGRAM has ended: a keeper of the board (a process of the run that held it and ended before
/// PROGRAM) writes the run's outputs now; the runner waits until it has.
void finish_board(sorvel_sim::SharedBoard* b) {
    if (b == nullptr) return;
    b->run_over.store(1);
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&b->request), FUTEX_WAKE, INT32_MAX, nullptr, nullptr,
            0);
    for (;;) {
        const pid_t k = b->keeper.load();
        if (k == 0 || (kill(k, 0) != 0 && errno == ESRCH)) break;
        if (char st = 0; std::FILE* f = std::fopen(("/proc/" + std::to_string(k) + "/stat").c_str(), "re")) {
            const int n = std::fscanf(f, "%*d %*s %c", &st);
            std::fclose(f);
            if (n == 1 && (st == 'Z' || st == 'X')) break;  // gone, not yet reaped by its parent
        }
        const timespec t{0, 1000000};
        nanosleep(&t, nullptr);
    }
}

/// A descriptor of /dev/mem (the machine's device, or what the name is here) that PROGRAM would
/// inherit: opened before the floor, so the kernel would not refuse it. -1 if none.
int inherited_dev_mem() {
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    int found = -1;
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        const long fd = std::strtol(e->d_name, &end, 10);
        struct stat st {};
        if (end == e->d_name || *end != '\0' || fd == dirfd(d) ||
            !sorvel_sim::stat_fd(static_cast<int>(fd), st))
            continue;
        if (sorvel_sim::is_dev_mem_file(st)) {
            found = static_cast<int>(fd);
            break;
        }
    }
    closedir(d);
    return found;
}

/// What the child does between fork and exec: the floor, then PROGRAM.
[[noreturn]] void exec_program(char* const argv[]) {
    if (const char* why = sorvel_sim::enter_floor(); why != nullptr) {
        std::fprintf(stderr, "sorvel-sim: %s: %s; the program is not started\n", why, std::strerror(errno));
        _exit(2);
    }
    execvp(argv[0], argv);
    std::fprintf(stderr, "sorvel-sim: cannot run %s: %s\n", argv[0], std::strerror(errno));
    _exit(127);
}

volatile sig_atomic_t child_pid = 0;

/// The runner's status when PROGRAM succeeded but an output was lost (sysexits' EX_IOERR).
constexpr int kOutputFailedStatus = 74;

/// SIGINT, SIGTERM, SIGHUP and SIGQUIT sent to the runner go on to PROGRAM. A terminal's signal
/// (si_code SI_KERNEL) already reached PROGRAM, which is in the same process group: not twice.
void forward(int sig, siginfo_t* info, void* /*context*/) {
    if (child_pid > 0 && (info == nullptr || info->si_code != SI_KERNEL)) kill(child_pid, sig);
}

// ---- The run's steps. A step that ends the run returns the runner's exit status; nullopt: go on.

/// The parts in the box: the "parts" directory beside the preload library.
void find_parts_directory() {
    if (const std::string preload = preload_path(); !preload.empty())
        sorvel_sim::set_parts_directory(preload.substr(0, preload.rfind('/') + 1) + "parts");
}

/// `--part PART --help` (or --i2c/--spi with a part or a built-in kind): its own help (its parameters),
/// whatever else the part needs.
std::optional<int> show_part_help(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i + 1 < args.size() && args[i].starts_with("-"); ++i) {
        if (args[i] != "--part" && args[i] != "--i2c" && args[i] != "--spi") continue;
        const bool help = std::any_of(args.begin() + static_cast<std::ptrdiff_t>(i) + 2, args.end(),
                                      [](const std::string& a) { return a == "--help" || a == "-h"; });
        if (!help) break;
        std::string what = args[i + 1];
        if (args[i] != "--part") what = what.substr(what.find('=') + 1);
        what = what.substr(0, what.find(':'));
        const auto bus = args[i] == "--spi"   ? sorvel_sim::DeviceBus::spi
                         : args[i] == "--i2c" ? sorvel_sim::DeviceBus::i2c
                                              : sorvel_sim::DeviceBus::pins;
        const std::string text = sorvel_sim::part_help(what, bus);
        if (text.starts_with("error: ")) {
            std::fprintf(stderr, "sorvel-sim: %s\n", text.substr(7).c_str());
            return 2;
        }
        std::fputs(text.c_str(), stdout);
        return 0;
    }
    return std::nullopt;
}

/// The options, --help and --version, the warnings; a run without PROGRAM gets the usage.
std::optional<int> read_options(const std::vector<std::string>& args, sorvel_sim::RunnerOptions& options,
                                std::size_t& consumed) {
    sorvel_sim::ParseResult r = sorvel_sim::parse_runner_options(args, options);
    if (options.help) {
        std::fputs(sorvel_sim::runner_usage().c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::printf("sorvel-sim %s\n", SORVEL_SIM_VERSION);
        return 0;
    }
    if (!r.error.empty()) {
        std::fprintf(stderr, "sorvel-sim: %s (see --help)\n", r.error.c_str());
        return 2;
    }
    for (const std::string& w : r.warnings) std::fprintf(stderr, "sorvel-sim: warning: %s\n", w.c_str());
    if (r.consumed >= args.size()) {
        std::fputs(sorvel_sim::runner_usage().c_str(), stderr);
        return 2;
    }
    consumed = r.consumed;
    return std::nullopt;
}

/// The --pins file, read here as well as where it is scheduled: a bad line stops the run before the
/// program starts, and a time without a unit is reported once, by the file and line.
std::optional<int> check_pin_script(const std::string& file, unsigned pins) {
    if (file.empty()) return std::nullopt;
    struct stat sb {};
    if (stat(file.c_str(), &sb) != 0 || S_ISDIR(sb.st_mode)) {
        std::fprintf(stderr, "sorvel-sim: --pins %s: %s\n", file.c_str(),
                     S_ISDIR(sb.st_mode) ? "is a directory" : std::strerror(errno));
        return 2;
    }
    try {
        const sorvel_sim::PinScript script = sorvel_sim::PinScript::load(file, pins);
        if (const std::size_t line = script.bare_time_line(); line != 0) {
            std::fprintf(stderr,
                         "sorvel-sim: warning: %s: line %zu: a time without a unit is read as microseconds "
                         "(write 250us, 1.5ms, 2s)\n",
                         file.c_str(), line);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sorvel-sim: %s\n", e.what());
        return 2;
    }
    return std::nullopt;
}

/// A PROGRAM the preload cannot reach (statically linked, ...) is refused before it starts.
std::optional<int> check_program(const char* command) {
    char program[PATH_MAX];
    if (sorvel_sim::resolve_command(command, program, sizeof program)) {
        if (const char* why = sorvel_sim::unsimulatable_reason(program); why != nullptr) {
            std::fprintf(stderr, "sorvel-sim: cannot simulate %s: %s%s\n", command, why,
                         sorvel_sim::linking_helps(why)
                             ? "; link the sorvel_sim library into it and run it without sorvel-sim"
                             : "");
            return 2;
        }
    }
    return std::nullopt;
}

/// Refuses to hand PROGRAM a descriptor of /dev/mem, and takes the --state file's lock.
std::optional<int> check_descriptors_and_lock_state(const std::string& state_file) {
    if (const int fd = inherited_dev_mem(); fd >= 0) {
        std::fprintf(stderr,
                     "sorvel-sim: descriptor %d is open on /dev/mem: the program would reach it past the "
                     "simulator; close it before starting sorvel-sim\n",
                     fd);
        return 2;
    }
    if (!state_file.empty()) {
        if (std::string why = lock_state_file(state_file); !why.empty()) {
            std::fprintf(stderr, "sorvel-sim: --state %s: %s\n", state_file.c_str(), why.c_str());
            return 2;
        }
    }
    return std::nullopt;
}

/// The run's own directory, where its processes claim the outputs' names; empty if it cannot be made.
std::string make_session() {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/sorvel-sim.XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) {
        std::fprintf(stderr, "sorvel-sim: cannot create a directory in %s: %s\n", templ.c_str(),
                     std::strerror(errno));
        return {};
    }
    return templ;
}

/// The run's directory and the lock files in it gone.
void remove_session(const std::string& session) {
    unlink(sorvel_sim::shared_board_path(session).c_str());
    for (sorvel_sim::KernelController c : sorvel_sim::kKernelControllers)
        unlink((session + "/" + sorvel_sim::lock_file_name(c)).c_str());
    rmdir(session.c_str());
}

/// /run's lock files of the simulated board live in the run's directory (the preload sends the
/// program's opens there); --lock-held takes one for the whole run, as another sorvel process on
/// the board would. Each is kept open (close-on-exec) until the runner exits.
bool hold_locks(const std::string& session, const std::vector<sorvel_sim::KernelController>& held) {
    for (sorvel_sim::KernelController c : held) {
        const std::string path = session + "/" + sorvel_sim::lock_file_name(c);
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        const std::string pid = std::to_string(getpid()) + "\n";
        if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0 ||
            write(fd, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) {
            std::fprintf(stderr, "sorvel-sim: --lock-held %s: %s\n", sorvel_sim::controller_name(c),
                         std::strerror(errno));
            return false;
        }
    }
    return true;
}

/// The environment PROGRAM starts in: the preload first in LD_PRELOAD, the options (the run's
/// directory first, "--" left out) in their variable. False if there is no preload library.
bool prepare_environment(const std::string& session, const std::vector<std::string>& args,
                         std::size_t consumed) {
    std::vector<std::string> passed{session};
    for (std::size_t i = 0; i < consumed; ++i) {
        if (args[i] != "--") passed.push_back(args[i]);
    }
    std::string preload = preload_path();
    if (struct stat sb{}; preload.empty() || stat(preload.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) {
        std::fprintf(stderr, "sorvel-sim: preload library not found: %s\n",
                     preload.empty() ? "(cannot resolve /proc/self/exe)" : preload.c_str());
        return false;
    }
    if (const char* old = std::getenv("LD_PRELOAD"); old != nullptr && *old != '\0')
        preload += std::string(":") + old;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    setenv(sorvel_sim::kOptionsVariable, sorvel_sim::encode_arguments(passed).c_str(), 1);
    // A sanitized program wants its runtime first in the library list; the preload comes first
    // by construction, which is harmless here.
    std::string asan = "verify_asan_link_order=0";
    if (const char* old = std::getenv("ASAN_OPTIONS"); old != nullptr && *old != '\0')
        asan = std::string(old) + ":" + asan;
    setenv("ASAN_OPTIONS", asan.c_str(), 1);
    return true;
}

/// Starts PROGRAM with the runner's signals forwarded to it, on the run's board, and waits for it
/// (and for a keeper of the board to write the outputs): its wait status, or nullopt if it could
/// not be started (fork failed) or waited for.
std::optional<int> run_program(const std::string& session, char* const argv[], bool& started) {
    struct sigaction fwd {};
    fwd.sa_sigaction = forward;
    fwd.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&fwd.sa_mask);
    const int forwarded[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    struct sigaction old[4]{};
    sigset_t block{};
    sigset_t saved{};
    sigemptyset(&block);
    for (int sig : forwarded) sigaddset(&block, sig);
    sigprocmask(SIG_BLOCK, &block, &saved);  // until the child's id is known
    for (int i = 0; i < 4; ++i) sigaction(forwarded[i], &fwd, &old[i]);
    const pid_t runner = getpid();
    sorvel_sim::SharedBoard* board = make_board(session);
    pid_t pid = fork();
    started = pid >= 0;
    if (pid < 0) {
        std::perror("sorvel-sim: fork");
        return std::nullopt;
    }
    if (pid == 0) {
        for (int i = 0; i < 4; ++i) sigaction(forwarded[i], &old[i], nullptr);
        sigprocmask(SIG_SETMASK, &saved, nullptr);
        if (!end_with_the_runner(runner)) _exit(127);
        exec_program(argv);
    }
    child_pid = pid;
    if (board != nullptr) board->program.store(pid);
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            std::perror("sorvel-sim: waitpid");
            return std::nullopt;
        }
    }
    finish_board(board);
    return status;
}

/// The runner's exit status from PROGRAM's wait status, once the run's directory is cleared: an
/// output the program's processes could not write (they said which on stderr) fails a run that
/// succeeded.
int finish(const std::string& session, int status) {
    bool failed = unlink((session + "/failed").c_str()) == 0;
    if (report_unfinished_outputs(session)) failed = true;
    rmdir((session + "/claimed").c_str());
    remove_session(session);
    if (failed && WIFEXITED(status) && WEXITSTATUS(status) == 0) return kOutputFailedStatus;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 127;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    find_parts_directory();
    if (auto done = show_part_help(args)) return *done;
    sorvel_sim::RunnerOptions options;
    std::size_t consumed = 0;
    if (auto done = read_options(args, options, consumed)) return *done;
    char** const command = argv + 1 + consumed;
    if (auto done = check_pin_script(options.pins_file, sorvel_sim::board_profile(options.board).gpio_count))
        return *done;
    if (auto done = check_program(command[0])) return *done;
    if (auto done = check_descriptors_and_lock_state(options.state_file)) return *done;

    const std::string session = make_session();
    if (session.empty()) return 2;
    if (!hold_locks(session, options.locks_held)) {
        remove_session(session);
        return 2;
    }
    if (!prepare_environment(session, args, consumed)) {
        remove_session(session);
        return 127;
    }
    std::vector<char*> child_argv(command, argv + argc);
    child_argv.push_back(nullptr);
    bool started = false;
    const std::optional<int> status = run_program(session, child_argv.data(), started);
    if (!status) {
        if (!started) remove_session(session);  // a failed wait leaves it, as it always has
        return 127;
    }
    return finish(session, *status);
}
