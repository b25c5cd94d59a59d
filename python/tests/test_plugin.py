# SPDX-License-Identifier: MIT
"""The pytest plugin, as a user's project meets it: `python3 -m pytest` in a small project of its
own, started outside the simulator, runs the session under sorvel-sim when the project's
configuration (or the command line) asks for it. This file itself runs outside the simulator."""

import os
import subprocess

import pytest

from conftest import run_python

PYTHON = os.environ["SORVEL_PYTHON"]
RUNNER = os.environ["SORVEL_SIM_RUNNER"]

# The user's test: the runner's options reached the board (an ADC on chip select 0), the program's
# register accesses and the test's reads meet on one board, and the session was started once.
USER_TEST = '''
import os
import sorvel

def test_the_led_on_the_simulated_board(sorvel_sim):
    assert sorvel.simulated()
    with sorvel.init():
        sorvel.gpio_fsel(17, sorvel.GPIO_FSEL_OUTP)
        sorvel.gpio_set(17)
        assert sorvel_sim.level(17) == 1
        sorvel_sim.set("adc0.ch0", 512)
    print("started by", os.environ.get("SORVEL_PYTEST_UNDER_SIM", "the user"))
'''

INI = "[pytest]\nsorvel_sim = true\nsorvel_sim_args = --spi 0=adc\n"


def project(tmp_path, ini):
    (tmp_path / "test_led.py").write_text(USER_TEST)
    if ini is not None:
        (tmp_path / "pytest.ini").write_text(ini)
    return tmp_path


# pytest as a module, and from a program of the user's own that calls pytest.main().
MODULE = ["-m", "pytest"]
MAIN = ["-c", "import sys, pytest; sys.exit(pytest.main())"]


def pytest_in(path, *args, under_runner=False, env=None, launcher=MODULE):
    e = dict(os.environ, SORVEL_SIM=RUNNER)
    e.update(env or {})
    if launcher is MAIN:
        e["PYTEST_ADDOPTS"] = " ".join(["-p no:cacheprovider -q -s", *args])
        args = ()
        cmd = [PYTHON, *launcher]
    else:
        cmd = [PYTHON, *launcher, "-p", "no:cacheprovider", "-q", "-s", *args]
    if under_runner:
        cmd = [RUNNER, "--spi", "0=adc", *cmd]
    return subprocess.run(cmd, cwd=path, env=e, capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("ini, args, launcher", [
    (INI, [], MODULE),                                              # the project's configuration
    ("[pytest]\n", ["--sorvel-sim-args=--spi 0=adc"], MODULE),      # the command line
    ("[pytest]\nsorvel_sim_args = --spi 0=adc\n", ["--sorvel-sim"], MODULE),
    (INI, [], MAIN),
], ids=["ini", "args", "option", "pytest-main"])
def test_pytest_starts_the_session_under_the_runner(tmp_path, ini, args, launcher):
    r = pytest_in(project(tmp_path, ini), *args, launcher=launcher)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "started by %s" % RUNNER in r.stdout
    assert "1 passed" in r.stdout


def test_a_session_already_under_the_runner_goes_on(tmp_path):
    r = pytest_in(project(tmp_path, INI), under_runner=True)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "started by the user" in r.stdout


def test_without_the_setting_the_session_is_not_simulated(tmp_path):
    r = pytest_in(project(tmp_path, "[pytest]\n"))
    assert r.returncode == 1, r.stdout + r.stderr
    assert "sorvel.sim: this process does not run under the simulator" in r.stdout


@pytest.mark.parametrize("env, text", [
    ({"SORVEL_SIM": "/nonexistent/sorvel-sim"}, "sorvel: the simulator '/nonexistent/sorvel-sim' is not found"),
    ({"SORVEL_PYTEST_UNDER_SIM": "/x/sorvel-sim"},
     "sorvel: the session was started under /x/sorvel-sim but finds no simulator in its process"),
])
def test_a_session_that_cannot_be_simulated_says_why_in_one_line(tmp_path, env, text):
    r = pytest_in(project(tmp_path, INI), env=env)
    assert r.returncode == 4, r.stdout + r.stderr  # pytest's usage error
    assert text in r.stderr
    assert "passed" not in r.stdout


def test_importing_sorvel_sim_outside_the_simulator_says_how_to_start_it():
    r = run_python("import sorvel.sim", simulated=False)
    assert r.returncode == 1
    assert r.stderr.splitlines()[-1] == (
        "sorvel.sim.NotSimulatedError: sorvel.sim: this process does not run under the simulator "
        "(start it as `sorvel-sim python3 ...`, or run pytest with `--sorvel-sim`)")
