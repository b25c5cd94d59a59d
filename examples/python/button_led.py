# SPDX-License-Identifier: MIT
"""A gpiozero program: the LED on GPIO 17 is lit while the button on GPIO 22 is held down (the
button connects the pin to ground; the pin's pull-up holds it high otherwise).

On the board: GPIOZERO_PIN_FACTORY=sorvel python3 button_led.py
On a PC:      GPIOZERO_PIN_FACTORY=sorvel sorvel-sim --pins press.pins python3 button_led.py
Its tests: test_button_led.py (on the simulated board, with sorvel.sim) and test_button_led_mock.py
(the same test with gpiozero's MockFactory); `python3 -m pytest` in this directory runs both.
"""

from signal import pause

from gpiozero import LED, Button

LED_PIN = 17
BUTTON_PIN = 22


def wire(led_pin=LED_PIN, button_pin=BUTTON_PIN):
    """The LED and the button, the LED following the button. Returns both."""
    led = LED(led_pin)
    button = Button(button_pin, pull_up=True)
    button.when_pressed = led.on
    button.when_released = led.off
    return led, button


if __name__ == "__main__":
    wire()
    pause()
