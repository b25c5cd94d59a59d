// SPDX-License-Identifier: MIT
// The sorvel tool as a user runs it: the real binary under the simulator runner
// (`sorvel-sim [options] sorvel COMMAND ...`), its output and exit status, and what it did on
// the bus, read back from the runner's bus log. Bad input must never reach a register: its bus
// log stays empty.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/run_process.hpp"
#include "support/stage.hpp"

namespace {

using sorvel_sim::testing::Outcome;

// One line of the bus log: "  1000 ns  gpio +0x004 GPFSEL1    W 0x00200000".
struct Access {
    // Simulated time of the access in nanoseconds, so tests that compare it with a poll interval
    // count 1 ms as 1000000.
    std::uint64_t ns = 0;
    std::string block;
    // Byte offset within the block, not an absolute address: "+0x004" becomes 4.
    unsigned offset = 0;
    // 'R' or 'W' as the log prints it. The '?' stands only until a line has been parsed.
    char dir = '?';
    std::uint32_t value = 0;
};

// A file that is absent or can't be opened gives an empty string, just as an empty file does. The
// fixtures rely on this: a run that leaves no bus log reads as a run with no accesses.
std::string read_file(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The process id keeps test processes that run at the same time out of each other's files. Tests
// within one process get the same path for the same name, so each fixture has to remove its files
// when it is done.
std::string temp_path(const std::string& name) {
    return ::testing::TempDir() + "sorvel-cli-" + std::to_string(getpid()) + "-" + name;
}

class Cli : public ::testing::Test {
  protected:
    // Either file may be absent, for example when the test used no pin script. remove() then just
    // fails, and its result is ignored.
    void TearDown() override {
        std::remove(log_path_.c_str());
        std::remove(script_path_.c_str());
    }

    // sorvel-sim --bus-log=FILE --bare-chip SIM_ARGS... sorvel TOOL_ARGS...: the tool's own
    // register accesses on a chip at power-on (every pin an input, nothing of the booted system's).
    Outcome run(const std::vector<std::string>& sim_args, const std::vector<std::string>& tool_args) {
        std::vector<std::string> args{"--bare-chip"};
        args.insert(args.end(), sim_args.begin(), sim_args.end());
        return run_booted(args, tool_args);
    }
    // The same on the board as Raspberry Pi OS leaves it (the runner's default).
    Outcome run_booted(const std::vector<std::string>& sim_args, const std::vector<std::string>& tool_args) {
        std::vector<std::string> argv{SORVEL_SIM_RUNNER, "--bus-log=" + log_path_};
        argv.insert(argv.end(), sim_args.begin(), sim_args.end());
        argv.emplace_back(SORVEL_CLI);
        argv.insert(argv.end(), tool_args.begin(), tool_args.end());
        std::remove(log_path_.c_str());
        return sorvel_sim::testing::run_process(std::move(argv));
    }

    // A pin script for --pins; returns the options that load it.
    std::vector<std::string> pins(const std::string& script) {
        // The stream is a temporary that dies at the end of this statement, which flushes and
        // closes the file before the runner is started. A second call in the same test replaces
        // the script.
        std::ofstream(script_path_) << script;
        return {"--pins", script_path_};
    }

    // The bus log of the last run.
    [[nodiscard]] std::vector<Access> bus() const {
        // Parses the log file afresh at each call, so the result belongs to the latest run and a
        // test must collect it before it starts another.
        std::vector<Access> log;
        std::istringstream in(read_file(log_path_));
        std::string line;
        while (std::getline(in, line)) {
            Access a;
            // One byte more than the %15s and %31s widths below, for the terminator. Change a
            // buffer and its width together.
            char block[16] = {};
            char reg[32] = {};
            // %llu needs exactly this type, while std::uint64_t may be unsigned long, so the time
            // is read here and copied afterwards.
            unsigned long long ns = 0;
            // Only a line that yields all six fields is kept; anything else is skipped without an
            // error. The sample line above gives 1000, "gpio", 4, "GPFSEL1", 'W' and 0x00200000.
            // The register name is read just to step over it, and the space before %c skips the
            // column padding.
            if (std::sscanf(line.c_str(), " %llu ns %15s +0x%x %31s %c 0x%" SCNx32, &ns, block, &a.offset,
                            reg, &a.dir, &a.value) == 6) {
                a.ns = ns;
                a.block = block;
                log.push_back(a);
            }
        }
        return log;
    }
    // The text before parsing. A check for "no access at all" must use this and not bus(), which
    // would drop a line it can't parse.
    [[nodiscard]] std::string raw_bus_log() const { return read_file(log_path_); }

    // The values written to one register, in order (a doubled write counts twice).
    [[nodiscard]] std::vector<std::uint32_t> writes(const std::string& block, unsigned offset) const {
        // An empty result means the register was not written, so a test checks for that before it
        // uses back() or an index.
        std::vector<std::uint32_t> v;
        for (const Access& a : bus()) {
            if (a.block == block && a.offset == offset && a.dir == 'W') {
                v.push_back(a.value);
            }
        }
        return v;
    }

  private:
    std::string log_path_ = temp_path("bus.log");
    std::string script_path_ = temp_path("pins.txt");
};

// Builds the expected log for registers whose writes appear doubled: {2, 0} becomes {2, 2, 0, 0}.
// Repeats stand next to each other, so the check also fixes the order. Registers expected to be
// written once, such as bsc1 +0x08 and +0x10, are compared without it.
std::vector<std::uint32_t> twice(std::vector<std::uint32_t> v) {
    std::vector<std::uint32_t> d;
    for (const std::uint32_t x : v) {
        d.push_back(x);
        d.push_back(x);
    }
    return d;
}

// ---- I2C --------------------------------------------------------------------------------------

TEST_F(Cli, I2cScanShowsTheAttachedSlavesInTheGrid) {
    // The two addresses land in different rows: 0x48 in row 40, column 8, and 0x50 in row 50,
    // column 0. A mix-up of row and column would show.
    const Outcome r = run({"--i2c", "0x48=sensor", "--i2c", "0x50=eeprom"}, {"i2c", "scan"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f\n"
              "00:                         -- -- -- -- -- -- -- --\n"
              "10: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- --\n"
              "20: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- --\n"
              "30: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- --\n"
              "40: -- -- -- -- -- -- -- -- 48 -- -- -- -- -- -- --\n"
              "50: 50 -- -- -- -- -- -- -- -- -- -- -- -- -- -- --\n"
              "60: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- --\n"
              "70: -- -- -- -- -- -- -- --\n");
    // Every address 0x08-0x77 once, in order, each a zero-length write (DLEN 0) at 100 kHz.
    std::vector<std::uint32_t> addresses;
    // The upper bound is included, which gives 0x77 - 0x08 + 1 = 112 addresses and so 224 entries
    // in the doubled address log.
    for (std::uint32_t a = 0x08; a <= 0x77; ++a) {
        addresses.push_back(a);
    }
    EXPECT_EQ(writes("bsc1", 0x0C), twice(addresses));
    // One length write per address, not doubled, hence 112 zeros.
    EXPECT_EQ(writes("bsc1", 0x08), std::vector<std::uint32_t>(addresses.size(), 0));
    // 2500 times 100 kHz is 250 MHz, the same clock that the SPI test's divider of 250 at 1 MHz
    // gives. The divider is set once for the whole scan, not per address.
    EXPECT_EQ(writes("bsc1", 0x14), twice({2500}));
    EXPECT_TRUE(writes("bsc1", 0x10).empty());  // no byte in the FIFO
}

TEST_F(Cli, I2cScanJson) {
    const Outcome r = run({"--i2c", "0x48=sensor"}, {"i2c", "scan", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    // JSON numbers are decimal: 8 and 119 are the scan limits 0x08 and 0x77, and 72 is 0x48.
    EXPECT_EQ(r.out, "{\"first\":8,\"last\":119,\"found\":[72]}\n");
}

// The pins the bus borrows get their functions back: GPIO 2 and 3 in ALT0 for the transfer,
// then input again (GPFSEL0 fields 2 and 3 are bits 6-11).
TEST_F(Cli, I2cGivesItsPinsBackAfterwards) {
    const Outcome r = run({"--i2c", "0x48=sensor"}, {"i2c", "get", "0x48", "0x0f"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::uint32_t> fsel0 = writes("gpio", 0x00);
    // Four separate writes, each logged twice: two that switch the pins over and two that switch
    // them back. The assertion also guards the indexing below.
    ASSERT_EQ(fsel0.size(), 8u);
    // Entries 0 and 1 are the first write, so entry 2 is the first copy of the second, when both
    // pins have been switched. ALT0 is the field value 4: 4 << 6 is 0x100 and 4 << 9 is 0x800,
    // together 0x900.
    EXPECT_EQ(fsel0[2] & 0xFC0u, 0x900u);  // both in ALT0 before the transfer
    // An input is field value 0, so both fields must read zero in the final write.
    EXPECT_EQ(fsel0.back() & 0xFC0u, 0u);  // both inputs after it
}

// One run of the tool with its complete expected result. Both streams are compared in full, so an
// empty string demands silence on that stream.
struct ToolCase {
    // Becomes part of the test's name, so it must be unique within its instantiation and hold only
    // letters and digits.
    const char* name;
    // Options for the simulator runner, such as attached slaves; the tool does not see them.
    std::vector<std::string> sim;
    std::vector<std::string> args;
    int status;
    const char* out;
    const char* err;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ToolCase. Without it a failure would print the struct as raw bytes.
void PrintTo(const ToolCase& c, std::ostream* os) { *os << c.name; }

// Cli already derives from ::testing::Test, so only the parameter interface is added. Using
// TestWithParam here would bring in a second Test base.
class CliCase : public Cli, public ::testing::WithParamInterface<ToolCase> {};

TEST_P(CliCase, PrintsAndExits) {
    const ToolCase& c = GetParam();
    const Outcome r = run(c.sim, c.args);
    // These are EXPECT and not ASSERT so that a wrong status still shows the output and the error
    // text, which usually explain it.
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
}

// A single slave at 0x48. The NackOnGet case relies on 0x49 staying unanswered with this setup.
const std::vector<std::string> kSensor{"--i2c", "0x48=sensor"};

// The same registers are read through get and through transfer, and in text and JSON, so the forms
// check each other: 0xa5 is 165, and 0x19 0x00 is [25,0]. The failing cases show that a missing
// acknowledge leaves stdout empty even with --json. Address 0x03 is accepted by transfer although
// the scan starts at 0x08.
INSTANTIATE_TEST_SUITE_P(
    I2c, CliCase,
    ::testing::Values(
        ToolCase{"WhoAmI", kSensor, {"i2c", "get", "0x48", "0x0f"}, 0, "0xa5\n", ""},
        ToolCase{"Temperature", kSensor, {"i2c", "get", "0x48", "0", "2"}, 0, "0x19 0x00\n", ""},
        ToolCase{"GetJson",
                 kSensor,
                 {"--json", "i2c", "get", "0x48", "0x0f"},
                 0,
                 "{\"address\":72,\"register\":15,\"data\":[165]}\n",
                 ""},
        ToolCase{"TransferWriteRead", kSensor, {"i2c", "transfer", "0x48", "w:0x0f", "r:1"}, 0, "0xa5\n", ""},
        ToolCase{"TransferJson",
                 kSensor,
                 {"i2c", "transfer", "0x48", "w:0", "r:2", "--json"},
                 0,
                 "{\"address\":72,\"written\":[0],\"data\":[25,0]}\n",
                 ""},
        ToolCase{"TransferReadOnly", kSensor, {"i2c", "transfer", "0x48", "r:2"}, 0, "0x19 0x00\n", ""},
        ToolCase{"SetPrintsNothing", kSensor, {"i2c", "set", "0x48", "2", "7"}, 0, "", ""},
        ToolCase{"SetJson",
                 kSensor,
                 {"i2c", "set", "0x48", "2", "7", "8", "--json"},
                 0,
                 "{\"address\":72,\"register\":2,\"written\":[7,8]}\n",
                 ""},
        ToolCase{"EepromAtFastMode",
                 {"--i2c", "0x50=eeprom24c02"},
                 {"i2c", "get", "0x50", "0", "3", "--baud", "400000"},
                 0,
                 "0xff 0xff 0xff\n",
                 ""},
        ToolCase{"NackOnGet",
                 kSensor,
                 {"i2c", "get", "0x49", "0"},
                 1,
                 "",
                 "sorvel: i2c get: no acknowledge from 0x49\n"},
        ToolCase{"NackOnSet",
                 {},
                 {"i2c", "set", "0x20", "0", "1"},
                 1,
                 "",
                 "sorvel: i2c set: no acknowledge from 0x20\n"},
        ToolCase{"NackOnTransfer",
                 {},
                 {"i2c", "transfer", "0x03", "r:1", "--json"},
                 1,
                 "",
                 "sorvel: i2c transfer: no acknowledge from 0x03\n"}),
    [](const ::testing::TestParamInfo<ToolCase>& info) { return std::string(info.param.name); });

// i2c dump prints what Debian's i2cdump prints for the same devices (i2cdump through the simulated
// kernel's i2c-dev, the tool through the registers); an address that does not answer is one line.
// The sensor is dumped at the default 100 kHz, the EEPROM and the JSON form at the tool's top clock
// of 1 MHz: what a dump prints does not depend on the clock, and each of the 256 registers read
// through the trap costs a tenth of the polls there.
TEST_F(Cli, I2cDumpPrintsWhatI2cdumpPrints) {
    const std::string i2cdump = "/usr/sbin/i2cdump";
    if (access(i2cdump.c_str(), X_OK) != 0) {
        GTEST_SKIP() << "i2cdump (i2c-tools) is not installed";
    }
    struct Dumped {
        std::string device, address;
        std::vector<std::string> clock;
    };
    for (const auto& [device, address, clock] :
         {Dumped{"0x48=sensor", "0x48", {}}, Dumped{"0x50=eeprom24c02", "0x50", {"--baud", "1000000"}}}) {
        SCOPED_TRACE(device);
        const Outcome theirs = sorvel_sim::testing::run_process(
            {SORVEL_SIM_RUNNER, "--dtparam", "i2c_arm=on", "--i2c", device, i2cdump, "-y", "1", address});
        ASSERT_EQ(theirs.status, 0) << theirs.err;
        std::vector<std::string> tool{"i2c", "dump", address};
        tool.insert(tool.end(), clock.begin(), clock.end());
        const Outcome ours = run({"--i2c", device}, tool);
        EXPECT_EQ(ours.status, 0) << ours.err;
        EXPECT_EQ(ours.err, "");
        EXPECT_EQ(ours.out, theirs.out);
        EXPECT_EQ(std::count(ours.out.begin(), ours.out.end(), '\n'), 17);
    }
    const Outcome json = run(kSensor, {"--json", "i2c", "dump", "0x48", "--baud", "1000000"});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.out.rfind("{\"address\":72,\"data\":[25,0,0,", 0), 0U) << json.out;
    const Outcome absent = run(kSensor, {"i2c", "dump", "0x49"});
    EXPECT_EQ(absent.status, 1);
    EXPECT_EQ(absent.out, "");
    EXPECT_EQ(absent.err, "sorvel: i2c dump: no acknowledge from 0x49\n");
}

// SMBus words, low byte first: what the tool writes, Debian's i2cget reads back, and what i2cset
// writes, the tool reads (one board across the runs: a state file).
TEST_F(Cli, I2cWordsAreSmbusWordsLowByteFirst) {
    const Outcome sensor = run(kSensor, {"i2c", "get", "0x48", "0", "--word"});
    EXPECT_EQ(sensor.status, 0) << sensor.err;
    EXPECT_EQ(sensor.out, "0x0019\n");  // register 0: 0x19, then 0x00
    const std::string i2cget = "/usr/sbin/i2cget";
    const std::string i2cset = "/usr/sbin/i2cset";
    if (access(i2cget.c_str(), X_OK) != 0 || access(i2cset.c_str(), X_OK) != 0) {
        GTEST_SKIP() << "i2cget and i2cset (i2c-tools) are not installed";
    }
    const std::string state = temp_path("word.state");
    std::remove(state.c_str());
    const std::vector<std::string> eeprom{"--state", state, "--i2c", "0x50=eeprom24c02"};
    const auto theirs = [&](std::vector<std::string> tool) {
        std::vector<std::string> argv{SORVEL_SIM_RUNNER, "--state",         state, "--dtparam", "i2c_arm=on",
                                      "--i2c",           "0x50=eeprom24c02"};
        argv.insert(argv.end(), tool.begin(), tool.end());
        return sorvel_sim::testing::run_process(std::move(argv));
    };
    Outcome r = run(eeprom, {"i2c", "set", "0x50", "0x10", "0xabcd", "--word"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    r = theirs({i2cget, "-y", "1", "0x50", "0x10", "w"});
    EXPECT_EQ(r.out, "0xabcd\n") << r.err;
    r = run(eeprom, {"i2c", "get", "0x50", "0x10", "2"});
    EXPECT_EQ(r.out, "0xcd 0xab\n") << r.err;
    r = theirs({i2cset, "-y", "1", "0x50", "0x20", "0x1234", "w"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = run(eeprom, {"i2c", "get", "0x50", "0x20", "--word"});
    EXPECT_EQ(r.out, "0x1234\n") << r.err;
    r = run(eeprom, {"--json", "i2c", "get", "0x50", "0x20", "--word"});
    EXPECT_EQ(r.out, "{\"address\":80,\"register\":32,\"word\":4660}\n") << r.err;
    r = run(eeprom, {"--json", "i2c", "set", "0x50", "0x30", "7", "--word"});
    EXPECT_EQ(r.out, "{\"address\":80,\"register\":48,\"word\":7}\n") << r.err;
    std::remove(state.c_str());
}

TEST_F(Cli, I2cSetWritesTheRegisterAndTheBytesInOneTransfer) {
    // --divider goes to the register unchanged, in contrast to --baud, which is converted to a
    // divider first.
    const Outcome r = run(kSensor, {"i2c", "set", "0x48", "0x02", "0x07", "0xff", "--divider", "1500"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(writes("bsc1", 0x14), twice({1500}));
    // One address write, doubled, and one length write below: a second transfer would add entries
    // to both.
    EXPECT_EQ(writes("bsc1", 0x0C), twice({0x48}));
    // The length counts the register byte too: 1 + 2 data bytes = 3.
    EXPECT_EQ(writes("bsc1", 0x08), std::vector<std::uint32_t>{3});
    // The register number goes out first, ahead of the data. FIFO writes must appear once each,
    // since a repeated one would put an extra byte on the bus.
    EXPECT_EQ(writes("bsc1", 0x10), (std::vector<std::uint32_t>{0x02, 0x07, 0xFF}));
}

// ---- SPI --------------------------------------------------------------------------------------

INSTANTIATE_TEST_SUITE_P(
    Spi, CliCase,
    ::testing::Values(
        ToolCase{"Loopback", {"--spi", "0=loopback"}, {"spi", "0xA5", "0x5A"}, 0, "0xa5 0x5a\n", ""},
        ToolCase{"LoopbackJson",
                 {"--spi", "0=loopback"},
                 {"spi", "--json", "1", "2", "255"},
                 0,
                 "{\"cs\":0,\"mode\":0,\"divider\":256,\"sent\":[1,2,255],\"received\":[1,2,255]}\n",
                 ""},
        ToolCase{"ChipSelectOne",
                 {"--spi", "0=eeprom", "--spi", "1=loopback"},
                 {"spi", "--cs", "1", "5", "0"},
                 0,
                 "0x05 0x00\n",
                 ""},
        ToolCase{"ChipSelectZero",
                 {"--spi", "0=eeprom", "--spi", "1=loopback"},
                 {"spi", "--cs", "0", "5", "0"},
                 0,
                 "0xff 0x00\n",
                 ""},
        ToolCase{"NoChipSelect",
                 {"--spi", "0=loopback"},
                 {"spi", "--cs", "none", "--json", "7"},
                 0,
                 "{\"cs\":null,\"mode\":0,\"divider\":256,\"sent\":[7],\"received\":[0]}\n",
                 ""},
        ToolCase{"EepromStatus",
                 {"--spi", "0=eeprom"},
                 {"spi", "--mode", "3", "0x05", "0x00"},
                 0,
                 "0xff 0x00\n",
                 ""}),
    [](const ::testing::TestParamInfo<ToolCase>& info) { return std::string(info.param.name); });

TEST_F(Cli, SpiSetsClockModeAndChipSelectAndGivesThePinsBack) {
    // Mode 2, chip select 1 and active-high polarity are all nonzero settings, so each leaves a
    // visible trace in the control register.
    const Outcome r = run({"--spi", "1=loopback"},
                          {"spi", "--cs", "1", "--mode", "2", "--speed", "1000000", "--cs-high", "0x81"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0x81\n");
    // 250 MHz / 250 = 1 MHz, the requested speed.
    EXPECT_EQ(writes("spi0", 0x08), twice({250}));
    // The set-bits writes of mode, chip select and polarity: each keeps what the one before set.
    const std::vector<std::uint32_t> cs = writes("spi0", 0x00);
    // Guards the indices below. A doubled write takes two entries, so entries 3, 5 and 7 are the
    // second copies of the second, third and fourth writes.
    ASSERT_GE(cs.size(), 9u);
    // The mode occupies bits 2 and 3: 2 << 2 = 0x08.
    EXPECT_EQ(cs[3] & 0x0Cu, 0x08u);              // mode 2
    // The chip select is in bits 0 and 1, so 0x08 | 1 = 0x09. A plain overwrite instead of a
    // set-bits write would have lost the 0x08.
    EXPECT_EQ(cs[5] & 0x0Fu, 0x09u);              // chip select 1, mode kept
    // Each chip select has its own polarity bit from bit 21 up. CE1 is bit 22, 0x00400000, and the
    // mask shows that its two neighbours stay clear.
    EXPECT_EQ(cs[7] & 0x00E0000Fu, 0x00400009u);  // CE1 active high
    const std::vector<std::uint32_t> fsel0 = writes("gpio", 0x00);
    const std::vector<std::uint32_t> fsel1 = writes("gpio", 0x04);
    // back() on an empty vector is undefined, so both lists are checked first.
    ASSERT_FALSE(fsel0.empty());
    ASSERT_FALSE(fsel1.empty());
    // GPFSEL0 has three bits per pin: GPIO 7 starts at bit 21 and GPIO 9 ends at bit 29, which
    // gives the mask 0x3FE00000.
    EXPECT_EQ(fsel0.back() & 0x3FE00000u, 0u);  // GPIO 7, 8, 9 inputs again
    // GPIO 10 and 11 are the first two fields of GPFSEL1, bits 0-5.
    EXPECT_EQ(fsel1.back() & 0x3Fu, 0u);        // GPIO 10, 11 inputs again
}

// ---- beside the kernel's drivers and other sorvel processes -----------------------------------

struct ClaimCase {
    const char* name;
    std::vector<std::string> sim;
    std::vector<std::string> args;
    const char* err_start;  // the one line on stderr begins so
};

void PrintTo(const ClaimCase& c, std::ostream* os) { *os << c.name; }

class CliClaim : public Cli, public ::testing::WithParamInterface<ClaimCase> {};

// A controller the kernel or another process has: status 1, one line, and no register of it
// touched, nor a pin function changed.
TEST_P(CliClaim, RefusedWithOneLineStatusOneAndNoWrite) {
    const ClaimCase& c = GetParam();
    const Outcome r = run(c.sim, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(c.err_start, 0), 0U) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    for (const Access& a : bus()) {
        EXPECT_EQ(a.block, "gpio") << raw_bus_log();
        EXPECT_EQ(a.dir, 'R') << raw_bus_log();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Claims, CliClaim,
    ::testing::Values(
        ClaimCase{
            "SpiDriver",
            {"--dtparam", "spi=on"},
            {"spi", "0xA5"},
            "sorvel_spi_begin: SPI0 belongs to the kernel's driver spi-firstgen (device 20204000.spi): put "
            "dtparam=spi=off in config.txt and reboot, or free it now with: echo 20204000.spi > "
            "/sys/bus/platform/drivers/spi-firstgen/unbind"},
        ClaimCase{
            "I2cDriverScan",
            {"--dtparam", "i2c_arm=on"},
            {"i2c", "scan"},
            "sorvel_i2c_begin: BSC1 belongs to the kernel's driver i2c-firstgen (device 20804000.i2c): put "
            "dtparam=i2c_arm=off in config.txt and reboot, or free it now with: echo 20804000.i2c > "
            "/sys/bus/platform/drivers/i2c-firstgen/unbind"},
        ClaimCase{"I2cDriverSet",
                  {"--dtparam", "i2c_arm=on", "--i2c", "0x48=sensor"},
                  {"i2c", "set", "0x48", "2", "7"},
                  "sorvel_i2c_begin: BSC1 belongs to the kernel's driver i2c-firstgen"},
        ClaimCase{"SpiHeld",
                  {"--lock-held", "spi0"},
                  {"spi", "--cs", "1", "0x01"},
                  "sorvel_spi_begin: SPI0 is in use by another sorvel process (pid "},
        ClaimCase{"I2cHeld",
                  {"--lock-held", "bsc1", "--i2c", "0x48=sensor"},
                  {"i2c", "get", "0x48", "0x0f"},
                  "sorvel_i2c_begin: BSC1 is in use by another sorvel process (pid "}),
    [](const ::testing::TestParamInfo<ClaimCase>& info) { return std::string(info.param.name); });

TEST_F(Cli, TheOtherControllersDriverOrLockLeavesACommandAlone) {
    Outcome r = run({"--dtparam", "spi=on", "--lock-held", "spi0", "--i2c", "0x48=sensor"},
                    {"i2c", "get", "0x48", "0x0f"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0xa5\n");
    r = run({"--dtparam", "i2c_arm=on", "--lock-held", "bsc1", "--spi", "0=loopback"}, {"spi", "0x5a"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0x5a\n");
}

// ---- GPIO -------------------------------------------------------------------------------------

TEST_F(Cli, SetAppliesTheWordsInTheOrderGiven) {
    Outcome r = run({}, {"set", "17", "op", "dh"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    std::vector<std::string> order;
    // Writes to every block are collected, not just gpio, so a stray write elsewhere would break
    // the comparison too.
    for (const Access& a : bus()) {
        if (a.dir == 'W') {
            // Offsets are printed in decimal here: 28 is 0x1C, the set register of bank 0.
            order.push_back(a.block + "+" + std::to_string(a.offset) + "=" + std::to_string(a.value));
        }
    }
    // Each function register holds ten pins. GPIO 17 is field 7 of the second one, so its bits
    // start at 7 * 3 = 21, and an output is field value 1.
    const std::string fsel = "gpio+4=" + std::to_string(1u << 21);
    // The set register has one bit per pin, so GPIO 17 is simply bit 17.
    const std::string set = "gpio+28=" + std::to_string(1u << 17);
    EXPECT_EQ(order, (std::vector<std::string>{fsel, fsel, set, set}));

    // Latch first, then output: no glitch low.
    r = run({}, {"set", "17,18", "dh", "op"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The list is reused for the second run and would otherwise still hold the first run's writes.
    order.clear();
    for (const Access& a : bus()) {
        if (a.dir == 'W') {
            order.push_back(a.block + "+" + std::to_string(a.offset));
        }
    }
    // Each word is applied to all pins before the next word starts: two pins times two copies give
    // four set writes, then four function writes. Going pin by pin would interleave them.
    EXPECT_EQ(order, (std::vector<std::string>{"gpio+28", "gpio+28", "gpio+28", "gpio+28", "gpio+4", "gpio+4",
                                               "gpio+4", "gpio+4"}));
    // The last function write must hold both pins, GPIO 17 at bit 21 and GPIO 18 at bit 24. It
    // shows that the second update kept the first one's field.
    EXPECT_EQ(writes("gpio", 0x04).back(), (1u << 21) | (1u << 24));
}

TEST_F(Cli, SetPullRunsThePullSequenceForEachPin) {
    // One pin from each bank, so both pull clock registers are exercised.
    const Outcome r = run({}, {"set", "22,40", "pu", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"gpios\":[22,40],\"applied\":[\"pu\"]}\n");
    // For each pin the pull-up code 2 is written and then cleared to 0. The sequence runs twice
    // because the pins are handled one after the other.
    EXPECT_EQ(writes("gpio", 0x94), twice({2, 0, 2, 0}));
    // The clock bit selects the pin and is cleared again afterwards. GPIO 22 is bit 22 of the bank
    // 0 register.
    EXPECT_EQ(writes("gpio", 0x98), twice({1u << 22, 0}));
    // GPIO 40 is in bank 1, at bit 40 - 32 = 8.
    EXPECT_EQ(writes("gpio", 0x9C), twice({1u << 8, 0}));
}

INSTANTIATE_TEST_SUITE_P(
    Gpio, CliCase,
    ::testing::Values(
        // Power-on pulls: GPIO 2 up, 17 down; a pin script drives 17 high from the start.
        ToolCase{"GetPulls",
                 {},
                 {"get", "2", "17"},
                 0,
                 "GPIO 2  input               high\nGPIO17  input               low\n",
                 ""},
        ToolCase{"GetDriven",
                 {"--pins", "/dev/null"},
                 {"get", "17", "--json"},
                 0,
                 "{\"gpios\":[{\"gpio\":17,\"function\":\"input\",\"signal\":null,\"level\":0}]}\n",
                 ""},
        ToolCase{"Funcs",
                 {},
                 {"funcs", "10", "18"},
                 0,
                 "GPIO  ALT0       ALT1  ALT2  ALT3            ALT4        ALT5\n"
                 "  10  SPI0_MOSI  SD2   -     -               -           -\n"
                 "  18  PCM_CLK    SD10  -     BSCSL_SDA/MOSI  SPI1_CE0_N  PWM0\n",
                 ""},
        ToolCase{"FuncsJson",
                 {},
                 {"funcs", "2", "--json"},
                 0,
                 "{\"gpios\":[{\"gpio\":2,\"alt\":[\"SDA1\",\"SA3\",null,null,null,null]}]}\n",
                 ""},
        ToolCase{"FuncsNeedsNoBoard",
                 {"--fail-open", "EACCES"},
                 {"funcs", "0"},
                 0,
                 "GPIO  ALT0  ALT1  ALT2  ALT3  ALT4  ALT5\n   0  SDA0  SA5   -     -     -     -\n",
                 ""},
        ToolCase{"NotRoot",
                 {"--fail-open", "EACCES"},
                 {"timer"},
                 1,
                 "",
                 "sorvel_init: Unable to open /dev/mem: Permission denied\n"},
        ToolCase{"NotRootI2c",
                 {"--fail-open", "EACCES"},
                 {"i2c", "scan"},
                 1,
                 "",
                 "sorvel_init: Unable to open /dev/mem: Permission denied\n"}),
    [](const ::testing::TestParamInfo<ToolCase>& info) { return std::string(info.param.name); });

TEST_F(Cli, GetShowsWhatThePinScriptDrivesAndWhatSetMade) {
    // Each script line is a time, a pin and a level, so both pins are driven high from time 0.
    // GPIO 4 is not in the script and reads high from its power-on pull.
    Outcome r = run(pins("0 17 1\n0 40 1\n"), {"get", "17", "40", "4"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "GPIO17  input               high\n"
              "GPIO40  input               high\n"
              "GPIO 4  input               high\n");
    // One read of each level register, then the function fields.
    const std::vector<Access> log = bus();
    // Reads are logged twice like the doubled writes, so entry 0 is the first copy of the bank 0
    // level read and entry 2 that of bank 1. The order in which the pins were named doesn't
    // matter.
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(log[0].offset, 0x34u);
    EXPECT_EQ(log[2].offset, 0x38u);
}

TEST_F(Cli, PinsShowsTheHeaderPinByPin) {
    Outcome r = run({}, {"pins", "--header", "p1-rev1"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::vector<std::string> l;
    for (std::string s; std::getline(lines, s);) {
        l.push_back(s);
    }
    // One heading plus 26 pins, so from here on l[n] is the line of header pin n.
    ASSERT_EQ(l.size(), 27u);
    EXPECT_EQ(l[0], " PIN  NAME    FUNCTION            LEVEL");
    EXPECT_EQ(l[1], "   1  3.3V");
    EXPECT_EQ(l[3], "   3  GPIO0   input               high");
    EXPECT_EQ(l[13], "  13  GPIO21  input               low");
    EXPECT_EQ(l[26], "  26  GPIO7   input               high");

    // Nothing set here survives, as no --state is given. The following run must show power-on
    // values again.
    r = run({}, {"set", "18", "a5"});  // (each run is a fresh board)
    ASSERT_EQ(r.status, 0);
    r = run({}, {"pins", "--all", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    // rfind with position 0 can match only at the start, which makes this a prefix test that
    // doesn't search the rest of the string.
    EXPECT_EQ(r.out.rfind("{\"gpios\":[{\"gpio\":0,\"function\":\"input\",\"signal\":null,\"level\":1},", 0),
              0u);
    // The closing brackets and newline are part of the pattern, so GPIO 53 has to be the last
    // entry.
    EXPECT_NE(r.out.find("{\"gpio\":53,\"function\":\"input\",\"signal\":null,\"level\":1}]}\n"),
              std::string::npos);
}

// The tool on every board of the revision table: `pins` shows the board's own header (every
// GPIO on a compute module) and `--all` the board's GPIOs, and `get` takes the board's pins and
// no more.
struct BoardCase {
    const char* board;
    const char* header;  // nullptr: no header, every GPIO
    unsigned gpios;
};

TEST_F(Cli, PinsAndPinRangeFollowTheBoard) {
    const BoardCase cases[] = {
        {"a", "p1", 54},   {"b-rev1", "p1-rev1", 54}, {"b-rev2", "p1", 54}, {"a+", "j8", 54},
        {"b+", "j8", 54},  {"zero", "j8", 54},        {"zero-w", "j8", 54}, {"cm1", nullptr, 54},
        {"2b", "j8", 54},  {"2b-1.2", "j8", 54},      {"3b", "j8", 54},     {"3b+", "j8", 54},
        {"3a+", "j8", 54}, {"zero-2-w", "j8", 54},    {"cm3", nullptr, 54}, {"4b", "j8", 58},
        {"400", "j8", 58}, {"cm4", nullptr, 58},
    };
    for (const BoardCase& c : cases) {
        SCOPED_TRACE(c.board);
        Outcome r = run({"--board", c.board}, {"--json", "pins"});
        ASSERT_EQ(r.status, 0) << r.err;
        if (c.header != nullptr) {
            EXPECT_EQ(r.out.rfind(std::string("{\"header\":\"") + c.header + "\"", 0), 0u) << r.out;
        } else {
            EXPECT_EQ(r.out.rfind("{\"gpios\":[", 0), 0u) << r.out;
            const std::string last = "{\"gpio\":" + std::to_string(c.gpios - 1) + ",";
            EXPECT_NE(r.out.find(last), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("{\"gpio\":" + std::to_string(c.gpios) + ","), std::string::npos) << r.out;
        }
        const std::string last = std::to_string(c.gpios - 1);
        r = run({"--board", c.board}, {"get", last});
        EXPECT_EQ(r.status, 0) << r.err;
        r = run({"--board", c.board}, {"get", std::to_string(c.gpios)});
        if (c.gpios < 58) {
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.err,
                      "sorvel: get: pin '" + std::to_string(c.gpios) + "' out of range 0-" + last + "\n");
        }
        r = run({"--board", c.board}, {"--json", "pins", "--all"});
        EXPECT_NE(r.out.find("{\"gpio\":" + last + ","), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("{\"gpio\":" + std::to_string(c.gpios) + ","), std::string::npos) << r.out;
    }
}

// The board as Raspberry Pi OS leaves it: the pins the system uses are in their functions when
// the tool starts (the runner's default), every pin an input on the bare chip (--bare-chip, and
// --bare-metal, which runs no system); taking the SD card's or the wireless module's pin is a
// board diagnostic, taking the console's or the audio jack's is not.
struct BootedPinCase {
    std::vector<std::string> sim_args;
    unsigned gpio;
    const char* function;
};

TEST_F(Cli, TheBoardStartsAsTheSystemLeavesIt) {
    const BootedPinCase cases[] = {
        {{}, 14, "alt0"},  // the serial console (PL011) on a board without Bluetooth
        {{}, 40, "alt0"},
        {{}, 45, "alt0"},  // the audio jack's PWM on the B+
        {{}, 48, "alt0"},
        {{}, 53, "alt0"},  // the SD card
        {{}, 32, "input"},
        {{"--board", "b-rev1"}, 40, "input"},  // no audio jack on the 26-pin boards' PWM pins
        {{"--board", "3b"}, 14, "input"},      // the console moved to the mini UART, off by default
        {{"--board", "3b"}, 32, "alt3"},       // the Bluetooth UART
        {{"--board", "3b"}, 34, "alt3"},       // the Wi-Fi module's SDIO bus
        {{"--board", "3b"}, 41, "alt0"},
        {{"--board", "3b"}, 43, "alt0"},  // the wireless module's clock
        {{"--board", "zero-w"}, 40, "input"},
        {{"--board", "4b"}, 30, "alt3"},
        {{"--board", "4b"}, 48, "input"},  // the Pi 4's SD card has its own controller
        {{"--bare-chip"}, 14, "input"},
        {{"--bare-chip"}, 48, "input"},
        {{"--bare-metal"}, 48, "input"},
        {{"--board", "3b", "--bare-chip"}, 34, "input"},
    };
    for (const BootedPinCase& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.sim_args) + " GPIO " + std::to_string(c.gpio));
        Outcome r = run_booted(c.sim_args, {"--json", "pins", "--all"});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string entry =
            "{\"gpio\":" + std::to_string(c.gpio) + ",\"function\":\"" + c.function + "\"";
        EXPECT_NE(r.out.find(entry), std::string::npos) << r.out;
    }

    const char* kSdCard = "GPIO 48 carries the SD card on a board running Raspberry Pi OS";
    Outcome r = run_booted({}, {"set", "48", "op"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(kSdCard), std::string::npos) << r.err;
    r = run_booted({"--board", "4b"}, {"set", "36", "ip"});
    EXPECT_NE(r.err.find("GPIO 36 carries the Wi-Fi module's SDIO bus"), std::string::npos) << r.err;
    for (const char* pin : {"14", "40"}) {
        r = run_booted({}, {"set", pin, "op"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "") << pin;
    }
    r = run_booted({"--bare-chip"}, {"set", "48", "op"});
    EXPECT_EQ(r.err, "");
}

// On the first Model B the header's I2C is BSC0, which the simulator keeps as plain registers:
// a run that attaches I2C devices there is told that they sit on BSC1.
TEST_F(Cli, FirstModelBSaysItsI2cDevicesAreOnBsc1) {
    const char* kSaid =
        "diagnostic: unmodelled: bsc0 C (+0x000) at 0 ns: the first Model B's header brings out BSC0";
    Outcome r = run({"--board", "b-rev1", "--i2c", "0x50=eeprom"}, {"timer"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(kSaid), std::string::npos) << r.err;
    for (const char* board : {"b-rev2", "b+"}) {
        r = run({"--board", board, "--i2c", "0x50=eeprom"}, {"timer"});
        EXPECT_EQ(r.err, "") << board;
    }
    r = run({"--board", "b-rev1"}, {"timer"});
    EXPECT_EQ(r.err, "");
}

// Header pin names follow the board's header: J8 on the 40-pin boards, P1 on the second revision's
// 26-pin boards; the first revision's P1 (other GPIOs on pins 3, 5, 13) and a compute module (no
// header) are refused with one line and no register access.
struct HeaderNameCase {
    const char* board;
    const char* pin;
    int status;
    const char* out;
    const char* err;
};

TEST_F(Cli, HeaderPinNamesFollowTheBoardsHeader) {
    const HeaderNameCase cases[] = {
        {"b+", "J8-11", 0, "GPIO17  input               low\n", ""},
        {"4b", "j8-40", 0, "GPIO21  input               low\n", ""},
        {"zero-2-w", "J8-3", 0, "GPIO 2  input               high\n", ""},
        {"b-rev2", "P1-13", 0, "GPIO27  input               low\n", ""},
        {"a", "p1-3", 0, "GPIO 2  input               high\n", ""},
        {"b+", "P1-3", 2, "", "sorvel: get: P1 pin names: this board's header is J8 (40 pins)\n"},
        {"b-rev2", "J8-11", 2, "", "sorvel: get: J8 pin names: this board's header is P1 (26 pins)\n"},
        {"b-rev1", "P1-3", 2, "",
         "sorvel: get: P1 pin names: this board is the first revision's, whose P1 differs on pins 3, 5 and "
         "13 "
         "(give GPIO numbers)\n"},
        {"cm4", "J8-11", 2, "",
         "sorvel: get: J8 pin names: this board has no header of its own (give GPIO numbers)\n"},
    };
    for (const HeaderNameCase& c : cases) {
        SCOPED_TRACE(std::string(c.board) + " " + c.pin);
        const Outcome r = run({"--board", c.board}, {"get", c.pin});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        const Outcome by_gpio = run({"--board", c.board}, {"get", "17"});
        EXPECT_EQ(by_gpio.status, 0) << by_gpio.err;
    }
    // set by header name drives the same GPIO as by number.
    const Outcome r = run({}, {"set", "J8-11", "op", "dh"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(raw_bus_log().find("GPSET0     W 0x00020000"), std::string::npos) << raw_bus_log();
}

// The pulls persist between runs on every kind of pull control: the Pi 4's own pull registers
// as on the first generation's GPPUD sequence. GPIO 22 is pulled down at power-on.
TEST_F(Cli, PullsPersistOnEveryBoardKind) {
    for (const char* board : {"b+", "3b", "4b"}) {
        SCOPED_TRACE(board);
        const std::string state = temp_path(std::string("pulls-") + board + ".state");
        std::remove(state.c_str());
        Outcome r = run({"--board", board, "--state", state}, {"set", "22", "ip", "pu"});
        ASSERT_EQ(r.status, 0) << r.err;
        r = run({"--board", board, "--state", state}, {"--json", "get", "22"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "") << "the load writes no register the board does not have";
        EXPECT_NE(r.out.find("\"level\":1"), std::string::npos) << r.out;
        std::remove(state.c_str());
    }
}

// --speed divides the board's core clock: 1 MHz is divider 250 at 250 MHz, 400 at 400 MHz, 500 at
// 500 MHz.
TEST_F(Cli, SpiSpeedFollowsTheCoreClock) {
    const std::pair<const char*, unsigned> cases[] = {{"b+", 250}, {"zero", 400}, {"3b", 400}, {"4b", 500}};
    for (const auto& [board, divider] : cases) {
        const Outcome r = run({"--board", board}, {"--json", "spi", "--speed", "1000000", "0x01"});
        ASSERT_EQ(r.status, 0) << board << ": " << r.err;
        EXPECT_NE(r.out.find("\"divider\":" + std::to_string(divider) + ","), std::string::npos)
            << board << r.out;
    }
}

TEST_F(Cli, PinsJsonGivesEverySupplyAndGpioPin) {
    const Outcome r = run({}, {"--json", "pins"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Without --header the tool picks j8. A supply pin keeps the same keys as a GPIO pin, with
    // null in those that don't apply, so a reader of the JSON can rely on their presence.
    EXPECT_EQ(r.out.rfind(
                  "{\"header\":\"j8\",\"pins\":[{\"pin\":1,\"name\":\"3.3V\",\"gpio\":null,\"function\":null,"
                  "\"signal\":null,\"level\":null},",
                  0),
              0u);
    EXPECT_NE(
        r.out.find(
            "{\"pin\":3,\"name\":\"GPIO2\",\"gpio\":2,\"function\":\"input\",\"signal\":null,\"level\":1}"),
        std::string::npos);
    EXPECT_NE(r.out.find("{\"pin\":40,\"name\":\"GPIO21\",\"gpio\":21,"), std::string::npos);
}

// ---- wait ---------------------------------------------------------------------------------------

struct Edge {
    // The time the tool printed, in microseconds, where the bus log uses nanoseconds.
    std::uint64_t us;
    // The remainder of the line with its inner spacing, such as "GPIO17  rising".
    std::string rest;
};

// Reads the plain-text output of wait. Lines that don't begin with a time in us are skipped, so
// JSON output gives an empty list, and callers check the size before they index.
std::vector<Edge> edges(const std::string& out) {
    std::vector<Edge> v;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        unsigned long long us = 0;
        char rest[64] = {};
        // The width 63 leaves room for the terminator in rest[64]. The set [^\n] keeps spaces,
        // where %s would stop after the pin name.
        if (std::sscanf(line.c_str(), " %llu us  %63[^\n]", &us, rest) == 2) {
            v.push_back({us, rest});
        }
    }
    return v;
}

TEST_F(Cli, WaitPrintsEachEdgeWithTheTimerTime) {
    const Outcome r = run(pins("5ms 17 1\n12ms 17 0\n20ms 17 1\n"), {"wait", "17", "--count", "3"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<Edge> e = edges(r.out);
    ASSERT_EQ(e.size(), 3u) << r.out;
    // The script's 5, 12 and 20 ms in microseconds, the unit that wait prints.
    const std::uint64_t at[3] = {5000, 12000, 20000};
    const char* what[3] = {"GPIO17  rising", "GPIO17  falling", "GPIO17  rising"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(e[i].rest, what[i]);
        // An edge can't be reported before the script makes it. The upper bound allows one 1000 us
        // poll plus 100 us of slack, so the edge at 5000 must be reported before 6100.
        EXPECT_GE(e[i].us, at[i]);
        EXPECT_LT(e[i].us, at[i] + 1100) << "seen within one poll interval";
    }
}

TEST_F(Cli, WaitFiltersEdgesAndWatchesBothBanks) {
    // Five edges, three of them rising: at 2, 4 and 10 ms. The falling ones at 6 and 8 ms must be
    // neither printed nor counted, or --count 3 would end the run before the last rise.
    const Outcome r = run(pins("2ms 40 1\n4ms 17 1\n6ms 40 0\n8ms 17 0\n10ms 40 1\n"),
                          {"wait", "17,40", "rising", "--count", "3", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream in(r.out);
    std::vector<std::string> lines;
    for (std::string s; std::getline(in, s);) {
        // Cuts off the time, which depends on when the poll happened. If a line has no "gpio" key,
        // find gives npos and substr throws, which fails the test.
        lines.push_back(s.substr(s.find(",\"gpio\"")));
    }
    EXPECT_EQ(lines, (std::vector<std::string>{",\"gpio\":40,\"edge\":\"rising\",\"level\":1}",
                                               ",\"gpio\":17,\"edge\":\"rising\",\"level\":1}",
                                               ",\"gpio\":40,\"edge\":\"rising\",\"level\":1}"}));
}

// Polling only: no write to the GPIO block at all (so no event-detect enable), and the level
// reads one poll interval apart, with a sleep between them.
TEST_F(Cli, WaitPollsLevelsAndSleepsBetweenPolls) {
    const Outcome r = run(pins("10ms 22 1\n"), {"wait", "22", "falling", "--timeout", "30ms", "--poll"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("sorvel: wait: timeout after ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(" us, 0 of 1 edges seen\n"), std::string::npos) << r.err;
    std::vector<std::uint64_t> polls;
    for (const Access& a : bus()) {
        EXPECT_FALSE(a.block == "gpio" && a.dir == 'W') << "write to gpio +" << a.offset;
        EXPECT_FALSE(a.block == "gpio" && a.offset == 0x38) << "bank 1 read though no pin is there";
        if (a.block == "gpio" && a.offset == 0x34) {
            polls.push_back(a.ns);
        }
    }
    ASSERT_GE(polls.size(), 20u);
    EXPECT_LE(polls.size(), 2u * 32u);  // 30 ms at 1 ms per poll, two loads per read
    for (std::size_t i = 2; i < polls.size(); i += 2) {
        EXPECT_GE(polls[i] - polls[i - 2], 1000000u) << "poll " << i / 2;
    }
}

TEST_F(Cli, WaitWithoutACountEndsWellAtTheTimeout) {
    const Outcome r = run(pins("3ms 5 0\n"), {"wait", "5", "--count", "0", "--timeout", "10ms", "--poll"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(edges(r.out).size(), 1u);
    EXPECT_EQ(edges(r.out)[0].rest, "GPIO 5  falling");
}

// ---- edges from the kernel: wait and monitor on the simulated GPIO character device --------------

// The pulse that the 1 ms poll loses: seen, with the kernel's stamps 200 us apart.
TEST_F(Cli, WaitSeesA200usPulseFromTheKernel) {
    const Outcome r = run(pins("5ms 17 1\n5200us 17 0\n"), {"wait", "17", "--count", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<Edge> e = edges(r.out);
    ASSERT_EQ(e.size(), 2u) << r.out;
    EXPECT_EQ(e[0].rest, "GPIO17  rising");
    EXPECT_EQ(e[1].rest, "GPIO17  falling");
    EXPECT_EQ(e[0].us, 5000u);
    EXPECT_EQ(e[1].us, 5200u);
    for (const Access& a : bus()) {
        EXPECT_FALSE(a.block == "gpio" && a.offset == 0x34) << "no level poll";
    }
}

TEST_F(Cli, WaitFromTheKernelEndsAtTheTimeout) {
    const Outcome none = run(pins("3ms 5 0\n"), {"wait", "5", "--count", "0", "--timeout", "10ms"});
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.err, "");
    ASSERT_EQ(edges(none.out).size(), 1u);
    const Outcome short_of = run(pins("3ms 5 0\n"), {"wait", "5", "--count", "2", "--timeout", "10ms"});
    EXPECT_EQ(short_of.status, 1);
    EXPECT_EQ(short_of.err.rfind("sorvel: wait: timeout after ", 0), 0u) << short_of.err;
    EXPECT_NE(short_of.err.find(" us, 1 of 2 edges seen\n"), std::string::npos) << short_of.err;
}

TEST_F(Cli, MonitorPrintsEveryEdgeWithStampAndSequence) {
    const Outcome r = run(pins("1ms 17 1\n1200us 17 0\n2ms 22 1\n"), {"monitor", "17,22", "--count", "3"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "         0.001000000  GPIO17  rising   seq 1\n"
              "         0.001200000  GPIO17  falling  seq 2\n"
              "         0.002000000  GPIO22  rising   seq 3\n");
    const Outcome j = run(pins("1ms 17 1\n"), {"monitor", "17", "rising", "--count", "1", "--json"});
    ASSERT_EQ(j.status, 0) << j.err;
    EXPECT_EQ(j.out,
              "{\"timestamp_ns\":1000000,\"gpio\":17,\"edge\":\"rising\",\"seqno\":1,\"line_seqno\":1,"
              "\"lost\":0}\n");
}

TEST_F(Cli, MonitorEndsAtItsTimeoutAndSaysWhenALineIsTaken) {
    const Outcome r = run(pins("1ms 17 1\n"), {"monitor", "17", "--timeout", "5ms"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("GPIO17  rising"), std::string::npos) << r.out;
    const Outcome busy = run({}, {"monitor", "47", "--count", "1"});  // the status LED, the kernel's
    EXPECT_EQ(busy.status, 1);
    EXPECT_EQ(busy.err.rfind("sorvel: monitor: GPIO 47 is in use", 0), 0u) << busy.err;
}

// A kernel before Linux 5.10 has no uAPI v2: monitor says so in one line; wait says so and polls
// the level instead; the GPIO commands, which need no events, go on working.
TEST_F(Cli, EdgeCommandsNameAKernelWithoutUapiV2) {
    const std::string why =
        "/dev/gpiochip0 does not answer the GPIO uAPI v2 (the kernel is older than Linux 5.10)";
    std::vector<std::string> old = pins("1ms 17 1\n");
    old.insert(old.end(), {"--gpio-uapi", "1"});
    const Outcome monitor = run(old, {"monitor", "17", "--timeout", "5ms"});
    EXPECT_EQ(monitor.status, 1);
    EXPECT_EQ(monitor.out, "");
    EXPECT_EQ(monitor.err, "sorvel: monitor: " + why + "\n");
    const Outcome wait = run(old, {"wait", "17", "rising", "--timeout", "5ms"});
    EXPECT_EQ(wait.status, 0) << wait.err;
    EXPECT_EQ(wait.err,
              "sorvel: wait: " + why + "; polling the levels every 1 ms instead (shorter pulses are lost)\n");
    const Outcome get = run({"--gpio-uapi", "1"}, {"get", "17"});
    EXPECT_EQ(get.status, 0) << get.err;
}

#ifdef SORVEL_SIM_PRELOAD  // the staged copies: the runner and its preload from the build tree
// An ordinary user (uid 65534) gets GPIO through /dev/gpiomem and the edges through the chip: no
// root for get, set and wait. The build tree may not be reachable by that user: staged copies.
TEST_F(Cli, GpioCommandsWorkWithoutRoot) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "changing to uid 65534 needs root";
    }
    constexpr int kNobody = 65534;
    sorvel_test::Stage stage;
    const std::string runner = stage.add(SORVEL_SIM_RUNNER, "bin/sorvel-sim");
    stage.add(SORVEL_SIM_PRELOAD, std::string("bin/") + SORVEL_SIM_PRELOAD_RELATIVE);
    const std::string tool = stage.add(SORVEL_CLI, "bin/sorvel");
    stage.add(SORVEL_SHARED_LIBRARY, std::string("lib/") + SORVEL_SHARED_SONAME);
    const std::string script = stage.dir() + "/press.pins";
    std::ofstream(script) << "1ms 17 1\n1200us 17 0\n";
    chmod(script.c_str(), 0644);
    setenv("LD_LIBRARY_PATH", (stage.dir() + "/lib").c_str(), 1);
    const auto as_nobody = [&](std::vector<std::string> args) {
        args.insert(args.begin(), tool);
        args.insert(args.begin(), {runner, "--pins", script});
        return sorvel_sim::testing::run_process(std::move(args), kNobody);
    };
    const Outcome set = as_nobody({"set", "18", "op", "dh"});
    const Outcome get = as_nobody({"get", "17", "4"});
    const Outcome wait = as_nobody({"wait", "17", "--count", "2"});
    const Outcome timer = as_nobody({"timer"});
    unsetenv("LD_LIBRARY_PATH");
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(get.status, 0) << get.err;
    EXPECT_EQ(get.out, "GPIO17  input               low\nGPIO 4  input               high\n");
    EXPECT_EQ(wait.status, 0) << wait.err;
    EXPECT_EQ(wait.err, "");
    EXPECT_EQ(edges(wait.out).size(), 2u) << wait.out;
    EXPECT_EQ(timer.status, 1) << "the system timer needs /dev/mem: root";
    EXPECT_NE(timer.err.find("/dev/mem"), std::string::npos) << timer.err;
}
#endif

// ---- PWM and the timer -------------------------------------------------------------------------

TEST_F(Cli, PwmSetsClockRangeDataModeAndThePinFunction) {
    const Outcome r =
        run({}, {"pwm", "0", "--divisor", "16", "--range", "1024", "--data", "256", "--pin", "18"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "pwm 0: markspace, on, divisor 16, range 1024, data 256, GPIO18 in ALT5\n");
    // The first write selects the source without the enable bit. The second repeats it with bit 4
    // (0x10) added, so the clock isn't started in the same write that configures it.
    EXPECT_EQ(writes("clk", 0xA0), twice({0x5A000001, 0x5A000011}));
    // The integer divisor starts at bit 12: 16 << 12 = 0x10000, below the same 0x5A top byte as in
    // the control writes.
    EXPECT_EQ(writes("clk", 0xA4), twice({0x5A010000}));
    // The PWM registers are expected once each, so these three checks go without twice().
    EXPECT_EQ(writes("pwm", 0x10), std::vector<std::uint32_t>{1024});
    EXPECT_EQ(writes("pwm", 0x14), std::vector<std::uint32_t>{256});
    // Bit 0 enables channel 0 and bit 7 selects mark-space mode: 0x01 | 0x80 = 0x81.
    EXPECT_EQ(writes("pwm", 0x00), std::vector<std::uint32_t>{0x81});
    // GPIO 18 is field 8 of GPFSEL1, from bit 24, and ALT5 is field value 2: 2 << 24 = 0x02000000.
    EXPECT_EQ(writes("gpio", 0x04), twice({0x02000000}));
}

// --freq and --duty: the divisor and range from the board's oscillator (19.2 MHz; 54 MHz on the Pi 4),
// a line with the frequency reached; a frequency no divisor and range give is one line and no access.
TEST_F(Cli, PwmByFrequencyAndDutyFollowsTheBoardsOscillator) {
    Outcome r = run({}, {"pwm", "0", "--freq", "1kHz", "--duty", "25%", "--pin", "18"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "pwm 0: markspace, on, divisor 1, range 19200, data 4800, GPIO18 in ALT5\n"
              "pwm 0: 1000 Hz reached (1000 Hz asked), duty 4800/19200\n");
    EXPECT_EQ(writes("clk", 0xA4), twice({0x5A001000}));
    EXPECT_EQ(writes("pwm", 0x10), std::vector<std::uint32_t>{19200});
    EXPECT_EQ(writes("pwm", 0x14), std::vector<std::uint32_t>{4800});

    r = run({"--board", "4b"}, {"pwm", "1", "--freq", "1kHz", "--duty", "25%"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "pwm 1: markspace, on, divisor 1, range 54000, data 13500\n"
              "pwm 1: 1000 Hz reached (1000 Hz asked), duty 13500/54000\n");
    EXPECT_EQ(writes("pwm", 0x20), std::vector<std::uint32_t>{54000});
    EXPECT_EQ(writes("pwm", 0x24), std::vector<std::uint32_t>{13500});

    r = run({}, {"pwm", "0", "--freq", "7MHz"});  // 19.2 MHz / 3: the nearest range
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "pwm 0: markspace, on, divisor 1, range 3\n"
              "pwm 0: 6400000 Hz reached (7000000 Hz asked)\n");

    r = run({}, {"pwm", "0", "--freq", "10MHz", "--duty", "50%"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(
        r.err,
        "sorvel: pwm: --freq 10000000 Hz cannot be reached from the 19200000 Hz oscillator (0.001 Hz to "
        "9600000 Hz)\n");
    EXPECT_TRUE(writes("pwm", 0x10).empty());
    EXPECT_TRUE(writes("clk", 0xA4).empty());
}

TEST_F(Cli, PwmBalancedOffTouchesOnlyTheControlRegister) {
    // No divisor, range, data or pin is given. Each must come out as null in the JSON and leave
    // its register unwritten.
    const Outcome r = run({}, {"pwm", "1", "--mode", "balanced", "--off", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "{\"channel\":1,\"mode\":\"balanced\",\"enabled\":false,\"divisor\":null,\"range\":null,"
              "\"data\":null,"
              "\"pin\":null}\n");
    std::vector<std::string> written;
    for (const Access& a : bus()) {
        if (a.dir == 'W') {
            written.push_back(a.block + "+" + std::to_string(a.offset) + "=" + std::to_string(a.value));
        }
    }
    // Balanced mode and off are both zero bits, so the control value is 0. The write still has to
    // happen, since it is what switches a running channel off.
    EXPECT_EQ(written, std::vector<std::string>{"pwm+0=0"});
}

TEST_F(Cli, TimerPrintsTheCount) {
    Outcome r = run({}, {"timer"});
    ASSERT_EQ(r.status, 0) << r.err;
    unsigned long long t = 0;
    char end = 0;
    // A result of 2 means that a number was read and a character followed it. That character must
    // be the newline, so a unit after the number would be caught.
    EXPECT_EQ(std::sscanf(r.out.c_str(), "%llu%c", &t, &end), 2) << r.out;
    EXPECT_EQ(end, '\n');
    const std::vector<Access> log = bus();
    // Exactly four entries, so a further read of either word would fail here.
    ASSERT_EQ(log.size(), 4u);  // high word, then low word, each read twice
    EXPECT_EQ(log[0].offset, 0x08u);
    EXPECT_EQ(log[2].offset, 0x04u);
    // Comparing with the low word alone works because the board has just started and the high word
    // is 0. It stays 0 for 2^32 us, about 71 minutes of simulated time.
    EXPECT_EQ(t, log[2].value);
    r = run({"--pins", "/dev/null"}, {"timer", "--json"});
    EXPECT_EQ(r.out.rfind("{\"timer_us\":", 0), 0u) << r.out;
}

// ---- sessions: --state carries the board from one run to the next -----------------------------

// Each run of the tool is a process of its own; with --state the simulated board keeps what the
// last run left, as a real board does between two commands. Without it every run starts at
// power-on (the control column).
class CliSession : public Cli {
  protected:
    // This override replaces the one in Cli, so it has to call it explicitly, or the bus log and
    // pin script would be left behind.
    void TearDown() override {
        std::remove(state_path_.c_str());
        Cli::TearDown();
    }
    // Takes the runner's options by value because --state is put in front of them. run() deletes
    // the old bus log but leaves the state file alone, and that file is what links the runs of one
    // test.
    Outcome in_session(std::vector<std::string> sim, const std::vector<std::string>& tool) {
        sim.insert(sim.begin(), {"--state", state_path_});
        return run(sim, tool);
    }
    [[nodiscard]] std::string state_text() const { return read_file(state_path_); }
    // The next in_session() then starts at power-on, as the first one in a test does.
    void forget_state() { std::remove(state_path_.c_str()); }

  private:
    std::string state_path_ = temp_path("board.state");
};

// The later command is run both with and without the session. The two expected outputs must
// differ, or the case would pass even if nothing had been saved.
struct SessionCase {
    const char* name;
    std::vector<std::string> first;  // the tool's arguments in the first run
    std::vector<std::string> then;   // and in each later run
    const char* fresh;               // `then` on a board at power-on
    const char* kept;                // `then` after `first` in the same session
};

void PrintTo(const SessionCase& c, std::ostream* os) { *os << c.name; }

class CliSessionCase : public CliSession, public ::testing::WithParamInterface<SessionCase> {};

TEST_P(CliSessionCase, TheNextRunSeesWhatTheLastLeft) {
    const SessionCase& c = GetParam();
    Outcome r = run({}, c.then);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.fresh) << "without --state";

    r = in_session({}, c.first);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(state_text().rfind("sorvel-sim state 2\n", 0), 0u) << state_text();
    // Twice: a run that only reads saves the board as it found it.
    for (int i = 0; i < 2; ++i) {
        r = in_session({}, c.then);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, c.kept) << "run " << i + 2;
    }
    // The state comes from the file, not from the run: the registers it set are never written by
    // the later runs, whose bus log holds reads only.
    for (const Access& a : bus()) {
        EXPECT_EQ(a.dir, 'R') << a.block << " +" << a.offset;
    }
}

// The load replays the pull sequence at time 0; the next run's first pull change, made with the
// library's 150-cycle waits, is no timing fault (it used to be timed against the replay).
TEST_F(CliSession, APullChangeAfterALoadIsNoTimingFault) {
    Outcome r = in_session({}, {"set", "22", "pu"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const char* pull : {"pd", "pu"}) {
        r = in_session({}, {"set", "22", pull});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "") << pull;
    }
    r = in_session({}, {"get", "22"});
    EXPECT_EQ(r.out, "GPIO22  input               high\n") << r.err;
}

// OutputLowAfterHigh ends with dl, so its level equals the power-on level and only the function
// shows that state was kept. Its pins are given as 27, 22 and must be printed in that order, not
// sorted.
INSTANTIATE_TEST_SUITE_P(
    State, CliSessionCase,
    ::testing::Values(SessionCase{"OutputHigh",
                                  {"set", "17", "op", "dh"},
                                  {"get", "17"},
                                  "GPIO17  input               low\n",
                                  "GPIO17  output              high\n"},
                      SessionCase{
                          "OutputLowAfterHigh",
                          {"set", "27,22", "dh", "op", "dl"},
                          {"get", "27", "22", "--json"},
                          "{\"gpios\":[{\"gpio\":27,\"function\":\"input\",\"signal\":null,\"level\":0},"
                          "{\"gpio\":22,\"function\":\"input\",\"signal\":null,\"level\":0}]}\n",
                          "{\"gpios\":[{\"gpio\":27,\"function\":\"output\",\"signal\":null,\"level\":0},"
                          "{\"gpio\":22,\"function\":\"output\",\"signal\":null,\"level\":0}]}\n"},
                      // GPIO 17 is pulled down and GPIO 4 and 46 up at power-on: the saved pulls show as the
                      // levels of the inputs.
                      SessionCase{"Pulls",
                                  {"set", "17", "pu"},
                                  {"get", "17"},
                                  "GPIO17  input               low\n",
                                  "GPIO17  input               high\n"},
                      SessionCase{"PullDownOnABank1Pin",
                                  {"set", "4,46", "pd"},
                                  {"get", "4", "46"},
                                  "GPIO 4  input               high\nGPIO46  input               high\n",
                                  "GPIO 4  input               low\nGPIO46  input               low\n"},
                      SessionCase{"Function",
                                  {"set", "18", "a5"},
                                  {"get", "18"},
                                  "GPIO18  input               low\n",
                                  "GPIO18  ALT5 PWM0           low\n"},
                      SessionCase{"SpiFunction",
                                  {"set", "10", "a0"},
                                  {"get", "10"},
                                  "GPIO10  input               low\n",
                                  "GPIO10  ALT0 SPI0_MOSI      low\n"}),
    [](const ::testing::TestParamInfo<SessionCase>& info) { return std::string(info.param.name); });

// An I2C EEPROM written in one run holds its bytes in the next (the state file carries its
// contents), read back the two ways the tool reads: a register read and a combined transfer.
TEST_F(CliSession, I2cEepromWrittenInOneRunReadsBackInTheNext) {
    struct Case {
        const char* chip;
        std::vector<std::string> write;
        std::vector<std::string> read;
        // Compared with every FIFO write of the read run, so a stray data byte would be noticed.
        std::vector<std::uint32_t> address;  // what the read puts into the FIFO
        const char* bytes;
    };
    // The chips differ in address width, which shifts the meaning of the bytes given to set. With
    // one address byte, 0x10 is the address and three data bytes follow. With two, 0x01 and 0x23
    // form the address 0x0123, leaving 0x5a and 0xa5 as data.
    const Case cases[] = {
        // One address byte: REG is the address.
        {"0x50=eeprom24c02",
         {"i2c", "set", "0x50", "0x10", "0xab", "0xcd", "0x01"},
         {"i2c", "get", "0x50", "0x10", "3"},
         {0x10},
         "0xab 0xcd 0x01\n"},
        // Two address bytes: REG is the high byte, the first BYTE the low one.
        {"0x50=eeprom",
         {"i2c", "set", "0x50", "0x01", "0x23", "0x5a", "0xa5"},
         {"i2c", "transfer", "0x50", "w:0x01,0x23", "r:2"},
         {0x01, 0x23},
         "0x5a 0xa5\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chip);
        Outcome r = in_session({"--i2c", c.chip}, c.write);
        ASSERT_EQ(r.status, 0) << r.err;
        // The leading newline ties the match to the start of a line after the first one.
        EXPECT_NE(state_text().find("\nmemory i2c "), std::string::npos) << state_text();

        r = in_session({"--i2c", c.chip}, c.read);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.bytes);
        EXPECT_EQ(writes("bsc1", 0x10), c.address) << "the second run writes the address, no data";

        // The same read on a fresh chip gives its blank contents.
        r = run({"--i2c", c.chip}, c.read);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.find("0xab"), std::string::npos);
        EXPECT_EQ(r.out.find("0x5a"), std::string::npos);
        // The two cases read three bytes and two bytes. Checking the first two blank bytes as a
        // prefix fits both.
        EXPECT_EQ(r.out.rfind("0xff 0xff", 0), 0u) << r.out;
        // Both chips sit at address 0x50, so the second case must not start from the state of the
        // first.
        forget_state();
    }
}

// ---- bad input ------------------------------------------------------------------------------------

struct BadCase {
    std::vector<std::string> args;
    const char* err;
};

// The cases have no names, so a failure shows the arguments instead. An empty list prints nothing.
void PrintTo(const BadCase& c, std::ostream* os) {
    for (const std::string& a : c.args) {
        *os << a << " ";
    }
}

class CliBadInput : public Cli, public ::testing::WithParamInterface<BadCase> {};

TEST_P(CliBadInput, OneLineStatusTwoAndNoRegisterAccess) {
    const BadCase& c = GetParam();
    // Slaves are attached on both buses, so a command that slipped past the argument checks would
    // have something to talk to and would show up in the log.
    const Outcome r = run({"--i2c", "0x48=sensor", "--spi", "0=loopback"}, c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    // Checks the unparsed text, so even a line in an unexpected format counts as an access.
    EXPECT_EQ(raw_bus_log(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Lines, CliBadInput,
    ::testing::Values(
        BadCase{{"set", "17", "op", "dh", "xx"},
                "sorvel: set: unknown word 'xx' (ip, op, a0-a5, pu, pd, pn, dh, dl)\n"},
        BadCase{{"set", "17,60", "op"}, "sorvel: set: pin '60' out of range 0-57\n"},
        // 54-57 exist on the Pi 4 only: the board (here the default B+) decides.
        BadCase{{"set", "17,55", "op"}, "sorvel: set: pin '55' out of range 0-53\n"},
        BadCase{{"set", "4", "pu", "dh", "op", "17"},
                "sorvel: set: pin '17' after the words (pins come first)\n"},
        BadCase{{"get", "54"}, "sorvel: get: pin '54' out of range 0-53\n"},
        BadCase{{"get", "1x"}, "sorvel: get: pin '1x' is not a number\n"},
        BadCase{{"wait", "17", "sideways"},
                "sorvel: wait: unknown edge 'sideways' (rising, falling, both)\n"},
        BadCase{{"spi", "1", "0x100"}, "sorvel: spi: byte '0x100' out of range 0-255\n"},
        BadCase{{"spi", "--mode", "5", "1"}, "sorvel: spi: --mode '5' out of range 0-3\n"},
        BadCase{{"i2c", "get", "0x78", "0"}, "sorvel: i2c get: address '0x78' out of range 0x03-0x77\n"},
        BadCase{{"i2c", "set", "0x48", "0", "1", "256"}, "sorvel: i2c set: byte '256' out of range 0-255\n"},
        BadCase{{"i2c", "transfer", "0x48", "w:1,2,x"}, "sorvel: i2c transfer: byte 'x' is not a number\n"},
        BadCase{{"i2c", "scan", "--baud", "10"}, "sorvel: i2c: --baud '10' out of range 3815-1000000\n"},
        BadCase{{"pwm", "0", "--range", "1024", "--pin", "13"},
                "sorvel: pwm: --pin '13' is a pin of channel 1 (channel 0: 12, 18, 40)\n"},
        BadCase{{"pwm", "0", "--divisor", "5000"}, "sorvel: pwm: --divisor '5000' out of range 1-4095\n"},
        BadCase{{"timer", "--fast"}, "sorvel: timer: unknown option '--fast'\n"},
        BadCase{{"frob"}, "sorvel: unknown command 'frob' (see sorvel --help)\n"},
        BadCase{{"get", "0x11"},
                "sorvel: get: pin '0x11' is not a GPIO number (GPIO numbers are decimal, 0-53)\n"},
        BadCase{{"set", "17", "op", "op"}, "sorvel: set: 'op' given twice\n"},
        BadCase{{"set", "J8-1", "op"}, "sorvel: set: J8-1 is a 3.3V pin, not a GPIO\n"},
        BadCase{{"set", "P1-11", "op"}, "sorvel: set: P1 pin names: this board's header is J8 (40 pins)\n"},
        BadCase{
            {"set", "17", "1"},
            "sorvel: set: nothing to set: '1' is read as GPIO 1; for a level give dh (high) or dl (low)\n"},
        BadCase{{"pwm", "0", "--pin", "P1-12"},
                "sorvel: pwm: P1 pin names: this board's header is J8 (40 pins)\n"},
        BadCase{{"set", "17", "pu", "pd"}, "sorvel: set: 'pd' after 'pu': one pull per set (pu, pd or pn)\n"},
        BadCase{{"set", "17", "pd", "dh", "op", "pn"},
                "sorvel: set: 'pn' after 'pd': one pull per set (pu, pd or pn)\n"},
        BadCase{{"spi", "--mode", "0", "--mode", "3", "1"}, "sorvel: spi: --mode given twice\n"},
        BadCase{{"pwm", "0", "--range", "100", "--range", "200"}, "sorvel: pwm: --range given twice\n"},
        BadCase{{"--json", "timer", "--json"}, "sorvel: --json given twice (see sorvel --help)\n"},
        BadCase{{"--version", "extra"}, "sorvel: --version takes no arguments: unexpected 'extra'\n"},
        BadCase{{}, "sorvel: no command given (see sorvel --help)\n"}),
    [](const ::testing::TestParamInfo<BadCase>& info) { return "case" + std::to_string(info.index); });

TEST_F(Cli, HelpAndVersionTouchNothing) {
    struct Case {
        std::vector<std::string> args;
        const char* starts;
    };
    // "set 17 op --help" is a complete command with --help added, and it must print the usage
    // without touching the pin. The version macro has to be a string literal, since it is joined
    // to its neighbours at compile time.
    const Case cases[] = {{{"--help"}, "usage: sorvel [--json] COMMAND"},
                          {{"--version"}, "sorvel " SORVEL_CLI_VERSION "\n"},
                          {{"set", "17", "op", "--help"}, "usage: sorvel set PIN... WORD..."},
                          {{"i2c", "--help"}, "usage: sorvel i2c scan"},
                          {{"help", "spi"}, "usage: sorvel spi"}};
    for (const Case& c : cases) {
        const Outcome r = run({}, c.args);
        EXPECT_EQ(r.status, 0) << c.args[0];
        // Only the beginning is compared, so the rest of a help text can change without touching
        // this test. The version entry includes the newline, which fixes its whole first line.
        EXPECT_EQ(r.out.rfind(c.starts, 0), 0u) << r.out;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(raw_bus_log(), "") << c.args[0];
    }
}

}  // namespace
