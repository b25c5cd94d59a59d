#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# One-byte SPI transfers at the power-on divider (65536: 2.1 ms of virtual time a byte) under the
# simulator's runner: host time a byte with the fast path and with --no-patch, and the status reads
# the library's DONE poll makes a byte (from the bus log) before time reaches the end of the byte.
#
#   bench/runner_spi_poll.sh [BUILD_DIR] [N]      (defaults: build, 2000; a tenth of N trapped)
set -euo pipefail
build=${1:-build}
n=${2:-2000}
sim="$build/sim/sorvel-sim"
prog="$build/bench/runner-spi-poll"
for f in "$sim" "$prog"; do
    [ -x "$f" ] || { echo "runner_spi_poll.sh: $f is not built" >&2; exit 2; }
done
log=$(mktemp)
trap 'rm -f "$log"' EXIT
per_byte() { sed -n 's/.*, \([0-9.]*\) us a byte.*/\1/p'; }
patched=$("$sim" "$prog" "$n")
trapped=$("$sim" --no-patch "$prog" $((n / 10)))
"$sim" --bus-log="$log" "$prog" 10 >/dev/null
reads=$(grep -c 'spi0 +0x000 CS         R' "$log")
echo "patched:     $patched"
echo "--no-patch:  $trapped"
awk -v r="$reads" 'BEGIN { printf "CS reads a byte: %.0f\n", r / 10 }'
p=$(per_byte <<<"$patched")
t=$(per_byte <<<"$trapped")
awk -v p="$p" -v t="$t" 'BEGIN { printf "trapped / patched host time a byte: %.1fx\n", t / p }'
