// SPDX-License-Identifier: MIT
// Interposed system calls. A program linked with the simulator (or run with its preload library)
// finds these definitions before libc's: "/dev/mem" opens to a descriptor of the simulator's own
// (and the kernel's files of the simulated board, kernel.cpp, to the board's),
// mappings of it become simulated register blocks, and sleeps advance virtual time. Every other
// call is passed on unchanged to the next definition (libc, or a sanitizer's interceptor).

// The fortified inline wrappers of open() would clash with the definitions below.
#undef _FORTIFY_SOURCE

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/dev_mem.hpp"
#include "base/safe_text.hpp"
#include "core/gpio_chip.hpp"
#include "core/nodes.hpp"
#include "core/patch.hpp"
#include "core/program_actions.hpp"
#include "core/soc_impl.hpp"
#include "core/waits.hpp"
#include "kernel/gpio_sysfs.hpp"
#include "kernel/nodes.hpp"
#include "sorvel_common/cells.hpp"

namespace sorvel_sim {
namespace {

constexpr std::size_t kBlockBytes = kBlockWords * 4;

/// The next definition of a libc function (next_symbol(): looked up once, kept in `slot`).
template <typename Fn>
Fn next(std::atomic<void*>& slot, const char* name) {
    return reinterpret_cast<Fn>(next_symbol(slot, name));
}

#define SORVEL_SIM_NEXT_AS(Fn, name)                        \
    static constinit std::atomic<void*> next_slot{nullptr}; \
    const auto real = ::sorvel_sim::next<Fn>(next_slot, name)
#define SORVEL_SIM_NEXT(fn) SORVEL_SIM_NEXT_AS(decltype(&::fn), #fn)

// ---- which file an open names ---------------------------------------------------------------
// The path is resolved as the kernel resolves it (relative to the working directory or the
// descriptor, ".", "..", symlinks, /proc/self/root, hard links, bind mounts) by asking the kernel
// for the file's identity with a stat, which opens nothing; only a path that names nothing is
// judged by its spelling (a machine without /dev/mem, or without the device tree, still has the
// simulated ones).

bool needs_mode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

/// The simulated board's files: the memory device, the device tree's (each by its two names),
/// /proc/cpuinfo, the firmware's mailbox, and the GPIO nodes (the block's own node, the character
/// device and its sysfs entry).
enum class Served : std::uint8_t {
    none,
    dev_mem,
    gpiomem,
    gpiochip,
    gpiochip_dev,
    soc_ranges,
    address_cells,
    size_cells,
    revision,
    model,
    cpuinfo,
    mailbox
};

struct ServedName {
    const char* name;
    Served file;
};

constexpr ServedName kServedNames[] = {
    {"/dev/mem", Served::dev_mem},
    {"/sys/firmware/devicetree/base/soc/ranges", Served::soc_ranges},
    {"/proc/device-tree/soc/ranges", Served::soc_ranges},
    {"/sys/firmware/devicetree/base/#address-cells", Served::address_cells},
    {"/proc/device-tree/#address-cells", Served::address_cells},
    {"/sys/firmware/devicetree/base/soc/#size-cells", Served::size_cells},
    {"/proc/device-tree/soc/#size-cells", Served::size_cells},
    {"/sys/firmware/devicetree/base/system/linux,revision", Served::revision},
    {"/proc/device-tree/system/linux,revision", Served::revision},
    {"/sys/firmware/devicetree/base/model", Served::model},
    {"/proc/device-tree/model", Served::model},
    {"/proc/cpuinfo", Served::cpuinfo},
    {"/dev/vcio", Served::mailbox},
    {"/dev/gpiomem", Served::gpiomem},
    {"/dev/gpiochip0", Served::gpiochip},
    {"/sys/bus/gpio/devices/gpiochip0/dev", Served::gpiochip_dev},
};

/// The descriptor kind of a served device node.
Node node_of(Served s) {
    switch (s) {
        case Served::dev_mem:
            return Node::dev_mem;
        case Served::gpiomem:
            return Node::gpiomem;
        case Served::gpiochip:
            return Node::gpiochip;
        case Served::mailbox:
            return Node::vcio;
        default:
            return Node::none;
    }
}

/// "/proc/self/fd/N", the name of descriptor `fd`.
void fd_path(int fd, char (&out)[32]) noexcept {
    std::size_t at = 0;
    for (const char* c = "/proc/self/fd/"; *c != '\0'; ++c) out[at++] = *c;
    char digits[12];
    int k = 0;
    for (unsigned v = static_cast<unsigned>(fd); k == 0 || v != 0; v /= 10)
        digits[k++] = static_cast<char>('0' + v % 10);
    while (k > 0) out[at++] = digits[--k];
    out[at] = '\0';
}

/// `path` made absolute (from the working directory, or `dirfd`'s directory) with repeated
/// slashes, "." and ".." resolved by name, into `out`; a "/proc/self/root" in front is the root.
bool spelled_path(int dirfd, const char* path, char* out, std::size_t size) noexcept {
    std::size_t n = 0;
    if (path[0] != '/') {
        long r = 0;
        if (dirfd == AT_FDCWD) {
            r = syscall(SYS_getcwd, out, size);
            r = r > 0 ? static_cast<long>(std::strlen(out)) : -1;
        } else {
            char link[32];
            fd_path(dirfd, link);
            r = syscall(SYS_readlinkat, AT_FDCWD, link, out, size - 1);
        }
        if (r <= 0 || out[0] != '/') return false;
        n = static_cast<std::size_t>(r);
        if (n == 1) n = 0;  // "/": components append their own slash
    }
    for (const char* p = path; *p != '\0';) {
        while (*p == '/') ++p;
        const char* end = p;
        while (*end != '\0' && *end != '/') ++end;
        const std::size_t len = static_cast<std::size_t>(end - p);
        const bool dot = len == 1 && p[0] == '.';
        if (len == 2 && p[0] == '.' && p[1] == '.') {
            while (n > 0 && out[n - 1] != '/') --n;
            if (n > 0) --n;
        } else if (len != 0 && !dot) {
            if (n + 1 + len + 1 > size) return false;
            out[n++] = '/';
            std::memcpy(out + n, p, len);
            n += len;
        }
        p = end;
    }
    if (n == 0) out[n++] = '/';
    out[n] = '\0';
    for (const char* root : {"/proc/self/root", "/proc/thread-self/root"}) {
        const std::size_t rl = std::strlen(root);
        if (std::strncmp(out, root, rl) == 0 && (out[rl] == '/' || out[rl] == '\0')) {
            std::memmove(out, out + rl, n - rl + 1);
            if (out[0] == '\0') std::strcpy(out, "/");
            break;
        }
    }
    return true;
}

/// The identity of the file a fixed name has in this process, looked up once (a stat costs about
/// as much as the open it would be added to); a race looks it up twice and stores the same.
class KnownFile {
  public:
    bool is(const char* name, const struct stat& st) noexcept {
        int state = state_.load(std::memory_order_acquire);
        if (state == kUnknown) {
            struct stat own {};
            const int err = errno;
            const bool there = stat_at(AT_FDCWD, name, own, 0);
            errno = err;
            dev_.store(own.st_dev, std::memory_order_relaxed);
            ino_.store(own.st_ino, std::memory_order_relaxed);
            state = there ? kPresent : kAbsent;
            state_.store(state, std::memory_order_release);
        }
        return state == kPresent && dev_.load(std::memory_order_relaxed) == st.st_dev &&
               ino_.load(std::memory_order_relaxed) == st.st_ino;
    }

