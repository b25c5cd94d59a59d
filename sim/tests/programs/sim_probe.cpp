// SPDX-License-Identifier: MIT
// A small program built on the shared library, for the runner's tests: it does one thing per
// command-line word and knows nothing of the simulator.
//   toggle  drive GPIO 17 high for 1 ms, then low
//   wait    wait for GPIO 22 to read high (pulled down at power-on) (a pin script or nothing else can make it
//   so) narrow  make a byte-wide access to the GPIO block (refused by the simulator)

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "sorvel.h"

int main(int argc, char** argv) {
    if (argc != 2 || sorvel_init() != 1) return 3;
    if (std::strcmp(argv[1], "toggle") == 0) {
        sorvel_gpio_fsel(17, SORVEL_GPIO_FSEL_OUTP);
        sorvel_gpio_write(17, 1);
        sorvel_delay(1);
        sorvel_gpio_write(17, 0);
    } else if (std::strcmp(argv[1], "wait") == 0) {
        sorvel_gpio_fsel(22, SORVEL_GPIO_FSEL_INPT);
        while (sorvel_gpio_lev(22) == 0) {
        }
        std::puts("seen");
    } else if (std::strcmp(argv[1], "narrow") == 0) {
        (void)*reinterpret_cast<volatile std::uint8_t*>(sorvel_gpio + 13);
    } else {
        return 3;
    }
    sorvel_close();
    return 0;
}
