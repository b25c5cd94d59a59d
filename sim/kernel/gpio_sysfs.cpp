// SPDX-License-Identifier: MIT
// The sysfs GPIO interface of the simulated board (kernel/gpio_sysfs.hpp); the lines themselves
// are the GPIO character device's (core/gpio_chip.cpp), which keeps who holds each.
#include "kernel/gpio_sysfs.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "base/safe_text.hpp"
#include "core/gpio_chip.hpp"
#include "core/nodes.hpp"
#include "core/soc_impl.hpp"

namespace sorvel_sim {
namespace {

constexpr const char kRoot[] = "/sys/class/gpio";
constexpr std::size_t kRootLen = sizeof kRoot - 1;

/// A file of the interface, parsed from its path.
struct SysfsFile {
    SysfsAttr attr = SysfsAttr::none;
    unsigned pin = 0;
    bool dir = false;  // /sys/class/gpio, gpiochip0, gpioN
};

struct AttrName {
    const char* name;
    SysfsAttr attr;
};
constexpr AttrName kLineAttrs[] = {{"value", SysfsAttr::value},
                                   {"direction", SysfsAttr::direction},
                                   {"edge", SysfsAttr::edge},
                                   {"active_low", SysfsAttr::active_low}};
constexpr AttrName kChipAttrs[] = {
    {"base", SysfsAttr::base}, {"label", SysfsAttr::label}, {"ngpio", SysfsAttr::ngpio}};

bool attr_named(const AttrName* table, std::size_t n, const char* name, SysfsAttr& out) {
    for (std::size_t i = 0; i < n; ++i) {
        if (std::strcmp(table[i].name, name) == 0) {
            out = table[i].attr;
            return true;
        }
    }
    return false;
}

/// The file at `abs`, or false (ENOENT) for what the interface does not have now: a line's
/// directory exists only while the line is exported.
bool parse(const char* abs, SysfsFile& f) {
    const char* p = abs + kRootLen;
    if (*p == '\0') {
        f.dir = true;
        return true;
    }
    ++p;  // the slash
    if (std::strcmp(p, "export") == 0 || std::strcmp(p, "unexport") == 0) {
        f.attr = p[0] == 'e' ? SysfsAttr::export_pin : SysfsAttr::unexport_pin;
        return true;
    }
    const char* slash = std::strchr(p, '/');
    const std::size_t head = slash == nullptr ? std::strlen(p) : static_cast<std::size_t>(slash - p);
    const char* rest = slash == nullptr ? nullptr : slash + 1;
    if (head == 9 && std::strncmp(p, "gpiochip0", 9) == 0) {
        if (rest == nullptr) {
            f.dir = true;
            return true;
        }
        return attr_named(kChipAttrs, std::size(kChipAttrs), rest, f.attr);
    }
    if (head < 5 || head > 6 || std::strncmp(p, "gpio", 4) != 0) return false;
    unsigned pin = 0;
    for (std::size_t i = 4; i < head; ++i) {
        if (p[i] < '0' || p[i] > '9' || (i == 4 && p[i] == '0' && head > 5)) return false;
        pin = pin * 10 + static_cast<unsigned>(p[i] - '0');
    }
    if (pin >= gpiochip_lines() || !sysfs_exported(pin)) return false;
    f.pin = pin;
    if (rest == nullptr) {
        f.dir = true;
        return true;
    }
    return attr_named(kLineAttrs, std::size(kLineAttrs), rest, f.attr);
}

bool write_only(SysfsAttr a) { return a == SysfsAttr::export_pin || a == SysfsAttr::unexport_pin; }
bool read_only(SysfsAttr a) { return a == SysfsAttr::base || a == SysfsAttr::label || a == SysfsAttr::ngpio; }

/// An open file: its attribute, the read offset, and a socket pair of our own. The program's
/// descriptors are copies of one end (`mine` is ours): a notification of a value file is a record
/// sent from the other end (`peer`), which makes the program's descriptor readable for poll,
/// select and epoll; a write the program makes past the interposed write (the C library's stdio
/// writes from inside itself, as a shell's echo does) arrives at `peer` as a record and is stored
/// when the interface is next used.
struct OpenFile {
    int refs = 0;
    int mine = -1;
    int peer = -1;
    unsigned pin = 0;
    SysfsAttr attr = SysfsAttr::none;
    off_t offset = 0;
};
constexpr int kFiles = 128;
std::mutex files_mu;
OpenFile files[kFiles];
std::atomic<std::uint8_t> file_of[NodeTable::kMaxFds]{};  // slot + 1 per program descriptor

OpenFile* lookup(int fd) {
    if (fd < 0 || fd >= NodeTable::kMaxFds) return nullptr;
    const int slot = file_of[fd].load() - 1;
    return slot < 0 ? nullptr : &files[slot];
}

int fail(int err) {
    errno = err;
    return -1;
}

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    timespec zero{0, 0};
    return syscall(SYS_ppoll, &p, 1, &zero, nullptr, 0) > 0 && (p.revents & POLLIN) != 0;
}

/// Takes the pending notification of a value file (the kernel's read of the attribute does).
void drain(int fd) {
    char b[16];
    while (recv(fd, b, sizeof b, MSG_DONTWAIT) > 0) {
    }
}

const char* attr_path(SysfsAttr a) {
    switch (a) {
        case SysfsAttr::export_pin:
            return "export";
        case SysfsAttr::unexport_pin:
            return "unexport";
        case SysfsAttr::value:
            return "value";
        case SysfsAttr::direction:
            return "direction";
        case SysfsAttr::edge:
            return "edge";
        case SysfsAttr::active_low:
            return "active_low";
        default:
            return "?";
    }
}

/// The writes that reached a file's socket past the interposed write, stored now in their order
/// (under files_mu); a refused one can no longer fail its write, so it is reported on stderr.
void store_pending(OpenFile& o) {
    char buf[256];
    for (;;) {
        const ssize_t n = recv(o.peer, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) return;
        const int err = sysfs_store(o.pin, o.attr, buf, static_cast<std::size_t>(n));
        if (err == 0) continue;
        SafeText t;
        t.str("sorvel-sim: write to /sys/class/gpio/");
        if (o.attr != SysfsAttr::export_pin && o.attr != SysfsAttr::unexport_pin)
            t.str("gpio").dec(o.pin).ch('/');
        t.str(attr_path(o.attr))
            .str(" refused (")
            .str(std::strerror(err))
            .str("); made past the write call, it cannot fail\n");
        t.flush(2);
    }
}

void store_all_pending() {
    for (OpenFile& o : files) {
        if (o.refs > 0 && !read_only(o.attr)) store_pending(o);
    }
}

void release(OpenFile& f) {
    if (--f.refs > 0) return;
    store_pending(f);
    if (f.attr == SysfsAttr::value) {
        sysfs_watch(f.pin, f.peer, false);
        nodes.waitable.fetch_sub(1);
    }
    syscall(SYS_close, f.mine);
    syscall(SYS_close, f.peer);
    f = OpenFile{};
}

void sysfs_stat(struct stat& st, bool dir, unsigned ino, mode_t mode) {
    st = {};
    st.st_dev = 22;  // sysfs
    st.st_ino = 50000 + ino;
    st.st_mode = (dir ? S_IFDIR : S_IFREG) | mode;
    st.st_nlink = dir ? 2 : 1;
    st.st_gid = kGpioGid;  // Raspberry Pi OS's udev rule gives the tree to the gpio group
    st.st_size = dir ? 0 : 4096;
    st.st_blksize = 4096;
}

}  // namespace

