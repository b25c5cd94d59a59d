// SPDX-License-Identifier: MIT
// Interposed system calls. A program linked with the simulator (or run with its preload library)
// finds these definitions before libc's: "/dev/mem" opens to a descriptor of the simulator's own,
// mappings of it become simulated register blocks, and sleeps advance virtual time. Every other
// call is passed on unchanged to the next definition (libc, or a sanitizer's interceptor).

// The fortified inline wrappers of open() would clash with the definitions below.
#undef _FORTIFY_SOURCE

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>

#include "core/patch.hpp"
#include "core/safe_text.hpp"
#include "core/soc_impl.hpp"

namespace sorvel_sim {
namespace {

constexpr std::size_t kBlockBytes = kBlockWords * 4;

/// The next definition of a libc function, looked up on first use and kept in `slot`. The slot is
/// a constant-initialised atomic, not a guarded static: these calls run before a sanitizer's
/// runtime is up (the loader maps memory from the start), and a guard would call into it.
template <typename Fn>
Fn next(std::atomic<void*>& slot, const char* name) {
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
    return reinterpret_cast<Fn>(p);
}

#define SORVEL_SIM_NEXT_AS(Fn, name)                        \
    static constinit std::atomic<void*> next_slot{nullptr}; \
    const auto real = ::sorvel_sim::next<Fn>(next_slot, name)
#define SORVEL_SIM_NEXT(fn) SORVEL_SIM_NEXT_AS(decltype(&::fn), #fn)

bool is_dev_mem(const char* path) { return path != nullptr && std::strcmp(path, "/dev/mem") == 0; }

/// The files of the simulated board that a program reads instead of the machine's: the device
/// tree's (each by its two names) and /proc/cpuinfo. The firmware's mailbox is apart (/dev/vcio).
enum class Served : std::uint8_t { none, soc_ranges, address_cells, size_cells, revision, model, cpuinfo };

Served served_file(const char* path) {
    if (path == nullptr) return Served::none;
    if (std::strcmp(path, "/proc/cpuinfo") == 0) return Served::cpuinfo;
    const char* node = nullptr;
    constexpr char kSys[] = "/sys/firmware/devicetree/base/";
    constexpr char kProc[] = "/proc/device-tree/";
    if (std::strncmp(path, kSys, sizeof kSys - 1) == 0) node = path + sizeof kSys - 1;
    if (std::strncmp(path, kProc, sizeof kProc - 1) == 0) node = path + sizeof kProc - 1;
    if (node == nullptr) return Served::none;
    static constexpr struct {
        const char* name;
        Served file;
    } kNodes[] = {{"soc/ranges", Served::soc_ranges},
                  {"#address-cells", Served::address_cells},
                  {"soc/#size-cells", Served::size_cells},
                  {"system/linux,revision", Served::revision},
                  {"model", Served::model}};
    for (const auto& n : kNodes) {
        if (std::strcmp(node, n.name) == 0) return n.file;
    }
    return Served::none;
}

bool is_mailbox(const char* path) { return path != nullptr && std::strcmp(path, "/dev/vcio") == 0; }

bool needs_mode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

int open_dev_mem() {
    int err = registry.fail_open_err.load();
    if (err != 0) {
        errno = err;
        return -1;
    }
    // A descriptor of our own that stands for the device; the machine's /dev/mem (the host's
    // physical memory) is never opened.
    int fd = memfd_create("sorvel-sim-devmem", MFD_CLOEXEC);
    if (fd < 0) return -1;
    if (!registry.add_fake_fd(fd)) {
        SORVEL_SIM_NEXT(close);
        real(fd);
        errno = EMFILE;
        return -1;
    }
    (void)soc();
    return fd;
}

int put_cells(std::uint8_t* bytes, const std::uint32_t* cells, std::size_t n) {
    int len = 0;
    for (std::size_t i = 0; i < n; ++i) {
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes[len++] = static_cast<std::uint8_t>(cells[i] >> shift);
    }
    return len;
}

/// Lower-case hex without "0x", at least `digits` places.
void put_hex(SafeText& t, std::uint64_t v, int digits) {
    char d[16];
    int n = 0;
    do {
        d[n++] = "0123456789abcdef"[v & 0xF];
        v >>= 4;
    } while (v != 0 || n < digits);
    while (n > 0) t.ch(d[--n]);
}

/// The board's /proc/cpuinfo, written to `fd`: one paragraph per processor, then the board's
/// Revision, Serial and Model lines, as the vendor's kernel gives them.
bool write_cpuinfo(int fd, const BoardProfile& p) {
    const char* cpu = p.soc == SocGeneration::pi1   ? "ARMv6-compatible processor rev 7 (v6l)"
                      : p.soc == SocGeneration::pi2 ? "ARMv7 Processor rev 5 (v7l)"
                      : p.soc == SocGeneration::pi3 ? "ARMv7 Processor rev 4 (v7l)"
                                                    : "ARMv7 Processor rev 3 (v7l)";
    for (unsigned i = 0; i < p.cores; ++i) {
        SafeText t;
        t.str("processor\t: ").dec(i).str("\nmodel name\t: ").str(cpu).str("\n\n");
        t.flush(fd);
    }
    SafeText t;
    t.str("Revision\t: ");
    put_hex(t, p.revision, 4);
    t.str("\nSerial\t\t: ");
    put_hex(t, p.serial, 16);
    t.str("\nModel\t\t: ").str(p.model).ch('\n');
    t.flush(fd);
    return true;
}

/// A descriptor that reads the simulated board's file; the machine's own is never opened.
int open_served(Served file, int flags) {
    if ((flags & O_ACCMODE) != O_RDONLY) {
        errno = EACCES;
        return -1;
    }
    const BoardProfile& p = registry.board_profile();
    std::uint8_t bytes[128];
    int len = 0;
    switch (file) {
        case Served::soc_ranges:
            if (registry.ranges_custom.load()) {
                len = registry.ranges_len.load();
                if (len < 0) {
                    errno = ENOENT;
                    return -1;
                }
                std::memcpy(bytes, registry.ranges_bytes, static_cast<std::size_t>(len));
            } else {
                len = put_cells(bytes, p.ranges, p.ranges_cells);
            }
            break;
        case Served::address_cells:
            len = put_cells(bytes, &p.address_cells, 1);
            break;
        case Served::size_cells: {
            const std::uint32_t one = 1;
            len = put_cells(bytes, &one, 1);
            break;
        }
        case Served::revision:
            len = put_cells(bytes, &p.revision, 1);
            break;
        case Served::model:
            len = static_cast<int>(std::strlen(p.model)) + 1;  // with its NUL, as a string property
            std::memcpy(bytes, p.model, static_cast<std::size_t>(len));
            break;
        case Served::cpuinfo:
        case Served::none:
            break;
    }
    int fd = memfd_create("sorvel-sim-board-file", (flags & O_CLOEXEC) != 0 ? MFD_CLOEXEC : 0);
    if (fd < 0) return -1;
    const bool ok = file == Served::cpuinfo
                        ? write_cpuinfo(fd, p)
                        : len == 0 || ::write(fd, bytes, static_cast<std::size_t>(len)) == len;
    if (!ok) {
        int err = errno;
        SORVEL_SIM_NEXT(close);
        real(fd);
        errno = err;
        return -1;
    }
    ::lseek(fd, 0, SEEK_SET);
    return fd;
}

/// The firmware's mailbox: a descriptor of the simulator's own, answered by the interposed ioctl.
int open_mailbox(int flags) {
    int fd = memfd_create("sorvel-sim-vcio", (flags & O_CLOEXEC) != 0 ? MFD_CLOEXEC : 0);
    if (fd < 0) return -1;
    for (auto& slot : registry.mailbox_fds) {
        int expected = 0;
        if (slot.compare_exchange_strong(expected, fd + 1)) return fd;
    }
    SORVEL_SIM_NEXT(close);
    real(fd);
    errno = EMFILE;
    return -1;
}

bool is_mailbox_fd(int fd) {
    if (fd < 0) return false;
    for (const auto& slot : registry.mailbox_fds) {
        if (slot.load() == fd + 1) return true;
    }
    return false;
}

void forget_mailbox_fd(int fd) {
    for (auto& slot : registry.mailbox_fds) {
        int expected = fd + 1;
        slot.compare_exchange_strong(expected, 0);
    }
}

/// The firmware's property interface as far as the simulated board answers it: "get clock rate"
/// (tag 0x00030002) for the core clock (clock 4) and, 0 Hz, for any other clock; any other tag is
/// left unanswered (its response bit stays clear). Returns 0 or an errno value.
int mailbox_property(std::uint32_t* msg) {
    constexpr std::uint32_t kResponseOk = 0x80000000;
    constexpr std::uint32_t kGetClockRate = 0x00030002;
    constexpr std::uint32_t kClockCore = 4;
    if (msg == nullptr) return EFAULT;
    const std::uint32_t size = msg[0];
    if (size < 12 || size > 4096 || (size & 3) != 0) return EINVAL;
    const std::uint32_t words = size / 4;
    std::uint32_t at = 2;
    while (at + 3 <= words && msg[at] != 0) {
        const std::uint32_t tag = msg[at];
        const std::uint32_t buf_words = (msg[at + 1] + 3) / 4;
        if (at + 3 + buf_words > words) return EINVAL;
        if (tag == kGetClockRate && msg[at + 1] >= 8) {
            const std::uint32_t id = msg[at + 3];
            msg[at + 4] = id == kClockCore ? static_cast<std::uint32_t>(registry.core_clock_hz.load()) : 0;
            msg[at + 2] = kResponseOk | 8;
        }
        at += 3 + buf_words;
    }
    msg[1] = kResponseOk;
    return 0;
}

void* map_block(void* hint, std::size_t len, int flags, off_t off) {
    // The blocks sit at the same offsets from the board's peripheral base on every SoC.
    constexpr std::uint64_t kFirstGenBase = 0x20000000;
    const std::uint32_t board_base = registry.peri_base.load();
    const std::uint64_t base = board_base == 0 ? kFirstGenBase : board_base;
    for (Block b : kAllBlocks) {
        if (static_cast<std::uint64_t>(off) != block_phys_base(b) - kFirstGenBase + base) continue;
        if (len != kBlockBytes) break;
        int err = registry.fail_mmap_err[static_cast<std::size_t>(b)].load();
        if (err != 0) {
            errno = err;
            return MAP_FAILED;
        }
        SORVEL_SIM_NEXT(mmap);
        void* p =
            real(hint, kBlockBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | (flags & MAP_FIXED), -1, 0);
        if (p == MAP_FAILED) return p;
        // With MAP_FIXED the new page may have replaced a block mapped there before.
        registry.remove_mappings(reinterpret_cast<std::uintptr_t>(p), kBlockBytes);
        if (!registry.add_mapping(reinterpret_cast<std::uintptr_t>(p), b)) {
            SORVEL_SIM_NEXT(munmap);
            real(p, kBlockBytes);
            SafeText t;
            t.str("sorvel-sim: too many live block mappings\n").flush(2);
            errno = ENOMEM;
            return MAP_FAILED;
        }
        install_trap_handler();
        if (!registry.any_mapped.exchange(true)) {
            if (void (*first)() = registry.on_first_mapping.load(); first != nullptr) first();
        }
        return p;
    }
    SafeText t;
    t.str("sorvel-sim: mmap of /dev/mem refused: offset ").hex(static_cast<std::uint64_t>(off), 8);
    t.str(" length ").dec(len).str(" is not a peripheral block (4096 bytes at a block's physical base)\n");
    t.flush(2);
    errno = EINVAL;
    return MAP_FAILED;
}

/// A MAP_FIXED mapping of anything else replaces whatever was mapped there, blocks included: a
/// later fault in those pages is the new mapping's, not a register access.
void forget_replaced_blocks(void* p, std::size_t len, int flags) {
    if (p != MAP_FAILED && (flags & MAP_FIXED) != 0 && len != 0) {
        registry.remove_mappings(reinterpret_cast<std::uintptr_t>(p), len);
    }
}

Time to_ns(const timespec& ts) {
    constexpr Time kMax = ~Time{0};
    auto sec = static_cast<Time>(ts.tv_sec);
    if (sec > kMax / 1000000000ULL) return kMax;
    return sec * 1000000000ULL + static_cast<Time>(ts.tv_nsec);
}

void log_sleep(SleepRecord::Call call, const timespec& req, Time at, int result) {
    SocState& s = bus();
    BusGuard g(s.lock);
    s.sleeps.push(SleepRecord{call, req, at, result});
    // A program that sleeps between its polls waits as it would on a board (for a press that may
    // come from outside): it is not spinning, so the hang guard starts counting again.
    s.stalled_reads = 0;
}

/// Sleeps go to the system in real-time mode, and (under the runner) until a block is mapped.
bool real_sleeps() {
    return real_time() || (registry.real_sleeps_before_mapping.load() && !registry.any_mapped.load());
}

/// A relative sleep in virtual time: validated as the kernel does, then time simply moves on.
/// Returns 0 or an errno value.
int virtual_sleep(SleepRecord::Call call, const timespec* req) {
    if (req == nullptr) return EFAULT;
    Time at = now();
    int result = 0;
    if (req->tv_nsec < 0 || req->tv_nsec >= 1000000000L || req->tv_sec < 0) {
        result = EINVAL;
    } else {
        check_deadline(to_ns(*req));
        advance(to_ns(*req));
    }
    log_sleep(call, *req, at, result);
    return result;
}

// ---- signals ----------------------------------------------------------------------------------
// The trap needs SIGSEGV delivered whenever a register is touched. A program that installs its own
// SIGSEGV handler after the first mapping (CPython's faulthandler does) gets it as the handler the
// trap passes foreign faults to, and sees it reported back; the kernel's action stays the trap. A
// program that blocks SIGSEGV (in a thread's mask, or in a handler's sa_mask) has the block
// remembered and reported back, but never applied: a synchronous fault with SIGSEGV blocked kills
// the process, while on the board a register access does not fault at all.

__attribute__((tls_model("initial-exec"))) thread_local bool program_blocks_segv = false;
std::atomic<bool> mask_had_segv[NSIG]{};  // the program's sa_mask held SIGSEGV, per signal

// The program's handlers of the other signals run through a trampoline that marks their scope as
// signal context (so nothing that is not async-signal-safe runs there on the simulator's part, as
// the GPIO listeners' delivery at a sleep), with the program's own action kept here, two slots per
// signal so that a handler running on another thread always reads a whole action.
struct ProgramAction {
    struct sigaction slots[2];
    std::atomic<int> current;
};
ProgramAction program_actions[NSIG]{};

void trampoline(int sig, siginfo_t* si, void* ctx) {
    // A signal that comes while the fast path holds the bus is handled right after the access, as
    // the trap's handler mask would have held it.
    if (defer_signal_in_fast_access(sig, si, ctx)) return;
    run_program_handler(sig, si, ctx);
}

}  // namespace

void as_the_program_set_it(int sig, struct sigaction& a) noexcept {
    if (sig <= 0 || sig >= NSIG || sig == SIGSEGV) return;
    if ((a.sa_flags & SA_SIGINFO) != 0 && a.sa_sigaction == trampoline) {
        const ProgramAction& p = program_actions[sig];
        a = p.slots[p.current.load(std::memory_order_acquire)];
    } else if (mask_had_segv[sig].load()) {
        sigaddset(&a.sa_mask, SIGSEGV);
    }
}

void run_program_handler(int sig, siginfo_t* si, void* ctx) noexcept {
    SignalScope in_a_handler;
    const ProgramAction& p = program_actions[sig];
    const struct sigaction& a = p.slots[p.current.load(std::memory_order_acquire)];
    if ((a.sa_flags & SA_SIGINFO) != 0) {
        a.sa_sigaction(sig, si, ctx);
    } else if (a.sa_handler != SIG_DFL && a.sa_handler != SIG_IGN) {
        a.sa_handler(sig);
    }
}

namespace {

bool is_function(const struct sigaction& a) {
    return (a.sa_flags & SA_SIGINFO) != 0 || (a.sa_handler != SIG_DFL && a.sa_handler != SIG_IGN);
}

/// The GPIO listeners' queued changes go out at the program's sleeps, when those are not made
/// in a signal handler (long runs under the runner then keep their dump complete).
void deliver_at_sleep() {
    if (trap_installed() && !in_signal_context()) bus().gpio.deliver();
}

template <typename Fn>
int set_mask(Fn real, int how, const sigset_t* set, sigset_t* old) {
    bool blocks = program_blocks_segv;
    sigset_t copy;
    if (set != nullptr) {
        copy = *set;
        const bool has = sigismember(&copy, SIGSEGV) == 1;
        if (how == SIG_BLOCK && has) blocks = true;
        if (how == SIG_UNBLOCK && has) blocks = false;
        if (how == SIG_SETMASK) blocks = has;
        sigdelset(&copy, SIGSEGV);
        set = &copy;
    }
    const bool before = program_blocks_segv;
    const int r = real(how, set, old);
    if (r != 0) return r;  // -1 (sigprocmask) or an error number (pthread_sigmask)
    if (old != nullptr && before) sigaddset(old, SIGSEGV);
    program_blocks_segv = blocks;
    return r;
}

}  // namespace

int system_sigaction(int sig, const struct sigaction* act, struct sigaction* old) noexcept {
    SORVEL_SIM_NEXT(sigaction);
    return real(sig, act, old);
}

}  // namespace sorvel_sim

