// SPDX-License-Identifier: MIT
// The project's test program, unmodified, under the sorvel-sim runner: silent success, the
// injected faults as sorvel_init reports them, and no faked user id.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_process.hpp"
#include "support/stage.hpp"

namespace {

using sorvel_sim::testing::Outcome;

// Runs the runner with `args`; with `as_uid` >= 0 the child first drops to that user and group.
Outcome run(std::vector<std::string> args, int as_uid = -1, const std::string& runner = SORVEL_SIM_RUNNER) {
    // The runner's path becomes the first element, as the program to start. The vector is taken by
    // value, so the insertion leaves the caller's list as it was.
    args.insert(args.begin(), runner);
    return sorvel_sim::testing::run_process(std::move(args), as_uid);
}

// Fixture for tests that start the project's test program. A skip in SetUp keeps the test body
// from running, so an ordinary user's test run shows these as skipped, not failed.
class RunnerAsRoot : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "sorvel-test refuses to run unless the effective user is root";
        // Under fakeroot geteuid() reports 0 without real root rights, so the check above does not
        // catch it; the variable fakeroot sets does.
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

// The unchanged test program on every board of the revision table (and by today's names).
TEST_F(RunnerAsRoot, TestProgramSucceedsOnEveryBoard) {
    for (const char* board :
         {"a",   "b-rev1", "b-rev2",   "a+",  "b+", "zero", "zero-w", "cm1",  "2b",   "2b-1.2", "3b",
          "3b+", "3a+",    "zero-2-w", "cm3", "4b", "400",  "cm4",    "rev1", "rev2", "40-pin"}) {
        Outcome r = run({"--board", board, SORVEL_TEST_PROGRAM});
        EXPECT_EQ(r.status, 0) << board << ": " << r.err;
        // Joining both streams lets one comparison demand that each is empty.
        EXPECT_EQ(r.out + r.err, "") << board;
    }
}

TEST_F(RunnerAsRoot, FakesNoUserIdTheTestProgramStillRefusesAnOrdinaryUser) {
    constexpr int kNobody = 65534;
    // The ordinary user may not reach the build tree (in a root user's home, say): the runner, its
    // preload, the program and its library run from copies every user can read, laid out as
    // installed (the runner finds its preload relative to itself).
#ifdef SORVEL_SIM_PRELOAD
    sorvel_test::Stage stage;
    // Stage::add's result is the path used from here on: the copy has to be started, not the
    // original, or the ordinary user may fail to reach it.
    const std::string runner = stage.add(SORVEL_SIM_RUNNER, "bin/sorvel-sim");
    stage.add(SORVEL_SIM_PRELOAD, std::string("bin/") + SORVEL_SIM_PRELOAD_RELATIVE);
    const std::string program = stage.add(SORVEL_TEST_PROGRAM, "bin/sorvel-test");
    // The copy is named by the soname because that is the name the dynamic loader looks for in
    // LD_LIBRARY_PATH.
    stage.add(SORVEL_SHARED_LIBRARY, std::string("lib/") + SORVEL_SHARED_SONAME);
    // Set in this test process and inherited by the child, then removed right after the run so
    // that later tests do not pick up the staged library.
    setenv("LD_LIBRARY_PATH", (stage.dir() + "/lib").c_str(), 1);
    Outcome r = run({program}, kNobody, runner);
    unsetenv("LD_LIBRARY_PATH");
#else
    Outcome r = run({SORVEL_TEST_PROGRAM}, kNobody);  // an installed sorvel: every user reaches it
#endif
    // The refusal has to come from the test program itself: had the runner faked a root id, the
    // program would have gone on and ended with status 0.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "****You need to be root to properly run this test program\n");
}

// One injected fault and the complete standard error it must lead to. The options need at least
// two elements, since the loop names the case by the first two.
struct FaultCase {
    std::vector<std::string> options;
    std::string message;
};

TEST_F(RunnerAsRoot, TestProgramRunsOnAnotherFirstGenerationTree) {
    // Differs from the refused tree in the fault cases only in the physical address: 0x20000000 is
    // one of the three the library accepts, 0x40000000 is not.
    Outcome r = run({"--soc-ranges", "0x7e000000,0x20000000,0x01000000", SORVEL_TEST_PROGRAM});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

TEST_F(RunnerAsRoot, TestProgramReportsInjectedFaults) {
    // The error may be left out, named or given as a number. Without one, --fail-mmap yields EPERM
    // ("Operation not permitted"); "2" is ENOENT, hence "No such file or directory".
    const FaultCase cases[] = {
        {{"--fail-mmap", "spi0"}, "sorvel_init: spi0 mmap failed: Operation not permitted\n"},
        {{"--fail-mmap", "st=ENOMEM"}, "sorvel_init: st mmap failed: Cannot allocate memory\n"},
        {{"--fail-open", "EACCES"}, "sorvel_init: Unable to open /dev/mem: Permission denied\n"},
        {{"--fail-open", "2"}, "sorvel_init: Unable to open /dev/mem: No such file or directory\n"},
        // The device tree of a board of another kind, and none at all: the library's board check refuses.
        {{"--soc-ranges", "0x7e000000,0x40000000,0x01000000"},
         "sorvel_init: /sys/firmware/devicetree/base/soc/ranges maps bus address 0x7E000000 to physical "
         "address 0x40000000; only boards with peripherals at physical address 0x20000000, 0x3F000000 or "
         "0xFE000000 are supported\n"},
        {{"--soc-ranges", "none"},
         "sorvel_init: cannot read /sys/firmware/devicetree/base/soc/ranges: No such file or directory; only "
         "boards with peripherals at physical address 0x20000000, 0x3F000000 or 0xFE000000 are supported\n"},
        {{"--soc-ranges", "empty"},
         "sorvel_init: /sys/firmware/devicetree/base/soc/ranges holds no address range (0 bytes); only "
         "boards with peripherals at physical address 0x20000000, 0x3F000000 or 0xFE000000 are supported\n"},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.options[0] + " " + c.options[1]);
        // The case is const, so its options are copied before the program is added. The program
        // goes last, after the runner's own options.
        std::vector<std::string> args = c.options;
        args.push_back(SORVEL_TEST_PROGRAM);
        Outcome r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // The whole text is compared, so an extra line from the runner or the test program fails
        // the case as well.
        EXPECT_EQ(r.err, c.message);
    }
}

// ---- devices with values, read by a library program ----------------------------------------

std::string temp_file(const char* name) {
    // The process id keeps test processes that run at the same time from using each other's files.
    return ::testing::TempDir() + "sorvel-devices-" + std::to_string(getpid()) + "-" + name;
}

TEST(RunnerDevices, ParametersSetWhatTheDevicesAnswer) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* out;
    };
    const std::string dev = SORVEL_SIM_DEVICES;
    // The cases also cover how options are written: "--spi X" and "--spi=X" are both accepted, and
    // address 72 is the same as 0x48. The sensor value 21.03 is 336.48 sixteenths, rounds to 336
    // and reads back as 21.0000, while -12.5 is exactly -200 sixteenths and comes back unchanged.
    const Case cases[] = {
        {"adc channel 0", {"--spi", "0=adc:ch0=512,ch7=1023", dev, "adc", "0", "0"}, "512\n"},
        {"adc channel 7", {"--spi=0=adc:ch0=512,ch7=1023", dev, "adc", "0", "7"}, "1023\n"},
        {"adc channel without a value", {"--spi", "1=adc:ch7=3", dev, "adc", "1", "2"}, "0\n"},
        {"sensor below zero", {"--i2c", "0x48=sensor:temp=-12.5", dev, "temp", "0x48"}, "-12.5000\n"},
        {"sensor to the nearest 1/16", {"--i2c", "72=sensor:temp=21.03", dev, "temp", "0x48"}, "21.0000\n"},
        {"sensor at power-on", {"--i2c", "0x48=sensor", dev, "temp", "0x48"}, "25.0000\n"},
        {"nothing on the line: MISO's pull-down", {"--spi", "1=none", dev, "spi", "1", "0x5a"}, "0x00\n"},
        {"default loopback", {dev, "spi", "1", "0x5a"}, "0x5a\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome r = run(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
}

// ---- SPI0 and BSC1 beside the kernel's drivers and other sorvel processes -------------------------

// Two sorvel processes of one run share /run's lock files: while the first holds a controller the
// second's begin is refused (status 1, one line), after the first's end the second gets it.
TEST(RunnerClaim, ASecondProcessWaitsForTheFirstToLetGo) {
    const std::string dev = SORVEL_SIM_DEVICES;
    struct Case {
        const char* controller;
        // The command line that the holding program runs, once while it has the controller and
        // once after it has let go.
        std::vector<std::string> second;
        const char* refusal;  // the start of the second's line while the first holds it
    };
    const Case cases[] = {
        {"spi0",
         {dev, "spi", "0", "0x5a"},
         "sorvel_spi_begin: SPI0 is in use by another sorvel process (pid "},
        {"bsc1", {dev, "temp", "0x48"}, "sorvel_i2c_begin: BSC1 is in use by another sorvel process (pid "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.controller);
        // Everything after the controller's name is the second command, so it has to be appended
        // last. The sensor is attached in both cases, though only the BSC1 one reads it.
        std::vector<std::string> args{"--i2c", "0x48=sensor", dev, "hold", c.controller};
        args.insert(args.end(), c.second.begin(), c.second.end());
        Outcome r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        // The refused attempt prints nothing on standard output, so its status line directly
        // follows "held". The value appears only from the attempt after the release, just before
        // the status 0 that belongs to it.
        EXPECT_EQ(r.out, std::string("held\nwhile held: 1\n") +
                             (c.second[1] == "spi" ? "0x5a\n" : "25.0000\n") + "after the end: 0\n");
        // Only the start is compared, because the process id that follows differs from run to run.
        EXPECT_EQ(r.err.rfind(c.refusal, 0), 0U) << r.err;
        // A single newline means that the refusal is the only message: neither the holder nor the
        // successful second attempt adds one.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

// The options that model the kernel and another holder, as a library program meets them.
TEST(RunnerClaim, DtparamAndLockHeldRefuseTheBegin) {
    const std::string dev = SORVEL_SIM_DEVICES;
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* out;
        const char* err_start;  // nullptr: nothing on stderr
    };
    // The cases pin down how the options combine. "i2c" works like "i2c_arm", one --dtparam takes
    // a comma-separated list, and a later one overrides an earlier one, so spi=on followed by
    // spi=off leaves SPI0 free. A held BSC1 lock does not hinder SPI0.
    const Case cases[] = {
        {{"--dtparam", "spi=on", dev, "spi", "0", "0x5a"},
         1,
         "",
         "sorvel_spi_begin: SPI0 belongs to the kernel's driver spi-firstgen (device 20204000.spi)"},
        {{"--dtparam", "i2c_arm=on", "--i2c", "0x48=sensor", dev, "temp", "0x48"},
         1,
         "",
         "sorvel_i2c_begin: BSC1 belongs to the kernel's driver i2c-firstgen (device 20804000.i2c)"},
        {{"--dtparam=i2c=on", "--i2c", "0x48=sensor", dev, "temp", "0x48"},
         1,
         "",
         "sorvel_i2c_begin: BSC1 belongs to the kernel's driver i2c-firstgen"},
        {{"--dtparam", "i2c_arm=on,spi=off", dev, "spi", "0", "0x5a"}, 0, "0x5a\n", nullptr},
        {{"--dtparam", "spi=on", "--dtparam", "spi=off", dev, "spi", "0", "0x5a"}, 0, "0x5a\n", nullptr},
        {{"--lock-held", "bsc1", "--i2c", "0x48=sensor", dev, "temp", "0x48"},
         1,
         "",
         "sorvel_i2c_begin: BSC1 is in use by another sorvel process (pid "},
        {{"--lock-held", "bsc1", dev, "spi", "0", "0x5a"}, 0, "0x5a\n", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        Outcome r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        // A successful case must be fully silent on standard error; a refused one must give
        // exactly one line with the expected start.
        if (c.err_start == nullptr) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.err.rfind(c.err_start, 0), 0U) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        }
    }
}

// ---- one board for every process of a run ------------------------------------------------------

// A shell script's lines, a daemon and the tool it runs, Debian's i2c-tools and a library program:
// every process of a run meets the one board the others changed.
TEST(RunnerSharedBoard, ScriptsDaemonsAndToolsSeeOneBoard) {
#ifdef __SANITIZE_THREAD__
    // The skip returns from the test at once, so none of the cases below is run in such a build.
    GTEST_SKIP() << "i2c-tools and the shell cannot load a ThreadSanitizer preload";
#endif
    const std::string cli = SORVEL_CLI;
    const std::string dev = SORVEL_SIM_DEVICES;
    // Both tools must be present and executable. If one is missing, only the cases marked as
    // needing them are left out.
    const bool i2c_tools = access("/usr/sbin/i2cset", X_OK) == 0 && access("/usr/sbin/i2cget", X_OK) == 0;
    struct Case {
        const char* name;
        bool needs_i2c_tools;
        std::vector<std::string> args;
        const char* out;
        const char* err;  // a part of standard error ("" for none at all)
    };
    // Each case needs state to pass from one process to the next. In the daemon case pins 2 and 3
    // read ALT0 while BSC1 is held and input after its release, and the tool succeeds both times
    // because reading pins is not refused. In the last case "echo $?" puts the library program's
    // status 1 between the driver's two reads, which shows that the refused program did not
    // disturb the driver.
    const Case cases[] = {
        {"set, then get in the next line",
         false,
         {"/bin/sh", "-c", cli + " set 17 op dh; " + cli + " get 17"},
         "GPIO17  output              high\n",
         ""},
        // The EEPROM's 5 ms write cycle runs in the board's time, which the tool between them moves.
        {"i2cset, then i2cget: the EEPROM's contents",
         true,
         {"--dtparam", "i2c_arm=on", "--i2c", "0x50=eeprom24c02", "/bin/sh", "-c",
          "/usr/sbin/i2cset -y 1 0x50 0x10 0xab; " + cli + " wait 4 --timeout 10ms 2>/dev/null; " +
              "/usr/sbin/i2cget -y 1 0x50 0x10"},
         "0xab\n",
         ""},
        {"a daemon holding BSC1, and a tool it runs",
         false,
         {"--i2c", "0x48=sensor", dev, "hold", "bsc1", cli, "get", "2", "3"},
         "held\nGPIO 2  ALT0 SDA1           high\nGPIO 3  ALT0 SCL1           high\nwhile held: 0\n"
         "GPIO 2  input               high\nGPIO 3  input               high\nafter the end: 0\n",
         ""},
        {"the kernel's driver, then a library program, then the driver again",
         true,
         {"--dtparam", "i2c_arm=on", "--i2c", "0x48=sensor", "/bin/sh", "-c",
          "/usr/sbin/i2cget -y 1 0x48 0x0f; " + dev + " temp 0x48; echo $?; /usr/sbin/i2cget -y 1 0x48 0x0f"},
         "0xa5\n1\n0xa5\n",
         "sorvel_i2c_begin: BSC1 belongs to the kernel's driver i2c-firstgen"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A skip here would end the whole test; continue passes over this one case and still runs
        // the rest.
        if (c.needs_i2c_tools && !i2c_tools) continue;  // i2c-tools is not installed (make deps)
        Outcome r = run(c.args);
        // For the shell cases this is the status of the last command only, so an earlier one may
        // fail, as the library program in the last case does.
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out) << r.err;
        // An empty string asks for complete silence. It needs its own branch, because find("")
        // succeeds on every text and would check nothing.
        if (*c.err == '\0') {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        }
    }
}

TEST(RunnerClaim, BadDtparamAndLockHeldAreRefused) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // A trailing comma, as in "spi=on,", leaves an empty second setting, which is refused and
    // quoted as ''. Giving the same lock twice is an error, unlike a repeated --dtparam, where the
    // later one counts.
    const Case cases[] = {
        {{"--dtparam", "spi"},
         "sorvel-sim: --dtparam wants spi=on|off or i2c_arm=on|off, not 'spi' (see --help)\n"},
        {{"--dtparam", "spi=yes"},
         "sorvel-sim: --dtparam wants spi=on|off or i2c_arm=on|off, not 'spi=yes' (see --help)\n"},
        {{"--dtparam", "audio=on"},
         "sorvel-sim: --dtparam wants spi=on|off or i2c_arm=on|off, not 'audio=on' (see --help)\n"},
        {{"--dtparam", "spi=on,"},
         "sorvel-sim: --dtparam wants spi=on|off or i2c_arm=on|off, not '' (see --help)\n"},
        {{"--lock-held", "bsc0"}, "sorvel-sim: --lock-held wants spi0 or bsc1, not 'bsc0' (see --help)\n"},
        {{"--lock-held", "spi0", "--lock-held", "spi0"},
         "sorvel-sim: --lock-held: spi0 given twice (see --help)\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        // This command succeeds with the default devices, so a failure can only come from the
        // options in front of it.
        args.insert(args.end(), {SORVEL_SIM_DEVICES, "spi", "0", "0x5a"});
        Outcome r = run(args);
        // Status 2 marks a refusal by the runner, as opposed to the status 1 with which the
        // programs report a failed init or begin.
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.message);
    }
}

