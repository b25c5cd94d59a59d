# SPDX-License-Identifier: MIT
"""A gpiozero program with threads, events and sleeps: an LED on GPIO 17 blinks in the background
(gpiozero's thread, 100 ms on and off) until a button on GPIO 22 is pressed; then a worker thread
sleeps while the main thread waits for it with a timeout, and an LED on GPIO 27 is lit for 250 ms."""
import threading
import time

from gpiozero import LED, Button

blinker = LED(17)
lamp = LED(27)
button = Button(22)
start = time.monotonic()
blinker.blink(on_time=0.1, off_time=0.1)
button.wait_for_press()
pressed = time.monotonic() - start
blinker.off()
done = threading.Event()
worker = threading.Thread(target=lambda: (time.sleep(0.2), done.set()))
worker.start()
done.wait(timeout=5)
worker.join()
lamp.on()
time.sleep(0.25)
lamp.off()
print("pressed after %.3f s, done after %.3f s" % (pressed, time.monotonic() - start))
