/* SPDX-License-Identifier: MIT */
/* A program as a user writes it: N toggles of GPIO 17 (sorvel_gpio_set + sorvel_gpio_clr), timed
 * with the host's monotonic clock. runner_toggle.sh runs it under sorvel-sim, with the fast path
 * and without; on a board it toggles the pin as fast as the library can. */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "sorvel.h"

int main(int argc, char** argv) {
    const long n = argc > 1 ? atol(argv[1]) : 1000000;
    if (n <= 0) {
        fprintf(stderr, "runner-toggle: the toggle count must be a positive number\n");
        return 2;
    }
    if (!sorvel_init()) return 1;
    sorvel_gpio_fsel(17, SORVEL_GPIO_FSEL_OUTP);
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    for (long i = 0; i < n; ++i) {
        sorvel_gpio_set(17);
        sorvel_gpio_clr(17);
    }
    clock_gettime(CLOCK_MONOTONIC, &b);
    sorvel_close();
    const double s = (double)(b.tv_sec - a.tv_sec) + (double)(b.tv_nsec - a.tv_nsec) / 1e9;
    printf("%ld toggles in %.3f s: %.0f toggles/s\n", n, s, (double)n / s);
    return 0;
}
