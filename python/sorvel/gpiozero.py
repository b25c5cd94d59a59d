# SPDX-License-Identifier: MIT
"""A gpiozero pin factory on sorvel: ``GPIOZERO_PIN_FACTORY=sorvel``.

Built on gpiozero's local-Pi factory classes. Pins are driven through the library's registers:

- input and output, pulls (a pull other than up is refused on the pins with a fixed pull-up,
  GPIO 2 and 3 on the boards that have them);
- edges (both, rising, falling) with bounce, from the kernel's GPIO character device where it has
  the SoC's GPIOs (``sorvel.Events``: one thread that sleeps in the kernel until an edge comes, no
  polling, no pulse lost); elsewhere (no chip, or the line held by someone else) by a polling thread
  that reads the pin levels every ``poll_interval`` seconds (the event-detect registers are left to
  the kernel, whose interrupt handler clears them on a board running Linux); ticks are the system
  timer's microseconds (the host's monotonic clock without root); a callback that raises is
  reported on standard error and the thread goes on;
- hardware PWM on GPIO 12, 13, 18 and 19 (PWM channel 0 or 1, mark-space mode, the PWM clock at
  the board's oscillator / 2: 19.2 MHz / 2, 54 MHz / 2 on the Pi 4), software PWM (a thread per pin) on the others and on a pin whose channel is taken;
- hardware SPI0 for gpiozero's SPI devices (GPIO 11 SCLK, 10 MOSI, 9 MISO, 8 CE0 or 7 CE1) with
  clock mode, chip-select polarity and rate; only the pins a device uses change function, the
  other chip select is left alone.

Root: as root the factory maps every block (``sorvel.init()``); otherwise it maps the GPIO block
alone from ``/dev/gpiomem`` (``sorvel.init_gpio()``, the ``gpio`` group's on Raspberry Pi OS). Without
root, GPIO, pulls, edges and software PWM work (PWM on GPIO 12, 13, 18 and 19 is software PWM then);
hardware SPI raises ``PermissionError`` saying it needs root (use software SPI pins, or run as root).

The board is the library's (``sorvel.board()``): its check decides which machines are boards (every
Raspberry Pi before the Pi 5), and its revision code, read from the device tree or /proc/cpuinfo
(under the simulator, from the files the simulated board serves), gives gpiozero its board info:
header, pin count and the fixed pull-ups. I2C is not part of gpiozero's factory interface: use
``sorvel.i2c_*``.
"""

import errno
import math
import os
import selectors
import sys
import threading
import time
import traceback

from gpiozero import SPI
from gpiozero.devices import SharedMixin
from gpiozero.exc import (
    PinFixedPull,
    PinInvalidBounce,
    PinInvalidEdges,
    PinInvalidFunction,
    PinInvalidPull,
    PinInvalidState,
    PinSetInput,
    SPIFixedBitOrder,
    SPIFixedWordSize,
    SPIInvalidClockMode,
)
from gpiozero.pins.local import LocalPiFactory, LocalPiPin, LocalPiSoftwareSPI, LocalPiSoftwareSPIShared
from gpiozero.pins.pi import spi_port_device

from . import Events, _sorvel

FUNCTIONS = {
    "input": _sorvel.GPIO_FSEL_INPT,
    "output": _sorvel.GPIO_FSEL_OUTP,
    "alt0": _sorvel.GPIO_FSEL_ALT0,
    "alt1": _sorvel.GPIO_FSEL_ALT1,
    "alt2": _sorvel.GPIO_FSEL_ALT2,
    "alt3": _sorvel.GPIO_FSEL_ALT3,
    "alt4": _sorvel.GPIO_FSEL_ALT4,
    "alt5": _sorvel.GPIO_FSEL_ALT5,
}
FUNCTION_NAMES = {v: k for k, v in FUNCTIONS.items()}
PULLS = {"up": _sorvel.GPIO_PUD_UP, "down": _sorvel.GPIO_PUD_DOWN, "floating": _sorvel.GPIO_PUD_OFF}
EDGES = ("both", "rising", "falling")

