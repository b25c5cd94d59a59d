#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Instructions per call of each register access primitive, outside debug mode, counted by
# callgrind on callgrind-driver (each primitive called N times on an anonymous page).
#
#   bench/callgrind.sh [BUILD_DIR] [N]      (defaults: build, 100000)
#
# Prints, per primitive, the instructions executed inside it divided by the calls made to it
# (the caller's argument set-up and the call instruction itself are the caller's), then the
# primitives' machine code as the build compiled it.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/callgrind_common.sh"

callgrind_per_call callgrind.sh callgrind-driver self primitive 22 "Machine code of the primitives" \
    "${1:-build}" "${2:-100000}" \
    sorvel_peri_read sorvel_peri_read_nb sorvel_peri_write sorvel_peri_write_nb sorvel_peri_set_bits \
    ref_peri_read ref_peri_read_nb ref_peri_write ref_peri_write_nb ref_peri_set_bits
