/* SPDX-License-Identifier: MIT */
/* A program as a user writes it: N one-byte SPI transfers (sorvel_spi_transfer) at the power-on
 * clock divider (65536: 3.8 kHz, 2.1 ms a byte), timed with the host's monotonic clock.
 * runner_spi_poll.sh runs it under sorvel-sim, with the fast path and without, and counts the
 * status reads the library's DONE poll makes per byte before the simulator moves time to the end
 * of the byte. */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "sorvel.h"

int main(int argc, char** argv) {
    const long n = argc > 1 ? atol(argv[1]) : 1000;
    if (n <= 0) {
        fprintf(stderr, "runner-spi-poll: the byte count must be a positive number\n");
        return 2;
    }
    if (!sorvel_init()) return 1;
    sorvel_spi_begin();
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    unsigned sum = 0;
    for (long i = 0; i < n; ++i) sum += sorvel_spi_transfer((uint8_t)i);
    clock_gettime(CLOCK_MONOTONIC, &b);
    sorvel_spi_end();
    sorvel_close();
    const double s = (double)(b.tv_sec - a.tv_sec) + (double)(b.tv_nsec - a.tv_nsec) / 1e9;
    printf("%ld bytes in %.3f s: %.0f bytes/s, %.1f us a byte (sum %u)\n", n, s, (double)n / s,
           s * 1e6 / (double)n, sum);
    return 0;
}
