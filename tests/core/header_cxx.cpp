// SPDX-License-Identifier: MIT
// sorvel.h compiled as C++20 with every warning an error (see tests/CMakeLists.txt): the header
// must be valid C++, and every name must have C linkage, which the redeclarations below check (a
// redeclaration with C linkage of a name the header gave C++ linkage does not compile).
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "sorvel.h"

extern "C" {
int sorvel_init(void);
int sorvel_close(void);
void* malloc_aligned(size_t size);
void sorvel_set_debug(uint8_t d);
uint32_t sorvel_peri_read(volatile uint32_t* paddr);
uint32_t sorvel_peri_read_nb(volatile uint32_t* paddr);
void sorvel_peri_write(volatile uint32_t* paddr, uint32_t value);
void sorvel_peri_write_nb(volatile uint32_t* paddr, uint32_t value);
void sorvel_peri_set_bits(volatile uint32_t* paddr, uint32_t value, uint32_t mask);
extern volatile uint32_t* sorvel_gpio;
extern volatile uint32_t* sorvel_st;
}

static_assert(std::is_same_v<decltype(sorvel_gpio), volatile uint32_t*>);
static_assert(SORVEL_BLOCK_SIZE == 4096);

int main() { return sorvel_close() == 1 ? 0 : 1; }  // debug off, nothing mapped: releases nothing