  private:
    static constexpr int kUnknown = 0, kAbsent = 1, kPresent = 2;
    std::atomic<int> state_{kUnknown};
    std::atomic<dev_t> dev_{0};
    std::atomic<ino_t> ino_{0};
};

constinit KnownFile known_files[std::size(kServedNames)];

/// What a file, by its identity, is of the simulated board's: the memory device under any name,
/// or the file "/dev/mem" or a soc/ranges name is in this process.
Served served_identity(const struct stat& st) noexcept {
    if (!S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode)) return Served::none;
    if (is_memory_device(st)) return Served::dev_mem;
    for (std::size_t i = 0; i < std::size(kServedNames); ++i) {
        if (known_files[i].is(kServedNames[i].name, st)) return kServedNames[i].file;
    }
    return Served::none;
}

/// What an open of `path` (relative to `dirfd`, with the open's `flags`) reaches.
Served served_file(int dirfd, const char* path, int flags) noexcept {
    if (path == nullptr) return Served::none;
    struct stat st {};
    if (stat_at(dirfd, path, st, (flags & O_NOFOLLOW) != 0 ? AT_SYMLINK_NOFOLLOW : 0))
        return served_identity(st);
    char abs[PATH_MAX];
    if (!spelled_path(dirfd, path, abs, sizeof abs)) return Served::none;
    for (const ServedName& n : kServedNames) {
        if (std::strcmp(abs, n.name) == 0) return n.file;
    }
    return Served::none;
}

/// Whether `path` names a file of the sysfs GPIO interface, by its spelling (an absolute path: the
/// machine's own /sys/class/gpio is never reached), normalised into `abs`.
bool sysfs_gpio_named(const char* path, char (&abs)[PATH_MAX]) noexcept {
    if (path == nullptr || std::strncmp(path, "/sys/", 5) != 0 || std::strstr(path, "gpio") == nullptr)
        return false;
    return spelled_path(AT_FDCWD, path, abs, sizeof abs) && sysfs_gpio_path(abs);
}

/// The process's simulated run starts at its first block mapping or served device open: the
/// runner's outputs are opened, its pin script scheduled, and sleeps become virtual.
void begin_run() {
    if (!registry.any_mapped.exchange(true)) {
        if (void (*first)() = registry.on_first_mapping.load(); first != nullptr) first();
    }
}

/// A memfd standing for a memory device (/dev/mem, /dev/gpiomem), marked as `node`.
int open_memory_node(Node node, int flags) {
    int err = registry.fail_open_err.load();
    if (err != 0) {
        errno = err;
        return -1;
    }
    // A descriptor of our own that stands for the device; the machine's /dev/mem (the host's
    // physical memory) is never opened.
    // Close-on-exec only when the open asked for it, as the kernel's descriptor would be.
    int fd = memfd_create(node == Node::dev_mem ? "sorvel-sim-devmem" : "sorvel-sim-gpiomem",
                          (flags & O_CLOEXEC) != 0 ? MFD_CLOEXEC : 0);
    if (fd < 0) return -1;
    if (!registry.add_fake_fd(fd)) {
        SORVEL_SIM_NEXT(close);
        real(fd);
        errno = EMFILE;
        return -1;
    }
    nodes.set(fd, node);
    (void)soc();
    return fd;
}

/// Whether the process may open a device node as the board's permissions say: /dev/mem for root
/// (root:kmem 0640, and the kernel wants CAP_SYS_RAWIO too), the GPIO nodes for every user (the
/// gpio group's, which a Raspberry Pi OS user belongs to).
bool may_open(Node node) { return node != Node::dev_mem || syscall(SYS_geteuid) == 0; }

int open_dev_mem(int flags) {
    if (!may_open(Node::dev_mem)) {
        errno = EACCES;
        return -1;
    }
    return open_memory_node(Node::dev_mem, flags);
}

int put_cells(std::uint8_t* bytes, const std::uint32_t* cells, std::size_t n) {
    return static_cast<int>(
        sorvel_common::put_device_tree_cells(bytes, std::span<const std::uint32_t>(cells, n)));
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
        case Served::dev_mem:
        case Served::gpiomem:
        case Served::gpiochip:
        case Served::gpiochip_dev:
        case Served::mailbox:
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
        if (slot.compare_exchange_strong(expected, fd + 1)) {
            nodes.set(fd, Node::vcio);
            return fd;
        }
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

/// A descriptor that reads `text` (a sysfs attribute), read-only as sysfs's.
int open_text(const char* text, int flags) {
    if ((flags & O_ACCMODE) != O_RDONLY) {
        errno = EACCES;
        return -1;
    }
    int fd = memfd_create("sorvel-sim-sysfs", (flags & O_CLOEXEC) != 0 ? MFD_CLOEXEC : 0);
    if (fd < 0) return -1;
    const auto len = static_cast<ssize_t>(std::strlen(text));
    if (::write(fd, text, static_cast<std::size_t>(len)) != len) {
        int err = errno;
        syscall(SYS_close, fd);
        errno = err;
        return -1;
    }
    ::lseek(fd, 0, SEEK_SET);
    return fd;
}

/// The simulator's descriptor for one of the simulated board's files (-1 and errno when it cannot
/// be opened).
int open_served_file(Served what, int flags) {
    switch (what) {
        case Served::dev_mem:
            return open_dev_mem(flags);
        case Served::mailbox:
            return open_mailbox(flags);
        case Served::gpiomem:
            return open_memory_node(Node::gpiomem, flags);
        case Served::gpiochip:
            begin_run();
            return gpiochip_open(flags);
        case Served::gpiochip_dev:
            return open_text("254:0\n", flags);
        default:
            return open_served(what, flags);
    }
}

/// The simulator's descriptor for an open of `path`, in `fd` (-1 and errno when that open fails);
/// false when the open is not one of the simulated board's files.
bool try_served(int dirfd, const char* path, int flags, int& fd) noexcept {
    if (char abs[PATH_MAX]; sysfs_gpio_named(path, abs)) {
        fd = sysfs_gpio_open(abs, flags);
        return true;
    }
    const int err = errno;  // the stats that found nothing leave the caller's errno as it was
    const Served what = served_file(dirfd, path, flags);
    errno = err;
    if (what == Served::none) return false;
    fd = open_served_file(what, flags);
    return true;
}

/// The open flags of a stdio mode ("r", "w+", "ae", ...), as glibc reads it.
int stdio_flags(const char* mode) noexcept {
    if (mode == nullptr) return 0;
    int flags = 0;
    int access = O_RDONLY;
    switch (mode[0]) {
        case 'w':
            access = O_WRONLY;
            flags = O_CREAT | O_TRUNC;
            break;
        case 'a':
            access = O_WRONLY;
            flags = O_CREAT | O_APPEND;
            break;
        default:
            break;
    }
    for (const char* c = mode + (mode[0] != '\0' ? 1 : 0); *c != '\0'; ++c) {
        if (*c == '+') access = O_RDWR;
        if (*c == 'e') flags |= O_CLOEXEC;
        if (*c == 'x') flags |= O_EXCL;
    }
    return flags | access;
}

/// A stream on a served descriptor (closed again if the stream cannot be made).
FILE* served_stream(int fd, const char* mode) noexcept {
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, mode);
    if (f == nullptr) {
        const int err = errno;
        registry.remove_fake_fd(fd);
        syscall(SYS_close, fd);
        errno = err;
    }
    return f;
}

/// freopen: a served file becomes the stream's through its descriptor's /proc name (glibc opens
/// the new file inside itself and puts it at the stream's descriptor number).
template <typename Fn>
FILE* reopen(Fn real, const char* path, const char* mode, FILE* stream) noexcept {
    const int old = stream != nullptr ? fileno(stream) : -1;
    int fd = -1;
    if (path == nullptr || !try_served(AT_FDCWD, path, stdio_flags(mode), fd)) {
        FILE* r = real(path, mode, stream);
        if (path != nullptr && old >= 0) registry.remove_fake_fd(old);
        return r;
    }
    if (fd < 0) {  // as freopen does when the new file cannot be opened: the stream is closed
        const int err = errno;
        if (stream != nullptr) fclose(stream);
        errno = err;
        return nullptr;
    }
    char proc[32];
    fd_path(fd, proc);
    const bool mem = registry.is_fake_fd(fd);
    const Node node = nodes.get(fd);
    nodes.set(fd, Node::none);
    FILE* r = real(proc, mode, stream);
    const int err = errno;
    registry.remove_fake_fd(fd);
    syscall(SYS_close, fd);
    if (old >= 0) registry.remove_fake_fd(old);
    if (r != nullptr && mem) registry.add_fake_fd(fileno(r));
    if (r != nullptr) nodes.set(fileno(r), node);
    errno = err;
    return r;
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
        begin_run();
        return p;
    }
    SafeText t;
    t.str("sorvel-sim: mmap of /dev/mem refused: offset ").hex(static_cast<std::uint64_t>(off), 8);
    t.str(" length ").dec(len).str(" is not a peripheral block (4096 bytes at a block's physical base)\n");
    t.flush(2);
    errno = EINVAL;
    return MAP_FAILED;
}

