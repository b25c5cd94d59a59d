#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# GPIO toggles per second of a plain program (runner-toggle) under the simulator's runner: with the
# fast path (the default) and with --no-patch, and the ratio of the two; then, where QEMU and the
# board's cross compiler are installed, the same program on QEMU's emulated raspi0
# (bench/qemu_toggle.sh) and the ratio of the fast path to it. All in one run on one machine,
# whose CPU model is printed first.
#
#   bench/runner_toggle.sh [BUILD_DIR] [N]      (defaults: build, 10000000; a tenth of N trapped
#                                                and a fifth on QEMU)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=${1:-build}
n=${2:-10000000}
sim="$build/sim/sorvel-sim"
prog="$build/bench/runner-toggle"
for f in "$sim" "$prog"; do
    [ -x "$f" ] || { echo "runner_toggle.sh: $f is not built" >&2; exit 2; }
done
rate() { sed -n 's/.*: \([0-9]*\) toggles\/s.*$/\1/p'; }
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
echo "CPU:         ${cpu:-unknown}"
patched=$("$sim" "$prog" "$n")
trapped=$("$sim" --no-patch "$prog" $((n / 10)))
echo "patched:     $patched"
echo "--no-patch:  $trapped"
p=$(rate <<<"$patched")
t=$(rate <<<"$trapped")
awk -v p="$p" -v t="$t" 'BEGIN { printf "patched / trapped: %.1fx\n", p / t }'
set +e
qemu=$("$here/qemu_toggle.sh" "$build" $((n / 5)) 2>"$build/qemu_toggle.err")
status=$?
set -e
if [ $status -eq 0 ]; then
    echo "QEMU raspi0: $qemu"
    q=$(rate <<<"$qemu")
    awk -v p="$p" -v q="$q" 'BEGIN { printf "patched / QEMU raspi0: %.2fx\n", p / q }'
elif [ $status -eq 3 ]; then
    echo "QEMU raspi0: skipped ($(sed 's/^qemu_toggle.sh: //' "$build/qemu_toggle.err" | tail -1))"
else
    cat "$build/qemu_toggle.err" >&2
    exit 1
fi
