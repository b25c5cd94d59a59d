// SPDX-License-Identifier: MIT
// A program for the runner's tests of the fast path under threads, fork and signals. It maps the
// GPIO block and the system timer from /dev/mem and drives the pins through many copies of three
// small functions (set, clear, level), so that one run patches hundreds of sites:
//   threads  16 threads, each driving its own pin through every copy, arriving at each copy at
//            spread times (a thread that traps on an instruction while another writes its patch)
//   fork     parent and child each patch new copies after a fork, one after the other, then
//            check every copy's levels again (each must still run its own trampolines)
//   timeout  2000 times: an interval timer's SIGALRM handler leaves a poll of the system timer
//            with siglongjmp (a poll that cannot end: only the signal ends it); then three 1 ms
//            pulses on GPIO 17, with sleeps between (outside any handler again)
// Prints one line per process ("threads: 0 wrong levels") and exits 1 if anything was wrong.

#include <fcntl.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// kCopies copies of three functions, 16 bytes each, with unwind entries (the fast path patches
// only what it finds the function of). Each is patchable: the access and one more 2-byte
// instruction before the ret. The one after the access differs by kind, so a trampoline that ran
// for another kind's site gives a wrong result.
//   set:   movl %esi, 0x1c(%rdi)  (GPSET0); xorl %eax, %eax
//   clear: movl %esi, 0x28(%rdi)  (GPCLR0); xorl %eax, %eax
//   level: movl 0x34(%rdi), %eax  (GPLEV0); andl %esi, %eax  (the pins asked for)
//   read:  movl (%rdi), %eax; xorl %edx, %edx  (any word: the system timer's counter)
// clang-format off
asm(R"(
    .text
    .p2align 6
    .globl sorvel_stress_copies
    .type sorvel_stress_copies,@function
sorvel_stress_copies:
    .rept 200
    .p2align 4
    .cfi_startproc
    movl %esi, 0x1c(%rdi)
    xorl %eax, %eax
    ret
    .cfi_endproc
    .p2align 4
    .cfi_startproc
    movl %esi, 0x28(%rdi)
    xorl %eax, %eax
    ret
    .cfi_endproc
    .p2align 4
    .cfi_startproc
    movl 0x34(%rdi), %eax
    andl %esi, %eax
    ret
    .cfi_endproc
    .endr
    .p2align 4
    .size sorvel_stress_copies, .-sorvel_stress_copies

    .p2align 4
    .globl sorvel_stress_read
    .type sorvel_stress_read,@function
sorvel_stress_read:
    .cfi_startproc
    movl (%rdi), %eax
    xorl %edx, %edx
    ret
    .cfi_endproc
    .size sorvel_stress_read, .-sorvel_stress_read
)");
// clang-format on

extern "C" {
extern const unsigned char sorvel_stress_copies[];
std::uint32_t sorvel_stress_read(const volatile std::uint32_t* reg);
}

namespace {

constexpr int kCopies = 200;
constexpr std::size_t kCopyBytes = 48;
constexpr off_t kGpioBase = 0x20200000;
constexpr off_t kTimerBase = 0x20003000;
constexpr unsigned kClo = 1;

using Store = std::uint32_t (*)(volatile std::uint32_t* gpio, std::uint32_t bits);
using Level = std::uint32_t (*)(volatile std::uint32_t* gpio, std::uint32_t bits);

Store set_fn(int copy) { return reinterpret_cast<Store>(sorvel_stress_copies + kCopyBytes * copy); }
Store clear_fn(int copy) { return reinterpret_cast<Store>(sorvel_stress_copies + kCopyBytes * copy + 16); }
Level level_fn(int copy) { return reinterpret_cast<Level>(sorvel_stress_copies + kCopyBytes * copy + 32); }

volatile std::uint32_t* map_block(off_t base) {
    int fd = open("/dev/mem", O_RDWR | O_SYNC);
    if (fd < 0) return nullptr;
    void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, base);
    close(fd);
    return p == MAP_FAILED ? nullptr : static_cast<volatile std::uint32_t*>(p);
}

