/* SPDX-License-Identifier: MIT */
/* The fade of pwm_fade.c: its clock, period and the data of each step, shared with the program
 * that checks a recording of the pin (check_pwm_fade.cpp). */
#ifndef PWM_FADE_H
#define PWM_FADE_H

#include <stdint.h>

#define FADE_PIN 18 /* GPIO 18 = header pin 12; PWM channel 0 in alternate function 5 */
#define FADE_CHANNEL 0
#define FADE_DIVISOR 16 /* 19.2 MHz oscillator / 16: a 1.2 MHz PWM clock */
#define FADE_RANGE 1024 /* ticks per period: 853 us, 1.17 kHz, well above visible flicker */
#define FADE_STEPS 32   /* 16 steps up to full brightness, 16 down to dark */
#define FADE_HOLD_MS 20 /* time each brightness is held */
#define FADE_OSCILLATOR_HZ 19200000u

/* Data (high ticks per period) of step i: 64, 128, ..., 1024, then 960, ..., 64, 0. */
static inline uint32_t fade_data(unsigned i) {
    const unsigned half = FADE_STEPS / 2;
    return (i < half ? i + 1 : FADE_STEPS - 1 - i) * (FADE_RANGE / half);
}

#endif /* PWM_FADE_H */