#: GPIO number -> (PWM channel, function that connects the channel to the pin).
HARDWARE_PWM = {
    12: (0, _sorvel.GPIO_FSEL_ALT0),
    13: (1, _sorvel.GPIO_FSEL_ALT0),
    18: (0, _sorvel.GPIO_FSEL_ALT5),
    19: (1, _sorvel.GPIO_FSEL_ALT5),
}
PWM_DIVISOR = 2


def pwm_clock_hz():
    """The PWM clock the factory runs: the board's oscillator (the library's figure) / 2."""
    return _sorvel.oscillator_hz() // PWM_DIVISOR


SPI_PINS = (11, 10, 9)  # SCLK, MOSI, MISO; chip selects 8 (CE0) and 7 (CE1)
SPI_CS_WORD = 0  # SPI0 control and status register
SPI_CS_CLEAR = 0x30  # empty both FIFOs
SPI_DEFAULT_RATE = 500000

# The pin reservations' lock, reentrant: a device that the garbage collector finalises while this
# thread holds the lock (an unclosed device collected during another's reserve_pins, whose
# allocations can start a collection) releases its own pins from inside it. gpiozero's own lock is
# not reentrant, and gpiozero 2 builds its board information inside the lock on the first
# reservation: that collection then closed a device there and the thread waited on itself.
_RESERVATIONS_LOCK = threading.RLock()


