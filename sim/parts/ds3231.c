/* SPDX-License-Identifier: MIT */
/*
 * A DS3231 real-time clock on I2C (address 0x68, up to 400 kHz), built against
 * sorvel_sim/part.h alone.
 *
 * Registers as on the chip, in BCD: seconds 0x00, minutes 0x01, hours 0x02 (bit 6 set: 12-hour
 * mode, bit 5 then PM), day of the week 0x03 (1-7, counts on at midnight), date 0x04, month 0x05
 * (bit 7 the century, 2100-2199), year 0x06; the alarms 0x07-0x0D (stored); control 0x0E
 * (power-on 0x1C), status 0x0F (power-on 0x88: the oscillator-stopped flag OSF set), aging offset
 * 0x10, and the temperature 0x11 (whole degrees, signed) and 0x12 (quarters in bits 7-6). A
 * write's first byte sets the register pointer; reads and writes run on from it and wrap from
 * 0x12 to 0x00.
 *
 * The clock counts in virtual time from the time of the `time` parameter (as it holds it on its
 * battery: OSF then reads 0) or 2000-01-01 00:00:00 from its first power-on; a power cycle of the
 * board keeps it running and its registers as they are (the battery). As on the chip, a START copies the
 * time into the registers a transfer reads (a burst read never sees a carry in the middle), a
 * write of the time registers takes effect at the STOP, and a write of the seconds register
 * restarts the second under way. Alarm matching and the INT/SQW and 32kHz outputs are not
 * modelled: enabling an alarm's interrupt is an unmodelled diagnostic.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sorvel_sim/part.h"

enum {
    REG_SECONDS = 0x00,
    REG_HOURS = 0x02,
    REG_DAY = 0x03,
    REG_MONTH = 0x05,
    REG_YEAR = 0x06,
    REG_CONTROL = 0x0E,
    REG_STATUS = 0x0F,
    REG_TEMP_MSB = 0x11,
    REG_TEMP_LSB = 0x12,
    REG_COUNT = 0x13,
};

#define NS_PER_S 1000000000ull

typedef struct ds3231 {
    const sorvel_sim_host* host;
    uint8_t regs[REG_COUNT];
    int64_t base_seconds;       /* seconds since 2000-01-01 00:00:00 at virtual time base_ns */
    sorvel_sim_time_ns base_ns; /* the start of a second */
    int32_t day_offset;         /* added to the weekday the calendar gives (the register is the user's) */
    int twelve_hour;            /* the mode last written to the hours register */
    double temp;
    uint8_t pointer;
    int expect_pointer;
    int time_written;    /* a time register was written in this transfer */
    int seconds_written; /* and the seconds among them */
    int day_written;     /* the weekday was written in this transfer */
} ds3231;

static const sorvel_sim_param params[] = {
    {"time", SORVEL_SIM_PARAM_TEXT, 0, 0, "", "2000-01-01T00:00:00",
     "the time it holds at the start, YYYY-MM-DDTHH:MM:SS (2000 to 2199)", 0},
    {"temp", SORVEL_SIM_PARAM_REAL, -40, 85, "degC", "25", "the temperature its sensor reads",
     SORVEL_SIM_PARAM_RUNTIME},
};

/* ---- the calendar -------------------------------------------------------------------------- */

static uint8_t bcd(unsigned v) { return (uint8_t)((v / 10) << 4 | (v % 10)); }
static unsigned from_bcd(uint8_t v) { return (v >> 4) * 10u + (v & 0x0Fu); }

/* Days since 1970-01-01 of a date of the proleptic Gregorian calendar. */
static int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = (unsigned)(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? (unsigned)-3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + (int64_t)doe - 719468;
}

