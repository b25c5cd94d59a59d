// SPDX-License-Identifier: MIT
// The trap in signal context: listeners run outside it, no lock is held with signals deliverable,
// a program's own SIGSEGV handler does not take the register accesses away, and a blocked SIGSEGV
// does not kill a register access.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "support/sim_test_support.hpp"

namespace sorvel_sim {
namespace {

// ThreadSanitizer defers a program's handlers of asynchronous signals and runs them with every
// signal blocked, SIGSEGV too: a register access in one cannot be trapped there.
#ifdef __SANITIZE_THREAD__
#define SKIP_ASYNC_HANDLER_ACCESS() \
    GTEST_SKIP() << "ThreadSanitizer runs signal handlers with SIGSEGV blocked"
#else
#define SKIP_ASYNC_HANDLER_ACCESS() (void)0
#endif

using testing::MappedBlock;
using testing::no_core_dumps;
using testing::RamDevice;

/// Whether the kernel has SIGSEGV blocked for this thread now (asked with the raw system call:
/// inside the trap it is, since the handler blocks every signal).
bool segv_blocked_now() {
    std::uint64_t mask = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_BLOCK, nullptr, &mask, sizeof mask);
    return (mask & (std::uint64_t{1} << (SIGSEGV - 1))) != 0;
}

struct Heard {
    Time time;
    unsigned pin;
    bool level;
    bool in_signal_context;
    friend bool operator==(const Heard&, const Heard&) = default;
};

TEST(SignalContext, ListenersHearTrappedChangesOutsideTheHandlerInOrder) {
    soc().reset();
    MappedBlock gpio(Block::gpio);
    ASSERT_NE(gpio.regs(), nullptr);
    std::vector<Heard> heard;
    heard.reserve(16);
    const auto id = soc().gpio().add_listener([&heard](Time t, unsigned pin, bool level) {
        if (pin == 17) heard.push_back(Heard{t, pin, level, segv_blocked_now()});
    });
    gpio.regs()[1] = 1u << 21;   // GPFSEL1: GPIO 17 output (at 25 ns: a store costs 25 ns)
    gpio.regs()[7] = 1u << 17;   // GPSET0 (50 ns)
    gpio.regs()[10] = 1u << 17;  // GPCLR0 (75 ns)
    soc().gpio().sync(now());
    soc().gpio().remove_listener(id);
    EXPECT_EQ(heard, (std::vector<Heard>{{50, 17, true, false}, {75, 17, false, false}}));
    EXPECT_EQ(soc().changes().undelivered(), 0u);
    EXPECT_EQ(&soc().gpio().change_log(), &soc().changes()) << "the SoC's GPIO appends to the SoC's log";
}

volatile std::uint32_t* usr1_gpio = nullptr;
volatile bool in_usr1 = false;
void set_pin_in_usr1(int) {
    in_usr1 = true;
    usr1_gpio[7] = 1u << 17;  // GPSET0, from the program's own signal handler
    in_usr1 = false;
}

TEST(SignalContext, ChangesMadeInAProgramsSignalHandlerReachListenersAtTheNextSleep) {
    SKIP_ASYNC_HANDLER_ACCESS();
    soc().reset();
    MappedBlock gpio(Block::gpio);
    ASSERT_NE(gpio.regs(), nullptr);
    usr1_gpio = gpio.regs();
    gpio.regs()[1] = 1u << 21;                 // GPIO 17 output
    std::vector<std::pair<bool, bool>> heard;  // (level, heard inside the handler)
    heard.reserve(4);
    const auto id = soc().gpio().add_listener([&heard](Time, unsigned pin, bool level) {
        if (pin == 17) heard.emplace_back(level, in_usr1);
    });
    struct sigaction sa {};
    struct sigaction before {};
    sa.sa_handler = set_pin_in_usr1;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &before), 0);
    raise(SIGUSR1);
    EXPECT_TRUE(heard.empty()) << "no listener call in the handler, nor before a call from outside";
    EXPECT_EQ(soc().changes().undelivered(), 1u);
    usleep(1);  // a sleep outside any handler delivers
    EXPECT_EQ(heard, (std::vector<std::pair<bool, bool>>{{true, false}}));
    struct sigaction shown {};
    sigaction(SIGUSR1, &before, &shown);
    EXPECT_EQ(shown.sa_handler, set_pin_in_usr1) << "the program's own handler is reported back";
    soc().gpio().remove_listener(id);
}

