# SPDX-License-Identifier: MIT
"""A gpiozero program for the board: an LED on GPIO 17 blinks five times, then a button on GPIO 22
sets an LED on the hardware PWM pin GPIO 18 to the value of an MCP3008's channel 0 (SPI0, CE0).

On the board:  sudo GPIOZERO_PIN_FACTORY=sorvel python3 gpiozero_demo.py
On a PC:       GPIOZERO_PIN_FACTORY=sorvel sorvel-sim --real-time --pins press.pins --spi 0=adc \\
                   /usr/bin/python3 gpiozero_demo.py
"""
from gpiozero import LED, MCP3008, PWMLED, Button

led = LED(17)
dimmer = PWMLED(18)
pot = MCP3008(channel=0)
button = Button(22, bounce_time=0.05)

led.blink(on_time=0.2, off_time=0.2, n=5, background=False)
print("waiting for the button")
button.wait_for_press()
dimmer.value = pot.value
print("brightness %.2f" % dimmer.value)
