/* SPDX-License-Identifier: MIT */
/*
 * A BME280 temperature, pressure and humidity sensor on I2C (address 0x76 or 0x77) or SPI
 * (modes 0 and 3, up to 10 MHz), built against sorvel_sim/part.h alone.
 *
 * Registers as on the chip: id 0xD0 (0x60), reset 0xE0 (0xB6), the calibration words at
 * 0x88-0xA1 and 0xE1-0xE7, ctrl_hum 0xF2, status 0xF3, ctrl_meas 0xF4, config 0xF5, and the
 * results at 0xF7-0xFE (pressure and temperature 20 bits, humidity 16). On I2C a write's first
 * byte sets the register pointer and later bytes write from it on; reads run on from the pointer.
 * On SPI bit 7 of the first byte is read (1) or write (0) and the register is that byte with bit 7
 * set; a write goes on in address, data pairs.
 *
 * The calibration words are the chip's typical ones; the raw readings are chosen such that the
 * compensation formulas of the datasheet (the 32-bit temperature, 64-bit pressure and 32-bit
 * humidity ones) give back the values set, to their resolution (0.01 degC, 1/256 Pa, 1/1024 %RH).
 * A forced measurement (mode 01 or 10) takes the datasheet's typical measurement time with the
 * oversampling set, during which status bit 3 reads 1; in normal mode the results follow the
 * values set. An oversampling of 0 skips that reading (0x80000, 0x8000).
 */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sorvel_sim/part.h"

enum {
    REG_CALIB0 = 0x88,
    REG_H1 = 0xA1,
    REG_ID = 0xD0,
    REG_RESET = 0xE0,
    REG_CALIB_H = 0xE1,
    REG_CTRL_HUM = 0xF2,
    REG_STATUS = 0xF3,
    REG_CTRL_MEAS = 0xF4,
    REG_CONFIG = 0xF5,
    REG_DATA = 0xF7,
};

/* The typical calibration of the datasheet's examples. */
static const uint16_t dig_T1 = 27504;
static const int16_t dig_T2 = 26435, dig_T3 = -1000;
static const uint16_t dig_P1 = 36477;
static const int16_t dig_P2 = -10685, dig_P3 = 3024, dig_P4 = 2855, dig_P5 = 140, dig_P6 = -7, dig_P7 = 15500,
                     dig_P8 = -14600, dig_P9 = 6000;
static const uint8_t dig_H1 = 75;
static const int16_t dig_H2 = 362;
static const uint8_t dig_H3 = 0;
static const int16_t dig_H4 = 313, dig_H5 = 50;
static const int8_t dig_H6 = 30;

typedef struct bme280 {
    const sorvel_sim_host* host;
    uint8_t regs[256];
    double temp, press, hum; /* degC, hPa, %RH */
    uint32_t adc_t, adc_p, adc_h;
    uint8_t pointer;
    int expect_pointer;
    /* SPI */
    int spi_first;
    int spi_read;
    int spi_have_addr;
    uint8_t spi_addr;
    sorvel_sim_time_ns busy_until;
} bme280;

/* ---- the datasheet's compensation formulas ------------------------------------------------ */

static int32_t compensate_t(int32_t adc_T, int32_t* t_fine) {
    int32_t var1 = ((((adc_T >> 3) - ((int32_t)dig_T1 << 1))) * ((int32_t)dig_T2)) >> 11;
    int32_t var2 = (((((adc_T >> 4) - ((int32_t)dig_T1)) * ((adc_T >> 4) - ((int32_t)dig_T1))) >> 12) *
                    ((int32_t)dig_T3)) >>
                   14;
    *t_fine = var1 + var2;
    return (*t_fine * 5 + 128) >> 8;
}

