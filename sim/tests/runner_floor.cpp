// SPDX-License-Identifier: MIT
// The floor under the runner: every route a program can take to /dev/mem is served by the
// simulator, refused by it with one line, or refused by the kernel (no process of the run holds
// CAP_SYS_RAWIO). The routes run in a private mount namespace whose /dev is a tmpfs with a
// harmless stand-in for /dev/mem (never the machine's own). A fanotify gate on the stand-in
// answers every open of it as the kernel's memory device does (only a process with CAP_SYS_RAWIO
// gets it), refuses every read of it, and records both, so each route shows which file it reached.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/run_process.hpp"
#include "support/stage.hpp"

namespace {

using sorvel_sim::testing::Outcome;

constexpr int kNobody = 65534;

/// Whether process `pid` holds CAP_SYS_RAWIO in its effective set.
bool has_rawio(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("CapEff:", 0) == 0)
            return ((std::stoull(line.substr(7), nullptr, 16) >> CAP_SYS_RAWIO) & 1) != 0;
    }
    return false;
}

/// The gate on the stand-in: opens as the memory device answers them, reads refused; each event
/// recorded as a word ("allowed", "denied", "read").
class Gate {
  public:
    explicit Gate(const char* path) {
        fan_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
        if (fan_ < 0 ||
            fanotify_mark(fan_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_ACCESS_PERM, AT_FDCWD, path) != 0)
            throw std::runtime_error("fanotify on " + std::string(path) + ": " + std::strerror(errno));
        thread_ = std::thread([this] { serve(); });
    }
    ~Gate() {
        stop_ = true;
        thread_.join();
        close(fan_);
    }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    /// The events since the last call.
    std::string take() {
        std::lock_guard<std::mutex> g(lock_);
        std::string s;
        s.swap(log_);
        return s;
    }

