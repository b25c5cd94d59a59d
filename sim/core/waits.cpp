// SPDX-License-Identifier: MIT
// Waiting in virtual time in every thread (see waits.hpp): the threads' table, the jump of virtual
// time when every thread waits, and the interposed clocks, condition variables, semaphores and joins.
#include "core/waits.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "base/context.hpp"
#include "base/safe_text.hpp"
#include "core/soc_impl.hpp"
#include "sorvel_sim/clock.hpp"

namespace sorvel_sim {

void* next_symbol(std::atomic<void*>& slot, const char* name) noexcept {
    void* p = slot.load(std::memory_order_acquire);
    if (p == nullptr) {
        p = dlsym(RTLD_NEXT, name);
        if (p == nullptr) {
            SafeText t;
            t.str("sorvel-sim: cannot find the system's ").str(name).ch('\n').flush(2);
            _exit(127);
        }
        slot.store(p, std::memory_order_release);  // a race stores the same address twice
    }
    return p;
}

namespace {

/// The host's clock_gettime, past ours (looked up once; a race stores the same address twice).
using ClockFn = int (*)(clockid_t, timespec*);
std::atomic<void*> host_clock_fn{nullptr};

#define SORVEL_SIM_REAL(fn)                                 \
    static constinit std::atomic<void*> real_slot{nullptr}; \
    const auto real = reinterpret_cast<decltype(&::fn)>(::sorvel_sim::next_symbol(real_slot, #fn))

/// The C library's syscall(), past ours: the scheduler's own futex calls go straight to it. Looked
/// up when the library is loaded (the lookup is no call for signal context).
using SyscallFn = long (*)(long, ...);
std::atomic<void*> real_syscall_fn{nullptr};

__attribute__((constructor)) void find_real_syscall() { next_symbol(real_syscall_fn, "syscall"); }

SyscallFn real_syscall() noexcept {
    return reinterpret_cast<SyscallFn>(next_symbol(real_syscall_fn, "syscall"));
}

long futex_call(std::atomic<std::uint32_t>* word, int op, std::uint32_t value,
                const timespec* timeout) noexcept {
    return real_syscall()(SYS_futex, word, op, value, timeout, nullptr, 0);
}

Time host_ns(clockid_t clock) noexcept {
    timespec ts{};
    host_clock_gettime(clock, &ts);
    return static_cast<Time>(ts.tv_sec) * 1000000000ULL + static_cast<Time>(ts.tv_nsec);
}

timespec host_after(long long ns) noexcept {
    timespec ts{};
    host_clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += static_cast<time_t>(ns / 1000000000LL);
    ts.tv_nsec += static_cast<long>(ns % 1000000000LL);
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_nsec -= 1000000000L;
        ++ts.tv_sec;
    }
    return ts;
}

/// One look at a wait blocks for at most this much host time.
constexpr long long kSlice = 1000000;  // 1 ms
/// The first look after a change, doubled at each look up to kSlice.
constexpr long long kFirstLook = 50000;  // 50 us
/// Host time without progress after which the running threads are taken to compute (or to block
/// where the simulator cannot see them), and virtual time follows the host's clock.
constexpr Time kComputeGrace = 200000000;  // 200 ms

enum class State : int { free, running, waiting };

struct Slot {
    State state = State::free;
    Time deadline = kNoDeadline;
    bool sleeper = false;     // nothing but time ends its wait
    std::uint64_t quiet = 0;  // the epoch in which its last look found nothing
    pid_t tid = 0;
    pthread_t thread{};
    bool started = false;  // `thread` is set
};

constexpr int kSlots = 1024;

struct Scheduler {
    std::mutex lock;
    Slot slots[kSlots];
    int used = 0;
    int waiting = 0;
    std::uint64_t epoch = 1;
    Time last_host = 0;     // host monotonic time of the last change
    Time last_virtual = 0;  // virtual time then
    bool reported = false;
};

Scheduler sched;
std::atomic<bool> enabled{false};
std::atomic<unsigned> handlers_run{0};  // the program's signal handlers run so far
std::atomic<std::uint32_t> jump_word{0};
std::atomic<Time> origin_monotonic{0};
std::atomic<Time> origin_realtime{0};
std::atomic<Time> origin_tai{0};

/// Where the program's reading of `clock` starts at virtual time 0 (false: not a clock virtual time
/// stands for).
bool origin_of(clockid_t clock, Time& origin) noexcept {
    switch (clock) {
        case CLOCK_MONOTONIC:
        case CLOCK_MONOTONIC_RAW:
        case CLOCK_MONOTONIC_COARSE:
        case CLOCK_BOOTTIME:
            origin = origin_monotonic.load(std::memory_order_relaxed);
            return true;
        case CLOCK_REALTIME:
        case CLOCK_REALTIME_COARSE:
            origin = origin_realtime.load(std::memory_order_relaxed);
            return true;
        case CLOCK_TAI:
            origin = origin_tai.load(std::memory_order_relaxed);
            return true;
        default:
            return false;
    }
}
std::atomic<Time> last_host_seen{0};  // sched.last_host, for the clocks' lock-free check

__attribute__((tls_model("initial-exec"))) thread_local int my_slot = -1;

pid_t this_tid() noexcept { return static_cast<pid_t>(syscall(SYS_gettid)); }

int take_slot(pid_t tid) noexcept {  // under the lock
    for (int i = 0; i < kSlots; ++i) {
        if (sched.slots[i].state == State::free) {
            sched.slots[i] = Slot{State::running, kNoDeadline, false, 0, tid, {}, false};
            ++sched.used;
            return i;
        }
    }
    return -1;
}

/// A change of the threads' states: every waiter looks again before time may jump.
std::atomic<std::uint32_t> change_word{0};  // moves at every change, for the looks that wait for one
std::atomic<int> change_sleepers{0};

void changed() noexcept {  // under the lock
    ++sched.epoch;
    change_word.fetch_add(1, std::memory_order_release);
    if (change_sleepers.load(std::memory_order_acquire) > 0)
        futex_call(&change_word, FUTEX_WAKE_PRIVATE, 0x7fffffff, nullptr);
    sched.last_host = host_ns(CLOCK_MONOTONIC);
    sched.last_virtual = now();
    last_host_seen.store(sched.last_host, std::memory_order_relaxed);
}

void wake_sleepers() noexcept {
    jump_word.fetch_add(1, std::memory_order_release);
    futex_call(&jump_word, FUTEX_WAKE_PRIVATE, 0x7fffffff, nullptr);
}

void move_to(Time t) noexcept {  // under the lock
    const Time n = now();
    if (t <= n) return;
    check_deadline(t - n);
    advance(t - n);
}

// ---- timers: alarm, the real interval timer and timer descriptors, in virtual time ------------

// A timer is armed while its deadline is not kNoDeadline. Its deadline is claimed with one atomic
// exchange when it goes off, so that a register access whose time passes it (in the trap, where no
// lock but the bus's is taken) and a waiting thread never both fire it.
struct Timer {
    std::atomic<Time> deadline{kNoDeadline};
    Time interval = 0;
    int fd = -1;                        // a timer descriptor's (the interval timer has none)
    clockid_t clock = CLOCK_MONOTONIC;  // a timer descriptor's
};

constexpr int kTimers = 64;
Timer timers[kTimers];  // [0] is the process's real interval timer (alarm, setitimer)

void reset_timer(Timer& x, int fd, clockid_t clock) noexcept {
    x.deadline.store(kNoDeadline);
    x.interval = 0;
    x.fd = fd;
    x.clock = clock;
}

Timer* descriptor_timer(int fd, bool create) noexcept {  // under the lock
    Timer* empty = nullptr;
    for (int i = 1; i < kTimers; ++i) {
        if (timers[i].fd == fd) return &timers[i];
        if (timers[i].fd < 0 && empty == nullptr) empty = &timers[i];
    }
    if (!create || empty == nullptr) return nullptr;
    reset_timer(*empty, fd, CLOCK_MONOTONIC);
    return empty;
}

/// A timer set to go off at `d`: the register accesses look at it from now on (the runner's hook
/// for its inputs, or this one when it has none).
void timer_set_at(Time d) noexcept;

Time earliest_timer() noexcept {
    Time t = kNoDeadline;
    for (const Timer& x : timers) t = std::min(t, x.deadline.load(std::memory_order_acquire));
    return t;
}

int real_timerfd_settime(int fd, int flags, const itimerspec* v, itimerspec* old) noexcept;

/// The timers whose time has come by `t` go off: SIGALRM for the interval timer, a timer
/// descriptor becomes readable (its system timer armed to expire at once). Async-signal-safe.
void fire_timers_due(Time t) noexcept {
    for (int i = 0; i < kTimers; ++i) {
        Timer& x = timers[i];
        Time d = x.deadline.load(std::memory_order_acquire);
        if (d == kNoDeadline || d > t) continue;
        Time next = kNoDeadline;
        if (x.interval != 0) next = d + ((t - d) / x.interval + 1) * x.interval;
        if (!x.deadline.compare_exchange_strong(d, next, std::memory_order_acq_rel)) continue;
        if (i == 0) {
            ::kill(getpid(), SIGALRM);
        } else {
            const itimerspec at_once{{0, 0}, {0, 1}};
            real_timerfd_settime(x.fd, 0, &at_once, nullptr);
        }
    }
}

void fire_due_timers() noexcept { fire_timers_due(now()); }

/// The register accesses' hook for the timers, when the runner has no inputs of its own to apply.
void timers_hook(Time t) noexcept {
    fire_timers_due(t);
    registry.next_input.store(earliest_timer());
}

void timer_set_at(Time d) noexcept {
    void (*hook)(Time) = nullptr;
    registry.on_input.compare_exchange_strong(hook, &timers_hook);
    Time n = registry.next_input.load();
    while (d < n && !registry.next_input.compare_exchange_weak(n, d)) {
    }
}

/// The state letter of a thread of this process in /proc (R running, S or D asleep in the kernel),
/// and the number of the system call it blocks in; read with system calls alone.
char task_state(pid_t tid, long& call) noexcept {
    SafeText path;
    path.str("/proc/self/task/").dec(static_cast<std::uint64_t>(tid)).str("/stat").ch('\0');
    char buf[512];
    int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path.data(), O_RDONLY | O_CLOEXEC));
    if (fd < 0) return '?';
    const long n = syscall(SYS_read, fd, buf, sizeof buf - 1);
    syscall(SYS_close, fd);
    if (n <= 0) return '?';
    buf[n] = '\0';
    const char* p = buf;
    for (const char* q = buf; *q != '\0'; ++q)
        if (*q == ')') p = q;  // the state follows the name's closing parenthesis
    const char state = (p[0] == ')' && p[1] == ' ') ? p[2] : '?';
    call = -1;
    SafeText sys;
    sys.str("/proc/self/task/").dec(static_cast<std::uint64_t>(tid)).str("/syscall").ch('\0');
    fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, sys.data(), O_RDONLY | O_CLOEXEC));
    if (fd >= 0) {
        const long m = syscall(SYS_read, fd, buf, sizeof buf - 1);
        syscall(SYS_close, fd);
        if (m > 0 && buf[0] >= '0' && buf[0] <= '9') {
            call = 0;
            for (int i = 0; i < m && buf[i] >= '0' && buf[i] <= '9'; ++i) call = call * 10 + (buf[i] - '0');
        }
    }
    return state;
}

