# SPDX-License-Identifier: MIT
"""Fixtures of the Python tests. They run under sorvel-sim (see python/CMakeLists.txt): `sim` is
the module sorvel.sim (the simulated board of this process), `lib` the sorvel module initialised for one
test, `factory` a SorvelFactory as gpiozero's pin factory for one test."""

import os
import subprocess
import sys

import pytest

import sorvel


@pytest.fixture(scope="session")
def sim_session():
    if not sorvel.simulated():
        pytest.fail("the Python tests run under sorvel-sim")
    from sorvel import sim

    return sim


@pytest.fixture
def sim(sim_session):
    """sorvel.sim, the SoC at power-on state (real time) at the start of the test."""
    sorvel.close()
    sim_session.reset()
    yield sim_session
    sim_session.release_all()


@pytest.fixture
def lib(sim):
    with sorvel.init():
        sim.clear_bus_log()
        yield sorvel


@pytest.fixture
def factory(sim):
    from gpiozero import Device

    from sorvel.gpiozero import SorvelFactory

    f = SorvelFactory()
    Device.pin_factory = f
    sim.clear_bus_log()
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
