// SPDX-License-Identifier: MIT
// The sorvel-sim runner: its options, its outputs, the exit status and a probe program run under it.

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

#include "sorvel_sim/io/vcd.hpp"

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
Outcome run(std::vector<std::string> args, int as_uid = -1) {
    args.insert(args.begin(), SORVEL_SIM_RUNNER);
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

std::string temp_path(const char* name) {
    return ::testing::TempDir() + "sorvel-sim-" + std::to_string(getpid()) + "-" + name;
}

std::string read_file(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class Runner : public ::testing::Test {};

// A preload built with ThreadSanitizer brings its runtime, which a program built without it
// (/bin/sh) cannot load: those runs are for the other builds.
#ifdef __SANITIZE_THREAD__
#define SKIP_UNINSTRUMENTED_PROGRAM() GTEST_SKIP() << "/bin/sh cannot load a ThreadSanitizer preload"
#else
#define SKIP_UNINSTRUMENTED_PROGRAM() (void)0
#endif

TEST_F(Runner, HelpAndBadOptions) {
    Outcome help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("usage: sorvel-sim [options] PROGRAM"), std::string::npos);
    Outcome bad = run({"--spi", "7=loopback", "/bin/true"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("--spi wants CS=KIND"), std::string::npos) << bad.err;
    Outcome kind = run({"--i2c", "0x50=toaster", "/bin/true"});
    EXPECT_EQ(kind.status, 2);
    EXPECT_NE(kind.err.find("unknown device kind 'toaster'"), std::string::npos) << kind.err;
    EXPECT_EQ(run({}).status, 2);
}

TEST_F(Runner, StatusOfTheProgramIsPassedOn) {
    SKIP_UNINSTRUMENTED_PROGRAM();
    EXPECT_EQ(run({"/bin/sh", "-c", "exit 7"}).status, 7);
    EXPECT_EQ(run({"/bin/sh", "-c", "kill -TERM $$"}).status, 128 + SIGTERM);
    Outcome missing = run({"/nonexistent/program"});
    EXPECT_EQ(missing.status, 127);
    EXPECT_NE(missing.err.find("cannot run /nonexistent/program"), std::string::npos);
}

TEST_F(Runner, TheSimulatorStaysOutOfChildProcesses) {
    SKIP_UNINSTRUMENTED_PROGRAM();
    Outcome r = run({"/bin/sh", "-c", "echo \"[$SORVEL_SIM_OPTIONS][$LD_PRELOAD]\""});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "[][]\n");
}

TEST_F(Runner, BusLogAndVcdOfAToggledPin) {
    std::string log = temp_path("bus.log");
    std::string vcd = temp_path("pins.vcd");
    Outcome r = run({"--bus-log=" + log, "--vcd", vcd, "--vcd-pins", "17,18", SORVEL_SIM_PROBE, "toggle"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string text = read_file(log);
    EXPECT_NE(text.find("gpio +0x01c GPSET0     W 0x00020000"), std::string::npos) << text;
    EXPECT_NE(text.find("gpio +0x028 GPCLR0     W 0x00020000"), std::string::npos) << text;
    sorvel_sim::VcdData d = sorvel_sim::read_vcd(vcd);
    const sorvel_sim::VcdSignal* pin17 = d.find("gpio17");
    ASSERT_NE(pin17, nullptr);
    // High from the GPSET0 write until the GPCLR0 write after the 1 ms sleep.
    ASSERT_GE(pin17->changes.size(), 2u);
    char high = pin17->changes[pin17->changes.size() - 2].value;
    char low = pin17->changes.back().value;
    EXPECT_EQ(high, '1');
    EXPECT_EQ(low, '0');
    EXPECT_GE(pin17->changes.back().time - pin17->changes[pin17->changes.size() - 2].time, 1000000u);
    std::remove(log.c_str());
    std::remove(vcd.c_str());
}

TEST_F(Runner, PinScriptEndsAWait) {
    std::string pins = temp_path("pins.txt");
    std::ofstream(pins) << "# raise GPIO 22 after 2 ms\n2ms 22 1\n";
    Outcome r = run({"--pins", pins, SORVEL_SIM_PROBE, "wait"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "seen\n");
    std::remove(pins.c_str());
}

TEST_F(Runner, HangGuardStopsAWaitThatCannotEnd) {
    Outcome r = run({"--hang-bound", "1000", SORVEL_SIM_PROBE, "wait"});
    EXPECT_EQ(r.status, 124);
    EXPECT_NE(r.err.find("sorvel-sim: hang: 1001 reads without progress, polling gpio GPLEV0 (+0x034)"),
              std::string::npos)
        << r.err;
}

TEST_F(Runner, DiagnosticsShowTheFirstOfEachKindOrAll) {
    const std::string first_password =
        "sorvel-sim: diagnostic: no-password: clk CM_PWMCTL (+0x0a0) at 25 ns: write without the password "
        "0x5A in bits 31-24: ignored (value 0x00000011)\n";
    const std::string gpset =
        "sorvel-sim: diagnostic: no-value: gpio GPSET0 (+0x01c) at 175 ns: GPSET/GPCLR are "
        "write-only: reads 0\n";
    Outcome r = run({SORVEL_SIM_PROBE, "errors"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, first_password + gpset);
    Outcome all = run({"--diagnostics=all", SORVEL_SIM_PROBE, "errors"});
    EXPECT_EQ(all.status, 0);
    std::string three = first_password;
    for (const char* at : {"50", "75"}) {  // 25 ns a store, 100 ns a load
        std::string line = first_password;
        line.replace(line.find("25 ns"), 2, at);
        three += line;
    }
    EXPECT_EQ(all.err, three + gpset);
    Outcome bad = run({"--diagnostics=some", SORVEL_SIM_PROBE, "errors"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("--diagnostics wants =first or =all"), std::string::npos) << bad.err;
}

TEST_F(Runner, RefusedAccessKillsTheProgramWithSigsegv) {
    Outcome r = run({SORVEL_SIM_PROBE, "narrow"});
    EXPECT_EQ(r.status, 128 + SIGSEGV);
    EXPECT_NE(r.err.find("sorvel-sim: fault: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("in block gpio offset 0x034 [GPLEV0]"), std::string::npos) << r.err;
}

}  // namespace
