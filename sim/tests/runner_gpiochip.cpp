// SPDX-License-Identifier: MIT
// The served device nodes under the runner: /dev/mem for root only, /dev/gpiomem and the GPIO
// character device for every user, as the board's; a probe of our own that uses the kernel's uAPI
// directly, and Debian's libgpiod tools and Python binding, which nobody here wrote. Each case
// runs as root and as uid 65534 (from a staged copy of the runner every user can reach).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_process.hpp"
#include "support/stage.hpp"

namespace {

using sorvel_sim::testing::Outcome;

// Starts the simulator's runner as a child process and compares its exit status, output, stderr
// and sometimes a VCD dump with expected text. The bool parameter decides the user: SetUp chooses
// the runner and probe paths from it, and run() puts the runner in front of the arguments and
// passes the uid on. Tests get their input files from script(), which records each path in files_
// for TearDown to unlink. Event times are virtual, so a pin script's times come back as exact
// timestamps and whole outputs can be compared.
constexpr int kNobody = 65534;

#ifdef __SANITIZE_THREAD__
// GTEST_SKIP returns from the function it stands in, so this macro belongs directly in a test
// body, ahead of the first run; inside a helper it would leave only the helper and the test would
// go on.
#define SKIP_SYSTEM_PROGRAM() GTEST_SKIP() << "a system program cannot load a ThreadSanitizer preload"
#else
#define SKIP_SYSTEM_PROGRAM() (void)0
#endif

/// The runner and the probe, as root runs them from the build tree and as uid 65534 runs them
/// from a stage every user can read.
class GpioNodes : public ::testing::TestWithParam<bool> {
  protected:
    // A skip here keeps GoogleTest from running the test body, but TearDown still runs; it then
    // finds files_ empty and does nothing. The root variant returns early with the build tree's
    // paths, and stage_ stays null.
    void SetUp() override {
        if (nobody() && geteuid() != 0) GTEST_SKIP() << "changing to uid 65534 needs root";
        if (!nobody()) {
            runner_ = SORVEL_SIM_RUNNER;
            probe_ = SORVEL_SIM_GPIOCHIP_PROBE;
            return;
        }
        stage_ = std::make_unique<sorvel_test::Stage>();
        runner_ = stage_->add(SORVEL_SIM_RUNNER, "bin/sorvel-sim");
        // The preload goes to its relative path below bin/, the directory that also holds the
        // staged runner. The returned path is dropped because no test names the preload itself.
        stage_->add(SORVEL_SIM_PRELOAD, std::string("bin/") + SORVEL_SIM_PRELOAD_RELATIVE);
        probe_ = stage_->add(SORVEL_SIM_GPIOCHIP_PROBE, "bin/gpiochip-probe");
    }
    [[nodiscard]] bool nobody() const { return GetParam(); }
    // The arguments are taken by value so the runner can be put in front of the caller's list.
    // Callers give the runner's own options first, then the program, then the program's arguments:
    // in the wire test, --wire and --pins precede /usr/bin/gpiomon and --num-events follows it.
    Outcome run(std::vector<std::string> args) {
        args.insert(args.begin(), runner_);
        return sorvel_sim::testing::run_process(std::move(args), nobody() ? kNobody : -1);
    }
    /// A pin script every user can read.
    std::string script(const std::string& name, const std::string& text) {
        // The pid keeps test processes running at the same time from sharing a file. Within one
        // process the name alone tells files apart, so a loop that reuses "probe.pins" overwrites
        // the previous case's script, which is fine because that run has ended.
        const std::string path = "/tmp/sorvel-sim-" + std::to_string(getpid()) + "-" + name;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before a child is told its path.
        std::ofstream(path) << text;
        // The mode is set explicitly because the umask may have removed the read permission that
        // uid 65534 needs.
        chmod(path.c_str(), 0644);
        files_.push_back(path);
        return path;
    }
    // The same path can be listed more than once, when a loop reuses a script name, and a listed
    // dump may not exist if its run failed early. The result of unlink is ignored, so both cases
    // pass quietly.
    void TearDown() override {
        for (const std::string& f : files_) unlink(f.c_str());
    }
    std::string runner_, probe_;
    // Held by the fixture so that the stage lasts through all the runs of one test; null in the
    // root variant.
    std::unique_ptr<sorvel_test::Stage> stage_;
    std::vector<std::string> files_;
};

// A press with a 200 us bounce, then a 200 us pulse: every edge is an event.
constexpr const char kPress[] = "1ms 17 1\n1200us 17 0\n5ms 17 1\n5200us 17 0\n";

TEST_P(GpioNodes, DeviceNodesLookLikeTheBoardsAndDevMemOpensOnlyForRoot) {
    const Outcome r = run({probe_, "nodes"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string mem = nobody() ? "/dev/mem stat c 1:1 0640 15 open EACCES\n"
                                     : "/dev/mem stat c 1:1 0640 15 open ok fstat c 1:1 0640 15\n";
    // Only the /dev/mem line depends on the user. A refused open leaves no descriptor, so for uid
    // 65534 that line ends at EACCES with no fstat part, while the stat before it still succeeds.
    // Where the open works, the fstat fields must repeat the stat fields, so the descriptor and
    // the path describe the same node.
    EXPECT_EQ(r.out, mem +
                         "/dev/gpiomem stat c 246:0 0660 997 open ok fstat c 246:0 0660 997\n"
                         "/dev/gpiochip0 stat c 254:0 0660 997 open ok fstat c 254:0 0660 997\n"
                         "/dev/vcio stat c 100:0 0660 44 open ok fstat c 100:0 0660 44\n"
                         "dev 254:0 subsystem /sys/bus/gpio\n");
}

TEST_P(GpioNodes, GpiomemMapsTheGpioBlockAtOffsetZeroOnly) {
    const Outcome r = run({probe_, "gpiomem"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The refused mapping is an expected result that the probe prints, so its exit status is still
    // 0. The runner explains the refusal separately on stderr, which the next check looks for.
    EXPECT_EQ(r.out, "lev17=1\noffset 0x1000: EINVAL\n");
    EXPECT_NE(r.err.find("mmap of /dev/gpiomem refused: offset 0x00001000"), std::string::npos) << r.err;
}

// One run of the probe: its arguments after the program path, and the exact output it must print.
struct ProbeCase {
    const char* name;
    std::vector<std::string> args;
    const char* pins;  // a pin script, or nullptr
    const char* out;
};

TEST_P(GpioNodes, TheCharacterDeviceAnswersAsTheKernelsUapi) {
    // The events print the edge, the line, the time in nanoseconds and two sequence numbers, which
    // stay equal here as a single line is watched: 1200us gives 1200000. In the debounce case the
    // level must hold for 1 ms. The pulse from 1 ms to 1.2 ms is too short and leaves no event;
    // the last rise of the second burst, at 5.3 ms, is reported at 6.3 ms, and the fall at 9 ms at
    // 10 ms.
    const ProbeCase cases[] = {
        {"edges with virtual-time stamps and sequence numbers, waited for with epoll",
         {"events", "4"},
         kPress,
         "rising 17 1000000 1 1\nfalling 17 1200000 2 2\nrising 17 5000000 3 3\nfalling 17 5200000 4 4\n"},
        {"the same edges waited for with select",
         {"select", "4"},
         kPress,
         "rising 17 1000000 1 1\nfalling 17 1200000 2 2\nrising 17 5000000 3 3\nfalling 17 5200000 4 4\n"},
        {"a 1 ms debounce drops the bounces and stamps the edge where the level has held",
         {"debounce", "2"},
         "1ms 17 1\n1200us 17 0\n5ms 17 1\n5100us 17 0\n5300us 17 1\n9ms 17 0\n",
         "rising 17 6300000 1 1\nfalling 17 10000000 2 2\n"},
        {"an output line: its info, values read back and set",
         {"output"},
         nullptr,
         "GPIO17 consumer=probe used=1 output=1\nvalue=1\nvalue=0\ngpiochip0 pinctrl-rpi1 54\n"},
        {"the program's own outputs through the registers are events too",
         {"own"},
         nullptr,
         "rising falling 100us apart\n"},
        {"requests the kernel refuses",
         {"errors"},
         nullptr,
         "input and output: EINVAL\nedge without input: EINVAL\nbias without direction: EINVAL\n"
         "two biases: EINVAL\nopen drain on an input: EINVAL\nhardware timestamps: EOPNOTSUPP\n"
         "unknown flag: EINVAL\npadding: EINVAL\nno lines: EINVAL\nline 54: EINVAL\n"
         "the status LED: EBUSY\nGPIO 17: ok\nGPIO 17 again: EBUSY\nset an input: EPERM\nshort read: "
         "EINVAL\n"},
    };
    for (const ProbeCase& c : cases) {
        // The checks below are non-fatal, so one failing case does not stop the rest; the trace
        // puts the case's name into each failure message.
        SCOPED_TRACE(c.name);
        std::vector<std::string> args;
        // The --pins option is the runner's, so it has to come before the probe's path. A case
        // without a script starts from an empty list.
        if (c.pins != nullptr) args = {"--pins", script("probe.pins", c.pins)};
        args.push_back(probe_);
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
}

TEST_P(GpioNodes, AKernelLineAlsoDrivenThroughTheEventDetectorsIsADiagnostic) {
    const Outcome r = run({probe_, "collide"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The diagnostic does not change the exit status, which is why 0 is expected above. The text
    // includes the virtual time of the register write, so a change to the simulated time that
    // passes before this write also changes the expected string.
    EXPECT_NE(
        r.err.find("sorvel-sim: diagnostic: board: gpio GPREN0 (+0x04c) at 25 ns: event detection enabled "
                   "on a pin the program holds as a line of the kernel's GPIO character device"),
        std::string::npos)
        << r.err;
}

// Debian's gpiomon watching GPIO 27, wired to GPIO 17 that the pin script drives: the wire
// carries every edge to the line's events.
TEST_P(GpioNodes, AWireCarriesEdgesToTheCharacterDevicesEvents) {
    SKIP_SYSTEM_PROGRAM();
    // The script drives only GPIO 17 while gpiomon watches 27, so the events must have crossed the
    // wire. The event count equals the four edges in kPress, which lets gpiomon exit by itself
    // after the last one. The timestamps match the script's times, so the wire adds no delay.
    const Outcome r = run({"--wire", "17,27", "--pins", script("wire.pins", kPress), "/usr/bin/gpiomon",
                           "--num-events=4", "gpiochip0", "27"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "event:  RISING EDGE offset: 27 timestamp: [       0.001000000]\n"
              "event: FALLING EDGE offset: 27 timestamp: [       0.001200000]\n"
              "event:  RISING EDGE offset: 27 timestamp: [       0.005000000]\n"
              "event: FALLING EDGE offset: 27 timestamp: [       0.005200000]\n");
}

// A kernel before Linux 5.10 (--gpio-uapi 1) still serves uAPI v1, which libgpiod 1.6 uses.
TEST_P(GpioNodes, AnOlderKernelServesUapiV1Only) {
    SKIP_SYSTEM_PROGRAM();
    // Two events are enough here: gpiomon stops after the first press and its bounce, and the
    // later two edges of kPress are not waited for.
    const Outcome r = run({"--gpio-uapi", "1", "--pins", script("v1.pins", kPress), "/usr/bin/gpiomon",
                           "--num-events=2", "gpiochip0", "17"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "event:  RISING EDGE offset: 17 timestamp: [       0.001000000]\n"
              "event: FALLING EDGE offset: 17 timestamp: [       0.001200000]\n");
}

// One command run under the runner. An empty out means that the command must print nothing, except
// for gpioinfo, whose output is checked in pieces instead.
struct ToolCase {
    const char* name;
    std::vector<std::string> command;
    const char* pins;
    std::string out;
    const char* vcd = nullptr;  // what the dump of GPIO 17 must hold
};

// Debian's libgpiod 1.6 tools (uAPI v1 line handles and line events) and its Python binding.
TEST_P(GpioNodes, DebiansGpiodToolsAndPythonBindingRunUnchanged) {
    SKIP_SYSTEM_PROGRAM();
    // A missing tool fails the test here with a hint, instead of showing up later as an
    // unexplained difference in output.
    for (const char* tool : {"/usr/bin/gpioinfo", "/usr/bin/gpiomon", "/usr/bin/python3"})
        ASSERT_EQ(access(tool, X_OK), 0) << tool << " (make deps installs the gpiod packages)";
    // The line is looked up again after the request, so the second consumer and is_used values
    // come from the chip's current state: "None False" becomes "pytest True". Each event prints
    // seconds and nanoseconds apart, so the edge at 1200us reads "False 0 1200000".
    const std::string py = script("events.py",
                                  "import gpiod\n"
                                  "c = gpiod.Chip('gpiochip0')\n"
                                  "print(c.name(), c.label(), c.num_lines())\n"
                                  "l = c.get_line(17)\n"
                                  "print(l.name(), l.consumer(), l.is_used())\n"
                                  "l.request(consumer='pytest', type=gpiod.LINE_REQ_EV_BOTH_EDGES)\n"
                                  "print(c.get_line(17).consumer(), c.get_line(17).is_used())\n"
                                  "for i in range(4):\n"
                                  "    if l.event_wait(sec=1):\n"
                                  "        e = l.event_read()\n"
                                  "        print(e.type == gpiod.LineEvent.RISING_EDGE, e.sec, e.nsec)\n");
    // In the dumps "!" stands for GPIO 17. "0!" directly followed by "1!" has no time line between
    // them, so the pin rises at the very time of its initial value. "#5000000" after that is five
    // seconds counted in microseconds: with --mode=time the dump runs on to the end of the virtual
    // wait with no further change of the pin.
    const ToolCase cases[] = {
        {"gpioinfo", {"/usr/bin/gpioinfo", "gpiochip0"}, nullptr, ""},
        {"gpioget: a pulled-down pin and a pin with the board's I2C pull-up",
         {"/usr/bin/gpioget", "gpiochip0", "17", "2"},
         nullptr,
         "0 1\n"},
        {"gpiomon: every scripted edge, the 200 us pulse too",
         {"/usr/bin/gpiomon", "--num-events=4", "gpiochip0", "17"},
         kPress,
         "event:  RISING EDGE offset: 17 timestamp: [       0.001000000]\n"
         "event: FALLING EDGE offset: 17 timestamp: [       0.001200000]\n"
         "event:  RISING EDGE offset: 17 timestamp: [       0.005000000]\n"
         "event: FALLING EDGE offset: 17 timestamp: [       0.005200000]\n"},
        {"gpioset drives the pin as long as it holds the line",
         {"/usr/bin/gpioset", "--mode=exit", "gpiochip0", "17=1"},
         nullptr,
         "",
         "0!\n1!\n"},
        {"gpioset --mode=time waits in virtual time",
         {"/usr/bin/gpioset", "--mode=time", "--sec=5", "gpiochip0", "17=1"},
         nullptr,
         "",
         "0!\n1!\n#5000000\n"},
        {"python3-libgpiod",
         {"/usr/bin/python3", py},
         kPress,
         "gpiochip0 pinctrl-rpi1 54\nGPIO17 None False\npytest True\n"
         "True 0 1000000\nFalse 0 1200000\nTrue 0 5000000\nFalse 0 5200000\n"},
    };
    for (const ToolCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args;
        if (c.pins != nullptr) args = {"--pins", script("tool.pins", c.pins)};
        const std::string vcd = "/tmp/sorvel-sim-" + std::to_string(getpid()) + "-tool.vcd";
        // The runner creates this file, so it has to be listed for removal by hand. The root and
        // uid 65534 variants can run in one process and so share the path, and a dump left behind
        // by root could not be rewritten by uid 65534.
        files_.push_back(vcd);
        args.insert(args.end(), {"--vcd", vcd, "--vcd-pins", "17"});
        args.insert(args.end(), c.command.begin(), c.command.end());
        const Outcome r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        // Stderr must be empty, so a refusal or diagnostic from the simulator fails the case even
        // when the tool's own output is right.
        EXPECT_EQ(r.err, "");
        // The full listing is long, so a few lines stand for it: the header, a free line, the
        // status LED's line that is already in use, and a line with a name of its own.
        if (std::string(c.name) == "gpioinfo") {
            EXPECT_NE(r.out.find("gpiochip0 - 54 lines:\n"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("\tline  17:     \"GPIO17\"       unused   input  active-high \n"),
                      std::string::npos)
                << r.out;
            EXPECT_NE(r.out.find("\tline  47: \"STATUS_LED\"        \"ACT\"   input  active-high [used]\n"),
                      std::string::npos)
                << r.out;
            EXPECT_NE(r.out.find("\tline   0:     \"ID_SDA\"       unused"), std::string::npos) << r.out;
        } else {
            EXPECT_EQ(r.out, c.out);
        }
        if (c.vcd != nullptr) {
            std::stringstream dump;
            // The run has ended by now, so the dump is complete. If the file is missing, nothing
            // is copied, the string stays empty and the search below fails.
            dump << std::ifstream(vcd).rdbuf();
            EXPECT_NE(dump.str().find(c.vcd), std::string::npos) << dump.str();
        }
    }
}

// The sysfs GPIO interface as an old shell script uses it: export, the line's attributes, writes
// the kernel refuses (a shell's echo writes from inside the C library, past the interposed write,
// so those refusals are reported on stderr instead of failing the echo), unexport.
constexpr const char kSysfsShell[] =
    "g=/sys/class/gpio\n"
    "read base < $g/gpiochip0/base; read n < $g/gpiochip0/ngpio; read label < $g/gpiochip0/label\n"
    "echo \"chip $base $n $label\"\n"
    "[ -e $g/gpio17 ] || echo 'gpio17 not there'\n"
    "echo 17 > $g/export\n"
    "[ -d $g/gpio17 ] && [ -f $g/gpio17/value ] && echo 'gpio17 exported'\n"
    "read d < $g/gpio17/direction; read v < $g/gpio17/value; read e < $g/gpio17/edge\n"
    "echo \"$d $v $e\"\n"
    "echo 1 > $g/gpio17/value\n"
    "echo high > $g/gpio17/direction\n"
    "read d < $g/gpio17/direction; read v < $g/gpio17/value; echo \"$d $v\"\n"
    "echo 1 > $g/gpio17/active_low; read v < $g/gpio17/value; echo \"active low $v\"\n"
    "echo both > $g/gpio17/edge\n"
    "echo 0 > $g/gpio17/value\n"
    "echo 17 > $g/export\n"
    "echo 17 > $g/unexport\n"
    "[ -e $g/gpio17/value ] || echo 'gpio17 unexported'\n"
    "echo 54 > $g/export\n";

// Edges through the value file, waited for with poll, select and epoll (POLLPRI, as the kernel's
// sysfs_notify gives); the line is the character device's "sysfs" consumer's while exported; the
// kernel's errors for what it refuses.
constexpr const char kSysfsPython[] =
    "import errno, os, select, gpiod\n"
    "def put(name, text):\n"
    "    try:\n"
    "        with open('/sys/class/gpio/' + name, 'w') as f:\n"
    "            f.write(text)\n"
    "        return 'ok'\n"
    "    except OSError as e:\n"
    "        return errno.errorcode[e.errno]\n"
    "print('export', put('export', '17'), put('export', '17'), put('export', '58'), put('unexport', '18'))\n"
    "print('input value', put('gpio17/value', '1'), 'edge', put('gpio17/edge', 'up'))\n"
    "put('gpio17/edge', 'both')\n"
    "l = gpiod.Chip('gpiochip0').get_line(17)\n"
    "print(l.consumer(), l.is_used())\n"
    "try:\n"
    "    l.request(consumer='t', type=gpiod.LINE_REQ_DIR_IN)\n"
    "except OSError as e:\n"
    "    print('request', errno.errorcode[e.errno])\n"
    "fd = os.open('/sys/class/gpio/gpio17/value', os.O_RDONLY | os.O_NONBLOCK)\n"
    "os.read(fd, 8)\n"
    "p = select.poll(); p.register(fd, select.POLLPRI)\n"
    "ep = select.epoll(); ep.register(fd, select.EPOLLPRI | select.EPOLLET)\n"
    "def value():\n"
    "    os.lseek(fd, 0, os.SEEK_SET)\n"
    "    return os.read(fd, 8).decode().strip()\n"
    "print('idle', p.poll(0))\n"
    "ev = p.poll(1000); print('poll', ev[0][1] == select.POLLPRI | select.POLLERR, value())\n"
    "r, w, x = select.select([], [], [fd], 1); print('select', x == [fd], value())\n"
    "print('epoll', len(ep.poll(1)), value())\n"
    "print('epoll', len(ep.poll(1)), value())\n"
    "print('after', p.poll(10))\n"
    "os.close(fd)\n"
    "print('output edge', put('gpio17/direction', 'out'), put('gpio17/edge', 'none'), "
    "put('gpio17/direction', 'out'), put('gpio17/edge', 'rising'))\n"
    "print('unexport', put('unexport', '17'), os.path.exists('/sys/class/gpio/gpio17'))\n";

TEST_P(GpioNodes, TheSysfsInterfaceExportsLinesAndNotifiesTheirEdges) {
    SKIP_SYSTEM_PROGRAM();
    const std::string vcd = "/tmp/sorvel-sim-" + std::to_string(getpid()) + "-sysfs.vcd";
    files_.push_back(vcd);
    const Outcome sh = run({"--vcd", vcd, "--vcd-pins", "17", "/bin/bash", script("sysfs.sh", kSysfsShell)});
    EXPECT_EQ(sh.status, 0) << sh.err;
    // "in 0 none" is the state straight after the export. Writing "high" to direction makes the
    // line an output and sets its level in one step, hence "out 1". Setting active_low then
    // inverts what value reads, so the same high pin gives 0.
    EXPECT_EQ(sh.out,
              "chip 0 54 pinctrl-rpi1\ngpio17 not there\ngpio17 exported\nin 0 none\nout 1\nactive low 0\n"
              "gpio17 unexported\n");
    // The refusals come in script order: a value written to an input, an edge set on an output, a
    // second export of 17, and an export of 54, one past the last line, 53. Comparing all of
    // stderr also shows that the script's other writes were accepted.
    EXPECT_EQ(sh.err,
              "sorvel-sim: write to /sys/class/gpio/gpio17/value refused (Operation not permitted); made "
              "past the write call, it cannot fail\n"
              "sorvel-sim: write to /sys/class/gpio/gpio17/edge refused (Input/output error); made past the "
              "write call, it cannot fail\n"
              "sorvel-sim: write to /sys/class/gpio/export refused (Device or resource busy); made past the "
              "write call, it cannot fail\n"
              "sorvel-sim: write to /sys/class/gpio/export refused (Invalid argument); made past the write "
              "call, it cannot fail\n");
    std::stringstream dump;
    dump << std::ifstream(vcd).rdbuf();
    EXPECT_NE(dump.str().find("0!\n1!\n"), std::string::npos) << dump.str();  // "high" drove it

    const Outcome py =
        run({"--pins", script("sysfs.pins", kPress), "/usr/bin/python3", script("sysfs.py", kSysfsPython)});
    EXPECT_EQ(py.status, 0) << py.err;
    // Unlike the shell's echo, Python gets each refusal back as an error from its write and prints
    // the errno name, so nothing is reported on stderr.
    EXPECT_EQ(py.err, "");
    EXPECT_EQ(py.out,
              "export ok EBUSY EINVAL EINVAL\ninput value EPERM edge EINVAL\nsysfs True\nrequest EBUSY\n"
              "idle []\npoll True 1\nselect True 0\nepoll 1 1\nepoll 1 0\nafter []\n"
              "output edge EIO ok ok EIO\nunexport ok False\n");
}

struct BoardCase {
    const char* board;
    const char* header;      // gpioinfo's first line
    const char* status_led;  // the line the status LED's driver holds
};

// The chip has the board's GPIO count and label, and the board's kernel holds its status LED.
TEST_P(GpioNodes, TheChipFollowsTheBoard) {
    SKIP_SYSTEM_PROGRAM();
    // The status LED sits on a different line on each of these boards: 16, 47 and 42. The name
    // column differs as well, but the consumer "ACT" and the [used] mark are the same.
    const BoardCase cases[] = {
        {"b-rev2", "gpiochip0 - 54 lines:\n",
         "\tline  16:     \"GPIO16\"        \"ACT\"   input  active-high [used]\n"},
        {"b+", "gpiochip0 - 54 lines:\n",
         "\tline  47: \"STATUS_LED\"        \"ACT\"   input  active-high [used]\n"},
        {"4b", "gpiochip0 - 58 lines:\n",
         "\tline  42:         \"NC\"        \"ACT\"   input  active-high [used]\n"},
    };
    for (const BoardCase& c : cases) {
        SCOPED_TRACE(c.board);
        const Outcome r = run({"--board", c.board, "/usr/bin/gpioinfo", "gpiochip0"});
        EXPECT_EQ(r.status, 0) << r.err;
        // Searching backwards from position 0 can match only at the start, so the header must be
        // the first thing printed.
        EXPECT_EQ(r.out.rfind(c.header, 0), 0u) << r.out;
        EXPECT_NE(r.out.find(c.status_led), std::string::npos) << r.out;
    }
    // The same probe command prints "pinctrl-rpi1 54" in the run without --board, so this shows
    // that the label and the line count both come from the chosen board.
    const Outcome pi4 = run({"--board", "4b", probe_, "output"});
    EXPECT_NE(pi4.out.find("gpiochip0 pinctrl-rpi4 58\n"), std::string::npos) << pi4.out;
    // The Pi 4's GPIO 54-57 take pin scripts too (56 reads high at reset: the script pulls it low).
    const Outcome high = run({"--board", "4b", "--pins", script("pi4.pins", "1ms 56 0\n2ms 56 1\n"),
                              "/usr/bin/gpiomon", "--num-events=2", "gpiochip0", "56"});
    EXPECT_EQ(high.status, 0) << high.err;
    EXPECT_EQ(high.out,
              "event: FALLING EDGE offset: 56 timestamp: [       0.001000000]\n"
              "event:  RISING EDGE offset: 56 timestamp: [       0.002000000]\n");
}

// Each TEST_P above runs twice, first with false and then with true; without this instantiation
// none of them would run.
INSTANTIATE_TEST_SUITE_P(AsRootAndAsAnOrdinaryUser, GpioNodes, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             // The suffix completes the test's name, so a filter can pick one
                             // user. GoogleTest requires these names to be unique and made of
                             // letters, digits and underscores.
                             return p.param ? "uid65534" : "root";
                         });

}  // namespace