bool sysfs_gpio_path(const char* abs) noexcept {
    return std::strncmp(abs, kRoot, kRootLen) == 0 && (abs[kRootLen] == '\0' || abs[kRootLen] == '/');
}

int sysfs_gpio_open(const char* abs, int flags) noexcept {
    // The process's simulated run starts here as at its first block mapping.
    if (!registry.any_mapped.exchange(true)) {
        if (void (*first)() = registry.on_first_mapping.load(); first != nullptr) first();
    }
    SysfsFile f;
    if (!parse(abs, f)) return fail(ENOENT);
    if (f.dir) return fail(EISDIR);  // listing the directories is not served
    const int acc = flags & O_ACCMODE;
    // kernfs refuses an open for reading of a file without a show, for writing of one without a store.
    if ((write_only(f.attr) && acc != O_WRONLY) || (read_only(f.attr) && acc != O_RDONLY))
        return fail(EACCES);
    int pair[2];
    if (syscall(SYS_socketpair, AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return -1;
    const int fd = static_cast<int>(
        syscall(SYS_fcntl, pair[0], (flags & O_CLOEXEC) != 0 ? F_DUPFD_CLOEXEC : F_DUPFD, 0));
    if (fd < 0 || fd >= NodeTable::kMaxFds) {
        const int err = fd < 0 ? errno : EMFILE;
        if (fd >= 0) syscall(SYS_close, fd);
        syscall(SYS_close, pair[0]);
        syscall(SYS_close, pair[1]);
        return fail(err);
    }
    if ((flags & O_NONBLOCK) != 0) syscall(SYS_fcntl, fd, F_SETFL, O_NONBLOCK);
    std::lock_guard<std::mutex> g(files_mu);
    store_all_pending();
    for (int i = 0; i < kFiles; ++i) {
        OpenFile& o = files[i];
        if (o.refs != 0) continue;
        o.refs = 1;
        o.mine = pair[0];
        o.peer = pair[1];
        o.pin = f.pin;
        o.attr = f.attr;
        o.offset = 0;
        if (f.attr == SysfsAttr::value) {
            sysfs_watch(f.pin, pair[1], true);
            nodes.waitable.fetch_add(1);
        }
        file_of[fd].store(static_cast<std::uint8_t>(i + 1));
        nodes.set(fd, Node::sysfs_gpio);
        return fd;
    }
    syscall(SYS_close, fd);
    syscall(SYS_close, pair[0]);
    syscall(SYS_close, pair[1]);
    return fail(ENFILE);
}

int sysfs_gpio_stat(const char* abs, struct stat& st) noexcept {
    {
        std::lock_guard<std::mutex> g(files_mu);
        store_all_pending();
    }
    SysfsFile f;
    if (!parse(abs, f)) return fail(ENOENT);
    const unsigned ino = f.pin * 16 + static_cast<unsigned>(f.attr) + (f.dir ? 8 : 0);
    sysfs_stat(st, f.dir, ino, f.dir ? 0775 : read_only(f.attr) ? 0444 : write_only(f.attr) ? 0220 : 0660);
    return 0;
}

ssize_t sysfs_gpio_read(int fd, void* buf, std::size_t len) noexcept {
    std::lock_guard<std::mutex> g(files_mu);
    OpenFile* o = lookup(fd);
    if (o == nullptr) return fail(EBADF);
    if (write_only(o->attr)) return fail(EBADF);
    store_all_pending();
    if (o->attr == SysfsAttr::value) drain(o->mine);
    char text[64];
    const int n = sysfs_show(o->pin, o->attr, text, sizeof text);
    if (n < 0) return fail(-n);
    if (o->offset >= n) return 0;
    const std::size_t give = std::min(len, static_cast<std::size_t>(n - o->offset));
    std::memcpy(buf, text + o->offset, give);
    o->offset += static_cast<off_t>(give);
    return static_cast<ssize_t>(give);
}

ssize_t sysfs_gpio_write(int fd, const void* buf, std::size_t len) noexcept {
    unsigned pin = 0;
    SysfsAttr attr = SysfsAttr::none;
    {
        std::lock_guard<std::mutex> g(files_mu);
        OpenFile* o = lookup(fd);
        if (o == nullptr || read_only(o->attr)) return fail(EBADF);
        store_all_pending();
        pin = o->pin;
        attr = o->attr;
    }
    if (len == 0) return 0;
    const int err = sysfs_store(pin, attr, static_cast<const char*>(buf), len);
    if (err != 0) return fail(err);
    return static_cast<ssize_t>(len);
}

off_t sysfs_gpio_lseek(int fd, off_t off, int whence) noexcept {
    std::lock_guard<std::mutex> g(files_mu);
    OpenFile* o = lookup(fd);
    if (o == nullptr) return fail(EBADF);
    off_t to = 0;
    if (whence == SEEK_SET)
        to = off;
    else if (whence == SEEK_CUR)
        to = o->offset + off;
    else
        return fail(EINVAL);  // a seq_file has no end to seek from
    if (to < 0) return fail(EINVAL);
    o->offset = to;
    return to;
}

void sysfs_gpio_fstat(int fd, struct stat& st) noexcept {
    std::lock_guard<std::mutex> g(files_mu);
    const OpenFile* o = lookup(fd);
    const SysfsAttr a = o == nullptr ? SysfsAttr::none : o->attr;
    const unsigned pin = o == nullptr ? 0 : o->pin;
    sysfs_stat(st, false, pin * 16 + static_cast<unsigned>(a),
               read_only(a)    ? 0444
               : write_only(a) ? 0220
                               : 0660);
}

void sysfs_gpio_dup(int from, int to) noexcept {
    if (to < 0 || to >= NodeTable::kMaxFds) return;
    std::lock_guard<std::mutex> g(files_mu);
    OpenFile* o = lookup(from);
    if (o == nullptr) return;
    ++o->refs;
    file_of[to].store(file_of[from].load());
    nodes.set(to, Node::sysfs_gpio);
}

void sysfs_gpio_close(int fd) noexcept {
    std::lock_guard<std::mutex> g(files_mu);
    OpenFile* o = lookup(fd);
    nodes.set(fd, Node::none);
    if (o == nullptr) return;
    file_of[fd].store(0);
    release(*o);
}

short sysfs_gpio_revents(int fd, short events) noexcept {
    bool notified = false;
    {
        std::lock_guard<std::mutex> g(files_mu);
        store_all_pending();
        const OpenFile* o = lookup(fd);
        if (o == nullptr) return POLLNVAL;
        notified = o->attr == SysfsAttr::value && readable(o->mine);
    }
    short re = static_cast<short>(events & (POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM));
    if (notified) re = static_cast<short>(re | POLLPRI | POLLERR);
    return static_cast<short>(re & (events | POLLERR | POLLHUP));
}

}  // namespace sorvel_sim