static uint32_t compensate_p(int32_t adc_P, int32_t t_fine) {
    int64_t var1 = ((int64_t)t_fine) - 128000;
    int64_t var2 = var1 * var1 * (int64_t)dig_P6;
    var2 = var2 + ((var1 * (int64_t)dig_P5) * ((int64_t)1 << 17));
    var2 = var2 + (((int64_t)dig_P4) * ((int64_t)1 << 35));
    var1 = ((var1 * var1 * (int64_t)dig_P3) >> 8) + ((var1 * (int64_t)dig_P2) * ((int64_t)1 << 12));
    var1 = ((((int64_t)1) << 47) + var1) * ((int64_t)dig_P1) >> 33;
    if (var1 == 0) return 0;
    int64_t p = 1048576 - adc_P;
    p = (((p * ((int64_t)1 << 31)) - var2) * 3125) / var1;
    var1 = (((int64_t)dig_P9) * (p >> 13) * (p >> 13)) >> 25;
    var2 = (((int64_t)dig_P8) * p) >> 19;
    p = ((p + var1 + var2) >> 8) + (((int64_t)dig_P7) << 4);
    return (uint32_t)p;
}

static uint32_t compensate_h(int32_t adc_H, int32_t t_fine) {
    int32_t v = t_fine - ((int32_t)76800);
    v = (((((adc_H << 14) - (((int32_t)dig_H4) << 20) - (((int32_t)dig_H5) * v)) + ((int32_t)16384)) >> 15) *
         (((((((v * ((int32_t)dig_H6)) >> 10) * (((v * ((int32_t)dig_H3)) >> 11) + ((int32_t)32768))) >> 10) +
            ((int32_t)2097152)) *
               ((int32_t)dig_H2) +
           8192) >>
          14));
    v = (v - (((((v >> 15) * (v >> 15)) >> 7) * ((int32_t)dig_H1)) >> 4));
    v = (v < 0 ? 0 : v);
    v = (v > 419430400 ? 419430400 : v);
    return (uint32_t)(v >> 12);
}

/* ---- raw readings that give the values back ----------------------------------------------- */

/* The raw value in [lo, hi] whose compensated result is nearest `want`; `f` rises with it or
 * falls (`falling`). */
typedef double (*reading_fn)(int32_t raw, int32_t t_fine);

static double temp_of(int32_t raw, int32_t t_fine) {
    int32_t tf;
    (void)t_fine;
    return compensate_t(raw, &tf) / 100.0;
}
static double press_of(int32_t raw, int32_t t_fine) { return compensate_p(raw, t_fine) / 256.0 / 100.0; }
static double hum_of(int32_t raw, int32_t t_fine) { return compensate_h(raw, t_fine) / 1024.0; }

static int32_t invert(reading_fn f, int32_t t_fine, double want, int32_t lo, int32_t hi, int falling) {
    while (lo < hi) {
        int32_t mid = lo + (hi - lo) / 2;
        double v = f(mid, t_fine);
        if (falling ? v > want : v < want)
            lo = mid + 1;
        else
            hi = mid;
    }
    /* lo is the first raw at or past `want`: take the nearer of it and the one before. */
    if (lo > 0 && fabs(f(lo - 1, t_fine) - want) < fabs(f(lo, t_fine) - want)) --lo;
    return lo;
}

static void update_raw(bme280* s) {
    int32_t t_fine;
    s->adc_t = (uint32_t)invert(temp_of, 0, s->temp, 0, (1 << 20) - 1, 0);
    compensate_t((int32_t)s->adc_t, &t_fine);
    s->adc_p = (uint32_t)invert(press_of, t_fine, s->press, 0, (1 << 20) - 1, 1);
    s->adc_h = (uint32_t)invert(hum_of, t_fine, s->hum, 0, (1 << 16) - 1, 0);
}

/* ---- registers ----------------------------------------------------------------------------- */

static void put16(uint8_t* r, int reg, uint16_t v) {
    r[reg] = (uint8_t)(v & 0xFF);
    r[reg + 1] = (uint8_t)(v >> 8);
}

