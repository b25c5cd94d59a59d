// SPDX-License-Identifier: MIT
// Built out of tree against the installed CMake package with the simulator linked in-process
// (sorvel::sim): the library drives a pin the model reports, and reads one the program drives
// through the model; the bus log and the mappings show what reached the blocks.
#include <cstdio>

#include "sorvel.h"
#include "sorvel_sim/sim.hpp"

int main() {
    sorvel_sim::Soc& soc = sorvel_sim::soc();
    soc.reset();
    soc.gpio().set_input(22, false);
    if (sorvel_init() != 1) return 1;
    sorvel_gpio_fsel(RPI_GPIO_P1_11, SORVEL_GPIO_FSEL_OUTP);
    sorvel_gpio_write(RPI_GPIO_P1_11, 1);
    const bool pin17 = soc.gpio().level(17);
    soc.gpio().set_input(22, true);
    const unsigned pin22 = sorvel_gpio_lev(RPI_GPIO_P1_15);
    sorvel_gpio_write(RPI_GPIO_P1_11, 0);
    sorvel_gpio_fsel(RPI_GPIO_P1_11, SORVEL_GPIO_FSEL_INPT);
    const int closed = sorvel_close();
    std::printf("model pin 17 %d, library pin 22 %u, gpio accesses %zu, mappings %d, close %d\n",
                pin17 ? 1 : 0, pin22, soc.bus_log().accesses(sorvel_sim::Block::gpio).size(),
                soc.mappings(sorvel_sim::Block::gpio), closed);
    return 0;
}
