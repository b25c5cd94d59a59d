/* SPDX-License-Identifier: MIT */
/*
 * An MCP23017 16-bit I/O expander on I2C (addresses 0x20-0x27), its interrupt outputs INTA and
 * INTB on GPIO pins (`--i2c 0x20=mcp23017:inta=17`), built against sorvel_sim/part.h alone.
 *
 * Registers in the power-on map (IOCON.BANK=0), port A at even addresses and port B at odd ones:
 * IODIR 0x00 (1: input, power-on 0xFF), IPOL 0x02, GPINTEN 0x04, DEFVAL 0x06, INTCON 0x08,
 * IOCON 0x0A (and 0x0B, the same register), GPPU 0x0C, INTF 0x0E, INTCAP 0x10, GPIO 0x12 and
 * OLAT 0x14. A write's first byte sets the address pointer; with IOCON.SEQOP=0 (sequential
 * operation, the default) the pointer moves on after each byte and wraps from 0x15 to 0x00, with
 * SEQOP=1 it toggles between the A and B register of a pair. INTF and INTCAP are read only.
 *
 * The expander's sixteen pins: an output (IODIR bit 0) shows its OLAT bit; an input shows the level
 * driven into it from outside (the parameters `gpa` and `gpb`, a pin script changes them at a
 * time: `20ms mcp23017@0x20.gpa 0xfe`), and where nothing drives it (`float_a`, `float_b`, bit 1:
 * that pin is open), its pull-up (GPPU) or, without one, 0. GPIO reads the pins, an input inverted
 * where its IPOL bit is set; a write to GPIO writes OLAT.
 *
 * Interrupt on change, for the inputs whose GPINTEN bit is set: with INTCON 0 a change of the
 * pin's (IPOL-applied) value, with INTCON 1 a value other than its DEFVAL bit. The first such
 * event of a port sets that port's INTF bits, copies the port into INTCAP and asserts its
 * interrupt output; later ones wait until the interrupt is cleared by a read of the port's GPIO or
 * INTCAP (with INTCON 1 a pin still away from DEFVAL interrupts again at once). INTA follows port A,
 * INTB port B, or both follow either with IOCON.MIRROR. An active output is driven at IOCON.INTPOL
 * (0: active low, the default) and the other level while inactive; with IOCON.ODR set it is open
 * drain: driven low while active, released otherwise (a pull-up on the GPIO pin makes it high).
 * IOCON.BANK=1 (the other register map) is not modelled: an unmodelled diagnostic, and the map
 * stays as it is.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sorvel_sim/part.h"

enum {
    REG_IODIR = 0x00,
    REG_IPOL = 0x02,
    REG_GPINTEN = 0x04,
    REG_DEFVAL = 0x06,
    REG_INTCON = 0x08,
    REG_IOCON = 0x0A,
    REG_GPPU = 0x0C,
    REG_INTF = 0x0E,
    REG_INTCAP = 0x10,
    REG_GPIO = 0x12,
    REG_OLAT = 0x14,
    REG_COUNT = 0x16,
};

enum { IOCON_BANK = 0x80, IOCON_MIRROR = 0x40, IOCON_SEQOP = 0x20, IOCON_ODR = 0x04, IOCON_INTPOL = 0x02 };

enum { PIN_INTA = 0, PIN_INTB = 1 };

enum { PARAM_GPA = 0, PARAM_GPB = 1, PARAM_FLOAT_A = 2, PARAM_FLOAT_B = 3 };

typedef struct mcp23017 {
    const sorvel_sim_host* host;
    /* Per port (0 A, 1 B): the registers that are stored. */
    uint8_t iodir[2], ipol[2], gpinten[2], defval[2], intcon[2], gppu[2], intf[2], intcap[2], olat[2];
    uint8_t iocon;
    uint8_t outside[2];   /* levels driven into the pins from outside */
    uint8_t open[2];      /* bit 1: nothing drives that pin from outside */
    uint8_t last[2];      /* the port's values the last evaluation saw (for INTCON 0) */
    int32_t int_level[2]; /* what INTA/INTB are driven to now: a sorvel_sim_level, -1 not yet */
    uint8_t pointer;
    int expect_pointer;
} mcp23017;

static const sorvel_sim_param params[] = {
    {"gpa", SORVEL_SIM_PARAM_INT, 0, 255, "", "0xff",
     "the levels driven into port A's pins from outside (bit n: GPA n), what its inputs read",
     SORVEL_SIM_PARAM_RUNTIME},
    {"gpb", SORVEL_SIM_PARAM_INT, 0, 255, "", "0xff", "the same for port B", SORVEL_SIM_PARAM_RUNTIME},
    {"float_a", SORVEL_SIM_PARAM_INT, 0, 255, "", "0",
     "port A's pins nothing drives from outside (bit n: GPA n open; it reads its pull-up, else 0)",
     SORVEL_SIM_PARAM_RUNTIME},
    {"float_b", SORVEL_SIM_PARAM_INT, 0, 255, "", "0", "the same for port B", SORVEL_SIM_PARAM_RUNTIME},
};
static const char* const pins[] = {"inta", "intb"};

