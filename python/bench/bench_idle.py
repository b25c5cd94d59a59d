# SPDX-License-Identifier: MIT
"""Idle CPU of a gpiozero program with one Button and a when_pressed handler, nothing pressed:
SorvelFactory taking its edges from the kernel's GPIO character device, SorvelFactory polling the
levels (as where there is no chip), and gpiozero's MockFactory (no hardware: the floor), each in its
own interpreter under the same runner, in the same run. Prints each one's CPU time over the idle
period as a share of one core, and its ratio to MockFactory's.

    python3 python/bench/bench_idle.py --runner build/sim/sorvel-sim [--seconds 5]

(The build's `bench/bench-idle` runs it; PYTHONPATH must reach the built sorvel package.)
"""

import argparse
import os
import subprocess
import sys

CHILD = """
import os, sys, time
from gpiozero import Button, Device
kind = sys.argv[1]
if kind == "mock":
    from gpiozero.pins.mock import MockFactory
    Device.pin_factory = MockFactory()
else:
    from sorvel.gpiozero import SorvelFactory
    f = SorvelFactory()
    if kind == "poll":
        f._kernel = False  # as where there is no chip: the polling thread
    Device.pin_factory = f
b = Button(17)
b.when_pressed = lambda: None
if kind == "kernel":
    assert f._kernel, "the kernel's edges are not in use"
time.sleep(0.2)  # settle
c0, t0 = time.process_time(), time.monotonic()
time.sleep(float(sys.argv[2]))
c1, t1 = time.process_time(), time.monotonic()
print("%.6f %.6f" % (c1 - c0, t1 - t0))
b.close()
Device.pin_factory.close()
"""


def measure(runner, kind, seconds):
    cmd = [runner, "--real-time", sys.executable, "-c", CHILD, kind, str(seconds)]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=seconds * 10 + 60)
    if r.returncode != 0:
        raise SystemExit("bench_idle: %s failed:\n%s" % (kind, r.stderr))
    cpu, wall = (float(x) for x in r.stdout.split()[-2:])
    return cpu, wall


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--runner", required=True, help="the simulator runner, sorvel-sim")
    ap.add_argument("--seconds", type=float, default=5.0)
    a = ap.parse_args()
    rows = [(kind, *measure(a.runner, kind, a.seconds)) for kind in ("mock", "kernel", "poll")]
    floor = max(rows[0][1] / rows[0][2], 1e-9)
    print("idle CPU of one Button over %.1f s (share of one core), under %s" % (a.seconds, os.path.basename(a.runner)))
    print("%-28s %10s %10s" % ("factory", "CPU %", "x Mock"))
    names = {"mock": "MockFactory", "kernel": "SorvelFactory (kernel edges)", "poll": "SorvelFactory (1 ms poll)"}
    for kind, cpu, wall in rows:
        share = cpu / wall
        print("%-28s %10.3f %10.1f" % (names[kind], 100 * share, share / floor))


if __name__ == "__main__":
    main()
