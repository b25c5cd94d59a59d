// SPDX-License-Identifier: MIT
// The test program sorvel-test as a process: refusal as an ordinary user and under fakeroot,
// the library's message when /dev/mem cannot be opened or mapped, silence and status 0 when all
// eight blocks map, and the command line ignored throughout.
//
// Every run as root happens in a private mount namespace with a tmpfs on /dev, where the test makes
// the /dev/mem the program sees (or none), and a tmpfs on /sys/firmware, where it makes the device
// tree's soc/ranges that the library checks first (or none), and checks both before the program
// starts: the machine's own /dev/mem and device tree are never reached. Every run also goes through the
// preload guard (core/devmem_guard.c), which logs each open of /dev/mem and each lookup of FAKEROOTKEY.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "support/stage.hpp"

extern char** environ;

namespace {

constexpr char kRefusal[] = "****You need to be root to properly run this test program\n";
static_assert(sizeof kRefusal - 1 == 58, "the refusal is 58 bytes, without the terminating zero");
constexpr unsigned long kTmpfsMagic = 0x01021994;  // statfs f_type of tmpfs
constexpr off_t kDevMemSize = 0x20806000;          // past the highest block (bsc1, 0x20804000)
constexpr uid_t kNobody = 65534;

// Where the program runs.
enum class Where {
    Unprivileged,      // as uid 65534 (dropped to in the child when the test runs as root)
    NoDevMem,          // root, private namespace, /dev an empty tmpfs
    DevMemFile,        // root, private namespace, /dev/mem a sparse regular file: every block maps
    DevMemUnmappable,  // root, private namespace, /dev/mem the null device: opens, cannot be mapped
};

// The device tree the program sees (root runs only).
enum class Tree {
    FirstGen,  // soc/ranges maps bus 0x7E000000 to physical 0x20000000
    Later,     // a board of another kind: physical 0x40000000
    Missing,   // no soc/ranges at all
};

// The step of the child's set-up that failed (reported through a close-on-exec pipe).
enum Stage : int { kUnshare = 1, kPrivate, kTmpfs, kMake, kCheck, kDrop, kExec, kTree };
const char* stage_name(int s) {
    static const char* const names[] = {"?",
                                        "unshare(CLONE_NEWNS)",
                                        "making / private",
                                        "tmpfs on /dev",
                                        "making /dev/mem",
                                        "checking /dev/mem",
                                        "dropping root",
                                        "exec",
                                        "tmpfs on /sys/firmware"};
    return s >= 1 && s <= kTree ? names[s] : names[0];
}

struct SetupError {
    int stage = 0;
    int error = 0;
};

[[noreturn]] void child_fail(int pipe_fd, Stage stage) {
    const int e[2] = {stage, errno};
    const ssize_t n = write(pipe_fd, e, sizeof e);
    (void)n;
    _exit(127);
}

// Makes the device tree `tree` asks for on a tmpfs over /sys/firmware (inside the child's mount
// namespace, after the tmpfs is proven to be one).
void make_private_tree(Tree tree, int pipe_fd) {
    if (mount("tmpfs", "/sys/firmware", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755,size=64k") != 0) {
        child_fail(pipe_fd, kTree);
    }
    struct statfs fs {};
    if (statfs("/sys/firmware", &fs) != 0 || static_cast<unsigned long>(fs.f_type) != kTmpfsMagic) {
        child_fail(pipe_fd, kCheck);
    }
    for (const char* dir :
         {"/sys/firmware/devicetree", "/sys/firmware/devicetree/base", "/sys/firmware/devicetree/base/soc"}) {
        if (mkdir(dir, 0755) != 0) {
            child_fail(pipe_fd, kMake);
        }
    }
    if (tree == Tree::Missing) {
        return;
    }
    const unsigned char first_gen[] = {0x7E, 0, 0, 0, 0x20, 0, 0, 0, 0x02, 0, 0, 0};
    const unsigned char later[] = {0x7E, 0, 0, 0, 0x40, 0, 0, 0, 0x01, 0, 0, 0};
    const unsigned char* bytes = tree == Tree::FirstGen ? first_gen : later;
    const int fd =
        open("/sys/firmware/devicetree/base/soc/ranges", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
    if (fd < 0 || write(fd, bytes, sizeof first_gen) != static_cast<ssize_t>(sizeof first_gen)) {
        child_fail(pipe_fd, kMake);
    }
    close(fd);
}

// Makes the /dev that `where` asks for, inside the child's own mount namespace, and proves that
// the /dev/mem the program will see is the one made here. Nothing before the tmpfs mount has
// succeeded creates anything, and O_EXCL keeps an existing /dev/mem from being opened.
void make_private_dev(Where where, Tree tree, int pipe_fd) {
    if (unshare(CLONE_NEWNS) != 0) {
        child_fail(pipe_fd, kUnshare);
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        child_fail(pipe_fd, kPrivate);
    }
    if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755,size=64k") != 0) {
        child_fail(pipe_fd, kTmpfs);
    }
    struct statfs fs {};
    if (statfs("/dev", &fs) != 0 || static_cast<unsigned long>(fs.f_type) != kTmpfsMagic) {
        child_fail(pipe_fd, kCheck);
    }
    struct stat st {};
    switch (where) {
        case Where::NoDevMem:
            if (lstat("/dev/mem", &st) == 0 || errno != ENOENT) {
                errno = EEXIST;
                child_fail(pipe_fd, kCheck);
            }
            break;
        case Where::DevMemFile: {
            const int fd = open("/dev/mem", O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0 || ftruncate(fd, kDevMemSize) != 0) {
                child_fail(pipe_fd, kMake);
            }
            struct stat made {};
            if (fstat(fd, &made) != 0 || lstat("/dev/mem", &st) != 0 || !S_ISREG(st.st_mode) ||
                st.st_ino != made.st_ino || st.st_dev != made.st_dev || st.st_size != kDevMemSize ||
                st.st_blocks != 0) {
                child_fail(pipe_fd, kCheck);
            }
            close(fd);
            break;
        }
        case Where::DevMemUnmappable:
            if (mknod("/dev/mem", S_IFCHR | 0600, makedev(1, 3)) != 0) {
                child_fail(pipe_fd, kMake);
            }
            if (lstat("/dev/mem", &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != makedev(1, 3)) {
                child_fail(pipe_fd, kCheck);
            }
            break;
        case Where::Unprivileged:
            break;
    }
    make_private_tree(tree, pipe_fd);
}

struct Result {
    SetupError setup;  // stage 0: the program ran
    int status = 0;    // as from waitpid
    std::string out;
    std::string err;
    std::string log;  // the guard's log
};

std::string slurp(std::FILE* f) {
    std::string text;
    std::rewind(f);
    char buf[4096];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        text.append(buf, n);
    }
    return text;
}

struct Run {
    Where where;
    Tree tree;
    std::vector<std::string> env;  // extra NAME=value entries
    bool guard_pass;               // let the guard pass the open of /dev/mem on
    std::vector<std::string> args;
};

Result run_program(const Run& r) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    std::FILE* log = std::tmpfile();
    int pipe_fds[2];
    if (out == nullptr || err == nullptr || log == nullptr || pipe2(pipe_fds, O_CLOEXEC) != 0) {
        std::abort();
    }

    // argv: [emulator...] program args...
    std::vector<std::string> argv_s;
#ifdef CORE_EMULATOR
    {
        std::string emu = CORE_EMULATOR;  // the emulator's command line, '|'-separated
        for (size_t pos = 0; pos != std::string::npos;) {
            const size_t end = emu.find('|', pos);
            argv_s.push_back(emu.substr(pos, end == std::string::npos ? end : end - pos));
            pos = end == std::string::npos ? end : end + 1;
        }
    }
#endif
    // An ordinary user may not reach the build tree (in a root user's home, say): the program, its
    // library and the guard run from copies every user can read.
    std::string program = SORVEL_TEST_PROGRAM;
    std::string guard = CORE_DEVMEM_GUARD;
    std::string library_path;
    sorvel_test::Stage stage;
    if (r.where == Where::Unprivileged) {
        program = stage.add(SORVEL_TEST_PROGRAM, "sorvel-test");
        guard = stage.add(CORE_DEVMEM_GUARD, "core-devmem-guard.so");
        stage.add(SORVEL_SHARED_LIBRARY, std::string("lib/") + SORVEL_SHARED_SONAME);
        library_path = stage.dir() + "/lib";
    }
    argv_s.push_back(program);
    argv_s.insert(argv_s.end(), r.args.begin(), r.args.end());

    std::vector<std::string> env_s;
    std::string asan = "verify_asan_link_order=0";
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (entry.rfind("FAKEROOTKEY=", 0) == 0 || entry.rfind("LD_PRELOAD=", 0) == 0 ||
            entry.rfind("CORE_GUARD_", 0) == 0 ||
            (!library_path.empty() && entry.rfind("LD_LIBRARY_PATH=", 0) == 0)) {
            continue;
        }
        if (entry.rfind("ASAN_OPTIONS=", 0) == 0) {
            asan = entry.substr(13) + ":" + asan;
            continue;
        }
        env_s.push_back(entry);
    }
    env_s.push_back("ASAN_OPTIONS=" + asan);
    env_s.push_back("LD_PRELOAD=" + guard);
    if (!library_path.empty()) {
        env_s.push_back("LD_LIBRARY_PATH=" + library_path);
    }
    env_s.push_back("CORE_GUARD_LOG_FD=" + std::to_string(fileno(log)));
    env_s.push_back(std::string("CORE_GUARD_DEVMEM=") + (r.guard_pass ? "pass" : "fail"));
    env_s.insert(env_s.end(), r.env.begin(), r.env.end());

