// SPDX-License-Identifier: MIT
// SPI0 and BSC1 beside the kernel and other sorvel processes, against the simulated board: a
// kernel driver bound to a controller makes its begin call refuse it (one line, no access) and
// every later call on it make no access; a second holder of the controller's lock file does the
// same; a controller left in the middle of a transfer is settled before the next one starts,
// while a transfer after one that ended keeps exactly its accesses.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sorvel.h"
#include "sorvel_sim/devices/i2c_devices.hpp"
#include "sorvel_sim/models/bsc.hpp"
#include "sorvel_sim/sim.hpp"
#include "support/bus.hpp"
#include "support/mapped_soc.hpp"
#include "support/scripted_device.hpp"

namespace {

using sorvel_sim::Access;
using sorvel_sim::Block;
using sorvel_sim::Dir;
using sorvel_sim::KernelController;
using sorvel_sim::KernelDriver;
using sorvel_sim::soc;
using sorvel_test::Accesses;
using B = sorvel_sim::Bsc1Model;

// The 7-bit address at which ClaimSettle's SetUp attaches its register sensor. The refusal tests
// also set it with nothing attached, since no transfer there may reach the bus.
constexpr std::uint8_t kSensor = 0x48;

// A directory for the lock files of one test, standing for /run.
class LockDir {
  public:
    // mkdtemp writes the chosen letters over the X's in place, so the string has to be writable.
    // Each LockDir gets a name of its own, and tests running side by side do not see each other's
    // locks.
    LockDir() {
        std::string templ = ::testing::TempDir() + "sorvel-claim.XXXXXX";
        if (mkdtemp(templ.data()) != nullptr) dir_ = templ;
    }
    // The destructor removes the directory, so a copy would take it away from under the original.
    LockDir(const LockDir&) = delete;
    LockDir& operator=(const LockDir&) = delete;
    // rmdir refuses a directory that still has entries, so the lock files go first. Unlinking a
    // file that no test made just fails, and the result is ignored.
    ~LockDir() {
        for (KernelController c : sorvel_sim::kKernelControllers) unlink(path(c).c_str());
        rmdir(dir_.c_str());
    }
    [[nodiscard]] const std::string& dir() const { return dir_; }
    [[nodiscard]] std::string path(KernelController c) const {
        return dir_ + "/" + sorvel_sim::lock_file_name(c);
    }
    // The file's content as a previous holder left it.
    void leave(KernelController c, const std::string& text) const {
        // No flock() is taken here: the file ends up with a mark but nobody holding it, which is
        // the state a holder leaves when it dies without its end call. O_TRUNC drops older
        // content, so a shorter text leaves no tail of a longer one.
        const int fd = open(path(c).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // A fatal assertion returns from this helper only; the calling test records the failure
        // and runs on.
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
    }
    // A missing file and an empty one both give "", so a check against "" does not tell them
    // apart. flock() is advisory, so reading works while another descriptor holds the lock.
    [[nodiscard]] std::string content(KernelController c) const {
        const int fd = open(path(c).c_str(), O_RDONLY | O_CLOEXEC);
        std::string s;
        char buf[64];
        ssize_t n = 0;
        while (fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
        if (fd >= 0) close(fd);
        return s;
    }

  private:
    std::string dir_;
};

// Another process's hold on a lock file: its own open file description, so flock() conflicts.
class Holder {
  public:
    // The pid is written only once the lock is taken, so a Holder that lost the race leaves the
    // file's text alone. An empty pid still counts as held: write() of 0 bytes returns 0, which
    // equals strlen("").
    Holder(const std::string& path, const char* pid)
        : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
        held_ = fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) == 0 &&
                write(fd_, pid, std::strlen(pid)) == static_cast<ssize_t>(std::strlen(pid));
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    // Closing the only descriptor of this open file description also drops its flock(). The file
    // itself stays until LockDir unlinks it.
    ~Holder() {
        if (fd_ >= 0) close(fd_);
    }
    [[nodiscard]] bool held() const { return held_; }

  private:
    int fd_;
    bool held_ = false;
};

// Whether the lock file can be taken now (nobody holds it).
bool lock_is_free(const std::string& path) {
    // Without O_CREAT a missing file gives false, so a true result also shows that the file still
    // exists. flock() belongs to the open file description, so this fresh open conflicts even with
    // a lock held by the same process. The close lets go of the probe's own lock.
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
}

// Fixture with the library initialised and its lock files redirected to a private directory.
// Messages still name /run, so expected texts do not depend on the temporary path.
class Claim : public sorvel_test::MappedSoc {
  protected:
    void SetUp() override {
        // The base resets the SoC and must run before the lock directory is set; every begin in
        // the test body then comes after both.
        MappedSoc::SetUp();
        soc().set_lock_directory(locks_.dir());
    }
    void TearDown() override {
        // Both end calls run whether or not the test began the controller, and before the base
        // closes the library that they work through.
        sorvel_spi_end();
        sorvel_i2c_end();
        MappedSoc::TearDown();
    }
    // Destroyed with the fixture, which is after TearDown, so the locks are let go before their
    // files are unlinked.
    LockDir locks_;
};

// Begin of `c`, with what it printed on standard error.
int begin(KernelController c, std::string& err) {
    ::testing::internal::CaptureStderr();
    // Only the begin call runs under the capture, so err holds its output alone; each call
    // overwrites the text of the one before.
    const int r = c == KernelController::spi0 ? sorvel_spi_begin() : sorvel_i2c_begin();
    err = ::testing::internal::GetCapturedStderr();
    return r;
}

// Every other call on the controller, after its begin was refused: none may make an access, the
// transfers give their failure value and leave the buffers as they were.
void every_call_makes_no_access(KernelController c) {
    // The letters differ from the bytes in tx and from zero, so a transfer that stored or cleared
    // anything in buf would show in the comparison at the end.
    char buf[4] = {'a', 'b', 'c', 'd'};
    const char tx[4] = {1, 2, 3, 4};
    if (c == KernelController::spi0) {
        sorvel_spi_setClockDivider(256);
        sorvel_spi_setDataMode(SORVEL_SPI_MODE3);
        sorvel_spi_chipSelect(1);
        sorvel_spi_setChipSelectPolarity(0, 1);
        EXPECT_EQ(sorvel_spi_transfer(0xA5), 0);
        sorvel_spi_transfernb(tx, buf, 4);
        sorvel_spi_transfern(buf, 4);
        sorvel_spi_writenb(tx, 4);
        // The end call is part of the check: after a refused begin it must not touch the pins or
        // the controller either.
        sorvel_spi_end();
    } else {
        sorvel_i2c_setSlaveAddress(kSensor);
        sorvel_i2c_setClockDivider(2500);
        sorvel_i2c_set_baudrate(400000);
        EXPECT_EQ(sorvel_i2c_write(tx, 4), SORVEL_I2C_REASON_ERROR_DATA);
        EXPECT_EQ(sorvel_i2c_read(buf, 4), SORVEL_I2C_REASON_ERROR_DATA);
        EXPECT_EQ(sorvel_i2c_read_register_rs(tx, buf, 4), SORVEL_I2C_REASON_ERROR_DATA);
        EXPECT_EQ(sorvel_i2c_write_read_rs(tx, 2, buf, 4), SORVEL_I2C_REASON_ERROR_DATA);
        sorvel_i2c_end();
    }
    // buf has no terminating zero, hence the explicit length.
    EXPECT_EQ(std::string(buf, 4), "abcd");
    // The log is not cleared in this function, so the caller must arrive with it empty. The
    // comparison therefore covers the refused begin as well as the calls above.
    EXPECT_EQ(soc().bus_log().accesses(), Accesses{}) << "a refused controller is never touched";
}

// One driver state and what the begin prints for it. The text is compared whole, newline included,
// so a second line would fail the case.
struct KernelCase {
    const char* name;
    KernelController controller;
    KernelDriver driver;
    const char* err;  // nullptr: the begin succeeds, silently
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name in a failure
// instead of the bytes of the struct.
void PrintTo(const KernelCase& c, std::ostream* os) { *os << c.name; }

// Claim already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class ClaimKernel : public Claim, public ::testing::WithParamInterface<KernelCase> {};

TEST_P(ClaimKernel, ABoundDriverIsRefusedWithOneLineAndNoAccess) {
    const KernelCase& c = GetParam();
    soc().set_kernel_driver(c.controller, c.driver);
    std::string err;
    const int r = begin(c.controller, err);
    // A null err turns the case round: the begin has to succeed in silence, and the refusal checks
    // below are skipped.
    if (c.err == nullptr) {
        EXPECT_EQ(r, 1);
        EXPECT_EQ(err, "");
        EXPECT_FALSE(soc().bus_log().accesses().empty()) << "the begin did its work";
        return;
    }
    EXPECT_EQ(r, 0);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(soc().bus_log().accesses(), Accesses{});
    every_call_makes_no_access(c.controller);
    // Checked after the whole series of calls, so neither the refused begin nor the later end may
    // have written a pid.
    EXPECT_EQ(locks_.content(c.controller), "") << "a refused begin takes no lock";

    // Freed (the unbind), the next begin takes the controller.
    soc().set_kernel_driver(c.controller, KernelDriver::unbound);
    // The library is not initialised again in between: a refusal does not stick, and the driver
    // state is looked up anew at each begin.
    EXPECT_EQ(begin(c.controller, err), 1);
    EXPECT_EQ(err, "");
    // The log was still empty after the refused calls, so whatever it holds now comes from this
    // second begin.
    EXPECT_FALSE(soc().bus_log().accesses().empty());
}

// A bound driver is named with its device and an unbind command; the device name is the
// controller's address, 0x20000000 + 0x204000 = 20204000 for SPI0 and 0x20000000 + 0x804000 =
// 20804000 for BSC1. With bound_without_sysfs only the /dev node gives the driver away, so the
// message has no unbind command. The unbound and none states must both let the begin through.
INSTANTIATE_TEST_SUITE_P(
    Drivers, ClaimKernel,
    ::testing::Values(
        KernelCase{
            "SpiBound", KernelController::spi0, KernelDriver::bound,
            "sorvel_spi_begin: SPI0 belongs to the kernel's driver spi-firstgen (device 20204000.spi): put "
            "dtparam=spi=off in config.txt and reboot, or free it now with: echo 20204000.spi > "
            "/sys/bus/platform/drivers/spi-firstgen/unbind\n"},
        KernelCase{
            "I2cBound", KernelController::bsc1, KernelDriver::bound,
            "sorvel_i2c_begin: BSC1 belongs to the kernel's driver i2c-firstgen (device 20804000.i2c): put "
            "dtparam=i2c_arm=off in config.txt and reboot, or free it now with: echo 20804000.i2c > "
            "/sys/bus/platform/drivers/i2c-firstgen/unbind\n"},
        KernelCase{
            "SpiNodesOnly", KernelController::spi0, KernelDriver::bound_without_sysfs,
            "sorvel_spi_begin: SPI0 belongs to a kernel driver (/dev/spidev0.0 exists): put dtparam=spi=off "
            "in config.txt and reboot\n"},
        KernelCase{
            "I2cNodesOnly", KernelController::bsc1, KernelDriver::bound_without_sysfs,
            "sorvel_i2c_begin: BSC1 belongs to a kernel driver (/dev/i2c-1 exists): put dtparam=i2c_arm=off "
            "in config.txt and reboot\n"},
        KernelCase{"SpiUnbound", KernelController::spi0, KernelDriver::unbound, nullptr},
        KernelCase{"I2cUnbound", KernelController::bsc1, KernelDriver::unbound, nullptr},
        KernelCase{"SpiNone", KernelController::spi0, KernelDriver::none, nullptr},
        KernelCase{"I2cNone", KernelController::bsc1, KernelDriver::none, nullptr}),
    [](const ::testing::TestParamInfo<KernelCase>& info) { return std::string(info.param.name); });

TEST_F(Claim, TheOtherControllersDriverDoesNotStopABegin) {
    soc().set_kernel_driver(KernelController::bsc1, KernelDriver::bound);
    std::string err;
    EXPECT_EQ(begin(KernelController::spi0, err), 1);
    EXPECT_EQ(err, "");
    // BSC1's driver has to go before the roles are swapped, or the second begin would be refused
    // for its own controller.
    soc().set_kernel_driver(KernelController::bsc1, KernelDriver::none);
    soc().set_kernel_driver(KernelController::spi0, KernelDriver::bound);
    EXPECT_EQ(begin(KernelController::bsc1, err), 1);
    EXPECT_EQ(err, "");
}

// ---- the lock -----------------------------------------------------------------------------------

struct LockCase {
    const char* name;
    KernelController controller;
    const char* holder_pid;  // what the holder wrote into the file
    // The pid in the message is the holder's text without its newline: "4242\n" is shown as pid
    // 4242. An empty file leaves the pid out and names only the lock.
    const char* err;
};

void PrintTo(const LockCase& c, std::ostream* os) { *os << c.name; }

class ClaimLock : public Claim, public ::testing::WithParamInterface<LockCase> {};

TEST_P(ClaimLock, ASecondHolderIsRefusedWithOneLineAndNoAccess) {
    const LockCase& c = GetParam();
    // The holder lives in this same process, yet it conflicts with the library because flock()
    // works per open file description. It keeps the lock until the end of the test body.
    Holder other(locks_.path(c.controller), c.holder_pid);
    // If the lock were not really held, the begin would succeed and the checks below would fail
    // for a misleading reason.
    ASSERT_TRUE(other.held());
    std::string err;
    EXPECT_EQ(begin(c.controller, err), 0);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(soc().bus_log().accesses(), Accesses{});
    every_call_makes_no_access(c.controller);
    // The calls above include the end call, so this also shows that a process that was refused
    // does not empty the file of the one that holds it.
    EXPECT_EQ(locks_.content(c.controller), c.holder_pid) << "the holder's file is left alone";
}

INSTANTIATE_TEST_SUITE_P(
    Holders, ClaimLock,
    ::testing::Values(LockCase{"Spi", KernelController::spi0, "4242\n",
                               "sorvel_spi_begin: SPI0 is in use by another sorvel process (pid 4242, lock "
                               "/run/sorvel-spi0.lock)\n"},
                      LockCase{"I2c", KernelController::bsc1, "77\n",
                               "sorvel_i2c_begin: BSC1 is in use by another sorvel process (pid 77, lock "
                               "/run/sorvel-bsc1.lock)\n"},
                      LockCase{"NoPid", KernelController::spi0, "",
                               "sorvel_spi_begin: SPI0 is in use by another sorvel process (lock "
                               "/run/sorvel-spi0.lock)\n"}),
    [](const ::testing::TestParamInfo<LockCase>& info) { return std::string(info.param.name); });

TEST_F(Claim, TheLockIsHeldFromBeginToEndWithThePidInTheFile) {
    // The expected form is the decimal pid and a newline, the same form the Holder cases write.
    const std::string pid = std::to_string(getpid()) + "\n";
    for (KernelController c : sorvel_sim::kKernelControllers) {
        SCOPED_TRACE(sorvel_sim::controller_name(c));
        std::string err;
        ASSERT_EQ(begin(c, err), 1);
        EXPECT_EQ(err, "");
        EXPECT_EQ(locks_.content(c), pid);
        EXPECT_FALSE(lock_is_free(locks_.path(c)));
        // The first begin still holds the lock here. Taking it again through a fresh open would
        // conflict with the process's own hold, so the repeated begin has to recognise that it
        // already has the controller.
        ASSERT_EQ(begin(c, err), 1) << "a second begin of the same process resets, it does not refuse";
        EXPECT_EQ(err, "");
        // A single end follows two begins and must free the lock: begins are not counted.
        c == KernelController::spi0 ? sorvel_spi_end() : sorvel_i2c_end();
        // The file is emptied but not removed, as lock_is_free below needs it to exist. The empty
        // content is what tells the next begin that the last holder finished properly.
        EXPECT_EQ(locks_.content(c), "") << "let go cleanly: no mark for the next holder";
        EXPECT_TRUE(lock_is_free(locks_.path(c)));
    }
}

TEST_F(Claim, CloseLetsGoOfBothLocks) {
    std::string err;
    ASSERT_EQ(begin(KernelController::spi0, err), 1);
    ASSERT_EQ(begin(KernelController::bsc1, err), 1);
    // Neither end call is made first, so the close alone has to release both controllers.
    sorvel_close();
    for (KernelController c : sorvel_sim::kKernelControllers) EXPECT_TRUE(lock_is_free(locks_.path(c)));
    // Initialised again so that TearDown's end and close calls find the library in the state they
    // expect.
    ASSERT_EQ(sorvel_init(), 1);
}

TEST_F(Claim, WithoutAUsableLockFileTheBeginGoesOnAfterOneLine) {
    // The parent directory does not exist, so creating the lock file fails with ENOENT, whose text
    // appears in the message below.
    soc().set_lock_directory(locks_.dir() + "/missing");
    std::string err;
    EXPECT_EQ(begin(KernelController::spi0, err), 1);
    EXPECT_EQ(err,
              "sorvel_spi_begin: cannot lock /run/sorvel-spi0.lock: No such file or directory; going on "
              "without a guard against a second sorvel process\n");
    EXPECT_FALSE(soc().bus_log().accesses().empty());
}

// ---- a controller left mid-transfer ---------------------------------------------------------------

class ClaimSettle : public Claim {
  protected:
    // The sensor is attached after the base has reset the SoC. The BSC1 model takes ownership of
    // it through the unique_ptr.
    void SetUp() override {
        Claim::SetUp();
        soc().bsc1().attach(kSensor, std::make_unique<sorvel_sim::I2cRegisterSensor>());
    }

