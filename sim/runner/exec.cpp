// SPDX-License-Identifier: MIT
// Interposed exec and posix_spawn calls (see exec.hpp). Nothing here allocates on the heap: an
// exec may run in a vfork child, so the environments are built on the stack.

#include "runner/exec.hpp"

#include <alloca.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runner/exec_check.hpp"
#include "runner/options.hpp"

namespace sorvel_sim {
namespace {

struct ExecEnvironment {
    // Searched for as a substring of an LD_PRELOAD value to tell whether the library is already
    // listed.
    std::string preload_path;   // this library
    // fill() hands out pointers into this string and options_entry, so neither may change while an
    // exec is using them.
    std::string preload_entry;  // "LD_PRELOAD=<this library>"
    // Doubles as the on switch: active() is true once this is not empty.
    std::string options_entry;  // "SORVEL_SIM_OPTIONS=<encoded options>"
};

/// Built on first use (the preload's constructor may run before this file's static
/// initialisers) and never destroyed (a program may exec from an exit handler).
ExecEnvironment& exec_env() {
    static ExecEnvironment* const e = new ExecEnvironment;
    return *e;
}
// Used only if the caller passes no ASAN_OPTIONS; an entry already there goes on unchanged.
constexpr const char kAsanEntry[] = "ASAN_OPTIONS=verify_asan_link_order=0";

// RTLD_NEXT starts the search after this library, so it finds the real function; a default lookup
// could return the wrapper itself and recurse.
template <typename Fn>
Fn next(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// Writes straight to descriptor 2, without stdio's buffers or locks. Null pieces are skipped, so a
// caller may pass fewer than three.
void say(const char* a, const char* b, const char* c) noexcept {
    for (const char* s : {a, b, c}) {
        // The ! consumes the result, since a cast to void alone does not quiet GCC's unused-result
        // warning.
        if (s != nullptr) (void)!::write(2, s, std::strlen(s));
    }
}

/// Refuses (EACCES, one line on stderr) a program the preload cannot follow.
bool refused(const char* path) noexcept {
    const char* why = unsimulatable_reason(path);
    if (why == nullptr) return false;
    say("sorvel-sim: refusing to run ", path, ": ");
    say(why, linking_helps(why) ? "; link the sorvel_sim library into it to simulate it\n" : "\n", nullptr);
    errno = EACCES;
    return true;
}

bool starts_with(const char* s, const char* prefix) {
    return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// A null envp counts as empty, as it does in merged_preload_bytes() and fill().
std::size_t count(char* const envp[]) {
    std::size_t n = 0;
    if (envp != nullptr) {
        while (envp[n] != nullptr) ++n;
    }
    return n;
}

/// Room for the environment that fill() builds from `envp` (pointers) and for a merged
/// LD_PRELOAD entry (bytes).
std::size_t merged_preload_bytes(char* const envp[]) {
    // The 2 covers the ':' between the lists and the terminating null. With "LD_PRELOAD=/a.so"
    // here and "LD_PRELOAD=/b.so" from the caller this reserves 16 + 2 + 16 = 34 bytes; the merged
    // "LD_PRELOAD=/a.so:/b.so" needs 23.
    std::size_t n = exec_env().preload_entry.size() + 2;
    for (std::size_t i = 0; envp != nullptr && envp[i] != nullptr; ++i) {
        if (starts_with(envp[i], "LD_PRELOAD=")) n += std::strlen(envp[i]);
    }
    return n;
}

/// `envp` with this library in LD_PRELOAD (put first if the caller's list lacks it), the
/// runner's options (unless it carries a run's options, as a nested sorvel-sim sets them) and
/// the sanitizer's link-order check off.
void fill(char* const envp[], char** out, char* merged) {
    // Entries are passed on by pointer, not copied, so the caller's strings, `merged` and
    // exec_env() must outlive the use of `out`.
    std::size_t o = 0;
    bool have_preload = false;
    bool have_asan = false;
    bool have_options = false;
    for (std::size_t i = 0; envp != nullptr && envp[i] != nullptr; ++i) {
        char* e = envp[i];
        // The name and its '=' take 19 characters, so e[19] is the first of the value. An empty
        // value is dropped, which lets the runner's own entry be added at the end; of several
        // filled ones the first wins.
        if (starts_with(e, "SORVEL_SIM_OPTIONS=")) {
            // Another run's options (a sorvel-sim started from here): that run's.
            if (have_options || e[19] == '\0') continue;
            have_options = true;
        }
        if (starts_with(e, "ASAN_OPTIONS=")) have_asan = true;
        if (starts_with(e, "LD_PRELOAD=")) {
            // Only the first LD_PRELOAD is kept, so `merged` is written at most once.
            if (have_preload) continue;
            have_preload = true;
            if (std::strstr(e, exec_env().preload_path.c_str()) == nullptr) {
                std::strcpy(merged, exec_env().preload_entry.c_str());
                // Index 11 is the first character after "LD_PRELOAD=". An empty value adds no ':',
                // so the list does not end in a blank item.
                if (e[11] != '\0') {
                    std::strcat(merged, ":");
                    std::strcat(merged, e + 11);
                }
                e = merged;
            }
        }
        out[o++] = e;
    }
    // Up to three entries are added here and a null after them, which is why SORVEL_SIM_ENV
    // reserves count(envp) + 4 pointers.
    if (!have_preload) out[o++] = const_cast<char*>(exec_env().preload_entry.c_str());
    if (!have_asan) out[o++] = const_cast<char*>(kAsanEntry);
    if (!have_options) out[o++] = const_cast<char*>(exec_env().options_entry.c_str());
    out[o] = nullptr;
}

bool active() { return !exec_env().options_entry.empty(); }

/// system() and popen() run the shell with environ: a program that cleared its environment gets
/// the simulator's variables back first.
void ensure_environ() {
    if (!active()) return;
    const char* pre = getenv("LD_PRELOAD");
    if (pre == nullptr || std::strstr(pre, exec_env().preload_path.c_str()) == nullptr) {
        std::string v = exec_env().preload_path;
        if (pre != nullptr && *pre != '\0') v += std::string(":") + pre;
        // Unlike fill(), this changes the process's own environment, and the change stays after
        // the call.
        setenv("LD_PRELOAD", v.c_str(), 1);
    }
    const char* opt = getenv(kOptionsVariable);
    // Steps over the name and '=' of options_entry to its value, as setenv() takes the two apart.
    const char* ours = exec_env().options_entry.c_str() + std::strlen(kOptionsVariable) + 1;
    // A value that is already filled stays, the same rule as in fill().
    if (opt == nullptr || *opt == '\0') setenv(kOptionsVariable, ours, 1);
}

}  // namespace

void set_exec_environment(const char* path, const char* options_value) {
    exec_env().preload_path = path;
    exec_env().preload_entry = std::string("LD_PRELOAD=") + path;
    // Assigned last, so active() turns true only when the preload strings are in place. The name
    // and '=' make it non-empty even for an empty value.
    exec_env().options_entry = std::string(kOptionsVariable) + "=" + options_value;
}

}  // namespace sorvel_sim

// The simulated environment built on the caller's stack (alloca must be in the function itself).
#define SORVEL_SIM_ENV(envp, name)                                                            \
    char** name = const_cast<char**>(envp);                                                   \
    if (::sorvel_sim::active()) {                                                             \
        name = static_cast<char**>(alloca((::sorvel_sim::count(envp) + 4) * sizeof(char*)));  \
        char* merged_ = static_cast<char*>(alloca(::sorvel_sim::merged_preload_bytes(envp))); \
        ::sorvel_sim::fill(envp, name, merged_);                                              \
    }

// Collects the variadic arguments of execl/execle/execlp into an argv on the stack.
#define SORVEL_SIM_ARGV(arg, name, envp_out)                                      \
    std::size_t argc_ = 1;                                                        \
    {                                                                             \
        va_list ap;                                                               \
        va_start(ap, arg);                                                        \
        while (va_arg(ap, const char*) != nullptr) ++argc_;                       \
        va_end(ap);                                                               \
    }                                                                             \
    char** name = static_cast<char**>(alloca((argc_ + 1) * sizeof(char*)));       \
    {                                                                             \
        va_list ap;                                                               \
        va_start(ap, arg);                                                        \
        name[0] = const_cast<char*>(arg);                                         \
        for (std::size_t i_ = 1; i_ <= argc_; ++i_) name[i_] = va_arg(ap, char*); \
        envp_out = va_arg(ap, char**);                                            \
        va_end(ap);                                                               \
    }

extern "C" {

// execv(), execl() and execle() end here too, so their check and environment are done once.
int execve(const char* path, char* const argv[], char* const envp[]) {
    using Fn = int (*)(const char*, char* const[], char* const[]);
    static const Fn real = sorvel_sim::next<Fn>("execve");
    if (sorvel_sim::active() && sorvel_sim::refused(path)) return -1;
    // The alloca memory lasts until the function returns, not just to the end of the macro's
    // block, so it is valid throughout the real call.
    SORVEL_SIM_ENV(envp, env);
    return real(path, argv, env);
}

int execvpe(const char* file, char* const argv[], char* const envp[]) {
    using Fn = int (*)(const char*, char* const[], char* const[]);
    static const Fn real = sorvel_sim::next<Fn>("execvpe");
    if (sorvel_sim::active()) {
        char found[PATH_MAX];
        // The path found serves the check only; the real call searches again from `file`. A name
        // that is not found is left for it to report.
        if (sorvel_sim::resolve_command(file, found, sizeof found) && sorvel_sim::refused(found)) return -1;
    }
    SORVEL_SIM_ENV(envp, env);
    return real(file, argv, env);
}

// execveat names the program by a directory descriptor and a path, or (AT_EMPTY_PATH) by the
// descriptor alone: judged by its /proc name, as the kernel resolves it.
int execveat(int dirfd, const char* path, char* const argv[], char* const envp[], int flags) {
    using Fn = int (*)(int, const char*, char* const[], char* const[], int);
    static const Fn real = sorvel_sim::next<Fn>("execveat");
    if (sorvel_sim::active()) {
        char where[PATH_MAX];
        if (sorvel_sim::exec_target(dirfd, path, flags, where, sizeof where) && sorvel_sim::refused(where))
            return -1;
    }
    SORVEL_SIM_ENV(envp, env);
    return real(dirfd, path, argv, env, flags);
}

int execv(const char* path, char* const argv[]) { return execve(path, argv, environ); }

int execvp(const char* file, char* const argv[]) { return execvpe(file, argv, environ); }

int fexecve(int fd, char* const argv[], char* const envp[]) {
    using Fn = int (*)(int, char* const[], char* const[]);
    static const Fn real = sorvel_sim::next<Fn>("fexecve");
    if (sorvel_sim::active()) {
        char self[PATH_MAX];
        sorvel_sim::exec_target(fd, "", AT_EMPTY_PATH, self, sizeof self);
        if (sorvel_sim::refused(self)) return -1;
    }
    SORVEL_SIM_ENV(envp, env);
    return real(fd, argv, env);
}

int execl(const char* path, const char* arg, ...) {
    char** unused = nullptr;
    // The macro counts the arguments in one pass and copies them, null included, in a second:
    // "ls", "-l", null gives argc_ 2 and three slots.
    SORVEL_SIM_ARGV(arg, argv, unused);
    (void)unused;
    return execve(path, argv, environ);
}

int execlp(const char* file, const char* arg, ...) {
    char** unused = nullptr;
    SORVEL_SIM_ARGV(arg, argv, unused);
    (void)unused;
    return execvpe(file, argv, environ);
}

int execle(const char* path, const char* arg, ...) {
    char** envp = nullptr;
    // The environment is the argument after the list's null, so it can be read only once the list
    // has been walked.
    SORVEL_SIM_ARGV(arg, argv, envp);
    return execve(path, argv, envp);
}

int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
    using Fn = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                       char* const[], char* const[]);
    static const Fn real = sorvel_sim::next<Fn>("posix_spawn");
    // posix_spawn() reports failure by returning the error number, not by -1 and errno.
    if (sorvel_sim::active() && sorvel_sim::refused(path)) return EACCES;
    SORVEL_SIM_ENV(envp, env);
    return real(pid, path, actions, attr, argv, env);
}

int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
    using Fn = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                       char* const[], char* const[]);
    static const Fn real = sorvel_sim::next<Fn>("posix_spawnp");
    // Same PATH lookup and check as execvpe(), with the error returned as a number.
    if (sorvel_sim::active()) {
        char found[PATH_MAX];
        if (sorvel_sim::resolve_command(file, found, sizeof found) && sorvel_sim::refused(found))
            return EACCES;
    }
    SORVEL_SIM_ENV(envp, env);
    return real(pid, file, actions, attr, argv, env);
}

int system(const char* command) {
    using Fn = int (*)(const char*);
    static const Fn real = sorvel_sim::next<Fn>("system");
    // The command is not inspected; the shell gets the preload through environ, which must be
    // repaired before the real call.
    sorvel_sim::ensure_environ();
    return real(command);
}

FILE* popen(const char* command, const char* type) {
    using Fn = FILE* (*)(const char*, const char*);
    static const Fn real = sorvel_sim::next<Fn>("popen");
    // As in system(), the repair must come before the shell is started.
    sorvel_sim::ensure_environ();
    return real(command, type);
}

}  // extern "C"
