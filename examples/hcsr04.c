/* SPDX-License-Identifier: MIT */
/* hcsr04: distance readings of an HC-SR04 ultrasonic ranger.
 *
 * Usage: hcsr04 [READINGS]   (default 3)
 *
 * The module's TRIG is on GPIO 23 (header pin 16), its ECHO on GPIO 24 (pin 18) through a divider
 * (the module's 5 V echo is too much for the pin). Each reading sends a 12 us pulse on TRIG (the module needs
 * 10), waits for ECHO to rise, and times how long it stays high with the system timer: 58 us per cm, there
 * and back. ECHO is polled with 2 us sleeps, which keeps the reading to about 0.05 cm. A reading
 * that sees no echo within 50 ms says "no echo"; the module's own 38 ms pulse, when nothing is
 * within its 4 m, says "nothing in range". Readings are
 * 60 ms apart, the measurement cycle the module's datasheet asks for.
 *
 * Under the simulator, with the ranger part in the box:
 *
 *   sorvel-sim --part hc-sr04:trig=23,echo=24,distance=42.5 ./hcsr04
 *
 * Needs root on a board. Exit status 0 when every reading saw an echo, 1 otherwise. */

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "sorvel.h"

#define TRIG_PIN 23
#define ECHO_PIN 24
#define TIMEOUT_US 50000u
/* The module wants at least 10 us. A delay counted on the system timer's microsecond ticks can
 * end up to a tick early (it starts part way into one), so ask for 12. */
#define TRIGGER_US 12
/* An echo longer than 4 m takes (23.2 ms) is the module's own timeout (38 ms): nothing in range. */
#define NOTHING_US 30000u

/* Waits until ECHO reads `level`; the system timer's count then, or 0 on a timeout. */
static uint64_t wait_echo(uint8_t level, uint64_t since) {
    for (;;) {
        const uint64_t now = sorvel_st_read();
        if (sorvel_gpio_lev(ECHO_PIN) == level) return now;
        if (now - since > TIMEOUT_US) return 0;
        sorvel_delayMicroseconds(2);
    }
}

int main(int argc, char** argv) {
    unsigned long readings = 3;
    if (argc > 1) {
        char* end = NULL;
        readings = strtoul(argv[1], &end, 10);
        if (end == argv[1] || *end != '\0') {
            fprintf(stderr, "usage: hcsr04 [READINGS]\n");
            return 1;
        }
    }
    if (!sorvel_init()) return 1;
    sorvel_gpio_fsel(TRIG_PIN, SORVEL_GPIO_FSEL_OUTP);
    sorvel_gpio_clr(TRIG_PIN);
    sorvel_gpio_fsel(ECHO_PIN, SORVEL_GPIO_FSEL_INPT);
    sorvel_delay(60);

    int ok = 1;
    for (unsigned long i = 0; i < readings; ++i) {
        sorvel_gpio_set(TRIG_PIN);
        sorvel_delayMicroseconds(TRIGGER_US);
        sorvel_gpio_clr(TRIG_PIN);
        const uint64_t fell = sorvel_st_read();
        const uint64_t rose = wait_echo(1, fell);
        const uint64_t ended = rose != 0 ? wait_echo(0, rose) : 0;
        if (rose == 0 || ended == 0) {
            printf("hcsr04: reading %lu: no echo\n", i + 1);
            ok = 0;
        } else if (ended - rose > NOTHING_US) {
            printf("hcsr04: reading %lu: nothing in range\n", i + 1);
        } else {
            printf("hcsr04: reading %lu: %.1f cm\n", i + 1, (double)(ended - rose) / 58.0);
        }
        fflush(stdout);
        sorvel_delay(60);
    }
    sorvel_close();
    return ok ? 0 : 1;
}
