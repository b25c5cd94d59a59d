// SPDX-License-Identifier: MIT
// The sorvel-sim runner: its options, its outputs, the exit status and a probe program run under it.

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "runner/options.hpp"
#include "sorvel_sim/io/vcd.hpp"
#include "support/run_process.hpp"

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

// Starts the runner with `args` and returns its process id (output to /dev/null, standard error
// to `err` if given).
pid_t start(std::vector<std::string> args, int err = -1) {
    args.insert(args.begin(), SORVEL_SIM_RUNNER);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(err >= 0 ? err : null, 2);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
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
    EXPECT_NE(
        board.err.find("--board wants one of a, b-rev1, b-rev2, a+, b+, zero, zero-w, cm1, 2b, 2b-1.2, 3b, "
                       "3b+, 3a+, zero-2-w, cm3, 4b, 400, cm4 (rev1, rev2 and 40-pin name b-rev1, b-rev2 "
                       "and b+), not 'rev3'"),
        std::string::npos)
        << board.err;
    for (const char* clock : {"0", "999999", "4294967296", "fast"}) {
        Outcome c = run({"--core-clock", clock, "/bin/true"});
        EXPECT_EQ(c.status, 2) << clock;
        EXPECT_NE(c.err.find(std::string("--core-clock wants the core clock in Hz (1000000 or more), not '") +
                             clock + "'"),
                  std::string::npos)
            << c.err;
    }
    EXPECT_EQ(run({}).status, 2);
}

// Parts on the runner's options: found by name or path, checked against their table before the
// program starts, refused in one line.
TEST_F(Runner, PartsAreCheckedBeforeTheProgramStarts) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* words;  // in standard error, or in standard output for status 0
    };
    const std::string probe = SORVEL_SIM_PROBE_PART;
    // The program is the instrumented probe: a part's own refusal comes from the preload, which a
    // system program could not load under ThreadSanitizer.
    const Case cases[] = {
        {{"--i2c", "0x76=bme280:temp=99", SORVEL_SIM_PROBE, "toggle"},
         2,
         "sorvel-sim: --i2c: bme280 temp wants a number from -40 to 85 degC (the temperature the sensor "
         "measures), not '99' (see --help)"},
        {{"--i2c", "0x76=bme280:colour=red", SORVEL_SIM_PROBE, "toggle"},
         2,
         "a bme280 has no parameter or pin 'colour'"},
        {{"--i2c", "0x76=" + probe + ":level=7", SORVEL_SIM_PROBE, "toggle"},
         2,
         "probe level: seven is not a level this probe takes ('7')"},
        {{"--i2c", "0x76=" + std::string(SORVEL_SIM_OTHER_VERSION_PART), SORVEL_SIM_PROBE, "toggle"},
         2,
         "is built for part ABI version 99, this sorvel-sim speaks version 1 (rebuild it against its "
         "part.h)"},
        {{"--part", "toaster", SORVEL_SIM_PROBE, "toggle"}, 2, "--part: no part 'toaster'"},
        {{"--part", "bme280", SORVEL_SIM_PROBE, "toggle"},
         2,
         "the part bme280 has no pins (attach it with --i2c or --spi)"},
        {{"--part", probe + ":in=54", SORVEL_SIM_PROBE, "toggle"},
         2,
         "probe pin in wants a GPIO number 0-53, not '54'"},
        // The Pi 4's SoC has GPIO 54-57 too, wherever --board stands.
        {{"--part", probe + ":in=57", "--board", "4b", SORVEL_SIM_GPIOCHIP_PROBE, "output"}, 0, ""},
        {{"--board=400", "--part", probe + ":in=58", SORVEL_SIM_PROBE, "toggle"},
         2,
         "probe pin in wants a GPIO number 0-57, not '58'"},
        {{"--vcd", "/dev/null", "--vcd-pins", "57", "--board", "cm4", SORVEL_SIM_GPIOCHIP_PROBE, "output"},
         0,
         ""},
        {{"--vcd", "/dev/null", "--vcd-pins", "54", SORVEL_SIM_PROBE, "toggle"},
         2,
         "--vcd-pins: '54' is not a GPIO number 0-53 (the board b+)"},
        {{"--part", "bme280", "--help"}, 0, "temp (number -40 to 85 degC), default 25"},
        {{"--i2c", "0x76=" + probe, "--help"}, 0, "pins: in=GPIO out=GPIO"},
        {{"--part", "toaster", "--help"}, 2, "sorvel-sim: no part 'toaster'"},
        // The built-in kinds' help comes from their tables, as a part's does.
        {{"--spi", "0=adc", "--help"}, 0, "ch7 (integer 0 to 1023), default 0, settable from a pin script"},
        {{"--i2c", "0x48=sensor:temp=3", "--help"}, 0, "temp (number -128 to 127.938 degC), default 25"},
        {{"--part", "eeprom", "--help"}, 0, "attach with --i2c ADDR=eeprom[:NAME=VALUE,...]"},
        {{"--i2c", "0x50=loopback", "--help"}, 2, "sorvel-sim: no part 'loopback'"},
        {{"--i2c", "0x76=bme280:temp=21.5", "--part", probe + ":in=5,level=3", SORVEL_SIM_PROBE, "toggle"},
         0,
         ""},
    };
    // A pin script sets a part's parameter at a time, checked when the program maps its first block.
    const std::string pins = temp_path("part.pins");
    const struct {
        const char* line;
        const char* error;
    } lines[] = {
        {"1ms probe@0x76.level 7\n", ": line 1: probe level wants"},  // set at 1 ms: the part refuses then
        {"1ms probe@0x76.addr 5\n", ": line 1: probe@0x76.addr is set only before the program runs"},
        {"1ms probe@0x76.level 11\n", ": line 1: probe level wants an integer from 0 to 10 steps"},
        {"1ms probe@0x77.level 1\n", ": line 1: no part 'probe@0x77' (a part is NAME@ADDR on I2C"},
        {"1ms probe@0x76.colour 1\n", ": line 1: a probe has no parameter 'colour'"},
        {"1ms bad!.level 1\n",
         ": line 1: unknown device 'bad!' (adcCS.chN, sensor@ADDR.temp or PART.PARAMETER)"},
    };
    for (const auto& l : lines) {
        std::ofstream(pins) << l.line;
        Outcome o = run({"--pins", pins, "--i2c", "0x76=" + probe, SORVEL_SIM_PROBE, "toggle"});
        if (std::string(l.line).find("level 7") != std::string::npos) {
            // Taken by the table, refused by the part when the time comes: a diagnostic, the run goes on.
            EXPECT_EQ(o.status, 0) << o.err;
            EXPECT_NE(o.err.find("device: probe@0x76 part"), std::string::npos) << o.err;
            continue;
        }
        EXPECT_EQ(o.status, 2) << l.line << o.err;
        EXPECT_NE(o.err.find(pins + l.error), std::string::npos) << o.err;
    }
    std::remove(pins.c_str());
    for (const Case& c : cases) {
        Outcome o = run(c.args);
        EXPECT_EQ(o.status, c.status) << c.args[1] << "\n" << o.err;
        const std::string& where = c.status == 0 ? o.out : o.err;
        EXPECT_NE(where.find(c.words), std::string::npos) << c.args[1] << ": " << where;
        if (c.status != 0) {
            EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
        }
    }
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

