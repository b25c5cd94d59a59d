# SPDX-License-Identifier: MIT
"""The simulated board, from inside a program that runs under sorvel-sim.

A test run under the simulator (``sorvel-sim python3 -m pytest``, or pytest with this package's
plugin, which starts the runner itself) drives the same board its program's register accesses
reach: it presses a button, reads an LED, sets a sensor's reading, reads the bus log and the
diagnostics, and reads or moves virtual time::

    import sorvel.sim as sim

    sim.drive(22, 0)                 # the button on GPIO 22 pulls its pin low
    assert sim.level(17) == 1        # the LED on GPIO 17 is lit
    sim.set("adc0.ch3", 700)         # the MCP3008 on chip select 0 reads 700 on channel 3
    sim.release(22)

The functions are the runner's (sorvel_sim/control.h), found in this process; outside the
simulator they do not exist and importing this module raises NotSimulatedError. Pins are GPIO
numbers; times are nanoseconds of the board's clock.
"""

import collections
import ctypes

__all__ = [
    "Access", "NotSimulatedError", "SimError", "BLOCKS", "FUNCTIONS", "drive", "release", "level",
    "function", "pin_count", "pins", "set", "adc_conversions", "bus_log", "writes", "clear_bus_log",
    "diagnostics", "clear_diagnostics", "now", "real_time", "advance", "reset", "release_all",
]


class NotSimulatedError(ImportError):
    """sorvel.sim was imported in a process that does not run under sorvel-sim."""


class SimError(ValueError):
    """The simulator refused a request (a pin out of range, a device that is not attached)."""


#: Block numbers of the bus log, by the names the runner's bus log prints.
BLOCKS = {"gpio": 0, "pwm": 1, "clk": 2, "pads": 3, "spi0": 4, "bsc0": 5, "bsc1": 6, "st": 7}
_BLOCK_NAMES = {v: k for k, v in BLOCKS.items()}

#: A pin's function by its 3-bit GPFSEL code.
FUNCTIONS = {0: "input", 1: "output", 4: "alt0", 5: "alt1", 6: "alt2", 7: "alt3", 3: "alt4", 2: "alt5"}


class _Access(ctypes.Structure):
    _fields_ = [
        ("block", ctypes.c_uint32),
        ("word", ctypes.c_uint32),
        ("write", ctypes.c_uint32),
        ("value", ctypes.c_uint32),
        ("time", ctypes.c_uint64),
    ]


#: One bus access: block name, word offset in the block, True for a store, the value, time in ns.
Access = collections.namedtuple("Access", "block word write value time")


def _load():
    # The process's own symbols: the runner's preload library is among them. A PyDLL keeps the GIL
    # in its calls, so no thread of this interpreter is inside a register access meanwhile except
    # one that released the GIL for a long transfer (the bus lock orders those).
    d = ctypes.PyDLL(None)
    try:
        d.sorvel_sim_version
        d.sorvel_sim_pin_drive
    except AttributeError:
        raise NotSimulatedError(
            "sorvel.sim: this process does not run under the simulator (start it as "
            "`sorvel-sim python3 ...`, or run pytest with `--sorvel-sim`)") from None
    d.sorvel_sim_version.restype = ctypes.c_char_p
    for name in ("pin_drive", "pin_release", "pin_level", "pin_function"):
        getattr(d, "sorvel_sim_" + name).argtypes = [ctypes.c_uint] + ([ctypes.c_int] if name == "pin_drive" else [])
    d.sorvel_sim_pins.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_size_t]
    d.sorvel_sim_set.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_size_t]
    d.sorvel_sim_adc_conversions.argtypes = [ctypes.c_uint]
    d.sorvel_sim_adc_conversions.restype = ctypes.c_longlong
    d.sorvel_sim_bus_log.argtypes = [ctypes.c_int, ctypes.POINTER(_Access), ctypes.c_size_t]
    d.sorvel_sim_bus_log.restype = ctypes.c_longlong
    d.sorvel_sim_bus_log_clear.restype = None
    d.sorvel_sim_diagnostics.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
    d.sorvel_sim_diagnostics.restype = ctypes.c_size_t
    d.sorvel_sim_diagnostics_clear.restype = None
    d.sorvel_sim_now.restype = ctypes.c_uint64
    d.sorvel_sim_advance.argtypes = [ctypes.c_uint64]
    d.sorvel_sim_reset.restype = None
    return d


_d = _load()

#: The simulator's version.
version = _d.sorvel_sim_version().decode()


def pin_count():
    """GPIO pins of the simulated board (54, or 58 on the Pi 4 family)."""
    return _d.sorvel_sim_pin_count()


def _pin(pin):
    if isinstance(pin, bool) or not isinstance(pin, int):
        raise TypeError("pin must be an int, not %s" % type(pin).__name__)
    if not 0 <= pin < pin_count():
        raise SimError("pin %d out of range 0-%d" % (pin, pin_count() - 1))
    return pin


