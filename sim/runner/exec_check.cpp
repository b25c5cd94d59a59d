// SPDX-License-Identifier: MIT
#include "runner/exec_check.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace sorvel_sim {
namespace {

constexpr const char kForeign[] = "it is not an x86-64 program, and the simulator's preload is one";
constexpr const char kStatic[] =
    "it is statically linked, so the simulator's preload (LD_PRELOAD) cannot reach it";
constexpr const char kSetuid[] =
    "it is set-user-ID, and a simulated program gains no privileges (no-new-privileges); run a copy "
    "without the bit";
constexpr const char kSetgid[] =
    "it is set-group-ID, and a simulated program gains no privileges (no-new-privileges); run a copy "
    "without the bit";
constexpr const char kFileCaps[] =
    "it has file capabilities, and a simulated program gains no privileges (no-new-privileges); run a "
    "copy without them";

// The same, of a "#!" script's interpreter.
constexpr const char kForeignInterpreter[] =
    "its interpreter (\"#!\", followed as the kernel follows it) is not an x86-64 program, and the "
    "simulator's preload is one";
constexpr const char kStaticInterpreter[] =
    "its interpreter (\"#!\", followed as the kernel follows it) is statically linked, so the simulator's "
    "preload (LD_PRELOAD) cannot reach it";
constexpr const char kPrivilegedInterpreter[] =
    "its interpreter (\"#!\", followed as the kernel follows it) is set-user-ID, set-group-ID or has file "
    "capabilities, and a simulated program gains no privileges (no-new-privileges)";

/// What a script is refused for, when its interpreter is refused for `why`.
const char* as_interpreter(const char* why) noexcept {
    if (why == nullptr || why == kForeignInterpreter || why == kStaticInterpreter ||
        why == kPrivilegedInterpreter)
        return why;
    if (why == kForeign) return kForeignInterpreter;
    if (why == kStatic) return kStaticInterpreter;
    return kPrivilegedInterpreter;
}

/// The kernel follows at most this many interpreters ("#!" lines) for one exec (ELOOP beyond).
constexpr int kMaxInterpreters = 5;

/// The ELF program header of type `type` in `fd`, if there is one.
bool find_phdr(int fd, const Elf64_Ehdr& eh, unsigned type, Elf64_Phdr& out) noexcept {
    if (eh.e_phentsize < sizeof(Elf64_Phdr)) return false;
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        off_t at = static_cast<off_t>(eh.e_phoff) + static_cast<off_t>(i) * eh.e_phentsize;
        if (pread(fd, &out, sizeof out, at) != static_cast<ssize_t>(sizeof out)) return false;
        if (out.p_type == type) return true;
    }
    return false;
}

bool read_ehdr(int fd, Elf64_Ehdr& eh) noexcept {
    return pread(fd, &eh, sizeof eh, 0) == static_cast<ssize_t>(sizeof eh) &&
           std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 && eh.e_ident[EI_CLASS] == ELFCLASS64;
}

/// Whether `fd` is the dynamic loader this process runs under: the program interpreter of
/// /proc/self/exe, or /proc/self/exe itself when it has none (a program started as "ld.so PROG").
bool is_our_loader(int fd) noexcept {
    struct stat self {};
    if (fstat(fd, &self) != 0) return false;
    int exe = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (exe < 0) return false;
    struct stat loader {};
    bool known = false;
    Elf64_Ehdr eh{};
    Elf64_Phdr ph{};
    if (read_ehdr(exe, eh) && find_phdr(exe, eh, PT_INTERP, ph)) {
        char path[256];
        if (ph.p_filesz > 0 && ph.p_filesz < sizeof path &&
            pread(exe, path, ph.p_filesz, static_cast<off_t>(ph.p_offset)) ==
                static_cast<ssize_t>(ph.p_filesz)) {
            path[ph.p_filesz] = '\0';
            known = stat(path, &loader) == 0;
        }
    } else {
        known = fstat(exe, &loader) == 0;
    }
    ::close(exe);
    return known && loader.st_dev == self.st_dev && loader.st_ino == self.st_ino;
}

const char* elf_reason(int fd) noexcept {
    Elf64_Ehdr eh{};
    if (pread(fd, &eh, sizeof eh, 0) != static_cast<ssize_t>(sizeof eh)) return nullptr;
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) return nullptr;
    if (eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_machine != EM_X86_64) return kForeign;
    if (eh.e_type != ET_EXEC && eh.e_type != ET_DYN) return nullptr;
    if (eh.e_phentsize < sizeof(Elf64_Phdr)) return nullptr;
    Elf64_Phdr ph{};
    if (find_phdr(fd, eh, PT_INTERP, ph)) return nullptr;
    // The loader itself ("ld.so PROG") honours LD_PRELOAD like any program it starts.
    if (eh.e_type == ET_DYN && is_our_loader(fd)) return nullptr;
    // No program interpreter: static (an ET_DYN object without one is a static-pie).
    return kStatic;
}

