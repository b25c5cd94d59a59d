/* SPDX-License-Identifier: MIT */
/* A part written out of the simulator's tree, against the installed sorvel_sim/part.h alone: a
 * register-map temperature sensor (WHO_AM_I 0xA5 at 0x0F, the temperature at 0x00-0x01 as a
 * left-justified 12-bit value in 1/16 degree steps) that the installed i2c_sensor example reads. */
#include <math.h>
#include <sorvel_sim/part.h>
#include <stdlib.h>

typedef struct sensor {
    uint8_t regs[256];
    uint8_t pointer;
    int expect_pointer;
} sensor;

static const sorvel_sim_param params[] = {
    {"temp", SORVEL_SIM_PARAM_REAL, -128, 127.9375, "degC", "25", "the temperature it reads", 0},
};

static void* create(const sorvel_sim_host* host) {
    sensor* s = calloc(1, sizeof *s);
    (void)host;
    if (s != NULL) {
        s->regs[0x00] = 0x19; /* 25.0 degC */
        s->regs[0x0F] = 0xA5;
    }
    return s;
}

static void destroy(void* self) { free(self); }

static int32_t set_param(void* self, uint32_t index, const char* value, char* error, uint32_t size) {
    sensor* s = self;
    const long steps = lround(strtod(value, NULL) * 16.0);
    const uint16_t raw = (uint16_t)((steps & 0xFFF) << 4);
    (void)index;
    (void)error;
    (void)size;
    s->regs[0x00] = (uint8_t)(raw >> 8);
    s->regs[0x01] = (uint8_t)raw;
    return 0;
}

static int32_t start(void* self, uint8_t addr7, int32_t read, int32_t repeated) {
    sensor* s = self;
    (void)addr7;
    (void)repeated;
    s->expect_pointer = !read;
    return 1;
}

static int32_t write_byte(void* self, uint8_t byte) {
    sensor* s = self;
    if (s->expect_pointer) s->pointer = byte;
    s->expect_pointer = 0;
    return 1;
}

static uint8_t read_byte(void* self) {
    sensor* s = self;
    return s->regs[s->pointer++];
}

static const sorvel_sim_part part = {
    .abi_version = SORVEL_SIM_PART_ABI_VERSION,
    .name = "oot_sensor",
    .summary = "a register-map temperature sensor built out of tree",
    .params = params,
    .param_count = 1,
    .create = create,
    .destroy = destroy,
    .set_param = set_param,
    .i2c = {.start = start, .write = write_byte, .read = read_byte},
};

SORVEL_SIM_PART_EXPORT const sorvel_sim_part* sorvel_sim_part_entry(uint32_t host_abi_version) {
    (void)host_abi_version;
    return &part;
}
