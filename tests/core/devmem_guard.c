/* SPDX-License-Identifier: MIT */
/*
 * LD_PRELOAD guard for running the test program: logs every open of /dev/mem and every lookup of
 * FAKEROOTKEY, one line each, to the descriptor named by CORE_GUARD_LOG_FD (inherited from the
 * test). With CORE_GUARD_DEVMEM=pass the open goes on to the C library (only ever used inside a
 * private mount namespace whose /dev/mem the test made itself); otherwise, and by default, it
 * fails with EACCES and the real /dev/mem is never opened.
 *
 * No <fcntl.h>: on a 32-bit target built with 64-bit file offsets it would rename open to open64,
 * and every entry point must be defined under its own name here.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define GUARD_O_CREAT 0100        /* O_CREAT on Linux, all architectures */
#define GUARD_O_TMPFILE 020000000 /* __O_TMPFILE on Linux, all architectures */

typedef int (*open_fn)(const char*, int, ...);
typedef int (*openat_fn)(int, const char*, int, ...);
typedef char* (*getenv_fn)(const char*);

static void* next(const char* name) {
    void* sym = dlsym(RTLD_NEXT, name);
    if (sym == NULL) {
        abort();
    }
    return sym;
}

static char* real_getenv(const char* name) { return ((getenv_fn)next("getenv"))(name); }

static void log_line(const char* line) {
    const char* fd_text = real_getenv("CORE_GUARD_LOG_FD");
    if (fd_text == NULL) {
        return;
    }
    const int fd = atoi(fd_text);
    const size_t len = strlen(line);
    if (write(fd, line, len) != (ssize_t)len) {
        abort();
    }
}

static int is_dev_mem(const char* path) {
    if (path == NULL) {
        return 0;
    }
    const size_t len = strlen(path);
    /* "/dev/mem", also as the tail of a longer path such as "/dev/../dev/mem" or "//dev/mem". */
    return strcmp(path, "dev/mem") == 0 || (len >= 8 && strcmp(path + len - 8, "/dev/mem") == 0);
}

/* Returns 1 if the open may go on to the C library. */
static int check_dev_mem(const char* path, int flags) {
    if (!is_dev_mem(path)) {
        return 1;
    }
    char line[64];
    snprintf(line, sizeof line, "open /dev/mem flags=%x\n", (unsigned)flags);
    log_line(line);
    const char* mode = real_getenv("CORE_GUARD_DEVMEM");
    if (mode != NULL && strcmp(mode, "pass") == 0) {
        return 1;
    }
    errno = EACCES;
    return 0;
}

static int mode_arg(int flags, va_list ap) {
    return (flags & GUARD_O_CREAT) != 0 || (flags & GUARD_O_TMPFILE) != 0 ? va_arg(ap, int) : 0;
}

#define GUARD_OPEN(name)                                  \
    int name(const char* path, int flags, ...) {          \
        va_list ap;                                       \
        va_start(ap, flags);                              \
        const int mode = mode_arg(flags, ap);             \
        va_end(ap);                                       \
        if (!check_dev_mem(path, flags)) {                \
            return -1;                                    \
        }                                                 \
        return ((open_fn)next(#name))(path, flags, mode); \
    }

#define GUARD_OPENAT(name)                                         \
    int name(int dirfd, const char* path, int flags, ...) {        \
        va_list ap;                                                \
        va_start(ap, flags);                                       \
        const int mode = mode_arg(flags, ap);                      \
        va_end(ap);                                                \
        if (!check_dev_mem(path, flags)) {                         \
            return -1;                                             \
        }                                                          \
        return ((openat_fn)next(#name))(dirfd, path, flags, mode); \
    }

GUARD_OPEN(open)
GUARD_OPEN(open64)
GUARD_OPENAT(openat)
GUARD_OPENAT(openat64)

/* The fortified forms, used by callers that pass their flags at run time. */
int __open_2(const char* path, int flags) {
    return check_dev_mem(path, flags) ? ((int (*)(const char*, int))next("__open_2"))(path, flags) : -1;
}
int __open64_2(const char* path, int flags) {
    return check_dev_mem(path, flags) ? ((int (*)(const char*, int))next("__open64_2"))(path, flags) : -1;
}

char* getenv(const char* name) {
    if (strcmp(name, "FAKEROOTKEY") == 0) {
        log_line("getenv FAKEROOTKEY\n");
    }
    return real_getenv(name);
}