/// Nothing has changed for a while and a thread is not waiting: it computes, or it blocks where the
/// simulator cannot see it (said once). Either way virtual time follows the host's clock.
void follow_the_host(Time host_now) noexcept {  // under the lock
    if (!sched.reported) {
        pid_t blocked = 0;
        long call = -1;
        bool all_blocked = true;
        for (const Slot& s : sched.slots) {
            if (s.state != State::running) continue;
            long c = -1;
            const char st = task_state(s.tid, c);
            if (st == 'S' || st == 'D') {
                if (blocked == 0) {
                    blocked = s.tid;
                    call = c;
                }
            } else {
                all_blocked = false;
            }
        }
        if (all_blocked && blocked != 0) {
            sched.reported = true;
            SafeText t;
            t.str("sorvel-sim: thread ").dec(static_cast<std::uint64_t>(blocked));
            t.str(" blocks in the kernel (system call ");
            if (call >= 0) {
                t.dec(static_cast<std::uint64_t>(call));
            } else {
                t.ch('?');
            }
            t.str(") where virtual time cannot follow it, while other threads wait in virtual time: ");
            t.str(
                "virtual time follows the host's clock from here (run with --real-time for that "
                "throughout)\n");
            t.flush(2);
        }
    }
    move_to(now() + (host_now - sched.last_host));
    fire_due_timers();
    changed();
    wake_sleepers();
}