class SorvelFactory(LocalPiFactory):
    """gpiozero pin factory on the sorvel library (see the module's documentation).

    Initialises the library unless it already is (then it is left open at close()).
    """

    #: The library's interface; a subclass may put another object with the same functions here.
    lib = _sorvel
    #: Seconds between two polls of the pins that have edge detection on.
    poll_interval = 0.001

    def __init__(self):
        lib = self.lib
        lib.board()  # the library's board check: BoardError with its reason where it refuses
        super().__init__()
        self._res_lock = _RESERVATIONS_LOCK  # shared as LocalPiFactory shares its reservations
        self._owns_library = False
        if not lib.initialised():
            # Root maps every block; anyone else the GPIO block alone (no PWM, SPI, pads).
            if os.geteuid() == 0:
                lib.init()
            else:
                lib.init_gpio()
            self._owns_library = True
        self._closed = False
        self.pin_class = SorvelPin
        self._watch_lock = threading.Lock()
        self._watched = {}
        self._poll_stop = threading.Event()
        self._poll_thread = None
        self._kernel = None  # the kernel's edges: _KernelEdges, or False once it proved unusable
        self._pwm_lock = threading.Lock()
        self._pwm_clock_set = False
        self._pwm_channels = {}
        self._spi_lock = threading.RLock()
        self._spi_devices = []
        self._spi_applied = None

    # ---- board and time ----

    def _get_revision(self):
        revision = self.lib.board_revision()
        if not revision & (1 << 23):
            revision &= 0xFFFF  # old-style code: drop the warranty (over-voltage) bit
        return revision

    def ticks(self):
        return self.lib.st_read()

    @staticmethod
    def ticks_diff(later, earlier):
        return ((later - earlier) % (1 << 64)) / 1000000.0

    @property
    def closed(self):
        return self._closed

    def close(self):
        if self._closed:
            return
        self._stop_polling()
        super().close()
        for spi in list(self._spi_devices):
            spi.close()
        self._closed = True
        if self._owns_library:
            self.lib.close()

    def _get_spi_class(self, shared, hardware):
        if hardware:
            return SorvelHardwareSPIShared if shared else SorvelHardwareSPI
        return LocalPiSoftwareSPIShared if shared else LocalPiSoftwareSPI

    # ---- edge detection by polling ----

    def _watch(self, pin):
        if self._kernel is not False:
            if self._kernel is None:
                self._kernel = _KernelEdges(self)
            if self._kernel.watch(pin):
                return
            if not self._kernel.watching():
                self._kernel.stop()
                self._kernel = False  # no chip: poll from now on
        with self._watch_lock:
            pin._last_level = self.lib.gpio_lev(pin._number)
            self._watched[pin._number] = pin
            if self._poll_thread is None:
                self._poll_stop.clear()
                self._poll_thread = threading.Thread(target=self._poll, name="sorvel-edges", daemon=True)
                self._poll_thread.start()

    def _unwatch(self, pin):
        if self._kernel and self._kernel.unwatch(pin):
            return
        with self._watch_lock:
            self._watched.pop(pin._number, None)

    def _stop_polling(self):
        if self._kernel:
            self._kernel.stop()
        self._kernel = None
        thread = self._poll_thread
        if thread is not None:
            self._poll_stop.set()
            if thread is not threading.current_thread():
                thread.join()
            self._poll_thread = None
        with self._watch_lock:
            self._watched.clear()

    def _poll(self):
        lib = self.lib
        stop = self._poll_stop
        while not stop.is_set():
            with self._watch_lock:
                pins = list(self._watched.values())
            try:
                # The timer read gives the edges' ticks (and, under the simulator, shows the
                # polling as progress to its hang guard).
                now = lib.st_read()
                banks = {pin._number >> 5 for pin in pins}
                words = {bank: lib.gpio_lev_bank(bank) for bank in banks}  # one read per bank
                levels = [(pin, (words[pin._number >> 5] >> (pin._number & 31)) & 1) for pin in pins]
            except _sorvel.NotInitialisedError:
                return  # the library was closed under us
            for pin, level in levels:
                pin._level_seen(level, now)
            stop.wait(self.poll_interval)

    # ---- hardware PWM ----

    def _pwm_claim(self, pin):
        """The PWM channel for `pin`, or None if it has none or the channel is taken."""
        entry = HARDWARE_PWM.get(pin._number)
        if entry is None:
            return None
        with self._pwm_lock:
            channel = entry[0]
            if self._pwm_channels.get(channel, pin) is not pin:
                return None
            self._pwm_channels[channel] = pin
            if not self._pwm_clock_set:
                self.lib.pwm_set_clock(PWM_DIVISOR)
                self._pwm_clock_set = True
            return entry

    def _pwm_release(self, pin, channel):
        with self._pwm_lock:
            if self._pwm_channels.get(channel) is pin:
                del self._pwm_channels[channel]

    # ---- hardware SPI ----

    def _spi_open(self, dev):
        lib = self.lib
        with self._spi_lock:
            first = not self._spi_devices
            for number in dev._pins:
                lib.gpio_fsel(number, _sorvel.GPIO_FSEL_ALT0)
            if first:
                # What spi_begin() does after its pins: reset the control register, empty the FIFOs.
                lib.peri_write(_sorvel.BLOCK_SPI0, SPI_CS_WORD, 0)
                lib.peri_write_nb(_sorvel.BLOCK_SPI0, SPI_CS_WORD, SPI_CS_CLEAR)
                self._spi_applied = None
            self._spi_devices.append(dev)

    def _spi_close(self, dev):
        lib = self.lib
        with self._spi_lock:
            if dev not in self._spi_devices:
                return
            self._spi_devices.remove(dev)
            still_used = set()
            for other in self._spi_devices:
                still_used.update(other._pins)
            if self._closed or not lib.initialised():
                return
            for number in dev._pins:
                if number not in still_used:
                    lib.gpio_fsel(number, _sorvel.GPIO_FSEL_INPT)

    def _spi_transfer(self, dev, data):
        lib = self.lib
        settings = (dev._divider, dev._mode, dev._device, dev._select_high)
        with self._spi_lock:
            if self._spi_applied != settings:
                lib.spi_setClockDivider(dev._divider)
                lib.spi_setDataMode(dev._mode)
                lib.spi_setChipSelectPolarity(dev._device, 1 if dev._select_high else 0)
                lib.spi_chipSelect(dev._device)
                self._spi_applied = settings
            return lib.spi_transfernb(data)


