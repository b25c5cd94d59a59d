# SPDX-License-Identifier: MIT
"""gpiozero on SorvelFactory against the simulated SoC: LEDs, buttons from pin scripts, pulls,
PWM on a hardware and a software pin, MCP3008s on SPI0, board detection, and what happens at close."""

import gc
import os
import subprocess
import threading
import time

import pytest
from gpiozero import LED, MCP3008, PWMLED, Button, DigitalInputDevice
from gpiozero.exc import PinFixedPull, PinInvalidEdges, SPIFixedBitOrder

import sorvel
from conftest import run_python, sim_command
from sorvel.gpiozero import SorvelFactory

PWM_CLOCK_HZ = 19200000 // 2  # the default board's oscillator / 2

GPSET0, GPCLR0, GPPUD, GPPUDCLK0 = 7, 10, 37, 38
PWM_CTL, RNG1, DAT1, RNG2, DAT2 = 0, 4, 5, 8, 9
SPI_CS, SPI_CLK = 0, 2


def high_fraction(sim, pin, seconds):
    """Share of samples of the pin's level that read high over `seconds`."""
    samples = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        samples.append(sim.level(pin))
        time.sleep(0.0003)
    return sum(samples) / len(samples)


def test_led_on_and_off(factory, sim):
    led = LED(17)
    assert sorvel.gpio_get_fsel(17) == sorvel.GPIO_FSEL_OUTP
    sim.clear_bus_log()
    led.on()
    assert sim.level(17) == 1 and led.is_lit
    led.off()
    assert sim.level(17) == 0 and not led.is_lit
    assert sim.writes("gpio") == [(GPSET0, 1 << 17)] * 2 + [(GPCLR0, 1 << 17)] * 2
    led.close()
    assert sorvel.gpio_get_fsel(17) == sorvel.GPIO_FSEL_INPT


def test_led_blink_timing(factory, sim):
    led = LED(17)
    sim.clear_bus_log()
    led.blink(on_time=0.1, off_time=0.1, n=3, background=False)
    changes = [(a.word, a.time) for a in sim.bus_log("gpio") if a.write and a.word in (GPSET0, GPCLR0)][::2]
    assert [w for w, _ in changes] == [GPSET0, GPCLR0] * 3
    gaps = [(b - a) / 1e9 for (_, a), (_, b) in zip(changes, changes[1:])]
    assert all(0.09 <= g <= 0.25 for g in gaps), gaps


def test_button_presses_from_a_pin_script(factory, sim):
    button = Button(22, pull_up=True)
    assert not button.is_pressed  # the pull-up holds the pin high
    presses = []
    button.when_pressed = lambda: presses.append(time.monotonic())
    sim.pins("50ms 22 0\n150ms 22 1\n300ms 22 0\n400ms 22 1\n")
    assert button.wait_for_press(timeout=2)
    assert button.wait_for_release(timeout=2)
    assert button.wait_for_press(timeout=2)
    assert button.wait_for_release(timeout=2)
    time.sleep(0.05)
    assert len(presses) == 2


# Contact bounce: three closings 20 ms apart, then the release.
BOUNCY_PRESS = "".join(f"{t}ms 22 {level}\n" for t, level in [(0, 0), (20, 1), (40, 0), (60, 1), (80, 0), (500, 1)])


@pytest.mark.parametrize("bounce_time,expected_presses", [(None, 3), (0.2, 1)])
def test_a_bouncy_press(factory, sim, bounce_time, expected_presses):
    button = Button(22, pull_up=True, bounce_time=bounce_time)
    presses, releases = [], []
    button.when_pressed = lambda: presses.append(1)
    button.when_released = lambda: releases.append(1)
    sim.pins(BOUNCY_PRESS)
    deadline = time.monotonic() + 3
    while len(releases) < expected_presses and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(0.1)
    assert (len(presses), len(releases)) == (expected_presses, expected_presses)