static void civil_from_days(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = (unsigned)(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = (int64_t)yoe + era * 400 + (*m <= 2);
}

static const int64_t kEpoch2000 = 10957;       /* days from 1970-01-01 to 2000-01-01 */
static const int64_t kSpan = 200LL * 365 + 49; /* days of 2000-2199 */

static int64_t now_seconds(const ds3231* s) {
    const sorvel_sim_time_ns now = s->host->now(s->host->ctx);
    return s->base_seconds + (int64_t)((now - s->base_ns) / NS_PER_S);
}

/* The time registers 0x00-0x06 from seconds since 2000. */
static void latch_time(ds3231* s) {
    int64_t t = now_seconds(s) % (kSpan * 86400);
    const int64_t days = t / 86400;
    const unsigned secs = (unsigned)(t % 86400);
    int64_t y;
    unsigned m, d;
    civil_from_days(days + kEpoch2000, &y, &m, &d);
    uint8_t* r = s->regs;
    r[0] = bcd(secs % 60);
    r[1] = bcd(secs / 60 % 60);
    const unsigned h = secs / 3600;
    if (s->twelve_hour)
        r[2] = (uint8_t)(0x40 | (h >= 12 ? 0x20 : 0) | bcd(h % 12 == 0 ? 12 : h % 12));
    else
        r[2] = bcd(h);
    /* 2000-01-01 was a Saturday: 7 with 1 for Sunday, unless the program numbered them otherwise. */
    r[3] = (uint8_t)(((days + 6 + s->day_offset) % 7 + 7) % 7 + 1);
    r[4] = bcd(d);
    r[5] = (uint8_t)((y >= 2100 ? 0x80 : 0) | bcd(m));
    r[6] = bcd((unsigned)(y % 100));
}

/* Seconds since 2000 of what the time registers hold. */
static int64_t registers_seconds(ds3231* s) {
    const uint8_t* r = s->regs;
    unsigned h;
    if ((r[2] & 0x40) != 0) {
        h = from_bcd(r[2] & 0x1F) % 12 + ((r[2] & 0x20) != 0 ? 12 : 0);
    } else {
        h = from_bcd(r[2] & 0x3F);
    }
    const unsigned d = from_bcd(r[4] & 0x3F), m = from_bcd(r[5] & 0x1F);
    const int64_t y = 2000 + from_bcd(r[6]) + ((r[5] & 0x80) != 0 ? 100 : 0);
    const int64_t days = days_from_civil(y, m == 0 ? 1 : m, d == 0 ? 1 : d) - kEpoch2000;
    return days * 86400 + (int64_t)h * 3600 + (int64_t)from_bcd(r[1] & 0x7F) * 60 + from_bcd(r[0] & 0x7F);
}

static void set_temperature(ds3231* s) {
    const double q = s->temp * 4.0;
    const int v = (int)(q < 0 ? q - 0.5 : q + 0.5);
    s->regs[REG_TEMP_MSB] = (uint8_t)(int8_t)(v >> 2);
    s->regs[REG_TEMP_LSB] = (uint8_t)((v & 3) << 6);
}

static void power_on(ds3231* s) {
    memset(s->regs, 0, sizeof s->regs);
    s->regs[REG_CONTROL] = 0x1C;
    s->regs[REG_STATUS] = 0x88;
    s->base_seconds = 0;
    s->base_ns = s->host->now(s->host->ctx);
    s->day_offset = 0;
    s->twelve_hour = 0;
    s->pointer = 0;
    s->expect_pointer = 0;
    s->time_written = s->seconds_written = s->day_written = 0;
    set_temperature(s);
}

/* ---- the part's callbacks ------------------------------------------------------------------ */

static void* create(const sorvel_sim_host* host) {
    ds3231* s = calloc(1, sizeof *s);
    if (s == NULL) return NULL;
    s->host = host;
    s->temp = 25.0;
    power_on(s);
    return s;
}

static void destroy(void* self) { free(self); }

static int32_t set_param(void* self, uint32_t index, const char* value, char* error, uint32_t error_size) {
    ds3231* s = self;
    if (index == 1) {
        s->temp = strtod(value, NULL);
        set_temperature(s);
        return 0;
    }
    int y, mo, d, h, mi, sec;
    char end;
    if (sscanf(value, "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &sec, &end) != 6 || y < 2000 ||
        y > 2199 || mo < 1 || mo > 12 || d < 1 || h < 0 || h > 23 || mi < 0 || mi > 59 || sec < 0 ||
        sec > 59) {
        snprintf(error, error_size, "wants a time YYYY-MM-DDTHH:MM:SS from 2000 to 2199");
        return -1;
    }
    int64_t cy;
    unsigned cm, cd;
    civil_from_days(days_from_civil(y, (unsigned)mo, (unsigned)d), &cy, &cm, &cd);
    if (cd != (unsigned)d) {
        snprintf(error, error_size, "%04d-%02d has no day %d", y, mo, d);
        return -1;
    }
    s->base_seconds =
        (days_from_civil(y, (unsigned)mo, (unsigned)d) - kEpoch2000) * 86400 + h * 3600 + mi * 60 + sec;
    s->base_ns = s->host->now(s->host->ctx);
    s->regs[REG_STATUS] &= 0x7F; /* it kept time: the oscillator did not stop */
    return 0;
}

/* A power cycle of the board: the clock runs on from its battery, its registers kept. */
static void reset(void* self) {
    ds3231* s = self;
    s->pointer = 0;
    s->expect_pointer = 0;
    s->time_written = s->seconds_written = s->day_written = 0;
}

static int32_t i2c_start(void* self, uint8_t addr7, int32_t read, int32_t repeated) {
    ds3231* s = self;
    (void)repeated;
    if (addr7 != 0x68) return 0;
    s->expect_pointer = !read;
    latch_time(s);
    return 1;
}

static void write_reg(ds3231* s, uint8_t reg, uint8_t v) {
    uint8_t* r = s->regs;
    if (reg <= REG_YEAR) {
        if (reg == REG_DAY) {
            r[REG_DAY] = (uint8_t)(v & 7);
            s->day_written = 1;
            return;
        }
        if (reg == REG_HOURS) s->twelve_hour = (v & 0x40) != 0;
        r[reg] = v;
        s->time_written = 1;
        if (reg == REG_SECONDS) s->seconds_written = 1;
        return;
    }
    switch (reg) {
        case REG_CONTROL:
            if ((v & 0x03) != 0 && (r[REG_CONTROL] & 0x03) != (v & 0x03))
                s->host->diagnostic(s->host->ctx, SORVEL_SIM_DIAG_UNMODELLED,
                                    "alarm interrupts enabled: the alarms are stored but do not match or "
                                    "drive INT/SQW");
            r[reg] = (uint8_t)(v & ~0x20u); /* CONV starts a conversion that ends at once */
            return;
        case REG_STATUS:
            /* OSF, A2F and A1F clear when written 0; EN32kHz is the program's; BSY is read only. */
            r[reg] = (uint8_t)((r[reg] & v & 0x83) | (v & 0x08));
            return;
        case REG_TEMP_MSB:
        case REG_TEMP_LSB:
            return; /* read only */
        default:
            r[reg] = v;
            return;
    }
}

static int32_t i2c_write(void* self, uint8_t byte) {
    ds3231* s = self;
    if (s->expect_pointer) {
        s->expect_pointer = 0;
        s->pointer = byte < REG_COUNT ? byte : 0;
        return 1;
    }
    write_reg(s, s->pointer, byte);
    s->pointer = (uint8_t)((s->pointer + 1) % REG_COUNT);
    return 1;
}

static uint8_t i2c_read(void* self) {
    ds3231* s = self;
    const uint8_t v = s->regs[s->pointer];
    s->pointer = (uint8_t)((s->pointer + 1) % REG_COUNT);
    return v;
}

static void i2c_stop(void* self) {
    ds3231* s = self;
    if (s->time_written) {
        const sorvel_sim_time_ns now = s->host->now(s->host->ctx);
        const sorvel_sim_time_ns phase = s->seconds_written ? 0 : (now - s->base_ns) % NS_PER_S;
        s->base_seconds = registers_seconds(s);
        s->base_ns = now - phase;
    }
    if (s->day_written) {
        /* The weekday is the program's numbering: keep its offset from the calendar's. */
        const int64_t days = now_seconds(s) / 86400;
        s->day_offset = (int32_t)((((int64_t)s->regs[REG_DAY] - 1 - (days + 6) % 7) % 7 + 7) % 7);
    }
    s->time_written = s->seconds_written = s->day_written = 0;
}

/* The control, status, aging and alarm registers, the weekday's offset, and the time as seconds
 * since 2000 when saved (the clock runs on its battery between runs; virtual time restarts). */
static size_t save(void* self, uint8_t* buf, size_t size) {
    ds3231* s = self;
    const size_t need = 4 + REG_COUNT + 8 + 4 + 1;
    if (buf != NULL && size >= need) {
        const int64_t t = now_seconds(s);
        memcpy(buf, "3231", 4);
        memcpy(buf + 4, s->regs, REG_COUNT);
        memcpy(buf + 4 + REG_COUNT, &t, 8);
        memcpy(buf + 12 + REG_COUNT, &s->day_offset, 4);
        buf[16 + REG_COUNT] = (uint8_t)s->twelve_hour;
    }
    return need;
}

static int32_t restore(void* self, const uint8_t* buf, size_t size) {
    ds3231* s = self;
    if (size != 4 + REG_COUNT + 8 + 4 + 1 || memcmp(buf, "3231", 4) != 0) return -1;
    memcpy(s->regs, buf + 4, REG_COUNT);
    memcpy(&s->base_seconds, buf + 4 + REG_COUNT, 8);
    memcpy(&s->day_offset, buf + 12 + REG_COUNT, 4);
    s->twelve_hour = buf[16 + REG_COUNT] != 0;
    s->base_ns = s->host->now(s->host->ctx);
    set_temperature(s);
    return 0;
}

static const sorvel_sim_part part = {
    .abi_version = SORVEL_SIM_PART_ABI_VERSION,
    .name = "ds3231",
    .summary = "real-time clock on I2C (0x68): BCD time and date counting in virtual time, temperature",
    .params = params,
    .param_count = sizeof params / sizeof params[0],
    .create = create,
    .destroy = destroy,
    .set_param = set_param,
    .reset = reset,
    .save = save,
    .restore = restore,
    .i2c = {.start = i2c_start, .write = i2c_write, .read = i2c_read, .stop = i2c_stop, .max_hz = 400000},
};

const sorvel_sim_part* sorvel_sim_part_entry(uint32_t host_abi_version) {
    (void)host_abi_version;
    return &part;
}