/// Makes pins [first, first + n) outputs (pins 0-29), by read-modify-write of their GPFSEL words.
void make_outputs(volatile std::uint32_t* gpio, unsigned first, unsigned n) {
    for (unsigned pin = first; pin < first + n; ++pin) {
        const unsigned word = pin / 10, shift = (pin % 10) * 3;
        const std::uint32_t v = gpio[word];
        gpio[word] = (v & ~(7u << shift)) | (1u << shift);
    }
}

/// One round on a copy: set the pin, read it high, clear it, read it low. Returns the wrong reads.
int round_trip(volatile std::uint32_t* gpio, int copy, std::uint32_t bit) {
    int wrong = 0;
    set_fn(copy)(gpio, bit);
    wrong += level_fn(copy)(gpio, bit) != bit ? 1 : 0;
    clear_fn(copy)(gpio, bit);
    wrong += level_fn(copy)(gpio, bit) != 0 ? 1 : 0;
    return wrong;
}

// ---- threads --------------------------------------------------------------------------------------

constexpr int kThreads = 16;
constexpr unsigned kFirstPin = 4;  // thread t drives GPIO 4 + t

struct Shared {
    volatile std::uint32_t* gpio;
    pthread_barrier_t barrier;
    std::atomic<int> wrong{0};
    unsigned spread;  // the most a thread waits before it enters a copy (spins of a counter)
};

struct ThreadArgs {
    Shared* shared;
    unsigned index;
};

void* drive(void* p) {
    auto* a = static_cast<ThreadArgs*>(p);
    Shared& s = *a->shared;
    const std::uint32_t bit = 1u << (kFirstPin + a->index);
    std::uint32_t seed = 0x9e3779b9u * (a->index + 1);
    int wrong = 0;
    for (int copy = 0; copy < kCopies; ++copy) {
        pthread_barrier_wait(&s.barrier);
        // Arrive at this copy at a time of our own within the spread: some thread then traps on
        // an instruction about when another writes its patch.
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        volatile unsigned spin = seed % (s.spread + 1);
        while (spin != 0) spin = spin - 1;
        for (int r = 0; r < 3; ++r) wrong += round_trip(s.gpio, copy, bit);
    }
    s.wrong.fetch_add(wrong);
    return nullptr;
}

int run_threads(volatile std::uint32_t* gpio, unsigned spread) {
    make_outputs(gpio, kFirstPin, kThreads);
    Shared s{};
    s.gpio = gpio;
    s.spread = spread;
    pthread_barrier_init(&s.barrier, nullptr, kThreads);
    pthread_t t[kThreads];
    ThreadArgs args[kThreads];
    for (unsigned i = 0; i < kThreads; ++i) {
        args[i] = {&s, i};
        if (pthread_create(&t[i], nullptr, drive, &args[i]) != 0) {
            std::fprintf(stderr, "fast_path_stress: cannot start thread %u\n", i);
            return 2;
        }
    }
    for (pthread_t& x : t) pthread_join(x, nullptr);
    pthread_barrier_destroy(&s.barrier);
    std::printf("threads: %d wrong levels\n", s.wrong.load());
    return s.wrong.load() == 0 ? 0 : 1;
}

// ---- fork -------------------------------------------------------------------------------------------

/// Patches a copy's three sites in an order of the process's own (the level first in the child,
/// the set first in the parent), so that the two processes' trampolines at one place in a pool
/// are of different kinds. Returns the wrong reads.
int patch_copy(volatile std::uint32_t* gpio, int copy, std::uint32_t bit, bool child) {
    int wrong = 0;
    if (child) wrong += level_fn(copy)(gpio, bit) != 0 ? 1 : 0;
    return wrong + round_trip(gpio, copy, bit);
}

bool send(int fd) {
    const char c = 'x';
    return write(fd, &c, 1) == 1;
}
bool receive(int fd) {
    char c = 0;
    return read(fd, &c, 1) == 1;
}