TEST(RunnerDevices, BadParametersAreRefused) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // The bad values include one just past its range: 1024, where the highest code is 1023.
    // Duplicates are found by value, not by spelling: 0x50 and 80 are the same address and clash
    // although the device kinds differ.
    const Case cases[] = {
        {{"--spi", "0=adc:ch8=1"}, "sorvel-sim: --spi: a adc has no parameter 'ch8' (see --help)\n"},
        {{"--spi", "0=adc:ch0=1024"},
         "sorvel-sim: --spi: adc ch0 wants a code 0-1023, not '1024' (see --help)\n"},
        {{"--spi", "0=adc:ch0=1,ch0=2"},
         "sorvel-sim: --spi: 'ch0' given twice (in 'adc:ch0=1,ch0=2') (see --help)\n"},
        {{"--spi", "0=adc:ch0"}, "sorvel-sim: --spi: 'ch0' is not NAME=VALUE (in 'adc:ch0') (see --help)\n"},
        {{"--spi", "0=loopback:image=x"},
         "sorvel-sim: --spi: a loopback has no parameter 'image' (see --help)\n"},
        {{"--spi", "0=adc", "--spi", "0=none"},
         "sorvel-sim: --spi: chip select 0 given twice (see --help)\n"},
        {{"--i2c", "0x48=sensor:temp=200"},
         "sorvel-sim: --i2c: sensor temp wants degrees from -128 to 127.9375, not '200' (see --help)\n"},
        {{"--i2c", "0x48=sensor:temp=warm"},
         "sorvel-sim: --i2c: sensor temp wants degrees from -128 to 127.9375, not 'warm' (see --help)\n"},
        {{"--i2c", "0x50=eeprom:image="}, "sorvel-sim: --i2c: image wants a file name (see --help)\n"},
        {{"--i2c", "0x50=eeprom", "--i2c", "80=sensor"},
         "sorvel-sim: --i2c: address 80 given twice (see --help)\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back(SORVEL_SIM_DEVICES);
        args.insert(args.end(), {"adc", "0", "0"});
        Outcome r = run(args);
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_EQ(r.err, c.message);
    }
}

