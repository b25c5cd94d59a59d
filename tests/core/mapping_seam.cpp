// SPDX-License-Identifier: MIT
// The seam's definitions of open, open64, mmap, mmap64, munmap and close (see mapping_seam.hpp).
//
// This file deliberately includes neither <fcntl.h> nor <sys/mman.h>: on a 32-bit target built
// with 64-bit file offsets those headers rename open and mmap to open64 and mmap64, and the
// definitions below must keep the plain names. Every entry point the library could resolve to is
// defined here under its own name.

#include "mapping_seam.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

extern "C" int memfd_create(const char* name, unsigned int flags);  // from <sys/mman.h>, see above

namespace core_seam {
namespace {

constexpr size_t kPage = 4096;
constexpr size_t kPoolPages = 32;
alignas(kPage) unsigned char pool[kPoolPages][kPage];

// The blocks' physical addresses: a pointer in this range was set by a debug-mode sorvel_init()
// and is no mapping of this process; an munmap of it is recorded and never passed on.
constexpr uintptr_t kPhysLow = 0x20000000u;
constexpr uintptr_t kPhysHigh = 0x21000000u;

constexpr int kCreat = 0100;         // O_CREAT on Linux (all architectures)
constexpr int kTmpfile = 020000000;  // __O_TMPFILE on Linux (all architectures)

struct State {
    Script script;
    std::vector<Event> events;
    std::vector<int> handed_out;  // descriptors given for /dev/mem since reset()
    std::vector<int> closed;      // those of them the code under test has closed
    size_t next_page = 0;
    int mmap_count = 0;
    int ranges_opens = 0;
};

State& state() {
    static State s;
    return s;
}

template <typename Fn>
Fn real(const char* name) {
    void* sym = dlsym(RTLD_NEXT, name);
    if (sym == nullptr) {
        std::abort();  // the C library always has these
    }
    return reinterpret_cast<Fn>(sym);
}

using OpenFn = int (*)(const char*, int, ...);
using MmapFn = void* (*)(void*, size_t, int, int, int, long);
using Mmap64Fn = void* (*)(void*, size_t, int, int, int, long long);
using MunmapFn = int (*)(void*, size_t);
using CloseFn = int (*)(int);

bool contains(const std::vector<int>& v, int fd) {
    for (const int x : v) {
        if (x == fd) {
            return true;
        }
    }
    return false;
}

bool in_pool(uintptr_t a) {
    const auto low = reinterpret_cast<uintptr_t>(&pool[0][0]);
    return a >= low && a < low + sizeof pool;
}

bool is_dev_mem(const char* path) {
    return path != nullptr && (std::strcmp(path, "/dev/mem") == 0 || std::strcmp(path, "/dev/gpiomem") == 0);
}

bool is_soc_ranges(const char* path) {
    return path != nullptr && std::strcmp(path, "/sys/firmware/devicetree/base/soc/ranges") == 0;
}

// A memory file holding `bytes`, read with the real read().
int memory_file(const char* name, const std::vector<uint8_t>& bytes) {
    const int fd = memfd_create(name, 0);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        std::abort();
    }
    lseek(fd, 0, SEEK_SET);
    return fd;
}

int board_file_open(const char* path) {
    const auto& files = state().script.board_files;
    const auto it = files.find(path);
    if (it == files.end()) {
        errno = ENOENT;
        return -1;
    }
    return memory_file("seam-board-file", it->second);
}

// The open of soc/ranges: a memory file with the script's bytes, read with the real read().
int ranges_open() {
    State& s = state();
    ++s.ranges_opens;
    if (s.script.ranges_errno != 0) {
        errno = s.script.ranges_errno;
        return -1;
    }
    return memory_file("seam-soc-ranges", s.script.ranges);
}

// The open of /dev/mem: never forwarded. On success the descriptor is a real one (of /dev/null),
// so its number cannot clash with any other descriptor of the process while the test runs.
int fake_open(const char* path, int flags, bool large_file, const char* real_name) {
    State& s = state();
    Event e;
    e.call = Call::Open;
    e.path = path;
    e.flags = flags;
    e.large_file = large_file;
    const int fail = std::strcmp(path, "/dev/mem") == 0 ? s.script.open_errno : s.script.gpiomem_errno;
    if (fail != 0) {
        e.fd = -1;
        s.events.push_back(e);
        errno = fail;
        return -1;
    }
    const int fd = real<OpenFn>(real_name)("/dev/null", 0);
    if (fd < 0) {
        std::abort();
    }
    s.handed_out.push_back(fd);
    e.fd = fd;
    s.events.push_back(e);
    return fd;
}

void* fake_mmap(void* addr, size_t length, int prot, int flags, int fd, uint64_t offset, bool large_file) {
    State& s = state();
    Event e;
    e.call = Call::Mmap;
    e.addr = reinterpret_cast<uintptr_t>(addr);
    e.length = length;
    e.prot = prot;
    e.flags = flags;
    e.fd = fd;
    e.offset = offset;
    e.large_file = large_file;
    const int index = s.mmap_count++;
    if (index == s.script.mmap_fail_at) {
        e.result = ~uintptr_t{0};
        s.events.push_back(e);
        errno = s.script.mmap_errno;
        return reinterpret_cast<void*>(~uintptr_t{0});  // MAP_FAILED
    }
    void* page = pool[s.next_page];
    s.next_page = (s.next_page + 1) % kPoolPages;
    e.result = reinterpret_cast<uintptr_t>(page);
    s.events.push_back(e);
    return page;
}

int va_mode(int flags, va_list ap) {
    return (flags & kCreat) != 0 || (flags & kTmpfile) != 0 ? va_arg(ap, int) : 0;
}

}  // namespace

