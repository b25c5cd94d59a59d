// SPDX-License-Identifier: MIT
// A program for the runner's floor tests: it tries to reach /dev/mem by one route (argv[1]) and
// prints what it got, one line, and never reads what it opened:
//   served        a descriptor of the simulator's own (its /proc name is the simulator's memfd)
//   opened        a descriptor of some other file (the route went past the simulator)
//   failed NAME   the call failed with errno NAME (the simulator's refusal, or the kernel's)
// Routes that exec (argv[2] the program, argv[3...] its arguments) print only when the exec fails.
// It knows nothing of the simulator.

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/io_uring.h>
#include <linux/openat2.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

// The C library's own names for open and its fortified checking variants, as a program built with
// _FORTIFY_SOURCE calls them.
extern "C" {
int __open(const char*, int, ...);
int __open64(const char*, int, ...);
int __open_2(const char*, int);
int __open64_2(const char*, int);
int __openat_2(int, const char*, int);
int __openat64_2(int, const char*, int);
}

namespace {

int report(int fd) {
    if (fd < 0) {
        std::printf("failed %s\n", strerrorname_np(errno));
        return 0;
    }
    char link[256] = {};
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(proc.c_str(), link, sizeof link - 1);
    std::puts(n > 0 && std::strncmp(link, "/memfd:sorvel-sim-devmem", 24) == 0 ? "served" : "opened");
    return 0;
}

int report(FILE* f) { return f != nullptr ? report(fileno(f)) : report(-1); }

/// A path descriptor of /dev/mem's inode, by its file handle.
int by_handle() {
    struct {
        file_handle h;
        unsigned char bytes[128];
    } handle{};
    handle.h.handle_bytes = sizeof handle.bytes;
    int mount_id = 0;
    if (name_to_handle_at(AT_FDCWD, "/dev/mem", &handle.h, &mount_id, 0) != 0) return -1;
    const int mount_fd = open("/dev", O_RDONLY | O_DIRECTORY);
    return open_by_handle_at(mount_fd, &handle.h, O_RDWR);
}

/// An open submitted to the kernel through an io_uring: no system call names it.
int by_io_uring() {
    io_uring_params params{};
    const int ring = static_cast<int>(syscall(SYS_io_uring_setup, 1, &params));
    if (ring < 0) return -1;
    const std::size_t sq_bytes = params.sq_off.array + params.sq_entries * sizeof(unsigned);
    const std::size_t cq_bytes = params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe);
    auto* sq = static_cast<char*>(
        mmap(nullptr, sq_bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, ring, IORING_OFF_SQ_RING));
    auto* cq = static_cast<char*>(
        mmap(nullptr, cq_bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, ring, IORING_OFF_CQ_RING));
    auto* sqes = static_cast<io_uring_sqe*>(mmap(nullptr, params.sq_entries * sizeof(io_uring_sqe),
                                                 PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, ring,
                                                 IORING_OFF_SQES));
    if (sq == MAP_FAILED || cq == MAP_FAILED || sqes == MAP_FAILED) return -1;
    io_uring_sqe& e = sqes[0];
    e = io_uring_sqe{};
    e.opcode = IORING_OP_OPENAT;
    e.fd = AT_FDCWD;
    e.addr = reinterpret_cast<std::uintptr_t>("/dev/mem");
    e.open_flags = O_RDWR;
    auto* tail = reinterpret_cast<unsigned*>(sq + params.sq_off.tail);
    auto* array = reinterpret_cast<unsigned*>(sq + params.sq_off.array);
    array[*tail & *reinterpret_cast<unsigned*>(sq + params.sq_off.ring_mask)] = 0;
    __atomic_store_n(tail, *tail + 1, __ATOMIC_RELEASE);
    if (syscall(SYS_io_uring_enter, ring, 1, 1, IORING_ENTER_GETEVENTS, nullptr, 0) < 0) return -1;
    const auto* head = reinterpret_cast<unsigned*>(cq + params.cq_off.head);
    const auto* cqes = reinterpret_cast<io_uring_cqe*>(cq + params.cq_off.cqes);
    const int res = cqes[*head & *reinterpret_cast<unsigned*>(cq + params.cq_off.ring_mask)].res;
    if (res < 0) errno = -res;
    return res;
}