int run_fork(volatile std::uint32_t* gpio) {
    constexpr unsigned kParentPin = 20, kChildPin = 21;
    make_outputs(gpio, kParentPin, 2);
    (void)round_trip(gpio, kCopies - 1, 1u << kParentPin);  // a pool exists before the fork
    int to_child[2], to_parent[2];
    if (pipe(to_child) != 0 || pipe(to_parent) != 0) return 2;
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0) return 2;
    const bool child = pid == 0;
    const std::uint32_t bit = 1u << (child ? kChildPin : kParentPin);
    // Copies 0-49 the child's, patched first; 50-99 the parent's, after them; 100-149 the
    // parent's, then 150-199 the child's: each process's later trampolines go where the other's
    // earlier ones are, if they share the pool.
    const int mine[2] = {child ? 0 : 50, child ? 150 : 100};
    int wrong = 0;
    auto patch = [&](int from) {
        for (int c = from; c < from + 50 && c < kCopies - 1; ++c) wrong += patch_copy(gpio, c, bit, child);
    };
    bool ok = true;
    if (child) {
        patch(mine[0]);
        ok = send(to_parent[1]) && receive(to_child[0]);
        patch(mine[1]);
        ok = ok && send(to_parent[1]);
    } else {
        ok = receive(to_parent[0]);
        patch(mine[0]);
        patch(mine[1]);
        ok = ok && send(to_child[1]) && receive(to_parent[0]);
    }
    if (!ok) return 2;
    for (int r = 0; r < 30; ++r) {
        for (int from : mine) {
            for (int c = from; c < from + 50 && c < kCopies - 1; ++c) wrong += round_trip(gpio, c, bit);
        }
    }
    std::printf("fork %s: %d wrong levels\n", child ? "child" : "parent", wrong);
    if (child) {
        std::fflush(stdout);
        std::exit(wrong == 0 ? 0 : 1);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return 2;
    if (!WIFEXITED(status)) std::printf("fork child: ended by signal %d\n", WTERMSIG(status));
    return wrong == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

// ---- timeout ----------------------------------------------------------------------------------------

sigjmp_buf timeout_jump;

void on_alarm(int) { siglongjmp(timeout_jump, 1); }

int run_timeout(volatile std::uint32_t* gpio, volatile std::uint32_t* timer) {
    constexpr int kJumps = 2000;
    struct sigaction sa {};
    sa.sa_handler = on_alarm;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGALRM, &sa, nullptr) != 0) return 2;
    volatile int jumps = 0;
    volatile bool stuck = false;
    while (jumps < kJumps && !stuck) {
        if (sigsetjmp(timeout_jump, 1) == 0) {
            const itimerval in{{0, 0}, {0, 200}};
            setitimer(ITIMER_REAL, &in, nullptr);
            // A poll that only the signal ends. One second of simulated time (10^7 reads) is far
            // more than the 200 us the timer takes: past it, the signal never came.
            const std::uint32_t start = sorvel_stress_read(timer + kClo);
            while (sorvel_stress_read(timer + kClo) - start < 1000000u) {
            }
            stuck = true;
        } else {
            jumps = jumps + 1;  // volatile: kept across the jump
        }
    }
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigset_t now;
    sigprocmask(SIG_BLOCK, nullptr, &now);
    const bool blocked = sigismember(&now, SIGALRM) == 1;
    constexpr unsigned kPin = 17;
    make_outputs(gpio, kPin, 1);
    const timespec ms{0, 1000000};
    for (int i = 0; i < 3; ++i) {
        set_fn(0)(gpio, 1u << kPin);
        nanosleep(&ms, nullptr);
        clear_fn(0)(gpio, 1u << kPin);
        nanosleep(&ms, nullptr);
    }
    std::printf("timeout: %d jumps%s%s\n", jumps, stuck ? ", then no signal" : "",
                blocked ? ", SIGALRM blocked" : "");
    return jumps == kJumps && !blocked ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 3;
    volatile std::uint32_t* gpio = map_block(kGpioBase);
    volatile std::uint32_t* timer = map_block(kTimerBase);
    if (gpio == nullptr || timer == nullptr) return 3;
    if (std::strcmp(argv[1], "threads") == 0)
        return run_threads(gpio, argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 0)) : 20000);
    if (std::strcmp(argv[1], "fork") == 0) return run_fork(gpio);
    if (std::strcmp(argv[1], "timeout") == 0) return run_timeout(gpio, timer);
    return 3;
}
