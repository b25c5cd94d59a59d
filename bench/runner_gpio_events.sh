#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Edge events through the simulated GPIO character device: N scripted edges on GPIO 17, 100 us
# apart, read by the tests' probe (uAPI v2, an epoll wait before each read) and by Debian's gpiomon
# (uAPI v1) when it is installed. Prints host time an event and events a second, against the
# runner's own start (the probe asked for no event) measured in the same run, and the virtual
# latency (the last event's stamp against the scripted time: 0 when every edge is read at its time).
# Then the host latency under --real-time: M edges 1 ms apart, each event stamped with the realtime
# clock, which there follows the host's; the probe reads the host's clock after each read, so the
# difference is the time from the scripted edge to the program's read (min, median, 99th
# percentile, max).
#
#   bench/runner_gpio_events.sh [BUILD_DIR] [N] [M]      (defaults: build, 20000, 1000)
set -euo pipefail
build=${1:-build}
n=${2:-20000}
m=${3:-1000}
sim="$build/sim/sorvel-sim"
probe="$build/sim/sim-gpiochip-probe"
for f in "$sim" "$probe"; do
    [ -x "$f" ] || { echo "runner_gpio_events.sh: $f is not built" >&2; exit 2; }
done
pins=$(mktemp)
rt_pins=$(mktemp)
trap 'rm -f "$pins" "$rt_pins"' EXIT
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
awk -v m="$m" 'BEGIN { for (i = 0; i < m; i++) printf "%dus 17 %d\n", 1000 + i * 1000, 1 - i % 2 }' >"$rt_pins"
"$sim" --real-time --pins "$rt_pins" "$probe" latency "$m" | awk '{
    printf "real time  %d edges 1 ms apart, scripted edge to the read: min %.1f us, median %.1f us, 99%% %.1f us, max %.1f us\n",
           $1, $2 / 1e3, $3 / 1e3, $4 / 1e3, $5 / 1e3 }'
lscpu | sed -n 's/^Model name: *//p'
