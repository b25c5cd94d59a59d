# SPDX-License-Identifier: MIT
"""button_led's test on the simulated board: the test presses the button (it drives GPIO 22 low
from outside, as the button does) and reads the LED's pin as the board shows it. pytest.ini asks
for the simulator: `python3 -m pytest` starts the session under sorvel-sim."""

import time

import pytest
from gpiozero import Device

import button_led
from sorvel.gpiozero import SorvelFactory


@pytest.fixture
def board(sorvel_sim):
    Device.pin_factory = SorvelFactory()
    yield sorvel_sim
    Device.pin_factory.close()
    Device.pin_factory = None


def eventually(condition, timeout=5.0):
    """True once `condition()` is: the factory sees a pin change on its next poll of the levels."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.001)
    return True


def test_pressing_the_button_lights_the_led(board):
    led, button = button_led.wire()
    assert board.function(17) == "output" and board.level(17) == 0
    assert board.level(22) == 1, "the pull-up holds the button's pin high"
    board.drive(22, 0)  # pressed
    assert eventually(lambda: board.level(17) == 1)
    assert led.is_lit and button.is_pressed
    board.release(22)  # let go: the pull-up again
    assert eventually(lambda: board.level(17) == 0)
    assert not button.is_pressed
    led.close()
    button.close()
