#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Edge events through the simulated GPIO character device: N scripted edges on GPIO 17, 100 us
# apart, read by the tests' probe (uAPI v2, an epoll wait before each read) and by Debian's gpiomon
# (uAPI v1) when it is installed. Prints host time an event and events a second, against the
# runner's own start (the probe asked for no event) measured in the same run, and the virtual
# latency (the last event's stamp against the scripted time: 0 when every edge is read at its time).
#
#   bench/runner_gpio_events.sh [BUILD_DIR] [N]      (defaults: build, 20000)
set -euo pipefail
build=${1:-build}
n=${2:-20000}
sim="$build/sim/sorvel-sim"
probe="$build/sim/sim-gpiochip-probe"
for f in "$sim" "$probe"; do
    [ -x "$f" ] || { echo "runner_gpio_events.sh: $f is not built" >&2; exit 2; }
done
pins=$(mktemp)
trap 'rm -f "$pins"' EXIT
awk -v n="$n" 'BEGIN { for (i = 0; i < n; i++) printf "%dus 17 %d\n", 1000 + i * 100, 1 - i % 2 }' >"$pins"
last_ns=$(( (1000 + (n - 1) * 100) * 1000 ))
host() { local s e; s=$(date +%s%N); "$@" >/dev/null; e=$(date +%s%N); echo $(( e - s )); }
floor=$(host "$sim" --pins "$pins" "$probe" events 0)
report() {
    awk -v name="$1" -v t="$2" -v f="$floor" -v n="$n" 'BEGIN {
        d = t - f; if (d < 1) d = 1
        printf "%-10s %d events: %.1f ms host (start %.1f ms), %.2f us an event, %.0f events/s\n",
               name, n, t / 1e6, f / 1e6, d / 1e3 / n, n / (d / 1e9) }'
}
last=$("$sim" --pins "$pins" "$probe" events "$n" | tail -1)
report probe "$(host "$sim" --pins "$pins" "$probe" events "$n")"
echo "probe      last event: $last (scripted at $last_ns ns)"
if command -v gpiomon >/dev/null; then
    report gpiomon "$(host "$sim" --pins "$pins" gpiomon --num-events="$n" gpiochip0 17)"
fi
lscpu | sed -n 's/^Model name: *//p'
