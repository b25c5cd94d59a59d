// SPDX-License-Identifier: MIT
// The interposed open/close/mmap/munmap: "/dev/mem" is simulated, everything else passes through.

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "support/sim_test_support.hpp"

namespace sorvel_sim {
namespace {

// Makes the system calls a program would make and checks, through the counters of soc(), which
// ones the simulator served and which reached the kernel. An open of /dev/mem is counted in
// open_descriptors() and a mapping at a block's base in mappings(), and the two are released
// independently. The same open also answers for the simulated board's device tree, driver and lock
// files. Driver states, file contents and injected errnos are kept in the shared Soc, so each test
// of the fixture begins with a reset.
class Interpose : public ::testing::Test {
  protected:
    void SetUp() override { soc().reset(); }
};

// Modules loaded into a simulated program look the mark up to tell the simulator from a machine
// whose /dev/mem is the real one.
TEST(PresenceMark, IsFoundInTheDefaultScopeAndGivesTheVersion) {
    using Fn = const char* (*)();
    // The lookup sees only dynamic symbols and takes the name unmangled, so the function has to
    // stay exported and with C linkage.
    auto fn = reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, "sorvel_sim_version"));
    ASSERT_NE(fn, nullptr) << dlerror();
    EXPECT_STREQ(fn(), SORVEL_SIM_VERSION);
}