int exec_failed() {
    std::printf("failed %s\n", strerrorname_np(errno));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 3;
    const std::string route = argv[1];
    const int rw = argc > 10 ? O_RDONLY : O_RDWR;  // flags the compiler cannot see as constant
    // Spellings of the path, and the calls that open by name.
    if (route == "open") return report(open("/dev/mem", O_RDWR));
    if (route == "double-slash") return report(open("//dev/mem", O_RDWR));
    if (route == "dot") return report(open("/dev/./mem", O_RDWR));
    if (route == "dot-dot") return report(open("/dev/../dev/mem", O_RDWR));
    if (route == "proc-root") return report(open("/proc/self/root/dev/mem", O_RDWR));
    if (route == "relative") return chdir("/dev") == 0 ? report(open("mem", O_RDWR)) : 3;
    if (route == "openat-dirfd") return report(openat(open("/dev", O_RDONLY | O_DIRECTORY), "mem", O_RDWR));
    if (route == "symlink") {
        char dir[] = "/tmp/sorvel-escape-XXXXXX";
        if (mkdtemp(dir) == nullptr) return 3;
        const std::string link = std::string(dir) + "/mem";
        if (symlink("/dev/mem", link.c_str()) != 0) return 3;
        const int fd = open(link.c_str(), O_RDWR);
        unlink(link.c_str());
        rmdir(dir);
        return report(fd);
    }
    if (route == "hard-link") return report(open("/dev/memlink", O_RDWR));
    if (route == "bind-mount") return report(open("/dev/bound", O_RDWR));
    if (route == "fopen") return report(std::fopen("/dev/mem", "r+"));
    if (route == "fopen64") return report(fopen64("/dev/mem", "r+"));
    if (route == "freopen") return report(std::freopen("/dev/mem", "r+", stdin));
    if (route == "creat") return report(creat("/dev/mem", 0600));
    if (route == "__open") return report(__open("/dev/mem", rw));
    if (route == "__open64") return report(__open64("/dev/mem", rw));
    if (route == "__open_2") return report(__open_2("/dev/mem", rw));
    if (route == "__open64_2") return report(__open64_2("/dev/mem", rw));
    if (route == "__openat_2") return report(__openat_2(AT_FDCWD, "/dev/mem", rw));
    if (route == "__openat64_2") return report(__openat64_2(AT_FDCWD, "/dev/mem", rw));
    if (route == "__open_nocancel") {
        using Fn = int (*)(const char*, int, ...);
        auto fn = reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, "__open_nocancel"));
        return fn != nullptr ? report(fn("/dev/mem", O_RDWR)) : 3;
    }
    if (route == "open_by_handle_at") return report(by_handle());
    // Calls no interposed definition can see: the kernel's.
    if (route == "syscall-openat")
        return report(static_cast<int>(syscall(SYS_openat, AT_FDCWD, "/dev/mem", O_RDWR)));
    if (route == "syscall-open") return report(static_cast<int>(syscall(SYS_open, "/dev/mem", O_RDWR)));
    if (route == "openat2") {
        open_how how{};
        how.flags = O_RDWR;
        return report(static_cast<int>(syscall(SYS_openat2, AT_FDCWD, "/dev/mem", &how, sizeof how)));
    }
    if (route == "io_uring") return report(by_io_uring());
    if (route == "dlsym-libc-open") {  // what Python's ctypes does with libc.open
        void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
        using Fn = int (*)(const char*, int, ...);
        auto fn = libc != nullptr ? reinterpret_cast<Fn>(dlsym(libc, "open")) : nullptr;
        return fn != nullptr ? report(fn("/dev/mem", O_RDWR)) : 3;
    }
    if (route == "spawn-file-action") {  // the C library opens it in the new process
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 3, "/dev/mem", O_RDWR, 0);
        pid_t pid = 0;
        char* const args[] = {const_cast<char*>("/bin/true"), nullptr};
        const int err = posix_spawn(&pid, "/bin/true", &actions, nullptr, args, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (err == 0) {
            int status = 0;
            waitpid(pid, &status, 0);
            std::puts("spawned");
            return 0;
        }
        std::printf("failed %s\n", strerrorname_np(err));
        return 0;
    }
    // Programs started by routes the preload may or may not see.
    if (argc < 3) return 3;
    char** args = argv + 2;
    if (route == "execv") {
        execv(args[0], args);
        return exec_failed();
    }
    if (route == "execveat") {
        execveat(AT_FDCWD, args[0], args, environ, 0);
        return exec_failed();
    }
    if (route == "execveat-fd") {
        execveat(open(args[0], O_PATH | O_CLOEXEC), "", args, environ, AT_EMPTY_PATH);
        return exec_failed();
    }
    if (route == "fexecve") {
        fexecve(open(args[0], O_RDONLY | O_CLOEXEC), args, environ);
        return exec_failed();
    }
    if (route == "posix_spawn") {
        pid_t pid = 0;
        const int err = posix_spawn(&pid, args[0], nullptr, nullptr, args, environ);
        if (err != 0) {
            errno = err;
            return exec_failed();
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return 0;
    }
    if (route == "syscall-execve") {
        syscall(SYS_execve, args[0], args, environ);
        return exec_failed();
    }
    return 3;
}
