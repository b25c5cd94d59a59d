// SPDX-License-Identifier: MIT
// A program for the runner's tests of the served device nodes: it uses the board's GPIO nodes as
// any program written for Raspberry Pi OS would, one thing per command-line word, and knows nothing
// of the simulator.
//   nodes        stat, open and fstat /dev/mem, /dev/gpiomem, /dev/gpiochip0 and /dev/vcio, one line
//                each; then what libgpiod checks a chip by
//   gpiomem      map the GPIO block from /dev/gpiomem, drive GPIO 17 high, print its level; then
//                map offset 0x1000 (refused)
//   events N     request GPIO 17 (uAPI v2, both edges, pull-down) and print N events, waiting
//                for each with epoll
//   debounce N   the same with a 1 ms debounce period, waiting with a blocking read
//   select N     the same without debounce, waiting with select
//   latency N    N events stamped with the realtime clock: count, then min, median, 99th
//                percentile and max of the host's realtime clock at each read less the stamp (ns)
//   output       request GPIO 17 as an output at 1, print its line info and values, set it to 0
//   errors       requests the kernel refuses, one errno name each
//   own          request GPIO 17 for both edges, then drive it high and low through the registers
//                (/dev/gpiomem) and print the two events
//   collide      request GPIO 17 for edges, then enable its rising-edge detector through the
//                registers (a board diagnostic)
#include <errno.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

static const char* err_name(int e) {
    switch (e) {
        case 0:
            return "ok";
        case EACCES:
            return "EACCES";
        case EINVAL:
            return "EINVAL";
        case EBUSY:
            return "EBUSY";
        case EPERM:
            return "EPERM";
        case EOPNOTSUPP:
            return "EOPNOTSUPP";
        case ENOENT:
            return "ENOENT";
        default:
            return "other";
    }
}

static void print_stat(const char* what, const struct stat* st) {
    printf(" %s %c %u:%u %04o %u", what, S_ISCHR(st->st_mode) ? 'c' : '-', major(st->st_rdev),
           minor(st->st_rdev), (unsigned)(st->st_mode & 07777), (unsigned)st->st_gid);
}

static int chip(void) {
    int fd = open("/dev/gpiochip0", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        perror("/dev/gpiochip0");
        exit(1);
    }
    return fd;
}

static int request(int c, uint64_t flags, uint32_t debounce_us, int* err) {
    struct gpio_v2_line_request req;
    memset(&req, 0, sizeof req);
    req.offsets[0] = 17;
    req.num_lines = 1;
    strcpy(req.consumer, "probe");
    req.config.flags = flags;
    if (debounce_us != 0) {
        req.config.num_attrs = 1;
        req.config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_DEBOUNCE;
        req.config.attrs[0].attr.debounce_period_us = debounce_us;
        req.config.attrs[0].mask = 1;
    }
    if (ioctl(c, GPIO_V2_GET_LINE_IOCTL, &req) != 0) {
        *err = errno;
        return -1;
    }
    *err = 0;
    return req.fd;
}

static void print_event(const struct gpio_v2_line_event* e) {
    printf("%s %u %llu %u %u\n", e->id == GPIO_V2_LINE_EVENT_RISING_EDGE ? "rising" : "falling", e->offset,
           (unsigned long long)e->timestamp_ns, e->seqno, e->line_seqno);
}

static int nodes(void) {
    const char* names[] = {"/dev/mem", "/dev/gpiomem", "/dev/gpiochip0", "/dev/vcio"};
    for (int i = 0; i < 4; ++i) {
        struct stat st;
        printf("%s", names[i]);
        if (stat(names[i], &st) == 0) print_stat("stat", &st);
        int fd = open(names[i], O_RDWR | O_SYNC | O_CLOEXEC);
        printf(" open %s", err_name(fd < 0 ? errno : 0));
        if (fd >= 0 && fstat(fd, &st) == 0) print_stat("fstat", &st);
        printf("\n");
        if (fd >= 0) close(fd);
    }
    // What libgpiod 1.6 and 2 check a chip by: its sysfs numbers, its subsystem link.
    char dev[16] = "";
    FILE* f = fopen("/sys/bus/gpio/devices/gpiochip0/dev", "r");
    if (f != NULL && fgets(dev, sizeof dev, f) == NULL) dev[0] = '\0';
    if (f != NULL) fclose(f);
    char* sub = realpath("/sys/dev/char/254:0/subsystem", NULL);
    printf("dev %s subsystem %s\n", strtok(dev, "\n") != NULL ? dev : "?", sub != NULL ? sub : "?");
    free(sub);
    return 0;
}