using sorvel_sim::SleepRecord;

// The simulated board's files and its mailbox, answered instead of the machine's.
#define SORVEL_SIM_OPEN_BOARD_FILES(path, flags)                                               \
    if (const auto served = sorvel_sim::served_file(path); served != sorvel_sim::Served::none) \
        return sorvel_sim::open_served(served, flags);                                         \
    if (sorvel_sim::is_mailbox(path)) return sorvel_sim::open_mailbox(flags)

// The start of every open variant: fetch the optional mode argument (present only when the flags
// may create a file; va_start has to be in the variadic function itself), and answer "/dev/mem"
// with the simulator's own descriptor.
#define SORVEL_SIM_OPEN_PROLOGUE(path, flags)                            \
    mode_t mode = 0;                                                     \
    if (sorvel_sim::needs_mode(flags)) {                                 \
        va_list ap;                                                      \
        va_start(ap, flags);                                             \
        mode = va_arg(ap, mode_t);                                       \
        va_end(ap);                                                      \
    }                                                                    \
    if (sorvel_sim::is_dev_mem(path)) return sorvel_sim::open_dev_mem(); \
    SORVEL_SIM_OPEN_BOARD_FILES(path, flags)

extern "C" {

int open(const char* path, int flags, ...) {
    SORVEL_SIM_OPEN_PROLOGUE(path, flags);
    SORVEL_SIM_NEXT(open);
    return real(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    SORVEL_SIM_OPEN_PROLOGUE(path, flags);
    SORVEL_SIM_NEXT(open64);
    return real(path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
    SORVEL_SIM_OPEN_PROLOGUE(path, flags);
    SORVEL_SIM_NEXT(openat);
    return real(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
    SORVEL_SIM_OPEN_PROLOGUE(path, flags);
    SORVEL_SIM_NEXT(openat64);
    return real(dirfd, path, flags, mode);
}

// The checking variants that fortified callers use for a non-constant flags argument.
int __open_2(const char* path, int flags) {
    if (sorvel_sim::is_dev_mem(path)) return sorvel_sim::open_dev_mem();
    SORVEL_SIM_OPEN_BOARD_FILES(path, flags);
    using Fn = int (*)(const char*, int);
    SORVEL_SIM_NEXT_AS(Fn, "__open_2");
    return real(path, flags);
}

int __open64_2(const char* path, int flags) {
    if (sorvel_sim::is_dev_mem(path)) return sorvel_sim::open_dev_mem();
    SORVEL_SIM_OPEN_BOARD_FILES(path, flags);
    using Fn = int (*)(const char*, int);
    SORVEL_SIM_NEXT_AS(Fn, "__open64_2");
    return real(path, flags);
}

// The firmware's mailbox of the simulated board; every other descriptor's ioctl goes on as it was.
int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (sorvel_sim::is_mailbox_fd(fd)) {
        constexpr unsigned long kProperty = _IOWR(100, 0, char*);
        const int err =
            request == kProperty ? sorvel_sim::mailbox_property(static_cast<std::uint32_t*>(arg)) : ENOTTY;
        if (err != 0) {
            errno = err;
            return -1;
        }
        return 0;
    }
    using Fn = int (*)(int, unsigned long, ...);
    SORVEL_SIM_NEXT_AS(Fn, "ioctl");
    return real(fd, request, arg);
}

int close(int fd) {
    sorvel_sim::registry.remove_fake_fd(fd);
    sorvel_sim::forget_mailbox_fd(fd);
    SORVEL_SIM_NEXT(close);
    return real(fd);
}

void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) noexcept {
    if (sorvel_sim::registry.is_fake_fd(fd)) return sorvel_sim::map_block(addr, len, flags, off);
    SORVEL_SIM_NEXT(mmap);
    void* p = real(addr, len, prot, flags, fd, off);
    sorvel_sim::forget_replaced_blocks(p, len, flags);
    return p;
}

void* mmap64(void* addr, size_t len, int prot, int flags, int fd, off64_t off) noexcept {
    if (sorvel_sim::registry.is_fake_fd(fd)) return sorvel_sim::map_block(addr, len, flags, off);
    SORVEL_SIM_NEXT(mmap64);
    void* p = real(addr, len, prot, flags, fd, off);
    sorvel_sim::forget_replaced_blocks(p, len, flags);
    return p;
}

int munmap(void* addr, size_t len) noexcept {
    // Only a call the kernel accepts unmaps anything: a misaligned address or an empty length
    // fails with EINVAL and leaves the block mapped (and emulated).
    auto a = reinterpret_cast<std::uintptr_t>(addr);
    if ((a & (sorvel_sim::kBlockBytes - 1)) == 0 && len != 0) {
        sorvel_sim::registry.remove_mappings(a, len);
        sorvel_sim::drop_patches(a, len);  // unloaded code takes its patches with it
    }
    SORVEL_SIM_NEXT(munmap);
    return real(addr, len);
}

int sigaction(int sig, const struct sigaction* act, struct sigaction* old) noexcept {
    if (sig == SIGSEGV && sorvel_sim::trap_installed()) {
        sorvel_sim::set_program_segv_action(act, old);
        return 0;
    }
    // SIGTRAP is the fast path's while patches may be written; the program's action is kept as
    // the one passed what is not an int3 of a patch.
    if (sig == SIGTRAP && sorvel_sim::set_program_trap_action(act, old)) return 0;
    const bool in_range = sig > 0 && sig < NSIG && sig != SIGSEGV;
    struct sigaction copy {};
    bool wrapped = false;
    if (act != nullptr) {
        copy = *act;
        sigdelset(&copy.sa_mask, SIGSEGV);  // the trap must run in the handler too
        if (in_range && sorvel_sim::is_function(*act)) {
            copy.sa_flags |= SA_SIGINFO;
            copy.sa_sigaction = sorvel_sim::trampoline;
            wrapped = true;
        }
    }
    struct sigaction before {};
    sorvel_sim::SignalsBlocked blocked;  // the action and its record change together
    // One setter at a time: two threads setting a signal at once would write the same slot.
    static sorvel_sim::BusLock setting;
    struct Held {
        sorvel_sim::BusLock& lock;
        explicit Held(sorvel_sim::BusLock& l) : lock(l) { lock.lock(); }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        ~Held() { lock.unlock(); }
    } held(setting);
    sorvel_sim::ProgramAction* p = in_range ? &sorvel_sim::program_actions[sig] : nullptr;
    const int cur = p != nullptr ? p->current.load() : 0;
    if (wrapped) {
        p->slots[1 - cur] = *act;
        p->current.store(1 - cur, std::memory_order_release);
    }
    const bool had = in_range && sorvel_sim::mask_had_segv[sig].load();
    const int r = sorvel_sim::system_sigaction(sig, act != nullptr ? &copy : nullptr, &before);
    if (r != 0) {
        if (wrapped) p->current.store(cur, std::memory_order_release);
        return r;
    }
    if (old != nullptr) {
        if (p != nullptr && (before.sa_flags & SA_SIGINFO) != 0 &&
            before.sa_sigaction == sorvel_sim::trampoline) {
            *old = p->slots[cur];  // the program's own action, as it set it
        } else {
            *old = before;
            if (had) sigaddset(&old->sa_mask, SIGSEGV);
        }
    }
    if (act != nullptr && in_range)
        sorvel_sim::mask_had_segv[sig].store(sigismember(&act->sa_mask, SIGSEGV) == 1);
    return r;
}

sighandler_t signal(int sig, sighandler_t handler) noexcept {
    if (sig == SIGSEGV && sorvel_sim::trap_installed()) {
        struct sigaction act {};
        struct sigaction old {};
        act.sa_handler = handler;
        act.sa_flags = SA_RESTART;  // glibc's signal() has BSD semantics
        sigemptyset(&act.sa_mask);
        sorvel_sim::set_program_segv_action(&act, &old);
        // sa_handler and sa_sigaction share their storage: either way this is the function.
        return old.sa_handler;
    }
    // Through the interposed sigaction, so the handler runs in the trampoline too; glibc's
    // signal() has BSD semantics.
    struct sigaction act {};
    struct sigaction old {};
    act.sa_handler = handler;
    act.sa_flags = SA_RESTART;
    sigemptyset(&act.sa_mask);
    if (sigaction(sig, &act, &old) != 0) return SIG_ERR;
    return old.sa_handler;
}

int sigprocmask(int how, const sigset_t* set, sigset_t* old) noexcept {
    SORVEL_SIM_NEXT(sigprocmask);
    return sorvel_sim::set_mask(real, how, set, old);
}

int pthread_sigmask(int how, const sigset_t* set, sigset_t* old) noexcept {
    SORVEL_SIM_NEXT(pthread_sigmask);
    return sorvel_sim::set_mask(real, how, set, old);
}

int nanosleep(const struct timespec* req, struct timespec* rem) {
    sorvel_sim::deliver_at_sleep();
    if (sorvel_sim::real_sleeps()) {
        SORVEL_SIM_NEXT(nanosleep);
        sorvel_sim::Time at = sorvel_sim::now();
        int r = real(req, rem);
        if (req != nullptr) sorvel_sim::log_sleep(SleepRecord::Call::nanosleep, *req, at, r == 0 ? 0 : errno);
        return r;
    }
    int err = sorvel_sim::virtual_sleep(SleepRecord::Call::nanosleep, req);
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec* req, struct timespec* rem) {
    sorvel_sim::deliver_at_sleep();
    // An absolute deadline is a point on the host's clock, which virtual time does not follow:
    // such sleeps are real in both modes.
    if (sorvel_sim::real_sleeps() || (flags & TIMER_ABSTIME) != 0) {
        SORVEL_SIM_NEXT(clock_nanosleep);
        sorvel_sim::Time at = sorvel_sim::now();
        int r = real(clock, flags, req, rem);
        if (req != nullptr) sorvel_sim::log_sleep(SleepRecord::Call::clock_nanosleep, *req, at, r);
        return r;
    }
    return sorvel_sim::virtual_sleep(SleepRecord::Call::clock_nanosleep, req);
}

int usleep(useconds_t usec) {
    sorvel_sim::deliver_at_sleep();
    timespec req{static_cast<time_t>(usec / 1000000), static_cast<long>(usec % 1000000) * 1000};
    if (sorvel_sim::real_sleeps()) {
        SORVEL_SIM_NEXT(usleep);
        sorvel_sim::Time at = sorvel_sim::now();
        int r = real(usec);
        sorvel_sim::log_sleep(SleepRecord::Call::usleep, req, at, r == 0 ? 0 : errno);
        return r;
    }
    return sorvel_sim::virtual_sleep(SleepRecord::Call::usleep, &req);
}

unsigned int sleep(unsigned int seconds) {
    sorvel_sim::deliver_at_sleep();
    timespec req{static_cast<time_t>(seconds), 0};
    if (sorvel_sim::real_sleeps()) {
        SORVEL_SIM_NEXT(sleep);
        sorvel_sim::Time at = sorvel_sim::now();
        unsigned r = real(seconds);
        sorvel_sim::log_sleep(SleepRecord::Call::sleep, req, at, 0);
        return r;
    }
    sorvel_sim::virtual_sleep(SleepRecord::Call::sleep, &req);
    return 0;
}

}  // extern "C"