/// Whether a child process of this one runs (none has ended unwaited for): it runs on the host's
/// clock, which virtual time cannot see, and may be what the waits here wait for.
bool child_runs() noexcept {
    siginfo_t info{};
    return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

/// Every thread waits while a child process runs: virtual time follows the host's clock up to the
/// earliest deadline, look by look, instead of jumping there.
bool following_child = false;  // under the lock: the last look followed a child (host time counts from it)

void follow_the_child(Time earliest) noexcept {  // under the lock
    const Time h = host_ns(CLOCK_MONOTONIC);
    const Time step = following_child && h > sched.last_host ? h - sched.last_host : 0;
    following_child = true;
    sched.last_host = h;
    last_host_seen.store(h, std::memory_order_relaxed);
    const Time target = earliest - now() < step ? earliest : now() + step;
    if (target <= now()) return;
    move_to(target);
    sched.last_virtual = now();
    fire_due_timers();
    changed();
    wake_sleepers();
}

/// With every thread waiting and each having looked once more since the last change, virtual time
/// moves to the earliest deadline (following the host's clock while a child process runs); with a
/// thread running and nothing changing, see follow_the_host.
void try_jump() noexcept {  // under the lock
    if (sched.waiting < sched.used) {
        following_child = false;
        const Time h = host_ns(CLOCK_MONOTONIC);
        if (now() != sched.last_virtual) {  // the running threads' accesses move time: progress
            sched.last_virtual = now();
            sched.last_host = h;
            last_host_seen.store(h, std::memory_order_relaxed);
        } else if (h - sched.last_host > kComputeGrace) {
            follow_the_host(h);
        }
        return;
    }
    Time earliest = kNoDeadline;
    for (const Slot& s : sched.slots) {
        if (s.state != State::waiting) continue;
        if (!s.sleeper && s.quiet != sched.epoch) return;
        if (s.deadline < earliest) earliest = s.deadline;
    }
    if (const Time t = earliest_timer(); t < earliest) earliest = t;
    if (earliest == kNoDeadline) return;  // every thread waits for something only another can give
    if (child_runs()) {
        follow_the_child(earliest);
        return;
    }
    following_child = false;
    move_to(earliest);
    fire_due_timers();
    changed();
    wake_sleepers();
}

int self_slot() noexcept {  // under the lock
    if (my_slot < 0) my_slot = take_slot(this_tid());
    return my_slot;
}

// ---- threads ----------------------------------------------------------------------------------

pthread_key_t slot_key;
pthread_once_t key_once = PTHREAD_ONCE_INIT;

void thread_ends(void* value) {
    const int i = static_cast<int>(reinterpret_cast<std::intptr_t>(value)) - 1;
    std::lock_guard<std::mutex> g(sched.lock);
    if (i < 0 || i >= kSlots || sched.slots[i].state == State::free) return;
    if (sched.slots[i].state == State::waiting) --sched.waiting;
    sched.slots[i] = Slot{};
    --sched.used;
    my_slot = -1;
    changed();
    if (enabled.load(std::memory_order_relaxed)) try_jump();
}

void make_key() { pthread_key_create(&slot_key, &thread_ends); }

struct Start {
    void* (*fn)(void*);
    void* arg;
    int slot;
};

void* thread_start(void* p) {
    Start s = *static_cast<Start*>(p);
    std::free(p);
    {
        std::lock_guard<std::mutex> g(sched.lock);
        if (s.slot >= 0) {
            sched.slots[s.slot].tid = this_tid();
            sched.slots[s.slot].thread = pthread_self();
            sched.slots[s.slot].started = true;
        }
    }
    my_slot = s.slot;
    if (s.slot >= 0)
        pthread_setspecific(slot_key, reinterpret_cast<void*>(static_cast<std::intptr_t>(s.slot) + 1));
    return s.fn(s.arg);
}

void forked_child() {
    // The child is one thread, the one that forked; the lock may have been held by another.
    new (&sched.lock) std::mutex();
    const int me = my_slot;
    for (int i = 0; i < kSlots; ++i)
        if (i != me) sched.slots[i] = Slot{};
    sched.used = me >= 0 ? 1 : 0;
    sched.waiting = 0;
    if (me >= 0) {
        sched.slots[me].state = State::running;
        sched.slots[me].tid = this_tid();
    }
}

// ---- condition variables: a signal between two looks is not lost --------------------------------

constexpr std::size_t kSignalSlots = 256;
std::atomic<std::uint32_t> signal_count[kSignalSlots]{};

std::atomic<std::uint32_t>& signals_of(const void* cond) noexcept {
    return signal_count[(reinterpret_cast<std::uintptr_t>(cond) >> 4) % kSignalSlots];
}

/// The clock of a condition variable (glibc keeps it in bit 1 of __wrefs).
clockid_t clock_of(const pthread_cond_t* c) noexcept {
    return ((c->__data.__wrefs >> 1) & 1U) != 0 ? CLOCK_MONOTONIC : CLOCK_REALTIME;
}

struct CondWait {
    pthread_cond_t* cond;
    pthread_mutex_t* mutex;
    std::uint32_t signals;
    int result;
};

bool cond_attempt(void* ctx, long long slice) {
    auto* w = static_cast<CondWait*>(ctx);
    SORVEL_SIM_REAL(pthread_cond_clockwait);
    const timespec until = host_after(slice);
    const int r = real(w->cond, w->mutex, CLOCK_MONOTONIC, &until);
    // A wake-up, or a signal that came while this thread was between two looks: the caller looks
    // at its condition again (a spurious wake-up, as the C library allows).
    if (r != ETIMEDOUT || signals_of(w->cond).load(std::memory_order_acquire) != w->signals) {
        w->result = r == ETIMEDOUT ? 0 : r;
        return true;
    }
    return false;
}

int cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex, Time deadline) noexcept {
    CondWait w{cond, mutex, signals_of(cond).load(std::memory_order_acquire), 0};
    if (!virtual_wait(deadline, &cond_attempt, &w)) return ETIMEDOUT;
    return w.result;
}

