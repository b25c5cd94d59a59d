# SPDX-License-Identifier: MIT
"""The module and the gpiozero factory on one simulated board: ctest runs this file once per board
of the revision table (``sorvel-sim --board NAME``, the name in SORVEL_TEST_BOARD). What the module
reports comes from the library, which reads the files the simulated board serves as on a board."""

import os

import pytest
from gpiozero import LED

import sorvel

# name: (revision, soc, peripheral base, GPIOs, core clock in MHz, oscillator in Hz, I2C pull-ups)
BOARDS = {
    "a": (0x0008, "pi1", 0x20000000, 54, 250, 19200000, (2, 3)),
    "b-rev1": (0x0003, "pi1", 0x20000000, 54, 250, 19200000, (0, 1)),
    "b-rev2": (0x000E, "pi1", 0x20000000, 54, 250, 19200000, (2, 3)),
    "a+": (0x900021, "pi1", 0x20000000, 54, 250, 19200000, (2, 3)),
    "b+": (0x900032, "pi1", 0x20000000, 54, 250, 19200000, (2, 3)),
    "zero": (0x900093, "pi1", 0x20000000, 54, 400, 19200000, (2, 3)),
    "zero-w": (0x9000C1, "pi1", 0x20000000, 54, 400, 19200000, (2, 3)),
    "cm1": (0x900061, "pi1", 0x20000000, 54, 250, 19200000, ()),
    "2b": (0xA01041, "pi2", 0x3F000000, 54, 250, 19200000, (2, 3)),
    "2b-1.2": (0xA22042, "pi3", 0x3F000000, 54, 250, 19200000, (2, 3)),
    "3b": (0xA02082, "pi3", 0x3F000000, 54, 400, 19200000, (2, 3)),
    "3b+": (0xA020D3, "pi3", 0x3F000000, 54, 400, 19200000, (2, 3)),
    "3a+": (0x9020E0, "pi3", 0x3F000000, 54, 400, 19200000, (2, 3)),
    "zero-2-w": (0x902120, "pi3", 0x3F000000, 54, 400, 19200000, (2, 3)),
    "cm3": (0xA020A0, "pi3", 0x3F000000, 54, 400, 19200000, ()),
    "4b": (0xC03114, "pi4", 0xFE000000, 58, 500, 54000000, (2, 3)),
    "400": (0xC03130, "pi4", 0xFE000000, 58, 500, 54000000, (2, 3)),
    "cm4": (0xC03141, "pi4", 0xFE000000, 58, 500, 54000000, ()),
}

NAME = os.environ.get("SORVEL_TEST_BOARD", "b+")
REVISION, SOC, BASE, GPIOS, CORE_MHZ, OSCILLATOR, PULLUPS = BOARDS[NAME]


def test_the_board_as_the_library_found_it(sim):
    before = sorvel.board()  # the board check alone, before init
    assert sorvel.board_revision() == REVISION
    with sorvel.init():
        b = sorvel.board()
        assert b == before
        assert (b["revision"], b["soc"], b["peri_base"], b["gpio_count"]) == (REVISION, SOC, BASE, GPIOS)
        assert b["core_clock_hz"] == CORE_MHZ * 1000000 == sorvel.core_clock_hz()
        assert b["core_clock_source"] == "firmware"
        assert b["oscillator_hz"] == OSCILLATOR == sorvel.oscillator_hz()
        assert b["model"].startswith("Raspberry Pi ")
        assert sorvel.gpio_count() == GPIOS


def test_pins_are_checked_against_the_boards_count(lib, sim):
    last = GPIOS - 1
    lib.gpio_fsel(last, lib.GPIO_FSEL_OUTP)
    lib.gpio_set(last)
    assert sim.level(last) == 1
    lib.gpio_clr(last)
    assert sim.level(last) == 0
    with pytest.raises(ValueError, match="pin must be 0-%d, not %d" % (last, GPIOS)):
        lib.gpio_set(GPIOS)


def test_pulls_and_their_read_back(lib, sim):
    pin = GPIOS - 1
    for pud, level in ((lib.GPIO_PUD_UP, 1), (lib.GPIO_PUD_DOWN, 0)):
        lib.gpio_set_pud(pin, pud)
        assert sim.level(pin) == level
        assert lib.gpio_get_pud(pin) == (pud if SOC == "pi4" else lib.GPIO_PUD_UNKNOWN)


def test_the_i2c_pins_show_the_boards_pull_ups(lib, sim):
    for pin in range(4):
        lib.gpio_set_pud(pin, lib.GPIO_PUD_DOWN)
        assert sim.level(pin) == (1 if pin in PULLUPS else 0), pin


def test_spi_speed_follows_the_core_clock(lib, sim):
    got = lib.spi_set_speed_hz(1000000)
    divider = sim.writes("spi0", 2)[-1][1]
    assert divider % 2 == 0 and got == CORE_MHZ * 1000000 // divider <= 1000000


def test_the_gpiozero_factory_follows_the_board(factory, sim):
    info = factory.pi_info
    assert info.revision == "%04x" % REVISION
    for pin in PULLUPS:  # gpiozero's board table agrees with the simulated board's pull-ups
        assert info.pulled_up("GPIO%d" % pin), pin
    led = LED(GPIOS - 1 if SOC != "pi4" else 21)
    led.on()
    assert sim.level(led.pin.number) == 1
    led.close()