def _fixed_pull_up(factory, pin):
    """Whether the board pulls the pin up with a resistor of its own (GPIO 2 and 3)."""
    if hasattr(type(factory), "board_info"):  # gpiozero 2: the pin's header information
        return pin.info.pull == "up"
    return factory.pi_info.pulled_up(repr(pin))


def _pin_number(pin):
    """The GPIO number of a pin as gpiozero hands it to an SPI class: 11 (1.6) or "GPIO11" (2)."""
    return pin if isinstance(pin, int) else int(str(pin)[4:])


class SorvelPin(LocalPiPin):
    """A GPIO pin of :class:`SorvelFactory`."""

    def __init__(self, factory, number):
        super().__init__(factory, number)
        self._lib = factory.lib
        self._fixed_pull_up = _fixed_pull_up(factory, self)
        self._output = False
        self._pull = "floating"
        self._bounce = None
        self._edges = "both"
        self._last_call = None
        self._last_level = None
        self._frequency = None
        self._pwm = None
        self.function = "input"
        self.pull = "up" if self._fixed_pull_up else "floating"

    def close(self):
        self.frequency = None
        self.when_changed = None
        if self._factory._closed or not self._lib.initialised():
            return
        self.function = "input"
        self.pull = "up" if self._fixed_pull_up else "floating"

    # ---- function and state ----

    def output_with_state(self, state):
        self._lib.gpio_write(self._number, state)
        self._lib.gpio_fsel(self._number, _sorvel.GPIO_FSEL_OUTP)
        self._output = True
        self._pull = "floating"

    def input_with_pull(self, pull):
        if pull not in PULLS:
            raise PinInvalidPull('invalid pull "%s" for pin %r' % (pull, self))
        if pull != "up" and self._fixed_pull_up:
            raise PinFixedPull("%r has a physical pull-up resistor" % self)
        self._lib.gpio_fsel(self._number, _sorvel.GPIO_FSEL_INPT)
        self._output = False
        self._lib.gpio_set_pud(self._number, PULLS[pull])
        self._pull = pull

    def _get_function(self):
        return FUNCTION_NAMES[self._lib.gpio_get_fsel(self._number)]

    def _set_function(self, value):
        try:
            mode = FUNCTIONS[value]
        except KeyError:
            raise PinInvalidFunction('invalid function "%s" for pin %r' % (value, self)) from None
        self._lib.gpio_fsel(self._number, mode)
        self._output = value == "output"
        if value != "input":
            self._pull = "floating"

    def _get_state(self):
        if self._pwm is not None:
            return self._pwm.duty
        return bool(self._lib.gpio_lev(self._number))

    def _set_state(self, value):
        if self._pwm is not None:
            if not 0 <= value <= 1:
                raise PinInvalidState('invalid state "%s" for pin %r' % (value, self))
            self._pwm.set_duty(value)
        elif not self._output:
            if self._factory._closed:
                raise _sorvel.NotInitialisedError("the pin factory of %r is closed" % self)
            raise PinSetInput("cannot set state of pin %r" % self)
        else:
            self._lib.gpio_write(self._number, value)

    # ---- pull ----

    def _get_pull(self):
        return self._pull

    def _set_pull(self, value):
        if self._output or self._pwm is not None:
            raise PinFixedPull("cannot set pull on non-input pin %r" % self)
        if value not in PULLS:
            raise PinInvalidPull('invalid pull "%s" for pin %r' % (value, self))
        if value != "up" and self._fixed_pull_up:
            raise PinFixedPull("%r has a physical pull-up resistor" % self)
        self._lib.gpio_set_pud(self._number, PULLS[value])
        self._pull = value

    # ---- PWM ----

    def _get_frequency(self):
        return self._frequency

    def _set_frequency(self, value):
        if value is None:
            if self._pwm is not None:
                self._pwm.stop()
                self._pwm = None
            self._frequency = None
            return
        if value <= 0:
            raise PinInvalidState("invalid frequency %r for pin %r" % (value, self))
        if self._pwm is not None:
            self._pwm.set_frequency(value)
        else:
            self._pwm = _HardwarePWM.start(self, value) or _SoftwarePWM(self, value)
        self._frequency = value

    # ---- edges ----

    def _get_bounce(self):
        return self._bounce

    def _set_bounce(self, value):
        if value is not None and value < 0:
            raise PinInvalidBounce("bounce must be 0 or greater")
        self._bounce = None if value is None else float(value)

    def _get_edges(self):
        return self._edges

    def _set_edges(self, value):
        if value not in EDGES:
            raise PinInvalidEdges('invalid edges "%s" for pin %r' % (value, self))
        self._edges = value

    def _enable_event_detect(self):
        self._last_call = None
        self._factory._watch(self)

    def _disable_event_detect(self):
        self._factory._unwatch(self)

    def _level_seen(self, level, ticks):
        """Called by the polling thread with the level read at `ticks`."""
        previous = self._last_level
        self._last_level = level
        if previous is None or level == previous:
            return
        edges = self._edges
        if edges == "rising" and not level or edges == "falling" and level:
            return
        bounce = self._bounce
        if bounce is not None and self._last_call is not None:
            if self._factory.ticks_diff(ticks, self._last_call) <= bounce:
                return
        self._last_call = ticks
        # The lock that gpiozero takes to change the handler: it cannot go away during the call.
        with self._when_changed_lock:
            if self._when_changed is None:
                return
            try:
                self._call_when_changed(ticks, bool(level))
            except Exception:  # a half-built device's handler must not end the polling
                sys.stderr.write("sorvel: exception in the edge handler of %r:\n" % self)
                traceback.print_exc()


