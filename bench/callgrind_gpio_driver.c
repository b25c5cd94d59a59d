/* SPDX-License-Identifier: MIT */
/* Calls sorvel_gpio_set, sorvel_gpio_write, sorvel_gpio_lev and sorvel_gpio_fsel N times each
 * (argument 1, default 100000) with sorvel_gpio pointing at an anonymous page, outside debug
 * mode. callgrind_gpio.sh runs it under callgrind and divides each function's instructions by its
 * calls. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>

#include "reference_ops.h"
#include "sorvel.h"

int main(int argc, char** argv) {
    const long n = argc > 1 ? strtol(argv[1], NULL, 10) : 100000;
    void* page = mmap(NULL, SORVEL_BLOCK_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    unsigned sum = 0;
    long i;

    if (page == MAP_FAILED) {
        perror("mmap");
        return 1;
    }
    sorvel_set_debug(0);
    sorvel_gpio = (volatile uint32_t*)page;
    /* The pin varies with i so that no call can be hoisted or folded. */
    for (i = 0; i < n; ++i) {
        sorvel_gpio_set((uint8_t)(i & 31));
    }
    for (i = 0; i < n; ++i) {
        sorvel_gpio_write((uint8_t)(i & 31), (uint8_t)(i & 1));
    }
    for (i = 0; i < n; ++i) {
        sum += sorvel_gpio_lev((uint8_t)(i & 31));
    }
    for (i = 0; i < n; ++i) {
        sorvel_gpio_fsel((uint8_t)(i % 54), (uint8_t)(i & 7));
    }
    /* The hand-written floor, on the same page. */
    ref_debug = 0;
    ref_gpio = (volatile uint32_t*)page;
    for (i = 0; i < n; ++i) {
        ref_gpio_set((uint8_t)(i & 31));
    }
    for (i = 0; i < n; ++i) {
        ref_gpio_write((uint8_t)(i & 31), (uint8_t)(i & 1));
    }
    for (i = 0; i < n; ++i) {
        sum += ref_gpio_lev((uint8_t)(i & 31));
    }
    for (i = 0; i < n; ++i) {
        ref_gpio_fsel((uint8_t)(i % 54), (uint8_t)(i & 7));
    }
    printf("%ld calls of each operation, checksum %08X\n", n, sum);
    sorvel_gpio = (volatile uint32_t*)MAP_FAILED;
    munmap(page, SORVEL_BLOCK_SIZE);
    return 0;
}
