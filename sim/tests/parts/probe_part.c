/* SPDX-License-Identifier: MIT */
/* A part for the adapter's tests: it writes every callback it sees into a log that save() returns
 * ("S76w" a start, "Sr76r" a repeated one, "W12" a byte written, "R" a byte read, "P" a stop,
 * "C400000" a rate, "X12" an SPI byte, "+0" a select in mode 0, "-" a deselect, "T5@1000" a
 * timer), acknowledges the address of its parameter `addr`, answers each SPI byte with the one
 * before it (0xA5 first), and refuses level 7 in its own words. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sorvel_sim/part.h"

typedef struct probe {
    const sorvel_sim_host* host;
    char log[4096];
    size_t used;
    unsigned addr;
    uint8_t last;
    uint8_t next_read;
} probe;

static void note(probe* p, const char* text) {
    size_t n = strlen(text);
    if (p->used + n + 1 >= sizeof p->log) return;
    memcpy(p->log + p->used, text, n);
    p->used += n;
    p->log[p->used++] = ' ';
}

static const sorvel_sim_param params[] = {
    {"addr", SORVEL_SIM_PARAM_INT, 0, 127, "", "0x76", "the address it acknowledges", 0},
    {"level", SORVEL_SIM_PARAM_INT, 0, 10, "steps", "0", "a level (7 is refused)", SORVEL_SIM_PARAM_RUNTIME},
    {"ratio", SORVEL_SIM_PARAM_REAL, 0, 1, "", "0.5", "a ratio", 0},
    {"on", SORVEL_SIM_PARAM_BOOL, 0, 0, "", "off", "a switch", 0},
    {"file", SORVEL_SIM_PARAM_TEXT, 0, 0, "", "", "a file name", 0},
};
static const char* const pins[] = {"in", "out"};

static void* create(const sorvel_sim_host* host) {
    probe* p = calloc(1, sizeof *p);
    if (p == NULL) return NULL;
    p->host = host;
    p->addr = 0x76;
    p->last = 0xA5;
    return p;
}
static void destroy(void* self) { free(self); }

static int32_t set_param(void* self, uint32_t index, const char* value, char* error, uint32_t size) {
    probe* p = self;
    char text[64];
    if (index == 1 && strcmp(value, "7") == 0) {
        snprintf(error, size, "seven is not a level this probe takes");
        return -1;
    }
    if (index == 0) p->addr = (unsigned)strtoul(value, NULL, 0);
    snprintf(text, sizeof text, "%s=%s", params[index].name, value);
    note(p, text);
    return 0;
}

static void reset(void* self) { note(self, "reset"); }

static int32_t start(void* self, uint8_t addr7, int32_t read, int32_t repeated) {
    probe* p = self;
    char text[16];
    snprintf(text, sizeof text, "%s%02x%s", repeated ? "Sr" : "S", addr7, read ? "r" : "w");
    note(p, text);
    return addr7 == p->addr;
}
static int32_t i2c_write(void* self, uint8_t byte) {
    char text[8];
    snprintf(text, sizeof text, "W%02x", byte);
    note(self, text);
    return 1;
}
static uint8_t i2c_read(void* self) {
    probe* p = self;
    note(p, "R");
    return p->next_read++;
}
static void stop(void* self) {
    probe* p = self;
    note(p, "P");
    p->host->call_at(p->host->ctx, p->host->now(p->host->ctx) + 1000, 5);
}
static void rate(void* self, uint32_t hz) {
    char text[16];
    snprintf(text, sizeof text, "C%u", hz);
    note(self, text);
}
static void timer(void* self, uint64_t tag) {
    probe* p = self;
    char text[48];
    snprintf(text, sizeof text, "T%llu@%llu", (unsigned long long)tag,
             (unsigned long long)p->host->now(p->host->ctx));
    note(p, text);
}
static void select_(void* self, uint32_t mode, int32_t cs_high, uint32_t hz) {
    char text[16];
    (void)cs_high;
    (void)hz;
    snprintf(text, sizeof text, "+%u", mode);
    note(self, text);
}
static void deselect(void* self) { note(self, "-"); }
static uint8_t transfer(void* self, uint8_t mosi) {
    probe* p = self;
    char text[8];
    snprintf(text, sizeof text, "X%02x", mosi);
    note(p, text);
    uint8_t out = p->last;
    p->last = mosi;
    return out;
}
static size_t save(void* self, uint8_t* buf, size_t size) {
    probe* p = self;
    if (buf != NULL && size >= p->used) memcpy(buf, p->log, p->used);
    return p->used;
}
static int32_t restore(void* self, const uint8_t* buf, size_t size) {
    probe* p = self;
    if (size >= sizeof p->log) return -1;
    memcpy(p->log, buf, size);
    p->used = size;
    return 0;
}

static const sorvel_sim_part part = {
    .abi_version = SORVEL_SIM_PART_ABI_VERSION,
    .name = "probe",
    .summary = "a part that logs what it sees",
    .params = params,
    .param_count = 5,
    .pins = pins,
    .pin_count = 2,
    .create = create,
    .destroy = destroy,
    .set_param = set_param,
    .reset = reset,
    .timer = timer,
    .save = save,
    .restore = restore,
    .i2c =
        {.start = start, .write = i2c_write, .read = i2c_read, .stop = stop, .rate = rate, .max_hz = 400000},
    .spi = {.select = select_, .deselect = deselect, .transfer = transfer, .modes = 1, .max_hz = 1000000},
};

const sorvel_sim_part* sorvel_sim_part_entry(uint32_t host_abi_version) {
    (void)host_abi_version;
    return &part;
}