    std::vector<char*> argv;
    for (std::string& s : argv_s) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& s : env_s) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);

    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) {
        std::abort();
    }
    if (pid == 0) {
        close(pipe_fds[0]);
        dup2(fileno(out), STDOUT_FILENO);
        dup2(fileno(err), STDERR_FILENO);
        const int null_fd = open("/dev/null", O_RDONLY);  // before /dev is replaced
        if (null_fd >= 0) {
            dup2(null_fd, STDIN_FILENO);
        }
        if (r.where == Where::Unprivileged) {
            if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
                                   setresuid(kNobody, kNobody, kNobody) != 0 || geteuid() != kNobody)) {
                child_fail(pipe_fds[1], kDrop);
            }
        } else {
            make_private_dev(r.where, r.tree, pipe_fds[1]);
        }
        execvpe(argv[0], argv.data(), envp.data());  // the emulator, if any, is found on PATH
        child_fail(pipe_fds[1], kExec);
    }
    close(pipe_fds[1]);
    Result res;
    int report[2] = {0, 0};  // stage, errno; nothing arrives when the exec succeeded
    const ssize_t n = read(pipe_fds[0], report, sizeof report);
    close(pipe_fds[0]);
    if (n == static_cast<ssize_t>(sizeof report)) {
        res.setup = {report[0], report[1]};
    }
    while (waitpid(pid, &res.status, 0) < 0 && errno == EINTR) {
    }
    res.out = slurp(out);
    res.err = slurp(err);
    res.log = slurp(log);
    std::fclose(out);
    std::fclose(err);
    std::fclose(log);
    return res;
}