TEST_F(Interpose, DevMemOpensToASimulatedDescriptor) {
    int fd = ::open("/dev/mem", O_RDWR | O_SYNC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(soc().open_descriptors(), 1);
    // Not the machine's device: the descriptor is the simulator's own anonymous file.
    char link[64] = {};
    std::string proc = "/proc/self/fd/" + std::to_string(fd);
    // readlink() adds no terminator; the zeroed array and the byte held back supply it.
    ASSERT_GT(::readlink(proc.c_str(), link, sizeof link - 1), 0);
    EXPECT_EQ(std::strstr(link, "/dev/mem"), nullptr) << link;
    EXPECT_EQ(::close(fd), 0);
    EXPECT_EQ(soc().open_descriptors(), 0);
}

TEST_F(Interpose, EveryOpenVariantIsCovered) {
    // Each of these is a separate libc symbol, so each needs its own interposed function. All
    // three descriptors are open at once, and the count returns to 0 only if every close is
    // matched.
    int fds[] = {::open64("/dev/mem", O_RDWR), ::openat(AT_FDCWD, "/dev/mem", O_RDWR),
                 ::openat64(AT_FDCWD, "/dev/mem", O_RDWR)};
    for (int fd : fds) {
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    EXPECT_EQ(soc().open_descriptors(), 0);
}

// A served descriptor is inherited by an exec unless the open asked for close-on-exec, as the
// kernel's own would be.
TEST_F(Interpose, DevMemIsCloseOnExecOnlyWhenAsked) {
    struct Case {
        const char* what;
        int fd;
        bool close_on_exec;
    };
    const Case cases[] = {
        {"open", ::open("/dev/mem", O_RDWR | O_SYNC), false},
        {"open with O_CLOEXEC", ::open("/dev/mem", O_RDWR | O_SYNC | O_CLOEXEC), true},
        {"openat", ::openat(AT_FDCWD, "/dev/mem", O_RDWR), false},
        {"openat with O_CLOEXEC", ::openat(AT_FDCWD, "/dev/mem", O_RDWR | O_CLOEXEC), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_GE(c.fd, 0);
        // Close-on-exec belongs to the descriptor, not to the open file, so it is read with
        // F_GETFD; F_GETFL would not show it.
        EXPECT_EQ((::fcntl(c.fd, F_GETFD) & FD_CLOEXEC) != 0, c.close_on_exec);
        ::close(c.fd);
    }
    EXPECT_EQ(soc().open_descriptors(), 0);
}

// The device tree's soc/ranges is the simulated board's, under both of its names, never the
// machine's own.
// The kernel's files of the simulated board, by what the kernel has on the controller: never the
// machine's own (whatever it has at those paths).
TEST_F(Interpose, KernelFilesShowTheDriverOnEachController) {
    struct Case {
        KernelDriver driver;
        bool uevent;       // the uevent file exists
        bool driver_line;  // with a DRIVER line
        bool nodes;        // the device nodes exist
    };
    // The uevent file and the device nodes vary independently: unbound has the file without nodes,
    // bound_without_sysfs the nodes without the file. A program that looks at only one of them
    // cannot tell all four states apart.
    const Case cases[] = {{KernelDriver::none, false, false, false},
                          {KernelDriver::bound, true, true, true},
                          {KernelDriver::unbound, true, false, false},
                          {KernelDriver::bound_without_sysfs, false, false, true}};
    struct Files {
        KernelController controller;
        const char* uevent;
        const char* driver_line;
        std::vector<const char*> nodes;
    };
    const Files files[] = {
        {KernelController::spi0,
         "/sys/bus/platform/devices/20204000.spi/uevent",
         "DRIVER=spi-firstgen\n",
         {"/dev/spidev0.0", "/dev/spidev0.1"}},
        {KernelController::bsc1,
         "/sys/bus/platform/devices/20804000.i2c/uevent",
         "DRIVER=i2c-firstgen\n",
         {"/dev/i2c-1"}},
    };
    for (const Files& f : files) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(f.uevent) + " " + std::to_string(static_cast<int>(c.driver)));
            soc().reset();
            soc().set_kernel_driver(f.controller, c.driver);
            EXPECT_EQ(soc().kernel_driver(f.controller), c.driver);
            // A successful call need not touch errno, so it is cleared to keep an old ENOENT from
            // satisfying the check below.
            errno = 0;
            int fd = ::open(f.uevent, O_RDONLY | O_CLOEXEC);
            EXPECT_EQ(fd >= 0, c.uevent);
            if (fd >= 0) {
                // Zeroed and read one byte short, so the text is terminated for the string
                // functions below.
                char buf[512] = {};
                ASSERT_GT(::read(fd, buf, sizeof buf - 1), 0);
                ::close(fd);
                // The DRIVER line, when there is one, must come first in the file. The second
                // check makes sure that an unbound controller has no such line further down
                // either; its file must still have some text, as the read above requires.
                EXPECT_EQ(std::strncmp(buf, f.driver_line, std::strlen(f.driver_line)) == 0, c.driver_line)
                    << buf;
                EXPECT_EQ(std::strstr(buf, "DRIVER=") != nullptr, c.driver_line) << buf;
                EXPECT_LT(::open(f.uevent, O_WRONLY | O_CLOEXEC), 0) << "a uevent write is the kernel's";
            } else {
                EXPECT_EQ(errno, ENOENT);
            }
            for (const char* node : f.nodes) {
                errno = 0;
                // O_PATH only resolves the name and does not open the device itself, so this asks
                // whether the node exists and nothing more.
                fd = ::open(node, O_PATH | O_CLOEXEC);
                EXPECT_EQ(fd >= 0, c.nodes) << node;
                if (fd >= 0) {
                    ::close(fd);
                } else {
                    EXPECT_EQ(errno, ENOENT) << node;
                }
            }
        }
    }
    // The other controller is left alone.
    soc().reset();
    soc().set_kernel_driver(KernelController::spi0, KernelDriver::bound);
    errno = 0;
    EXPECT_LT(::open("/dev/i2c-1", O_PATH | O_CLOEXEC), 0);
    EXPECT_EQ(errno, ENOENT);
    soc().reset();
    EXPECT_EQ(soc().kernel_driver(KernelController::spi0), KernelDriver::none) << "reset() takes it back";
}

