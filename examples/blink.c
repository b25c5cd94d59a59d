/* SPDX-License-Identifier: MIT */
/* blink: drive GPIO 17 (header P1 pin 11) as a square wave.
 *
 * Usage: blink [TOGGLES [HALF_PERIOD_MS]]   (defaults: 10 toggles, 250 ms)
 *
 * The pin is made an output, then switched TOGGLES times, high first, holding each level for
 * HALF_PERIOD_MS; so 10 toggles are five periods of 2 x 250 ms. Each hold is a
 * sorvel_delayMicroseconds, which sleeps most of the time and busy-waits the last 200 us on the
 * system timer, so the edges stay a half period apart however long the sleep overshoots. The pin
 * is left low and an output.
 *
 * Wire an LED with a series resistor (330 ohm or so) from pin 11 to ground (pin 9). Needs root on
 * a board (it maps the peripherals from /dev/mem). Exit status 0, or 1 if sorvel_init fails or
 * an argument is not a number. */

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "sorvel.h"

#define LED_PIN RPI_GPIO_P1_11 /* GPIO 17 */

static int parse_count(const char* text, unsigned long* out) {
    char* end = NULL;
    *out = strtoul(text, &end, 10);
    return end != text && *end == '\0';
}

int main(int argc, char** argv) {
    unsigned long toggles = 10;
    unsigned long half_ms = 250;
    if ((argc > 1 && !parse_count(argv[1], &toggles)) || (argc > 2 && !parse_count(argv[2], &half_ms))) {
        fprintf(stderr, "usage: blink [TOGGLES [HALF_PERIOD_MS]]\n");
        return 1;
    }
    if (!sorvel_init()) return 1; /* sorvel_init has said why */

    /* An output drives whatever its latch holds: clear the latch first so the pin starts low. */
    sorvel_gpio_clr(LED_PIN);
    sorvel_gpio_fsel(LED_PIN, SORVEL_GPIO_FSEL_OUTP);
    printf("blink: GPIO %d, %lu toggles, %lu ms per level\n", LED_PIN, toggles, half_ms);

    uint8_t level = 0;
    for (unsigned long i = 0; i < toggles; ++i) {
        level = !level;
        sorvel_gpio_write(LED_PIN, level);
        printf("blink: %lu %s\n", i + 1, level ? "high" : "low");
        fflush(stdout); /* one line per edge, also when piped */
        sorvel_delayMicroseconds((uint64_t)half_ms * 1000u);
    }
    sorvel_gpio_clr(LED_PIN);

    sorvel_close();
    return 0;
}