static int gpiomem(void) {
    int fd = open("/dev/gpiomem", O_RDWR | O_SYNC);
    if (fd < 0) return perror("/dev/gpiomem"), 1;
    volatile uint32_t* g = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (g == MAP_FAILED) return perror("mmap"), 1;
    g[1] = (g[1] & ~(7u << 21)) | 1u << 21;  // GPFSEL1: GPIO 17 an output
    g[7] = 1u << 17;                         // GPSET0
    printf("lev17=%u\n", (unsigned)(g[13] >> 17 & 1u));
    void* other = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0x1000);
    printf("offset 0x1000: %s\n", other == MAP_FAILED ? err_name(errno) : "mapped");
    return 0;
}

static int events(int n, uint32_t debounce_us, int with_select) {
    int c = chip(), err = 0;
    int fd = request(c,
                     GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_RISING |
                         GPIO_V2_LINE_FLAG_EDGE_FALLING | GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN,
                     debounce_us, &err);
    if (fd < 0) return printf("request %s\n", err_name(err)), 1;
    int ep = epoll_create1(0);
    struct epoll_event ev = {.events = EPOLLIN, .data.fd = fd};
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    for (int seen = 0; seen < n;) {
        if (with_select) {
            fd_set set;
            FD_ZERO(&set);
            FD_SET(fd, &set);
            struct timeval tv = {1, 0};
            int r = select(fd + 1, &set, NULL, NULL, &tv);
            if (r == 0) return printf("timeout\n"), 1;
            if (r < 0 || !FD_ISSET(fd, &set)) return perror("select"), 1;
        } else if (debounce_us == 0) {
            struct epoll_event out;
            int r = epoll_wait(ep, &out, 1, 1000);
            if (r == 0) return printf("timeout\n"), 1;
            if (r < 0) return perror("epoll_wait"), 1;
        }
        struct gpio_v2_line_event e[4];
        ssize_t got = read(fd, e, sizeof e);
        if (got < 0 || got % (ssize_t)sizeof e[0] != 0) return perror("read"), 1;
        for (ssize_t i = 0; i < got / (ssize_t)sizeof e[0] && seen < n; ++i, ++seen) print_event(&e[i]);
    }
    return 0;
}

static int by_value(const void* a, const void* b) {
    const int64_t x = *(const int64_t*)a, y = *(const int64_t*)b;
    return (x > y) - (x < y);
}

/* N edges stamped with the realtime clock, each read as soon as the wait gives it: the host's
   realtime clock at the read less the event's stamp, in ns (under --real-time, where the stamps
   follow the host's clock: from the scripted edge to the program's read). Prints the count, the
   minimum, the median, the 99th percentile and the maximum. */
static int latency(int n) {
    int c = chip(), err = 0;
    int fd =
        request(c,
                GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING |
                    GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN | GPIO_V2_LINE_FLAG_EVENT_CLOCK_REALTIME,
                0, &err);
    if (fd < 0) return printf("request %s\n", err_name(err)), 1;
    if (n < 1) return 0;
    int64_t* late = calloc((size_t)n, sizeof *late);
    if (late == NULL) return 1;
    int ep = epoll_create1(0);
    struct epoll_event ev = {.events = EPOLLIN, .data.fd = fd};
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    for (int seen = 0; seen < n;) {
        struct epoll_event out;
        int r = epoll_wait(ep, &out, 1, 5000);
        if (r <= 0) return printf("timeout after %d events\n", seen), 1;
        struct gpio_v2_line_event e;
        if (read(fd, &e, sizeof e) != (ssize_t)sizeof e) return perror("read"), 1;
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        late[seen++] = (int64_t)now.tv_sec * 1000000000 + now.tv_nsec - (int64_t)e.timestamp_ns;
    }
    qsort(late, (size_t)n, sizeof *late, by_value);
    printf("%d %lld %lld %lld %lld\n", n, (long long)late[0], (long long)late[n / 2],
           (long long)late[(n * 99) / 100], (long long)late[n - 1]);
    free(late);
    return 0;
}

