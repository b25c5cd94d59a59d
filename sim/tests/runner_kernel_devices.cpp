// SPDX-License-Identifier: MIT
// The kernel's I2C and SPI user-space devices of the simulated board, checked with code nobody
// here wrote: Debian's i2c-tools, python3-smbus2 and python3-spidev run unchanged under the
// runner against the simulated EEPROM, sensor and loopback, one process each.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sorvel_sim/io/vcd.hpp"
#include "support/run_process.hpp"

namespace {

using sorvel_sim::parse_vcd;
using sorvel_sim::Time;
using sorvel_sim::VcdChange;
using sorvel_sim::VcdData;
using sorvel_sim::VcdSignal;
using sorvel_sim::testing::Outcome;

Outcome run(std::vector<std::string> args) {
    args.insert(args.begin(), SORVEL_SIM_RUNNER);
    return sorvel_sim::testing::run_process(std::move(args));
}

std::string temp_path(const char* name) {
    return ::testing::TempDir() + "sorvel-sim-kdev-" + std::to_string(getpid()) + "-" + name;
}

std::string read_file(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

#ifdef __SANITIZE_THREAD__
#define SKIP_UNINSTRUMENTED_PROGRAM() GTEST_SKIP() << "these programs cannot load a ThreadSanitizer preload"
#else
#define SKIP_UNINSTRUMENTED_PROGRAM() (void)0
#endif

bool have(const char* path) { return access(path, X_OK) == 0; }

const std::vector<std::string> kBoard = {"--dtparam", "i2c_arm=on",  "--dtparam", "spi=on",
                                         "--i2c",     "0x48=sensor", "--i2c",     "0x50=eeprom"};

std::vector<std::string> with_board(std::vector<std::string> program) {
    std::vector<std::string> a = kBoard;
    a.emplace_back("--");
    a.insert(a.end(), program.begin(), program.end());
    return a;
}

TEST(RunnerKernelDevices, I2cToolsRunUnchanged) {
    SKIP_UNINSTRUMENTED_PROGRAM();
    if (!have("/usr/sbin/i2cdetect")) GTEST_SKIP() << "i2c-tools is not installed (make deps)";
    struct Case {
        const char* name;
        std::vector<std::string> program;
        int status;
        std::vector<const char*> out;  // lines (or parts of lines) the output holds
    };
    const Case cases[] = {
        {"i2cdetect lists the attached devices",
         {"/usr/sbin/i2cdetect", "-y", "1"},
         0,
         {"40: -- -- -- -- -- -- -- -- 48 -- --", "50: 50 -- --"}},
        {"i2cget reads the sensor's identity register",
         {"/usr/sbin/i2cget", "-y", "1", "0x48", "0x0f"},
         0,
         {"0xa5"}},
        {"i2cget of a word: the temperature, MSB first on the bus",
         {"/usr/sbin/i2cget", "-y", "1", "0x48", "0x00", "w"},
         0,
         {"0x0019"}},
        {"i2cget of an address nobody answers fails", {"/usr/sbin/i2cget", "-y", "1", "0x33", "0x00"}, 2, {}},
        {"i2cset writes and reads back (-r)",
         {"/usr/sbin/i2cset", "-y", "-r", "1", "0x48", "0x02", "0x5a"},
         0,
         {"0x5a"}},
        {"i2ctransfer: a write and a read joined by a repeated start",
         {"/usr/sbin/i2ctransfer", "-y", "1", "w1@0x48", "0x0f", "r2"},
         0,
         {"0xa5 0x00"}},
        {"i2cdump of the sensor's registers",
         {"/usr/sbin/i2cdump", "-y", "-r", "0x00-0x0f", "1", "0x48", "b"},
         0,
         {"00: 19 00 00 00 00 00 00 00 00 00 00 00 00 00 00 a5"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome r = run(with_board(c.program));
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        for (const char* line : c.out)
            EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }
}

// The parts in the box answer i2c-tools as the chips do: the expander's sequential registers and
// its port reads, the clock's BCD time.
TEST(RunnerKernelDevices, I2cToolsReadThePartsInTheBox) {
    SKIP_UNINSTRUMENTED_PROGRAM();
    if (!have("/usr/sbin/i2ctransfer")) GTEST_SKIP() << "i2c-tools is not installed (make deps)";
    struct Case {
        const char* name;
        std::vector<std::string> program;
        std::vector<const char*> out;  // parts of lines the output holds
    };
    const Case cases[] = {
        {"i2cdump of the expander's power-on registers",
         {"/usr/sbin/i2cdump", "-y", "-r", "0x00-0x15", "1", "0x20", "b"},
         {"00: ff ff 00 00 00 00 00 00 00 00 00 00 00 00 00 00", "10: 00 00 3c ff 00 00"}},
        {"i2ctransfer: port B made outputs, OLATB written, both ports read in one sequential read",
         {"/usr/sbin/i2ctransfer", "-y", "1", "w2@0x20", "0x01", "0x00", "w2@0x20", "0x15", "0xa5", "w1@0x20",
          "0x12", "r2"},
         {"0x3c 0xa5"}},
        {"i2cdump of the clock's time and date, BCD",
         {"/usr/sbin/i2cdump", "-y", "-r", "0x00-0x06", "1", "0x68", "b"},
         {"00: 56 34 12 05 01 01 26"}},
        {"i2cget of the clock's temperature", {"/usr/sbin/i2cget", "-y", "1", "0x68", "0x11"}, {"0x15"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> a = {"--dtparam", "i2c_arm=on",
                                      "--i2c",     "0x20=mcp23017:gpa=0x3c",
                                      "--i2c",     "0x68=ds3231:time=2026-01-01T12:34:56,temp=21.5",
                                      "--"};
        a.insert(a.end(), c.program.begin(), c.program.end());
        Outcome r = run(a);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        for (const char* part : c.out)
            EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
    }
}

// --state keeps the parts' contents from one run to the next: the expander's output latch, the
// clock's time (it runs on between runs, as on its battery); a run without them keeps nothing.
TEST(RunnerKernelDevices, StateCarriesThePartsContents) {
    SKIP_UNINSTRUMENTED_PROGRAM();
    if (!have("/usr/sbin/i2ctransfer")) GTEST_SKIP() << "i2c-tools is not installed (make deps)";
    const std::string state = temp_path("parts.state");
    std::remove(state.c_str());
    const std::vector<std::string> board = {"--state", state,           "--dtparam", "i2c_arm=on",
                                            "--i2c",   "0x20=mcp23017", "--i2c"};
    auto with = [&](const char* rtc, std::vector<std::string> program) {
        std::vector<std::string> a = board;
        a.emplace_back(rtc);
        a.emplace_back("--");
        a.insert(a.end(), program.begin(), program.end());
        return a;
    };
    Outcome r = run(with("0x68=ds3231:time=2026-01-01T12:00:00",
                         {"/usr/sbin/i2cset", "-y", "1", "0x20", "0x14", "0x5a"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(read_file(state).find("\npart mcp23017@0x20 "), std::string::npos) << read_file(state);
    r = run(with("0x68=ds3231", {"/usr/sbin/i2cget", "-y", "1", "0x20", "0x14"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0x5a\n") << "OLATA kept";
    r = run(with("0x68=ds3231", {"/usr/sbin/i2cdump", "-y", "-r", "0x00-0x0f", "1", "0x68", "b"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("00: 00 00 12 05 01 01 26 00 00 00 00 00 00 00 1c 08"), std::string::npos)
        << "12:00:00 on 2026-01-01 (the runs took less than a second), the oscillator not stopped\n"
        << r.out;
    r = run({"--state", state, "--dtparam", "i2c_arm=on", "--", "/usr/sbin/i2cdetect", "-y", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(state).find("\npart "), std::string::npos) << "no part, nothing to keep";
    std::remove(state.c_str());
}

// An address a kernel driver's client holds (--i2c-held): i2cdetect shows it as the kernel's,
// i2cget is refused it unless forced, as i2c-dev does on a board with an RTC overlay.
TEST(RunnerKernelDevices, AnAddressAKernelDriverHoldsIsBusyUnlessForced) {
    SKIP_UNINSTRUMENTED_PROGRAM();
    if (!have("/usr/sbin/i2cdetect")) GTEST_SKIP() << "i2c-tools is not installed (make deps)";
    const auto held = [](std::vector<std::string> program) {
        std::vector<std::string> a = {"--i2c-held", "0x48"};
        for (const std::string& s : with_board(std::move(program))) a.push_back(s);
        return a;
    };
    Outcome r = run(held({"/usr/sbin/i2cdetect", "-y", "1"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("40: -- -- -- -- -- -- -- -- UU -- --"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("50: 50 -- --"), std::string::npos) << r.out;
    r = run(held({"/usr/sbin/i2cget", "-y", "1", "0x48", "0x0f"}));
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Could not set address to 0x48: Device or resource busy"), std::string::npos)
        << r.err;
    r = run(held({"/usr/sbin/i2cget", "-f", "-y", "1", "0x48", "0x0f"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0xa5\n");
    r = run({"--i2c-held", "0x80", "/bin/true"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--i2c-held wants a 7-bit I2C address, not '0x80'"), std::string::npos) << r.err;
}

TEST(RunnerKernelDevices, NodesAreMissingWithTheirDtparamOff) {
    SKIP_UNINSTRUMENTED_PROGRAM();
    if (!have("/usr/sbin/i2cget")) GTEST_SKIP() << "i2c-tools is not installed (make deps)";
    Outcome r = run({"--i2c", "0x48=sensor", "--", "/usr/sbin/i2cget", "-y", "1", "0x48", "0x0f"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("No such file"), std::string::npos) << r.err;
}

// The kernel's transfers show in the bus log, marked, and on the header's pins in the dump.
TEST(RunnerKernelDevices, TransfersShowInTheBusLogAndTheDump) {
    SKIP_UNINSTRUMENTED_PROGRAM();
    if (!have("/usr/sbin/i2cget")) GTEST_SKIP() << "i2c-tools is not installed (make deps)";
    const std::string log = temp_path("bus.log");
    const std::string vcd = temp_path("kdev.vcd");
    std::vector<std::string> a = {"--bus-log=" + log, "--vcd", vcd, "--vcd-pins", "2,3"};
    for (const std::string& s : with_board({"/usr/sbin/i2cget", "-y", "1", "0x48", "0x0f"})) a.push_back(s);
    Outcome r = run(a);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = read_file(log);
    EXPECT_NE(text.find("bsc1 +0x00c A          W 0x00000048 kernel"), std::string::npos) << text;
    EXPECT_NE(text.find("bsc1 +0x010 FIFO       R 0x000000a5 kernel"), std::string::npos) << text;
    std::istringstream lines(text);
    std::size_t n = 0;
    for (std::string line; std::getline(lines, line); ++n) {
        EXPECT_TRUE(line.ends_with(" kernel")) << "every access is the kernel's: " << line;
    }
    EXPECT_GT(n, 10u);
    const std::string dump = read_file(vcd);
    std::size_t changes = 0;
    for (std::size_t p = dump.find("\n#"); p != std::string::npos; p = dump.find("\n#", p + 1)) ++changes;
    EXPECT_GT(changes, 40u) << "SDA and SCL toggle for two messages of two bytes each";
    // The "kernel" wire is 1 from the transfer's start to its end, around every change of the pins.
    const VcdData d = parse_vcd(dump);
    const VcdSignal* kernel = d.find("kernel");
    const VcdSignal* scl = d.find("gpio3");
    ASSERT_NE(kernel, nullptr) << dump;
    ASSERT_NE(scl, nullptr) << dump;
    ASSERT_EQ(kernel->changes.size(), 3u) << dump;  // 0 at the start, 1, 0
    const Time start = kernel->changes[1].time, end = kernel->changes[2].time;
    EXPECT_EQ(kernel->changes[1].value, '1');
    EXPECT_EQ(kernel->changes[2].value, '0');
    EXPECT_LT(start, end);
    for (const VcdChange& c : scl->changes) {
        if (c.value == '0') {
            EXPECT_TRUE(c.time >= start && c.time <= end) << "SCL low at " << c.time;
        }
    }
    std::remove(log.c_str());
    std::remove(vcd.c_str());
}

TEST(RunnerKernelDevices, Smbus2AndSpidevRunUnchanged) {
    SKIP_UNINSTRUMENTED_PROGRAM();
    if (system("/usr/bin/python3 -c 'import smbus2, spidev' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3-smbus2 and python3-spidev are not installed (make deps)";
    const char* script = R"(
import errno, os, stat
from smbus2 import SMBus, i2c_msg
import spidev
with SMBus(1) as bus:
    print("who", hex(bus.read_byte_data(0x48, 0x0f)))
    bus.write_byte_data(0x48, 2, 0x5a)
    print("cfg", hex(bus.read_byte_data(0x48, 2)))
    print("word", hex(bus.read_word_data(0x48, 0)))
    bus.write_i2c_block_data(0x50, 0x00, [0x10, 1, 2, 3])
    w = i2c_msg.write(0x50, [0x00, 0x10]); r = i2c_msg.read(0x50, 3)
    busy = 0
    while True:
        try:
            bus.i2c_rdwr(w, r); break
        except OSError as e:
            assert e.errno == errno.EREMOTEIO, e
            busy += 1
    print("eeprom", list(r), "busy" if busy > 0 else "never busy")
    print("block", bus.read_i2c_block_data(0x48, 0x0e, 2))
    try:
        bus.read_byte(0x33)
    except OSError as e:
        print("nack", errno.errorcode[e.errno])
    st = os.fstat(bus.fd)
    print("i2c node", stat.S_ISCHR(st.st_mode), os.major(st.st_rdev), os.minor(st.st_rdev))
s = spidev.SpiDev(); s.open(0, 0); s.max_speed_hz = 1000000
print("spi", s.xfer2([1, 2, 3]), s.mode, s.bits_per_word, s.max_speed_hz)
s.mode = 3
print("mode", s.mode)
try:
    s.lsbfirst = True
except OSError as e:
    print("lsb", errno.errorcode[e.errno])
try:
    s.bits_per_word = 16
except OSError as e:
    print("bits", errno.errorcode[e.errno])
st = os.fstat(s.fileno()); print("spi node", os.major(st.st_rdev), os.minor(st.st_rdev))
)";
    Outcome r = run(with_board({"/usr/bin/python3", "-c", script}));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const char* expected[] = {
        "who 0xa5\n",       "cfg 0x5a\n",       "word 0x19\n",          "eeprom [1, 2, 3] busy\n",
        "block [0, 165]\n", "nack EREMOTEIO\n", "i2c node True 89 1\n", "spi [1, 2, 3] 0 8 1000000\n",
        "mode 3\n",         "lsb EINVAL\n",     "bits EINVAL\n",        "spi node 153 0\n"};
    for (const char* e : expected) EXPECT_NE(r.out.find(e), std::string::npos) << e << "\n" << r.out << r.err;
}

// gpiozero's NativeFactory (pure Python: it maps /dev/gpiomem with Python's mmap and reads and
// writes the registers with struct, whose copies the C library makes with vector moves, masked ones
// on a CPU with AVX-512) runs unchanged: an LED on and off, a pin read with its pull up and down.
TEST(RunnerKernelDevices, GpiozeroNativeFactoryRunsUnchanged) {
    SKIP_UNINSTRUMENTED_PROGRAM();
    if (system("/usr/bin/python3 -c 'import gpiozero.pins.native' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3-gpiozero is not installed (make deps)";
    const char* script = R"(
from gpiozero.pins.native import NativeFactory
from gpiozero import LED, InputDevice
f = NativeFactory()
led = LED(17, pin_factory=f)
led.on()
print("led", led.value, f.pin(17).state)
up = InputDevice(4, pull_up=True, pin_factory=f)
print("pin4 up", up.pin.state)
up.close()
down = InputDevice(4, pull_up=False, pin_factory=f)
print("pin4 down", down.pin.state)
led.off()
print("led", led.value)
)";
    const std::string log = temp_path("native.log");
    Outcome r = run({"--bus-log=" + log, "--", "/usr/bin/python3", "-c", script});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "led 1 True\npin4 up True\npin4 down False\nled 0\n") << r.err;
    // Pin 17 an output (its field in GPFSEL1, the UART's pins 14 and 15 left in ALT0), set, then
    // cleared: one 32-bit write each on the bus.
    const std::string text = read_file(log);
    for (const char* reg :
         {"GPFSEL1    W 0x00224000", "GPSET0     W 0x00020000", "GPCLR0     W 0x00020000"}) {
        EXPECT_NE(text.find(reg), std::string::npos) << reg << "\n" << text;
    }
    std::remove(log.c_str());
}

// Its Button takes the edges from the sysfs GPIO interface (export, edge "both", poll on value):
// a press and a release from the pin script reach wait_for_press() and wait_for_release().
TEST(RunnerKernelDevices, GpiozeroNativeFactoryButtonSeesTheScriptedEdges) {
    SKIP_UNINSTRUMENTED_PROGRAM();
    if (system("/usr/bin/python3 -c 'import gpiozero.pins.native' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3-gpiozero is not installed (make deps)";
    const char* script = R"(
from gpiozero.pins.native import NativeFactory
from gpiozero import Button
b = Button(22, pin_factory=NativeFactory())
print("pressed", b.wait_for_press(timeout=5), b.is_pressed)
print("released", b.wait_for_release(timeout=5), b.is_pressed)
b.close()
)";
    const std::string pins = temp_path("native.pins");
    // On the host's clock: in virtual time the edges arrive as they should, but about one run in
    // ten then dies of SIGSEGV in the interpreter's shutdown while the factory is still open (the
    // waits of its threads at exit are not yet sound there).
    std::ofstream(pins)
        << "300ms 22 0\n1300ms 22 1\n";  // a second's press: a loaded host's wake-ups are late
    Outcome r = run({"--real-time", "--pins", pins, "--", "/usr/bin/python3", "-c", script});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "pressed True True\nreleased True False\n") << r.err;
    std::remove(pins.c_str());
}

}  // namespace
