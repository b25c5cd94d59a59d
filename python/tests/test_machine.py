# SPDX-License-Identifier: MIT
"""sorvel.init() outside the simulator: it must refuse on a machine that the library's board check
refuses (anything but a Raspberry Pi before the Pi 5) before the library opens /dev/mem. Each case runs Debian's interpreter without the simulator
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
    assert out.startswith("BoardError: cannot read /sys/firmware/devicetree/base/soc/ranges: No such file or directory")
    assert out.endswith(": refusing to map /dev/mem")
    assert guard == ""


CPUINFO = "processor\t: 0\nmodel name\t: ARMv6-compatible processor rev 7 (v6l)\nRevision\t: {}\nSerial\t\t: 00000000\n"
DT = "/sys/firmware/devicetree/base/"


def cpuinfo(revision):
    return {"/proc/cpuinfo": CPUINFO.format(revision).encode()}


def device_tree(revision, ranges=None, address_cells=None):
    """The device tree under both of its names (/proc/device-tree is a link to it on a board)."""
    files = {}
    for top in (DT, "/proc/device-tree/"):
        files[top + "system/linux,revision"] = dt_cells(revision)
        if ranges is not None:
            files[top + "soc/ranges"] = dt_cells(*ranges)
        if address_cells is not None:
            files[top + "#address-cells"] = dt_cells(address_cells)
    return files


FIRST_GEN_RANGES = (0x7E000000, 0x20000000, 0x01000000)
PI3_RANGES = (0x7E000000, 0x3F000000, 0x01000000)
PI4_RANGES = (0x7E000000, 0x0, 0xFE000000, 0x01800000)


@pytest.mark.parametrize(
    "files,refusal",
    [
        ({}, "cannot read /sys/firmware/devicetree/base/soc/ranges"),
        (cpuinfo("a02082"), "cannot read /sys/firmware/devicetree/base/soc/ranges"),
        (cpuinfo("c03111"), "cannot read /sys/firmware/devicetree/base/soc/ranges"),
        # The revision says first generation, but the peripherals sit where the Pi 3's do.
        (device_tree(0x900032, PI3_RANGES), "board revision 900032 names the first-generation SoC, but"),
        (device_tree(0xC04170, PI4_RANGES, 2), "board revision c04170 is a Raspberry Pi 5"),
        (device_tree(0x900032, (0x7E000000, 0x40000000, 0x01000000)), "to physical address 0x40000000"),
    ],
    ids=["no-device-tree", "cpuinfo-3rd-gen", "cpuinfo-4th-gen", "dt-ranges-elsewhere", "pi5", "unknown-base"],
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
        # A device tree without linux,revision on a kernel that reports revision 0000: an old-style
        # code, the first generation, as the base says.
        {**cpuinfo("0000"), DT + "soc/ranges": dt_cells(*FIRST_GEN_RANGES)},
        device_tree(0xA020D3, PI3_RANGES),
        device_tree(0xA22042, PI3_RANGES),
        device_tree(0xC03114, PI4_RANGES, 2),
        # A mainline 64-bit kernel: no revision anywhere; the base decides.
        {DT + "soc/ranges": dt_cells(*PI4_RANGES), DT + "#address-cells": dt_cells(2)},
    ],
    ids=["B", "B-warranty", "ZeroW", "B+", "revision-0000", "3B+", "2B-1.2", "4B", "4B-mainline"],
)
def test_a_supported_board_goes_on_to_the_library(tmp_path, files):
    # The guard refuses the open with EACCES: the library reports it, and init() raises OSError.
    out, err, guard = run_probe(tmp_path, files)
    assert out == "OSError: 13", (out, err)
    assert "sorvel_init: Unable to open /dev/mem: Permission denied" in err
    assert guard == GUARD_OPEN


def test_the_module_refuses_with_the_librarys_reason(tmp_path):
    # A first-generation revision in /proc/cpuinfo but no device tree: the module asks the
    # library's board check, which refuses (soc/ranges) before anything opens /dev/mem.
    out, err, guard = run_probe(tmp_path, cpuinfo("0010"))
    assert out.startswith("BoardError: cannot read /sys/firmware/devicetree/base/soc/ranges"), (out, err)
    assert guard == ""
