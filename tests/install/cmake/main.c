/* SPDX-License-Identifier: MIT */
/* Drives header pin 11 (GPIO 17) high and low and reads it back, in debug mode: every register
 * access is one trace line, and the program adds the results. No hardware, no root needed. */
#include <stdio.h>

#include "sorvel.h"

int main(void) {
    int init;
    int closed;
    unsigned level;

    sorvel_set_debug(1);
    init = sorvel_init();
    sorvel_gpio_fsel(RPI_GPIO_P1_11, SORVEL_GPIO_FSEL_OUTP);
    sorvel_gpio_write(RPI_GPIO_P1_11, 1);
    sorvel_gpio_write(RPI_GPIO_P1_11, 0);
    level = sorvel_gpio_lev(RPI_GPIO_P1_11);
    closed = sorvel_close();
    printf("init %d, level %u, close %d\n", init, level, closed);
    return init == 1 && closed == 1 ? 0 : 1;
}
