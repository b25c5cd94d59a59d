// SPDX-License-Identifier: MIT
// The sorvel-sim runner: its options, its outputs, the exit status and a probe program run under it.

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "run_process.hpp"
#include "runner/options.hpp"
#include "sorvel_sim/io/vcd.hpp"

namespace {

using sorvel_sim::testing::Outcome;

// Runs the runner with `args`; with `as_uid` >= 0 the child first drops to that user and group.
Outcome run(std::vector<std::string> args, int as_uid = -1) {
    // The runner's path goes in front because run_process takes element 0 both as the file to
    // execute and as the child's argv[0]. It searches no PATH, so SORVEL_SIM_RUNNER has to be a
    // path that execv can open as it stands.
    args.insert(args.begin(), SORVEL_SIM_RUNNER);
    return sorvel_sim::testing::run_process(std::move(args), as_uid);
}

// Starts the runner with `args` and returns its process id (output to /dev/null).
pid_t start(std::vector<std::string> args) {
    // Unlike run, this does not wait: the caller holds a live child, so it has to signal it where
    // needed and collect it with waitpid. The argument list is complete before the fork, and the
    // child works on its own copy.
    args.insert(args.begin(), SORVEL_SIM_RUNNER);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char*> argv;
        // The pointers lead into the strings of args, which stay in place until execv replaces the
        // process image. The null pointer added below ends the array, as execv requires.
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached when execv fails. _exit skips the exit handlers and the stdio buffers copied
        // from the test process, so the child cannot print gtest's pending output a second time.
        _exit(126);
    }
    return pid;
}

// The process id keeps test processes that run at the same time apart. Within one process the same
// name gives the same path again, which is why the tests remove their files when they are done.
std::string temp_path(const char* name) {
    return ::testing::TempDir() + "sorvel-sim-" + std::to_string(getpid()) + "-" + name;
}

// A file that cannot be opened reads as an empty string. A test that looks for text in a missing
// output therefore fails at its own expectation, not here.
std::string read_file(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The fixture holds no state. Each test builds its own files and runs, so the tests do not depend
// on their order.
class Runner : public ::testing::Test {};

// A preload built with ThreadSanitizer brings its runtime, which a program built without it
// (/bin/sh) cannot load: those runs are for the other builds.
#ifdef __SANITIZE_THREAD__
#define SKIP_UNINSTRUMENTED_PROGRAM() GTEST_SKIP() << "/bin/sh cannot load a ThreadSanitizer preload"
#else
// An expression that does nothing, so the macro takes a semicolon like a statement in either
// build. The other form returns from the enclosing function, so it belongs at the top of a test,
// before files are made that would need removing.
#define SKIP_UNINSTRUMENTED_PROGRAM() (void)0
#endif

// Usage errors share status 2, so the message is what tells which check refused the command line.
// The first case fails on the part before the equals sign, the second has an acceptable address
// and fails on the device kind. The last run names no program at all.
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
    Outcome board = run({"--board", "rev3", "/bin/true"});
    EXPECT_EQ(board.status, 2);
    EXPECT_NE(board.err.find("--board wants rev1, rev2 or 40-pin, not 'rev3'"), std::string::npos)
        << board.err;
    EXPECT_EQ(run({}).status, 2);
}

TEST_F(Runner, StatusOfTheProgramIsPassedOn) {
    SKIP_UNINSTRUMENTED_PROGRAM();
    EXPECT_EQ(run({"/bin/sh", "-c", "exit 7"}).status, 7);
    // The shell kills itself, and the runner turns that into an ordinary exit with 128 + 15 = 143.
    // Had the runner itself died of the signal, Outcome.status would be -15.
    EXPECT_EQ(run({"/bin/sh", "-c", "kill -TERM $$"}).status, 128 + SIGTERM);
    Outcome missing = run({"/nonexistent/program"});
    // 127 is the runner's answer for a program it cannot start. It differs from 126, which
    // run_process gives when the runner itself could not be started.
    EXPECT_EQ(missing.status, 127);
    EXPECT_NE(missing.err.find("cannot run /nonexistent/program"), std::string::npos);
}