    // What a process killed during a 32-byte read leaves: the controller reading on, stalled with
    // its FIFO full, the transfer active. Made through the access primitives, then the log cleared.
    static void leave_a_read_in_flight() {
        // The pins are switched to the I2C function by hand because a begin call would take the
        // lock and count as a proper claim.
        sorvel_gpio_fsel(2, SORVEL_GPIO_FSEL_ALT0);
        sorvel_gpio_fsel(3, SORVEL_GPIO_FSEL_ALT0);
        sorvel_peri_write(sorvel_bsc1 + B::kA, kSensor);
        // 32 bytes are twice the 16-byte FIFO. Nobody drains it, so the controller fills it and
        // stalls with the transfer still active.
        sorvel_peri_write_nb(sorvel_bsc1 + B::kDlen, 32);
        // This write carries the start bit, so it comes after the address and the length are in
        // place.
        sorvel_peri_write_nb(sorvel_bsc1 + B::kC, B::kCI2cen | B::kCSt | B::kCRead);
        // At 100 kHz a bit takes 10 us and a byte with its acknowledge 9 bits, so the address and
        // 16 bytes need about 17 * 90 = 1530 us. The 20000 us leave ample room.
        sorvel_delayMicroseconds(20000);  // 16 bytes at 100 kHz, and then some
        // Confirms that the transfer really is still active; without it the tests built on this
        // state would prove nothing.
        ASSERT_NE(sorvel_peri_read_nb(sorvel_bsc1 + B::kS) & B::kSTa, 0U);
        soc().bus_log().clear();
    }

