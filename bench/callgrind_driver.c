/* SPDX-License-Identifier: MIT */
/* Calls each of the five access primitives N times (argument 1, default 100000) on a word of an
 * anonymous mapping, outside debug mode. callgrind.sh runs it under callgrind and divides each
 * primitive's instructions by its calls. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>

#include "reference_ops.h"
#include "sorvel.h"

int main(int argc, char** argv) {
    const long n = argc > 1 ? strtol(argv[1], NULL, 10) : 100000;
    void* page = mmap(NULL, SORVEL_BLOCK_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    volatile uint32_t* reg;
    uint32_t sum = 0;
    long i;

    if (page == MAP_FAILED) {
        perror("mmap");
        return 1;
    }
    reg = (volatile uint32_t*)page + 7;
    sorvel_set_debug(0);
    for (i = 0; i < n; ++i) {
        sum += sorvel_peri_read(reg);
    }
    for (i = 0; i < n; ++i) {
        sum += sorvel_peri_read_nb(reg);
    }
    for (i = 0; i < n; ++i) {
        sorvel_peri_write(reg, (uint32_t)i);
    }
    for (i = 0; i < n; ++i) {
        sorvel_peri_write_nb(reg, (uint32_t)i);
    }
    for (i = 0; i < n; ++i) {
        sorvel_peri_set_bits(reg, (uint32_t)i, 0x00038000u);
    }
    /* The hand-written floor, on the same word. */
    ref_debug = 0;
    for (i = 0; i < n; ++i) {
        sum += ref_peri_read(reg);
    }
    for (i = 0; i < n; ++i) {
        sum += ref_peri_read_nb(reg);
    }
    for (i = 0; i < n; ++i) {
        ref_peri_write(reg, (uint32_t)i);
    }
    for (i = 0; i < n; ++i) {
        ref_peri_write_nb(reg, (uint32_t)i);
    }
    for (i = 0; i < n; ++i) {
        ref_peri_set_bits(reg, (uint32_t)i, 0x00038000u);
    }
    printf("%ld calls of each primitive, checksum %08X\n", n, (unsigned)sum);
    munmap(page, SORVEL_BLOCK_SIZE);
    return 0;
}
