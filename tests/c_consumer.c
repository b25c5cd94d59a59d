/* SPDX-License-Identifier: MIT */
/*
 * A plain C99 program using the library: it must compile against sorvel.h as C and link against
 * the static library with the C compiler alone (no C++ runtime). It runs in debug mode, so it maps
 * nothing and needs no privileges; the test compares the trace it prints.
 */
#include <stdint.h>
#include <stdio.h>

#include "sorvel.h"

int main(void) {
    int failures = 0;
    sorvel_set_debug(1);
    if (sorvel_init() != 1) {
        ++failures;
    }
    sorvel_gpio_fsel(RPI_GPIO_P1_11, SORVEL_GPIO_FSEL_OUTP);
    sorvel_gpio_write(RPI_GPIO_P1_11, 1);
    sorvel_peri_write_nb(sorvel_pwm + 4, 0x80000000u);
    if (sorvel_peri_read(sorvel_st + 1) != 0u || sorvel_gpio_lev(RPI_V2_GPIO_P1_13) != 0u) {
        ++failures; /* every read gives 0 in debug mode */
    }
    sorvel_peri_set_bits(sorvel_gpio + 19, 0xFFFFFFFFu, 1u << 4);
    if (sorvel_close() != 1) {
        ++failures;
    }
    fflush(stdout);
    if (failures != 0) {
        fprintf(stderr, "c_consumer: %d unexpected results\n", failures);
    }
    return failures == 0 ? 0 : 1;
}
