// SPDX-License-Identifier: MIT
// Register access forms, compiled once per optimisation level (and once as PIC in a shared
// object) so that the trap is checked against the instructions g++ really emits for each.
#pragma once

#include <cstddef>
#include <cstdint>

// clang-format off
#define SORVEL_SIM_DECLARE_FORMS(ns)                                                                     \
    namespace ns {                                                                                       \
    std::uint32_t load(const volatile std::uint32_t* p);                                                 \
    std::uint32_t load_at(const volatile std::uint32_t* p, std::size_t i);                               \
    std::uint32_t load_twice(const volatile std::uint32_t* p);                                           \
    void store(volatile std::uint32_t* p, std::uint32_t v);                                              \
    void store_at(volatile std::uint32_t* p, std::size_t i, std::uint32_t v);                            \
    void store_const(volatile std::uint32_t* p);                                                         \
    void store_const_far(volatile std::uint32_t* p);                                                     \
    void set_bits(volatile std::uint32_t* p, std::uint32_t value, std::uint32_t mask);                   \
    unsigned poll(const volatile std::uint32_t* p, std::uint32_t mask);                                  \
    void store_many(volatile std::uint32_t* p, std::uint32_t a, std::uint32_t b, std::uint32_t c,        \
                    std::uint32_t d, std::uint32_t e, std::uint32_t f, std::uint32_t g, std::uint32_t h); \
    std::uint64_t load_keeps_upper(const volatile std::uint32_t* p, std::uint64_t x);                    \
    std::uint8_t load8(const volatile std::uint32_t* p);                                                 \
    std::uint16_t load16(const volatile std::uint32_t* p);                                               \
    std::uint64_t load64(const volatile std::uint32_t* p);                                               \
    void store8(volatile std::uint32_t* p, std::uint8_t v);                                              \
    void store16(volatile std::uint32_t* p, std::uint16_t v);                                            \
    void store64(volatile std::uint32_t* p, std::uint64_t v);                                            \
    void store8_const(volatile std::uint32_t* p);                                                        \
    std::uint32_t load_unaligned(const volatile std::uint32_t* p);                                       \
    void store_unaligned(volatile std::uint32_t* p, std::uint32_t v);                                    \
    }

// clang-format on

SORVEL_SIM_DECLARE_FORMS(forms_o0)
SORVEL_SIM_DECLARE_FORMS(forms_o2)
SORVEL_SIM_DECLARE_FORMS(forms_o3)
SORVEL_SIM_DECLARE_FORMS(forms_pic)
