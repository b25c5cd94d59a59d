// SPDX-License-Identifier: MIT
// A small program for the runner's tests: it maps the GPIO block from /dev/mem as any driver
// would, does one thing per command-line word, and knows nothing of the simulator.
//   toggle  drive GPIO 17 high for 1 ms, then low
//   wait    wait for GPIO 22 to read high (pulled down at power-on; a pin script or nothing else
//           can make it so)
//   narrow  make a byte-wide access to the GPIO block (refused by the simulator)
//   fork    toggle GPIO 17, fork a child that toggles it and exits normally, wait, toggle again
//   rmw-race  two read-modify-writes of GPFSEL1, the parent's (GPIO 17 an output) and a forked
//           child's (GPIO 18 an output): first with the child's between the parent's read and
//           its write, then one after the other; prints GPIO 17's and 18's functions after each
//   state-set   make GPIO 17 an output driven high and pull GPIO 22 up, then exit
//   state-show  print GPIO 17's function and both pins' levels ("fsel17=1 lev17=1 lev22=1")
//   blink   toggle GPIO 17 every millisecond, forever
//   blink-ignoring-term  the same with SIGTERM ignored
//   exec-toggle  toggle GPIO 17, then exec this program with "toggle" (no exit handlers run)
//   exit5   toggle GPIO 17 once, then _exit(5) (no exit handlers run)
//   sample  read GPIO 22 (an input) every 500 us, 12 times, print the levels ("110011...")
//   nap     (maps nothing) sleep 100 ms, then print "real" if that much host time went by,
//           "virtual" if not
//   errors  three writes to the PWM clock without its password, and a read of GPSET0
//   i2c-then-sample  write one byte (0x42) to I2C address 0x76 on BSC1 (GPIO 2/3), then "sample"

#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

constexpr off_t kGpioBase = 0x20200000;
constexpr off_t kClockBase = 0x20101000;
constexpr off_t kTimerBase = 0x20003000;
constexpr unsigned kClo = 1;
constexpr unsigned kCmPwmCtl = 40;
constexpr unsigned kGpfsel1 = 1, kGpfsel2 = 2, kGpset0 = 7, kGpclr0 = 10, kGplev0 = 13, kGppud = 37,
                   kGppudclk0 = 38;

volatile std::uint32_t* map_block(off_t base = kGpioBase) {
    int fd = open("/dev/mem", O_RDWR | O_SYNC);
    if (fd < 0) return nullptr;
    void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, base);
    close(fd);
    return p == MAP_FAILED ? nullptr : static_cast<volatile std::uint32_t*>(p);
}

/// Sets pin's 3-bit function field (pins 10-29) by a read-modify-write of its GPFSEL word.
void set_function(volatile std::uint32_t* gpio, unsigned pin, std::uint32_t code) {
    const unsigned word = pin / 10, shift = (pin % 10) * 3;
    const std::uint32_t v = gpio[word];
    gpio[word] = (v & ~(7u << shift)) | (code << shift);
}

void toggle(volatile std::uint32_t* gpio) {
    gpio[kGpset0] = 1u << 17;
    const timespec ms{0, 1000000};
    nanosleep(&ms, nullptr);
    gpio[kGpclr0] = 1u << 17;
}

double host_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::uint64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

volatile std::uint32_t* shared_gpio = nullptr;
int wake_pipe[2] = {-1, -1};

// GPIO 17 toggled every 10 ms by sleeps, five times.
void* sleeper(void*) {
    const timespec ten_ms{0, 10000000};
    for (int i = 0; i < 5; ++i) {
        nanosleep(&ten_ms, nullptr);
        shared_gpio[i % 2 == 0 ? kGpset0 : kGpclr0] = 1u << 17;
    }
    return nullptr;
}

// GPIO 18 toggled every 25 ms by a condition variable's timed wait that times out, twice.
void* timed_waiter(void*) {
    pthread_condattr_t a;
    pthread_condattr_init(&a);
    pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
    pthread_cond_t c;
    pthread_cond_init(&c, &a);
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_lock(&m);
    for (int i = 0; i < 2; ++i) {
        timespec until{};
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_nsec += 25000000;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_nsec -= 1000000000L;
            ++until.tv_sec;
        }
        while (pthread_cond_timedwait(&c, &m, &until) == 0) {
        }
        shared_gpio[i % 2 == 0 ? kGpset0 : kGpclr0] = 1u << 18;
    }
    pthread_mutex_unlock(&m);
    return nullptr;
}

