/* SPDX-License-Identifier: MIT */
/* Hand-written versions of the library's hot operations: the floor that callgrind.sh and
 * callgrind_gpio.sh measure the library against. Each makes the same accesses as the library's
 * function (the same flag test, the same doubled or single loads and stores) and nothing else,
 * written as directly as C allows. */
#ifndef SORVEL_BENCH_REFERENCE_OPS_H
#define SORVEL_BENCH_REFERENCE_OPS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

extern unsigned char ref_debug;     /* the reference's debug flag (0: access the registers) */
extern volatile uint32_t* ref_gpio; /* the reference's GPIO block pointer */

uint32_t ref_peri_read(volatile uint32_t* paddr);
uint32_t ref_peri_read_nb(volatile uint32_t* paddr);
void ref_peri_write(volatile uint32_t* paddr, uint32_t value);
void ref_peri_write_nb(volatile uint32_t* paddr, uint32_t value);
void ref_peri_set_bits(volatile uint32_t* paddr, uint32_t value, uint32_t mask);

void ref_gpio_set(uint8_t pin);
void ref_gpio_write(uint8_t pin, uint8_t on);
uint8_t ref_gpio_lev(uint8_t pin);
void ref_gpio_fsel(uint8_t pin, uint8_t mode);

#ifdef __cplusplus
}
#endif

#endif
