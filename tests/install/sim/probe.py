# SPDX-License-Identifier: MIT
# The installed Python module under the installed sorvel-sim (debian/tests/out-of-tree): drives
# GPIO 17 high and low and reads the level back each time.
import sorvel

with sorvel.init():
    sorvel.gpio_fsel(17, sorvel.GPIO_FSEL_OUTP)
    sorvel.gpio_write(17, 1)
    high = sorvel.gpio_lev(17)
    sorvel.gpio_write(17, 0)
    low = sorvel.gpio_lev(17)
    sorvel.gpio_fsel(17, sorvel.GPIO_FSEL_INPT)
print("python sorvel %s: gpio 17 high %d, low %d, from %s" % (sorvel.__version__, high, low, sorvel.__file__))