// Sleeps 100 ms, then wakes the main thread through a pipe (a wait the simulator does not see).
void* late_writer(void*) {
    const timespec nap{0, 100000000};
    nanosleep(&nap, nullptr);
    shared_gpio[kGpset0] = 1u << 17;
    (void)!write(wake_pipe[1], "x", 1);
    return nullptr;
}

volatile sig_atomic_t alarms = 0;
void on_alarm(int) { alarms = alarms + 1; }

// Each timed call of the C library in turn, with the virtual time it took by the program's clock.
void timed_calls() {
    int fds[2];
    if (pipe(fds) != 0) return;
    std::uint64_t t = monotonic_ns();
    const auto report = [&t](const char* name, long result) {
        const std::uint64_t n = monotonic_ns();
        std::printf("%s %ld %llu\n", name, result, static_cast<unsigned long long>(n - t));
        t = n;
    };
    pollfd p{fds[0], POLLIN, 0};
    report("poll", poll(&p, 1, 30));
    fd_set r;
    FD_ZERO(&r);
    FD_SET(fds[0], &r);
    timeval tv{0, 20000};
    report("select", select(fds[0] + 1, &r, nullptr, nullptr, &tv));
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    epoll_ctl(ep, EPOLL_CTL_ADD, fds[0], &ev);
    report("epoll_wait", epoll_wait(ep, &ev, 1, 15));
    signal(SIGALRM, on_alarm);
    alarm(1);
    report("alarm+pause", pause());
    const itimerval every_10ms{{0, 10000}, {0, 10000}};
    setitimer(ITIMER_REAL, &every_10ms, nullptr);
    sigset_t none;
    sigemptyset(&none);
    for (int i = 0; i < 3; ++i) sigsuspend(&none);
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    report("setitimer+sigsuspend", alarms);
    const int tfd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    const itimerspec in_25ms{{0, 0}, {0, 25000000}};
    timerfd_settime(tfd, 0, &in_25ms, nullptr);
    std::uint64_t expired = 0;
    report("timerfd", read(tfd, &expired, sizeof expired) == 8 ? static_cast<long>(expired) : -1);
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_nsec += 40000000;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_nsec -= 1000000000L;
        ++until.tv_sec;
    }
    report("clock_nanosleep-abs", clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr));
    sem_t sem;
    sem_init(&sem, 0, 0);
    timespec rt{};
    clock_gettime(CLOCK_REALTIME, &rt);
    rt.tv_nsec += 12000000;
    if (rt.tv_nsec >= 1000000000L) {
        rt.tv_nsec -= 1000000000L;
        ++rt.tv_sec;
    }
    report("sem_timedwait", sem_timedwait(&sem, &rt) == -1 ? errno : 0);
    std::uint32_t word = 0;
    const timespec futex_20ms{0, 20000000};
    const long f = syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, 0, &futex_20ms, nullptr, 0);
    report("futex", f == -1 ? errno : 0);
    timeval now_tv{};
    gettimeofday(&now_tv, nullptr);
    report("time-agrees", time(nullptr) == now_tv.tv_sec || time(nullptr) == now_tv.tv_sec + 1 ? 1 : 0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "nap") == 0) {
        const double start = host_seconds();
        const timespec nap{0, 100000000};
        nanosleep(&nap, nullptr);
        std::puts(host_seconds() - start >= 0.1 ? "real" : "virtual");
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "late-map") == 0) {
        // 250 ms of host time before the first mapping (an interpreter starting), then the system
        // timer's count at once and when GPIO 22 (scripted) goes high; GPIO 17 rises at once.
        const timespec start_up{0, 250000000};
        nanosleep(&start_up, nullptr);
        volatile std::uint32_t* gpio = map_block();
        volatile std::uint32_t* st = map_block(kTimerBase);
        if (gpio == nullptr || st == nullptr) return 3;
        set_function(gpio, 17, 1);
        gpio[kGpset0] = 1u << 17;
        const std::uint32_t mapped = st[kClo];
        while ((gpio[kGplev0] & (1u << 22)) == 0) {
        }
        std::printf("%u %u\n", static_cast<unsigned>(mapped), static_cast<unsigned>(st[kClo]));
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "blink-ignoring-term") == 0) {
        signal(SIGTERM, SIG_IGN);
        argv[1] = const_cast<char*>("blink");
    }
    volatile std::uint32_t* gpio = argc == 2 ? map_block() : nullptr;
    if (gpio == nullptr) return 3;
    if (std::strcmp(argv[1], "i2c-then-sample") == 0) {
        volatile std::uint32_t* bsc = map_block(kGpioBase + 0x604000);
        if (bsc == nullptr) return 3;
        for (unsigned pin : {2u, 3u}) gpio[0] = (gpio[0] & ~(7u << (pin * 3))) | (4u << (pin * 3));  // ALT0
        bsc[3] = 0x76;                                                                               // A
        bsc[2] = 1;                                                                                  // DLEN
        bsc[4] = 0x42;                                                                               // FIFO
        bsc[1] = 0x302;                   // S: clear DONE, ERR, CLKT
        bsc[0] = (1u << 15) | (1u << 7);  // C: I2CEN, ST (a write)
        while ((bsc[1] & 2u) == 0) {      // S.DONE
        }
        bsc[1] = 2;
        argv[1] = const_cast<char*>("sample");
    }
    if (std::strcmp(argv[1], "toggle") == 0) {
        static_assert(17 / 10 == kGpfsel1);
        set_function(gpio, 17, 1);
        toggle(gpio);
    } else if (std::strcmp(argv[1], "wire-edge") == 0) {
        // GPIO 17 output, wired (--wire 17,27) to GPIO 27, an input detecting rising edges.
        set_function(gpio, 27, 0);
        gpio[19] = 1u << 27;  // GPREN0
        set_function(gpio, 17, 1);
        const std::uint32_t before = (gpio[16] >> 27) & 1;  // GPEDS0
        gpio[kGpset0] = 1u << 17;
        const std::uint32_t after = (gpio[16] >> 27) & 1, lev = (gpio[kGplev0] >> 27) & 1;
        gpio[kGpclr0] = 1u << 17;
        std::printf("eds27=%u,%u lev27=%u,%u\n", before, after, lev, (gpio[kGplev0] >> 27) & 1);
    } else if (std::strcmp(argv[1], "spi-loop") == 0) {
        // SPI0 polled on GPIO 9-11 (ALT0): prints the bytes read back.
        volatile std::uint32_t* spi = map_block(kGpioBase + 0x4000);
        if (spi == nullptr) return 3;
        for (unsigned pin : {9u, 10u, 11u}) set_function(gpio, pin, 4);
        spi[2] = 256;   // CLK
        spi[0] = 0x30;  // clear both FIFOs
        spi[0] = 0x80;  // TA
        const std::uint8_t tx[] = {0xA5, 0x3C, 0x01, 0xFE};
        for (std::uint8_t b : tx) spi[1] = b;
        while ((spi[0] & (1u << 16)) == 0) {  // DONE
        }
        while ((spi[0] & (1u << 17)) != 0) std::printf("%02x", static_cast<unsigned>(spi[1] & 0xFF));  // RXD
        spi[0] = 0;
        std::printf("\n");
    } else if (std::strcmp(argv[1], "state-set") == 0) {
        set_function(gpio, 17, 1);
        gpio[kGpset0] = 1u << 17;
        // Pull-up, clocked into GPIO 22; the control signal and the clock each held 150 core
        // cycles (600 ns at 250 MHz) before the next step, as the pull logic needs.
        const timespec settle{0, 1000};
        gpio[kGppud] = 2;
        nanosleep(&settle, nullptr);
        gpio[kGppudclk0] = 1u << 22;
        nanosleep(&settle, nullptr);
        gpio[kGppudclk0] = 0;
        gpio[kGppud] = 0;
    } else if (std::strcmp(argv[1], "state-show") == 0) {
        const std::uint32_t fsel = (gpio[kGpfsel1] >> 21) & 7, lev = gpio[kGplev0];
        std::printf("fsel17=%u lev17=%u lev22=%u\n", fsel, (lev >> 17) & 1, (lev >> 22) & 1);
    } else if (std::strcmp(argv[1], "sample") == 0) {
        set_function(gpio, 22, 0);
        char levels[13] = {};
        const timespec gap{0, 500000};
        for (int i = 0; i < 12; ++i) {
            levels[i] = (gpio[kGplev0] & (1u << 22)) != 0 ? '1' : '0';
            nanosleep(&gap, nullptr);
        }
        std::puts(levels);
    } else if (std::strcmp(argv[1], "blink") == 0) {
        set_function(gpio, 17, 1);
        for (;;) toggle(gpio);
    } else if (std::strcmp(argv[1], "exec-toggle") == 0) {
        set_function(gpio, 17, 1);
        toggle(gpio);
        char toggle_word[] = "toggle";
        char* const again[] = {argv[0], toggle_word, nullptr};
        execv("/proc/self/exe", again);
        return 3;
    } else if (std::strcmp(argv[1], "exit5") == 0) {
        set_function(gpio, 17, 1);
        toggle(gpio);
        _exit(5);
    } else if (std::strcmp(argv[1], "fork") == 0) {
        set_function(gpio, 17, 1);
        toggle(gpio);
        std::fflush(stdout);
        const pid_t child = fork();
        if (child == 0) {
            toggle(gpio);
            std::exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        toggle(gpio);
    } else if (std::strcmp(argv[1], "threads") == 0) {
        // Two threads waiting in virtual time beside a main thread that joins them: 50 ms pass.
        shared_gpio = gpio;
        set_function(gpio, 17, 1);
        set_function(gpio, 18, 1);
        const std::uint64_t start = monotonic_ns();
        pthread_t a, b;
        pthread_create(&a, nullptr, &sleeper, nullptr);
        pthread_create(&b, nullptr, &timed_waiter, nullptr);
        pthread_join(a, nullptr);
        pthread_join(b, nullptr);
        std::printf("elapsed %llu ns\n", static_cast<unsigned long long>(monotonic_ns() - start));
    } else if (std::strcmp(argv[1], "timed-calls") == 0) {
        timed_calls();
    } else if (std::strcmp(argv[1], "child-timeout") == 0) {
        // A child process that takes 200 ms of the host's time, waited for as subprocess.run(...,
        // timeout=5) does: a look at it, a 10 ms sleep, until 5 s have passed on the clock.
        set_function(gpio, 17, 1);
        const pid_t child = fork();
        if (child == 0) {
            execl("/bin/sleep", "sleep", "0.2", static_cast<char*>(nullptr));
            _exit(127);
        }
        const std::uint64_t start = monotonic_ns();
        int status = 0;
        pid_t done = 0;
        while ((done = waitpid(child, &status, WNOHANG)) == 0 && monotonic_ns() - start < 5000000000ULL) {
            const timespec ten_ms{0, 10000000};
            nanosleep(&ten_ms, nullptr);
        }
        if (done == child) {
            std::puts("the child ended in time");
        } else {
            std::puts("timed out");
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
    } else if (std::strcmp(argv[1], "blocked") == 0) {
        shared_gpio = gpio;
        set_function(gpio, 17, 1);
        if (pipe(wake_pipe) != 0) return 4;
        pthread_t a;
        pthread_create(&a, nullptr, &late_writer, nullptr);
        char c = 0;
        if (read(wake_pipe[0], &c, 1) != 1) return 4;
        pthread_join(a, nullptr);
        std::puts("woken");
    } else if (std::strcmp(argv[1], "rmw-race") == 0) {
        for (const char* round : {"interleaved", "in turn"}) {
            gpio[kGpfsel1] = 0;
            const bool interleaved = std::strcmp(round, "interleaved") == 0;
            const std::uint32_t read = gpio[kGpfsel1];  // the parent's read, before the child's
            std::fflush(stdout);
            const pid_t child = fork();
            if (child == 0) {
                set_function(gpio, 18, 1);
                std::exit(0);
            }
            int status = 0;
            waitpid(child, &status, 0);
            if (interleaved) {
                gpio[kGpfsel1] = (read & ~(7u << 21)) | (1u << 21);  // the write the read began
            } else {
                set_function(gpio, 17, 1);
            }
            const std::uint32_t v = gpio[kGpfsel1];
            std::printf("%s: fsel17=%u fsel18=%u\n", round, (v >> 21) & 7, (v >> 24) & 7);
        }
    } else if (std::strcmp(argv[1], "wait") == 0) {
        static_assert(22 / 10 == kGpfsel2);
        set_function(gpio, 22, 0);
        while ((gpio[kGplev0] & (1u << 22)) == 0) {
        }
        std::puts("seen");
    } else if (std::strcmp(argv[1], "errors") == 0) {
        volatile std::uint32_t* clk = map_block(kClockBase);
        if (clk == nullptr) return 3;
        for (int i = 0; i < 3; ++i) clk[kCmPwmCtl] = 0x11;
        (void)gpio[kGpset0];
    } else if (std::strcmp(argv[1], "narrow") == 0) {
        (void)*reinterpret_cast<volatile std::uint8_t*>(gpio + kGplev0);
    } else if (std::strcmp(argv[1], "refused") == 0) {
        // An instruction that reads and writes the register in one: no such access on the bus.
        asm volatile("notl %0" : "+m"(*const_cast<std::uint32_t*>(gpio + kGplev0)));
    } else {
        return 3;
    }
    munmap(const_cast<std::uint32_t*>(gpio), 4096);
    return 0;
}
