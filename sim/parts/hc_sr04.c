/* SPDX-License-Identifier: MIT */
/*
 * An HC-SR04 ultrasonic ranger on two GPIO pins (`--part hc-sr04:trig=23,echo=24,distance=CM`),
 * built against sorvel_sim/part.h alone.
 *
 * As the module does: a trigger pulse of at least 10 us on `trig` starts a measurement when it
 * falls; the module sends its burst of eight 40 kHz cycles (200 us), then raises `echo` for the
 * time the sound takes to the object and back, 58 us per cm of `distance`, and drops it. An
 * object beyond the module's 400 cm (`distance=0`: nothing in front of it) gives no echo, and the
 * module drops `echo` after its 38 ms timeout. A shorter trigger pulse starts nothing (a timing
 * diagnostic), and so does one while a measurement runs (the module ignores its trigger until the
 * echo has ended). `echo` is driven low while idle; the module has no pull on `trig`.
 *
 * All in virtual time: the edges come at exact times after the trigger's falling edge (the part
 * sees the trigger's edges with their times, so a program that polls `echo` with short sleeps
 * measures the distance to the microsecond).
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "sorvel_sim/part.h"

enum { PIN_TRIG = 0, PIN_ECHO = 1 };

#define NS_PER_US 1000u
#define MIN_TRIGGER_NS (10u * NS_PER_US)
#define BURST_NS (200u * NS_PER_US)     /* eight cycles at 40 kHz */
#define NS_PER_CM (58u * NS_PER_US)     /* there and back at the speed of sound */
#define TIMEOUT_NS (38000u * NS_PER_US) /* no echo: the pulse the module ends itself */

typedef struct hc_sr04 {
    const sorvel_sim_host* host;
    double distance_cm; /* 0: nothing in range */
    int trig_high;
    sorvel_sim_time_ns trig_rose;
    sorvel_sim_time_ns busy_until; /* the end of the echo of the measurement running */
} hc_sr04;

static const sorvel_sim_param params[] = {
    {"distance", SORVEL_SIM_PARAM_REAL, 0, 400, "cm", "100",
     "the distance to the object in front of it, 2 to 400 (0: nothing in range, a 38 ms echo)",
     SORVEL_SIM_PARAM_RUNTIME},
};
static const char* const pins[] = {"trig", "echo"};

static void* create(const sorvel_sim_host* host) {
    hc_sr04* s = calloc(1, sizeof *s);
    if (s == NULL) return NULL;
    s->host = host;
    s->distance_cm = 100.0;
    return s;
}

static void destroy(void* self) { free(self); }

static int32_t set_param(void* self, uint32_t index, const char* value, char* error, uint32_t error_size) {
    hc_sr04* s = self;
    const double v = strtod(value, NULL);
    if (index != 0) return -1;
    if (v != 0.0 && v < 2.0) {
        snprintf(error, error_size, "the module measures from 2 cm on (0: nothing in range)");
        return -1;
    }
    s->distance_cm = v;
    return 0;
}

static void reset(void* self) {
    hc_sr04* s = self;
    const sorvel_sim_time_ns now = s->host->now(s->host->ctx);
    s->trig_high = s->host->pin_read(s->host->ctx, PIN_TRIG) == 1;
    s->trig_rose = now;
    s->busy_until = 0;
    s->host->pin_drive(s->host->ctx, PIN_ECHO, SORVEL_SIM_LOW, now);
}

static void pin_changed(void* self, uint32_t pin, int32_t level, sorvel_sim_time_ns at) {
    hc_sr04* s = self;
    char text[160];
    if (pin != PIN_TRIG) return;
    if (level != 0) {
        s->trig_high = 1;
        s->trig_rose = at;
        return;
    }
    if (!s->trig_high) return;
    s->trig_high = 0;
    const sorvel_sim_time_ns width = at - s->trig_rose;
    if (width < MIN_TRIGGER_NS) {
        snprintf(text, sizeof text,
                 "trigger pulse of %llu ns, shorter than the 10 us the module needs: no measurement",
                 (unsigned long long)width);
        s->host->diagnostic(s->host->ctx, SORVEL_SIM_DIAG_TIMING, text);
        return;
    }
    if (at < s->busy_until) {
        snprintf(text, sizeof text, "trigger while a measurement runs (its echo ends %llu ns later): ignored",
                 (unsigned long long)(s->busy_until - at));
        s->host->diagnostic(s->host->ctx, SORVEL_SIM_DIAG_MISUSE, text);
        return;
    }
    const sorvel_sim_time_ns rise = at + BURST_NS;
    const sorvel_sim_time_ns length =
        s->distance_cm == 0.0 ? TIMEOUT_NS : (sorvel_sim_time_ns)(s->distance_cm * NS_PER_CM + 0.5);
    s->busy_until = rise + length;
    s->host->pin_drive(s->host->ctx, PIN_ECHO, SORVEL_SIM_HIGH, rise);
    s->host->pin_drive(s->host->ctx, PIN_ECHO, SORVEL_SIM_LOW, rise + length);
}

static const sorvel_sim_part part = {
    .abi_version = SORVEL_SIM_PART_ABI_VERSION,
    .name = "hc-sr04",
    .summary = "ultrasonic ranger on two pins: a >= 10 us trigger pulse in, an echo of 58 us per cm out",
    .params = params,
    .param_count = sizeof params / sizeof params[0],
    .pins = pins,
    .pin_count = sizeof pins / sizeof pins[0],
    .create = create,
    .destroy = destroy,
    .set_param = set_param,
    .reset = reset,
    .pin_changed = pin_changed,
};

const sorvel_sim_part* sorvel_sim_part_entry(uint32_t host_abi_version) {
    (void)host_abi_version;
    return &part;
}
