/* SPDX-License-Identifier: MIT */
/* A statically linked program for the runner's tests: the preload cannot reach it. With arguments
 * it opens the file the last one names read-write (an interpreter's script names come before it)
 * and says "opened" or "failed ERRNO" (it never reads it). */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2) {
        return 0;
    }
    const int fd = open(argv[argc - 1], O_RDWR);
    if (fd < 0) {
        printf("failed %s\n", strerrorname_np(errno));
    } else {
        puts("opened");
        close(fd);
    }
    return 0;
}