// ---- no lock held with signals deliverable -------------------------------------------------------

volatile std::uint32_t* alarm_regs = nullptr;
std::atomic<unsigned> alarm_reads{0};

void read_a_register(int) {
    (void)alarm_regs[5];  // BSC0 DIV, plain storage
    alarm_reads.fetch_add(1, std::memory_order_relaxed);
}

TEST(SignalContext, ASignalHandlerTouchingARegisterWhileTheProgramSleepsDoesNotHang) {
    SKIP_ASYNC_HANDLER_ACCESS();
    // The main thread sleeps (each sleep is logged under the bus lock) while a timer signal's
    // handler reads a register over and over. Were the lock ever held with the signal
    // deliverable, the handler would spin on it for ever: the child is given 30 s.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        soc().reset();
        soc().set_hang_bound(0);
        MappedBlock bsc0(Block::bsc0);
        alarm_regs = bsc0.regs();
        struct sigaction sa {};
        sa.sa_handler = read_a_register;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGALRM, &sa, nullptr);
        itimerval every{{0, 20}, {0, 20}};
        setitimer(ITIMER_REAL, &every, nullptr);
        for (int i = 0; i < 2000000 && alarm_reads.load() < 3000; ++i) usleep(1);
        itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        _exit(alarm_reads.load() > 0 ? 0 : 3);
    }
    int status = 0;
    pid_t done = 0;
    for (int waited_ms = 0; waited_ms < 30000 && done == 0; waited_ms += 10) {
        done = waitpid(pid, &status, WNOHANG);
        if (done == 0) poll(nullptr, 0, 10);  // a real wait (the sleeps here are virtual)
    }
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "the program hung: its signal handler's register access never got the bus";
    }
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "no timer signal was handled";
}

// ---- the program's own SIGSEGV handler -----------------------------------------------------------

volatile bool foreign_expected = false;

void program_handler(int, siginfo_t*, void*) { _exit(foreign_expected ? 42 : 43); }
void program_plain_handler(int) { _exit(foreign_expected ? 42 : 43); }

enum class Install { sigaction, signal };

/// Installs the program's SIGSEGV handler after the first mapping, reads a register, checks what
/// sigaction reports, then faults outside the blocks: exit 42 if the program's handler got only
/// the foreign fault.
void own_handler_then_foreign_fault(Install how) {
    no_core_dumps();
    soc().set_device(Block::bsc0, nullptr);
    MappedBlock bsc0(Block::bsc0);  // the trap is installed by now
    if (how == Install::sigaction) {
        struct sigaction sa {};
        sa.sa_sigaction = program_handler;
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        if (sigaction(SIGSEGV, &sa, nullptr) != 0) _exit(10);
    } else if (signal(SIGSEGV, program_plain_handler) == SIG_ERR) {
        _exit(10);
    }
    bsc0.regs()[5] = 0x1234;
    if (bsc0.regs()[5] != 0x1234) _exit(11);
    struct sigaction now {};
    sigaction(SIGSEGV, nullptr, &now);
    const bool reported = how == Install::sigaction ? now.sa_sigaction == program_handler
                                                    : now.sa_handler == program_plain_handler;
    if (!reported) _exit(12);
    void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    foreign_expected = true;
    *static_cast<volatile std::uint32_t*>(page) = 1;
    _exit(13);
}

// ---- the program's own SIGTRAP handler -----------------------------------------------------------

void program_trap_handler(int) { _exit(44); }

/// Sets the program's SIGTRAP handler before anything is mapped (so before the fast path takes
/// SIGTRAP for its int3s), maps and reads a register, checks what sigaction reports, raises
/// SIGTRAP: exit 44 if the program's handler ran.
void own_sigtrap_handler_before_the_first_mapping() {
    struct sigaction sa {};
    sa.sa_handler = program_trap_handler;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGTRAP, &sa, nullptr) != 0) _exit(10);
    MappedBlock bsc0(Block::bsc0);
    if (bsc0.regs() == nullptr) _exit(11);
    (void)bsc0.regs()[5];
    struct sigaction now {};
    sigaction(SIGTRAP, nullptr, &now);
    if ((now.sa_flags & SA_SIGINFO) != 0 || now.sa_handler != program_trap_handler) _exit(12);
    raise(SIGTRAP);
    _exit(13);
}