std::string exit_text(int status) {
    if (WIFEXITED(status)) {
        return "exit " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return "signal " + std::to_string(WTERMSIG(status));
    }
    return "status " + std::to_string(status);
}

std::string open_line() {
    char line[64];
    std::snprintf(line, sizeof line, "open /dev/mem flags=%x\n", static_cast<unsigned>(O_RDWR | O_SYNC));
    return line;
}

// ---- the cases ------------------------------------------------------------------------------------

struct Case {
    const char* name;
    Where where;
    Tree tree;
    std::vector<std::string> env;
    bool guard_pass;
    bool needs_root;
    const char* err;  // standard error, byte for byte
    int exit_status;
    bool looks_up_key;  // the program asks for FAKEROOTKEY
    bool opens;         // the program opens /dev/mem
};

const Case kCases[] = {
    // Not root: refused before the environment is looked at; /dev/mem is never opened (the guard
    // would fail the open and log it).
    {"OrdinaryUser", Where::Unprivileged, Tree::FirstGen, {}, false, false, kRefusal, 1, false, false},
    {"OrdinaryUserWithFakerootKey",
     Where::Unprivileged,
     Tree::FirstGen,
     {"FAKEROOTKEY=1"},
     false,
     false,
     kRefusal,
     1,
     false,
     false},
    // Root under fakeroot, empty key: refused although this /dev/mem would map.
    {"RootWithEmptyFakerootKey",
     Where::DevMemFile,
     Tree::FirstGen,
     {"FAKEROOTKEY="},
     true,
     true,
     kRefusal,
     1,
     true,
     false},
    {"RootNoDevMem",
     Where::NoDevMem,
     Tree::FirstGen,
     {},
     true,
     true,
     "sorvel_init: Unable to open /dev/mem: No such file or directory\n",
     1,
     true,
     true},
    // The guard's own refusal shows through: proof that it sees the program's open.
    {"RootGuardRefusesOpen",
     Where::NoDevMem,
     Tree::FirstGen,
     {},
     false,
     true,
     "sorvel_init: Unable to open /dev/mem: Permission denied\n",
     1,
     true,
     true},
    {"RootDevMemCannotBeMapped",
     Where::DevMemUnmappable,
     Tree::FirstGen,
     {},
     true,
     true,
     "sorvel_init: gpio mmap failed: No such device\n",
     1,
     true,
     true},
    {"RootAllBlocksMap", Where::DevMemFile, Tree::FirstGen, {}, true, true, "", 0, true, true},
    // A board of another kind, or a machine without a device tree: refused before /dev/mem is opened,
    // although this /dev/mem would map.
    {"RootLaterBoard",
     Where::DevMemFile,
     Tree::Later,
     {},
     true,
     true,
     "sorvel_init: /sys/firmware/devicetree/base/soc/ranges maps bus address 0x7E000000 to physical "
     "address 0x40000000; only boards with peripherals at physical address 0x20000000, 0x3F000000 or "
     "0xFE000000 are supported\n",
     1,
     true,
     false},
    {"RootNoDeviceTree",
     Where::DevMemFile,
     Tree::Missing,
     {},
     true,
     true,
     "sorvel_init: cannot read /sys/firmware/devicetree/base/soc/ranges: No such file or directory; only "
     "boards with peripherals at physical address 0x20000000, 0x3F000000 or 0xFE000000 are supported\n",
     1,
     true,
     false},
};

