# SPDX-License-Identifier: MIT
"""sorvel.sim, the board a test drives from inside its process: pins, device inputs, the bus log,
the diagnostics and virtual time. This file runs on virtual time (no --real-time), with the trap
alone and with the fast path, so a pin script's times line up with advance()."""

import pytest

import sorvel
from conftest import run_python

GPSET0, GPCLR0 = 7, 10
CM_PWMCTL = 0xA0 // 4


def adc_read(channel):
    sorvel.spi_begin()
    sorvel.spi_chipSelect(0)
    sorvel.spi_setClockDivider(256)  # 977 kHz, within the ADC's 1.35 MHz: a frame takes 25 us of the board's time
    reply = sorvel.spi_transfernb(bytes([0x01, 0x80 | channel << 4, 0x00]))
    sorvel.spi_end()
    return (reply[1] & 0x03) << 8 | reply[2]


def sensor_temp():
    sorvel.i2c_begin()
    sorvel.i2c_setSlaveAddress(0x48)
    msb, lsb = sorvel.i2c_read_register_rs(0x00, 2)
    sorvel.i2c_end()
    raw = msb << 4 | lsb >> 4  # 12 bits, two's complement, 1/16 degree
    return (raw - (1 << 12) if raw & 0x800 else raw) / 16


@pytest.mark.parametrize("pull, driven, released", [
    (sorvel.GPIO_PUD_UP, [0, 1, 0], 1),
    (sorvel.GPIO_PUD_DOWN, [1, 0, 1], 0),
])
def test_drive_and_release_an_input_over_its_pull(lib, sim, pull, driven, released):
    sorvel.gpio_fsel(22, sorvel.GPIO_FSEL_INPT)
    sorvel.gpio_set_pud(22, pull)
    for level in driven:
        sim.drive(22, level)
        assert (sim.level(22), sorvel.gpio_lev(22)) == (level, level)
    sim.release(22)
    assert (sim.level(22), sorvel.gpio_lev(22)) == (released, released)


@pytest.mark.parametrize("pin, fsel, name", [
    (17, sorvel.GPIO_FSEL_OUTP, "output"),
    (17, sorvel.GPIO_FSEL_INPT, "input"),
    (18, sorvel.GPIO_FSEL_ALT5, "alt5"),
    (7, sorvel.GPIO_FSEL_ALT0, "alt0"),
    (40, sorvel.GPIO_FSEL_ALT4, "alt4"),
])
def test_function_reads_the_pins_function(lib, sim, pin, fsel, name):
    sorvel.gpio_fsel(pin, fsel)
    assert sim.function(pin) == name


def test_level_of_an_output_follows_the_program(lib, sim):
    sorvel.gpio_fsel(17, sorvel.GPIO_FSEL_OUTP)
    sim.drive(17, 0)  # an output's latch wins over a drive from outside
    for level in (1, 0, 1):
        sorvel.gpio_write(17, level)
        assert sim.level(17) == level


@pytest.mark.parametrize("call, args, exc, text", [
    ("drive", (60, 1), "SimError", "pin 60 out of range 0-53"),
    ("drive", (17, 2), "SimError", "level must be 0 or 1"),
    ("release", (-1,), "SimError", "pin -1 out of range"),
    ("level", ("17",), "TypeError", "pin must be an int"),
    ("function", (54,), "SimError", "pin 54 out of range 0-53"),
    ("set", ("adc2.ch0", 5), "SimError", "no adc on chip select 2 (--spi 2=adc)"),
    ("set", ("adc0.ch8", 5), "SimError", "an adc has inputs ch0-ch7, not 'ch8'"),
    ("set", ("adc0.ch0", 1024), "SimError", "bad adc code '1024' (0-1023)"),
    ("set", ("sensor@0x49.temp", 20), "SimError", "no sensor at 0x49"),
    ("set", ("adc0.ch0", "1 2"), "SimError", "a device input is one word"),
    ("set", ("17", 1), "SimError", "'17' is a pin"),
    ("set", ("bme280@0x76.wind", 3), "SimError", "a bme280 has no parameter 'wind'"),
    ("set", ("bme280@0x77.temp", 3), "SimError", "no part 'bme280@0x77'"),
    ("set", ("bme280@0x76.temp", 99), "SimError", "bme280 temp wants a number from -40 to 85 degC"),
    ("pins", ("1ms 60 1",), "SimError", "line 1: pin 60 out of range 0-53"),
    ("advance", (-5,), "SimError", "non-negative int"),
    ("adc_conversions", (2,), "SimError", "no adc on chip select 2"),
])
def test_bad_requests_raise_with_the_reason(sim, call, args, exc, text):
    with pytest.raises(Exception) as info:
        getattr(sim, call)(*args)
    assert type(info.value).__name__ == exc
    assert text in str(info.value)