class _KernelEdges:
    """The edges of the watched pins from the kernel: one request (sorvel.Events) a pin, and one
    thread that sleeps in select() on their descriptors and a wake-up pipe: no CPU while idle."""

    #: The errors after which the factory polls instead: no chip, not ours, no uAPI v2, held.
    FALLBACK = (errno.ENOENT, errno.EACCES, errno.EPERM, errno.EOPNOTSUPP, errno.EBUSY, errno.ENOTTY)

    def __init__(self, factory):
        self._factory = factory
        self._lock = threading.Lock()
        self._requests = {}  # pin number -> (pin, Events)
        self._wake_r, self._wake_w = os.pipe()
        os.set_blocking(self._wake_r, False)
        self._thread = None
        self._stopping = False

    def watching(self):
        with self._lock:
            return bool(self._requests)

    def watch(self, pin):
        """True if the kernel now reports `pin`'s edges; False to poll it instead."""
        lib = self._factory.lib
        try:
            events = Events([pin._number], edges="both", consumer="gpiozero")
        except OSError as e:
            if e.errno in self.FALLBACK:
                return False
            raise
        pin._last_level = lib.gpio_lev(pin._number)
        with self._lock:
            old = self._requests.pop(pin._number, None)
            self._requests[pin._number] = (pin, events)
            if self._thread is None:
                self._thread = threading.Thread(target=self._run, name="sorvel-edges", daemon=True)
                self._thread.start()
        if old is not None:
            old[1].close()
        self._wake()
        return True

    def unwatch(self, pin):
        with self._lock:
            entry = self._requests.pop(pin._number, None)
        if entry is None:
            return False
        self._wake()
        entry[1].close()
        return True

    def stop(self):
        with self._lock:
            self._stopping = True
            thread = self._thread
            entries = list(self._requests.values())
            self._requests.clear()
        self._wake()
        if thread is not None and thread is not threading.current_thread():
            thread.join()
        for _, events in entries:
            events.close()
        for fd in (self._wake_r, self._wake_w):
            try:
                os.close(fd)
            except OSError:
                pass

    def _wake(self):
        try:
            os.write(self._wake_w, b"x")
        except OSError:
            pass

    def _run(self):
        with selectors.DefaultSelector() as sel:
            sel.register(self._wake_r, selectors.EVENT_READ, None)
            registered = {}
            while True:
                with self._lock:
                    if self._stopping:
                        return
                    wanted = dict(self._requests)
                for number in list(registered):
                    if number not in wanted or wanted[number][1] is not registered[number][0][1]:
                        sel.unregister(registered.pop(number)[1])  # by the descriptor it had
                for number, entry in wanted.items():
                    if number not in registered:
                        try:
                            fd = entry[1].fileno()
                        except ValueError:
                            continue  # closed since
                        sel.register(fd, selectors.EVENT_READ, number)
                        registered[number] = (entry, fd)
                for key, _ in sel.select():  # sleeps in the kernel until an edge or a wake-up
                    if key.data is None:
                        try:
                            os.read(self._wake_r, 4096)
                        except OSError:
                            pass
                        continue
                    pin, events = registered[key.data][0]
                    try:
                        got = events.read(0)
                    except (OSError, ValueError):
                        continue  # closed under us: the next round unregisters it
                    for event in got:
                        try:
                            ticks = self._factory.ticks()
                        except _sorvel.NotInitialisedError:
                            return  # the library was closed under us
                        pin._level_seen(1 if event.edge == "rising" else 0, ticks)