// image=FILE: contents loaded at start (a missing file: blank) and written back at exit.
TEST(RunnerDevices, EepromImageIsLoadedAndWrittenBack) {
    const std::string image = temp_file("eeprom.bin");
    // A file left by an earlier run would be loaded, and the first read below would not find a
    // blank chip.
    std::remove(image.c_str());
    const std::string dev = SORVEL_SIM_DEVICES;
    // With no file the chip starts blank, so the byte at 16 reads 0xff.
    Outcome blank = run({"--i2c", "0x50=eeprom:image=" + image, dev, "eeprom-read", "0x50", "16"});
    EXPECT_EQ(blank.out, "0xff\n") << blank.err;
    Outcome w = run({"--i2c", "0x50=eeprom:image=" + image, dev, "eeprom-write", "0x50", "16", "0x5a"});
    // Stops here if the write failed, since the rest examines the file this run has to leave
    // behind.
    ASSERT_EQ(w.status, 0) << w.err;
    std::ifstream f(image, std::ios::binary);
    // The extra parentheses around the first iterator keep the line from being parsed as a
    // function declaration.
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Has to stop the test on a wrong size, because bytes 16 and 17 are indexed next.
    ASSERT_EQ(bytes.size(), 4096u);  // a 24C32
    // char may be signed, in which case 0xff would compare as -1; the cast avoids that.
    EXPECT_EQ(static_cast<unsigned char>(bytes[16]), 0x5a);
    // The neighbouring byte must still be blank: the write changed one byte only.
    EXPECT_EQ(static_cast<unsigned char>(bytes[17]), 0xff);
    // Another runner process, so the value can only have come through the image file.
    Outcome r = run({"--i2c", "0x50=eeprom:image=" + image, dev, "eeprom-read", "0x50", "16"});
    EXPECT_EQ(r.out, "0x5a\n") << r.err;
    // The temporary stream is closed at the end of this statement, so all 5000 bytes are in the
    // file before the runner opens it.
    std::ofstream(image, std::ios::binary) << std::string(5000, 'x');
    Outcome big = run({"--i2c", "0x50=eeprom:image=" + image, dev, "eeprom-read", "0x50", "16"});
    EXPECT_EQ(big.status, 2);
    EXPECT_EQ(big.err, "sorvel-sim: EEPROM image " + image + " has 5000 bytes, more than the chip's 4096\n");
    std::remove(image.c_str());
}

