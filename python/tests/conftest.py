# SPDX-License-Identifier: MIT
"""Fixtures of the Python tests. They run under sorvel-sim (see python/CMakeLists.txt): `sim` is
the simulator's back door (simctl) in this process, `lib` the sorvel module initialised for one
test, `factory` a SorvelFactory as gpiozero's pin factory for one test."""

import ctypes
import os
import subprocess
import sys

import pytest

import sorvel

BLOCKS = {"gpio": 0, "pwm": 1, "clk": 2, "pads": 3, "spi0": 4, "bsc0": 5, "bsc1": 6, "st": 7}


class Access(ctypes.Structure):
    _fields_ = [
        ("block", ctypes.c_uint32),
        ("word", ctypes.c_uint32),
        ("write", ctypes.c_uint32),
        ("value", ctypes.c_uint32),
        ("time", ctypes.c_uint64),
    ]

    def key(self):
        return (self.word, "w" if self.write else "r", self.value)


class Sim:
    """The simulated SoC of this process. A PyDLL: the GIL stays held in its calls, so no thread
    of ours is in the middle of a register access meanwhile."""

    def __init__(self, path):
        d = ctypes.PyDLL(path)
        d.simctl_now.restype = ctypes.c_uint64
        d.simctl_adc_conversions.restype = ctypes.c_longlong
        d.simctl_log_copy.restype = ctypes.c_longlong
        d.simctl_log_copy.argtypes = [ctypes.c_int, ctypes.POINTER(Access), ctypes.c_size_t]
        d.simctl_run_pin_script.argtypes = [ctypes.c_char_p]
        self._d = d

    def reset(self):
        self._d.simctl_reset()

    def now(self):
        return self._d.simctl_now()

    def level(self, pin):
        v = self._d.simctl_level(pin)
        assert v in (0, 1)
        return v

    def set_input(self, pin, level):
        assert self._d.simctl_set_input(pin, level) == 0

    def release_input(self, pin):
        assert self._d.simctl_release_input(pin) == 0

    def pin_script(self, text):
        """Schedules TIME PIN LEVEL lines from now on."""
        assert self._d.simctl_run_pin_script(text.encode()) == 0

    def adc_set(self, cs, channel, code):
        assert self._d.simctl_adc_set(cs, channel, code) == 0

    def adc_conversions(self, cs):
        return self._d.simctl_adc_conversions(cs)

    def clear_log(self):
        self._d.simctl_log_clear()

    def log(self, block=None):
        """The bus log (of one block: a name of BLOCKS), oldest first."""
        b = -1 if block is None else BLOCKS[block]
        n = self._d.simctl_log_copy(b, None, 0)
        assert n >= 0
        buf = (Access * max(n, 1))()
        n = self._d.simctl_log_copy(b, buf, n)
        return list(buf[:n])

    def writes(self, block, word=None):
        return [(a.word, a.value) for a in self.log(block) if a.write and (word is None or a.word == word)]


@pytest.fixture(scope="session")
def sim_session():
    if not sorvel.simulated():
        pytest.fail("the Python tests run under sorvel-sim")
    return Sim(os.environ["SORVEL_SIMCTL"])


@pytest.fixture
def sim(sim_session):
    """The SoC at power-on state (real time) at the start of the test."""
    sorvel.close()
    sim_session.reset()
    yield sim_session
    for pin in range(sorvel.gpio_count()):
        sim_session.release_input(pin)


@pytest.fixture
def lib(sim):
    with sorvel.init():
        sim.clear_log()
        yield sorvel


@pytest.fixture
def factory(sim):
    from gpiozero import Device

    from sorvel.gpiozero import SorvelFactory

    f = SorvelFactory()
    Device.pin_factory = f
    sim.clear_log()
    yield f
    # The test's devices, closed now rather than whenever they are collected.
    for refs in list(f._reservations.values()):
        for ref in list(refs):
            dev = ref()
            if dev is not None:
                dev.close()
    f._reservations.clear()
    f.close()
    Device.pin_factory = None
    sorvel.close()


def run_python(code, *, sim_args=(), simulated=True, real_time=False, env=None, preload=None, timeout=60):
    """Runs `code` in a fresh Debian interpreter (under sorvel-sim unless simulated is False) with
    this test's environment; returns the CompletedProcess (text). `real_time` runs the simulator on
    the host's clock: a program whose sleeps must line up with the pin script's times needs it,
    since Python sleeps and waits to absolute deadlines (clock_nanosleep with TIMER_ABSTIME,
    sem_clockwait), which the simulator leaves real while its virtual clock advances only with
    register accesses."""
    e = dict(os.environ)
    e.update(env or {})
    if preload is not None:
        e["LD_PRELOAD"] = preload
    python = os.environ.get("SORVEL_PYTHON", sys.executable)
    cmd = [python, "-c", code]
    if simulated:
        cmd = sim_command(sim_args, real_time) + cmd
    # From / : the working directory is on a -c program's path, and the build tree's might be.
    return subprocess.run(cmd, env=e, capture_output=True, text=True, timeout=timeout, cwd="/")


def sim_command(sim_args=(), real_time=False):
    """The runner and its options, as the start of a command line."""
    return [os.environ["SORVEL_SIM_RUNNER"], *(["--real-time"] if real_time else []), *sim_args]