static void power_on(bme280* s) {
    memset(s->regs, 0, sizeof s->regs);
    uint8_t* r = s->regs;
    put16(r, 0x88, dig_T1);
    put16(r, 0x8A, (uint16_t)dig_T2);
    put16(r, 0x8C, (uint16_t)dig_T3);
    put16(r, 0x8E, dig_P1);
    const int16_t p[] = {dig_P2, dig_P3, dig_P4, dig_P5, dig_P6, dig_P7, dig_P8, dig_P9};
    for (int i = 0; i < 8; ++i) put16(r, 0x90 + 2 * i, (uint16_t)p[i]);
    r[REG_H1] = dig_H1;
    put16(r, 0xE1, (uint16_t)dig_H2);
    r[0xE3] = dig_H3;
    r[0xE4] = (uint8_t)(dig_H4 >> 4);
    r[0xE5] = (uint8_t)((dig_H4 & 0x0F) | ((dig_H5 & 0x0F) << 4));
    r[0xE6] = (uint8_t)(dig_H5 >> 4);
    r[0xE7] = (uint8_t)dig_H6;
    r[REG_ID] = 0x60;
    /* The results read 0x80000 / 0x8000 until the first measurement. */
    r[0xF7] = 0x80;
    r[0xFA] = 0x80;
    r[0xFD] = 0x80;
    s->busy_until = 0;
    s->pointer = 0;
    s->expect_pointer = 0;
}

static unsigned oversampling(unsigned osrs) { return osrs == 0 ? 0 : osrs >= 5 ? 16 : 1u << (osrs - 1); }

static void latch_results(bme280* s) {
    uint8_t* r = s->regs;
    const unsigned osrs_t = r[REG_CTRL_MEAS] >> 5, osrs_p = (r[REG_CTRL_MEAS] >> 2) & 7,
                   osrs_h = r[REG_CTRL_HUM] & 7;
    const uint32_t t = osrs_t != 0 ? s->adc_t : 0x80000, p = osrs_p != 0 ? s->adc_p : 0x80000;
    const uint32_t h = osrs_h != 0 ? s->adc_h : 0x8000;
    r[0xF7] = (uint8_t)(p >> 12);
    r[0xF8] = (uint8_t)(p >> 4);
    r[0xF9] = (uint8_t)((p & 0xF) << 4);
    r[0xFA] = (uint8_t)(t >> 12);
    r[0xFB] = (uint8_t)(t >> 4);
    r[0xFC] = (uint8_t)((t & 0xF) << 4);
    r[0xFD] = (uint8_t)(h >> 8);
    r[0xFE] = (uint8_t)h;
}

static uint8_t read_reg(bme280* s, uint8_t reg) {
    uint8_t* r = s->regs;
    const sorvel_sim_time_ns now = s->host->now(s->host->ctx);
    const unsigned mode = r[REG_CTRL_MEAS] & 3;
    if (reg == REG_STATUS) return now < s->busy_until ? 0x08 : 0x00;
    if (reg >= REG_DATA && reg <= 0xFE && mode == 3) latch_results(s);
    return r[reg];
}

static void write_reg(bme280* s, uint8_t reg, uint8_t v) {
    uint8_t* r = s->regs;
    const sorvel_sim_time_ns now = s->host->now(s->host->ctx);
    switch (reg) {
        case REG_RESET:
            if (v == 0xB6) power_on(s);
            return;
        case REG_CTRL_HUM:
            r[reg] = v & 7;
            return;
        case REG_CONFIG:
            r[reg] = v & 0xFD;
            return;
        case REG_CTRL_MEAS: {
            r[reg] = v;
            const unsigned mode = v & 3;
            if (mode == 1 || mode == 2) {
                /* A forced measurement: typical time 1 + 2 T_os + (2 P_os + 0.5) + (2 H_os + 0.5) ms. */
                const unsigned ot = oversampling(v >> 5), op = oversampling((v >> 2) & 7),
                               oh = oversampling(r[REG_CTRL_HUM] & 7);
                const double ms =
                    1.0 + 2.0 * ot + (op != 0 ? 2.0 * op + 0.5 : 0) + (oh != 0 ? 2.0 * oh + 0.5 : 0);
                s->busy_until = now + (sorvel_sim_time_ns)(ms * 1e6);
                latch_results(s);
                r[reg] = (uint8_t)(v & ~3u); /* back to sleep once done */
            }
            return;
        }
        default:
            return; /* read-only */
    }
}

/* ---- the part's callbacks ------------------------------------------------------------------ */

static const sorvel_sim_param params[] = {
    {"temp", SORVEL_SIM_PARAM_REAL, -40, 85, "degC", "25", "the temperature the sensor measures",
     SORVEL_SIM_PARAM_RUNTIME},
    {"press", SORVEL_SIM_PARAM_REAL, 300, 1100, "hPa", "1013.25", "the pressure it measures",
     SORVEL_SIM_PARAM_RUNTIME},
    {"hum", SORVEL_SIM_PARAM_REAL, 0, 100, "%RH", "50", "the relative humidity it measures",
     SORVEL_SIM_PARAM_RUNTIME},
};

