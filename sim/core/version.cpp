// SPDX-License-Identifier: MIT
// The simulator's presence mark: a program (or a module it loads) that finds this symbol with
// dlsym(RTLD_DEFAULT, "sorvel_sim_version") runs against the simulated SoC, so its /dev/mem is
// the simulator's and not the machine's.

extern "C" __attribute__((visibility("default"))) const char* sorvel_sim_version(void) {
    return SORVEL_SIM_VERSION;
}