// /run's lock files: in the lock directory when one is set, shared by every open there; otherwise
// each open gets a file of its own, so two opens never contend.
TEST_F(Interpose, LockFilesAreTheLockDirectorysOrEachOpensOwn) {
    for (const char* path : {"/run/sorvel-spi0.lock", "/run/sorvel-bsc1.lock"}) {
        SCOPED_TRACE(path);
        // The second path arrives here with the lock directory still set to the missing one from
        // the end of the first round. Without the reset its first opens would fail with ENOENT.
        soc().reset();
        int a = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        int b = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(a, 0);
        ASSERT_GE(b, 0);
        // flock() locks belong to the open file description, not to the process, so two opens of
        // one file contend even within this thread. Both locks being granted therefore means two
        // different files.
        EXPECT_EQ(flock(a, LOCK_EX | LOCK_NB), 0);
        EXPECT_EQ(flock(b, LOCK_EX | LOCK_NB), 0) << "no directory: files of their own";
        ::close(a);
        ::close(b);

        std::string dir = ::testing::TempDir() + "sorvel-locks.XXXXXX";
        // mkdtemp() replaces the X characters in place, so afterwards dir holds the real name.
        ASSERT_NE(mkdtemp(dir.data()), nullptr);
        soc().set_lock_directory(dir);
        a = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        b = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(a, 0);
        ASSERT_GE(b, 0);
        EXPECT_EQ(flock(a, LOCK_EX | LOCK_NB), 0);
        // LOCK_NB is essential: a blocking request would wait for a lock that this same thread
        // holds and never return.
        EXPECT_NE(flock(b, LOCK_EX | LOCK_NB), 0) << "one file in the directory: the second open contends";
        EXPECT_EQ(errno, EWOULDBLOCK);
        ::close(a);
        ::close(b);
        // strrchr() keeps the slash, which gives dir//sorvel-spi0.lock; repeated slashes resolve
        // like a single one.
        const std::string file = dir + "/" + std::strrchr(path, '/');
        // The file has to go before the directory, as rmdir() removes only an empty one.
        EXPECT_EQ(::unlink(file.c_str()), 0) << "the file is in the directory";
        ::rmdir(dir.c_str());
        // O_CREAT makes the file but not its directory. The open must report that, and not fall
        // back to a private file as it does when no directory is set.
        soc().set_lock_directory(dir + "/missing");
        errno = 0;
        EXPECT_LT(::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644), 0);
        EXPECT_EQ(errno, ENOENT);
    }
    soc().reset();
}

TEST_F(Interpose, SocRangesIsTheSimulatedBoards) {
    // Returns the whole content, or "errno N" when the open fails, so that a missing file and an
    // empty one give different results.
    auto read_all = [](const char* path) {
        std::string text;
        int fd = ::open(path, O_RDONLY);
        if (fd < 0) return std::string("errno ") + std::to_string(errno);
        char buf[128];
        ssize_t n = 0;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        return text;
    };
    const std::vector<std::uint8_t> first = soc_ranges_cells({0x7E000000, 0x20000000, 0x02000000});
    // Built from the iterators because the cells contain zero bytes, at which a C string would
    // end.
    const std::string first_text(first.begin(), first.end());
    EXPECT_EQ(read_all("/sys/firmware/devicetree/base/soc/ranges"), first_text);
    EXPECT_EQ(read_all("/proc/device-tree/soc/ranges"), first_text);
    EXPECT_EQ(soc().open_descriptors(), 0) << "not a /dev/mem descriptor";

    // A second address map, with 0x3F000000 in place of 0x20000000, shows that the content follows
    // the setting and is not fixed.
    const std::vector<std::uint8_t> later = soc_ranges_cells({0x7E000000, 0x3F000000, 0x01000000});
    soc().set_soc_ranges(later);
    EXPECT_EQ(read_all("/sys/firmware/devicetree/base/soc/ranges"), std::string(later.begin(), later.end()));
    // An empty vector is a file that exists with no content; nullopt, below, is no file at all.
    soc().set_soc_ranges(std::vector<std::uint8_t>{});
    EXPECT_EQ(read_all("/sys/firmware/devicetree/base/soc/ranges"), "");
    soc().set_soc_ranges(std::nullopt);
    EXPECT_EQ(read_all("/sys/firmware/devicetree/base/soc/ranges"), "errno " + std::to_string(ENOENT));
    errno = 0;
    EXPECT_EQ(::open("/sys/firmware/devicetree/base/soc/ranges", O_RDWR), -1);
    soc().reset();
    EXPECT_EQ(read_all("/proc/device-tree/soc/ranges"), first_text) << "reset() restores the board's";
    errno = 0;
    EXPECT_EQ(::open("/sys/firmware/devicetree/base/soc/ranges", O_RDWR), -1) << "read-only";
    EXPECT_EQ(errno, EACCES);
}