/* The value of port `p` as GPIO reads it. */
static uint8_t port_value(const mcp23017* s, int p) {
    const uint8_t driven = (uint8_t)((s->outside[p] & ~s->open[p]) | (s->open[p] & s->gppu[p]));
    const uint8_t inputs = (uint8_t)(driven ^ s->ipol[p]);
    return (uint8_t)((s->iodir[p] & inputs) | (~s->iodir[p] & s->olat[p]));
}

static void drive_interrupts(mcp23017* s) {
    const sorvel_sim_time_ns now = s->host->now(s->host->ctx);
    const int a = s->intf[0] != 0, b = s->intf[1] != 0;
    const int mirror = (s->iocon & IOCON_MIRROR) != 0;
    const int active[2] = {mirror ? (a || b) : a, mirror ? (a || b) : b};
    for (int p = 0; p < 2; ++p) {
        int32_t level;
        if ((s->iocon & IOCON_ODR) != 0)
            level = active[p] ? SORVEL_SIM_LOW : SORVEL_SIM_RELEASE;
        else
            level = ((s->iocon & IOCON_INTPOL) != 0) == active[p] ? SORVEL_SIM_HIGH : SORVEL_SIM_LOW;
        if (level == s->int_level[p]) continue;
        s->int_level[p] = level;
        s->host->pin_drive(s->host->ctx, (uint32_t)p, (uint32_t)level, now);
    }
}

/* Looks for interrupt conditions on both ports after anything that changes them. */
static void evaluate(mcp23017* s) {
    for (int p = 0; p < 2; ++p) {
        const uint8_t v = port_value(s, p);
        const uint8_t enabled = (uint8_t)(s->gpinten[p] & s->iodir[p]);
        const uint8_t against = (uint8_t)((s->intcon[p] & s->defval[p]) | (~s->intcon[p] & s->last[p]));
        const uint8_t cause = (uint8_t)((v ^ against) & enabled);
        s->last[p] = v;
        if (cause != 0 && s->intf[p] == 0) {
            s->intf[p] = cause;
            s->intcap[p] = v;
        }
    }
    drive_interrupts(s);
}

/* A read of GPIO or INTCAP clears the port's interrupt. */
static void clear_interrupt(mcp23017* s, int p) {
    s->intf[p] = 0;
    /* Compared with DEFVAL, a pin still away from it interrupts again. */
    evaluate(s);
}

static void power_on(mcp23017* s) {
    for (int p = 0; p < 2; ++p) {
        s->iodir[p] = 0xFF;
        s->ipol[p] = s->gpinten[p] = s->defval[p] = s->intcon[p] = s->gppu[p] = 0;
        s->intf[p] = s->intcap[p] = s->olat[p] = 0;
    }
    s->iocon = 0;
    s->pointer = 0;
    s->expect_pointer = 0;
    for (int p = 0; p < 2; ++p) s->last[p] = port_value(s, p);
}

static uint8_t* reg_of(mcp23017* s, uint8_t reg) {
    const int p = reg & 1;
    switch (reg & ~1u) {
        case REG_IODIR:
            return &s->iodir[p];
        case REG_IPOL:
            return &s->ipol[p];
        case REG_GPINTEN:
            return &s->gpinten[p];
        case REG_DEFVAL:
            return &s->defval[p];
        case REG_INTCON:
            return &s->intcon[p];
        case REG_IOCON:
            return &s->iocon;
        case REG_GPPU:
            return &s->gppu[p];
        case REG_INTF:
            return &s->intf[p];
        case REG_INTCAP:
            return &s->intcap[p];
        case REG_OLAT:
            return &s->olat[p];
        default:
            return NULL;
    }
}

static uint8_t read_reg(mcp23017* s, uint8_t reg) {
    const int p = reg & 1;
    if ((reg & ~1u) == REG_GPIO) {
        const uint8_t v = port_value(s, p);
        clear_interrupt(s, p);
        return v;
    }
    const uint8_t* r = reg_of(s, reg);
    const uint8_t v = r != NULL ? *r : 0;
    if ((reg & ~1u) == REG_INTCAP) clear_interrupt(s, p);
    return v;
}

static void write_reg(mcp23017* s, uint8_t reg, uint8_t v) {
    const int p = reg & 1;
    switch (reg & ~1u) {
        case REG_INTF:
        case REG_INTCAP:
            return; /* read only */
        case REG_GPIO:
            s->olat[p] = v;
            break;
        case REG_IOCON:
            if ((v & IOCON_BANK) != 0)
                s->host->diagnostic(s->host->ctx, SORVEL_SIM_DIAG_UNMODELLED,
                                    "IOCON.BANK=1 (the register map by port) is not modelled: the map stays "
                                    "as it is");
            s->iocon = (uint8_t)(v & ~(IOCON_BANK | 1u));
            break;
        default: {
            uint8_t* r = reg_of(s, reg);
            if (r == NULL) return;
            *r = v;
            break;
        }
    }
    evaluate(s);
}