/// A program the kernel would run with more privileges than its caller's (ignored here, under
/// no-new-privileges, so it would not do what it was made for).
const char* privilege_reason(int fd) noexcept {
    struct stat st {};
    if (fstat(fd, &st) != 0) return nullptr;
    if ((st.st_mode & S_ISUID) != 0) return kSetuid;
    if ((st.st_mode & S_ISGID) != 0 && (st.st_mode & S_IXGRP) != 0) return kSetgid;
    if (fgetxattr(fd, "security.capability", nullptr, 0) > 0) return kFileCaps;
    return nullptr;
}

const char* check(const char* path, int depth) noexcept {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    char head[256];
    ssize_t n = pread(fd, head, sizeof head - 1, 0);
    const char* result = nullptr;
    if (n >= 2 && head[0] == '#' && head[1] == '!') {
        // The kernel runs the interpreter named on the first line, which may be a script too (the
        // script's own set-user-ID bit and capabilities it ignores).
        head[n] = '\0';
        char* p = head + 2;
        while (*p == ' ' || *p == '\t') ++p;
        char* end = p;
        while (*end != '\0' && *end != ' ' && *end != '\t' && *end != '\n') ++end;
        *end = '\0';
        if (depth < kMaxInterpreters && *p != '\0') result = as_interpreter(check(p, depth + 1));
    } else {
        result = privilege_reason(fd);
        if (result == nullptr) result = elf_reason(fd);
    }
    ::close(fd);
    return result;
}

}  // namespace

const char* unsimulatable_reason(const char* path) noexcept {
    return path != nullptr ? check(path, 0) : nullptr;
}

bool linking_helps(const char* why) noexcept { return why == kForeign || why == kStatic; }

bool exec_target(int dirfd, const char* path, int flags, char* out, std::size_t size) noexcept {
    char self[32] = "/proc/self/fd/";
    std::size_t at = std::strlen(self);
    if (dirfd != AT_FDCWD && path[0] != '/') {
        char digits[12];
        int k = 0;
        for (unsigned v = static_cast<unsigned>(dirfd); k == 0 || v != 0; v /= 10)
            digits[k++] = static_cast<char>('0' + v % 10);
        while (k > 0) self[at++] = digits[--k];
        self[at] = '\0';
    }
    const char* parts[3] = {nullptr, nullptr, nullptr};
    if (path[0] == '\0') {
        if ((flags & AT_EMPTY_PATH) == 0 || dirfd == AT_FDCWD) return false;
        parts[0] = self;  // the descriptor is the program
    } else if (path[0] == '/' || dirfd == AT_FDCWD) {
        parts[0] = path;  // absolute, or from the working directory: the descriptor does not matter
    } else {
        parts[0] = self;
        parts[1] = "/";
        parts[2] = path;
    }
    std::size_t n = 0;
    for (const char* part : parts) {
        if (part == nullptr) continue;
        const std::size_t len = std::strlen(part);
        if (n + len + 1 > size) return false;
        std::memcpy(out + n, part, len);
        n += len;
    }
    out[n] = '\0';
    return true;
}

bool resolve_command(const char* file, char* out, std::size_t size) noexcept {
    if (file == nullptr || *file == '\0') return false;
    std::size_t flen = std::strlen(file);
    if (std::strchr(file, '/') != nullptr) {
        if (flen + 1 > size) return false;
        std::memcpy(out, file, flen + 1);
        return true;
    }
    const char* path = std::getenv("PATH");
    if (path == nullptr) path = "/bin:/usr/bin";
    // An entry ends at a ':' or at the string's end, and ++p steps over the ':'. "/bin:" thus
    // gives "/bin" and then an empty entry.
    for (const char* p = path;; ++p) {
        const char* colon = std::strchr(p, ':');
        std::size_t dlen = colon != nullptr ? static_cast<std::size_t>(colon - p) : std::strlen(p);
        if (dlen + flen + 2 <= size) {
            std::size_t at = 0;
            if (dlen == 0) {
                out[at++] = '.';  // an empty PATH entry is the current directory
            } else {
                std::memcpy(out, p, dlen);
                at = dlen;
            }
            out[at++] = '/';
            std::memcpy(out + at, file, flen + 1);
            if (access(out, X_OK) == 0) return true;
        }
        if (colon == nullptr) return false;
        p = colon;
    }
}

}  // namespace sorvel_sim