TEST_F(Interpose, OtherPathsPassThrough) {
    int fd = ::open("/proc/self/cmdline", O_RDONLY);
    ASSERT_GE(fd, 0);
    char c = 0;
    // Reading a byte shows that the descriptor is the kernel's real file, while the count below
    // stays at 0 because only /dev/mem opens are counted.
    EXPECT_EQ(::read(fd, &c, 1), 1);
    EXPECT_EQ(soc().open_descriptors(), 0);
    ::close(fd);
    errno = 0;
    EXPECT_EQ(::open("/nonexistent/sorvel-sim", O_RDONLY), -1);
    // The kernel's errno must come through the interposed call unchanged.
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(Interpose, EachBlockMapsAtItsPhysicalBase) {
    for (Block b : kAllBlocks) {
        SCOPED_TRACE(block_name(b));
        {
            // The inner scope ends the mapping, so the count after it sees the state once the
            // block is unmapped.
            testing::MappedBlock m(b);
            ASSERT_NE(m.regs(), nullptr);
            EXPECT_EQ(soc().mappings(b), 1);
        }
        EXPECT_EQ(soc().mappings(b), 0) << "munmap unregisters the block";
    }
}

struct BadMapping {
    const char* what;
    std::size_t length;
    off_t offset;
};

TEST_F(Interpose, OtherOffsetsAndLengthsAreRefused) {
    // A mapping has to be exactly one page long and start at a block's base. All these offsets are
    // multiples of 4096, so it is not mmap's own alignment rule that turns them down.
    const BadMapping cases[] = {
        {"not a block", 4096, 0x20000000}, {"inside a block", 4096, 0x20200000 + 4096},
        {"host memory", 4096, 0},          {"two pages", 8192, 0x20200000},
        {"short", 1024, 0x20003000},
    };
    int fd = ::open("/dev/mem", O_RDWR | O_SYNC);
    ASSERT_GE(fd, 0);
    for (const BadMapping& c : cases) {
        SCOPED_TRACE(c.what);
        ::testing::internal::CaptureStderr();
        errno = 0;
        void* p = ::mmap(nullptr, c.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, c.offset);
        // Only one capture can be active at a time, so it is ended in each round, before the next
        // one starts.
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(p, MAP_FAILED);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_NE(err.find("sorvel-sim: mmap of /dev/mem refused"), std::string::npos) << err;
    }
    ::close(fd);
}

TEST_F(Interpose, OrdinaryMappingsPassThrough) {
    void* p = ::mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    // The last byte lies in the second page, so the full length must have been passed on. The
    // empty bus log below shows that the write was not taken for a register access.
    static_cast<volatile char*>(p)[8191] = 1;  // really writable, no trap
    EXPECT_EQ(::munmap(p, 8192), 0);
    EXPECT_TRUE(soc().bus_log().entries().empty());
}

TEST_F(Interpose, MappingsOutliveTheDescriptor) {
    testing::MappedBlock m(Block::gpio);  // closes the descriptor after mapping, as the library does
    ASSERT_NE(m.regs(), nullptr);
    EXPECT_EQ(soc().open_descriptors(), 0);
    m.regs()[7] = 1u << 17;  // GPSET0
    // The store still reaches the GPIO model, so serving a block must depend on its mapping alone,
    // not on the descriptor it was made from.
    EXPECT_TRUE(soc().gpio().latch(17));
}

TEST_F(Interpose, RejectedMunmapKeepsTheBlock) {
    testing::MappedBlock m(Block::gpio);
    ASSERT_NE(m.regs(), nullptr);
    // munmap() takes a plain void pointer, so the volatile has to be cast away.
    auto* page = const_cast<std::uint32_t*>(m.regs());
    // The first case is 4 bytes off a page boundary, though its range ends exactly with the page
    // (4 + 4092 = 4096); the second has a valid address but a length of zero.
    struct Case {
        void* addr;
        std::size_t len;
    };
    // The kernel refuses both with EINVAL and unmaps nothing, so the block must stay emulated.
    for (Case c : {Case{reinterpret_cast<char*>(page) + 4, 4092}, Case{page, 0}}) {
        errno = 0;
        EXPECT_EQ(::munmap(c.addr, c.len), -1);
        EXPECT_EQ(errno, EINVAL);
        // The block may be unregistered only for a munmap that succeeds. If the count fell here,
        // the page would still be mapped but its accesses no longer emulated.
        EXPECT_EQ(soc().mappings(Block::gpio), 1);
    }
    m.regs()[7] = 1u << 17;  // GPSET0
    EXPECT_TRUE(soc().gpio().latch(17));
}

TEST_F(Interpose, FixedMappingOverABlockReplacesIt) {
    int fd = ::open("/dev/mem", O_RDWR | O_SYNC);
    ASSERT_GE(fd, 0);
    // Mapped by hand because the test replaces the page and releases the replacement itself,
    // whereas a MappedBlock would unmap it at the end of its scope.
    void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, block_phys_base(Block::pwm));
    ::close(fd);
    ASSERT_NE(p, MAP_FAILED);
    ASSERT_EQ(soc().mappings(Block::pwm), 1);
    // MAP_FIXED discards whatever was at the address without a munmap call, so the interposed mmap
    // itself has to notice that the block is gone.
    void* q = ::mmap(p, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    ASSERT_EQ(q, p);
    EXPECT_EQ(soc().mappings(Block::pwm), 0);
    static_cast<volatile std::uint32_t*>(q)[0] = 5;  // plain memory now, no trap
    EXPECT_TRUE(soc().bus_log().entries().empty());
    ::munmap(q, 4096);
}

TEST_F(Interpose, FailOpenInjectsTheErrno) {
    soc().fail_open(EACCES);
    errno = 0;
    EXPECT_EQ(::open("/dev/mem", O_RDWR | O_SYNC), -1);
    EXPECT_EQ(errno, EACCES);
    soc().clear_faults();
    int fd = ::open("/dev/mem", O_RDWR | O_SYNC);
    EXPECT_GE(fd, 0);
    ::close(fd);
}

TEST_F(Interpose, FailMmapHitsOnlyTheNamedBlock) {
    // The fault is tied to the block the offset selects, not to the descriptor: the same fd fails
    // for spi0 and then maps gpio.
    soc().fail_mmap(Block::spi0, ENOMEM);
    int fd = ::open("/dev/mem", O_RDWR | O_SYNC);
    ASSERT_GE(fd, 0);
    errno = 0;
    EXPECT_EQ(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, block_phys_base(Block::spi0)),
              MAP_FAILED);
    // ENOMEM is the injected error; a refused offset would give EINVAL, so the two cannot be
    // confused.
    EXPECT_EQ(errno, ENOMEM);
    void* gpio = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, block_phys_base(Block::gpio));
    EXPECT_NE(gpio, MAP_FAILED);
    ::munmap(gpio, 4096);
    ::close(fd);
}

TEST_F(Interpose, ResetClearsFaults) {
    soc().fail_open(EPERM);
    // reset() has to drop faults as clear_faults() does. The other tests rely on this through
    // SetUp(), since an injected errno left over would make their opens fail.
    soc().reset();
    int fd = ::open("/dev/mem", O_RDWR);
    EXPECT_GE(fd, 0);
    ::close(fd);
}

}  // namespace
}  // namespace sorvel_sim
