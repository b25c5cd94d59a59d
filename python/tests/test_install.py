# SPDX-License-Identifier: MIT
"""Installing the package: `pip install ./python` from a copy of the checkout (Debian's setuptools,
no build isolation, no index: nothing is downloaded) and `cmake --install`; in both cases gpiozero
finds the factory by its entry point, and the installed module drives the simulated SoC."""

import os
import shutil
import subprocess
import sys

from conftest import run_python

SOURCE = os.environ["SORVEL_SOURCE_DIR"]
PYTHON = os.environ["SORVEL_PYTHON"]

CHECK = """
import sorvel, gpiozero
from gpiozero import LED, Device
led = LED(17)
led.on()
print(sorvel.__file__)
print(type(Device.pin_factory).__name__, sorvel.gpio_lev(17))
"""


def check_installed(site):
    r = run_python(CHECK, env={"PYTHONPATH": str(site), "GPIOZERO_PIN_FACTORY": "sorvel"})
    assert r.returncode == 0, r.stderr
    where, result = r.stdout.splitlines()
    assert where.startswith(str(site) + "/sorvel/")
    assert result == "SorvelFactory 1"


def test_pip_install_from_a_checkout(tmp_path):
    checkout = tmp_path / "checkout"
    shutil.copytree(os.path.join(SOURCE, "python"), checkout / "python",
                    ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
    shutil.copytree(os.path.join(SOURCE, "src"), checkout / "src")
    site = tmp_path / "site"
    r = subprocess.run(
        [PYTHON, "-m", "pip", "install", "--no-build-isolation", "--no-index", "--no-deps", "--quiet",
         "--target", str(site), str(checkout / "python")],
        capture_output=True, text=True, timeout=300, env=dict(os.environ, PIP_NO_CACHE_DIR="1"),
    )
    assert r.returncode == 0, r.stdout + r.stderr
    entry_points = (site / "sorvel-0.1.0.dist-info" / "entry_points.txt").read_text()
    assert "[gpiozero_pin_factories]\nsorvel = sorvel.gpiozero:SorvelFactory" in entry_points
    check_installed(site)


def test_cmake_install_puts_the_package_in_the_site_directory(tmp_path):
    prefix = tmp_path / "prefix"
    r = subprocess.run(["cmake", "--install", os.environ["SORVEL_BUILD_DIR"], "--prefix", str(prefix)],
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    rel = subprocess.run(
        [PYTHON, "-c", "import sysconfig; print(sysconfig.get_path('platlib'))"], capture_output=True, text=True
    ).stdout.strip()
    # Under the default prefix /usr/local this is the interpreter's own site directory.
    assert rel.startswith("/usr/local/")
    site = prefix / rel[len("/usr/local/"):]
    assert (site / "sorvel-0.1.0.dist-info" / "entry_points.txt").is_file()
    assert sys.version_info[:2] == tuple(map(int, site.parent.name[len("python"):].split(".")))
    check_installed(site)