class _HardwarePWM:
    """A pin's PWM channel in mark-space mode: range = clock / frequency, data = duty * range."""

    def __init__(self, pin, channel, function, frequency):
        self._pin = pin
        self._lib = pin._lib
        self._channel = channel
        self._function = function
        self.duty = 0.0
        self._range = self._range_for(frequency)
        lib = self._lib
        lib.pwm_set_range(channel, self._range)
        lib.pwm_set_data(channel, 0)
        lib.pwm_set_mode(channel, 1, 1)
        lib.gpio_fsel(pin._number, function)

    @staticmethod
    def _range_for(frequency):
        return int(round(pwm_clock_hz() / frequency))

    @classmethod
    def start(cls, pin, frequency):
        """The hardware PWM for `pin` at `frequency`, or None if it cannot have one."""
        if pin._lib.gpio_only():
            return None  # no PWM block without root: software PWM
        if not 2 <= cls._range_for(frequency) <= 0xFFFFFFFF:
            return None
        entry = pin._factory._pwm_claim(pin)
        if entry is None:
            return None
        return cls(pin, entry[0], entry[1], frequency)

    def set_duty(self, duty):
        self.duty = duty
        self._lib.pwm_set_data(self._channel, int(round(duty * self._range)))

    def set_frequency(self, frequency):
        new_range = self._range_for(frequency)
        if not 2 <= new_range <= 0xFFFFFFFF:
            raise PinInvalidState("frequency %r is out of the hardware PWM's range" % frequency)
        self._range = new_range
        self._lib.pwm_set_range(self._channel, new_range)
        self.set_duty(self.duty)

    def stop(self):
        lib = self._lib
        if lib.initialised():
            lib.pwm_set_data(self._channel, 0)
            lib.pwm_set_mode(self._channel, 1, 0)
            lib.gpio_clr(self._pin._number)
            lib.gpio_fsel(self._pin._number, _sorvel.GPIO_FSEL_OUTP)
        self._pin._factory._pwm_release(self._pin, self._channel)