struct SemWait {
    sem_t* sem;
    int result;
    int err;
};

bool sem_attempt(void* ctx, long long slice) {
    auto* w = static_cast<SemWait*>(ctx);
    SORVEL_SIM_REAL(sem_clockwait);
    const timespec until = host_after(slice);
    const int r = real(w->sem, CLOCK_MONOTONIC, &until);
    if (r == 0 || errno != ETIMEDOUT) {
        w->result = r;
        w->err = errno;
        return true;
    }
    return false;
}

int sem_wait_until(sem_t* sem, Time deadline) noexcept {
    SemWait w{sem, 0, 0};
    if (!virtual_wait(deadline, &sem_attempt, &w)) {
        errno = ETIMEDOUT;
        return -1;
    }
    errno = w.err;
    return w.result;
}

struct JoinWait {
    pthread_t thread;
};

/// Whether `t` is a thread of the table that has not ended yet.
bool still_runs(pthread_t t) noexcept {  // under the lock
    for (const Slot& s : sched.slots)
        if (s.state != State::free && s.started && pthread_equal(s.thread, t) != 0) return true;
    return false;
}

/// The joined thread has left the table (its end is under way): the system's join, which then
/// returns at once, does the rest (so that a sanitizer's own join sees it too).
bool join_attempt(void* ctx, long long slice) {
    auto* w = static_cast<JoinWait*>(ctx);
    {
        std::lock_guard<std::mutex> g(sched.lock);
        if (!still_runs(w->thread)) return true;
    }
    (void)slice;
    return false;
}

bool valid(const timespec* ts) noexcept {
    return ts != nullptr && ts->tv_nsec >= 0 && ts->tv_nsec < 1000000000L && ts->tv_sec >= 0;
}

}  // namespace

int host_clock_gettime(clockid_t clock, timespec* ts) noexcept {
    return reinterpret_cast<ClockFn>(next_symbol(host_clock_fn, "clock_gettime"))(clock, ts);
}

void timers_in_access(Time t) noexcept { fire_timers_due(t); }

Time next_timer() noexcept { return earliest_timer(); }

void note_signal_handled() noexcept { handlers_run.fetch_add(1, std::memory_order_relaxed); }

void wait_for_timer_descriptor(int fd) noexcept {
    if (!scheduled_waits()) return;
    {
        std::lock_guard<std::mutex> g(sched.lock);
        const Timer* x = descriptor_timer(fd, false);
        if (x == nullptr || x->deadline.load() == kNoDeadline) return;
    }
    const long flags = syscall(SYS_fcntl, fd, F_GETFL);
    if (flags < 0 || (flags & O_NONBLOCK) != 0) return;
    virtual_wait(
        kNoDeadline,
        [](void* p, long long slice) {
            pollfd f{*static_cast<int*>(p), POLLIN, 0};
            const timespec ts{0, static_cast<long>(slice)};
            return syscall(SYS_ppoll, &f, 1, &ts, nullptr, _NSIG / 8) != 0;
        },
        &fd);
}

void enable_scheduled_waits() noexcept {
    pthread_once(&key_once, &make_key);
    {
        std::lock_guard<std::mutex> g(sched.lock);
        self_slot();
        changed();
    }
    pthread_atfork(nullptr, nullptr, &forked_child);
    enabled.store(true);
}

void mark_clock_origin() noexcept {
    // In real time too the run counts from here: the system timer, the pin script and the dump
    // start together at the first mapping, however long the program took to get there.
    if (real_time()) {
        set_real_time(false);
        set_now(0);
        set_real_time(true);
    }
    const Time t = now();
    origin_monotonic.store(host_ns(CLOCK_MONOTONIC) - t);
    origin_realtime.store(host_ns(CLOCK_REALTIME) - t);
    origin_tai.store(host_ns(CLOCK_TAI) - t);
    std::lock_guard<std::mutex> g(sched.lock);
    changed();
}

bool virtual_clocks() noexcept {
    return enabled.load(std::memory_order_relaxed) && registry.any_mapped.load(std::memory_order_relaxed) &&
           !real_time();
}

bool scheduled_waits() noexcept {
    return enabled.load(std::memory_order_relaxed) && registry.any_mapped.load(std::memory_order_relaxed) &&
           !real_time() && !in_signal_context();
}

