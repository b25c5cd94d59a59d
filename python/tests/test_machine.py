# SPDX-License-Identifier: MIT
"""sorvel.init() outside the simulator: it must refuse on a machine that is not a first-generation
board before the library opens /dev/mem. Each case runs Debian's interpreter without the simulator
under a preload guard that logs (and refuses) every open of /dev/mem, so the machine's own is never
opened; the board cases get their /proc/cpuinfo or device tree in a private mount namespace whose
/proc is a tmpfs."""

import os
import shutil
import struct
import subprocess

import pytest

PROBE = """
import sorvel
try:
    sorvel.init()
except sorvel.BoardError as e:
    print("BoardError:", e)
except OSError as e:
    print("OSError:", e.errno)
else:
    print("initialised")
"""

GUARD_OPEN = "open /dev/mem flags=101002\n"  # O_RDWR | O_SYNC


def run_probe(tmp_path, proc_files=None):
    """Runs PROBE; with `proc_files` ({relative path: bytes}) /proc holds only those files.
    Returns its output, its standard error and the guard's log."""
    log = tmp_path / "guard.log"
    env = dict(os.environ, LD_PRELOAD=os.environ["SORVEL_DEVMEM_GUARD"], CORE_GUARD_LOG_FD="3", GUARD_LOG=str(log))
    run = 'exec "$@" 3>"$GUARD_LOG"'
    cmd = ["sh", "-c", run, "sh", os.environ["SORVEL_PYTHON"], "-c", PROBE]
    if proc_files is not None:
        if shutil.which("unshare") is None:
            pytest.skip("unshare (util-linux) is not installed")
        stage = tmp_path / "proc"
        stage.mkdir()
        for rel, content in proc_files.items():
            (stage / rel).parent.mkdir(parents=True, exist_ok=True)
            (stage / rel).write_bytes(content)
        env["STAGE"] = str(stage)
        script = 'mount -t tmpfs sorvel-test /proc && cp -r "$STAGE"/. /proc/ && ' + run
        cmd = ["unshare", "--mount", "--propagation", "private", "sh", "-c", script] + cmd[3:]
    r = subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    if proc_files is not None and r.returncode != 0 and not r.stdout and "unshare" in r.stderr:
        pytest.skip("no private mount namespace here: " + r.stderr.strip())
    return r.stdout.strip(), r.stderr, log.read_text() if log.exists() else ""


def dt_cells(*values):
    return b"".join(struct.pack(">L", v) for v in values)


def test_on_this_pc_init_refuses_and_never_opens_dev_mem(tmp_path):
    out, err, guard = run_probe(tmp_path)
    assert out.startswith("BoardError: this machine is neither a first-generation Raspberry Pi nor the sorvel simulator")
    assert guard == ""


CPUINFO = "processor\t: 0\nmodel name\t: ARMv6-compatible processor rev 7 (v6l)\nRevision\t: {}\nSerial\t\t: 00000000\n"


@pytest.mark.parametrize(
    "proc_files,refusal",
    [
        ({}, "this machine is neither"),
        ({"cpuinfo": CPUINFO.format("a02082").encode()}, "board revision a02082 is not a first-generation"),
        ({"cpuinfo": CPUINFO.format("c03111").encode()}, "board revision c03111 is not a first-generation"),
        ({"device-tree/system/linux,revision": dt_cells(0xA020D3)}, "board revision a020d3 is not"),
        # The revision says first generation, but the peripherals sit elsewhere.
        (
            {
                "device-tree/system/linux,revision": dt_cells(0x900032),
                "device-tree/soc/ranges": dt_cells(0x7E000000, 0x3F000000, 0x01000000),
            },
            "soc/ranges do not place the peripherals at 0x20000000",
        ),
    ],
    ids=["no-revision", "cpuinfo-3rd-gen", "cpuinfo-4th-gen", "dt-3rd-gen", "dt-ranges-elsewhere"],
)
def test_other_machines_are_refused_before_dev_mem_is_opened(tmp_path, proc_files, refusal):
    out, err, guard = run_probe(tmp_path, proc_files)
    assert out.startswith("BoardError:") and refusal in out, (out, err)
    assert guard == ""


@pytest.mark.parametrize(
    "proc_files",
    [
        {"cpuinfo": CPUINFO.format("000e").encode()},
        {"cpuinfo": CPUINFO.format("1000002").encode()},
        {"cpuinfo": CPUINFO.format("9000c1").encode()},
        {"device-tree/system/linux,revision": dt_cells(0x900032)},
        {
            "device-tree/system/linux,revision": dt_cells(0x0010),
            "device-tree/soc/ranges": dt_cells(0x7E000000, 0x20000000, 0x01000000),
        },
    ],
    ids=["cpuinfo-B", "cpuinfo-B-warranty", "cpuinfo-ZeroW", "dt-B+", "dt-B+-ranges"],
)
def test_a_first_generation_board_goes_on_to_the_library(tmp_path, proc_files):
    # The guard refuses the open with EACCES: the library reports it, and init() raises OSError.
    out, err, guard = run_probe(tmp_path, proc_files)
    assert out == "OSError: 13", (out, err)
    assert "sorvel_init: Unable to open /dev/mem: Permission denied" in err
    assert guard == GUARD_OPEN