bool is_board_file(const char* path) {
    static const char* const kPaths[] = {
        "/sys/firmware/devicetree/base/#address-cells",
        "/sys/firmware/devicetree/base/soc/#size-cells",
        "/proc/device-tree/system/linux,revision",
        "/proc/device-tree/model",
        "/proc/cpuinfo",
        "/dev/vcio",
    };
    if (path == nullptr) {
        return false;
    }
    for (const char* p : kPaths) {
        if (std::strcmp(path, p) == 0) {
            return true;
        }
    }
    return false;
}

void reset(const Script& script) {
    State& s = state();
    for (const int fd : s.handed_out) {
        real<CloseFn>("close")(fd);
    }
    // The pool index carries on, so mappings made after a reset() differ from those before it
    // within one test; the pages are never accessed, so reusing them after a wrap is harmless.
    const size_t next_page = s.next_page;
    s = State{};
    s.script = script;
    s.next_page = next_page;
}

const std::vector<Event>& events() { return state().events; }

int ranges_opens() { return state().ranges_opens; }

std::vector<Event> events_of(Call call) {
    std::vector<Event> out;
    for (const Event& e : state().events) {
        if (e.call == call) {
            out.push_back(e);
        }
    }
    return out;
}

bool fd_open(int fd) { return contains(state().handed_out, fd) && !contains(state().closed, fd); }

}  // namespace core_seam

using core_seam::Call;
using core_seam::Event;

extern "C" {

int open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const int mode = core_seam::va_mode(flags, ap);
    va_end(ap);
    if (core_seam::is_dev_mem(path)) {
        return core_seam::fake_open(path, flags, false, "open");
    }
    if (core_seam::is_soc_ranges(path)) {
        return core_seam::ranges_open();
    }
    if (core_seam::is_board_file(path)) {
        return core_seam::board_file_open(path);
    }
    return core_seam::real<core_seam::OpenFn>("open")(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const int mode = core_seam::va_mode(flags, ap);
    va_end(ap);
    if (core_seam::is_dev_mem(path)) {
        return core_seam::fake_open(path, flags, true, "open64");
    }
    if (core_seam::is_soc_ranges(path)) {
        return core_seam::ranges_open();
    }
    if (core_seam::is_board_file(path)) {
        return core_seam::board_file_open(path);
    }
    return core_seam::real<core_seam::OpenFn>("open64")(path, flags, mode);
}

// off_t of the plain entry point: long on every Linux ABI (32 bits on 32-bit targets). The C
// library's mmap takes a 32-bit offset as unsigned (its page number for mmap2 is the unsigned
// offset / 4096), so the Pi 4's blocks at 0xFE000000 are reached: the seam reads it the same way.
void* mmap(void* addr, size_t length, int prot, int flags, int fd, long offset) {
    if (core_seam::contains(core_seam::state().handed_out, fd)) {
        return core_seam::fake_mmap(addr, length, prot, flags, fd,
                                    static_cast<uint64_t>(static_cast<unsigned long>(offset)), false);
    }
    return core_seam::real<core_seam::MmapFn>("mmap")(addr, length, prot, flags, fd, offset);
}

void* mmap64(void* addr, size_t length, int prot, int flags, int fd, long long offset) {
    if (core_seam::contains(core_seam::state().handed_out, fd)) {
        return core_seam::fake_mmap(addr, length, prot, flags, fd, static_cast<uint64_t>(offset), true);
    }
    return core_seam::real<core_seam::Mmap64Fn>("mmap64")(addr, length, prot, flags, fd, offset);
}

int munmap(void* addr, size_t length) {
    const auto a = reinterpret_cast<uintptr_t>(addr);
    if (core_seam::in_pool(a) || (a >= core_seam::kPhysLow && a < core_seam::kPhysHigh)) {
        Event e;
        e.call = Call::Munmap;
        e.addr = a;
        e.length = length;
        core_seam::state().events.push_back(e);
        return 0;
    }
    return core_seam::real<core_seam::MunmapFn>("munmap")(addr, length);
}

// A descriptor handed out for /dev/mem stays really open until reset(), so that a second close of
// it by the code under test is recorded here instead of closing some other file.
int close(int fd) {
    core_seam::State& s = core_seam::state();
    if (core_seam::contains(s.handed_out, fd)) {
        Event e;
        e.call = Call::Close;
        e.fd = fd;
        s.events.push_back(e);
        if (core_seam::contains(s.closed, fd)) {
            errno = EBADF;
            return -1;
        }
        s.closed.push_back(fd);
        return 0;
    }
    return core_seam::real<core_seam::CloseFn>("close")(fd);
}

}  // extern "C"