namespace {

/// The wait of virtual_wait (`blocking`: each look is a system wait of a slice) and of
/// virtual_wait_checking (each look is a check, and between two the thread sleeps until a change).
bool wait_in_virtual_time(Time deadline, WaitAttempt attempt, void* ctx, bool blocking) noexcept {
    std::unique_lock<std::mutex> g(sched.lock);
    const int me = self_slot();
    if (me < 0) {  // more threads than the table holds: the wait is real time's
        g.unlock();
        if (attempt == nullptr) return false;
        while (!attempt(ctx, kSlice)) {
            if (!blocking) {
                const timespec slice{0, kSlice};
                syscall(SYS_nanosleep, &slice, nullptr);
            }
        }
        return true;
    }
    Slot& s = sched.slots[me];
    s.state = State::waiting;
    s.deadline = deadline;
    s.sleeper = attempt == nullptr;
    s.quiet = 0;
    ++sched.waiting;
    changed();
    bool done = false;
    long long slice = kFirstLook;
    std::uint64_t last_epoch = 0;
    for (;;) {
        fire_due_timers();
        if (now() >= deadline) break;
        try_jump();
        if (now() >= deadline) break;
        const std::uint64_t e = sched.epoch;
        if (!blocking && (s.sleeper || s.quiet == e)) {
            // Looked in this epoch already: nothing to do until a change (a jump is one).
            const std::uint32_t seen = change_word.load(std::memory_order_acquire);
            g.unlock();
            const timespec slice{0, kSlice};
            change_sleepers.fetch_add(1, std::memory_order_acq_rel);
            futex_call(&change_word, FUTEX_WAIT_PRIVATE, seen, &slice);
            change_sleepers.fetch_sub(1, std::memory_order_acq_rel);
            g.lock();
            continue;
        }
        // After a change the next look is short, so that a quiet round (and the jump after it)
        // takes little host time; while nothing changes the looks grow to a slice.
        slice = e != last_epoch ? kFirstLook : std::min(slice * 2, kSlice);
        last_epoch = e;
        g.unlock();
        done = attempt(ctx, blocking ? slice : 0);
        g.lock();
        if (done) break;
        if (sched.epoch == e) s.quiet = e;
    }
    s.state = State::running;
    s.deadline = kNoDeadline;
    --sched.waiting;
    changed();
    return done;
}

}  // namespace

bool virtual_wait(Time deadline, WaitAttempt attempt, void* ctx) noexcept {
    return wait_in_virtual_time(deadline, attempt, ctx, attempt != nullptr);
}

bool virtual_wait_checking(Time deadline, WaitAttempt check, void* ctx) noexcept {
    return wait_in_virtual_time(deadline, check, ctx, false);
}

bool virtual_deadline(clockid_t clock, const timespec& abs, Time& deadline) noexcept {
    Time origin = 0;
    if (!origin_of(clock, origin)) return false;
    const Time a = static_cast<Time>(abs.tv_sec) * 1000000000ULL + static_cast<Time>(abs.tv_nsec);
    deadline = a > origin ? a - origin : 0;
    return true;
}

int start_unscheduled_thread(pthread_t* thread, const pthread_attr_t* attr, void* (*fn)(void*),
                             void* arg) noexcept {
    SORVEL_SIM_REAL(pthread_create);
    return real(thread, attr, fn, arg);
}

long system_futex(std::atomic<std::uint32_t>* word, int op, std::uint32_t value,
                  const timespec* timeout) noexcept {
    return futex_call(word, op, value, timeout);
}

}  // namespace sorvel_sim

namespace {

using sorvel_sim::Time;

/// A program's reading of `clock` in virtual time: the run's origin on that clock plus virtual time.
bool virtual_reading(clockid_t clock, timespec* ts) noexcept {
    if (!sorvel_sim::virtual_clocks()) return false;
    Time origin = 0;
    if (!sorvel_sim::origin_of(clock, origin)) return false;  // CPU-time clocks measure the host's work
    // A thread that spins on the clock without touching the board lets time follow the host's.
    // (Not in a signal handler, and not when this thread holds the lock: the run's end at
    // --duration writes the outputs from inside the scheduler.)
    const Time host = sorvel_sim::host_ns(CLOCK_MONOTONIC);
    if (host - sorvel_sim::last_host_seen.load(std::memory_order_relaxed) > sorvel_sim::kComputeGrace &&
        !sorvel_sim::in_signal_context() && sorvel_sim::sched.lock.try_lock()) {
        sorvel_sim::try_jump();
        sorvel_sim::sched.lock.unlock();
    }
    const Time t = origin + sorvel_sim::now();
    if (ts != nullptr) {
        ts->tv_sec = static_cast<time_t>(t / 1000000000ULL);
        ts->tv_nsec = static_cast<long>(t % 1000000000ULL);
    }
    return true;
}

Time deadline_of(const pthread_cond_t* cond, const timespec* abs, clockid_t clock) noexcept {
    Time d = 0;
    if (!sorvel_sim::virtual_deadline(clock, *abs, d)) return sorvel_sim::kNoDeadline;
    (void)cond;
    return d;
}

}  // namespace

extern "C" {

int clock_gettime(clockid_t clock, struct timespec* ts) {
    if (virtual_reading(clock, ts)) return 0;
    return sorvel_sim::host_clock_gettime(clock, ts);
}

int gettimeofday(struct timeval* tv, void* tz) {
    timespec ts{};
    if (!virtual_reading(CLOCK_REALTIME, &ts)) {
        SORVEL_SIM_REAL(gettimeofday);
        return real(tv, tz);
    }
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
    if (tz != nullptr) {
        auto* z = static_cast<struct timezone*>(tz);
        z->tz_minuteswest = 0;
        z->tz_dsttime = 0;
    }
    return 0;
}

time_t time(time_t* out) {
    timespec ts{};
    if (!virtual_reading(CLOCK_REALTIME, &ts)) sorvel_sim::host_clock_gettime(CLOCK_REALTIME, &ts);
    if (out != nullptr) *out = ts.tv_sec;
    return ts.tv_sec;
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*fn)(void*), void* arg) {
    SORVEL_SIM_REAL(pthread_create);
    pthread_once(&sorvel_sim::key_once, &sorvel_sim::make_key);
    auto* s = static_cast<sorvel_sim::Start*>(std::malloc(sizeof(sorvel_sim::Start)));
    if (s == nullptr) return EAGAIN;
    {
        // Counted from here, before the thread runs: time does not jump past its start.
        std::lock_guard<std::mutex> g(sorvel_sim::sched.lock);
        sorvel_sim::self_slot();
        *s = sorvel_sim::Start{fn, arg, sorvel_sim::take_slot(0)};
        sorvel_sim::changed();
    }
    const int slot = s->slot;
    const int r = real(thread, attr, &sorvel_sim::thread_start, s);
    if (r == 0 && slot >= 0) {
        // Known from here to a join that may come before the thread has run at all.
        std::lock_guard<std::mutex> g(sorvel_sim::sched.lock);
        if (sorvel_sim::sched.slots[slot].state != sorvel_sim::State::free) {
            sorvel_sim::sched.slots[slot].thread = *thread;
            sorvel_sim::sched.slots[slot].started = true;
        }
    }
    if (r != 0) {
        std::free(s);
        if (slot >= 0) {
            std::lock_guard<std::mutex> g(sorvel_sim::sched.lock);
            sorvel_sim::sched.slots[slot] = sorvel_sim::Slot{};
            --sorvel_sim::sched.used;
            sorvel_sim::changed();
        }
    }
    return r;
}

