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


def run_probe(tmp_path, files=None):
    """Runs PROBE; with `files` ({path under /proc or /sys/firmware: bytes}) both of those
    directories hold only these files. Returns its output, its standard error and the guard's log."""
    log = tmp_path / "guard.log"
    env = dict(os.environ, LD_PRELOAD=os.environ["SORVEL_DEVMEM_GUARD"], CORE_GUARD_LOG_FD="3", GUARD_LOG=str(log))
    run = 'exec "$@" 3>"$GUARD_LOG"'
    cmd = ["sh", "-c", run, "sh", os.environ["SORVEL_PYTHON"], "-c", PROBE]
    if files is not None:
        if shutil.which("unshare") is None:
            pytest.skip("unshare (util-linux) is not installed")
        stage = tmp_path / "stage"
        for top in ("proc", "sys/firmware"):
            (stage / top).mkdir(parents=True)
        for path, content in files.items():
            assert path.startswith(("/proc/", "/sys/firmware/"))
            (stage / path[1:]).parent.mkdir(parents=True, exist_ok=True)
            (stage / path[1:]).write_bytes(content)
        env["STAGE"] = str(stage)
        script = (
            "for d in /proc /sys/firmware; do mount -t tmpfs sorvel-test $d && cp -r \"$STAGE$d\"/. $d/ || exit 99; done; "
            + run
        )
        cmd = ["unshare", "--mount", "--propagation", "private", "sh", "-c", script] + cmd[3:]
    r = subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    if files is not None and r.returncode in (1, 99) and not r.stdout:
        pytest.skip("no private mount namespace with tmpfs mounts here: " + r.stderr.strip())
    return r.stdout.strip(), r.stderr, log.read_text() if log.exists() else ""


def dt_cells(*values):
    return b"".join(struct.pack(">L", v) for v in values)


def test_on_this_pc_init_refuses_and_never_opens_dev_mem(tmp_path):
    out, err, guard = run_probe(tmp_path)
    assert out.startswith("BoardError: this machine is neither a first-generation Raspberry Pi nor the sorvel simulator")
    assert guard == ""


CPUINFO = "processor\t: 0\nmodel name\t: ARMv6-compatible processor rev 7 (v6l)\nRevision\t: {}\nSerial\t\t: 00000000\n"
DT = "/sys/firmware/devicetree/base/"


def cpuinfo(revision):
    return {"/proc/cpuinfo": CPUINFO.format(revision).encode()}


def device_tree(revision, ranges=None):
    files = {DT + "system/linux,revision": dt_cells(revision)}
    if ranges is not None:
        files[DT + "soc/ranges"] = dt_cells(*ranges)
    return files


FIRST_GEN_RANGES = (0x7E000000, 0x20000000, 0x01000000)


@pytest.mark.parametrize(
    "files,refusal",
    [
        ({}, "this machine is neither"),
        (cpuinfo("a02082"), "board revision a02082 is not a first-generation"),
        (cpuinfo("c03111"), "board revision c03111 is not a first-generation"),
        (device_tree(0xA020D3, (0x7E000000, 0x3F000000, 0x01000000)), "board revision a020d3 is not"),
        # The revision says first generation, but the peripherals sit elsewhere.
        (device_tree(0x900032, (0x7E000000, 0x3F000000, 0x01000000)), "soc/ranges do not place the peripherals at 0x20000000"),
    ],
    ids=["no-revision", "cpuinfo-3rd-gen", "cpuinfo-4th-gen", "dt-3rd-gen", "dt-ranges-elsewhere"],
)
def test_other_machines_are_refused_before_dev_mem_is_opened(tmp_path, files, refusal):
    out, err, guard = run_probe(tmp_path, files)
    assert out.startswith("BoardError:") and refusal in out, (out, err)
    assert guard == ""


@pytest.mark.parametrize(
    "files",
    [
        {**cpuinfo("000e"), **device_tree(0x000E, FIRST_GEN_RANGES)},
        {**cpuinfo("1000002"), **device_tree(0x1000002, FIRST_GEN_RANGES)},
        device_tree(0x9000C1, FIRST_GEN_RANGES),
        device_tree(0x900032, FIRST_GEN_RANGES),
    ],
    ids=["B", "B-warranty", "ZeroW", "B+"],
)
def test_a_first_generation_board_goes_on_to_the_library(tmp_path, files):
    # The guard refuses the open with EACCES: the library reports it, and init() raises OSError.
    out, err, guard = run_probe(tmp_path, files)
    assert out == "OSError: 13", (out, err)
    assert "sorvel_init: Unable to open /dev/mem: Permission denied" in err
    assert guard == GUARD_OPEN


def test_the_library_checks_the_board_again(tmp_path):
    # A first-generation revision in /proc/cpuinfo but no device tree: the module lets it through,
    # the library's own check (soc/ranges) refuses before it opens /dev/mem.
    out, err, guard = run_probe(tmp_path, cpuinfo("0010"))
    assert out.startswith("OSError:"), (out, err)
    assert "sorvel_init: " in err and "soc/ranges" in err
    assert guard == ""