struct Args {
    const char* name;
    std::vector<std::string> argv;  // after the program's name
};

const Args kArgs[] = {
    {"NoArgs", {}}, {"Help", {"--help"}}, {"Several", {"-v", "1", "--", "extra argument"}}, {"Empty", {""}}};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
void PrintTo(const Args& a, std::ostream* os) { *os << a.name; }

using Param = std::tuple<Case, Args>;

class Program : public ::testing::TestWithParam<Param> {};

TEST_P(Program, OutputAndExitStatus) {
    const Case& c = std::get<0>(GetParam());
    const std::vector<std::string>& args = std::get<1>(GetParam()).argv;
    if (c.needs_root && geteuid() != 0) {
        GTEST_SKIP() << "needs root (to run the program as root inside a private mount namespace)";
    }
    const Result r = run_program({c.where, c.tree, c.env, c.guard_pass, args});
    if (r.setup.stage == kUnshare || r.setup.stage == kPrivate || r.setup.stage == kTmpfs ||
        r.setup.stage == kTree || (r.setup.stage == kMake && c.where == Where::DevMemUnmappable)) {
        GTEST_SKIP() << "no private mount namespace with a tmpfs /dev here: " << stage_name(r.setup.stage)
                     << " failed: " << std::strerror(r.setup.error);
    }
    ASSERT_EQ(r.setup.stage, 0) << stage_name(r.setup.stage) << " failed: " << std::strerror(r.setup.error)
                                << "; the program was not run";

    EXPECT_EQ(exit_text(r.status), "exit " + std::to_string(c.exit_status));
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    const std::string log =
        std::string(c.looks_up_key ? "getenv FAKEROOTKEY\n" : "") + (c.opens ? open_line() : "");
    EXPECT_EQ(r.log, log) << "what the program looked up and opened";
}

std::string param_name(const ::testing::TestParamInfo<Param>& info) {
    return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Cases, Program,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::ValuesIn(kArgs)),
                         param_name);

}  // namespace
