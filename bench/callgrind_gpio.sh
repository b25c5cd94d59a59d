#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Instructions per call of sorvel_gpio_set, sorvel_gpio_write, sorvel_gpio_lev and sorvel_gpio_fsel
# outside debug mode, counted by callgrind on callgrind-gpio-driver (each called N times with the
# GPIO block pointer on an anonymous page). Use an optimised build (Release or RelWithDebInfo).
#
#   bench/callgrind_gpio.sh [BUILD_DIR] [N]      (defaults: build, 100000)
#
# Prints, per operation, the instructions executed inside it (inclusive: anything it calls counts
# too) divided by the calls made to it; the caller's argument set-up and the call instruction are
# the caller's, the return is the function's. Then the operations' machine code as built.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/callgrind_common.sh"

callgrind_per_call callgrind_gpio.sh callgrind-gpio-driver inclusive operation 20 "Machine code" \
    "${1:-build}" "${2:-100000}" \
    sorvel_gpio_set sorvel_gpio_write sorvel_gpio_lev sorvel_gpio_fsel \
    ref_gpio_set ref_gpio_write ref_gpio_lev ref_gpio_fsel
