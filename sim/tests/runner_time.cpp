// SPDX-License-Identifier: MIT
// Virtual time in every thread of a program under the runner: sleeps, timed waits, joins and the
// clocks, and a wait the simulator does not see.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_process.hpp"

namespace {

using sorvel_sim::testing::Outcome;

Outcome run(std::vector<std::string> args) {
    args.insert(args.begin(), SORVEL_SIM_RUNNER);
    return sorvel_sim::testing::run_process(std::move(args));
}

std::string temp_path(const char* name) {
    return ::testing::TempDir() + "sorvel-sim-time-" + std::to_string(getpid()) + "-" + name;
}

std::string read_file(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The dump's changes after its initial values, as "MS:VALUE" with each time in whole milliseconds
// (a change more than 10 us after one is marked '+').
std::string changes_in_ms(const std::string& dump) {
    std::istringstream in(dump.substr(dump.find("$end", dump.find("$dumpvars")) + 4));
    std::string line, out;
    unsigned long long t = 0;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        if (line[0] == '#') {
            t = std::stoull(line.substr(1));
            continue;
        }
        out += std::to_string(t / 1000000) + (t % 1000000 < 10000 ? "" : "+") + ":" + line + " ";
    }
    return out;
}

// A sleeping thread and a thread in a timed wait, while the main thread joins them: virtual time
// jumps from deadline to deadline only when all three wait, so the program's clock sees the 50 ms
// the longest of them takes (and the register accesses' few hundred ns), never the sum, and each
// pin's edges sit where its own thread's waits put them; every run gives the same dump.
TEST(RunnerTime, ThreadsWaitInOneVirtualTime) {
    std::string first;
    for (int i = 0; i < 3; ++i) {
        const std::string vcd = temp_path("threads.vcd");
        const Outcome o =
            run({"--vcd", vcd, "--vcd-pins", "17,18", "--vcd-timescale", "1ns", SORVEL_SIM_PROBE, "threads"});
        ASSERT_EQ(o.status, 0) << o.err;
        unsigned long long elapsed = 0;
        ASSERT_EQ(std::sscanf(o.out.c_str(), "elapsed %llu ns", &elapsed), 1) << o.out;
        EXPECT_GE(elapsed, 50000000ULL);
        EXPECT_LT(elapsed, 50010000ULL);
        const std::string dump = read_file(vcd);
        std::remove(vcd.c_str());
        if (i == 0) {
            first = dump;
            // GPIO 17 ('!') every 10 ms, GPIO 18 ('"') every 25 ms, each a few accesses' time late.
            EXPECT_EQ(changes_in_ms(dump), "0:0! 0:0\" 10:1! 20:0! 25:1\" 30:1! 40:0! 50:0\" 50:1! ") << dump;
        } else {
            EXPECT_EQ(dump, first);
        }
    }
}

// Every timed call of the C library waits in virtual time, by the program's own clock exactly:
// each line is the call, its result and the nanoseconds it took (no register access between).
TEST(RunnerTime, EveryTimedCallWaitsInVirtualTime) {
    const Outcome o = run({SORVEL_SIM_PROBE, "timed-calls"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out,
              "poll 0 30000000\n"                  // a pipe with nothing to read, 30 ms
              "select 0 20000000\n"                // the same, 20 ms
              "epoll_wait 0 15000000\n"            // the same in an epoll set, 15 ms
              "alarm+pause -1 1000000000\n"        // alarm(1), SIGALRM's handler ends the pause
              "setitimer+sigsuspend 4 30000000\n"  // a 10 ms interval timer, three periods
              "timerfd 1 25000000\n"               // a timer descriptor's read, one expiry
              "clock_nanosleep-abs 0 40000000\n"   // an absolute sleep 40 ms ahead
              "sem_timedwait 110 12000000\n"       // ETIMEDOUT after 12 ms by the realtime clock
              "futex 110 20000000\n"               // a futex wait through syscall(), ETIMEDOUT
              "time-agrees 1 0\n");                // time() and gettimeofday() read one clock
    EXPECT_EQ(o.err, "");
}

// The main thread reads a pipe (a wait the simulator does not see) that a thread writes after a
// 100 ms sleep in virtual time: the runner says so in one line, names --real-time, and lets
// virtual time follow the host's clock so the program ends instead of hanging.
TEST(RunnerTime, AWaitTheSimulatorDoesNotSeeIsNamed) {
    const Outcome o = run({SORVEL_SIM_PROBE, "blocked"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "woken\n");
    EXPECT_NE(o.err.find("blocks in the kernel (system call 0)"), std::string::npos) << o.err;  // read
    EXPECT_NE(o.err.find("--real-time"), std::string::npos) << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
}

// A child process runs on the host's clock, which virtual time cannot see: while the program waits
// with a child running, time follows the host's clock instead of jumping to the waits' deadlines,
// so a timeout the program sets around the child (subprocess.run(..., timeout=5)) does not pass
// in a moment of host time.
TEST(RunnerTime, AWaitBesideARunningChildFollowsTheHostsClock) {
    const Outcome o = run({SORVEL_SIM_PROBE, "child-timeout"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "the child ended in time\n") << o.err;
}

// Under --real-time the system timer, the pin script and the dump count from the first mapping,
// not from the program's start 250 ms earlier: the timer reads about 0 there, the scripted input
// comes 100 ms later by the timer, and the dump's first edge is at about 0.
TEST(RunnerTime, RealTimeCountsFromTheFirstMapping) {
    const std::string pins = temp_path("late.pins"), vcd = temp_path("late.vcd");
    { std::ofstream(pins) << "100ms 22 1\n"; }
    const Outcome o = run({"--real-time", "--hang-bound", "0", "--pins", pins, "--vcd", vcd, "--vcd-pins",
                           "17", "--vcd-timescale", "1ns", SORVEL_SIM_PROBE, "late-map"});
    ASSERT_EQ(o.status, 0) << o.err;
    unsigned mapped = 0, seen = 0;
    ASSERT_EQ(std::sscanf(o.out.c_str(), "%u %u", &mapped, &seen), 2) << o.out;
    EXPECT_LT(mapped, 50000u) << "the system timer counted the time before the first mapping";
    EXPECT_GE(seen, 100000u);
    EXPECT_LT(seen - mapped, 150000u);
    const std::string changes = changes_in_ms(read_file(vcd));
    std::remove(pins.c_str());
    std::remove(vcd.c_str());
    // GPIO 17's rise, the first "MS:1!" of the changes.
    const std::size_t rise = changes.find(":1!");
    ASSERT_NE(rise, std::string::npos) << changes;
    const std::size_t from = changes.rfind(' ', rise);
    const unsigned edge_ms =
        static_cast<unsigned>(std::stoul(changes.substr(from == std::string::npos ? 0 : from + 1)));
    EXPECT_LT(edge_ms, 50u) << changes;
}

}  // namespace
