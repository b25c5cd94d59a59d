/* SPDX-License-Identifier: MIT */
/* The /init of the emulated boards' initramfs (tests/boards/boot.sh), linked statically.
 *
 * Mounts /proc, /sys, /dev (devtmpfs: /dev/mem, the console), /tmp and /run, prints the kernel's uptime as
 * the boot time, then runs each line of /etc/sorvel-boot/commands (a program path and its arguments,
 * separated by spaces) in turn on the console, between two marker lines:
 *
 *   sorvel-boot: begin N PROGRAM ARGS...
 *   ...the program's standard output and standard error...
 *   sorvel-boot: end N status S in T s          (S: the exit code, or 128 + the signal)
 *
 * and finally "sorvel-boot: done". Then it resets the board through the power manager's watchdog
 * (at the peripheral base given in /etc/sorvel-boot/base; QEMU's -no-reboot makes the reset end the
 * emulator), since the boards' kernels cannot all power off, and falls back to a power-off request. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { kMaxArgs = 32, kLine = 1024, kLimitSeconds = 60 };

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void console(void) {
    mkdir("/proc", 0755);
    mkdir("/sys", 0755);
    mkdir("/dev", 0755);
    mkdir("/tmp", 01777);
    mkdir("/run", 0755);
    mount("proc", "/proc", "proc", 0, NULL);
    mount("sysfs", "/sys", "sysfs", 0, NULL);
    mount("devtmpfs", "/dev", "devtmpfs", 0, NULL);
    mount("tmpfs", "/tmp", "tmpfs", 0, NULL);
    mount("tmpfs", "/run", "tmpfs", 0, NULL);
    const int fd = open("/dev/console", O_RDWR | O_NOCTTY);
    if (fd >= 0) {
        dup2(fd, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        if (fd > 2) close(fd);
    }
    setvbuf(stdout, NULL, _IOLBF, 0);
}

/* Runs one command line on the console between the markers; a program still running after
 * kLimitSeconds is killed (status 128 + 9), so that the next ones still run. */
static void run(int n, char* line) {
    char shown[kLine];
    snprintf(shown, sizeof shown, "%s", line);
    char* argv[kMaxArgs + 1];
    int argc = 0;
    for (char* tok = strtok(line, " \t"); tok != NULL && argc < kMaxArgs; tok = strtok(NULL, " \t")) {
        argv[argc++] = tok;
    }
    argv[argc] = NULL;
    if (argc == 0) return;
    printf("sorvel-boot: begin %d %s\n", n, shown);
    fflush(stdout);
    const double start = now();
    const pid_t pid = fork();
    if (pid == 0) {
        execv(argv[0], argv);
        fprintf(stderr, "sorvel-boot: cannot run %s: %s\n", argv[0], strerror(errno));
        _exit(127);
    }
    int status = 0;
    int code = 127;
    if (pid > 0) {
        const struct timespec tick = {0, 5000000};
        pid_t got;
        while ((got = waitpid(pid, &status, WNOHANG)) == 0 && now() - start < kLimitSeconds)
            nanosleep(&tick, NULL);
        if (got == 0) {
            printf("sorvel-boot: %s still running after %d s: killed\n", argv[0], kLimitSeconds);
            kill(pid, SIGKILL);
            got = waitpid(pid, &status, 0);
        }
        if (got == pid) code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    printf("sorvel-boot: end %d status %d in %.3f s\n", n, code, now() - start);
}

/* A full reset through the power manager's watchdog: PM_WDOG (0x24) a few ticks, then PM_RSTC
 * (0x1C) full reset, both with the power manager's password. */
static void watchdog_reset(void) {
    FILE* f = fopen("/etc/sorvel-boot/base", "r");
    unsigned long base = 0;
    if (f == NULL || fscanf(f, "%lx", &base) != 1 || base == 0) {
        if (f != NULL) fclose(f);
        return;
    }
    fclose(f);
    const int fd = open("/dev/mem", O_RDWR | O_SYNC);
    if (fd < 0) return;
    volatile uint32_t* pm =
        mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, (off_t)(base + 0x100000UL));
    close(fd);
    if (pm == MAP_FAILED) return;
    const uint32_t password = 0x5A000000u;
    pm[0x24 / 4] = password | 10u;
    pm[0x1C / 4] = password | (pm[0x1C / 4] & ~0x30u) | 0x20u;
}

int main(void) {
    console();
    FILE* up = fopen("/proc/uptime", "r");
    double uptime = 0;
    if (up != NULL) {
        if (fscanf(up, "%lf", &uptime) != 1) uptime = 0;
        fclose(up);
    }
    printf("sorvel-boot: init at %.2f s of uptime\n", uptime);

    FILE* cmds = fopen("/etc/sorvel-boot/commands", "r");
    if (cmds == NULL) {
        printf("sorvel-boot: no /etc/sorvel-boot/commands\n");
    } else {
        char line[kLine];
        int n = 0;
        while (fgets(line, sizeof line, cmds) != NULL) {
            line[strcspn(line, "\r\n")] = '\0';
            if (line[0] == '\0' || line[0] == '#') continue;
            run(++n, line);
        }
        fclose(cmds);
    }
    printf("sorvel-boot: done\n");
    fflush(stdout);
    sync();
    watchdog_reset();
    sleep(2);
    reboot(RB_POWER_OFF);
    for (;;) pause();
}