// In a fresh process (the "threadsafe" style runs the test again from the start): the fast path's
// SIGTRAP handler is installed at the first mapping, after the program's.
TEST(SignalContext, AProgramsSigtrapHandlerSetBeforeTheFirstMappingStaysItsOwn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(own_sigtrap_handler_before_the_first_mapping(), ::testing::ExitedWithCode(44), "");
}

TEST(SignalContext, AProgramsSigactionAfterTheFirstMappingGetsOnlyForeignFaults) {
    soc().reset();
    EXPECT_EXIT(own_handler_then_foreign_fault(Install::sigaction), ::testing::ExitedWithCode(42), "");
}

TEST(SignalContext, AProgramsSignalCallAfterTheFirstMappingGetsOnlyForeignFaults) {
    soc().reset();
    EXPECT_EXIT(own_handler_then_foreign_fault(Install::signal), ::testing::ExitedWithCode(42), "");
}

/// As faulthandler.enable() and disable() do: install a handler, then put back what was there.
void install_and_restore_then_fault() {
    no_core_dumps();
    MappedBlock bsc0(Block::bsc0);
    struct sigaction before {};
    struct sigaction sa {};
    sa.sa_sigaction = program_handler;
    sa.sa_flags = SA_SIGINFO;
    sigaction(SIGSEGV, &sa, &before);
    sigaction(SIGSEGV, &before, nullptr);
    bsc0.regs()[5] = 7;  // still the simulator's
    if (bsc0.regs()[5] != 7) _exit(11);
    raise(SIGSEGV);
    _exit(13);
}

TEST(SignalContext, RestoringThePreviousActionMakesAForeignFaultFatalAgain) {
    soc().reset();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The previous action is the sanitizer's handler, which reports the signal itself.
    EXPECT_DEATH(install_and_restore_then_fault(), "Sanitizer: SEGV");
#else
    EXPECT_EXIT(install_and_restore_then_fault(), ::testing::KilledBySignal(SIGSEGV), "");
#endif
}

// ---- SIGSEGV blocked -------------------------------------------------------------------------------

TEST(SignalContext, ARegisterAccessWithSigsegvBlockedByTheThreadIsServed) {
    soc().reset();
    EXPECT_EXIT(
        {
            no_core_dumps();
            MappedBlock bsc0(Block::bsc0);
            sigset_t segv;
            sigemptyset(&segv);
            sigaddset(&segv, SIGSEGV);
            pthread_sigmask(SIG_BLOCK, &segv, nullptr);
            bsc0.regs()[5] = 0x55;
            if (bsc0.regs()[5] != 0x55) _exit(11);
            sigset_t shown;
            pthread_sigmask(SIG_BLOCK, nullptr, &shown);  // the program's own view stays
            if (sigismember(&shown, SIGSEGV) != 1) _exit(12);
            sigprocmask(SIG_UNBLOCK, &segv, nullptr);
            sigprocmask(SIG_BLOCK, nullptr, &shown);
            _exit(sigismember(&shown, SIGSEGV) == 0 ? 0 : 14);
        },
        ::testing::ExitedWithCode(0), "");
}

std::atomic<std::uint32_t> usr1_read{0};
void read_in_usr1(int) { usr1_read.store(alarm_regs[5]); }

TEST(SignalContext, ARegisterAccessInAHandlerThatBlocksEverySignalIsServed) {
    SKIP_ASYNC_HANDLER_ACCESS();
    soc().reset();
    EXPECT_EXIT(
        {
            no_core_dumps();
            MappedBlock bsc0(Block::bsc0);
            alarm_regs = bsc0.regs();
            bsc0.regs()[5] = 0x77;
            struct sigaction sa {};
            sa.sa_handler = read_in_usr1;
            sigfillset(&sa.sa_mask);  // SIGSEGV too, as many programs write it
            sigaction(SIGUSR1, &sa, nullptr);
            raise(SIGUSR1);
            if (usr1_read.load() != 0x77) _exit(11);
            struct sigaction shown {};
            sigaction(SIGUSR1, nullptr, &shown);
            _exit(sigismember(&shown.sa_mask, SIGSEGV) == 1 ? 0 : 12);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace sorvel_sim
