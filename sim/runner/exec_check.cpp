// SPDX-License-Identifier: MIT
#include "runner/exec_check.hpp"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace sorvel_sim {
namespace {

// Decides from a file's first bytes and program headers whether a preload can enter it, and finds
// commands on PATH. unsimulatable_reason() passes the path to check(), which opens it and either
// follows a "#!" line to its interpreter or gives the descriptor to elf_reason(). Null means no
// objection, and that includes files that cannot be opened, are too short or are not ELF. The
// reasons are string literals, so callers never free them.
const char* elf_reason(int fd) noexcept {
    Elf64_Ehdr eh{};
    if (pread(fd, &eh, sizeof eh, 0) != static_cast<ssize_t>(sizeof eh)) return nullptr;
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) return nullptr;
    if (eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_machine != EM_X86_64)
        return "it is not an x86-64 program, and the simulator's preload is one";
    if (eh.e_type != ET_EXEC && eh.e_type != ET_DYN) return nullptr;
    if (eh.e_phentsize < sizeof(Elf64_Phdr)) return nullptr;
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        Elf64_Phdr ph{};
        // Steps by the file's own entry size: with e_phoff 64 and e_phentsize 56, entry 2 is at
        // 176.
        off_t at = static_cast<off_t>(eh.e_phoff) + static_cast<off_t>(i) * eh.e_phentsize;
        if (pread(fd, &ph, sizeof ph, at) != static_cast<ssize_t>(sizeof ph)) return nullptr;
        if (ph.p_type == PT_INTERP) return nullptr;
    }
    // No program interpreter: static (an ET_DYN object without one is a static-pie).
    return "it is statically linked, so the simulator's preload (LD_PRELOAD) cannot reach it";
}

const char* check(const char* path, int depth) noexcept {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    char head[256];
    // Reads at most 255 bytes, which leaves room for the null put at head[n].
    ssize_t n = pread(fd, head, sizeof head - 1, 0);
    const char* result = nullptr;
    if (n >= 2 && head[0] == '#' && head[1] == '!') {
        // The kernel runs the interpreter named on the first line (one level is followed).
        head[n] = '\0';
        // Blanks before the name are skipped and its arguments cut off: "#! /bin/sh -e" gives
        // "/bin/sh".
        char* p = head + 2;
        while (*p == ' ' || *p == '\t') ++p;
        char* end = p;
        while (*end != '\0' && *end != ' ' && *end != '\t' && *end != '\n') ++end;
        *end = '\0';
        // The depth test stops scripts that name each other from recursing forever; a script as
        // interpreter gets no objection.
        if (depth == 0 && *p != '\0') result = check(p, depth + 1);
    } else {
        result = elf_reason(fd);
    }
    ::close(fd);
    return result;
}

}  // namespace

const char* unsimulatable_reason(const char* path) noexcept {
    return path != nullptr ? check(path, 0) : nullptr;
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
