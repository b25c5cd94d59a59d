/* SPDX-License-Identifier: MIT */
/* A part built for another version of the interface: the simulator must refuse it. */
#include "sorvel_sim/part.h"

static void* create(const sorvel_sim_host* host) { return (void*)host; }

static const sorvel_sim_part part = {
    .abi_version = SORVEL_SIM_PART_ABI_VERSION + 98,
    .name = "future",
    .create = create,
};

const sorvel_sim_part* sorvel_sim_part_entry(uint32_t host_abi_version) {
    (void)host_abi_version;
    return &part;
}
