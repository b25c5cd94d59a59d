/* SPDX-License-Identifier: MIT */
/* bench-board-toggle [N]: GPIO 17 toggled N times (default 1000000) on a board or an emulated one,
 * each toggle a doubled GPSET0 store and a doubled GPCLR0 store (the library's GPIO operations use
 * the doubled store primitive): once through the library (sorvel_gpio_set and sorvel_gpio_clr, as
 * runner-toggle does under the simulator) and once as the same four inline volatile stores to the
 * mapped block, the floor of that work. Timed with the monotonic clock; prints both rates in
 * toggles per second and the ratio of their times. Needs root and /dev/mem. */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "sorvel.h"

static double seconds(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
    char* end = NULL;
    const long n = argc > 1 ? strtol(argv[1], &end, 10) : 1000000;
    if (argc > 2 || n <= 0 || (argc > 1 && *end != '\0')) {
        fprintf(stderr, "bench-board-toggle: usage: bench-board-toggle [N] (N a positive toggle count)\n");
        return 2;
    }
    if (!sorvel_init()) return 1;
    sorvel_gpio_fsel(17, SORVEL_GPIO_FSEL_OUTP);

    double a = seconds();
    for (long i = 0; i < n; ++i) {
        sorvel_gpio_set(17);
        sorvel_gpio_clr(17);
    }
    const double library = seconds() - a;

    volatile uint32_t* const set0 = sorvel_gpio + 7;  /* GPSET0 */
    volatile uint32_t* const clr0 = sorvel_gpio + 10; /* GPCLR0 */
    a = seconds();
    for (long i = 0; i < n; ++i) {
        *set0 = 1u << 17;
        *set0 = 1u << 17;
        *clr0 = 1u << 17;
        *clr0 = 1u << 17;
    }
    const double inline_stores = seconds() - a;
    sorvel_close();

    printf("library: %ld toggles in %.3f s: %.0f toggles/s\n", n, library, (double)n / library);
    printf("inline:  %ld toggles in %.3f s: %.0f toggles/s\n", n, inline_stores, (double)n / inline_stores);
    printf("library / inline time: %.2fx\n", library / inline_stores);
    return 0;
}