class _SoftwarePWM:
    """PWM by a thread that drives the pin high and low with sleeps between."""

    def __init__(self, pin, frequency):
        self._lib = pin._lib
        self._number = pin._number
        self.duty = 0.0
        self._period = 1.0 / frequency
        self._stop = threading.Event()
        self._lib.gpio_clr(self._number)
        self._lib.gpio_fsel(self._number, _sorvel.GPIO_FSEL_OUTP)
        self._thread = threading.Thread(target=self._run, name="sorvel-pwm-%d" % pin._number, daemon=True)
        self._thread.start()

    def set_duty(self, duty):
        self.duty = duty

    def set_frequency(self, frequency):
        self._period = 1.0 / frequency

    def _run(self):
        lib, number, stop = self._lib, self._number, self._stop
        try:
            while not stop.is_set():
                period, duty = self._period, self.duty
                if duty <= 0:
                    lib.gpio_clr(number)
                    stop.wait(period)
                elif duty >= 1:
                    lib.gpio_set(number)
                    stop.wait(period)
                else:
                    lib.gpio_set(number)
                    time.sleep(duty * period)
                    lib.gpio_clr(number)
                    stop.wait((1 - duty) * period)
        except _sorvel.NotInitialisedError:
            pass

    def stop(self):
        self._stop.set()
        if self._thread is not threading.current_thread():
            self._thread.join()
        if self._lib.initialised():
            self._lib.gpio_clr(self._number)


class SorvelHardwareSPI(SPI):
    """SPI0 for gpiozero's SPI devices, through the library's polled transfers."""

    def __init__(self, clock_pin, mosi_pin, miso_pin, select_pin, pin_factory):
        self._open = False
        if pin_factory.lib.gpio_only():
            raise PermissionError(
                "hardware SPI needs root: sorvel maps SPI0 only with sorvel.init() (/dev/mem); without root "
                "the factory has the GPIO block alone (use software SPI pins, or run as root)"
            )
        self._port, self._device = spi_port_device(clock_pin, mosi_pin, miso_pin, select_pin)
        self._open = False
        super().__init__(pin_factory=pin_factory)
        pins = [select_pin] + [p for p in (miso_pin, mosi_pin, clock_pin) if p is not None]
        self.pin_factory.reserve_pins(self, *pins)
        self._pins = tuple(_pin_number(p) for p in pins)
        self._mode = 0
        self._select_high = False
        self._divider = self._divider_for(SPI_DEFAULT_RATE)
        self.pin_factory._spi_open(self)
        self._open = True

    def _conflicts_with(self, other):
        # Devices on the two chip selects share SCLK, MOSI and MISO.
        return not (isinstance(other, SorvelHardwareSPI) and other._device != self._device)

    @staticmethod
    def _divider_for(rate):
        divider = math.ceil(_sorvel.core_clock_hz() / rate) if rate > 0 else 65536
        divider += divider & 1
        return min(max(divider, 2), 65534)

    def close(self):
        if self._open:
            self._open = False
            self.pin_factory._spi_close(self)
        self.pin_factory.release_all(self)
        super().close()

    @property
    def closed(self):
        return not self._open

    def __repr__(self):
        if self._open:
            return "SPI(port=%d, device=%d)" % (self._port, self._device)
        return "SPI(closed)"

    def transfer(self, data):
        self._check_open()
        return list(self.pin_factory._spi_transfer(self, bytes(data)))

    def _get_clock_mode(self):
        return self._mode

    def _set_clock_mode(self, value):
        if not 0 <= value < 4:
            raise SPIInvalidClockMode("%d is not a valid clock mode" % value)
        self._mode = int(value)

    def _get_lsb_first(self):
        return False

    def _set_lsb_first(self, value):
        if value:
            raise SPIFixedBitOrder("SPI0 sends the most significant bit first")

    def _get_select_high(self):
        return self._select_high

    def _set_select_high(self, value):
        self._select_high = bool(value)

    def _get_bits_per_word(self):
        return 8

    def _set_bits_per_word(self, value):
        if value != 8:
            raise SPIFixedWordSize("SPI0 transfers 8-bit words")

    def _get_rate(self):
        return _sorvel.core_clock_hz() // self._divider

    def _set_rate(self, value):
        self._divider = self._divider_for(value)


class SorvelHardwareSPIShared(SharedMixin, SorvelHardwareSPI):
    @classmethod
    def _shared_key(cls, clock_pin, mosi_pin, miso_pin, select_pin, pin_factory):
        return (clock_pin, select_pin)