int pthread_join(pthread_t thread, void** ret) {
    SORVEL_SIM_REAL(pthread_join);
    if (sorvel_sim::scheduled_waits()) {
        bool known = false;
        {
            std::lock_guard<std::mutex> g(sorvel_sim::sched.lock);
            known = sorvel_sim::still_runs(thread);
        }
        sorvel_sim::JoinWait w{thread};
        if (known) sorvel_sim::virtual_wait_checking(sorvel_sim::kNoDeadline, &sorvel_sim::join_attempt, &w);
    }
    return real(thread, ret);
}

int pthread_cond_signal(pthread_cond_t* cond) {
    SORVEL_SIM_REAL(pthread_cond_signal);
    sorvel_sim::signals_of(cond).fetch_add(1, std::memory_order_acq_rel);
    return real(cond);
}

int pthread_cond_broadcast(pthread_cond_t* cond) {
    SORVEL_SIM_REAL(pthread_cond_broadcast);
    sorvel_sim::signals_of(cond).fetch_add(1, std::memory_order_acq_rel);
    return real(cond);
}

int pthread_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex) {
    if (!sorvel_sim::scheduled_waits()) {
        static constinit std::atomic<void*> slot{nullptr};
        void* p = slot.load(std::memory_order_acquire);
        if (p == nullptr) {
            p = dlvsym(RTLD_NEXT, "pthread_cond_wait", "GLIBC_2.3.2");
            if (p == nullptr) p = sorvel_sim::next_symbol(slot, "pthread_cond_wait");
            slot.store(p, std::memory_order_release);
        }
        return reinterpret_cast<int (*)(pthread_cond_t*, pthread_mutex_t*)>(p)(cond, mutex);
    }
    return sorvel_sim::cond_wait(cond, mutex, sorvel_sim::kNoDeadline);
}

int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                           const struct timespec* abs) {
    sorvel_sim::Time d = 0;
    if (!sorvel_sim::scheduled_waits() || !sorvel_sim::valid(abs) ||
        !sorvel_sim::virtual_deadline(clock, *abs, d)) {
        SORVEL_SIM_REAL(pthread_cond_clockwait);
        return real(cond, mutex, clock, abs);
    }
    return sorvel_sim::cond_wait(cond, mutex, d);
}

int pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec* abs) {
    const clockid_t clock = sorvel_sim::clock_of(cond);
    if (!sorvel_sim::scheduled_waits() || !sorvel_sim::valid(abs)) {
        SORVEL_SIM_REAL(pthread_cond_clockwait);
        return real(cond, mutex, clock, abs);
    }
    return sorvel_sim::cond_wait(cond, mutex, deadline_of(cond, abs, clock));
}

int sem_wait(sem_t* sem) {
    if (!sorvel_sim::scheduled_waits()) {
        SORVEL_SIM_REAL(sem_wait);
        return real(sem);
    }
    return sorvel_sim::sem_wait_until(sem, sorvel_sim::kNoDeadline);
}

int sem_clockwait(sem_t* sem, clockid_t clock, const struct timespec* abs) {
    sorvel_sim::Time d = 0;
    if (!sorvel_sim::scheduled_waits() || !sorvel_sim::valid(abs) ||
        !sorvel_sim::virtual_deadline(clock, *abs, d)) {
        SORVEL_SIM_REAL(sem_clockwait);
        return real(sem, clock, abs);
    }
    return sorvel_sim::sem_wait_until(sem, d);
}

int sem_timedwait(sem_t* sem, const struct timespec* abs) {
    sorvel_sim::Time d = 0;
    if (!sorvel_sim::scheduled_waits() || !sorvel_sim::valid(abs) ||
        !sorvel_sim::virtual_deadline(CLOCK_REALTIME, *abs, d)) {
        SORVEL_SIM_REAL(sem_timedwait);
        return real(sem, abs);
    }
    return sorvel_sim::sem_wait_until(sem, d);
}

}  // extern "C"

// ---- timers -------------------------------------------------------------------------------------

namespace {

sorvel_sim::Time ns_of(const timespec& ts) noexcept {
    return static_cast<sorvel_sim::Time>(ts.tv_sec) * 1000000000ULL +
           static_cast<sorvel_sim::Time>(ts.tv_nsec);
}

timespec ts_of(sorvel_sim::Time ns) noexcept {
    return timespec{static_cast<time_t>(ns / 1000000000ULL), static_cast<long>(ns % 1000000000ULL)};
}

/// The time left on a timer, and its interval.
itimerspec left_on(const sorvel_sim::Timer& x) noexcept {
    itimerspec v{};
    const sorvel_sim::Time d = x.deadline.load();
    if (d == sorvel_sim::kNoDeadline) return v;
    const sorvel_sim::Time t = sorvel_sim::now();
    v.it_value = ts_of(d > t ? d - t : 1);
    v.it_interval = ts_of(x.interval);
    return v;
}

/// Sets a timer to go off `value` from now (0: disarmed), then every `interval`.
void set_timer(sorvel_sim::Timer& x, sorvel_sim::Time value, sorvel_sim::Time interval) {
    x.deadline.store(sorvel_sim::kNoDeadline);
    x.interval = interval;
    if (value != 0) {
        const sorvel_sim::Time d = sorvel_sim::now() + value;
        x.deadline.store(d);
        sorvel_sim::timer_set_at(d);
    }
    sorvel_sim::changed();  // the waiters look again: the earliest deadline may be this one
}

bool valid_value(const timeval& tv) noexcept {
    return tv.tv_sec >= 0 && tv.tv_usec >= 0 && tv.tv_usec < 1000000;
}

}  // namespace