// The pids that mark the lines of a printed bus log, in the order they first appear, and
// whether the times never go back.
struct MarkedLog {
    std::vector<long> pids;
    bool monotonic = true;
    std::size_t unmarked = 0;
    std::string other;  // lines that are not the log's
};
MarkedLog read_marks(const std::string& text) {
    MarkedLog m;
    std::istringstream lines(text);
    unsigned long long last = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find(" ns  ") == std::string::npos || line.find_first_not_of(' ') == std::string::npos ||
            std::isdigit(static_cast<unsigned char>(line[line.find_first_not_of(' ')])) == 0) {
            m.other += line + "\n";  // not a line of the bus log
            continue;
        }
        const unsigned long long t = std::stoull(line);
        m.monotonic = m.monotonic && t >= last;
        last = t;
        const std::size_t at = line.rfind(" pid ");
        if (at == std::string::npos) {
            ++m.unmarked;
            continue;
        }
        const long pid = std::stol(line.substr(at + 5));
        if (std::find(m.pids.begin(), m.pids.end(), pid) == m.pids.end()) m.pids.push_back(pid);
    }
    return m;
}

// The processes of a run share one board: what one leaves, the next finds (its function, its
// level, a pull), on one clock, and the bus log is one file whose lines name their process. A
// process that maps nothing writes nothing.
TEST_F(Runner, TheProcessesOfARunShareOneBoard) {
    SKIP_UNINSTRUMENTED_PROGRAM();
    const std::string dir = temp_path("second");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string log = dir + "/bus.log";
    const std::string probe = SORVEL_SIM_PROBE;
    Outcome r = run({"--bus-log=" + log, "/bin/sh", "-c",
                     "true; " + probe + " state-set; " + probe + " state-show; true"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "fsel17=1 lev17=1 lev22=1\n");
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str()); d != nullptr) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') names.emplace_back(e->d_name);
        }
        closedir(d);
    }
    EXPECT_EQ(names, std::vector<std::string>{"bus.log"});
    const std::string text = read_file(log);
    EXPECT_NE(text.find("GPSET0     W 0x00020000 pid "), std::string::npos) << text;
    EXPECT_NE(text.find("GPLEV0     R 0x004201ff pid "), std::string::npos) << text;
    const MarkedLog m = read_marks(text);
    EXPECT_EQ(m.pids.size(), 2u) << text;
    EXPECT_EQ(m.unmarked, 0u) << text;
    EXPECT_EQ(m.other, "");
    EXPECT_TRUE(m.monotonic) << "one clock for the board:\n" << text;
    std::remove(log.c_str());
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

