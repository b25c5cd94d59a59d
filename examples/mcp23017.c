/* SPDX-License-Identifier: MIT */
/* mcp23017: buttons on an MCP23017 I/O expander, read when its interrupt output says so.
 *
 * Usage: mcp23017 [EVENTS]   (default 4)
 *
 * The expander sits at 7-bit address 0x20 on the header's I2C pins (SDA GPIO 2, SCL GPIO 3); its
 * INTA output goes to GPIO 17 (header pin 11). Port A's eight pins are inputs with the expander's
 * pull-ups, each a button to ground; port B's are outputs, each an LED that shows its button
 * pressed. The program enables interrupt on change for port A (INTA active low, push-pull), and
 * the falling-edge detector of GPIO 17 latches INTA's assertion. When it has, the program reads
 * INTFA (which pins changed) and INTCAPA (the port when they did: the read clears the interrupt)
 * in one sequential read, prints the change and updates the LEDs. It ends after EVENTS changes,
 * or after 2 s without one.
 *
 * Under the simulator, with the expander part in the box and a pin script that presses buttons:
 *
 *   sorvel-sim --i2c 0x20=mcp23017:inta=17 --pins mcp23017.pins ./mcp23017
 *
 * Needs root on a board. Exit status 0 after EVENTS changes, 1 otherwise. */

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "sorvel.h"

#define EXPANDER 0x20
#define INTA_PIN 17

static int write_regs(const uint8_t* bytes, uint32_t len) {
    return sorvel_i2c_write((const char*)bytes, len) == SORVEL_I2C_REASON_OK;
}

static int read_regs(uint8_t reg, uint8_t* buf, uint32_t len) {
    const char pointer = (char)reg;
    return sorvel_i2c_read_register_rs(&pointer, (char*)buf, len) == SORVEL_I2C_REASON_OK;
}

int main(int argc, char** argv) {
    unsigned long events = 4;
    if (argc > 1) {
        char* end = NULL;
        events = strtoul(argv[1], &end, 10);
        if (end == argv[1] || *end != '\0') {
            fprintf(stderr, "usage: mcp23017 [EVENTS]\n");
            return 1;
        }
    }
    if (!sorvel_init()) return 1;
    if (!sorvel_i2c_begin()) {
        sorvel_close();
        return 1;
    }
    sorvel_i2c_setSlaveAddress(EXPANDER);
    sorvel_i2c_set_baudrate(400000);

    int ok = 0;
    /* IODIRA inputs, IODIRB outputs (sequential: one write from 0x00 on); LEDs off; pull-ups;
     * interrupt on change of every port A pin (INTCONA 0), IOCON 0: INTA active low, push-pull. */
    const uint8_t iodir[] = {0x00, 0xFF, 0x00};
    const uint8_t olatb[] = {0x15, 0x00};
    const uint8_t gppua[] = {0x0C, 0xFF};
    const uint8_t inta[] = {0x04, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    uint8_t port = 0;
    if (!write_regs(iodir, sizeof iodir) || !write_regs(olatb, sizeof olatb) ||
        !write_regs(gppua, sizeof gppua) || !write_regs(inta, sizeof inta) || !read_regs(0x12, &port, 1)) {
        fprintf(stderr, "mcp23017: no expander at 0x%02X\n", EXPANDER);
        goto out;
    }
    sorvel_gpio_fsel(INTA_PIN, SORVEL_GPIO_FSEL_INPT);
    sorvel_gpio_fen(INTA_PIN);
    sorvel_gpio_set_eds(INTA_PIN);
    printf("mcp23017: port A 0x%02x, waiting for %lu changes\n", port, events);
    fflush(stdout);

    unsigned long seen = 0;
    unsigned idle_ms = 0;
    while (seen < events) {
        if (!sorvel_gpio_eds(INTA_PIN)) {
            if (++idle_ms > 2000) {
                fprintf(stderr, "mcp23017: no interrupt for 2 s\n");
                goto out;
            }
            sorvel_delay(1);
            continue;
        }
        idle_ms = 0;
        sorvel_gpio_set_eds(INTA_PIN);
        uint8_t f[3]; /* INTFA, INTFB, INTCAPA */
        if (!read_regs(0x0E, f, sizeof f)) goto out;
        for (unsigned pin = 0; pin < 8; ++pin) {
            if ((f[0] >> pin & 1u) == 0) continue;
            printf("mcp23017: GPA%u %s (port A 0x%02x)\n", pin,
                   (f[2] >> pin & 1u) != 0 ? "released" : "pressed", f[2]);
            ++seen;
        }
        fflush(stdout);
        const uint8_t leds[] = {0x15, (uint8_t)~f[2]};
        if (!write_regs(leds, sizeof leds)) goto out;
    }
    ok = 1;
out:
    sorvel_i2c_end();
    sorvel_close();
    return ok ? 0 : 1;
}