static int output(void) {
    int c = chip(), err = 0;
    int fd = -1;
    struct gpio_v2_line_request req;
    memset(&req, 0, sizeof req);
    req.offsets[0] = 17;
    req.num_lines = 1;
    strcpy(req.consumer, "probe");
    req.config.flags = GPIO_V2_LINE_FLAG_OUTPUT;
    req.config.num_attrs = 1;
    req.config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
    req.config.attrs[0].attr.values = 1;
    req.config.attrs[0].mask = 1;
    if (ioctl(c, GPIO_V2_GET_LINE_IOCTL, &req) != 0) return printf("request %s\n", err_name(errno)), 1;
    fd = req.fd;
    (void)err;
    struct gpio_v2_line_info info;
    memset(&info, 0, sizeof info);
    info.offset = 17;
    ioctl(c, GPIO_V2_GET_LINEINFO_IOCTL, &info);
    printf("%s consumer=%s used=%d output=%d\n", info.name, info.consumer,
           (info.flags & GPIO_V2_LINE_FLAG_USED) != 0, (info.flags & GPIO_V2_LINE_FLAG_OUTPUT) != 0);
    struct gpio_v2_line_values v = {.bits = 0, .mask = 1};
    ioctl(fd, GPIO_V2_LINE_GET_VALUES_IOCTL, &v);
    printf("value=%llu\n", (unsigned long long)v.bits);
    v.bits = 0;
    ioctl(fd, GPIO_V2_LINE_SET_VALUES_IOCTL, &v);
    v.bits = 1;
    ioctl(fd, GPIO_V2_LINE_GET_VALUES_IOCTL, &v);
    printf("value=%llu\n", (unsigned long long)v.bits);
    struct gpiochip_info ci;
    ioctl(c, GPIO_GET_CHIPINFO_IOCTL, &ci);
    printf("%s %s %u\n", ci.name, ci.label, ci.lines);
    return 0;
}

static void try_request(const char* what, uint32_t offset, uint64_t flags, int padding) {
    int c = chip();
    struct gpio_v2_line_request req;
    memset(&req, 0, sizeof req);
    req.offsets[0] = offset;
    req.num_lines = offset == 999 ? 0 : 1;
    req.config.flags = flags;
    req.padding[0] = (uint32_t)padding;
    int r = ioctl(c, GPIO_V2_GET_LINE_IOCTL, &req);
    printf("%s: %s\n", what, err_name(r == 0 ? 0 : errno));
    // The request stays held until the descriptor is closed: the busy case below depends on it.
}

