// SPDX-License-Identifier: MIT
// The project's test program, unmodified, under the sorvel-sim runner: silent success, the
// injected faults as sorvel_init reports them, and no faked user id.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/stage.hpp"

namespace {

struct Outcome {
    int status = -1;  // the runner's exit status
    std::string out;
    std::string err;
};

std::string slurp(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    lseek(fd, 0, SEEK_SET);
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
    return s;
}

// Runs the runner with `args`; with `as_uid` >= 0 the child first drops to that user and group.
Outcome run(std::vector<std::string> args, int as_uid = -1, const std::string& runner = SORVEL_SIM_RUNNER) {
    args.insert(args.begin(), runner);
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    Outcome r;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fileno(out), 1);
        dup2(fileno(err), 2);
        if (as_uid >= 0) {
            const auto id = static_cast<uid_t>(as_uid);
            if (setgroups(0, nullptr) != 0 || setresgid(id, id, id) != 0 || setresuid(id, id, id) != 0) {
                _exit(125);
            }
        }
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(126);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    r.out = slurp(fileno(out));
    r.err = slurp(fileno(err));
    std::fclose(out);
    std::fclose(err);
    return r;
}

class RunnerAsRoot : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "sorvel-test refuses to run unless the effective user is root";
        if (std::getenv("FAKEROOTKEY") != nullptr)
            GTEST_SKIP() << "sorvel-test refuses to run under fakeroot";
    }
};

TEST_F(RunnerAsRoot, TestProgramSucceedsSilently) {
    Outcome r = run({SORVEL_TEST_PROGRAM});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

TEST_F(RunnerAsRoot, FakesNoUserIdTheTestProgramStillRefusesAnOrdinaryUser) {
    constexpr int kNobody = 65534;
    // The ordinary user may not reach the build tree (in a root user's home, say): the runner, its
    // preload, the program and its library run from copies every user can read, laid out as
    // installed (the runner finds its preload relative to itself).
#ifdef SORVEL_SIM_PRELOAD
    sorvel_test::Stage stage;
    const std::string runner = stage.add(SORVEL_SIM_RUNNER, "bin/sorvel-sim");
    stage.add(SORVEL_SIM_PRELOAD, std::string("bin/") + SORVEL_SIM_PRELOAD_RELATIVE);
    const std::string program = stage.add(SORVEL_TEST_PROGRAM, "bin/sorvel-test");
    stage.add(SORVEL_SHARED_LIBRARY, std::string("lib/") + SORVEL_SHARED_SONAME);
    setenv("LD_LIBRARY_PATH", (stage.dir() + "/lib").c_str(), 1);
    Outcome r = run({program}, kNobody, runner);
    unsetenv("LD_LIBRARY_PATH");
#else
    Outcome r = run({SORVEL_TEST_PROGRAM}, kNobody);  // an installed sorvel: every user reaches it
#endif
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "****You need to be root to properly run this test program\n");
}

struct FaultCase {
    std::vector<std::string> options;
    std::string message;
};

TEST_F(RunnerAsRoot, TestProgramRunsOnAnotherFirstGenerationTree) {
    Outcome r = run({"--soc-ranges", "0x7e000000,0x20000000,0x01000000", SORVEL_TEST_PROGRAM});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

TEST_F(RunnerAsRoot, TestProgramReportsInjectedFaults) {
    const FaultCase cases[] = {
        {{"--fail-mmap", "spi0"}, "sorvel_init: spi0 mmap failed: Operation not permitted\n"},
        {{"--fail-mmap", "st=ENOMEM"}, "sorvel_init: st mmap failed: Cannot allocate memory\n"},
        {{"--fail-open", "EACCES"}, "sorvel_init: Unable to open /dev/mem: Permission denied\n"},
        {{"--fail-open", "2"}, "sorvel_init: Unable to open /dev/mem: No such file or directory\n"},
        // The device tree of a later board, and none at all: the library's board check refuses.
        {{"--soc-ranges", "0x7e000000,0x3f000000,0x01000000"},
         "sorvel_init: /sys/firmware/devicetree/base/soc/ranges maps bus address 0x7E000000 to physical "
         "address "
         "0x3F000000; only boards with peripherals at physical address 0x20000000 are supported\n"},
        {{"--soc-ranges", "none"},
         "sorvel_init: cannot read /sys/firmware/devicetree/base/soc/ranges: No such file or directory; only "
         "boards with peripherals at physical address 0x20000000 are supported\n"},
        {{"--soc-ranges", "empty"},
         "sorvel_init: /sys/firmware/devicetree/base/soc/ranges holds no address range (0 bytes); only "
         "boards "
         "with peripherals at physical address 0x20000000 are supported\n"},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.options[0] + " " + c.options[1]);
        std::vector<std::string> args = c.options;
        args.push_back(SORVEL_TEST_PROGRAM);
        Outcome r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.message);
    }
}

}  // namespace
