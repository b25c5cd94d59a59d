/* SPDX-License-Identifier: MIT */
/* /init of the initramfs bench/qemu_toggle.sh boots on QEMU's emulated raspi0: mounts /proc, /sys
 * and /dev (the library reads the device tree's soc/ranges and maps /dev/mem), runs
 * "/runner-toggle N" with N from the kernel command line's sorvel_toggles= (its output goes to the
 * serial console), and powers the board off. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/wait.h>
#include <unistd.h>

int main(void) {
    mount("proc", "/proc", "proc", 0, NULL);
    mount("sysfs", "/sys", "sysfs", 0, NULL);
    mount("devtmpfs", "/dev", "devtmpfs", 0, NULL);
    const int fd = open("/dev/console", O_RDWR);
    if (fd >= 0) {
        dup2(fd, 0);
        dup2(fd, 1);
        dup2(fd, 2);
    }
    static char n[32] = "1000000";
    char line[1024] = "";
    FILE* f = fopen("/proc/cmdline", "r");
    if (f != NULL) {
        if (fgets(line, sizeof line, f) == NULL) line[0] = '\0';
        fclose(f);
    }
    const char* p = strstr(line, "sorvel_toggles=");
    if (p != NULL) {
        p += strlen("sorvel_toggles=");
        size_t len = strspn(p, "0123456789");
        if (len > 0 && len < sizeof n) {
            memcpy(n, p, len);
            n[len] = '\0';
        }
    }
    const pid_t pid = fork();
    if (pid == 0) {
        char* argv[] = {"/runner-toggle", n, NULL};
        execv(argv[0], argv);
        _exit(127);
    }
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
    printf("qemu-toggle: runner-toggle exit status %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128);
    fflush(stdout);
    sync();
    reboot(RB_POWER_OFF);
    return 0;
}
