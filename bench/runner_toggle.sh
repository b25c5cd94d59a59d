#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# GPIO toggles per second of a plain program (runner-toggle) under the simulator's runner: with the
# fast path (the default) and with --no-patch, and the ratio of the two.
#
#   bench/runner_toggle.sh [BUILD_DIR] [N]      (defaults: build, 10000000; a tenth of N trapped)
set -euo pipefail
build=${1:-build}
n=${2:-10000000}
sim="$build/sim/sorvel-sim"
prog="$build/bench/runner-toggle"
for f in "$sim" "$prog"; do
    [ -x "$f" ] || { echo "runner_toggle.sh: $f is not built" >&2; exit 2; }
done
rate() { sed -n 's/.*: \([0-9]*\) toggles\/s$/\1/p'; }
patched=$("$sim" "$prog" "$n")
trapped=$("$sim" --no-patch "$prog" $((n / 10)))
echo "patched:     $patched"
echo "--no-patch:  $trapped"
p=$(rate <<<"$patched")
t=$(rate <<<"$trapped")
awk -v p="$p" -v t="$t" 'BEGIN { printf "patched / trapped: %.1fx\n", p / t }'
