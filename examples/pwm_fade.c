/* SPDX-License-Identifier: MIT */
/* pwm_fade: an LED on GPIO 18 that fades up and down again, driven by PWM channel 0.
 *
 * Connect an LED with a series resistor (330 ohm or so) from header pin 12 (GPIO 18) to ground.
 * The pin is handed to the PWM in alternate function 5; the PWM clock is the 19.2 MHz oscillator
 * divided by FADE_DIVISOR. In mark-space mode a period is FADE_RANGE clock ticks of which the
 * first `data` are high, so the brightness follows data / FADE_RANGE. The program steps the data
 * up to FADE_RANGE and back down to 0, holding each step FADE_HOLD_MS, then switches the channel
 * off (the pin goes low).
 *
 * Needs root on a board (it maps the peripherals from /dev/mem). Setting the clock takes a little
 * over 110 ms; the fade itself FADE_STEPS * FADE_HOLD_MS. Exit status 0, or 1 if the library
 * could not start. */

#include "pwm_fade.h"

#include <stdio.h>

#include "sorvel.h"

int main(void) {
    if (!sorvel_init()) {
        return 1;
    }
    sorvel_gpio_fsel(FADE_PIN, SORVEL_GPIO_FSEL_ALT5);
    sorvel_pwm_set_clock(FADE_DIVISOR);
    sorvel_pwm_set_range(FADE_CHANNEL, FADE_RANGE);
    sorvel_pwm_set_data(FADE_CHANNEL, fade_data(0));
    sorvel_pwm_set_mode(FADE_CHANNEL, 1, 1); /* mark-space, enabled: the fade starts here */

    for (unsigned i = 0; i < FADE_STEPS; ++i) {
        sorvel_pwm_set_data(FADE_CHANNEL, fade_data(i));
        sorvel_delay(FADE_HOLD_MS);
    }

    sorvel_pwm_set_mode(FADE_CHANNEL, 1, 0);
    printf("pwm_fade: %u steps of %u ms on GPIO %u\n", (unsigned)FADE_STEPS, (unsigned)FADE_HOLD_MS,
           (unsigned)FADE_PIN);
    sorvel_close();
    return 0;
}