namespace sorvel_sim {
namespace {
int real_timerfd_settime(int fd, int flags, const itimerspec* v, itimerspec* old) noexcept {
    SORVEL_SIM_REAL(timerfd_settime);
    return real(fd, flags, v, old);
}
}  // namespace
}  // namespace sorvel_sim

extern "C" {

int setitimer(__itimer_which_t which, const struct itimerval* value, struct itimerval* old) {
    if (which != ITIMER_REAL || !sorvel_sim::scheduled_waits()) {
        SORVEL_SIM_REAL(setitimer);
        return real(which, value, old);
    }
    if (value != nullptr && (!valid_value(value->it_value) || !valid_value(value->it_interval))) {
        errno = EINVAL;
        return -1;
    }
    std::lock_guard<std::mutex> g(sorvel_sim::sched.lock);
    sorvel_sim::Timer& x = sorvel_sim::timers[0];
    if (old != nullptr) {
        const itimerspec v = left_on(x);
        old->it_value = timeval{v.it_value.tv_sec, v.it_value.tv_nsec / 1000};
        old->it_interval = timeval{v.it_interval.tv_sec, v.it_interval.tv_nsec / 1000};
    }
    if (value != nullptr) {
        const auto us = [](const timeval& tv) {
            return static_cast<sorvel_sim::Time>(tv.tv_sec) * 1000000000ULL +
                   static_cast<sorvel_sim::Time>(tv.tv_usec) * 1000ULL;
        };
        set_timer(x, us(value->it_value), us(value->it_interval));
    }
    return 0;
}

int getitimer(__itimer_which_t which, struct itimerval* value) {
    if (which != ITIMER_REAL || !sorvel_sim::scheduled_waits()) {
        SORVEL_SIM_REAL(getitimer);
        return real(which, value);
    }
    std::lock_guard<std::mutex> g(sorvel_sim::sched.lock);
    const itimerspec v = left_on(sorvel_sim::timers[0]);
    value->it_value = timeval{v.it_value.tv_sec, v.it_value.tv_nsec / 1000};
    value->it_interval = timeval{v.it_interval.tv_sec, v.it_interval.tv_nsec / 1000};
    return 0;
}

unsigned int alarm(unsigned int seconds) {
    if (!sorvel_sim::scheduled_waits()) {
        SORVEL_SIM_REAL(alarm);
        return real(seconds);
    }
    std::lock_guard<std::mutex> g(sorvel_sim::sched.lock);
    sorvel_sim::Timer& x = sorvel_sim::timers[0];
    const itimerspec v = left_on(x);
    // What was left, in whole seconds rounded to the nearest (as the C library's alarm does), 1 at least.
    unsigned left = static_cast<unsigned>(v.it_value.tv_sec) + (v.it_value.tv_nsec >= 500000000L ? 1U : 0U);
    if (left == 0 && (v.it_value.tv_sec != 0 || v.it_value.tv_nsec != 0)) left = 1;
    set_timer(x, static_cast<sorvel_sim::Time>(seconds) * 1000000000ULL, 0);
    return left;
}

int timerfd_create(int clock, int flags) {
    SORVEL_SIM_REAL(timerfd_create);
    const int fd = real(clock, flags);
    if (fd >= 0) {
        std::lock_guard<std::mutex> g(sorvel_sim::sched.lock);
        const bool virtual_clock =
            clock == CLOCK_MONOTONIC || clock == CLOCK_REALTIME || clock == CLOCK_BOOTTIME;
        if (sorvel_sim::Timer* x = sorvel_sim::descriptor_timer(fd, virtual_clock))
            sorvel_sim::reset_timer(*x, virtual_clock ? fd : -1, clock);
    }
    return fd;
}

int timerfd_settime(int fd, int flags, const struct itimerspec* value, struct itimerspec* old) {
    if (!sorvel_sim::scheduled_waits() || value == nullptr)
        return sorvel_sim::real_timerfd_settime(fd, flags, value, old);
    std::lock_guard<std::mutex> g(sorvel_sim::sched.lock);
    sorvel_sim::Timer* x = sorvel_sim::descriptor_timer(fd, false);
    if (x == nullptr) return sorvel_sim::real_timerfd_settime(fd, flags, value, old);
    const clockid_t clock = x->clock;
    // The system's timer stays disarmed (it checks the values, and clears what has expired); the
    // scheduler arms it to expire at once when virtual time reaches the deadline.
    const itimerspec off{};
    itimerspec checked = *value;
    if ((flags & TFD_TIMER_ABSTIME) != 0) checked.it_value = timespec{0, checked.it_value.tv_nsec};
    if (sorvel_sim::real_timerfd_settime(fd, 0, &checked, nullptr) != 0) return -1;
    sorvel_sim::real_timerfd_settime(fd, 0, &off, nullptr);
    if (old != nullptr) *old = left_on(*x);
    sorvel_sim::Time value_ns = ns_of(value->it_value);
    if (value_ns != 0 && (flags & TFD_TIMER_ABSTIME) != 0) {
        sorvel_sim::Time d = 0;
        sorvel_sim::virtual_deadline(clock, value->it_value, d);
        const sorvel_sim::Time t = sorvel_sim::now();
        value_ns = d > t ? d - t : 1;
    }
    set_timer(*x, value_ns, ns_of(value->it_interval));
    return 0;
}

int timerfd_gettime(int fd, struct itimerspec* value) {
    if (sorvel_sim::scheduled_waits()) {
        std::lock_guard<std::mutex> g(sorvel_sim::sched.lock);
        if (const sorvel_sim::Timer* x = sorvel_sim::descriptor_timer(fd, false);
            x != nullptr && x->deadline.load() != sorvel_sim::kNoDeadline) {
            *value = left_on(*x);
            return 0;
        }
    }
    SORVEL_SIM_REAL(timerfd_gettime);
    return real(fd, value);
}

namespace {

struct SignalWait {
    const sigset_t* mask;
    unsigned handled;
};

/// Until one of the program's signal handlers has run (here, or before this look: a timer that the
/// scheduler fired from this very thread): the kernel's wait for a signal, a slice at a time.
bool signal_attempt(void* p, long long slice) {
    auto* w = static_cast<SignalWait*>(p);
    if (sorvel_sim::handlers_run.load(std::memory_order_relaxed) != w->handled) return true;
    const timespec ts{0, static_cast<long>(slice)};
    if (syscall(SYS_ppoll, nullptr, 0, &ts, w->mask, _NSIG / 8) < 0 && errno == EINTR) return true;
    return sorvel_sim::handlers_run.load(std::memory_order_relaxed) != w->handled;
}

}  // namespace

int pause(void) {
    if (!sorvel_sim::scheduled_waits()) {
        SORVEL_SIM_REAL(pause);
        return real();
    }
    SignalWait w{nullptr, sorvel_sim::handlers_run.load(std::memory_order_relaxed)};
    sorvel_sim::virtual_wait(sorvel_sim::kNoDeadline, &signal_attempt, &w);
    errno = EINTR;
    return -1;
}

int sigsuspend(const sigset_t* mask) {
    if (!sorvel_sim::scheduled_waits()) {
        SORVEL_SIM_REAL(sigsuspend);
        return real(mask);
    }
    SignalWait w{mask, sorvel_sim::handlers_run.load(std::memory_order_relaxed)};
    sorvel_sim::virtual_wait(sorvel_sim::kNoDeadline, &signal_attempt, &w);
    errno = EINTR;
    return -1;
}

}  // extern "C"