    // The BSC1 accesses of the last call.
    static std::vector<Access> bsc() { return soc().bus_log().accesses(Block::bsc1); }
};

TEST_F(ClaimSettle, AReadLeftByAKilledHolderIsStoppedBeforeTheNextTransferStarts) {
    leave_a_read_in_flight();
    // A pid in a file that nobody has locked is the sign of a holder that died. It makes the begin
    // succeed and the first transfer check the controller.
    locks_.leave(KernelController::bsc1, "31337\n");  // the holder never let go
    std::string err;
    ASSERT_EQ(begin(KernelController::bsc1, err), 1);
    sorvel_i2c_setSlaveAddress(kSensor);
    // The begin and the address call make accesses of their own. Clearing them makes log[0] the
    // first access of the transfer itself.
    soc().bus_log().clear();
    const char reg = 0x0F;  // the sensor's identity register
    // Starts at 0, so the 0xA5 checked below can only have come from the sensor.
    char id = 0;
    EXPECT_EQ(sorvel_i2c_read_register_rs(&reg, &id, 1), SORVEL_I2C_REASON_OK);
    EXPECT_EQ(static_cast<unsigned char>(id), 0xA5);

    const std::vector<Access> log = bsc();
    // The least that can be there: the look at the status, the stop, one status without TA, and
    // the read of the transfer's FIFO clear.
    ASSERT_GE(log.size(), 4U);
    EXPECT_EQ(log[0].word, B::kS);
    EXPECT_EQ(log[0].dir, Dir::read);
    EXPECT_NE(log[0].value & B::kSTa, 0U) << "the first access looks for the transfer left behind";
    EXPECT_EQ(log[1], (Access{Block::bsc1, B::kC, Dir::write, 0x20})) << "controller off, FIFO cleared";
    // Then the status until TA drops, then the transfer's own accesses from its FIFO clear on.
    std::size_t k = 2;
    // Passes over the polls that still show TA. There may be none, if the controller stops before
    // the first one.
    while (k < log.size() && log[k].word == B::kS && log[k].dir == Dir::read &&
           (log[k].value & B::kSTa) != 0) {
        ++k;
    }
    // k now stands on the poll that ended the wait. Running off the end would mean that TA never
    // dropped in the log.
    ASSERT_LT(k, log.size());
    EXPECT_EQ(log[k].word, B::kS);
    EXPECT_EQ(log[k].value & B::kSTa, 0U);
    ASSERT_LT(k + 1, log.size());
    // The whole access is compared, value included: the control register reads 0 because the stop
    // left the controller disabled and the clear bit does not read back.
    EXPECT_EQ(log[k + 1], (Access{Block::bsc1, B::kC, Dir::read, 0})) << "the FIFO clear's read";
    EXPECT_TRUE(soc().diagnostics().empty()) << soc().diagnostics().summary();
}

// A transfer that never stops (the controller shows TA whatever is written): the settling gives up
// after 10 ms of the system timer, and the transfer goes on.
TEST_F(ClaimSettle, TheWaitForTaIsBoundedByTheSystemTimer) {
    // Without a mark in the file the transfer would not look at the status at all, and there would
    // be no wait to measure.
    locks_.leave(KernelController::bsc1, "31337\n");
    std::string err;
    // The begin runs against the normal model; the stuck device is put in afterwards, so it sees
    // only the transfer.
    ASSERT_EQ(begin(KernelController::bsc1, err), 1);
    sorvel_test::ScriptedDevice stuck{"bsc1", 8};
    // TA never drops, so only the time limit can end the settling. Done is shown as well, for the
    // transfer that follows and must still report success.
    stuck.always(B::kS, B::kSTa | B::kSDone);
    soc().set_device(Block::bsc1, &stuck);
    soc().bus_log().clear();
    const char none[1] = {0};
    EXPECT_EQ(sorvel_i2c_write(none, 0), SORVEL_I2C_REASON_OK);
    // The scripted device is a local, so it has to be taken off before any fatal assertion can
    // leave the test; otherwise TearDown would run with the SoC pointing at a destroyed object.
    // For the same reason the check on the write just above is an EXPECT.
    soc().set_device(Block::bsc1, nullptr);

    // The full entries are needed here: they carry times and include the system timer's accesses,
    // which bsc() filters out.
    const std::vector<sorvel_sim::BusAccess> log = soc().bus_log().entries();
    ASSERT_GE(log.size(), 3U);
    EXPECT_EQ(log[0].block, Block::bsc1);
    EXPECT_EQ(log[0].word, B::kS);
    EXPECT_EQ(log[1].block, Block::bsc1);
    EXPECT_EQ(log[1].word, B::kC);
    EXPECT_EQ(log[1].value, 0x20U);
    // The polls: the status, then the counter (high word, low word, each read twice), until 10 ms.
    sorvel_sim::Time first = 0;
    sorvel_sim::Time last = 0;
    std::size_t polls = 0;
    std::size_t k = 2;
    // Runs over timer reads and BSC1 status reads in whatever mix they come, and stops at the
    // first access that is neither.
    for (; k < log.size() && (log[k].block == Block::st || log[k].word == B::kS); ++k) {
        if (log[k].block == Block::bsc1) {
            // A first of 0 means that no poll has been seen yet: the first poll sets first, and
            // each later one moves last. With a single poll last would stay 0, which the check on
            // the number of polls reports.
            ++polls;
            (first == 0 ? first : last) = log[k].time;
        }
    }
    ASSERT_LT(k, log.size());
    EXPECT_EQ(log[k].word, B::kC) << "then the transfer's own FIFO clear";
    EXPECT_GT(polls, 2U);
    // Polls only sample the time, and the first and last of them need not fall exactly on the
    // limits of the 10 ms, so the span is allowed 1 ms either way.
    EXPECT_GE(last - first, 9 * sorvel_sim::kMillisecond);
    EXPECT_LE(last - first, 11 * sorvel_sim::kMillisecond);
}

// What the begin finds in the lock file and whether the first transfer must then check the
// controller. An empty mark is the state a clean end leaves; a pid means the last holder never let
// go.
struct SettleCase {
    const char* name;
    const char* mark;  // the lock file's content before the begin; nullptr: no lock file usable
    bool looks;        // the first transfer first reads the status
};

void PrintTo(const SettleCase& c, std::ostream* os) { *os << c.name; }

class ClaimSettleWhen : public ClaimSettle, public ::testing::WithParamInterface<SettleCase> {};

TEST_P(ClaimSettleWhen, OnlyAControllerThatMayBeMidTransferIsLookedAt) {
    const SettleCase& c = GetParam();
    if (c.mark != nullptr) {
        locks_.leave(KernelController::bsc1, c.mark);
    } else {
        // With no file to read, nothing tells how the last user left the controller, so the
        // transfer has to look. The begin prints its warning in this case, which is why err is not
        // compared in this test.
        soc().set_lock_directory(locks_.dir() + "/missing");
    }
    std::string err;
    ASSERT_EQ(begin(KernelController::bsc1, err), 1);
    sorvel_i2c_setSlaveAddress(kSensor);
    char buf[2] = {};
    // The second round shows that the look is spent by the first transfer and not repeated until
    // another begin.
    for (int n = 0; n < 2; ++n) {
        SCOPED_TRACE(n);
        soc().bus_log().clear();
        EXPECT_EQ(sorvel_i2c_read(buf, 2), SORVEL_I2C_REASON_OK);
        const std::vector<Access> log = bsc();
        ASSERT_FALSE(log.empty());
        // The controller is idle: one look at the status, then the transfer as it always was.
        const bool looked = log[0] == Access{Block::bsc1, B::kS, Dir::read, log[0].value};
        // log[0] was compared with its own value, so only the block, register and direction decide
        // whether it is a look. For a case with looks set, round 0 expects true and round 1 false.
        EXPECT_EQ(looked, c.looks && n == 0) << "only the first transfer after such a begin looks";
        // The transfer's own accesses start at index 1 after a look and at index 0 otherwise. The
        // value is taken from the log, so the check is on a doubled read of the control register,
        // not on what it held.
        const Accesses own = sorvel_test::read2(Block::bsc1, B::kC, log[looked ? 1 : 0].value);
        EXPECT_EQ(std::vector<Access>(log.begin() + (looked ? 1 : 0), log.begin() + (looked ? 3 : 2)), own);
    }
}

INSTANTIATE_TEST_SUITE_P(Marks, ClaimSettleWhen,
                         ::testing::Values(SettleCase{"NoFile", "", false},
                                           SettleCase{"LeftByAHolder", "1234\n", true},
                                           SettleCase{"NoLockFile", nullptr, true}),
                         [](const ::testing::TestParamInfo<SettleCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- debug mode ---------------------------------------------------------------------------------

// The begin calls' trace, with the kernel's drivers as given.
std::string debug_trace(KernelDriver d) {
    soc().set_kernel_driver(KernelController::spi0, d);
    soc().set_kernel_driver(KernelController::bsc1, d);
    // Debug mode must be on before the init, which then sets the block pointers to physical
    // addresses; the traced lines show those.
    sorvel_set_debug(1);
    EXPECT_EQ(sorvel_init(), 1);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Has to succeed even when d is bound: in debug mode the kernel's drivers are not consulted.
    EXPECT_EQ(sorvel_spi_begin(), 1);
    EXPECT_EQ(sorvel_i2c_begin(), 1);
    // Left unset and never looked at: the read is made only for the lines it adds to the trace,
    // and its result is dropped.
    char buf[2];
    (void)sorvel_i2c_read(buf, 2);
    sorvel_spi_end();
    sorvel_i2c_end();
    const std::string err = ::testing::internal::GetCapturedStderr();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(err, "");
    sorvel_close();
    sorvel_set_debug(0);
    return out;
}

// A plain TEST, because the Claim fixture would initialise the library in normal mode first. It
// therefore does its own reset and has its own lock directory.
TEST(ClaimDebug, DebugModeClaimsNothingAndItsTraceIsThatOfEveryBoard) {
    soc().reset();
    LockDir locks;
    soc().set_lock_directory(locks.dir());
    // A real begin would replace this mark with its pid and the end would empty the file, so
    // finding it unchanged at the end shows that neither happened.
    locks.leave(KernelController::bsc1, "999\n");
    const std::string free = debug_trace(KernelDriver::none);
    const std::string owned = debug_trace(KernelDriver::bound);
    // The comparison after this one cuts the trace before the write of 00000100, which is ALT0 (4)
    // in GPIO 2's field at bit 6, the I2C begin's first pin. What remains is the SPI begin: GPIO 7
    // to 11 set to ALT0, such as 4 << 21 = 00800000 for GPIO 7, and then its two controller
    // writes.
    EXPECT_EQ(owned, free);
    // The begin calls' own lines, as the trace has always shown them.
    EXPECT_EQ(
        free.substr(
            0,
            free.find("sorvel_peri_read  paddr 20200000\nsorvel_peri_write paddr 20200000, value 00000100")),
        "sorvel_peri_read  paddr 20200000\n"
        "sorvel_peri_write paddr 20200000, value 00800000\n"
        "sorvel_peri_read  paddr 20200000\n"
        "sorvel_peri_write paddr 20200000, value 04000000\n"
        "sorvel_peri_read  paddr 20200000\n"
        "sorvel_peri_write paddr 20200000, value 20000000\n"
        "sorvel_peri_read  paddr 20200004\n"
        "sorvel_peri_write paddr 20200004, value 00000004\n"
        "sorvel_peri_read  paddr 20200004\n"
        "sorvel_peri_write paddr 20200004, value 00000020\n"
        "sorvel_peri_write paddr 20204000, value 00000000\n"
        "sorvel_peri_write_nb paddr 20204000, value 00000030\n");
    EXPECT_EQ(locks.content(KernelController::bsc1), "999\n") << "debug mode opens no lock file";
    soc().reset();
}

}  // namespace
