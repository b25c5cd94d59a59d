// SPDX-License-Identifier: MIT
// sorvel-sim: runs an unmodified program against the simulated SoC.
//
// The program is started with the simulator's preload library in LD_PRELOAD; the options reach
// the preload in one environment variable. The runner waits for the program and exits with its
// status (128 + N if signal N killed it). It fakes nothing else: the program sees the real user id.

#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runner/options.hpp"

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

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    sorvel_sim::RunnerOptions options;
    sorvel_sim::ParseResult r = sorvel_sim::parse_runner_options(args, options);
    if (options.help) {
        std::fputs(sorvel_sim::runner_usage().c_str(), stdout);
        return 0;
    }
    if (!r.error.empty()) {
        std::fprintf(stderr, "sorvel-sim: %s (see --help)\n", r.error.c_str());
        return 2;
    }
    if (r.consumed >= args.size()) {
        std::fputs(sorvel_sim::runner_usage().c_str(), stderr);
        return 2;
    }

    std::string joined;
    for (std::size_t i = 0; i < r.consumed; ++i) {
        if (args[i] == "--") continue;
        if (!joined.empty()) joined += sorvel_sim::kOptionsSeparator;
        joined += args[i];
    }
    std::string preload = preload_path();
    if (struct stat sb{}; preload.empty() || stat(preload.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) {
        std::fprintf(stderr, "sorvel-sim: preload library not found: %s\n",
                     preload.empty() ? "(cannot resolve /proc/self/exe)" : preload.c_str());
        return 127;
    }
    if (const char* old = std::getenv("LD_PRELOAD"); old != nullptr && *old != '\0')
        preload += std::string(":") + old;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    setenv(sorvel_sim::kOptionsVariable, joined.c_str(), 1);
    // A sanitized program wants its runtime first in the library list; the preload comes first
    // by construction, which is harmless here.
    std::string asan = "verify_asan_link_order=0";
    if (const char* old = std::getenv("ASAN_OPTIONS"); old != nullptr && *old != '\0')
        asan = std::string(old) + ":" + asan;
    setenv("ASAN_OPTIONS", asan.c_str(), 1);

    std::vector<char*> child_argv;
    for (std::size_t i = r.consumed; i < args.size(); ++i) child_argv.push_back(argv[1 + i]);
    child_argv.push_back(nullptr);

    // Like system(): the terminal's interrupt reaches the program; the runner only waits.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old_int {};
    struct sigaction old_quit {};
    sigaction(SIGINT, &ignore, &old_int);
    sigaction(SIGQUIT, &ignore, &old_quit);
    pid_t pid = fork();
    if (pid < 0) {
        std::perror("sorvel-sim: fork");
        return 127;
    }
    if (pid == 0) {
        sigaction(SIGINT, &old_int, nullptr);
        sigaction(SIGQUIT, &old_quit, nullptr);
        execvp(child_argv[0], child_argv.data());
        std::fprintf(stderr, "sorvel-sim: cannot run %s: %s\n", child_argv[0], std::strerror(errno));
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            std::perror("sorvel-sim: waitpid");
            return 127;
        }
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 127;
}