static void advance_pointer(mcp23017* s) {
    if ((s->iocon & IOCON_SEQOP) != 0)
        s->pointer ^= 1u; /* byte mode: the A/B pair */
    else
        s->pointer = (uint8_t)((s->pointer + 1) % REG_COUNT);
}

/* ---- the part's callbacks ------------------------------------------------------------------ */

static void* create(const sorvel_sim_host* host) {
    mcp23017* s = calloc(1, sizeof *s);
    if (s == NULL) return NULL;
    s->host = host;
    s->outside[0] = s->outside[1] = 0xFF;
    s->int_level[0] = s->int_level[1] = -1;
    power_on(s);
    return s;
}

static void destroy(void* self) { free(self); }

static int32_t set_param(void* self, uint32_t index, const char* value, char* error, uint32_t error_size) {
    mcp23017* s = self;
    const uint8_t v = (uint8_t)strtoul(value, NULL, 0);
    (void)error;
    (void)error_size;
    switch (index) {
        case PARAM_GPA:
        case PARAM_GPB:
            s->outside[index - PARAM_GPA] = v;
            break;
        case PARAM_FLOAT_A:
        case PARAM_FLOAT_B:
            s->open[index - PARAM_FLOAT_A] = v;
            break;
        default:
            return -1;
    }
    evaluate(s);
    return 0;
}

static void reset(void* self) {
    mcp23017* s = self;
    power_on(s);
    s->int_level[0] = s->int_level[1] = -1;
    drive_interrupts(s);
}

static int32_t i2c_start(void* self, uint8_t addr7, int32_t read, int32_t repeated) {
    mcp23017* s = self;
    (void)repeated;
    if (addr7 < 0x20 || addr7 > 0x27) return 0; /* 0100 A2 A1 A0 */
    s->expect_pointer = !read;
    return 1;
}

static int32_t i2c_write(void* self, uint8_t byte) {
    mcp23017* s = self;
    if (s->expect_pointer) {
        s->expect_pointer = 0;
        s->pointer = byte < REG_COUNT ? byte : byte % REG_COUNT;
        return 1;
    }
    write_reg(s, s->pointer, byte);
    advance_pointer(s);
    return 1;
}

static uint8_t i2c_read(void* self) {
    mcp23017* s = self;
    const uint8_t v = read_reg(s, s->pointer);
    advance_pointer(s);
    return v;
}

static void i2c_stop(void* self) { (void)self; }

/* The registers in address order, then the outside levels and open pins. */
static size_t save(void* self, uint8_t* buf, size_t size) {
    mcp23017* s = self;
    const size_t need = 4 + REG_COUNT + 4;
    if (buf != NULL && size >= need) {
        memcpy(buf, "M017", 4);
        for (unsigned r = 0; r < REG_COUNT; ++r) {
            const uint8_t* reg = reg_of(s, (uint8_t)r);
            buf[4 + r] = (r & ~1u) == REG_GPIO ? 0 : *reg;
        }
        buf[4 + REG_COUNT] = s->outside[0];
        buf[5 + REG_COUNT] = s->outside[1];
        buf[6 + REG_COUNT] = s->open[0];
        buf[7 + REG_COUNT] = s->open[1];
    }
    return need;
}

static int32_t restore(void* self, const uint8_t* buf, size_t size) {
    mcp23017* s = self;
    if (size != 4 + REG_COUNT + 4 || memcmp(buf, "M017", 4) != 0) return -1;
    for (unsigned r = 0; r < REG_COUNT; ++r) {
        uint8_t* reg = reg_of(s, (uint8_t)r);
        if (reg != NULL) *reg = buf[4 + r];
    }
    s->outside[0] = buf[4 + REG_COUNT];
    s->outside[1] = buf[5 + REG_COUNT];
    s->open[0] = buf[6 + REG_COUNT];
    s->open[1] = buf[7 + REG_COUNT];
    for (int p = 0; p < 2; ++p) s->last[p] = port_value(s, p);
    drive_interrupts(s);
    return 0;
}

static const sorvel_sim_part part = {
    .abi_version = SORVEL_SIM_PART_ABI_VERSION,
    .name = "mcp23017",
    .summary = "16-bit I/O expander on I2C (0x20-0x27) with interrupt outputs INTA and INTB",
    .params = params,
    .param_count = sizeof params / sizeof params[0],
    .pins = pins,
    .pin_count = sizeof pins / sizeof pins[0],
    .create = create,
    .destroy = destroy,
    .set_param = set_param,
    .reset = reset,
    .save = save,
    .restore = restore,
    .i2c = {.start = i2c_start, .write = i2c_write, .read = i2c_read, .stop = i2c_stop, .max_hz = 1700000},
};

const sorvel_sim_part* sorvel_sim_part_entry(uint32_t host_abi_version) {
    (void)host_abi_version;
    return &part;
}