def test_a_refused_set_or_script_changes_nothing(lib, sim):
    sim.set("adc0.ch1", 300)
    sorvel.gpio_fsel(22, sorvel.GPIO_FSEL_INPT)
    sorvel.gpio_set_pud(22, sorvel.GPIO_PUD_UP)
    with pytest.raises(sim.SimError, match="line 3: no adc on chip select 2"):
        sim.pins("1ms 22 0\n2ms adc0.ch1 900\n3ms adc2.ch0 5\n")
    sim.advance(5_000_000)
    sim.set("adc0.ch4", 1)  # the inputs due by now are applied with it
    assert sim.level(22) == 1, "the script's pin change is not scheduled"
    assert adc_read(1) == 300, "nor its device input on an ADC that is there"


def test_set_gives_a_device_its_input_now(lib, sim):
    for code in (0, 700, 1023):
        sim.set("adc0.ch3", code)
        assert adc_read(3) == code
    for degrees in (21.5, -10.0, 99.9375):
        sim.set("sensor@0x48.temp", degrees)
        assert sensor_temp() == degrees
    assert sim.adc_conversions(0) == 3
    sim.set("bme280@0x76.temp", 30)  # a part's parameter, as the runner's --i2c 0x76=bme280:temp=30


def test_a_set_after_a_reset_wins_over_one_from_before(lib, sim):
    # The clock starts again at a reset: an input set later must not sort before one applied
    # earlier and leave that one to be applied once more.
    sim.advance(10_000_000)
    sim.set("adc0.ch0", 700)
    assert adc_read(0) == 700
    sorvel.close()
    sim.reset()
    sorvel.init()
    sim.set("adc0.ch0", 321)
    assert adc_read(0) == 321


def test_a_pin_script_runs_from_now_in_virtual_time(lib, sim):
    sorvel.gpio_fsel(22, sorvel.GPIO_FSEL_INPT)
    sorvel.gpio_set_pud(22, sorvel.GPIO_PUD_UP)
    sim.set("adc0.ch2", 100)
    t0 = sim.now()
    sim.pins("2ms 22 0\n3ms adc0.ch2 600\n4ms 22 z\n")
    steps = []
    for _ in range(5):
        steps.append((sim.level(22), adc_read(2)))
        sim.advance(1_000_000)
    # adc_read's own accesses take a few microseconds: each reading is a little after t0 + k ms.
    assert steps == [(1, 100), (1, 100), (0, 100), (0, 600), (1, 600)]
    assert sim.now() - t0 >= 5_000_000


def test_now_and_advance_on_virtual_time(sim):
    assert not sim.real_time()
    t0 = sim.now()
    sim.advance(0)
    assert sim.now() == t0
    sim.advance(123_456_789)
    assert sim.now() == t0 + 123_456_789


def test_advance_is_refused_on_the_hosts_clock():
    r = run_python("import sorvel.sim as s\n"
                   "try:\n    s.advance(1)\nexcept s.SimError as e:\n    print(s.real_time(), e)\n",
                   real_time=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "True time is the host's under --real-time: it cannot be moved\n"


def test_the_bus_log_by_block_and_cleared(lib, sim):
    sorvel.gpio_fsel(17, sorvel.GPIO_FSEL_OUTP)
    sim.clear_bus_log()
    assert sim.bus_log() == []
    sorvel.gpio_set(17)
    sorvel.gpio_clr(17)
    log = sim.bus_log("gpio")
    assert [(a.block, a.word, a.write, a.value) for a in log] == [
        ("gpio", GPSET0, True, 1 << 17), ("gpio", GPSET0, True, 1 << 17),
        ("gpio", GPCLR0, True, 1 << 17), ("gpio", GPCLR0, True, 1 << 17)]
    assert [a.time for a in log] == sorted(a.time for a in log) and log[-1].time <= sim.now()
    assert sim.bus_log("pwm") == []
    assert len(sim.bus_log()) == 4
    sim.clear_bus_log()
    assert sim.bus_log() == []


def test_diagnostics_are_read_and_cleared(lib, sim):
    assert sim.diagnostics() == []
    sorvel.peri_write(sorvel.BLOCK_CLK, CM_PWMCTL, 0x11)  # without the clock manager's password
    lines = sim.diagnostics()
    assert lines and all(x.startswith("no-password: clk CM_PWMCTL (+0x0a0) at ") for x in lines), lines
    sim.clear_diagnostics()
    assert sim.diagnostics() == []


def test_reset_brings_the_board_back_to_power_on(lib, sim):
    sorvel.gpio_fsel(17, sorvel.GPIO_FSEL_OUTP)
    sim.drive(22, 1)
    sim.advance(1_000_000)
    sorvel.close()
    sim.reset()
    assert sim.bus_log() == [] and sim.now() < 1_000_000
    assert sim.function(17) == "input"
    assert sim.level(22) == 0, "the drive from outside is gone (GPIO 22 pulls down at power-on)"
    assert sim.pin_count() == 54