// One script drives pins and devices: values that change over (virtual) time.
TEST(RunnerDevices, PinScriptChangesDeviceInputsOverTime) {
    const std::string pins = temp_file("devices.pins");
    // Again a temporary, closed before the runner reads the script. Times may be given in ms or
    // us, and a device is named by chip select or by address.
    std::ofstream(pins) << "# the ADC's channel 3 rises, the sensor warms up\n"
                           "2ms adc0.ch3 700\n"
                           "2500us sensor@0x48.temp 31.5\n"
                           "4ms adc0.ch3 1023\n";
    const std::string dev = SORVEL_SIM_DEVICES;
    // The last three arguments are the channel, the number of reads and the gap in microseconds.
    // The channel starts at 5 from the option, the 2 ms change shows in the third read, and the
    // one at 4 ms comes too late to be seen.
    Outcome a = run(
        {"--pins", pins, "--spi", "0=adc:ch3=5", "--i2c", "0x48=sensor", dev, "adc", "0", "3", "3", "1500"});
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(a.out, "5\n5\n700\n") << a.err;  // read at about 0, 1.5 and 3 ms
    // Two reads 3000 us apart lie on either side of the change at 2500 us, so the first still
    // gives the starting 10 degrees.
    Outcome t = run(
        {"--pins", pins, "--spi", "0=adc", "--i2c", "0x48=sensor:temp=10", dev, "temp", "0x48", "2", "3000"});
    EXPECT_EQ(t.out, "10.0000\n31.5000\n") << t.err;
    Outcome missing = run({"--pins", pins, "--spi", "0=adc", dev, "adc", "0", "3"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err, "sorvel-sim: " + pins + ": line 3: no sensor at 0x48\n");
    std::remove(pins.c_str());
}

}  // namespace