def test_edges_rising_and_falling_only(factory, sim):
    dev = DigitalInputDevice(23, pull_up=False)
    seen = []

    def changed(ticks, state):  # the pin holds only a weak reference to it
        seen.append(state)

    dev.pin.edges = "rising"
    dev.pin.when_changed = changed
    sim.pins("10ms 23 1\n40ms 23 0\n70ms 23 1\n100ms 23 0\n")
    time.sleep(0.25)
    assert seen == [True, True]
    dev.pin.edges = "falling"
    seen.clear()
    sim.pins("10ms 23 1\n40ms 23 0\n")
    time.sleep(0.15)
    assert seen == [False]
    with pytest.raises(PinInvalidEdges):
        dev.pin.edges = "sideways"


def test_edge_ticks_come_from_the_system_timer(factory, sim):
    dev = DigitalInputDevice(23, pull_up=False)
    ticks = []

    def changed(t, state):
        ticks.append(t)

    dev.pin.when_changed = changed
    sim.pins("20ms 23 1\n120ms 23 0\n")
    deadline = time.monotonic() + 2
    while len(ticks) < 2 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert len(ticks) == 2
    assert 0.08 <= factory.ticks_diff(ticks[1], ticks[0]) <= 0.2
    assert abs(sorvel.st_read() - ticks[1]) < 1000000


def test_a_raising_handler_does_not_end_the_polling(factory, sim, capsys):
    button = Button(22, pull_up=True)
    presses = []

    def handler():
        presses.append(1)
        if len(presses) == 1:
            raise RuntimeError("half-built")

    button.when_pressed = handler
    sim.pins("20ms 22 0\n60ms 22 1\n120ms 22 0\n160ms 22 1\n")
    deadline = time.monotonic() + 2
    while len(presses) < 2 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert len(presses) == 2
    err = capsys.readouterr().err
    assert "sorvel: exception in the edge handler of GPIO22" in err and "half-built" in err


def test_pulls(factory, sim):
    down = Button(22, pull_up=False)
    assert sim.level(22) == 0 and not down.is_pressed
    assert sim.writes("gpio", GPPUD)[-4:-2] == [(GPPUD, sorvel.GPIO_PUD_DOWN)] * 2
    down.close()
    up = Button(22, pull_up=True)
    assert sim.level(22) == 1 and not up.is_pressed
    assert sim.writes("gpio", GPPUDCLK0)[-4:-2] == [(GPPUDCLK0, 1 << 22)] * 2
    with pytest.raises(PinFixedPull):
        Button(2, pull_up=False)  # GPIO 2 has the board's fixed pull-up
    with pytest.raises(PinFixedPull):
        Button(3, pull_up=None, active_state=False)  # floating
    assert Button(3).pin.pull == "up"


