// SPDX-License-Identifier: MIT
// Which file is /dev/mem, by what the kernel resolves rather than by how a path is spelt: the
// memory device itself (character device 1:1, under any name or hard link, in any mount), or the
// file that "/dev/mem" names in this process's mount namespace. Raw system calls only: used by the
// interposed calls (which may run before a sanitizer's runtime is up) and by the runner.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace sorvel_sim {

inline bool stat_at(int dirfd, const char* path, struct stat& st, int flags) noexcept {
    return syscall(SYS_newfstatat, dirfd, path, &st, flags) == 0;
}

inline bool stat_fd(int fd, struct stat& st) noexcept { return syscall(SYS_fstat, fd, &st) == 0; }

inline bool same_file(const struct stat& a, const struct stat& b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

/// The kernel's memory device (what it refuses to a process without CAP_SYS_RAWIO).
inline bool is_memory_device(const struct stat& st) noexcept {
    return S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 1;
}

/// Whether `st` is /dev/mem: the memory device, or the file "/dev/mem" is here.
inline bool is_dev_mem_file(const struct stat& st) noexcept {
    if (is_memory_device(st)) return true;
    struct stat mem {};
    return stat_at(AT_FDCWD, "/dev/mem", mem, 0) && same_file(st, mem);
}

}  // namespace sorvel_sim
