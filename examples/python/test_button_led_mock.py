# SPDX-License-Identifier: MIT
"""The same test with gpiozero's MockFactory: mock pins in the test's process, no board and no
simulator (a mock pin's change calls the handlers at once, so there is nothing to wait for)."""

import pytest
from gpiozero import Device
from gpiozero.pins.mock import MockFactory

import button_led


@pytest.fixture
def mock():
    Device.pin_factory = MockFactory()
    yield Device.pin_factory
    Device.pin_factory.close()
    Device.pin_factory = None


def test_pressing_the_button_lights_the_led(mock):
    led, button = button_led.wire()
    assert mock.pin(17).function == "output" and mock.pin(17).state == 0
    assert mock.pin(22).state == 1, "the pull-up holds the button's pin high"
    mock.pin(22).drive_low()  # pressed
    assert mock.pin(17).state == 1
    assert led.is_lit and button.is_pressed
    mock.pin(22).drive_high()  # let go
    assert mock.pin(17).state == 0
    assert not button.is_pressed
    led.close()
    button.close()