static int errors(void) {
    try_request("input and output", 17, GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_OUTPUT, 0);
    try_request("edge without input", 17, GPIO_V2_LINE_FLAG_EDGE_RISING, 0);
    try_request("bias without direction", 17, GPIO_V2_LINE_FLAG_BIAS_PULL_UP, 0);
    try_request("two biases", 17,
                GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_BIAS_PULL_UP | GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN,
                0);
    try_request("open drain on an input", 17, GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_OPEN_DRAIN, 0);
    try_request("hardware timestamps", 17,
                GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EVENT_CLOCK_HTE,
                0);
    try_request("unknown flag", 17, GPIO_V2_LINE_FLAG_INPUT | (1ull << 40), 0);
    try_request("padding", 17, GPIO_V2_LINE_FLAG_INPUT, 1);
    try_request("no lines", 999, GPIO_V2_LINE_FLAG_INPUT, 0);
    try_request("line 54", 54, GPIO_V2_LINE_FLAG_INPUT, 0);
    try_request("the status LED", 47, GPIO_V2_LINE_FLAG_OUTPUT, 0);
    try_request("GPIO 17", 17, GPIO_V2_LINE_FLAG_INPUT, 0);
    try_request("GPIO 17 again", 17, GPIO_V2_LINE_FLAG_INPUT, 0);
    int err = 0;
    int c = chip();
    struct gpio_v2_line_request req;
    memset(&req, 0, sizeof req);
    req.offsets[0] = 18;
    req.num_lines = 1;
    req.config.flags = GPIO_V2_LINE_FLAG_INPUT;
    ioctl(c, GPIO_V2_GET_LINE_IOCTL, &req);
    struct gpio_v2_line_values v = {.bits = 1, .mask = 1};
    int r = ioctl(req.fd, GPIO_V2_LINE_SET_VALUES_IOCTL, &v);
    printf("set an input: %s\n", err_name(r == 0 ? 0 : errno));
    char small[8];
    printf("short read: %s\n", err_name(read(req.fd, small, sizeof small) < 0 ? errno : 0));
    (void)err;
    return 0;
}

static int collide(void) {
    int c = chip(), err = 0;
    (void)c;
    int fd = request(c, GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_RISING, 0, &err);
    if (fd < 0) return printf("request %s\n", err_name(err)), 1;
    int m = open("/dev/gpiomem", O_RDWR | O_SYNC);
    volatile uint32_t* g = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, m, 0);
    if (g == MAP_FAILED) return perror("mmap"), 1;
    g[19] = 1u << 17;  // GPREN0
    printf("done\n");
    return 0;
}

static int own(void) {
    int c = chip(), err = 0;
    int fd = request(
        c, GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING, 0, &err);
    if (fd < 0) return printf("request %s\n", err_name(err)), 1;
    int m = open("/dev/gpiomem", O_RDWR | O_SYNC);
    volatile uint32_t* g = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, m, 0);
    if (g == MAP_FAILED) return perror("mmap"), 1;
    g[1] = (g[1] & ~(7u << 21)) | 1u << 21;  // GPFSEL1: GPIO 17 an output
    g[7] = 1u << 17;                         // GPSET0
    usleep(100);
    g[10] = 1u << 17;  // GPCLR0
    struct gpio_v2_line_event e[2];
    for (int seen = 0; seen < 2;) {
        ssize_t got = read(fd, &e[seen], sizeof e[0] * (size_t)(2 - seen));
        if (got <= 0) return perror("read"), 1;
        seen += (int)(got / (ssize_t)sizeof e[0]);
    }
    printf("%s %s %s\n", e[0].id == GPIO_V2_LINE_EVENT_RISING_EDGE ? "rising" : "falling",
           e[1].id == GPIO_V2_LINE_EVENT_RISING_EDGE ? "rising" : "falling",
           e[1].timestamp_ns - e[0].timestamp_ns >= 100000 ? "100us apart" : "too close");
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    setvbuf(stdout, NULL, _IOLBF, 0);
    const char* cmd = argv[1];
    int n = argc > 2 ? atoi(argv[2]) : 1;
    if (strcmp(cmd, "nodes") == 0) return nodes();
    if (strcmp(cmd, "gpiomem") == 0) return gpiomem();
    if (strcmp(cmd, "events") == 0) return events(n, 0, 0);
    if (strcmp(cmd, "debounce") == 0) return events(n, 1000, 0);
    if (strcmp(cmd, "select") == 0) return events(n, 0, 1);
    if (strcmp(cmd, "latency") == 0) return latency(n);
    if (strcmp(cmd, "output") == 0) return output();
    if (strcmp(cmd, "errors") == 0) return errors();
    if (strcmp(cmd, "collide") == 0) return collide();
    if (strcmp(cmd, "own") == 0) return own();
    return 2;
}