// A forked child shares its parent's board and writes none of its outputs: one dump header with
// all three pulses (the parent's two and the child's between them), time never running backwards,
// one bus log whose lines name the process that made them.
TEST_F(Runner, AForkedChildSharesItsParentsBoard) {
    const std::string vcd = temp_path("fork.vcd");
    Outcome r = run({"--bus-log", "--vcd", vcd, "--vcd-pins", "17", SORVEL_SIM_PROBE, "fork"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = read_file(vcd);
    std::size_t headers = 0;
    for (std::size_t at = text.find("$enddefinitions"); at != std::string::npos;
         at = text.find("$enddefinitions", at + 1))
        ++headers;
    EXPECT_EQ(headers, 1u) << text;
    sorvel_sim::VcdData d = sorvel_sim::read_vcd(vcd);  // throws on a timestamp that goes back
    const sorvel_sim::VcdSignal* pin17 = d.find("gpio17");
    ASSERT_NE(pin17, nullptr);
    std::size_t rises = 0;
    for (const auto& c : pin17->changes) rises += c.value == '1' ? 1 : 0;
    EXPECT_EQ(rises, 3u) << text;
    std::vector<long> setters;  // the process of each GPSET0 write, in order
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("GPSET0     W") == std::string::npos) continue;
        const std::size_t at = line.rfind(" pid ");
        ASSERT_NE(at, std::string::npos) << line;
        setters.push_back(std::stol(line.substr(at + 5)));
    }
    ASSERT_EQ(setters.size(), 3u) << r.err;
    EXPECT_EQ(setters[0], setters[2]) << "the parent's";
    EXPECT_NE(setters[0], setters[1]) << "the child's";
    const MarkedLog m = read_marks(r.err);
    EXPECT_TRUE(m.monotonic) << r.err;
#ifdef __SANITIZE_ADDRESS__
    // The child's leak check finds its parent's server thread in the runtime's list of threads,
    // copied by the fork, and says it could not stop it (sim/README.md, "One board for every
    // process of a run"); nothing else may be there.
    const std::string note = "was not suspended. False leaks are possible.\n";
    std::string other = m.other;
    if (other.starts_with("==") && other.ends_with(note) && other.find('\n') == other.size() - 1)
        other.clear();
    EXPECT_EQ(other, "");
#else
    EXPECT_EQ(m.other, "");
#endif
    std::remove(vcd.c_str());
}

