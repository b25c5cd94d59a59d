# SPDX-License-Identifier: MIT
"""The sorvel module in debug mode, outside the simulator: every register access prints its trace
line and nothing is mapped, so these run wherever the module does (on a PC and, in the cross
builds, in the target's interpreter under user-mode QEMU). Argument checks and the initialised
check must raise before the library is called: a call that reached it would print a trace line."""

import json
import os

import pytest

from conftest import run_python
from test_module import BAD_ARGUMENTS, VALID_CALLS

TESTS = os.path.dirname(os.path.abspath(__file__))

# Every bad call of BAD_ARGUMENTS while initialised, then every valid call of VALID_CALLS after
# close(), in one interpreter (a start under QEMU costs a second or more). Each outcome is a JSON line
# on standard error; standard output is the library's trace alone.
PROBE = f"""
import json, sys
sys.path.insert(0, {TESTS!r})
import sorvel
from test_module import BAD_ARGUMENTS, VALID_CALLS

def outcome(name, args):
    try:
        getattr(sorvel, name)(*args)
    except Exception as e:
        return [type(e).__name__, str(e)]
    return ["returned", ""]

sorvel.set_debug(1)
sorvel.init()
for name, args, _, _ in BAD_ARGUMENTS:
    print(json.dumps(["bad", name] + outcome(name, args)), file=sys.stderr)
sorvel.gpio_set(17)
sorvel.close()
for name, args in VALID_CALLS:
    print(json.dumps(["closed", name] + outcome(name, args)), file=sys.stderr)
"""


@pytest.fixture(scope="module")
def probe():
    r = run_python(PROBE, simulated=False, timeout=300)
    assert r.returncode == 0, r.stderr
    outcomes = {"bad": [], "closed": []}
    for line in r.stderr.splitlines():
        kind, name, exc, text = json.loads(line)
        outcomes[kind].append((name, exc, text))
    return r.stdout, outcomes


def test_debug_mode_traces_and_maps_nothing_on_a_pc():
    code = (
        "import sorvel; sorvel.set_debug(1); sorvel.init(); sorvel.gpio_set(17); sorvel.close();"
        "print(sorvel.initialised())"
    )
    r = run_python(code, simulated=False)
    assert r.returncode == 0, r.stderr
    # The trace comes from the C library's stdout, flushed at exit after Python's own.
    assert sorted(r.stdout.splitlines()) == ["False", "sorvel_peri_write paddr 2020001C, value 00020000"]


def test_no_rejected_call_reaches_the_library(probe):
    trace, outcomes = probe
    assert len(outcomes["bad"]) == len(BAD_ARGUMENTS) and len(outcomes["closed"]) == len(VALID_CALLS)
    # The one call that was valid while initialised; nothing else was traced.
    assert trace.splitlines() == ["sorvel_peri_write paddr 2020001C, value 00020000"]


@pytest.mark.parametrize("index", range(len(BAD_ARGUMENTS)), ids=[f"{b[0]}{b[1]!r:.30}" for b in BAD_ARGUMENTS])
def test_bad_arguments_raise_in_debug_mode(probe, index):
    name, args, exc, text = BAD_ARGUMENTS[index]
    got = probe[1]["bad"][index]
    assert got[:2] == (name, exc.__name__), got
    assert text in got[2], got


@pytest.mark.parametrize("index", range(len(VALID_CALLS)), ids=[c[0] for c in VALID_CALLS])
def test_a_call_after_close_raises_in_debug_mode(probe, index):
    name, _ = VALID_CALLS[index]
    got = probe[1]["closed"][index]
    assert got[:2] == (name, "NotInitialisedError"), got
    assert "not initialised" in got[2], got