// Every process the program starts carries the simulator, whatever it does with its environment:
// the probe maps the GPIO block two or three programs down, and its accesses are in the bus log.
TEST_F(Runner, TheSimulatorFollowsIntoEveryProcess) {
    SKIP_UNINSTRUMENTED_PROGRAM();
    const std::string probe = SORVEL_SIM_PROBE;
    const std::string script = temp_path("script");
    // The stream is a temporary, so the script is flushed and closed at the end of this statement,
    // before it is made executable and run.
    std::ofstream(script) << "#!/usr/bin/env sh\nexec " << probe << " toggle\n";
    chmod(script.c_str(), 0755);
    struct Case {
        const char* name;
        std::vector<std::string> command;
    };
    // Each row puts something between the runner and the probe that could lose the simulator:
    // another shell, an emptied or edited environment, an interpreter line, a helper that starts a
    // child. The rows with env, timeout and awk name a program without a slash, so they also need
    // the lookup on PATH to work.
    const Case cases[] = {
        {"sh -c", {"/bin/sh", "-c", probe + " toggle"}},
        {"env -i", {"env", "-i", probe, "toggle"}},
        {"timeout", {"timeout", "30", probe, "toggle"}},
        {"#!/usr/bin/env script", {script}},
        {"a shell that clears the environment",
         {"/bin/sh", "-c", "unset LD_PRELOAD SORVEL_SIM_OPTIONS; " + probe + " toggle"}},
        {"system() from awk", {"awk", "BEGIN { exit system(\"" + probe + " toggle\") }"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string log = temp_path("follow.log");
        std::vector<std::string> args{"--bus-log=" + log};
        args.insert(args.end(), c.command.begin(), c.command.end());
        Outcome r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        // Bit 17 is GPIO 17: 1 << 17 = 0x00020000. The line can be in the log only if the probe's
        // own register write was simulated, which the exit status alone would not show.
        EXPECT_NE(read_file(log).find("GPSET0     W 0x00020000"), std::string::npos) << r.err;
        // The rows share one log path, so the file has to go before the next round; a leftover
        // would satisfy the check for a probe that logged nothing.
        std::remove(log.c_str());
    }
    std::remove(script.c_str());
}

// The first process that maps a block writes the outputs under their names, a later one under
// the names with ".PID" added; processes that map nothing write none.
TEST_F(Runner, ASecondSimulatedProcessWritesFilesWithItsPid) {
    SKIP_UNINSTRUMENTED_PROGRAM();
    // A directory of its own lets the test list every file the run created, including one with an
    // unexpected name.
    const std::string dir = temp_path("second");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string log = dir + "/bus.log";
    const std::string probe = SORVEL_SIM_PROBE;
    // The shell ends with the status of the closing true, so the status below says nothing about
    // the two probes. Whether both were simulated is read from their logs.
    Outcome r =
        run({"--bus-log=" + log, "/bin/sh", "-c", "true; " + probe + " toggle; " + probe + " toggle; true"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str()); d != nullptr) {
        while (dirent* e = readdir(d)) {
            // Leaves out the entries "." and "..", which would spoil the count.
            if (e->d_name[0] != '.') names.emplace_back(e->d_name);
        }
        closedir(d);
    }
    // readdir returns names in no fixed order. After sorting, "bus.log" comes before "bus.log.PID"
    // because it is a prefix of it, so the indexes below are certain.
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
    EXPECT_EQ(names[0], "bus.log");
    ASSERT_TRUE(names[1].starts_with("bus.log.")) << names[1];
    // "bus.log." has 8 characters, so the rest is the process id. stol throws if no number starts
    // there, which fails the test as well.
    EXPECT_GT(std::stol(names[1].substr(8)), 0);
    for (const std::string& n : names) {
        EXPECT_NE(read_file(dir + "/" + n).find("GPSET0     W 0x00020000"), std::string::npos) << n;
        std::remove((dir + "/" + n).c_str());
    }
    // rmdir removes just an empty directory, so both logs have to be deleted first.
    rmdir(dir.c_str());
}

TEST_F(Runner, AProcessThatMapsNoBlockRunsAsWithoutTheSimulator) {
    const std::string log = temp_path("none.log");
    const std::string vcd = temp_path("none.vcd");
    Outcome r = run({"--bus-log=" + log, "--vcd", vcd, "--vcd-pins", "17", SORVEL_SIM_PROBE, "nap"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "real\n");  // its sleep took host time
    // Both outputs were asked for, yet neither file may exist: an output is created when a process
    // first maps a block, not when the runner reads its options.
    EXPECT_NE(access(log.c_str(), F_OK), 0);
    EXPECT_NE(access(vcd.c_str(), F_OK), 0);
}

TEST_F(Runner, AStaticProgramIsRefused) {
    SKIP_UNINSTRUMENTED_PROGRAM();
    // Started directly, the program is refused by the runner with the status of a usage error, and
    // the message names the way out.
    Outcome direct = run({SORVEL_SIM_STATIC_PROBE});
    EXPECT_EQ(direct.status, 2);
    EXPECT_NE(direct.err.find("is statically linked"), std::string::npos) << direct.err;
    EXPECT_NE(direct.err.find("link the sorvel_sim library into it"), std::string::npos) << direct.err;
    // Started by a simulated process: the exec fails, the program never runs.
    Outcome nested = run({"/bin/sh", "-c", std::string(SORVEL_SIM_STATIC_PROBE) + "; echo status $?"});
    // 126 is the shell's status for a command it found but could not execute. The echo also shows
    // that the shell itself went on running: just the exec of the static program failed.
    EXPECT_EQ(nested.out, "status 126\n") << nested.err;
    // The macro is joined to the neighbouring literals by the preprocessor's string concatenation,
    // so it has to expand to a string literal, not to an expression.
    EXPECT_NE(
        nested.err.find("sorvel-sim: refusing to run " SORVEL_SIM_STATIC_PROBE ": it is statically linked"),
        std::string::npos)
        << nested.err;
}

// A forked child continues a copy of its parent's SoC and writes none of the parent's outputs:
// one dump header, time never running backwards, the parent's log printed once.
TEST_F(Runner, AForkedChildWritesNoneOfItsParentsOutputs) {
    const std::string vcd = temp_path("fork.vcd");
    Outcome r = run({"--bus-log", "--vcd", vcd, "--vcd-pins", "17", SORVEL_SIM_PROBE, "fork"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = read_file(vcd);
    // Counts the ends of VCD headers. A child that opened the dump again or flushed a copied
    // buffer would add a second one.
    std::size_t headers = 0;
    for (std::size_t at = text.find("$enddefinitions"); at != std::string::npos;
         at = text.find("$enddefinitions", at + 1))
        ++headers;
    EXPECT_EQ(headers, 1u) << text;
    sorvel_sim::VcdData d = sorvel_sim::read_vcd(vcd);  // throws on a timestamp that goes back
    const sorvel_sim::VcdSignal* pin17 = d.find("gpio17");
    ASSERT_NE(pin17, nullptr);
    std::size_t rises = 0;
    // Counts the changes to high. Pulses written by the child would raise the number above the
    // parent's two.
    for (const auto& c : pin17->changes) rises += c.value == '1' ? 1 : 0;
    EXPECT_EQ(rises, 2u) << text;  // the parent's two pulses
    // --bus-log without a file name prints to standard error, so the log is searched in r.err. The
    // pattern stops before the value and so counts each GPSET0 write, whichever pin it sets.
    std::size_t sets = 0;
    for (std::size_t at = r.err.find("GPSET0     W"); at != std::string::npos;
         at = r.err.find("GPSET0     W", at + 1))
        ++sets;
    EXPECT_EQ(sets, 2u) << r.err;
    std::remove(vcd.c_str());
}

// Two programs on one board: the second sees the pins as the first left them.
TEST_F(Runner, StateCarriesPinsFromOneRunToTheNext) {
    const std::string state = temp_path("board.state");
    // The file is loaded if it is there, so a leftover would give the first run a board already in
    // use. A missing file is no error: the run starts from power-on state and creates it.
    std::remove(state.c_str());
    Outcome set = run({"--state", state, SORVEL_SIM_PROBE, "state-set"});
    ASSERT_EQ(set.status, 0) << set.err;
    // rfind with position 0 can match at the very start only, which makes this a test for the
    // file's first line.
    EXPECT_EQ(read_file(state).rfind("sorvel-sim state 1\n", 0), 0u);
    Outcome show = run({"--state", state, SORVEL_SIM_PROBE, "state-show"});
    EXPECT_EQ(show.status, 0) << show.err;
    EXPECT_EQ(show.out, "fsel17=1 lev17=1 lev22=1\n");
    EXPECT_EQ(show.err, "") << "the load's register writes are not the program's: no diagnostic";
    // The state-show run before this one also saved the board on exit. Reading the same levels a
    // third time shows that loading and saving without changes loses nothing.
    Outcome again = run({"--state=" + state, SORVEL_SIM_PROBE, "state-show"});  // saved as it was loaded
    EXPECT_EQ(again.out, "fsel17=1 lev17=1 lev22=1\n") << again.err;
    // The control: without --state the pins read 0, so the ones above came from the file and not
    // from the probe or the power-on levels.
    Outcome fresh = run({SORVEL_SIM_PROBE, "state-show"});
    EXPECT_EQ(fresh.out, "fsel17=0 lev17=0 lev22=0\n") << fresh.err;
    std::remove(state.c_str());
}

// An EEPROM's contents come from the state file into the chip and back out at exit.
TEST_F(Runner, StateCarriesEepromContents) {
    const std::string state = temp_path("eeprom.state");
    std::string hex;
    // Byte i is (7 * i + 3) mod 256, written as two hex digits: i = 0 gives 03, i = 1 gives 0a,
    // and i = 37 gives 262, which wraps to 06. Since 7 is odd, the 256 bytes all differ, so a
    // shifted, swapped or repeated byte would show in the comparison.
    for (int i = 0; i < 256; ++i) {
        static constexpr char kHex[] = "0123456789abcdef";
        hex += kHex[(i * 7 + 3) >> 4 & 15];
        hex += kHex[(i * 7 + 3) & 15];
    }
    const std::string line = "memory i2c 0x50 " + hex + "\n";
    std::ofstream(state) << "sorvel-sim state 1\n" << line;
    Outcome r = run({"--i2c", "0x50=eeprom24c02", "--state", state, SORVEL_SIM_PROBE, "state-show"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The search includes the closing newline, so the saved record has to end where the original
    // did, with no byte lost or added.
    EXPECT_NE(read_file(state).find(line), std::string::npos) << read_file(state);
    // Without that chip on the bus there is nothing to keep it.
    r = run({"--state", state, SORVEL_SIM_PROBE, "state-show"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The state file is rewritten from what the board holds at exit, so contents for a chip that
    // was not attached in this run are dropped from it.
    EXPECT_EQ(read_file(state).find("memory"), std::string::npos);
    std::remove(state.c_str());
}

TEST_F(Runner, StateFileInUseOrBrokenIsRefused) {
    const std::string state = temp_path("locked.state");
    const int fd = open(state.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // A flock lock belongs to the open file description. The runner opens the file anew and gets a
    // description of its own, so its lock conflicts with this one although the child also inherits
    // fd.
    ASSERT_EQ(flock(fd, LOCK_EX), 0);  // as another run holds it
    Outcome busy = run({"--state", state, SORVEL_SIM_PROBE, "state-show"});
    EXPECT_EQ(busy.status, 2);
    EXPECT_EQ(busy.err, "sorvel-sim: --state " + state + ": in use by another run\n");
    close(fd);
    std::ofstream(state) << "sorvel-sim state 1\ngpio 0x000 0x1\ngpio 0xfff 0x1\n";
    Outcome broken = run({"--state", state, SORVEL_SIM_PROBE, "state-show"});
    EXPECT_EQ(broken.status, 2);
    EXPECT_EQ(broken.err, "sorvel-sim: " + state + ":3: no register 0xfff in block gpio\n");
    std::ofstream(state) << "pins 17 1\n";
    Outcome alien = run({"--state", state, SORVEL_SIM_PROBE, "state-show"});
    EXPECT_EQ(alien.status, 2);
    EXPECT_NE(alien.err.find(":1: not a sorvel-sim state file"), std::string::npos) << alien.err;
    Outcome dir = run({"--state", ::testing::TempDir(), SORVEL_SIM_PROBE, "state-show"});
    EXPECT_EQ(dir.status, 2);
    EXPECT_NE(dir.err.find("sorvel-sim: --state "), std::string::npos) << dir.err;
    std::remove(state.c_str());
}

// A forever-blink under --duration ends at that virtual time, status 0, with its dump complete.
TEST_F(Runner, DurationEndsAForeverBlink) {
    const std::string vcd = temp_path("blink.vcd");
    Outcome r = run({"--duration", "10ms", "--vcd", vcd, "--vcd-pins", "17", SORVEL_SIM_PROBE, "blink"});
    ASSERT_EQ(r.status, 0) << r.err;
    sorvel_sim::VcdData d = sorvel_sim::read_vcd(vcd);
    const sorvel_sim::VcdSignal* pin17 = d.find("gpio17");
    ASSERT_NE(pin17, nullptr);
    std::size_t rises = 0;
    for (const auto& c : pin17->changes) rises += c.value == '1' ? 1 : 0;
    // With the first rise near the start, the tenth comes nine periods later, at about 9.018 ms,
    // and an eleventh would come at about 10.02 ms, past the end.
    EXPECT_EQ(rises, 10u);  // one rise per 1.002 ms period (two accesses and the 1 ms sleep)
    EXPECT_NE(read_file(vcd).find("$timescale 1us $end"), std::string::npos);  // the default unit
    EXPECT_NE(read_file(vcd).find("\n#10000\n"), std::string::npos);           // the end, at 10 ms
    // read_vcd gives times in nanoseconds whatever unit the file uses: 10 ms is 10000000 here but
    // #10000 in the file's microseconds.
    EXPECT_LE(pin17->changes.back().time, 10000000u);
    // Zero, a negative time, an unknown unit, and a number beyond 64 bits (10^20 - 1 against about
    // 1.8 * 10^19) are refused as usage errors, not rounded or wrapped.
    for (const char* bad : {"0", "-1ms", "1h", "99999999999999999999s"}) {
        Outcome b = run({"--duration", bad, SORVEL_SIM_PROBE, "blink"});
        EXPECT_EQ(b.status, 2) << bad;
        EXPECT_NE(b.err.find("--duration"), std::string::npos) << b.err;
    }
    std::remove(vcd.c_str());
}

// SIGTERM to the runner reaches the program, whose outputs are written before it dies of it.
TEST_F(Runner, TerminationIsForwardedAndOutputsAreComplete) {
#ifdef __SANITIZE_THREAD__
    // ThreadSanitizer defers an asynchronous signal until the thread enters an intercepted call; the
    // probe's loop makes none (its register accesses trap, its sleeps are virtual), so the forwarded
    // SIGTERM would never be handled.
    GTEST_SKIP()
        << "ThreadSanitizer defers the forwarded SIGTERM while the program only traps and sleeps virtually";
#endif
    const std::string vcd = temp_path("term.vcd");
    const std::string log = temp_path("term.log");
    // The loop below takes the existence of this file as the sign that the program is running, so
    // an old one has to go first.
    std::remove(vcd.c_str());
    pid_t pid = start({"--hang-bound", "0", "--bus-log=" + log, "--vcd", vcd, "--vcd-pins", "17",
                       SORVEL_SIM_PROBE, "blink"});
    // Waits at most 2000 * 5 ms = 10 s of host time for the dump to appear. A signal sent before
    // the first mapping would find no outputs to complete.
    for (int i = 0; i < 2000 && access(vcd.c_str(), F_OK) != 0; ++i)
        usleep(5000);  // opened at its first mapping
    // More host time for the program to blink, so that the dump outgrows one buffer and the size
    // check below means something.
    usleep(50000);
    // The signal goes to the runner's process id alone, not to a process group, so the program
    // receives it only if the runner passes it on.
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The runner has to exit normally and report the signal as 128 + 15 = 143; a runner killed by
    // SIGTERM would fail here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
    const std::string text = read_file(vcd);
    EXPECT_GT(text.size(), 4096u);  // more than one stdio buffer
    sorvel_sim::VcdData d = sorvel_sim::read_vcd(vcd);
    ASSERT_NE(d.find("gpio17"), nullptr);
    // A last byte other than a newline would mean that the final record was cut off.
    EXPECT_EQ(text.back(), '\n');
    const std::string bus = read_file(log);
    EXPECT_NE(bus.find("GPSET0     W 0x00020000"), std::string::npos);
    EXPECT_EQ(bus.back(), '\n');
    std::remove(vcd.c_str());
    std::remove(log.c_str());
}

TEST_F(Runner, OutputsAreWrittenWhenTheProgramEndsWithUnderscoreExit) {
    // _exit runs no atexit handlers and flushes no stdio buffers, so the log cannot depend on
    // either to reach the file. The program's status has to come through unchanged too.
    const std::string log = temp_path("exit.log");
    Outcome r = run({"--bus-log=" + log, SORVEL_SIM_PROBE, "exit5"});
    EXPECT_EQ(r.status, 5) << r.err;
    EXPECT_NE(read_file(log).find("GPCLR0     W 0x00020000"), std::string::npos);
    std::remove(log.c_str());
}

TEST_F(Runner, AnOutputThatCannotBeWrittenFailsTheRun) {
    // /dev/full can be opened but fails each write with "No space left on device", so the error
    // shows up while writing. The probe's toggle succeeds on its own, so the 74 stands for the
    // lost output.
    Outcome log = run({"--bus-log=/dev/full", SORVEL_SIM_PROBE, "toggle"});
    EXPECT_EQ(log.status, 74);
    EXPECT_EQ(log.err, "sorvel-sim: cannot write the bus log to /dev/full: No space left on device\n");
    Outcome vcd = run({"--vcd", "/dev/full", "--vcd-pins", "17", SORVEL_SIM_PROBE, "toggle"});
    EXPECT_EQ(vcd.status, 74);
    EXPECT_NE(vcd.err.find("/dev/full"), std::string::npos) << vcd.err;
    // The program's own failure comes first.
    Outcome both = run({"--bus-log=/dev/full", SORVEL_SIM_PROBE, "exit5"});
    EXPECT_EQ(both.status, 5);
}

TEST_F(Runner, OptionsAsUsersTypeThem) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* err;  // the whole of standard error
    };
    const std::string probe = SORVEL_SIM_PROBE;
    // Rows mix the forms "--option value" and "--option=value". 18446744073709551616 is 2^64, one
    // more than the largest accepted cost. Status 3 with nothing on standard error means the errno
    // name was accepted and the run went on to the failing open; a rejected name gives 2 and a
    // message. The --vcd-pins row without --vcd just warns, so its status stays 0.
    const Case cases[] = {
        {{"--access-cost", "0", probe, "toggle"},
         2,
         "sorvel-sim: --access-cost must be at least 1 ns: 0 would stop virtual time in a poll (see "
         "--help)\n"},
        {{"--access-cost=18446744073709551616", probe, "toggle"},
         2,
         "sorvel-sim: --access-cost wants nanoseconds (1 to 2^64-1), not '18446744073709551616' (see "
         "--help)\n"},
        {{"--fail-open", "EHWPOISON", probe, "toggle"}, 3, ""},  // a name only glibc's list has
        {{"--fail-open=ENOTRECOVERABLE", probe, "toggle"}, 3, ""},
        {{"--fail-open", "EWHATEVER", probe, "toggle"},
         2,
         "sorvel-sim: --fail-open wants an errno number or name, not 'EWHATEVER' (see --help)\n"},
        {{"--vcd-pins", "17", probe, "toggle"},
         0,
         "sorvel-sim: warning: --vcd-pins does nothing without --vcd\n"},
        {{"--vcd", "/dev/null", "--vcd-pins", "17,18,17", probe, "toggle"},
         2,
         "sorvel-sim: --vcd-pins: GPIO 17 given twice (see --help)\n"},
        {{"--vcd", "/dev/null", "--vcd-pins", "17=l ed", probe, "toggle"},
         2,
         "sorvel-sim: --vcd-pins: signal name 'l ed' (letters, digits, _ . [ ] only) (see --help)\n"},
        {{"--vcd", "/dev/null", "--vcd-pins", "17", "--vcd-timescale", "3us", probe, "toggle"},
         2,
         "sorvel-sim: --vcd-timescale wants 1ns, 10ns, 100ns, 1us, 10us, 100us, 1ms, ... or 1s, not '3us' "
         "(see "
         "--help)\n"},
        {{"--real-time=yes", probe, "toggle"},
         2,
         "sorvel-sim: option '--real-time' takes no value (see --help)\n"},
        {{"--", probe, "toggle"}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Outcome r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        // The whole text is compared, so an additional warning or a changed wording fails the row.
        EXPECT_EQ(r.err, c.err);
    }
    Outcome v = run({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_TRUE(v.out.starts_with("sorvel-sim ")) << v.out;
    EXPECT_NE(v.out.find_first_of("0123456789"), std::string::npos) << v.out;
}

// Values travel to the preload whole: a byte that once separated the options is a file name's.
TEST_F(Runner, NoValueCanInjectAnOption) {
    // The byte 0x1f and the text of an option are part of the file name. If the value were split
    // there, --fail-open=EACCES would take effect and the probe's open would fail; the log would
    // also not be found under the full name. The hex escape ends at the hyphen, which is no hex
    // digit.
    const std::string log = temp_path(std::string("x\x1f--fail-open=EACCES").c_str());
    Outcome r = run({"--bus-log=" + log, SORVEL_SIM_PROBE, "toggle"});
    EXPECT_EQ(r.status, 0) << r.err;  // /dev/mem opened: no injected fault
    EXPECT_NE(read_file(log).find("GPSET0"), std::string::npos);
    std::remove(log.c_str());
}

TEST_F(Runner, VcdSignalNamesAndTimescale) {
    const std::string vcd = temp_path("named.vcd");
    Outcome r = run({"--vcd", vcd, "--vcd-pins", "17=led,27=button", "--vcd-timescale", "1ns",
                     SORVEL_SIM_PROBE, "toggle"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = read_file(vcd);
    EXPECT_NE(text.find("$timescale 1ns $end"), std::string::npos) << text;
    sorvel_sim::VcdData d = sorvel_sim::read_vcd(vcd);
    ASSERT_NE(d.find("led"), nullptr) << text;
    ASSERT_NE(d.find("button"), nullptr) << text;
    // A name given with --vcd-pins replaces the default gpioN, it is not added beside it.
    EXPECT_EQ(d.find("gpio17"), nullptr);
    // The last two changes are the rise and the fall around the probe's 1 ms sleep, so they lie at
    // least 1000000 ns apart.
    EXPECT_GE(
        d.find("led")->changes.back().time - d.find("led")->changes[d.find("led")->changes.size() - 2].time,
        1000000u);
    std::remove(vcd.c_str());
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
    // Counted from the end because an entry for the starting level may come first; the last two
    // changes are the pulse itself.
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
    // The times in a pin script are virtual. The comment line in the script shows that such lines
    // are skipped.
    std::ofstream(pins) << "# raise GPIO 22 after 2 ms\n2ms 22 1\n";
    Outcome r = run({"--pins", pins, SORVEL_SIM_PROBE, "wait"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "seen\n");
    std::remove(pins.c_str());
}

// A busy-wait for a pin-script change far beyond the hang bound's worth of reads (10 s: 10^8
// reads at 100 ns) waits well: time jumps to the change instead of the guard stopping it.
TEST_F(Runner, ABusyWaitForAFarPinScriptChangeIsNoHang) {
    std::string pins = temp_path("far.pins");
    std::ofstream(pins) << "10s 22 1\n";
    Outcome r = run({"--pins", pins, SORVEL_SIM_PROBE, "wait"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "seen\n");
    std::remove(pins.c_str());
}

// What GPIO 22 (pulled down at power-on) reads every 500 us, driven by a script or a capture.
TEST_F(Runner, PinScriptsDescribeRealInputs) {
    const std::string pins = temp_path("inputs.pins");
    struct Case {
        const char* name;
        const char* text;
        const char* levels;
    };
    // Sample k is taken at about k * 500 us, twelve in all. A release at 2200 us leaves samples 0
    // to 4 high. Toggling every 1 ms for 4 ms changes the pin at 0, 1, 2 and 3 ms, the end being
    // excluded, so samples 0, 1, 4 and 5 are high. From 2 ms every 500 us, samples 4 and 6 are
    // high. In the capture the pin is high from 1200 to 3100 us, which covers samples 3 to 6; the
    // signal D1 names no GPIO and drives nothing.
    const Case cases[] = {
        {"a driven level, then released: the pull shows", "0 22 1\n2200us 22 z\n", "111110000000"},
        {"repetition: a 1 kHz square wave", "every 1ms for 4ms: 22 toggle\n", "110011000000"},
        {"repetition from a start time", "2ms every 500us for 2ms: 22 toggle\n", "000010100000"},
        {"a capture as the stimulus",
         "$timescale 1us $end\n$scope module la $end\n$var wire 1 ! gpio22 $end\n$var wire 1 \" D1 $end\n"
         "$upscope $end\n$enddefinitions $end\n#0\n0!\n1\"\n#1200\n1!\n#3100\nz!\n",
         "000111100000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(pins) << c.text;
        Outcome r = run({"--pins", pins, SORVEL_SIM_PROBE, "sample"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::string(c.levels) + "\n") << r.err;
    }
    std::remove(pins.c_str());
}

TEST_F(Runner, BadCapturesAreRefused) {
    // The capture in PinScriptsDescribeRealInputs is read from a file ending in .pins, so it is
    // the content and not the name that marks a file as a capture.
    const std::string pins = temp_path("bad.vcd");
    const std::string head =
        "$scope module la $end\n$var wire 1 ! gpio22 $end\n$upscope $end\n$enddefinitions $end\n";
    struct Case {
        std::string text;
        const char* message;
    };
    // The second row is just past the limit: 18446744074 s is about 1.84467440740 * 10^19 ns,
    // while 2^64 - 1 is 18446744073709551615. The last row is well formed but has no signal that
    // can be matched to a GPIO, so it would drive nothing.
    const Case cases[] = {
        {"$timescale 0ns $end\n" + head, "zero $timescale"},
        {"$timescale 1s $end\n" + head + "#18446744074\n1!\n", "wraps 64-bit nanoseconds"},
        {"$timescale 1us $end\n" + head + "#5\n1!\n#4\n0!\n", "goes backwards"},
        {"$timescale 1us $end\n$scope module la $end\n$var wire 1 ! D0 $end\n$upscope $end\n$enddefinitions "
         "$end\n",
         "no 1-bit signal named gpioN or N"},
    };
    for (const Case& c : cases) {
        std::ofstream(pins) << c.text;
        Outcome r = run({"--pins", pins, SORVEL_SIM_PROBE, "sample"});
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    std::remove(pins.c_str());
}

TEST_F(Runner, BadPinScriptsAreRefusedWithFileAndLine) {
    const std::string pins = temp_path("bad.pins");
    struct Case {
        const char* text;
        std::string err;
    };
    const Case cases[] = {
        {"1ms 22 1\n2ms 99 1\n", pins + ": line 2: pin 99 out of range 0-53"},
        {"18446744073709551616ns 22 1\n",
         pins + ": line 1: bad time '18446744073709551616ns': time too large"},
        {"18446744073709552s 22 1\n", pins + ": line 1: bad time '18446744073709552s': time too large"},
        {"\n# c\n1ms adc3.ch0 5\n", pins + ": line 3: bad device 'adc3' (adc0, adc1 or adc2)"},
        {"1ms 22 maybe\n", pins + ": line 1: bad level 'maybe' (0, 1, low, high or z)"},
        {"every 0ms for 1s: 22 toggle\n", pins + ": line 1: a period of 0 never ends"},
        {"every 1ns for 1s: 22 toggle\n", pins + ": line 1: 1000000000 changes: at most 10000000 per line"},
        {"every 1ms for 1s: 22 blink\n",
         pins + ": line 1: expected \"[START] every PERIOD for LENGTH: PIN toggle\""},
    };
    for (const Case& c : cases) {
        std::ofstream(pins) << c.text;
        Outcome r = run({"--pins", pins, SORVEL_SIM_PROBE, "toggle"});
        EXPECT_EQ(r.status, 2) << c.text;
        EXPECT_EQ(r.err, "sorvel-sim: " + c.err + "\n");
    }
    // The removal is also the setup for the last run below, which passes the same path and expects
    // it to be missing.
    std::remove(pins.c_str());
    Outcome dir = run({"--pins", ::testing::TempDir(), SORVEL_SIM_PROBE, "toggle"});
    EXPECT_EQ(dir.status, 2);
    EXPECT_EQ(dir.err, "sorvel-sim: --pins " + ::testing::TempDir() + ": is a directory\n");
    Outcome empty = run({"--pins=", SORVEL_SIM_PROBE, "toggle"});
    EXPECT_EQ(empty.err, "sorvel-sim: --pins wants a file name (see --help)\n");
    Outcome missing = run({"--pins", pins, SORVEL_SIM_PROBE, "toggle"});
    EXPECT_EQ(missing.err, "sorvel-sim: --pins " + pins + ": No such file or directory\n");
}

TEST_F(Runner, HangGuardStopsAWaitThatCannotEnd) {
    // No pin script raises the pin, so the wait has nothing to end it. A bound of 1000 lets 1000
    // reads without progress pass and stops at the next one, hence 1001 in the message.
    Outcome r = run({"--hang-bound", "1000", SORVEL_SIM_PROBE, "wait"});
    EXPECT_EQ(r.status, 124);
    EXPECT_NE(r.err.find("sorvel-sim: hang: 1001 reads without progress, polling gpio GPLEV0 (+0x034)"),
              std::string::npos)
        << r.err;
}

TEST_F(Runner, DiagnosticsShowTheFirstOfEachKindOrAll) {
    // The value 0x00000011 has 0x00 in its top byte instead of 0x5A, so the write is dropped and
    // reported. The time is that at the end of the access: one store of 25 ns.
    const std::string first_password =
        "sorvel-sim: diagnostic: no-password: clk CM_PWMCTL (+0x0a0) at 25 ns: write without the password "
        "0x5A in bits 31-24: ignored (value 0x00000011)\n";
    // Three stores of 25 ns and then one load of 100 ns: 75 + 100 = 175 ns.
    const std::string gpset =
        "sorvel-sim: diagnostic: no-value: gpio GPSET0 (+0x01c) at 175 ns: GPSET/GPCLR are "
        "write-only: reads 0\n";
    Outcome r = run({SORVEL_SIM_PROBE, "errors"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, first_password + gpset);
    Outcome all = run({"--diagnostics=all", SORVEL_SIM_PROBE, "errors"});
    EXPECT_EQ(all.status, 0);
    std::string three = first_password;
    // The second and third store differ from the first in their time alone, so the expected lines
    // are made from the first by replacing the two digits "25" with "50" and "75".
    for (const char* at : {"50", "75"}) {  // 25 ns a store, 100 ns a load
        std::string line = first_password;
        line.replace(line.find("25 ns"), 2, at);
        three += line;
    }
    // The comparison covers the order as well: three password diagnostics, then the read of
    // GPSET0, as the program made them.
    EXPECT_EQ(all.err, three + gpset);
    Outcome bad = run({"--diagnostics=some", SORVEL_SIM_PROBE, "errors"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("--diagnostics wants =first or =all"), std::string::npos) << bad.err;
}

TEST_F(Runner, RefusedAccessKillsTheProgramWithSigsegv) {
    Outcome r = run({SORVEL_SIM_PROBE, "narrow"});
    // The program dies of the signal and the runner reports 128 + 11 = 139. The fault message has
    // to be out before that, as nothing in the program runs afterwards.
    EXPECT_EQ(r.status, 128 + SIGSEGV);
    EXPECT_NE(r.err.find("sorvel-sim: fault: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("in block gpio offset 0x034 [GPLEV0]"), std::string::npos) << r.err;
}

// The options reach the preload length-prefixed: every list of arguments comes back whole, and
// only the form the runner writes is read (a length with a leading zero, found by the fuzzer, is
// refused rather than read as another spelling of the same list).
TEST(RunnerOptionEncoding, RoundTripsAndRefusesOtherForms) {
    // The lists cover what a separator-based form would confuse: no arguments against one empty
    // argument, colons and a length-like "3:xyz" inside a value, a NUL byte, and a length of three
    // digits. The NUL string needs its explicit length of 6, as construction from the literal
    // alone would stop after "nul".
    const std::vector<std::vector<std::string>> lists = {{},
                                                         {""},
                                                         {"--spi", "0=adc:ch0=512"},
                                                         {"a:b", "3:xyz", std::string("nul\0in", 6)},
                                                         {std::string(300, 'x')}};
    for (const auto& args : lists) {
        const auto back = sorvel_sim::decode_arguments(sorvel_sim::encode_arguments(args));
        // Fatal, because the next line dereferences the optional.
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, args);
    }
    // An entry is a decimal length, a colon and that many bytes. Refused are leading zeros, a
    // missing colon, lengths that promise more than follows ("1:" and "2:a"), and lengths that are
    // empty, signed or not digits.
    for (const char* bad : {"00:", "01:x", "1", "1:", "x:", "2:a", ":", "-1:a"}) {
        EXPECT_FALSE(sorvel_sim::decode_arguments(bad).has_value()) << bad;
    }
    // A single 0 is the proper spelling of length zero, not a leading zero, and gives one empty
    // argument, which is not the same as an empty list.
    EXPECT_EQ(sorvel_sim::decode_arguments("0:"), std::vector<std::string>{""});
}

}  // namespace