// Two processes' read-modify-writes of one register interleave access by access, as on the
// board: the child's change made between the parent's read and its write is lost; made before
// the parent's read, it stays. Both are the board's: neither process sees a copy.
TEST_F(Runner, ReadModifyWritesOfTwoProcessesInterleaveAsOnTheBoard) {
    Outcome r = run({SORVEL_SIM_PROBE, "rmw-race"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "interleaved: fsel17=1 fsel18=0\nin turn: fsel17=1 fsel18=1\n");
}

// Two programs on one board: the second sees the pins as the first left them.
TEST_F(Runner, StateCarriesPinsFromOneRunToTheNext) {
    const std::string state = temp_path("board.state");
    std::remove(state.c_str());
    Outcome set = run({"--state", state, SORVEL_SIM_PROBE, "state-set"});
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.err, "")
        << "the README's session shows no diagnostic: the pull is clocked in as a board wants";
    EXPECT_EQ(read_file(state).rfind("sorvel-sim state 2\n", 0), 0u);
    Outcome show = run({"--state", state, SORVEL_SIM_PROBE, "state-show"});
    EXPECT_EQ(show.status, 0) << show.err;
    EXPECT_EQ(show.out, "fsel17=1 lev17=1 lev22=1\n");
    EXPECT_EQ(show.err, "") << "the load's register writes are not the program's: no diagnostic";
    Outcome again = run({"--state=" + state, SORVEL_SIM_PROBE, "state-show"});  // saved as it was loaded
    EXPECT_EQ(again.out, "fsel17=1 lev17=1 lev22=1\n") << again.err;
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

// A part's timer comes at the program's first register access at or after its time, whichever
// block that access is to: the probe asks for one 1 us after a STOP, and the program goes on with
// GPIO only. The probe's log (its contents, in the state file) shows the timer.
TEST_F(Runner, APartsTimerFiresAtTheNextAccessToAnyBlock) {
    const std::string state = temp_path("timer.state");
    std::remove(state.c_str());
    Outcome r = run({"--state", state, "--i2c", std::string("0x76=") + SORVEL_SIM_PROBE_PART,
                     SORVEL_SIM_PROBE, "i2c-then-sample"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = read_file(state);
    const std::string line = "\npart probe@0x76 ";
    const std::size_t at = text.find(line);
    ASSERT_NE(at, std::string::npos) << text;
    std::string log;
    for (std::size_t i = at + line.size(); i + 1 < text.size() && text[i] != '\n'; i += 2)
        log += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    EXPECT_NE(log.find("S76w W42 P T5@"), std::string::npos) << log;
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

// A board's state file as state-set leaves it (GPIO 17 an output driven high, GPIO 22 pulled up).
std::string saved_state(const std::string& path) {
    std::remove(path.c_str());
    Outcome set = run({"--state", path, SORVEL_SIM_PROBE, "state-set"});
    EXPECT_EQ(set.status, 0) << set.err;
    return read_file(path);
}

// Files in `dir` whose names start with `prefix` (the save's temporary files).
std::size_t files_starting_with(const std::string& dir, const std::string& prefix) {
    std::size_t n = 0;
    if (DIR* d = opendir(dir.c_str()); d != nullptr) {
        while (const dirent* e = readdir(d)) n += std::string(e->d_name).starts_with(prefix) ? 1 : 0;
        closedir(d);
    }
    return n;
}

// A save that cannot be completed (a full disk, a file size limit) leaves the previous state as it
// was, and the next run loads that. The new state is the larger (an EEPROM's contents in it), so
// that writing it in place of the old one would fail too. Each case runs in a child that sets up the failure:
// the full disk is a 4 KB tmpfs mounted over a directory of the test's own in a private mount namespace.
TEST_F(Runner, AFailedSaveKeepsThePreviousState) {
    const std::string dir = temp_path("save-dir");
    mkdir(dir.c_str(), 0755);
    const std::string path = dir + "/b.state";
    const std::string previous = saved_state(path);
    ASSERT_NE(previous.find("\nend "), std::string::npos) << previous;
    struct Case {
        const char* name;
        bool full_disk;  // else a file size limit
        const char* reason;
    };
    const Case cases[] = {
        {"a full disk", true, "No space left on device"},
        {"a file size limit below the state's size", false, "File too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
#ifdef __SANITIZE_THREAD__
        if (!c.full_disk) continue;  // ThreadSanitizer's runtime dies of SIGBUS under a file size limit
#endif
        std::FILE* err = std::tmpfile();
        std::FILE* after = std::tmpfile();
        ASSERT_NE(err, nullptr);
        ASSERT_NE(after, nullptr);
        const pid_t driver = fork();
        if (driver == 0) {
            if (c.full_disk) {
                if (unshare(CLONE_NEWNS) != 0 ||
                    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                    mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=4k") != 0)
                    _exit(100);
                std::ofstream(path) << previous;
                std::ofstream filler(dir + "/filler");
                for (int i = 0; i < 8192 && filler; ++i) filler << std::string(512, 'x') << std::flush;
            } else {
                rlimit limit{};  // the soft limit only, raised again to report below
                if (getrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(100);
                limit.rlim_cur = 1000;
                if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(100);
                signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
            }
            Outcome r = run({"--i2c", "0x50=eeprom24c32", "--state", path, SORVEL_SIM_PROBE, "state-show"});
            rlimit limit{};
            getrlimit(RLIMIT_FSIZE, &limit);
            limit.rlim_cur = limit.rlim_max;
            setrlimit(RLIMIT_FSIZE, &limit);
            std::fputs(r.err.c_str(), err);
            std::fprintf(after, "%d %zu\n%s", r.status, files_starting_with(dir, ".b.state."),
                         read_file(path).c_str());
            std::fflush(nullptr);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(driver, &status, 0), driver);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "cannot set up " << c.name;
        const std::string e = sorvel_sim::testing::slurp(fileno(err));
        const std::string a = sorvel_sim::testing::slurp(fileno(after));
        std::fclose(err);
        std::fclose(after);
        EXPECT_EQ(e, "sorvel-sim: cannot save the state to " + path + ": " + c.reason +
                         " (the previous state is kept)\n");
        EXPECT_EQ(a, "74 0\n" + previous) << "status, temporary files left, and the file after the run";
    }
    Outcome show = run({"--state", path, SORVEL_SIM_PROBE, "state-show"});
    EXPECT_EQ(show.out, "fsel17=1 lev17=1 lev22=1\n") << show.err;
    std::remove(path.c_str());
    rmdir(dir.c_str());
}

// A file cut short, at a line or within one, is refused with the file and the line: it would load
// a board with most of its state missing, or a different value. Nothing is loaded or saved.
TEST_F(Runner, AStateFileCutShortIsRefused) {
    const std::string path = temp_path("cut.state");
    const std::string whole = saved_state(path);
    std::vector<std::size_t> ends;  // the offset after each line's newline
    for (std::size_t i = 0; i < whole.size(); ++i) {
        if (whole[i] == '\n') ends.push_back(i + 1);
    }
    ASSERT_GT(ends.size(), 12u);
    const std::size_t lines = ends.size();
    const std::string fsel1 = "gpio 0x001 0x";  // GPIO 17's function, in the middle of the file
    const std::size_t at = whole.find(fsel1);
    ASSERT_NE(at, std::string::npos) << whole;
    std::string changed = whole;
    changed[at + fsel1.size() + 5] = changed[at + fsel1.size() + 5] == '0' ? '1' : '0';
    std::string recounted = whole.substr(0, ends[lines - 2]) + "end 3 " + whole.substr(whole.rfind(' ') + 1);
    struct Case {
        const char* name;
        std::string text;
        std::string err;  // after "PATH:"
    };
    const Case cases[] = {
        {"cut after line 10", whole.substr(0, ends[9]),
         "10: the file ends without its end line (\"end LINES CHECKSUM\"): it was cut short"},
        {"cut before its end line", whole.substr(0, ends[lines - 2]),
         std::to_string(lines - 1) +
             ": the file ends without its end line (\"end LINES CHECKSUM\"): it was cut "
             "short"},
        {"cut in the middle of line 12", whole.substr(0, ends[10] + 7),
         "12: the file ends in the middle of this line: it was cut short (no end line)"},
        {"cut in its end line", whole.substr(0, whole.size() - 3),
         std::to_string(lines) +
             ": the file ends in the middle of this line: it was cut short (no end line)"},
        {"only the header", whole.substr(0, ends[0]),
         "1: the file ends without its end line (\"end LINES CHECKSUM\"): it was cut short"},
        {"a value changed", changed,
         std::to_string(lines) + ": the checksum does not match the lines before the end line"},
        {"a wrong count", recounted,
         std::to_string(lines) + ": the end line counts 3 lines before it, the file has " +
             std::to_string(lines - 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
        Outcome r = run({"--state", path, SORVEL_SIM_PROBE, "state-show"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "sorvel-sim: " + path + ":" + c.err + "\n");
        EXPECT_EQ(read_file(path), c.text) << "a refused file is not saved over";
    }
    std::remove(path.c_str());
}

// The earlier form (no end line) is the state of a user's earlier runs: it loads, with a warning
// that it cannot be checked, and is saved in the current form.
TEST_F(Runner, AStateFileOfTheEarlierFormLoadsWithAWarning) {
    const std::string path = temp_path("old.state");
    std::string text = saved_state(path);
    text.erase(text.rfind("end "));
    text.replace(0, std::string("sorvel-sim state 2").size(), "sorvel-sim state 1");
    std::ofstream(path, std::ios::trunc) << text;
    Outcome r = run({"--state", path, SORVEL_SIM_PROBE, "state-show"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "fsel17=1 lev17=1 lev22=1\n");
    EXPECT_EQ(r.err,
              "sorvel-sim: warning: " + path +
                  ": written by an earlier sorvel-sim (no end line, so a file cut short cannot be told "
                  "from a whole one): loaded as it is, saved in the current form\n");
    const std::string now = read_file(path);
    EXPECT_EQ(now.rfind("sorvel-sim state 2\n", 0), 0u) << now;
    EXPECT_NE(now.find("\nend "), std::string::npos) << now;
    Outcome quiet = run({"--state", path, SORVEL_SIM_PROBE, "state-show"});
    EXPECT_EQ(quiet.err, "");
    std::remove(path.c_str());
}

// The runner's child, once it has one.
pid_t child_of(pid_t parent) {
    for (int i = 0; i < 2000; ++i) {
        std::ifstream f("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
        pid_t child = 0;
        if (f >> child && child > 0) return child;
        usleep(5000);
    }
    return -1;
}

// Waits for `pid` (a child of this process, or an orphan it adopted as subreaper) for up to
// `seconds`; its wait status, or -1 if it still runs (it is then killed).
int wait_bounded(pid_t pid, int seconds) {
    for (int i = 0; i < seconds * 100; ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return status;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

// A runner killed with SIGKILL: its PROGRAM is sent SIGTERM (and writes its outputs and the state
// as at a forwarded SIGTERM), and until PROGRAM ends the state stays locked, even when PROGRAM
// ignores SIGTERM and so lives on. Orphans come to this test (a subreaper) to be waited for.
TEST_F(Runner, ARunnerKilledTakesItsProgramAlongAndTheLockStaysWithIt) {
    const std::string dir = temp_path("killed-dir");
    mkdir(dir.c_str(), 0700);
    // Removed however the test ends (a failed assertion returns early; the dump in it grows while a
    // program outlives its runner).
    struct Removed {
        std::string path;
        explicit Removed(std::string p) : path(std::move(p)) {}
        Removed(const Removed&) = delete;
        Removed& operator=(const Removed&) = delete;
        ~Removed() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } const removed{dir};
    const std::string state = dir + "/b.state";
    const std::string vcd = dir + "/started.vcd";
    // The run's own directory, which a killed runner leaves behind, goes under `dir`.
    struct Setting {
        std::string old;
        bool had = false;
        explicit Setting(const std::string& tmp) {
            if (const char* v = std::getenv("TMPDIR"); v != nullptr) {
                had = true;
                old = v;
            }
            setenv("TMPDIR", tmp.c_str(), 1);
            prctl(PR_SET_CHILD_SUBREAPER, 1);
        }
        Setting(const Setting&) = delete;
        Setting& operator=(const Setting&) = delete;
        ~Setting() {
            prctl(PR_SET_CHILD_SUBREAPER, 0);
            if (had)
                setenv("TMPDIR", old.c_str(), 1);
            else
                unsetenv("TMPDIR");
        }
    };
    const Setting setting(dir);
    struct Case {
        const char* name;
        const char* command;
        bool ends;  // PROGRAM ends of the runner's death
    };
    const Case cases[] = {
        {"a program that ignores SIGTERM", "blink-ignoring-term", false},
        {"a program that ends at SIGTERM", "blink", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
#ifdef __SANITIZE_THREAD__
        if (c.ends) continue;  // ThreadSanitizer defers the SIGTERM while the probe only traps (see below)
#endif
        std::remove(vcd.c_str());
        saved_state(state);
        const pid_t runner = start({"--hang-bound", "0", "--state", state, "--vcd", vcd, "--vcd-pins", "17",
                                    SORVEL_SIM_PROBE, c.command});
        const pid_t program = child_of(runner);
        ASSERT_GT(program, 0);
        for (int i = 0; i < 2000 && access(vcd.c_str(), F_OK) != 0; ++i) usleep(5000);  // its first mapping
        ASSERT_EQ(kill(runner, SIGKILL), 0);
        ASSERT_EQ(waitpid(runner, nullptr, 0), runner);
        if (c.ends) {
            const int status = wait_bounded(program, 30);
            ASSERT_NE(status, -1) << "PROGRAM outlived its runner";
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
            EXPECT_NE(read_file(state).find("\nend "), std::string::npos) << "saved at SIGTERM";
        } else {
            Outcome second = run({"--state", state, SORVEL_SIM_PROBE, "state-show"});
            EXPECT_EQ(second.status, 2);
            EXPECT_EQ(second.err, "sorvel-sim: --state " + state + ": in use by another run\n");
            kill(program, SIGKILL);
            EXPECT_NE(wait_bounded(program, 30), -1);
        }
        Outcome next = run({"--state", state, SORVEL_SIM_PROBE, "state-show"});
        EXPECT_EQ(next.status, 0) << next.err;
        // GPIO 17 as the blink left it (saved at SIGTERM) or as before (not saved at SIGKILL).
        EXPECT_TRUE(next.out.starts_with("fsel17=1 lev17=") && next.out.ends_with(" lev22=1\n")) << next.out;
    }
}

// PROGRAM killed with its outputs open: the runner names each one it left unfinished.
TEST_F(Runner, OutputsAKilledProgramLeftUnfinishedAreNamed) {
    const std::string dir = temp_path("unfinished-dir");
    mkdir(dir.c_str(), 0700);
    const std::string state = dir + "/b.state";
    const std::string vcd = dir + "/blink.vcd";
    const std::string log = dir + "/bus.log";
    saved_state(state);
    const std::string before = read_file(state);
    std::FILE* err = std::tmpfile();
    ASSERT_NE(err, nullptr);
    const pid_t runner = start({"--hang-bound", "0", "--state", state, "--vcd", vcd, "--vcd-pins", "17",
                                "--bus-log=" + log, SORVEL_SIM_PROBE, "blink"},
                               fileno(err));
    const pid_t program = child_of(runner);
    ASSERT_GT(program, 0);
    for (int i = 0; i < 2000 && access(vcd.c_str(), F_OK) != 0; ++i) usleep(5000);
    usleep(20000);
    ASSERT_EQ(kill(program, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(runner, &status, 0), runner);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGKILL) << status;
    const std::string head =
        "sorvel-sim: process " + std::to_string(program) + " ended before writing its outputs: ";
    EXPECT_EQ(sorvel_sim::testing::slurp(fileno(err)),
              head + "the value change dump " + vcd + " is incomplete\n" + head + "the bus log " + log +
                  " was not written\n" + head + "the state was not saved (" + state +
                  " keeps the previous one)\n");
    std::fclose(err);
    EXPECT_EQ(read_file(state), before);
    // A program that execs another loses what it had open (no exit handlers run): named too.
    Outcome exec = run({"--vcd", vcd, "--vcd-pins", "17", SORVEL_SIM_PROBE, "exec-toggle"});
    EXPECT_EQ(exec.status, 74);  // PROGRAM succeeded, an output was lost
    EXPECT_TRUE(exec.err.starts_with("sorvel-sim: process ") &&
                exec.err.ends_with(" ended before writing its outputs: the value change dump " + vcd +
                                   " is incomplete\n"))
        << exec.err;
    EXPECT_EQ(std::count(exec.err.begin(), exec.err.end(), '\n'), 1) << exec.err;
    // A program that ends as usual leaves nothing to name.
    Outcome whole = run(
        {"--state", state, "--vcd", vcd, "--vcd-pins", "17", "--bus-log=" + log, SORVEL_SIM_PROBE, "toggle"});
    EXPECT_EQ(whole.status, 0);
    EXPECT_EQ(whole.err, "");
    std::filesystem::remove_all(dir);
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
    const Case cases[] = {
        {{"--access-cost", "0", probe, "toggle"},
         2,
         "sorvel-sim: --access-cost must be at least 1 ns: 0 would stop virtual time in a poll (see "
         "--help)\n"},
        {{"--access-cost=18446744073709551616", probe, "toggle"},
         2,
         "sorvel-sim: --access-cost wants a time from 1ns to 1s (100ns, 1.5us), not '18446744073709551616' "
         "(see --help)\n"},
        // Virtual time would wrap after a handful of accesses.
        {{"--access-cost=18446744073709551615", probe, "toggle"},
         2,
         "sorvel-sim: --access-cost wants a time from 1ns to 1s (100ns, 1.5us), not '18446744073709551615' "
         "(see --help)\n"},
        {{"--access-cost", "1001ms", probe, "toggle"},
         2,
         "sorvel-sim: --access-cost wants a time from 1ns to 1s (100ns, 1.5us), not '1001ms' (see --help)\n"},
        {{"--access-cost", "1s", probe, "toggle"}, 0, ""},
        {{"--access-cost", "0x40ns", probe, "toggle"}, 0, ""},
        {{"--access-cost", "40", probe, "toggle"},
         0,
         "sorvel-sim: warning: --access-cost '40' has no unit: read as 40ns\n"},
        {{"--duration", "5", probe, "toggle"},
         0,
         "sorvel-sim: warning: --duration '5' has no unit: read as 5us\n"},
        {{"--duration", "18446744073.709551616s", probe, "toggle"},
         2,
         "sorvel-sim: --duration: bad time '18446744073.709551616s': time too large (see --help)\n"},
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
        {{"--wire", "17,17", probe, "toggle"},
         2,
         "sorvel-sim: --wire 17,17: a wire joins two different pins (see --help)\n"},
        {{"--wire", "17", probe, "toggle"},
         2,
         "sorvel-sim: --wire wants two GPIO numbers A,B, not '17' (see --help)\n"},
        {{"--wire", "17,x", probe, "toggle"},
         2,
         "sorvel-sim: --wire wants two GPIO numbers A,B, not '17,x' (see --help)\n"},
        {{"--wire", "17,54", probe, "toggle"},
         2,
         "sorvel-sim: --wire 17,54: GPIO 54 is out of range 0-53 for the board b+ (see --help)\n"},
        {{"--wire", "2,3", probe, "toggle"}, 0, ""},  // both pulled up by the board: no diagnostic
        {{"--wire", "17,58", "--board", "4b", probe, "toggle"},
         2,
         "sorvel-sim: --wire 17,58: GPIO 58 is out of range 0-57 for the board 4b (see --help)\n"},
        {{"--wire", "17,27", "--wire", "22,27", probe, "toggle"},
         2,
         "sorvel-sim: --wire 22,27: GPIO 27 is already on the wire 17,27 (a pin takes one wire) (see "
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
        EXPECT_EQ(r.err, c.err);
    }
    Outcome v = run({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_TRUE(v.out.starts_with("sorvel-sim ")) << v.out;
    EXPECT_NE(v.out.find_first_of("0123456789"), std::string::npos) << v.out;
}

// Wires join pins as jumpers on a bench: an output into an edge-detecting input, SPI0's MOSI into
// its MISO (the bytes sent come back); without the wire the same programs see no edge and the pull.
TEST_F(Runner, WiresLoopPinsBack) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const std::string probe = SORVEL_SIM_PROBE;
    const std::vector<Case> cases = {
        {{"--wire", "17,27", probe, "wire-edge"}, "eds27=0,1 lev27=1,0\n"},
        {{"--wire", "27,17", probe, "wire-edge"}, "eds27=0,1 lev27=1,0\n"},
        {{probe, "wire-edge"}, "eds27=0,0 lev27=0,0\n"},
        {{"--wire", "10,9", probe, "spi-loop"}, "a53c01fe\n"},
        {{"--wire", "9,10", probe, "spi-loop"}, "a53c01fe\n"},
        {{probe, "spi-loop"}, "00000000\n"},                   // GPIO 9 pulled down
        {{"--wire", "9,2", probe, "spi-loop"}, "ffffffff\n"},  // a wire to GPIO 2's pull-up
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Outcome r = run(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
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
// reads at 100 ns) waits well with --fast-waits: time jumps to the change instead of the guard
// stopping it, and the jump is reported.
TEST_F(Runner, ABusyWaitForAFarPinScriptChangeIsNoHang) {
    std::string pins = temp_path("far.pins");
    std::ofstream(pins) << "10s 22 1\n";
    Outcome r = run({"--fast-waits", "--pins", pins, SORVEL_SIM_PROBE, "wait"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "seen\n");
    EXPECT_EQ(r.err.rfind("sorvel-sim: diagnostic: fast-wait: gpio GPLEV0 (+0x034) at ", 0), 0u) << r.err;
    std::remove(pins.c_str());
}

// Without it the poll spins read by read through virtual time as on a board (50 ms: 500,000
// reads, five times the hang bound), and a change is still coming, so it is no hang either.
TEST_F(Runner, ABusyWaitSpinsToAPinScriptChangeBeyondTheHangBound) {
    std::string pins = temp_path("near.pins");
    std::ofstream(pins) << "50ms 22 1\n";
    Outcome r = run({"--pins", pins, SORVEL_SIM_PROBE, "wait"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "seen\n");
    EXPECT_EQ(r.err, "");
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
        {"1ms 56 1\n", pins + ": line 1: pin 56 out of range 0-53"},
        {"18446744073709551616ns 22 1\n",
         pins + ": line 1: bad time '18446744073709551616ns': time too large"},
        {"18446744073709552s 22 1\n", pins + ": line 1: bad time '18446744073709552s': time too large"},
        // One nanosecond past 2^64 - 1: the fraction's digits must not wrap the sum either.
        {"18446744073.709551616s 22 1\n",
         pins + ": line 1: bad time '18446744073.709551616s': time too large"},
        {"2ms 22 1\n18446744073.709551616s every 1ms for 2ms: 22 toggle\n",
         pins + ": line 2: bad time '18446744073.709551616s': time too large"},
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
    std::remove(pins.c_str());
    Outcome dir = run({"--pins", ::testing::TempDir(), SORVEL_SIM_PROBE, "toggle"});
    EXPECT_EQ(dir.status, 2);
    EXPECT_EQ(dir.err, "sorvel-sim: --pins " + ::testing::TempDir() + ": is a directory\n");
    Outcome empty = run({"--pins=", SORVEL_SIM_PROBE, "toggle"});
    EXPECT_EQ(empty.err, "sorvel-sim: --pins wants a file name (see --help)\n");
    Outcome missing = run({"--pins", pins, SORVEL_SIM_PROBE, "toggle"});
    EXPECT_EQ(missing.err, "sorvel-sim: --pins " + pins + ": No such file or directory\n");
}

// A time without a unit is read as microseconds, as pin scripts always have, and the first such
// line is named once; 0 needs no unit.
TEST_F(Runner, APinScriptTimeWithoutAUnitIsNamedOnce) {
    const std::string pins = temp_path("bare.pins");
    std::ofstream(pins) << "0 22 0\n1ms 22 1\n2000 22 0\n3000 22 1\n";
    Outcome r = run({"--pins", pins, SORVEL_SIM_PROBE, "toggle"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "sorvel-sim: warning: " + pins +
                  ": line 3: a time without a unit is read as microseconds (write 250us, 1.5ms, 2s)\n");
    std::ofstream(pins) << "0 22 0\n1ms 22 1\n2ms 22 0\n";
    EXPECT_EQ(run({"--pins", pins, SORVEL_SIM_PROBE, "toggle"}).err, "");
    std::remove(pins.c_str());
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
    Outcome r = run({SORVEL_SIM_PROBE, "refused"});
    EXPECT_EQ(r.status, 128 + SIGSEGV);
    EXPECT_NE(r.err.find("sorvel-sim: fault: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("in block gpio offset 0x034 [GPLEV0]"), std::string::npos) << r.err;
}

// A byte load is served as the bus makes it (a read of the word), and the program goes on.
TEST_F(Runner, NarrowAccessIsServedAndReported) {
    Outcome r = run({SORVEL_SIM_PROBE, "narrow"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("sorvel-sim: fault"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.rfind("sorvel-sim: diagnostic: unmodelled: gpio GPLEV0 (+0x034) at ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(": 8-bit load (movzx) at instruction 0x"), std::string::npos) << r.err;
}

// The fast path under threads, fork and signals (tests/programs/fast_path_stress.cpp; in both
// access modes, as the whole suite). Each run patches some 600 sites.
struct StressCase {
    const char* command;
    std::vector<std::string> lines;  // what the program prints when all is right
};

void PrintTo(const StressCase& c, std::ostream* os) { *os << c.command; }

class FastPathStress : public ::testing::TestWithParam<StressCase> {};

TEST_P(FastPathStress, EveryLevelIsRightAndTheRunEnds) {
    const StressCase& c = GetParam();
    Outcome r = run({SORVEL_SIM_STRESS, c.command});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err.find("sorvel-sim: fault"), std::string::npos) << r.err;
    for (const std::string& line : c.lines) EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Runner, FastPathStress,
    ::testing::Values(
        // 16 threads on the same sites: one traps on an instruction whose patch another thread
        // writes meanwhile; it is served as the instruction it trapped on, never as the jump.
        StressCase{"threads", {"threads: 0 wrong levels"}},
        // Parent and child patch new sites after a fork, one after the other: each keeps its own
        // trampolines (a shared pool had the child's level reads run the parent's stores).
        StressCase{"fork", {"fork child: 0 wrong levels", "fork parent: 0 wrong levels"}},
        // 2000 timeouts by SIGALRM and siglongjmp out of a register poll: a handler the fast path
        // kept until its access was done leaves no record and no block behind.
        StressCase{"timeout", {"timeout: 2000 jumps"}}),
    [](const ::testing::TestParamInfo<StressCase>& i) { return std::string(i.param.command); });

// A handler left by siglongjmp ends its signal context: the pin changes made after it (at
// sleeps, outside any handler) reach the dump. Left in signal context, none did.
TEST_F(Runner, PinChangesAfterASiglongjmpOutOfAHandlerReachTheDump) {
    const std::string vcd = temp_path("jumps.vcd");
    Outcome r = run({"--vcd", vcd, "--vcd-pins", "17", SORVEL_SIM_STRESS, "timeout"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    sorvel_sim::VcdData d = sorvel_sim::read_vcd(vcd);
    const sorvel_sim::VcdSignal* pin17 = d.find("gpio17");
    ASSERT_NE(pin17, nullptr);
    std::size_t rises = 0;
    for (const auto& c : pin17->changes) rises += c.value == '1' ? 1 : 0;
    EXPECT_EQ(rises, 3u) << read_file(vcd);
    std::remove(vcd.c_str());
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

// The option table against itself: every option --help lists is one the parser takes by that name
// (a wrong value may be refused, the name never), and what it parses stops at PROGRAM.
TEST(RunnerOptionTable, EveryOptionTheHelpListsIsOneTheParserKnows) {
    const std::string help = sorvel_sim::runner_usage();
    const std::regex listed("\n  (--[a-z0-9-]+)");
    std::size_t count = 0;
    for (std::sregex_iterator m(help.begin(), help.end(), listed), end; m != end; ++m, ++count) {
        const std::string name = (*m)[1];
        sorvel_sim::RunnerOptions options;
        const sorvel_sim::ParseResult r = sorvel_sim::parse_runner_options({name, "1", "PROGRAM"}, options);
        EXPECT_EQ(r.error.find("unknown option"), std::string::npos) << name << ": " << r.error;
        EXPECT_EQ(r.error.find("needs a value"), std::string::npos) << name << ": " << r.error;
    }
    EXPECT_GE(count, 25u);
}

}  // namespace
