// SPDX-License-Identifier: MIT
// One board for every process of a run: the preload's side (see shared_board.hpp).

#include "sorvel_sim/shared_board.hpp"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/safe_text.hpp"
#include "core/soc_impl.hpp"
#include "core/waits.hpp"

namespace sorvel_sim {
namespace {

enum Op : std::uint32_t { kRead, kWrite, kPeek, kAdvance };

// Pauses the server spins for after a request before it sleeps (some tens of microseconds), and a
// client waits for its answer before it sleeps: a busy client's accesses then cost no wake-up.
constexpr int kServerSpins = 4000;
constexpr int kClientSpins = 4000;

SharedBoard* board = nullptr;  // the run's board file, mapped; null: a board of this process's own
std::int32_t self = 0;         // this process (kept across fork by the atfork handler)
bool forking_keeper = false;   // the fork that makes the keeper: the atfork handlers leave it be

// Past the interposed syscall(): the board's waits are the simulator's own, in host time, and no
// thread of the program's for the scheduler.
long futex(std::atomic<std::uint32_t>& word, int op, std::uint32_t value, const timespec* timeout) noexcept {
    return system_futex(&word, op, value, timeout);
}
void wake_all(std::atomic<std::uint32_t>& word) noexcept {
    (void)futex(word, FUTEX_WAKE, INT32_MAX, nullptr);
}
/// Waits while `word` holds `seen`, at most `ns` (a spurious or early return is fine: callers loop).
void wait_while(std::atomic<std::uint32_t>& word, std::uint32_t seen, long ns) noexcept {
    const timespec t{0, ns};
    (void)futex(word, FUTEX_WAIT, seen, &t);
}

bool alive(std::int32_t pid) noexcept { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// A mutex between processes (0 free, 1 taken, 2 taken with waiters). Taken with every signal
// blocked (in the trap, or by the caller), never across a fork.
void lock(SharedBoard& b) noexcept {
    std::uint32_t c = 0;
    if (b.mutex.compare_exchange_strong(c, 1, std::memory_order_acquire)) return;
    if (c != 2) c = b.mutex.exchange(2, std::memory_order_acquire);
    while (c != 0) {
        wait_while(b.mutex, 2, 100000000);
        c = b.mutex.exchange(2, std::memory_order_acquire);
    }
}
void unlock(SharedBoard& b) noexcept {
    if (b.mutex.exchange(0, std::memory_order_release) == 2) (void)futex(b.mutex, FUTEX_WAKE, 1, nullptr);
}

// ---- the holder: serving requests -----------------------------------------------------------

void serve(SharedBoard& b) noexcept {
    SocState& s = bus();
    bool hung = false;
    std::uint32_t result = 0;
    const auto block = static_cast<Block>(b.block);
    const auto origin = static_cast<Origin>(b.origin);
    switch (b.op) {
        case kRead:
            result = s.local_read(block, b.word, origin, b.pid, &hung);
            break;
        case kWrite:
            s.local_write(block, b.word, b.value, origin, b.pid);
            break;
        case kPeek: {
            HandlerBusGuard g(s.lock);
            const Time t = now();
            apply_due_inputs(t);
            result = s.active[static_cast<std::size_t>(block)].load()->read(b.word, t);
            break;
        }
        case kAdvance: {
            HandlerBusGuard g(s.lock);
            const Time t = now();
            if (t < b.deadline) {
                std::optional<Time> e = s.next_event_after(t);
                set_now(e && *e < b.deadline ? *e : b.deadline);
            }
            break;
        }
        default:
            break;
    }
    b.result = result;
    b.hung = hung ? 1 : 0;
}

/// Serves the clients' requests until `stop` is set (a keeper: until the run is over).
void serve_loop(SharedBoard& b, const std::atomic<std::uint32_t>* stop) noexcept {
    // A request is pending while its number is ahead of the last answered: the thread may start
    // after a client has posted one.
    std::uint32_t served = b.reply.load(std::memory_order_acquire);
    int idle = 0;  // polls since the last request: a client that is busy sends the next one soon
    for (;;) {
        const std::uint32_t posted = b.request.load(std::memory_order_acquire);
        if (posted == served) {
            if (++idle < kServerSpins) {
                __builtin_ia32_pause();
                continue;
            }
            // A keeper serves until the run is over, or its runner is gone (killed).
            if (stop != nullptr && (stop->load(std::memory_order_acquire) != 0 || !alive(b.runner.load())))
                return;
            wait_while(b.request, posted, 50000000);
            continue;
        }
        idle = 0;
        // A holder that forked its keeper serves no more (the keeper is the holder now).
        if (b.holder.load(std::memory_order_acquire) != self) return;
        served = posted;
        serve(b);
        b.reply.store(posted, std::memory_order_release);
        wake_all(b.reply);
    }
}

// Set by the server thread once it runs: its start (the thread library's and a sanitizer's
// allocations for it) is over before the program goes on, so that no fork of the program's can
// copy a lock the start holds.
std::atomic<bool> server_up{false};

void* server_thread(void* /*unused*/) {
    server_up.store(true, std::memory_order_release);
    serve_loop(*board, nullptr);
    return nullptr;
}

void start_server() {
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);  // the thread takes no signal of the program's
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    if (start_unscheduled_thread(&t, &attr, server_thread, nullptr) != 0) {
        static const char msg[] =
            "sorvel-sim: cannot start the board's server thread: other processes of "
            "the run will not see this process's board\n";
        (void)!::write(2, msg, sizeof msg - 1);
    } else {
        while (!server_up.load(std::memory_order_acquire)) sched_yield();
    }
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// ---- a client: every access a request ----------------------------------------------------------

/// The holder is gone without handing the board on (killed): this process goes on with its own.
void lost_holder(SharedBoard& b, std::int32_t holder) noexcept {
    b.holder.store(0, std::memory_order_relaxed);
    bus().remote.store(nullptr);
    SafeText t;
    t.str("sorvel-sim: the board's process ").dec(static_cast<std::uint64_t>(holder));
    t.str(" ended without handing the board on; process ").dec(static_cast<std::uint64_t>(self));
    t.str(" goes on with a board of its own\n").flush(2);
}

/// One request to the holder. False if there is no holder any more (the access is then local).
bool call(std::uint32_t op, Block blk, std::uint32_t word, std::uint32_t value, Origin origin, Time deadline,
          std::uint32_t& result) noexcept {
    SharedBoard& b = *board;
    SignalsBlocked blocked;  // also outside the trap (a driver's access): never interrupted holding it
    lock(b);
    const std::int32_t holder = b.holder.load(std::memory_order_relaxed);
    const std::int32_t keeper = b.keeper.load(std::memory_order_relaxed);
    const std::int32_t server = keeper != 0 ? keeper : holder;
    if (server == 0 || server == self || !alive(server)) {
        lost_holder(b, server);
        unlock(b);
        return false;
    }
    b.op = op;
    b.block = static_cast<std::uint32_t>(blk);
    b.word = word;
    b.value = value;
    b.origin = static_cast<std::uint32_t>(origin);
    b.pid = self;
    b.deadline = deadline;
    const std::uint32_t seq = b.request.load(std::memory_order_relaxed) + 1;
    b.request.store(seq, std::memory_order_release);
    wake_all(b.request);
    for (int spin = 0; b.reply.load(std::memory_order_acquire) != seq; ++spin) {
        if (spin < kClientSpins) {
            __builtin_ia32_pause();
            continue;
        }
        wait_while(b.reply, b.reply.load(std::memory_order_acquire), 20000000);
        if (b.reply.load(std::memory_order_acquire) != seq && !alive(server)) {
            lost_holder(b, server);
            unlock(b);
            return false;
        }
    }
    result = b.result;
    const bool hung = b.hung != 0;
    unlock(b);
    if (hung) {
        // The holder printed the report: this process's poll is the one that hangs.
        HangHandler h = bus().hang_handler.load();
        if (h == nullptr) _exit(kHangExitStatus);
        preserve_program_vectors();  // the handler is the program's code (core/context.hpp)
        h(HangReport{blk, word, result, 0, now()});
    }
    return true;
}

std::uint32_t remote_read(Block b, std::uint32_t word, Origin origin) noexcept {
    std::uint32_t v = 0;
    if (call(kRead, b, word, 0, origin, 0, v)) return v;
    return bus().local_read(b, word, origin, 0);
}
void remote_write(Block b, std::uint32_t word, std::uint32_t value, Origin origin) noexcept {
    std::uint32_t unused = 0;
    if (!call(kWrite, b, word, value, origin, 0, unused)) bus().local_write(b, word, value, origin, 0);
}
std::uint32_t remote_peek(Block b, std::uint32_t word) noexcept {
    std::uint32_t v = 0;
    if (call(kPeek, b, word, 0, Origin::kernel, 0, v)) return v;
    SocState& s = bus();
    HandlerBusGuard g(s.lock);
    return s.active[static_cast<std::size_t>(b)].load()->read(word, now());
}
void remote_advance(Time deadline) noexcept {
    std::uint32_t unused = 0;
    (void)call(kAdvance, Block::gpio, 0, 0, Origin::kernel, deadline, unused);
}

constexpr RemoteBus kRemote{remote_read, remote_write, remote_peek, remote_advance};

void become_client() noexcept {
    bus().remote.store(&kRemote);
    bus().log.mark_processes();
}

}  // namespace

bool attach_shared_board(const std::string& session) {
    self = static_cast<std::int32_t>(::getpid());
    const int fd = ::open(shared_board_path(session).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return true;  // (an ordinary user's process of a root run, say): a board of its own
    void* p = ::mmap(nullptr, sizeof(SharedBoard), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) return true;
    auto* b = static_cast<SharedBoard*>(p);
    if (b->magic.load() != SharedBoard::kMagic) {
        ::munmap(p, sizeof(SharedBoard));
        return true;
    }
    board = b;
    SignalsBlocked blocked;
    lock(*b);
    // One clock for the board: the first process's (its real-time origin too), in the file.
    if (b->clock_set.exchange(1) == 0) {
        ClockCells* own = use_clock_cells(&b->clock);
        b->clock.bus.store(own->bus.load());
        b->clock.sleep.store(own->sleep.load());
        b->clock.real_offset.store(own->real_offset.load());
    } else {
        (void)use_clock_cells(&b->clock);
    }
    const std::int32_t keeper = b->keeper.load();
    const std::int32_t holder = b->holder.load();
    // (A holder that exec'd attaches again: its board went with the old program.)
    const bool holds = (keeper == 0 || !alive(keeper)) && (holder == 0 || holder == self || !alive(holder));
    if (holds) b->holder.store(self);
    unlock(*b);
    if (holds) {
        start_server();
    } else {
        become_client();
    }
    return holds;
}

bool shared_board_forking_keeper() noexcept { return forking_keeper; }

bool shared_board_client() noexcept { return bus().remote.load() != nullptr; }

void shared_board_forked_child() noexcept {
    if (forking_keeper) return;
    self = static_cast<std::int32_t>(::getpid());
    if (board != nullptr && board->holder.load() != self) become_client();
}

bool hand_board_on(void (*adopt)(), void (*finish)()) {
    SharedBoard* b = board;
    // PROGRAM's end is the run's (the runner's child: its program field may not be set yet).
    if (b == nullptr || shared_board_client() || b->holder.load() != self || self == b->program.load() ||
        ::getppid() == b->runner.load())
        return false;
    if (b->run_over.load() != 0 || !alive(b->runner.load())) return false;
    // The board's state must be whole in the keeper: no request or access in flight across the fork.
    SignalsBlocked blocked;
    lock(*b);
    SocState& s = bus();
    s.lock.lock();
    forking_keeper = true;
    const pid_t k = ::fork();
    forking_keeper = false;
    if (k < 0) {
        s.lock.unlock();
        unlock(*b);
        return false;
    }
    if (k > 0) {
        b->holder.store(static_cast<std::int32_t>(k));
        b->keeper.store(static_cast<std::int32_t>(k));
        s.lock.unlock();
        unlock(*b);
        return true;
    }
    // The keeper: this process's board, outputs and state, without the program. The mutex is
    // its parent's to release, once the keeper is named.
    s.lock.unlock();
    const std::int32_t parent = self;
    self = static_cast<std::int32_t>(::getpid());
    while (b->keeper.load(std::memory_order_acquire) != self) sched_yield();
    s.log.mark_processes(parent);
    adopt();
    serve_loop(*b, &b->run_over);
    finish();
    b->keeper.store(0);
    b->holder.store(0);
    for (;;) syscall(SYS_exit_group, 0);
}

}  // namespace sorvel_sim
