# SPDX-License-Identifier: MIT
"""Cost of a call from Python into sorvel: the extension module against ctypes on libsorvel.so,
measured in the same run, each beside its floor.

Run under the simulator (the build's `bench/bench-python` does):
    sorvel-sim --real-time /usr/bin/python3 python/bench/bench_python.py --library build/libsorvel.so

1. Raw call: a library function that makes no register access (sorvel_spi_setBitOrder), so the
   figure is the Python-to-C call alone; floor: the loop with no call.
2. LED.on() through gpiozero, on SorvelFactory with the extension and with a ctypes backend;
   floor: gpiozero's MockFactory (the same LED.on() with no hardware behind the pin). Twice: with
   the library in debug mode (each register access prints a trace line, sent to /dev/null: no
   trap, close to the board's direct register write) and against the simulated SoC (each register
   access goes through the simulator's fast path, a patched instruction calling the bus: about
   30 ns, a few microseconds with --no-patch, where the trap dominates).
"""

import argparse
import ctypes
import os
import sys
import time

import sorvel
from sorvel import _sorvel


def per_call_ns(fn, n, repeats):
    """Best of `repeats` runs of fn(n) (a loop of n iterations), in ns per iteration."""
    best = None
    for _ in range(repeats):
        t0 = time.perf_counter_ns()
        fn(n)
        dt = (time.perf_counter_ns() - t0) / n
        best = dt if best is None else min(best, dt)
    return best


class CtypesLib:
    """The functions SorvelFactory calls for an LED, as ctypes calls into libsorvel.so."""

    def __init__(self, path):
        lib = ctypes.CDLL(path)
        u8 = ctypes.c_uint8
        sig = {
            "set_debug": [u8], "init": [], "close": [], "gpio_fsel": [u8, u8], "gpio_write": [u8, u8],
            "gpio_set": [u8], "gpio_clr": [u8], "gpio_lev": [u8], "gpio_set_pud": [u8, u8],
            "spi_setBitOrder": [u8], "gpio_get_fsel": [u8], "st_read": [],
        }
        for name, args in sig.items():
            f = getattr(lib, "sorvel_" + name)
            f.argtypes = args
            setattr(self, name, f)
        lib.sorvel_gpio_lev.restype = u8
        lib.sorvel_gpio_get_fsel.restype = u8
        lib.sorvel_st_read.restype = ctypes.c_uint64
        lib.sorvel_init.restype = ctypes.c_int
        self._init = self.init
        self._open = False
        self.init = self._do_init
        self._close = self.close
        self.close = self._do_close
        self.board_revision = _sorvel.board_revision
        self.board = _sorvel.board
        self.oscillator_hz = _sorvel.oscillator_hz
        self.core_clock_hz = _sorvel.core_clock_hz

    def _do_init(self):
        if not self._init():
            raise OSError("sorvel_init failed")
        self._open = True

    def _do_close(self):
        self._close()
        self._open = False

    def initialised(self):
        return self._open


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--library", required=True, help="libsorvel.so of the same build")
    ap.add_argument("--quick", action="store_true", help="a few iterations only (a smoke run)")
    args = ap.parse_args()
    n_raw, n_led, n_sim, repeats = (200, 100, 20, 1) if args.quick else (2000000, 200000, 5000, 5)

    from gpiozero import LED
    from gpiozero.pins.mock import MockFactory

    from sorvel.gpiozero import SorvelFactory

    ct = CtypesLib(args.library)

    class CtypesFactory(SorvelFactory):
        lib = ct

    # ---- raw call ----
    ext_call = sorvel.spi_setBitOrder
    ct_call = ct.spi_setBitOrder

    def loop_floor(n):
        for _ in range(n):
            pass

    def loop_ext(n):
        for _ in range(n):
            ext_call(1)

    def loop_ct(n):
        for _ in range(n):
            ct_call(1)

    for lib in (_sorvel, ct):
        lib.set_debug(0 if sorvel.simulated() else 1)  # on a PC without the simulator: map nothing
        lib.init()
    floor = per_call_ns(loop_floor, n_raw, repeats)
    ext = per_call_ns(loop_ext, n_raw, repeats) - floor
    ctc = per_call_ns(loop_ct, n_raw, repeats) - floor
    for lib in (_sorvel, ct):
        lib.close()
        lib.set_debug(0)
    print("sorvel Python benchmark (%s, Python %s)" % (os.uname().machine, sys.version.split()[0]))
    print()
    print("raw call, sorvel_spi_setBitOrder(1) (no register access), ns per call above the bare loop (%.1f ns):" % floor)
    print("  %-28s %8.1f ns" % ("extension module", ext))
    print("  %-28s %8.1f ns" % ("ctypes, libsorvel.so", ctc))
    print("  ctypes / extension           %8.2f x" % (ctc / ext))
    print()

    # ---- LED.on() ----
    def led_cost(factory, n):
        led = LED(17, pin_factory=factory)
        on = led.on

        def loop(k):
            for _ in range(k):
                on()

        t = per_call_ns(loop, n, repeats)
        led.close()
        return t

    mock = MockFactory(revision="900032")
    mock_ns = led_cost(mock, n_led)
    mock.close()

    def run_both(n, debug):
        results = {}
        for name, cls, lib in (("extension module", SorvelFactory, _sorvel), ("ctypes, libsorvel.so", CtypesFactory, ct)):
            lib.set_debug(1 if debug else 0)
            f = cls()
            results[name] = led_cost(f, n)
            f.close()
            lib.set_debug(0)
        return results

    # Debug mode: the trace lines go to /dev/null (the C library's stdout is descriptor 1).
    sys.stdout.flush()
    saved = os.dup(1)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    try:
        debug = run_both(n_led, True)
        ctypes.CDLL(None).fflush(None)
    finally:
        os.dup2(saved, 1)
        os.close(devnull)
        os.close(saved)
    simulated = run_both(n_sim, False) if sorvel.simulated() else None

    print("LED(17).on() through gpiozero, ns per call; floor: MockFactory %.0f ns" % mock_ns)
    print("  %-28s %12s %12s %12s" % ("", "debug mode", "above floor", "simulated"))
    for name in debug:
        sim_text = "%12.0f" % simulated[name] if simulated else "%12s" % "-"
        print("  %-28s %12.0f %12.0f %s" % (name, debug[name], debug[name] - mock_ns, sim_text))
    e, c = debug["extension module"] - mock_ns, debug["ctypes, libsorvel.so"] - mock_ns
    print("  ctypes / extension (above the floor, debug mode) %.2f x" % (c / e if e > 0 else float("nan")))
    if simulated:
        print("  (simulated: two register writes per on(), each through the simulator's fast path)")


if __name__ == "__main__":
    main()