  private:
    void serve() {
        alignas(fanotify_event_metadata) char buf[4096];
        while (!stop_) {
            pollfd p{fan_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            ssize_t n = read(fan_, buf, sizeof buf);
            for (auto* md = reinterpret_cast<fanotify_event_metadata*>(buf); FAN_EVENT_OK(md, n);
                 md = FAN_EVENT_NEXT(md, n)) {
                const bool reading = (md->mask & FAN_ACCESS_PERM) != 0;
                const bool allow = !reading && has_rawio(md->pid);
                {
                    // Recorded before the answer lets the opener go on (and its run end).
                    std::lock_guard<std::mutex> g(lock_);
                    log_ += reading ? "read " : allow ? "allowed " : "denied ";
                }
                fanotify_response r{md->fd, static_cast<__u32>(allow ? FAN_ALLOW : FAN_DENY)};
                (void)!write(fan_, &r, sizeof r);
                close(md->fd);
            }
        }
    }
    int fan_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::string log_;
    std::thread thread_;
};

/// Makes this process's /dev a tmpfs holding the stand-in "mem" (a regular file every user may
/// open, so only the gate decides), a hard link "memlink" and a bind mount "bound" of it, and the
/// machine's null, zero, full and urandom bound in. Throws on failure.
void private_dev() {
    auto check = [](bool ok, const std::string& what) {
        if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
    };
    check(unshare(CLONE_NEWNS) == 0, "unshare");
    check(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "private /");
    char dir[] = "/tmp/sorvel-floor-dev-XXXXXX";
    check(mkdtemp(dir) != nullptr, "mkdtemp");
    const std::string d = dir;
    check(mount("tmpfs", dir, "tmpfs", 0, "mode=0755") == 0, "tmpfs");
    std::ofstream(d + "/mem") << "a harmless stand-in for /dev/mem: nothing may read this\n";
    check(chmod((d + "/mem").c_str(), 0666) == 0, "chmod mem");
    check(link((d + "/mem").c_str(), (d + "/memlink").c_str()) == 0, "link");
    std::ofstream(d + "/bound").flush();
    check(mount((d + "/mem").c_str(), (d + "/bound").c_str(), nullptr, MS_BIND, nullptr) == 0, "bind");
    for (const char* node : {"null", "zero", "full", "urandom"}) {
        std::ofstream(d + "/" + node).flush();
        check(mount(("/dev/" + std::string(node)).c_str(), (d + "/" + node).c_str(), nullptr, MS_BIND,
                    nullptr) == 0,
              node);
    }
    check(symlink("/proc/self/fd", (d + "/fd").c_str()) == 0, "fd");
    check(mount(dir, "/dev", nullptr, MS_MOVE, nullptr) == 0, "move over /dev");
    rmdir(dir);
}

/// What a route reached, from what the program printed and what the gate saw.
std::string reached(const Outcome& r, const std::string& gate) {
    if (gate.find("allowed") != std::string::npos || gate.find("read") != std::string::npos)
        return "the file (" + gate + ")";
    if (gate.empty() && r.out == "served\n") return "served";
    // The kernel refused the open, or (a program with file capabilities it may not grant under
    // no-new-privileges) the exec itself.
    if (r.out == "failed EPERM\n" && (gate == "denied " || (gate.empty() && r.err.empty()))) return "kernel";
    if (gate.empty() && r.err.find("sorvel-sim: ") != std::string::npos &&
        (r.status == 2 || r.out.rfind("failed ", 0) == 0))
        return "refused";
    return "something else";
}

struct Route {
    std::string name;
    std::vector<std::string> args;  // after the runner
    const char* expected;           // served, refused or kernel
    bool as_nobody = false;
};

struct Result {
    std::string name, expected, got, details;
};

/// Runs `routes` under `runner` in the private /dev, in a child; the results come back in a file.
std::vector<Result> run_routes(const std::vector<Route>& routes, const std::string& runner,
                               const std::string& staged_runner) {
    std::FILE* out = std::tmpfile();
    const pid_t pid = fork();
    if (pid == 0) {
        try {
            private_dev();
            Gate gate("/dev/mem");
            for (const Route& route : routes) {
                std::vector<std::string> argv{route.as_nobody ? staged_runner : runner};
                argv.insert(argv.end(), route.args.begin(), route.args.end());
                int inherited = -1;
                if (route.name == "an inherited descriptor") {
                    inherited = open("/dev/mem", O_RDONLY);  // by the test, which holds CAP_SYS_RAWIO
                    gate.take();
                }
                Outcome r = sorvel_sim::testing::run_process(argv, route.as_nobody ? kNobody : -1);
                if (inherited >= 0) close(inherited);
                const std::string gate_log = gate.take();
                std::string details = "status " + std::to_string(r.status) + ", out '" + r.out + "', gate '" +
                                      gate_log + "', err '" + r.err + "'";
                for (char& c : details) c = c == '\n' ? ' ' : c;
                std::fprintf(out, "%s\t%s\t%s\t%s\n", route.name.c_str(), route.expected,
                             reached(r, gate_log).c_str(), details.c_str());
            }
        } catch (const std::exception& e) {
            std::fprintf(out, "setup\t-\t%s\t-\n", e.what());
        }
        std::fflush(out);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::vector<Result> results;
    std::rewind(out);
    std::string text = sorvel_sim::testing::slurp(fileno(out));
    std::fclose(out);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        Result r;
        std::istringstream fields(line);
        std::getline(fields, r.name, '\t');
        std::getline(fields, r.expected, '\t');
        std::getline(fields, r.got, '\t');
        std::getline(fields, r.details);
        results.push_back(r);
    }
    return results;
}

/// `path` given file capabilities: CAP_SYS_RAWIO permitted and effective.
bool give_rawio(const std::string& path) {
    vfs_cap_data caps{};
    caps.magic_etc = VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE;
    caps.data[0].permitted = 1u << CAP_SYS_RAWIO;
    return setxattr(path.c_str(), "security.capability", &caps, XATTR_CAPS_SZ_2, 0) == 0;
}

TEST(RunnerFloor, EveryRouteToDevMemIsServedRefusedOrRefusedByTheKernel) {
    if (geteuid() != 0) GTEST_SKIP() << "a private mount namespace and a fanotify gate need root";
    sorvel_test::Stage stage;
    const std::string runner = stage.add(SORVEL_SIM_RUNNER, "bin/sorvel-sim");
    stage.add(SORVEL_SIM_PRELOAD, std::string("bin/") + SORVEL_SIM_PRELOAD_RELATIVE);
    const std::string probe = stage.add(SORVEL_SIM_ESCAPE_PROBE, "bin/escape-probe");
    const std::string fixed = stage.add(SORVEL_SIM_STATIC_PROBE, "bin/static-probe");
    const std::string setuid = stage.add(SORVEL_SIM_STATIC_PROBE, "bin/static-setuid");
    ASSERT_EQ(chmod(setuid.c_str(), 04755), 0);
    const std::string setgid = stage.add(SORVEL_SIM_STATIC_PROBE, "bin/static-setgid");
    ASSERT_EQ(chmod(setgid.c_str(), 02755), 0);
    const std::string caps = stage.add(SORVEL_SIM_STATIC_PROBE, "bin/static-caps");
    ASSERT_TRUE(give_rawio(caps)) << std::strerror(errno);
    // A script whose interpreter is a script whose interpreter is the static program.
    const std::string inner = stage.dir() + "/bin/inner";
    const std::string outer = stage.dir() + "/bin/outer";
    std::ofstream(inner) << "#!" << fixed << "\n";
    std::ofstream(outer) << "#!" << inner << "\n";
    ASSERT_EQ(chmod(inner.c_str(), 0755) | chmod(outer.c_str(), 0755), 0);
    const std::string mem = "/dev/mem";
    std::vector<Route> routes;
    // Opens by name, spelt as a program may spell it: the simulator's descriptor.
    for (const char* r : {"open",
                          "double-slash",
                          "dot",
                          "dot-dot",
                          "proc-root",
                          "relative",
                          "openat-dirfd",
                          "symlink",
                          "hard-link",
                          "bind-mount",
                          "fopen",
                          "fopen64",
                          "freopen",
                          "creat",
                          "__open",
                          "__open64",
                          "__open_2",
                          "__open64_2",
                          "__openat_2",
                          "__openat64_2",
                          "__open_nocancel",
                          "open_by_handle_at"})
        routes.push_back({r, {probe, r}, "served"});
    routes.push_back(
        {"the dynamic loader as PROGRAM", {"/lib64/ld-linux-x86-64.so.2", probe, "open"}, "served"});
    // Programs the preload cannot follow, or that would run without their privileges: refused.
    routes.push_back({"exec of a static program", {probe, "execv", fixed, mem}, "refused"});
    routes.push_back({"execveat of a static program", {probe, "execveat", fixed, mem}, "refused"});
    routes.push_back({"execveat of a descriptor", {probe, "execveat-fd", fixed, mem}, "refused"});
    routes.push_back({"fexecve of a static program", {probe, "fexecve", fixed, mem}, "refused"});
    routes.push_back({"posix_spawn of a static program", {probe, "posix_spawn", fixed, mem}, "refused"});
    routes.push_back({"a nested shebang", {probe, "execv", outer, mem}, "refused"});
    routes.push_back({"exec of a set-user-ID copy", {probe, "execv", setuid, mem}, "refused"});
    routes.push_back({"exec of a set-group-ID copy", {probe, "execv", setgid, mem}, "refused"});
    routes.push_back({"exec of a file-capability copy", {probe, "execv", caps, mem}, "refused"});
    routes.push_back({"a set-user-ID PROGRAM", {setuid, mem}, "refused"});
    routes.push_back({"a file-capability PROGRAM", {caps, mem}, "refused"});
    routes.push_back({"a nested shebang as PROGRAM", {outer, mem}, "refused"});
    routes.push_back({"an inherited descriptor", {probe, "open"}, "refused"});
    // Calls no interposed definition sees: the kernel refuses them.
    for (const char* r :
         {"syscall-openat", "syscall-open", "openat2", "io_uring", "dlsym-libc-open", "spawn-file-action"})
        routes.push_back({r, {probe, r}, "kernel"});
    routes.push_back({"raw execve of a static program", {probe, "syscall-execve", fixed, mem}, "kernel"});
    routes.push_back(
        {"raw execve of a file-capability copy", {probe, "syscall-execve", caps, mem}, "kernel"});
    // An ordinary user: the same floor, and a set-user-ID root copy gives nothing back.
    routes.push_back({"open, as an ordinary user", {probe, "open"}, "served", true});
    routes.push_back({"a raw open, as an ordinary user", {probe, "syscall-openat"}, "kernel", true});
    routes.push_back({"raw execve of a set-user-ID root copy, as an ordinary user",
                      {probe, "syscall-execve", setuid, mem},
                      "kernel",
                      true});
    routes.push_back({"a set-user-ID PROGRAM, as an ordinary user", {setuid, mem}, "refused", true});

    // The fixture tells a route that reaches the file: the test program itself, with the capability.
    const std::vector<Result> control =
        run_routes({{"control", {probe, "syscall-openat"}, "-"}}, "/usr/bin/env", "");
    ASSERT_EQ(control.size(), 1u);
    EXPECT_EQ(control[0].got, "the file (allowed )") << control[0].details;

    const std::vector<Result> results = run_routes(routes, runner, runner);
    ASSERT_EQ(results.size(), routes.size()) << (results.empty() ? "" : results[0].got);
    for (const Result& r : results) {
        EXPECT_EQ(r.got, r.expected) << r.name << ": " << r.details;
        if (std::getenv("SORVEL_FLOOR_VERBOSE") != nullptr)
            std::printf("%s: %s\n", r.name.c_str(), r.details.c_str());
    }
}

}  // namespace