def drive(pin, level):
    """Drives input pin `pin` high (1, True) or low (0, False) from outside, as a button or another
    chip's output would, until release(pin) or another drive()."""
    if level not in (0, 1):
        raise SimError("level must be 0 or 1, not %r" % (level,))
    _d.sorvel_sim_pin_drive(_pin(pin), int(level))


def release(pin):
    """Stops driving `pin`: it shows its pull again."""
    _d.sorvel_sim_pin_release(_pin(pin))


def release_all():
    """Releases every pin."""
    for pin in range(pin_count()):
        _d.sorvel_sim_pin_release(pin)


def level(pin):
    """The pin's level now, 0 or 1 (what GPLEV shows: an output's latch, a driven input, its pull)."""
    return _d.sorvel_sim_pin_level(_pin(pin))


def function(pin):
    """The pin's function: "input", "output" or "alt0" ... "alt5"."""
    return FUNCTIONS[_d.sorvel_sim_pin_function(_pin(pin))]


def _text(value):
    if isinstance(value, bytes):
        return value
    return str(value).encode()


def pins(script):
    """Schedules pin-script text from now on, as the runner's --pins file: "TIME PIN LEVEL"
    lines ("2ms 22 0"), repetitions and device inputs ("5ms adc0.ch3 700")."""
    err = ctypes.create_string_buffer(512)
    if _d.sorvel_sim_pins(_text(script), err, len(err)) != 0:
        raise SimError(err.value.decode(errors="replace"))


def set(input, value):  # noqa: A001 (the module's verb, as the pin script's)
    """Sets a device's input now, named as a pin script names it: set("adc0.ch3", 700),
    set("sensor@0x48.temp", 21.5), set("bme280@0x76.temp", 25)."""
    err = ctypes.create_string_buffer(512)
    if _d.sorvel_sim_set(_text(input), _text(value), err, len(err)) != 0:
        raise SimError(err.value.decode(errors="replace"))


def adc_conversions(cs):
    """Conversions the ADC on chip select `cs` has made; SimError if there is none."""
    n = _d.sorvel_sim_adc_conversions(cs)
    if n < 0:
        raise SimError("no adc on chip select %d (--spi %d=adc)" % (cs, cs))
    return n


def bus_log(block=None):
    """The bus log (of one block, a name of BLOCKS), oldest first, as Access tuples."""
    b = -1 if block is None else BLOCKS[block]
    for _ in range(8):  # the program's threads may add entries between the two calls
        n = _d.sorvel_sim_bus_log(b, None, 0)
        if n < 0:
            raise MemoryError("sorvel.sim: the bus log cannot be copied")
        buf = (_Access * max(n + 64, 1))()
        m = _d.sorvel_sim_bus_log(b, buf, len(buf))
        if 0 <= m <= len(buf):
            return [Access(_BLOCK_NAMES[a.block], a.word, bool(a.write), a.value, a.time) for a in buf[:m]]
    raise RuntimeError("sorvel.sim: the bus log kept growing while it was copied")


def writes(block, word=None):
    """(word, value) of every store to `block` (to one word of it) in the bus log."""
    return [(a.word, a.value) for a in bus_log(block) if a.write and (word is None or a.word == word)]


def clear_bus_log():
    """Empties the bus log."""
    _d.sorvel_sim_bus_log_clear()


def diagnostics():
    """The diagnostics the models reported, one line each, oldest first."""
    n = _d.sorvel_sim_diagnostics(None, 0)
    buf = ctypes.create_string_buffer(n + 4096)
    _d.sorvel_sim_diagnostics(buf, len(buf))
    return buf.value.decode(errors="replace").splitlines()


def clear_diagnostics():
    """Empties the diagnostics channel."""
    _d.sorvel_sim_diagnostics_clear()


def now():
    """The board's time, ns (virtual, or with --real-time the host's clock)."""
    return _d.sorvel_sim_now()


def real_time():
    """True if the run is on the host's clock (--real-time)."""
    return _d.sorvel_sim_real_time() == 1


def advance(ns):
    """Moves virtual time forward by `ns` nanoseconds; the pin changes and device inputs due by
    then are applied. SimError under --real-time, where the clock is the host's."""
    if isinstance(ns, bool) or not isinstance(ns, int) or ns < 0:
        raise SimError("advance() takes a non-negative int of nanoseconds, not %r" % (ns,))
    if _d.sorvel_sim_advance(ns) != 0:
        raise SimError("time is the host's under --real-time: it cannot be moved")


def reset():
    """The board at its power-on state (the run's board and devices; pins released, logs and
    diagnostics emptied, virtual time back at 0)."""
    _d.sorvel_sim_reset()