// ---- futex waits made through syscall() (as Rust's standard library makes them) -----------------

namespace {

struct FutexWait {
    std::uint32_t* word;
    int op;  // FUTEX_WAIT or FUTEX_WAIT_BITSET, with the program's private flag
    std::uint32_t value;
    std::uint32_t mask;
    std::uint32_t wakes;
    long result;
    int err;
};

std::atomic<std::uint32_t> futex_wakes[256]{};

std::atomic<std::uint32_t>& wakes_of(const void* word) noexcept {
    return futex_wakes[(reinterpret_cast<std::uintptr_t>(word) >> 2) % 256];
}

bool futex_attempt(void* p, long long slice) {
    auto* w = static_cast<FutexWait*>(p);
    long r = 0;
    if ((w->op & FUTEX_CMD_MASK) == FUTEX_WAIT) {
        const timespec ts{0, static_cast<long>(slice)};
        r = sorvel_sim::real_syscall()(SYS_futex, w->word, w->op, w->value, &ts, nullptr, 0);
    } else {
        const timespec until = sorvel_sim::host_after(slice);  // the bitset wait's time is absolute
        r = sorvel_sim::real_syscall()(SYS_futex, w->word, w->op & ~FUTEX_CLOCK_REALTIME, w->value, &until,
                                       nullptr, w->mask);
    }
    // A wake-up, a changed word, a signal; or a wake that came between two looks, which the waiter
    // takes as a spurious wake-up (futex waits may have them).
    if (r == 0 || errno != ETIMEDOUT || wakes_of(w->word).load(std::memory_order_acquire) != w->wakes) {
        w->result = r == 0 || errno == ETIMEDOUT ? 0 : r;
        w->err = errno;
        return true;
    }
    return false;
}

}  // namespace

// The six arguments are read whatever the call passes, as the C library's own syscall() does: the
// last comes from the caller's stack, which AddressSanitizer would take for an overflow.
extern "C" __attribute__((no_sanitize("address"))) long syscall(long number, ...) {
    va_list ap;
    va_start(ap, number);
    long a[6];
    for (long& x : a) x = va_arg(ap, long);
    va_end(ap);
    if (number == SYS_futex) {
        auto* word = reinterpret_cast<std::uint32_t*>(a[0]);
        const int op = static_cast<int>(a[1]);
        const int cmd = op & FUTEX_CMD_MASK;
        if (cmd == FUTEX_WAKE || cmd == FUTEX_WAKE_BITSET || cmd == FUTEX_REQUEUE ||
            cmd == FUTEX_CMP_REQUEUE || cmd == FUTEX_WAKE_OP) {
            wakes_of(word).fetch_add(1, std::memory_order_acq_rel);
        } else if ((cmd == FUTEX_WAIT || cmd == FUTEX_WAIT_BITSET) && sorvel_sim::scheduled_waits()) {
            const auto* timeout = reinterpret_cast<const timespec*>(a[3]);
            Time deadline = sorvel_sim::kNoDeadline;
            bool ok = true;
            if (timeout != nullptr) {
                if (!sorvel_sim::valid(timeout)) {
                    ok = false;  // the kernel's EINVAL
                } else if (cmd == FUTEX_WAIT) {
                    const Time t = sorvel_sim::now();
                    deadline = t + static_cast<Time>(timeout->tv_sec) * 1000000000ULL +
                               static_cast<Time>(timeout->tv_nsec);
                } else {
                    ok = sorvel_sim::virtual_deadline(
                        (op & FUTEX_CLOCK_REALTIME) != 0 ? CLOCK_REALTIME : CLOCK_MONOTONIC, *timeout,
                        deadline);
                }
            }
            if (ok) {
                FutexWait w{word,
                            op,
                            static_cast<std::uint32_t>(a[2]),
                            static_cast<std::uint32_t>(a[5]),
                            wakes_of(word).load(std::memory_order_acquire),
                            0,
                            0};
                if (!sorvel_sim::virtual_wait(deadline, &futex_attempt, &w)) {
                    errno = ETIMEDOUT;
                    return -1;
                }
                errno = w.err;
                return w.result;
            }
        }
    }
    return sorvel_sim::real_syscall()(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