static void* create(const sorvel_sim_host* host) {
    bme280* s = calloc(1, sizeof *s);
    if (s == NULL) return NULL;
    s->host = host;
    s->temp = 25.0;
    s->press = 1013.25;
    s->hum = 50.0;
    power_on(s);
    update_raw(s);
    return s;
}

static void destroy(void* self) { free(self); }

static int32_t set_param(void* self, uint32_t index, const char* value, char* error, uint32_t error_size) {
    bme280* s = self;
    const double v = strtod(value, NULL);
    (void)error;
    (void)error_size;
    if (index == 0) s->temp = v;
    if (index == 1) s->press = v;
    if (index == 2) s->hum = v;
    update_raw(s);
    return 0;
}

static void reset(void* self) { power_on(self); }

static int32_t i2c_start(void* self, uint8_t addr7, int32_t read, int32_t repeated) {
    bme280* s = self;
    (void)addr7;
    (void)repeated;
    s->expect_pointer = !read;
    return 1;
}

static int32_t i2c_write(void* self, uint8_t byte) {
    bme280* s = self;
    if (s->expect_pointer) {
        s->pointer = byte;
        s->expect_pointer = 0;
    } else {
        write_reg(s, s->pointer++, byte);
    }
    return 1;
}

static uint8_t i2c_read(void* self) {
    bme280* s = self;
    return read_reg(s, s->pointer++);
}

static void i2c_stop(void* self) { (void)self; }

static void spi_select(void* self, uint32_t mode, int32_t cs_active_high, uint32_t sclk_hz) {
    bme280* s = self;
    (void)mode;
    (void)cs_active_high;
    (void)sclk_hz;
    s->spi_first = 1;
    s->spi_have_addr = 0;
}

static void spi_deselect(void* self) { (void)self; }

static uint8_t spi_transfer(void* self, uint8_t mosi) {
    bme280* s = self;
    if (s->spi_first) {
        s->spi_first = 0;
        s->spi_read = (mosi & 0x80) != 0;
        s->spi_addr = (uint8_t)(mosi | 0x80);
        s->spi_have_addr = 1;
        return 0xFF;
    }
    if (s->spi_read) return read_reg(s, s->spi_addr++);
    if (s->spi_have_addr) {
        write_reg(s, s->spi_addr, mosi);
        s->spi_have_addr = 0;
    } else {
        s->spi_addr = (uint8_t)(mosi | 0x80);
        s->spi_have_addr = 1;
    }
    return 0xFF;
}

static size_t save(void* self, uint8_t* buf, size_t size) {
    bme280* s = self;
    const size_t need = 4 + sizeof s->regs;
    if (buf != NULL && size >= need) {
        memcpy(buf, "B280", 4);
        memcpy(buf + 4, s->regs, sizeof s->regs);
    }
    return need;
}

static int32_t restore(void* self, const uint8_t* buf, size_t size) {
    bme280* s = self;
    if (size != 4 + sizeof s->regs || memcmp(buf, "B280", 4) != 0) return -1;
    memcpy(s->regs, buf + 4, sizeof s->regs);
    return 0;
}

static const sorvel_sim_part part = {
    .abi_version = SORVEL_SIM_PART_ABI_VERSION,
    .name = "bme280",
    .summary = "temperature, pressure and humidity sensor (I2C at 0x76/0x77, or SPI)",
    .params = params,
    .param_count = sizeof params / sizeof params[0],
    .create = create,
    .destroy = destroy,
    .set_param = set_param,
    .reset = reset,
    .save = save,
    .restore = restore,
    .i2c = {.start = i2c_start, .write = i2c_write, .read = i2c_read, .stop = i2c_stop, .max_hz = 3400000},
    .spi = {.select = spi_select,
            .deselect = spi_deselect,
            .transfer = spi_transfer,
            .modes = (1u << 0) | (1u << 3),
            .max_hz = 10000000},
};

const sorvel_sim_part* sorvel_sim_part_entry(uint32_t host_abi_version) {
    (void)host_abi_version;
    return &part;
}
