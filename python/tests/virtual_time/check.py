# SPDX-License-Identifier: MIT
"""Runs blink_and_press.py under the runner in virtual time (no --real-time) three times: every run
must give the same value change dump, with the blinking LED's edges 100 ms apart, the press seen at
its scripted time and the lamp lit for 250 ms after the worker's 200 ms sleep.

    check.py RUNNER PYTHON [RUNNER OPTIONS...]"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def changes(dump):
    """The dump's changes after its definitions, as (time in ns, value and signal)."""
    body = dump.split("$enddefinitions $end", 1)[1]
    t, out = 0, []
    for line in body.split():
        if line.startswith("#"):
            t = int(line[1:]) * 1000  # the dump's unit is 1 us
        elif line[0] in "01" and len(line) == 2:
            out.append((t, line))
    return out


def main():
    runner, python, options = sys.argv[1], sys.argv[2], sys.argv[3:]
    env = dict(os.environ, GPIOZERO_PIN_FACTORY="sorvel")
    dumps = []
    with tempfile.TemporaryDirectory() as tmp:
        for run in range(3):
            vcd = os.path.join(tmp, "run%d.vcd" % run)
            p = subprocess.run([runner, *options, "--pins", os.path.join(HERE, "press.pins"), "--vcd", vcd,
                                "--vcd-pins", "17=blinker,22=button,27=lamp", python,
                                os.path.join(HERE, "blink_and_press.py")],
                               env=env, capture_output=True, text=True, timeout=60)
            if p.returncode != 0 or p.stdout != "pressed after 1.050 s, done after 1.500 s\n":
                sys.exit("run %d: status %d, output %r, errors:\n%s" % (run, p.returncode, p.stdout, p.stderr))
            with open(vcd) as f:
                dumps.append(f.read())
    if dumps[1] != dumps[0] or dumps[2] != dumps[0]:
        sys.exit("the dumps of three runs differ:\n" + "\n----\n".join(dumps))
    seen = changes(dumps[0])
    blinker = [(t, v[0]) for t, v in seen if v[1] == "!" and t > 0]
    # 100 ms apart from the first (within 10 us: the register accesses' cost), off at the press.
    first = blinker[0][0] if blinker else 0
    expected = [(first + 100000000 * i, "1" if i % 2 == 0 else "0") for i in range(11)] + [(1050000000, "0")]
    if len(blinker) != len(expected) or first > 1000000 or any(
            v != e or not e_t <= t < e_t + 10000 for (t, v), (e_t, e) in zip(blinker, expected)):
        sys.exit("blinker's edges %r, expected about %r" % (blinker, expected))
    lamp = [(t, v[0]) for t, v in seen if v[1] == "#" and t > 0]
    if lamp != [(1250000000, "1"), (1500000000, "0")]:
        sys.exit("lamp's edges %r, expected 1.25 s on and 1.5 s off" % lamp)
    print("three runs, one dump: %d changes" % len(seen))


if __name__ == "__main__":
    main()