/// The GPIO block's physical address on the board.
off_t gpio_block_offset() {
    constexpr std::uint64_t kFirstGenBase = 0x20000000;
    const std::uint32_t board_base = registry.peri_base.load();
    return static_cast<off_t>(block_phys_base(Block::gpio) - kFirstGenBase +
                              (board_base == 0 ? kFirstGenBase : board_base));
}

/// A mapping of a served memory device: /dev/mem's blocks at their physical bases, or the GPIO
/// block at offset 0 of /dev/gpiomem.
void* map_served(void* hint, std::size_t len, int flags, int fd, off_t off) {
    if (nodes.get(fd) != Node::gpiomem) return map_block(hint, len, flags, off);
    if (off == 0 && len == kBlockBytes) return map_block(hint, len, flags, gpio_block_offset());
    SafeText t;
    t.str("sorvel-sim: mmap of /dev/gpiomem refused: offset ").hex(static_cast<std::uint64_t>(off), 8);
    t.str(" length ").dec(len).str(" is not the GPIO block (4096 bytes at offset 0)\n");
    t.flush(2);
    errno = EINVAL;
    return MAP_FAILED;
}

/// A descriptor of the machine's memory device that reached the process some other way (passed
/// over a socket, inherited past the runner): its mapping is refused (EACCES, one line).
bool is_machine_memory(int fd, int flags) noexcept {
    if (fd < 0 || (flags & MAP_ANONYMOUS) != 0) return false;
    const int err = errno;
    struct stat st {};
    const bool memory = stat_fd(fd, st) && is_memory_device(st);
    errno = err;
    if (!memory) return false;
    SafeText t;
    t.str("sorvel-sim: mmap of the machine's /dev/mem (descriptor ").dec(static_cast<std::uint64_t>(fd));
    t.str(") refused: the simulator serves only its own\n").flush(2);
    errno = EACCES;
    return true;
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
        if (scheduled_waits()) {
            const Time d = to_ns(*req);
            virtual_wait(d > kNoDeadline - at ? kNoDeadline - 1 : at + d, nullptr, nullptr);
        } else {
            advance(to_ns(*req));
        }
    }
    log_sleep(call, *req, at, result);
    return result;
}

/// A sleep to an absolute time on `clock`, in virtual time (false: not a clock it stands for).
bool virtual_sleep_until(clockid_t clock, const timespec* req, int& result) {
    Time deadline = 0;
    if (req == nullptr || !scheduled_waits()) return false;
    if (req->tv_nsec < 0 || req->tv_nsec >= 1000000000L || req->tv_sec < 0) {
        result = EINVAL;
        return true;
    }
    if (!virtual_deadline(clock, *req, deadline)) return false;
    const Time at = now();
    if (deadline > at) {
        check_deadline(deadline - at);
        virtual_wait(deadline, nullptr, nullptr);
    }
    log_sleep(SleepRecord::Call::clock_nanosleep, *req, at, 0);
    result = 0;
    return true;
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
// the GPIO listeners' delivery at a sleep), with the program's own action kept in the one table of
// program actions (core/program_actions.hpp).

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
        a = program_action(sig).current();
    } else if (mask_had_segv[sig].load()) {
        sigaddset(&a.sa_mask, SIGSEGV);
    }
}

void run_program_handler(int sig, siginfo_t* si, void* ctx) noexcept {
    note_signal_handled();
    (void)program_action(sig).call(sig, si, ctx);
}

