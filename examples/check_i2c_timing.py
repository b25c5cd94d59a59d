#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks an I2C bus in a value change dump against the I2C standard-mode timing minima.

    check_i2c_timing.py DUMP SDA SCL

SDA and SCL are the dump's variable names (gpio2, gpio3). A protocol decoder accepts conditions of
any length; a strict device on a board does not, so this checks what the decoder leaves out:
- no line changes twice at one instant (a zero-width glitch);
- START hold time (SDA falling to SCL falling) at least 4.0 us, repeated START setup time (SCL
  rising to SDA falling) at least 4.7 us;
- STOP setup time (SCL rising to SDA rising) at least 4.0 us, bus free time (STOP to the next
  START) at least 4.7 us;
- SCL low at least 4.7 us and high at least 4.0 us within a transfer.
Prints one line per violation (the first ten) and exits 1 if there is any.
"""
import sys

T_HD_STA = 4000
T_SU_STA = 4700
T_SU_STO = 4000
T_BUF = 4700
T_LOW = 4700
T_HIGH = 4000

UNITS = {"s": 10**9, "ms": 10**6, "us": 10**3, "ns": 1}


def read_dump(path, names):
    """The changes of the named variables: a list of (time in ns, name, level)."""
    ids, changes, scale, t = {}, [], 1, 0
    with open(path, encoding="ascii") as f:
        words = f.read().split()
    i = 0
    while i < len(words):
        w = words[i]
        if w == "$timescale":
            given = words[i + 1]
            if given == "$end" or not given[0].isdigit():
                raise SystemExit(f"{path}: a timescale this check does not read")
            digits = "".join(c for c in given if c.isdigit())
            unit = given[len(digits):] or words[i + 2]
            scale = int(digits) * UNITS[unit]
            i = words.index("$end", i) + 1
            continue
        if w == "$var":
            end = words.index("$end", i)
            if words[i + 4] in names:
                ids[words[i + 3]] = words[i + 4]
            i = end + 1
            continue
        if w.startswith("#"):
            t = int(w[1:]) * scale
        elif len(w) >= 2 and w[0] in "01xz" and w[1:] in ids:
            changes.append((t, ids[w[1:]], None if w[0] in "xz" else w[0] == "1"))
        i += 1
    missing = set(names) - set(ids.values())
    if missing:
        raise SystemExit(f"{path}: no variable {', '.join(sorted(missing))}")
    return changes


def check(changes, sda, scl):
    errors = []
    level = {sda: None, scl: None}  # unknown until the dump first gives a level
    last = {sda: None, scl: None}  # time of each line's last change
    seen_at = {}
    in_transfer = False
    start_at = None  # SDA fall of the START whose hold time is open
    stop_at = None  # SDA rise of the last STOP
    for t, name, v in changes:
        if v is None or level[name] is None:  # the dump's initial values
            level[name] = v
            continue
        if seen_at.get(name) == t:
            errors.append(f"{name} changes twice at {t} ns (a zero-width glitch)")
        seen_at[name] = t
        if v == level[name]:
            continue
        if name == sda and level[scl]:
            if not v:  # START or repeated START
                if in_transfer and last[scl] is not None and t - last[scl] < T_SU_STA:
                    errors.append(f"repeated START at {t} ns: setup time {t - last[scl]} ns, under {T_SU_STA}")
                if not in_transfer and stop_at is not None and t - stop_at < T_BUF:
                    errors.append(f"START at {t} ns: bus free for {t - stop_at} ns after the STOP, under {T_BUF}")
                start_at = t
                in_transfer = True
            else:  # STOP
                if last[scl] is not None and t - last[scl] < T_SU_STO:
                    errors.append(f"STOP at {t} ns: setup time {t - last[scl]} ns, under {T_SU_STO}")
                stop_at = t
                in_transfer = False
        elif name == scl:
            if not v and start_at is not None:
                if t - start_at < T_HD_STA:
                    errors.append(f"START at {start_at} ns: hold time {t - start_at} ns, under {T_HD_STA}")
                start_at = None
            if in_transfer and last[scl] is not None:
                held = t - last[scl]
                if not v and held < T_HIGH:
                    errors.append(f"SCL high for {held} ns at {last[scl]} ns, under {T_HIGH}")
                if v and held < T_LOW:
                    errors.append(f"SCL low for {held} ns at {last[scl]} ns, under {T_LOW}")
        level[name] = v
        last[name] = t
    return errors


def main():
    if len(sys.argv) != 4:
        raise SystemExit("usage: check_i2c_timing.py DUMP SDA SCL")
    path, sda, scl = sys.argv[1:]
    changes = read_dump(path, {sda, scl})
    errors = check(changes, sda, scl)
    for e in errors[:10]:
        print(e)
    if errors:
        print(f"{len(errors)} violations of the standard-mode minima in {path}")
        return 1
    print(f"{path}: {len(changes)} changes of {sda}/{scl}, every START, STOP and clock phase within the minima")
    return 0


if __name__ == "__main__":
    sys.exit(main())
