# SPDX-License-Identifier: MIT
"""pytest on the simulated board: `python3 -m pytest` runs the session under sorvel-sim.

pytest loads this plugin by its entry point wherever the sorvel package is installed; it does
nothing until a project asks for the simulator, in its pytest configuration::

    [pytest]
    sorvel_sim = true
    sorvel_sim_args = --spi 0=adc --board 4b

or on the command line (``--sorvel-sim``, ``--sorvel-sim-args="--real-time --i2c 0x48=sensor"``).
Before collecting, a session that is not under the simulator yet starts itself again under the
runner with those options (the same interpreter, arguments, working directory and environment),
so its tests, and the program code they import, map the simulated board; a session already
under the runner (``sorvel-sim python3 -m pytest``) just goes on. The runner is ``$SORVEL_SIM``,
else the ``sorvel_sim_runner`` setting, else ``sorvel-sim`` on ``PATH``.

The fixture ``sorvel_sim`` is the module sorvel.sim with the board at its power-on state for the
test, every pin it drove released afterwards.
"""

import os
import shlex
import shutil
import sys

import pytest

import sorvel

# Set in the environment of the session started under the runner: if that session still finds no
# simulator, starting it again would loop.
_STARTED = "SORVEL_PYTEST_UNDER_SIM"


def pytest_addoption(parser):
    group = parser.getgroup("sorvel", "the simulated Raspberry Pi board (sorvel-sim)")
    group.addoption("--sorvel-sim", action="store_true", default=None,
                    help="run the session under sorvel-sim (the sorvel_sim setting)")
    group.addoption("--sorvel-sim-args", default=None, metavar="ARGS",
                    help="the runner's options, one string (instead of the sorvel_sim_args setting)")
    parser.addini("sorvel_sim", "run the session under sorvel-sim", type="bool", default=False)
    parser.addini("sorvel_sim_args", "the runner's options (--board, --spi, --i2c, --pins, --real-time ...)",
                  type="args", default=[])
    parser.addini("sorvel_sim_runner", "the sorvel-sim program (default: $SORVEL_SIM, else sorvel-sim on PATH)",
                  default="")


def _wanted(config):
    option = config.getoption("sorvel_sim")
    if option is not None:
        return option
    return config.getini("sorvel_sim") or config.getoption("sorvel_sim_args") is not None


def _runner_args(config):
    text = config.getoption("sorvel_sim_args")
    return shlex.split(text) if text is not None else list(config.getini("sorvel_sim_args"))


def _runner(config):
    named = os.environ.get("SORVEL_SIM") or config.getini("sorvel_sim_runner") or "sorvel-sim"
    found = shutil.which(named)
    if found is None:
        raise pytest.UsageError(
            "sorvel: the simulator %r is not found (install sorvel-sim, or name it with SORVEL_SIM=PATH)" % named)
    return found


@pytest.hookimpl(tryfirst=True)
def pytest_cmdline_main(config):
    if not _wanted(config) or sorvel.simulated():
        return None
    if os.environ.get(_STARTED):
        raise pytest.UsageError(
            "sorvel: the session was started under %s but finds no simulator in its process "
            "(an interpreter that drops LD_PRELOAD?)" % os.environ[_STARTED])
    runner = _runner(config)
    if not sys.executable:
        raise pytest.UsageError("sorvel: the interpreter's path is unknown: cannot start it under sorvel-sim")
    # The interpreter's own arguments as given (3.10 on); before that, pytest as a module.
    args = sys.orig_argv[1:] if hasattr(sys, "orig_argv") else ["-m", "pytest", *sys.argv[1:]]
    argv = [runner, *_runner_args(config), sys.executable, *args]
    for stream in (sys.stdout, sys.stderr):
        stream.flush()
    os.environ[_STARTED] = runner
    try:
        os.execv(runner, argv)
    except OSError as e:
        raise pytest.UsageError("sorvel: cannot start %s: %s" % (runner, e.strerror)) from None


@pytest.fixture
def sorvel_sim():
    """sorvel.sim for one test: the board at power-on state, driven pins released at the end."""
    try:
        import sorvel.sim as sim
    except ImportError as e:
        pytest.fail(str(e), pytrace=False)
    sim.reset()
    yield sim
    sim.release_all()