namespace {

bool is_function(const struct sigaction& a) {
    return (a.sa_flags & SA_SIGINFO) != 0 || (a.sa_handler != SIG_DFL && a.sa_handler != SIG_IGN);
}

/// The GPIO listeners' queued changes go out at the program's sleeps, when those are not made
/// in a signal handler (long runs under the runner then keep their dump complete).
void deliver_at_sleep() {
    if (trap_installed() && !in_signal_context()) bus().changes.deliver();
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

// The start of every open variant: fetch the optional mode argument (present only when the flags
// may create a file; va_start has to be in the variadic function itself), and answer the
// simulated board's files (/dev/mem, soc/ranges) with the simulator's own descriptors.
#define SORVEL_SIM_OPEN_PROLOGUE(dirfd, path, flags)                                                 \
    mode_t mode = 0;                                                                                 \
    if (sorvel_sim::needs_mode(flags)) {                                                             \
        va_list ap;                                                                                  \
        va_start(ap, flags);                                                                         \
        mode = va_arg(ap, mode_t);                                                                   \
        va_end(ap);                                                                                  \
    }                                                                                                \
    if (int served_fd = -1; sorvel_sim::try_served(dirfd, path, flags, served_fd)) return served_fd; \
    if (int kernel_fd = -1; sorvel_sim::open_kernel_file(path, flags, mode, kernel_fd)) return kernel_fd

// An open variant of (path, flags, ...), passed on to the next definition of its own name.
#define SORVEL_SIM_OPEN(name)                            \
    int name(const char* path, int flags, ...) {         \
        SORVEL_SIM_OPEN_PROLOGUE(AT_FDCWD, path, flags); \
        using Fn = int (*)(const char*, int, ...);       \
        SORVEL_SIM_NEXT_AS(Fn, #name);                   \
        return real(path, flags, mode);                  \
    }

// An openat variant of (dirfd, path, flags, ...).
#define SORVEL_SIM_OPENAT(name)                             \
    int name(int dirfd, const char* path, int flags, ...) { \
        SORVEL_SIM_OPEN_PROLOGUE(dirfd, path, flags);       \
        using Fn = int (*)(int, const char*, int, ...);     \
        SORVEL_SIM_NEXT_AS(Fn, #name);                      \
        return real(dirfd, path, flags, mode);              \
    }

// A checking variant that fortified callers use for a non-constant flags argument.
#define SORVEL_SIM_OPEN_2(name)                                                                             \
    int name(const char* path, int flags) {                                                                 \
        if (int served_fd = -1; sorvel_sim::try_served(AT_FDCWD, path, flags, served_fd)) return served_fd; \
        if (int kernel_fd = -1; sorvel_sim::open_kernel_file(path, flags, 0, kernel_fd)) return kernel_fd;  \
        using Fn = int (*)(const char*, int);                                                               \
        SORVEL_SIM_NEXT_AS(Fn, #name);                                                                      \
        return real(path, flags);                                                                           \
    }
#define SORVEL_SIM_OPENAT_2(name)                                                                          \
    int name(int dirfd, const char* path, int flags) {                                                     \
        if (int served_fd = -1; sorvel_sim::try_served(dirfd, path, flags, served_fd)) return served_fd;   \
        if (int kernel_fd = -1; sorvel_sim::open_kernel_file(path, flags, 0, kernel_fd)) return kernel_fd; \
        using Fn = int (*)(int, const char*, int);                                                         \
        SORVEL_SIM_NEXT_AS(Fn, #name);                                                                     \
        return real(dirfd, path, flags);                                                                   \
    }

extern "C" {

// Every entry point of the C library that opens a file by name. Its own names for open (__open,
// __open64, and the __open_nocancel pair that glibc exports for its own libraries) and the
// fortified checking variants; creat; the stdio opens, whose descriptors glibc opens inside
// itself, where no interposed open sees them; open_by_handle_at, which names a file by its inode.
SORVEL_SIM_OPEN(open)
SORVEL_SIM_OPEN(open64)
SORVEL_SIM_OPEN(__open)
SORVEL_SIM_OPEN(__open64)
SORVEL_SIM_OPEN(__open_nocancel)
SORVEL_SIM_OPEN(__open64_nocancel)
SORVEL_SIM_OPENAT(openat)
SORVEL_SIM_OPENAT(openat64)
SORVEL_SIM_OPEN_2(__open_2)
SORVEL_SIM_OPEN_2(__open64_2)
SORVEL_SIM_OPENAT_2(__openat_2)
SORVEL_SIM_OPENAT_2(__openat64_2)

int creat(const char* path, mode_t mode) { return open(path, O_CREAT | O_WRONLY | O_TRUNC, mode); }

int creat64(const char* path, mode_t mode) { return open64(path, O_CREAT | O_WRONLY | O_TRUNC, mode); }

FILE* fopen(const char* path, const char* mode) {
    if (int fd = -1; sorvel_sim::try_served(AT_FDCWD, path, sorvel_sim::stdio_flags(mode), fd))
        return sorvel_sim::served_stream(fd, mode);
    SORVEL_SIM_NEXT(fopen);
    return real(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
    if (int fd = -1; sorvel_sim::try_served(AT_FDCWD, path, sorvel_sim::stdio_flags(mode), fd))
        return sorvel_sim::served_stream(fd, mode);
    SORVEL_SIM_NEXT(fopen64);
    return real(path, mode);
}

FILE* freopen(const char* path, const char* mode, FILE* stream) {
    SORVEL_SIM_NEXT(freopen);
    return sorvel_sim::reopen(real, path, mode, stream);
}

FILE* freopen64(const char* path, const char* mode, FILE* stream) {
    SORVEL_SIM_NEXT(freopen64);
    return sorvel_sim::reopen(real, path, mode, stream);
}

// glibc's fclose closes the descriptor inside itself.
int fclose(FILE* stream) {
    if (stream != nullptr) {
        sorvel_sim::registry.remove_fake_fd(fileno(stream));
        if (sorvel_sim::nodes.get(fileno(stream)) == sorvel_sim::Node::sysfs_gpio)
            sorvel_sim::sysfs_gpio_close(fileno(stream));
        if (sorvel_sim::nodes.get(fileno(stream)) != sorvel_sim::Node::none)
            sorvel_sim::gpiochip_close(fileno(stream));
    }
    SORVEL_SIM_NEXT(fclose);
    return real(stream);
}

int open_by_handle_at(int mount_fd, struct file_handle* handle, int flags) {
    SORVEL_SIM_NEXT(open_by_handle_at);
    // A path descriptor first: it opens no device and reads nothing, and says which file it is.
    const int path_fd = real(mount_fd, handle, O_PATH | O_CLOEXEC);
    if (path_fd >= 0) {
        struct stat st {};
        const int err = errno;
        const bool known = sorvel_sim::stat_fd(path_fd, st);
        syscall(SYS_close, path_fd);
        const sorvel_sim::Served what = known ? sorvel_sim::served_identity(st) : sorvel_sim::Served::none;
        errno = err;
        if (known && what != sorvel_sim::Served::none) return sorvel_sim::open_served_file(what, flags);
    }
    return real(mount_fd, handle, flags);
}

// The firmware's mailbox and the GPIO character device of the simulated board; every other
// descriptor's ioctl goes on as it was.
int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (int r = 0; sorvel_sim::kernel_node_ioctl(fd, request, arg, r)) return r;
    const sorvel_sim::Node k = sorvel_sim::nodes.get(fd);
    if (k == sorvel_sim::Node::gpiochip || k == sorvel_sim::Node::line_request)
        return sorvel_sim::gpiochip_ioctl(fd, request, arg);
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
    if (sorvel_sim::nodes.get(fd) == sorvel_sim::Node::sysfs_gpio) sorvel_sim::sysfs_gpio_close(fd);
    sorvel_sim::kernel_node_close(fd);
    sorvel_sim::registry.remove_fake_fd(fd);
    sorvel_sim::forget_mailbox_fd(fd);
    if (sorvel_sim::nodes.get(fd) != sorvel_sim::Node::none) sorvel_sim::gpiochip_close(fd);
    SORVEL_SIM_NEXT(close);
    return real(fd);
}

// The kernel drivers' device nodes: their writes (their stat and reads are below, with the
// other served descriptors').
ssize_t write(int fd, const void* buf, size_t len) {
    if (ssize_t r = 0; sorvel_sim::kernel_node_write(fd, buf, len, r)) return r;
    if (sorvel_sim::nodes.get(fd) == sorvel_sim::Node::sysfs_gpio)
        return sorvel_sim::sysfs_gpio_write(fd, buf, len);
    SORVEL_SIM_NEXT(write);
    return real(fd, buf, len);
}

// The sysfs GPIO files' offsets (a shell's read builtin seeks back over what it read ahead).
off_t lseek(int fd, off_t off, int whence) noexcept {
    if (sorvel_sim::nodes.get(fd) == sorvel_sim::Node::sysfs_gpio)
        return sorvel_sim::sysfs_gpio_lseek(fd, off, whence);
    SORVEL_SIM_NEXT(lseek);
    return real(fd, off, whence);
}

off64_t lseek64(int fd, off64_t off, int whence) noexcept {
    if (sorvel_sim::nodes.get(fd) == sorvel_sim::Node::sysfs_gpio)
        return sorvel_sim::sysfs_gpio_lseek(fd, off, whence);
    SORVEL_SIM_NEXT(lseek64);
    return real(fd, off, whence);
}

// A copy of a sysfs GPIO file's descriptor names the same open file (a shell redirects so), and a
// dup2 onto one closes it.
int dup(int fd) noexcept {
    SORVEL_SIM_NEXT(dup);
    const int r = real(fd);
    if (r >= 0 && sorvel_sim::nodes.get(fd) == sorvel_sim::Node::sysfs_gpio)
        sorvel_sim::sysfs_gpio_dup(fd, r);
    return r;
}

int dup2(int from, int to) noexcept {
    SORVEL_SIM_NEXT(dup2);
    if (from == to) return real(from, to);
    const int r = real(from, to);
    if (r < 0) return r;
    if (sorvel_sim::nodes.get(to) == sorvel_sim::Node::sysfs_gpio) sorvel_sim::sysfs_gpio_close(to);
    if (sorvel_sim::nodes.get(from) == sorvel_sim::Node::sysfs_gpio) sorvel_sim::sysfs_gpio_dup(from, to);
    return r;
}

int dup3(int from, int to, int flags) noexcept {
    SORVEL_SIM_NEXT(dup3);
    const int r = real(from, to, flags);
    if (r < 0) return r;
    if (sorvel_sim::nodes.get(to) == sorvel_sim::Node::sysfs_gpio) sorvel_sim::sysfs_gpio_close(to);
    if (sorvel_sim::nodes.get(from) == sorvel_sim::Node::sysfs_gpio) sorvel_sim::sysfs_gpio_dup(from, to);
    return r;
}

// A sysfs value file asked for POLLPRI is signalled through its eventfd's readability.
int epoll_ctl(int epfd, int op, int fd, struct epoll_event* ev) noexcept {
    SORVEL_SIM_NEXT(epoll_ctl);
    if (ev != nullptr && (op == EPOLL_CTL_ADD || op == EPOLL_CTL_MOD) &&
        sorvel_sim::nodes.get(fd) == sorvel_sim::Node::sysfs_gpio) {
        epoll_event own = *ev;
        own.events |= EPOLLIN;
        return real(epfd, op, fd, &own);
    }
    return real(epfd, op, fd, ev);
}

void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) noexcept {
    if (sorvel_sim::registry.is_fake_fd(fd)) return sorvel_sim::map_served(addr, len, flags, fd, off);
    if (sorvel_sim::is_machine_memory(fd, flags)) return MAP_FAILED;
    SORVEL_SIM_NEXT(mmap);
    void* p = real(addr, len, prot, flags, fd, off);
    sorvel_sim::forget_replaced_blocks(p, len, flags);
    return p;
}

void* mmap64(void* addr, size_t len, int prot, int flags, int fd, off64_t off) noexcept {
    if (sorvel_sim::registry.is_fake_fd(fd)) return sorvel_sim::map_served(addr, len, flags, fd, off);
    if (sorvel_sim::is_machine_memory(fd, flags)) return MAP_FAILED;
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
    // The action and its record change together, one setter at a time (signals blocked).
    sorvel_sim::ProgramAction& p = sorvel_sim::program_action(in_range ? sig : 0);
    sorvel_sim::ProgramAction::Setting held(p);
    struct sigaction recorded {};
    const int cur = wrapped ? p.set_locked(act, &recorded) : -1;
    if (!wrapped && in_range) recorded = p.current();
    const bool had = in_range && sorvel_sim::mask_had_segv[sig].load();
    const int r = sorvel_sim::system_sigaction(sig, act != nullptr ? &copy : nullptr, &before);
    if (r != 0) {
        if (wrapped) p.take_back_locked(cur);
        return r;
    }
    if (old != nullptr) {
        if (in_range && (before.sa_flags & SA_SIGINFO) != 0 &&
            before.sa_sigaction == sorvel_sim::trampoline) {
            *old = recorded;  // the program's own action, as it set it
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
    // An absolute deadline is a point on the program's clock: virtual under the runner (which
    // interposes the clocks), the host's otherwise, and then such sleeps are real.
    if (int r = 0; (flags & TIMER_ABSTIME) != 0 && !sorvel_sim::real_sleeps() &&
                   sorvel_sim::virtual_sleep_until(clock, req, r)) {
        return r;
    }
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
// ---- served device nodes: what the descriptor and the name say, and what the node does ---------

namespace sorvel_sim {
namespace {

/// The stat of a served file by name, when the board shows it otherwise than the machine does (a
/// device node, a sysfs attribute); false for everything else.
/// The board's stat of a served file, into `st`; false for a file shown as the machine shows it.
bool served_stat_of(Served what, struct stat& st) noexcept {
    if (const NodeIdentity* id = node_identity(node_of(what))) {
        node_stat(*id, st);
        return true;
    }
    if (what == Served::gpiochip_dev) {
        st = {};
        st.st_dev = 22;  // sysfs
        st.st_ino = 40000;
        st.st_mode = S_IFREG | 0444;
        st.st_nlink = 1;
        st.st_size = 4096;
        st.st_blksize = 4096;
        return true;
    }
    return false;
}

bool served_stat(int dirfd, const char* path, int flags, struct stat& st) noexcept {
    if (path == nullptr) return false;
    if (char abs[PATH_MAX]; sysfs_gpio_named(path, abs)) {
        const int err = errno;
        const bool there = sysfs_gpio_stat(abs, st) == 0;
        errno = err;
        return there;
    }
    if (kernel_node_path_stat(path, st)) return true;
    const int err = errno;
    const Served what = served_file(dirfd, path, (flags & AT_SYMLINK_NOFOLLOW) != 0 ? O_NOFOLLOW : 0);
    errno = err;
    return served_stat_of(what, st);
}

/// A stat by name, with one system call where the file is not served: the kernel's answer, or the
/// board's for a served file (by its identity, or by its spelling when the machine lacks it).
int stat_path(int dirfd, const char* path, int flags, struct stat& st) noexcept {
    if (char abs[PATH_MAX]; sysfs_gpio_named(path, abs)) return sysfs_gpio_stat(abs, st);
    const long r = syscall(SYS_newfstatat, dirfd, path, &st, flags);
    if (r == 0) {
        const Served what = served_identity(st);
        if (what != Served::none) served_stat_of(what, st);
        return 0;
    }
    const int err = errno;
    if (err == ENOENT && served_stat(dirfd, path, flags, st)) return 0;
    errno = err;
    return -1;
}

/// The stat of a served descriptor that stands for a device node.
bool served_fstat(int fd, struct stat& st) noexcept {
    if (kernel_node_fstat(fd, st)) return true;
    if (nodes.get(fd) == Node::sysfs_gpio) {
        sysfs_gpio_fstat(fd, st);
        return true;
    }
    const NodeIdentity* id = node_identity(nodes.get(fd));
    if (id == nullptr) return false;
    node_stat(*id, st);
    return true;
}

void to_statx(const struct stat& st, struct statx& sx) noexcept {
    sx = {};
    sx.stx_mask = STATX_BASIC_STATS;
    sx.stx_blksize = static_cast<std::uint32_t>(st.st_blksize);
    sx.stx_nlink = static_cast<std::uint32_t>(st.st_nlink);
    sx.stx_uid = st.st_uid;
    sx.stx_gid = st.st_gid;
    sx.stx_mode = static_cast<std::uint16_t>(st.st_mode);
    sx.stx_ino = st.st_ino;
    sx.stx_size = static_cast<std::uint64_t>(st.st_size);
    sx.stx_rdev_major = major(st.st_rdev);
    sx.stx_rdev_minor = minor(st.st_rdev);
    sx.stx_dev_major = major(st.st_dev);
    sx.stx_dev_minor = minor(st.st_dev);
}

/// access() of a served file: the board's permissions as the process meets them.
bool served_access(int dirfd, const char* path, int mode, int& result) noexcept {
    struct stat st {};
    if (!served_stat(dirfd, path, 0, st)) return false;
    const Served what = served_file(dirfd, path, 0);
    bool ok = may_open(node_of(what));
    if (what == Served::gpiochip_dev && (mode & (W_OK | X_OK)) != 0) ok = false;
    if (!ok) errno = EACCES;
    result = ok ? 0 : -1;
    return true;
}

bool waits_on_nodes(const pollfd* fds, nfds_t n) noexcept {
    if (nodes.waitable.load(std::memory_order_relaxed) == 0 || fds == nullptr) return false;
    for (nfds_t i = 0; i < n; ++i) {
        const Node k = nodes.get(fds[i].fd);
        if (k == Node::line_request || k == Node::gpiochip || k == Node::sysfs_gpio) return true;
    }
    return false;
}

struct PollArgs {
    pollfd* fds;
    nfds_t n;
    const sigset_t* mask;
};

long poll_now(void* ctx) {
    auto* a = static_cast<PollArgs*>(ctx);
    timespec zero{0, 0};
    // A sysfs attribute's readiness is the kernel's answer for it, not its eventfd's: the kernel
    // leaves it out of the poll (a negative descriptor) and it is added here.
    constexpr nfds_t kMarked = 1024;
    std::uint64_t marked[kMarked / 64]{};
    bool sysfs = false;
    for (nfds_t i = 0; i < a->n && i < kMarked; ++i) {
        if (a->fds[i].fd >= 0 && nodes.get(a->fds[i].fd) == Node::sysfs_gpio) {
            sysfs = true;
            marked[i / 64] |= std::uint64_t{1} << (i % 64);
            a->fds[i].fd = ~a->fds[i].fd;
        }
    }
    long r = syscall(SYS_ppoll, a->fds, a->n, &zero, a->mask, _NSIG / 8);
    if (!sysfs) return r;
    const int err = errno;
    long ready = r < 0 ? 0 : r;
    for (nfds_t i = 0; i < a->n && i < kMarked; ++i) {
        if ((marked[i / 64] >> (i % 64) & 1u) == 0) continue;
        a->fds[i].fd = ~a->fds[i].fd;
        if (r < 0) continue;
        a->fds[i].revents = sysfs_gpio_revents(a->fds[i].fd, a->fds[i].events);
        if (a->fds[i].revents != 0) ++ready;
    }
    if (r < 0) {
        errno = err;
        return r;
    }
    return ready;
}

/// A poll that involves served descriptors: in virtual time, events of the simulated pins reach
/// the descriptors as time moves to them; in real time, the wait blocks in the kernel until one is
/// signalled or the pins' next scheduled change.
int served_poll(pollfd* fds, nfds_t n, long long timeout_ns, const sigset_t* mask) {
    PollArgs a{fds, n, mask};
    return static_cast<int>(served_wait(fds, n, timeout_ns, mask, &poll_now, &a));
}

long long timeout_of(const timespec* ts) {
    if (ts == nullptr) return -1;
    return static_cast<long long>(ts->tv_sec) * 1000000000LL + ts->tv_nsec;
}

struct EpollArgs {
    int epfd;
    epoll_event* events;
    int max;
    const sigset_t* mask;
};

long epoll_now(void* ctx) {
    auto* a = static_cast<EpollArgs*>(ctx);
    return syscall(SYS_epoll_pwait, a->epfd, a->events, a->max, 0, a->mask, _NSIG / 8);
}

// ---- waits on ordinary descriptors, in virtual time under the runner --------------------------
// Each look is the kernel's own wait, for at most a slice of host time; the timeout counts in
// virtual time, and the thread is waiting for the scheduler (core/waits.hpp) meanwhile.

struct DescriptorWait {
    long (*look)(void*, long long);
    void* ctx;
    long result;
    int err;
};

bool descriptor_attempt(void* p, long long slice_ns) {
    auto* w = static_cast<DescriptorWait*>(p);
    const long r = w->look(w->ctx, slice_ns);
    if (r == 0) return false;
    w->result = r;
    w->err = errno;
    return true;
}

/// -2 when the wait is not one for virtual time (no timeout to count, or not under the runner).
long virtual_descriptor_wait(long long timeout_ns, long (*look)(void*, long long), void* ctx) {
    if (timeout_ns == 0 || !scheduled_waits()) return -2;
    deliver_at_sleep();
    if (const long first = look(ctx, 0); first != 0) return first;
    const Time at = now();
    const Time deadline = timeout_ns < 0 || static_cast<Time>(timeout_ns) >= kNoDeadline - at
                              ? kNoDeadline
                              : at + static_cast<Time>(timeout_ns);
    DescriptorWait w{look, ctx, 0, 0};
    if (!virtual_wait(deadline, &descriptor_attempt, &w)) return 0;
    errno = w.err;
    return w.result;
}

timespec slice_of(long long ns) {
    return timespec{static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
}

long poll_look(void* ctx, long long slice_ns) {
    auto* a = static_cast<PollArgs*>(ctx);
    const timespec ts = slice_of(slice_ns);
    return syscall(SYS_ppoll, a->fds, a->n, &ts, a->mask, _NSIG / 8);
}

long virtual_poll(pollfd* fds, nfds_t n, long long timeout_ns, const sigset_t* mask) {
    PollArgs a{fds, n, mask};
    return virtual_descriptor_wait(timeout_ns, &poll_look, &a);
}

long epoll_look(void* ctx, long long slice_ns) {
    auto* a = static_cast<EpollArgs*>(ctx);
    return syscall(SYS_epoll_pwait, a->epfd, a->events, a->max, static_cast<int>(slice_ns / 1000000), a->mask,
                   _NSIG / 8);
}

long virtual_epoll(int epfd, epoll_event* events, int max, int timeout_ms, const sigset_t* mask) {
    EpollArgs a{epfd, events, max, mask};
    return virtual_descriptor_wait(timeout_ms < 0 ? -1 : static_cast<long long>(timeout_ms) * 1000000LL,
                                   &epoll_look, &a);
}

struct SelectArgs {
    int nfds;
    fd_set *r, *w, *e;
    fd_set r0, w0, e0;  // the sets asked for: each look starts from them
    const sigset_t* mask;
};

long select_look(void* ctx, long long slice_ns) {
    auto* a = static_cast<SelectArgs*>(ctx);
    if (a->r != nullptr) *a->r = a->r0;
    if (a->w != nullptr) *a->w = a->w0;
    if (a->e != nullptr) *a->e = a->e0;
    timespec ts = slice_of(slice_ns);
    struct {
        const sigset_t* set;
        std::size_t size;
    } mask{a->mask, _NSIG / 8};
    return syscall(SYS_pselect6, a->nfds, a->r, a->w, a->e, &ts, a->mask != nullptr ? &mask : nullptr);
}

long virtual_select(int nfds, fd_set* r, fd_set* w, fd_set* e, long long timeout_ns, const sigset_t* mask) {
    if (nfds < 0 || nfds > FD_SETSIZE) return -2;
    SelectArgs a{nfds, r, w, e, {}, {}, {}, mask};
    if (r != nullptr) a.r0 = *r;
    if (w != nullptr) a.w0 = *w;
    if (e != nullptr) a.e0 = *e;
    return virtual_descriptor_wait(timeout_ns, &select_look, &a);
}

/// select on descriptors of which some are served: as a poll of the same descriptors (-2 when
/// none of them is served, so the call goes on unchanged).
int served_select(int nfds, fd_set* r, fd_set* w, fd_set* e, long long timeout_ns, const sigset_t* mask) {
    if (nodes.waitable.load(std::memory_order_relaxed) == 0 || nfds <= 0 || nfds > FD_SETSIZE) return -2;
    pollfd fds[FD_SETSIZE];
    nfds_t n = 0;
    bool served = false;
    for (int fd = 0; fd < nfds; ++fd) {
        short ev = 0;
        if (r != nullptr && FD_ISSET(fd, r)) ev |= POLLIN;
        if (w != nullptr && FD_ISSET(fd, w)) ev |= POLLOUT;
        if (e != nullptr && FD_ISSET(fd, e)) ev |= POLLPRI;
        if (ev == 0) continue;
        const Node k = nodes.get(fd);
        served = served || k == Node::line_request || k == Node::gpiochip || k == Node::sysfs_gpio;
        fds[n++] = pollfd{fd, ev, 0};
    }
    if (!served) return -2;
    const int got = served_poll(fds, n, timeout_ns, mask);
    if (got < 0) return got;
    if (r != nullptr) FD_ZERO(r);
    if (w != nullptr) FD_ZERO(w);
    if (e != nullptr) FD_ZERO(e);
    int count = 0;
    for (nfds_t i = 0; i < n; ++i) {
        const short re = fds[i].revents;
        if ((re & POLLNVAL) != 0) {
            errno = EBADF;
            return -1;
        }
        if (r != nullptr && (re & (POLLIN | POLLHUP | POLLERR)) != 0 && (fds[i].events & POLLIN) != 0) {
            FD_SET(fds[i].fd, r);
            ++count;
        }
        if (w != nullptr && (re & (POLLOUT | POLLERR)) != 0 && (fds[i].events & POLLOUT) != 0) {
            FD_SET(fds[i].fd, w);
            ++count;
        }
        if (e != nullptr && (re & POLLPRI) != 0) {
            FD_SET(fds[i].fd, e);
            ++count;
        }
    }
    return count;
}

int served_epoll(int epfd, epoll_event* events, int max, int timeout_ms, const sigset_t* mask) {
    EpollArgs a{epfd, events, max, mask};
    const long long timeout_ns = timeout_ms < 0 ? -1 : static_cast<long long>(timeout_ms) * 1000000LL;
    pollfd set{epfd, POLLIN, 0};  // an epoll set is readable when one of its descriptors is ready
    return static_cast<int>(served_wait(&set, 1, timeout_ns, mask, &epoll_now, &a));
}

}  // namespace
}  // namespace sorvel_sim

extern "C" {

// The stat family by name: the kernel's answer, or the board's for a served file.
int stat(const char* path, struct stat* st) noexcept { return sorvel_sim::stat_path(AT_FDCWD, path, 0, *st); }

int stat64(const char* path, struct stat64* st) noexcept {
    return sorvel_sim::stat_path(AT_FDCWD, path, 0, *reinterpret_cast<struct stat*>(st));
}

int lstat(const char* path, struct stat* st) noexcept {
    return sorvel_sim::stat_path(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, *st);
}

int lstat64(const char* path, struct stat64* st) noexcept {
    return sorvel_sim::stat_path(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, *reinterpret_cast<struct stat*>(st));
}

int fstatat(int dirfd, const char* path, struct stat* st, int flags) noexcept {
    if ((flags & AT_EMPTY_PATH) != 0 && path[0] == '\0' && sorvel_sim::served_fstat(dirfd, *st)) return 0;
    return sorvel_sim::stat_path(dirfd, path, flags, *st);
}

int fstatat64(int dirfd, const char* path, struct stat64* st, int flags) noexcept {
    auto* s = reinterpret_cast<struct stat*>(st);
    if ((flags & AT_EMPTY_PATH) != 0 && path[0] == '\0' && sorvel_sim::served_fstat(dirfd, *s)) return 0;
    return sorvel_sim::stat_path(dirfd, path, flags, *s);
}

int fstat(int fd, struct stat* st) noexcept {
    if (sorvel_sim::served_fstat(fd, *st)) return 0;
    SORVEL_SIM_NEXT(fstat);
    return real(fd, st);
}

int fstat64(int fd, struct stat64* st) noexcept {
    if (sorvel_sim::served_fstat(fd, *reinterpret_cast<struct stat*>(st))) return 0;
    SORVEL_SIM_NEXT(fstat64);
    return real(fd, st);
}

int statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* sx) noexcept {
    struct stat st {};
    {
        const bool by_fd = (flags & AT_EMPTY_PATH) != 0 && path[0] == '\0';
        if (by_fd ? sorvel_sim::served_fstat(dirfd, st) : sorvel_sim::served_stat(dirfd, path, flags, st)) {
            sorvel_sim::to_statx(st, *sx);
            return 0;
        }
    }
    SORVEL_SIM_NEXT(statx);
    return real(dirfd, path, flags, mask, sx);
}

int access(const char* path, int mode) noexcept {
    if (int r = 0; sorvel_sim::served_access(AT_FDCWD, path, mode, r)) return r;
    SORVEL_SIM_NEXT(access);
    return real(path, mode);
}

int faccessat(int dirfd, const char* path, int mode, int flags) noexcept {
    if (int r = 0; sorvel_sim::served_access(dirfd, path, mode, r)) return r;
    SORVEL_SIM_NEXT(faccessat);
    return real(dirfd, path, mode, flags);
}

// A served node that the machine lacks resolves to its own name (libgpiod resolves the chip's path
// before it looks for the chip's sysfs entry).
// The chip's subsystem link (/sys/dev/char/254:0/subsystem) resolves to the GPIO bus, whatever the
// machine's device 254:0 is (libgpiod 2 checks a chip so).
char* realpath(const char* path, char* resolved) noexcept {
    SORVEL_SIM_NEXT(realpath);
    char abs[PATH_MAX];
    const auto give = [resolved](const char* name) -> char* {
        if (resolved == nullptr) return strdup(name);
        std::strcpy(resolved, name);
        return resolved;
    };
    if (path != nullptr && std::strncmp(path, "/sys/", 5) == 0 &&
        sorvel_sim::spelled_path(AT_FDCWD, path, abs, sizeof abs) &&
        std::strcmp(abs, "/sys/dev/char/254:0/subsystem") == 0)
        return give("/sys/bus/gpio");
    char* r = real(path, resolved);
    if (r != nullptr || path == nullptr || errno != ENOENT) return r;
    const sorvel_sim::Served what = sorvel_sim::served_file(AT_FDCWD, path, 0);
    if (what == sorvel_sim::Served::none || !sorvel_sim::spelled_path(AT_FDCWD, path, abs, sizeof abs))
        return r;
    return give(abs);
}

ssize_t read(int fd, void* buf, size_t len) {
    if (ssize_t r = 0; sorvel_sim::kernel_node_read(fd, buf, len, r)) return r;
    const sorvel_sim::Node k = sorvel_sim::nodes.get(fd);
    if (k == sorvel_sim::Node::gpiochip || k == sorvel_sim::Node::line_request)
        return sorvel_sim::gpiochip_read(fd, buf, len);
    if (k == sorvel_sim::Node::sysfs_gpio) return sorvel_sim::sysfs_gpio_read(fd, buf, len);
    sorvel_sim::wait_for_timer_descriptor(fd);  // a timer descriptor's blocking read, in virtual time
    SORVEL_SIM_NEXT(read);
    return real(fd, buf, len);
}

ssize_t __read_chk(int fd, void* buf, size_t len, size_t buflen) {
    if (len > buflen) __builtin_trap();  // as glibc's check: a buffer overflow
    return read(fd, buf, len);
}

// glibc declares the descriptor array of poll and ppoll write-only ("access (write_only)"), while
// the kernel reads it: reading it here is what the call does.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

int poll(struct pollfd* fds, nfds_t n, int timeout) {
    const long long ns = timeout < 0 ? -1 : static_cast<long long>(timeout) * 1000000LL;
    if (sorvel_sim::waits_on_nodes(fds, n)) return sorvel_sim::served_poll(fds, n, ns, nullptr);
    if (const long r = sorvel_sim::virtual_poll(fds, n, ns, nullptr); r != -2) return static_cast<int>(r);
    SORVEL_SIM_NEXT(poll);
    return real(fds, n, timeout);
}

int __poll_chk(struct pollfd* fds, nfds_t n, int timeout, size_t fdslen) {
    if (fdslen / sizeof(struct pollfd) < n) __builtin_trap();  // as glibc's check: a buffer overflow
    return poll(fds, n, timeout);
}

int ppoll(struct pollfd* fds, nfds_t n, const struct timespec* ts, const sigset_t* mask) {
    if (sorvel_sim::waits_on_nodes(fds, n))
        return sorvel_sim::served_poll(fds, n, sorvel_sim::timeout_of(ts), mask);
    if (const long r = sorvel_sim::virtual_poll(fds, n, sorvel_sim::timeout_of(ts), mask); r != -2)
        return static_cast<int>(r);
    SORVEL_SIM_NEXT(ppoll);
    return real(fds, n, ts, mask);
}

int __ppoll_chk(struct pollfd* fds, nfds_t n, const struct timespec* ts, const sigset_t* mask,
                size_t fdslen) {
    if (fdslen / sizeof(struct pollfd) < n) __builtin_trap();  // as glibc's check
    return ppoll(fds, n, ts, mask);
}

#pragma GCC diagnostic pop

// select and pselect with no descriptors are sleeps (gpioset's --mode=time waits so); with served
// descriptors among theirs they wait as a poll of them; otherwise they go on unchanged.
int select(int nfds, fd_set* r, fd_set* w, fd_set* e, struct timeval* tv) {
    if (nfds > 0) {
        const long long ns =
            tv == nullptr ? -1 : static_cast<long long>(tv->tv_sec) * 1000000000LL + tv->tv_usec * 1000LL;
        if (const int got = sorvel_sim::served_select(nfds, r, w, e, ns, nullptr); got != -2) return got;
        if (const long got = sorvel_sim::virtual_select(nfds, r, w, e, ns, nullptr); got != -2) {
            if (got == 0 && tv != nullptr) *tv = timeval{0, 0};  // as Linux leaves the time not slept
            return static_cast<int>(got);
        }
    }
    if (nfds == 0 && tv != nullptr && !sorvel_sim::real_sleeps()) {
        sorvel_sim::deliver_at_sleep();
        if (tv->tv_usec < 0 || tv->tv_usec >= 1000000 || tv->tv_sec < 0) {
            errno = EINVAL;
            return -1;
        }
        const timespec req{tv->tv_sec, static_cast<long>(tv->tv_usec) * 1000};
        sorvel_sim::virtual_sleep(SleepRecord::Call::select, &req);
        tv->tv_sec = 0;  // as Linux leaves the time not slept
        tv->tv_usec = 0;
        return 0;
    }
    SORVEL_SIM_NEXT(select);
    return real(nfds, r, w, e, tv);
}

int pselect(int nfds, fd_set* r, fd_set* w, fd_set* e, const struct timespec* ts, const sigset_t* mask) {
    if (nfds > 0) {
        if (const int got = sorvel_sim::served_select(nfds, r, w, e, sorvel_sim::timeout_of(ts), mask);
            got != -2)
            return got;
        if (const long got = sorvel_sim::virtual_select(nfds, r, w, e, sorvel_sim::timeout_of(ts), mask);
            got != -2)
            return static_cast<int>(got);
    }
    if (nfds == 0 && ts != nullptr && !sorvel_sim::real_sleeps()) {
        sorvel_sim::deliver_at_sleep();
        const int err = sorvel_sim::virtual_sleep(SleepRecord::Call::select, ts);
        if (err != 0) {
            errno = err;
            return -1;
        }
        return 0;
    }
    SORVEL_SIM_NEXT(pselect);
    return real(nfds, r, w, e, ts, mask);
}

int epoll_wait(int epfd, struct epoll_event* events, int max, int timeout) {
    if (sorvel_sim::nodes.waitable.load(std::memory_order_relaxed) > 0)
        return sorvel_sim::served_epoll(epfd, events, max, timeout, nullptr);
    if (const long r = sorvel_sim::virtual_epoll(epfd, events, max, timeout, nullptr); r != -2)
        return static_cast<int>(r);
    SORVEL_SIM_NEXT(epoll_wait);
    return real(epfd, events, max, timeout);
}

int epoll_pwait(int epfd, struct epoll_event* events, int max, int timeout, const sigset_t* mask) {
    if (sorvel_sim::nodes.waitable.load(std::memory_order_relaxed) > 0)
        return sorvel_sim::served_epoll(epfd, events, max, timeout, mask);
    if (const long r = sorvel_sim::virtual_epoll(epfd, events, max, timeout, mask); r != -2)
        return static_cast<int>(r);
    SORVEL_SIM_NEXT(epoll_pwait);
    return real(epfd, events, max, timeout, mask);
}

}  // extern "C"
