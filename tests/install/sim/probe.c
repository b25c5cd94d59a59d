/* SPDX-License-Identifier: MIT */
/* Built out of tree against the installed library (pkg-config) and run under the installed
 * sorvel-sim: drives GPIO 17 high and low, reads the level back each time, and prints which
 * preload library is mapped into the process, so the check can tell the installed runner used
 * the installed preload. */
#include <stdio.h>
#include <string.h>

#include "sorvel.h"

int main(void) {
    char line[4096];
    FILE* maps;
    int high;
    int low;
    if (!sorvel_init()) return 1;
    sorvel_gpio_fsel(RPI_GPIO_P1_11, SORVEL_GPIO_FSEL_OUTP);
    sorvel_gpio_write(RPI_GPIO_P1_11, 1);
    high = sorvel_gpio_lev(RPI_GPIO_P1_11);
    sorvel_gpio_write(RPI_GPIO_P1_11, 0);
    low = sorvel_gpio_lev(RPI_GPIO_P1_11);
    sorvel_gpio_fsel(RPI_GPIO_P1_11, SORVEL_GPIO_FSEL_INPT);
    if (!sorvel_close()) return 1;
    printf("gpio 17: high %d, low %d\n", high, low);

    maps = fopen("/proc/self/maps", "r");
    if (maps == NULL) return 1;
    while (fgets(line, sizeof line, maps) != NULL) {
        char* path = strchr(line, '/');
        if (path != NULL && strstr(path, "libsorvel-sim-preload.so") != NULL) {
            printf("preload %s", path);
            break;
        }
    }
    fclose(maps);
    return 0;
}