def test_pwmled_on_a_hardware_pwm_pin(factory, sim):
    led = PWMLED(18, frequency=100)
    assert sorvel.gpio_get_fsel(18) == sorvel.GPIO_FSEL_ALT5
    assert (RNG1, PWM_CLOCK_HZ // 100) in sim.writes("pwm")
    sim.clear_bus_log()
    led.value = 0.25
    assert sim.writes("pwm") == [(DAT1, PWM_CLOCK_HZ // 100 // 4)]  # only the data changes
    assert 0.15 <= high_fraction(sim, 18, 0.2) <= 0.35
    led.value = 0.75
    assert 0.65 <= high_fraction(sim, 18, 0.2) <= 0.85
    led.close()
    assert [v & 0x81 for w, v in sim.writes("pwm") if w == PWM_CTL][-1] == 0x80  # MSEN1 kept, PWEN1 off
    assert sim.level(18) == 0


def test_pwm_set_up_on_the_hardware(factory, sim):
    led = PWMLED(19, frequency=1000)
    writes = sim.writes("pwm")
    assert (RNG2, PWM_CLOCK_HZ // 1000) in writes
    ctl = [v for w, v in writes if w == PWM_CTL][-1]
    assert ctl & 0x8100 == 0x8100  # MSEN2, PWEN2
    assert sorvel.gpio_get_fsel(19) == sorvel.GPIO_FSEL_ALT5
    clk = sim.writes("clk")
    assert clk and all(v >> 24 == 0x5A for _, v in clk)
    led.close()


def test_pwmled_on_a_software_pwm_pin(factory, sim):
    led = PWMLED(23, frequency=50)
    assert sorvel.gpio_get_fsel(23) == sorvel.GPIO_FSEL_OUTP
    led.value = 0.3
    assert 0.15 <= high_fraction(sim, 23, 0.4) <= 0.45
    led.value = 1
    time.sleep(0.05)
    assert high_fraction(sim, 23, 0.1) == 1
    led.value = 0
    time.sleep(0.05)
    assert high_fraction(sim, 23, 0.1) == 0
    led.close()


def test_a_taken_pwm_channel_falls_back_to_software(factory, sim):
    hw = PWMLED(12)  # channel 0
    sw = PWMLED(18)  # channel 0 as well: software PWM
    assert sorvel.gpio_get_fsel(12) == sorvel.GPIO_FSEL_ALT0
    assert sorvel.gpio_get_fsel(18) == sorvel.GPIO_FSEL_OUTP
    sw.value = 0.5
    time.sleep(0.05)
    assert 0.3 <= high_fraction(sim, 18, 0.3) <= 0.7
    hw.close()
    sw.close()


CODES = [[5, 1023, 512, 0, 77, 640, 999, 1], [1000, 2, 300, 400, 0, 1023, 7, 600]]
ADC_CHANGE_US = 20000  # the pin script's time for the new code of channel 3 on CE0

# Sixteen MCP3008 channels read, then channel 3 read until it shows the code the pin script gives
# it, as fast as the program can (no sleep: virtual time runs with the register accesses).
MCP3008_PROGRAM = """
import sorvel
from gpiozero import MCP3008
adcs = [[MCP3008(channel=ch, device=cs) for ch in range(8)] for cs in (0, 1)]
print([[a.raw_value for a in row] for row in adcs], sorvel.st_read())
print(repr(adcs[0][1].value))
reads = 0
while adcs[0][3].raw_value != 333 and reads < 100000:
    reads += 1
print(adcs[0][3].raw_value, sorvel.st_read())
for row in adcs:
    for a in row:
        a.close()
print([sorvel.gpio_get_fsel(p) for p in (7, 8, 9, 10, 11)])
"""


def test_mcp3008_channels_on_both_chip_selects(tmp_path):
    # The codes are the runner's device parameters and the change comes from its pin script: the
    # run is a program under sorvel-sim as a user starts it, on virtual time (the program does
    # not sleep, so its reads and the script's time meet deterministically).
    pins = tmp_path / "inputs.pins"
    pins.write_text(f"{ADC_CHANGE_US}us adc0.ch3 333\n")
    devices = []
    for cs, codes in enumerate(CODES):
        devices += ["--spi", f"{cs}=adc:" + ",".join(f"ch{ch}={code}" for ch, code in enumerate(codes))]
    r = run_python(MCP3008_PROGRAM, sim_args=[*devices, "--pins", str(pins)], env={"GPIOZERO_PIN_FACTORY": "sorvel"})
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""
    lines = r.stdout.splitlines()
    assert len(lines) == 4, r.stdout
    codes, first_reads_us = lines[0].rsplit(" ", 1)
    assert codes == repr(CODES)
    assert int(first_reads_us) < ADC_CHANGE_US, "the first reads must come before the change"
    assert float(lines[1]) == pytest.approx((2 * (1023 + 1024) / 2047) - 1)
    code, seen_us = lines[2].split()
    assert code == "333"
    assert ADC_CHANGE_US <= int(seen_us) < ADC_CHANGE_US + 1000, "seen at the first read after the change"
    assert lines[3] == repr([sorvel.GPIO_FSEL_INPT] * 5)


def test_spi_leaves_the_chip_select_it_does_not_use_alone(factory, sim):
    led = LED(7)  # CE1's pin
    led.on()
    adc = MCP3008(channel=0)  # CE0
    sim.set("adc0.ch0", 700)
    assert adc.raw_value == 700
    for pin in (8, 9, 10, 11):
        assert sorvel.gpio_get_fsel(pin) == sorvel.GPIO_FSEL_ALT0
    assert sorvel.gpio_get_fsel(7) == sorvel.GPIO_FSEL_OUTP and sim.level(7) == 1
    adc.close()
    assert sorvel.gpio_get_fsel(7) == sorvel.GPIO_FSEL_OUTP and sim.level(7) == 1


def test_a_device_collected_inside_a_reservation_releases_its_pins(factory, sim):
    # An unclosed device that the garbage collector finalises while this thread reserves pins for
    # another closes there: it takes the reservations' lock again from the same thread.
    with factory._res_lock:
        again = factory._res_lock.acquire(blocking=False)
        if again:
            factory._res_lock.release()
    assert again, "the reservations' lock is not reentrant: a finaliser inside it waits on itself"
    gc.disable()
    try:
        cycle = [MCP3008(channel=0)]
        cycle.append(cycle)  # collected only by the collector, not when the last name goes
        del cycle
        with factory._res_lock:
            gc.collect()  # the collection a reservation's allocations can start
    finally:
        gc.enable()
    again = MCP3008(channel=0)  # its pins were released
    again.close()


def test_spi_clock_mode_polarity_and_rate(factory, sim):
    adc = MCP3008(channel=0)
    spi = adc._spi
    assert (spi.clock_mode, spi.rate, spi.lsb_first, spi.bits_per_word) == (0, 500000, False, 8)
    sim.set("adc0.ch0", 321)
    for mode in (3, 0):
        spi.clock_mode = mode
        spi.rate = 1000000
        sim.clear_bus_log()
        assert adc.raw_value == 321  # the model answers in modes 0 and 3
        cs_writes = [v for w, v in sim.writes("spi0") if w == SPI_CS]
        assert cs_writes and all(v & 0x0C == mode << 2 for v in cs_writes)
        assert (SPI_CLK, 250) in sim.writes("spi0")
    assert spi.rate == 1000000
    spi.select_high = True
    sim.clear_bus_log()
    adc.raw_value
    assert any(v & (1 << 21) for w, v in sim.writes("spi0") if w == SPI_CS)  # CSPOL0
    spi.select_high = False
    with pytest.raises(SPIFixedBitOrder):
        spi.lsb_first = True
    adc.close()


def test_a_device_call_after_the_factory_closed_raises(factory, sim):
    led = LED(17)
    factory.close()
    assert not sorvel.initialised()
    with pytest.raises(sorvel.NotInitialisedError):
        led.on()


def test_the_factory_uses_an_open_library_and_leaves_it_open(sim):
    with sorvel.init():
        f = SorvelFactory()
        led = LED(17, pin_factory=f)
        led.on()
        f.close()
        assert sorvel.initialised()
        sorvel.gpio_lev(17)


def test_threads_share_the_library(factory, sim):
    leds = [LED(p) for p in (17, 27, 22, 5)]
    errors = []

    def worker(led):
        try:
            for _ in range(200):
                led.toggle()
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(led,)) for led in leds]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert [sim.level(p) for p in (17, 27, 22, 5)] == [0, 0, 0, 0]


SCRIPT_END_WITH_SHARED_SPI = """
from gpiozero import MCP3008, LED, Button
adc = MCP3008(channel=0)
led = LED(17); led.on()
button = Button(22)
print(adc.raw_value, type(led.pin_factory).__name__)
"""


def test_a_program_ends_cleanly_with_gpiozero_s_shutdown():
    # gpiozero closes the factory at exit, then the shared SPI device from its __del__.
    r = run_python(SCRIPT_END_WITH_SHARED_SPI, sim_args=["--spi", "0=adc"], env={"GPIOZERO_PIN_FACTORY": "sorvel"})
    assert r.returncode == 0, r.stderr
    assert r.stdout == "0 SorvelFactory\n"
    assert "Exception" not in r.stderr and "Traceback" not in r.stderr, r.stderr


@pytest.mark.parametrize(
    "name,expected",
    [("sorvel", "SorvelFactory B+"), ("SORVEL", "SorvelFactory B+"), ("mock", "MockFactory B+")],
)
def test_the_pin_factory_is_chosen_by_environment_variable(name, expected):
    code = "from gpiozero import Device, LED; l = LED(17); print(type(Device.pin_factory).__name__, Device.pin_factory.pi_info.model)"
    env = {"GPIOZERO_PIN_FACTORY": name, "GPIOZERO_MOCK_REVISION": "900032"}
    r = run_python(code, env=env)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == expected


@pytest.mark.parametrize(
    "board,model",
    [
        (None, "B+"),  # the default: a 40-pin board
        ("b+", "B+"),
        ("40-pin", "B+"),
        ("b-rev2", "B"),
        ("zero-w", "Zero W"),
        ("3b", "3B"),
        ("2b-1.2", "2B"),
        ("400", "400"),
        ("4b", "4B"),
        ("cm4", "CM4"),
    ],
)
def test_the_factory_takes_the_board_from_the_library(board, model):
    code = "from sorvel.gpiozero import SorvelFactory; print(SorvelFactory().pi_info.model)"
    r = run_python(code, sim_args=() if board is None else ("--board", board))
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == model


@pytest.mark.parametrize(
    "ranges",
    ["0x7e000000,0x40000000,0x01000000", "none"],
)
def test_machines_the_library_refuses_are_refused(ranges):
    code = (
        "import sorvel\nfrom sorvel.gpiozero import SorvelFactory\n"
        "for f in (sorvel.init, SorvelFactory):\n"
        "    try: f()\n    except sorvel.BoardError as e: print('refused:', e)\n"
        "print(sorvel.initialised())\n"
    )
    r = run_python(code, sim_args=("--soc-ranges", ranges))
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert len(lines) == 3 and all(line.startswith("refused:") and "soc/ranges" in line for line in lines[:2]), lines
    assert lines[2] == "False"


# How users start a program: by the interpreter's name, as a `#!/usr/bin/env python3` script, as
# one through a version manager's shim on PATH (a shell script that execs the interpreter), and
# through a shell script that execs Debian's interpreter. The simulator follows each exec.
SHIM = """#!/bin/sh
# What a version manager's shim does: pick the interpreter, exec it.
: > "$SHIM_RAN"
exec /usr/bin/python3 "$@"
"""
WRAPPER = """#!/bin/sh
cd "$(dirname "$0")" && exec /usr/bin/python3 gpiozero_demo.py "$@"
"""


@pytest.mark.parametrize("launch", ["interpreter", "env-shebang", "shim", "shell-script"])
def test_the_example_program_runs_unchanged_under_the_simulator(tmp_path, launch):
    example = os.path.join(os.environ["SORVEL_SOURCE_DIR"], "python", "examples", "gpiozero_demo.py")
    program = tmp_path / "gpiozero_demo.py"
    program.write_text("#!/usr/bin/env python3\n" + open(example).read())
    program.chmod(0o755)
    path = "/usr/bin:/bin"
    shim_ran = tmp_path / "shim-ran"
    if launch == "interpreter":
        cmd = ["/usr/bin/python3", str(program)]
    elif launch == "env-shebang":
        cmd = [str(program)]
    elif launch == "shim":
        (tmp_path / "shims").mkdir()
        (tmp_path / "shims" / "python3").write_text(SHIM)
        (tmp_path / "shims" / "python3").chmod(0o755)
        path = f"{tmp_path / 'shims'}:{path}"
        cmd = [str(program)]
    else:
        (tmp_path / "run.sh").write_text(WRAPPER)
        (tmp_path / "run.sh").chmod(0o755)
        cmd = [str(tmp_path / "run.sh")]
    pins = tmp_path / "press.pins"
    pins.write_text("2500ms 22 0\n2520ms 22 1\n2530ms 22 0\n2600ms 22 1\n")  # a bouncy press
    vcd = tmp_path / "led.vcd"
    sim = ["--pins", str(pins), "--spi", "0=adc:ch0=512", "--vcd", str(vcd), "--vcd-pins", "17"]
    env = dict(os.environ, PATH=path, GPIOZERO_PIN_FACTORY="sorvel", SHIM_RAN=str(shim_ran))
    # Real time: the blink's sleeps and the wait for the button must meet the script's 2.5 s.
    r = subprocess.run(sim_command(sim, real_time=True) + cmd, env=env, cwd=tmp_path, capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "waiting for the button\nbrightness 0.50\n"
    assert shim_ran.exists() == (launch == "shim")
    changes = [line for line in vcd.read_text().split("$enddefinitions $end")[1].split() if line in ("0!", "1!")]
    assert changes[changes.index("1!"):] == ["1!", "0!"] * 5
