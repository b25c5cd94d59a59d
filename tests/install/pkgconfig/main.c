/* SPDX-License-Identifier: MIT */
/* Calls the access primitives directly on the block pointers in debug mode, and checks the
 * alignment of malloc_aligned(). Prints the trace lines and the results. */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "sorvel.h"

int main(void) {
    int init;
    int closed;
    uint32_t timer_low;
    void* page;
    int aligned;

    sorvel_set_debug(1);
    init = sorvel_init();
    sorvel_peri_write_nb(sorvel_gpio + 7, 0x80000000u);
    timer_low = sorvel_peri_read_nb(sorvel_st + 1);
    sorvel_peri_set_bits(sorvel_pwm, 0x81u, 0xFFu);
    sorvel_peri_write(sorvel_pads + 11, 0x5A00001Bu);
    closed = sorvel_close();

    errno = 12345;
    page = malloc_aligned(100);
    aligned = page != NULL && ((uintptr_t)page % SORVEL_BLOCK_SIZE) == 0 && errno == 0;
    free(page);

    printf("init %d, timer %u, close %d, aligned %d\n", init, (unsigned)timer_low, closed, aligned);
    return init == 1 && closed == 1 && aligned ? 0 : 1;
}
