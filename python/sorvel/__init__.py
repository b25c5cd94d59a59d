# SPDX-License-Identifier: MIT
"""sorvel: direct access to the Raspberry Pi SoC's peripherals from Python (every board before the Pi 5).

The functions mirror the C library (``sorvel.h``) without its ``sorvel_`` prefix: ``sorvel.init()``,
``sorvel.gpio_fsel(17, sorvel.GPIO_FSEL_OUTP)``, ``sorvel.gpio_write(17, 1)``, ``sorvel.spi_transfernb(b"...")``,
``sorvel.i2c_read(4)`` and so on, with Python ints and ``bytes``. Every call checks its arguments
(``ValueError``) and that the library is initialised (``NotInitialisedError``); failed I2C transfers
raise ``I2CError`` with the reason code in ``.reason``.

``init()`` maps the peripherals from ``/dev/mem`` (root needed) and refuses (``BoardError``, with the
library's reason) on a machine that the library's board check refuses; ``board()`` describes the
board (revision, model, SoC, GPIO count, core clock, oscillator). It returns a context manager::

    with sorvel.init():
        sorvel.gpio_fsel(17, sorvel.GPIO_FSEL_OUTP)
        sorvel.gpio_set(17)

``init_gpio()`` maps the GPIO block alone from ``/dev/gpiomem`` (the ``gpio`` group's on Raspberry
Pi OS: no root); pads, PWM, SPI and I2C then raise ``PermissionError``.

Edges from the kernel's GPIO character device, stamped by the kernel (no root, no polling)::

    with sorvel.Events([17], edges="both", bias="up") as events:
        for event in events:            # blocks; events.read(timeout) waits at most timeout s
            print(event.pin, event.edge, event.timestamp_ns)

``events.fileno()`` is the descriptor for ``selectors``/``asyncio`` (``loop.add_reader``).

The gpiozero pin factory is ``sorvel.gpiozero.SorvelFactory`` (``GPIOZERO_PIN_FACTORY=sorvel``).
"""

import collections
import math

from . import _sorvel
from ._sorvel import *  # noqa: F401,F403 (the library's functions and constants)
from ._sorvel import BoardError, I2CError, NotInitialisedError  # noqa: F401

__version__ = _sorvel.version()


class _Session:
    """What init() returns: leaving its ``with`` block closes the library."""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        _sorvel.close()
        return False

    def __repr__(self):
        return "<sorvel session, %s>" % ("open" if _sorvel.initialised() else "closed")


_SESSION = _Session()


def init():
    """Maps the peripherals (see ``sorvel._sorvel.init``); returns a context manager that closes them."""
    _sorvel.init()
    return _SESSION


init.__doc__ = _sorvel.init.__doc__ + "\n\nReturns a context manager whose exit calls close()."


def init_gpio():
    """Maps the GPIO block alone (see ``sorvel._sorvel.init_gpio``); returns a context manager that closes it."""
    _sorvel.init_gpio()
    return _SESSION


init_gpio.__doc__ = _sorvel.init_gpio.__doc__ + "\n\nReturns a context manager whose exit calls close()."

#: One edge: GPIO number, "rising" or "falling", the kernel's stamp in ns, the request's and the
#: pin's sequence numbers, and the events the kernel dropped just before it.
Event = collections.namedtuple("Event", "pin edge timestamp_ns seqno line_seqno lost")

_EDGES = {"rising": EDGE_RISING, "falling": EDGE_FALLING, "both": EDGE_BOTH}  # noqa: F405
_BIASES = {None: 0, "as-is": 0, "disabled": 1, "floating": 1, "up": 2, "down": 3}


class Events:
    """Pins requested from the kernel's GPIO character device with edge detection
    (``sorvel_events_open``): iterate for events (blocking), ``read(timeout)`` for a batch,
    ``fileno()`` for a selector or asyncio, ``close()`` (or ``with``) to give the pins back.
    OSError with the library's reason where there is no chip (ENOENT), a pin is held (EBUSY),
    the chip is not the caller's (EACCES) or the kernel has no uAPI v2 (EOPNOTSUPP)."""

    def __init__(self, pins, edges="both", bias=None, debounce=0.0, realtime=False, consumer=None):
        if isinstance(pins, int):
            pins = [pins]
        if edges not in _EDGES:
            raise ValueError("edges must be 'rising', 'falling' or 'both', not %r" % (edges,))
        if bias not in _BIASES:
            raise ValueError("bias must be None, 'up', 'down' or 'floating', not %r" % (bias,))
        self._req = _sorvel.events_open(
            list(pins), _EDGES[edges], _BIASES[bias], int(round(debounce * 1e6)), bool(realtime), consumer
        )
        self.pins = tuple(pins)

    def fileno(self):
        return _sorvel.events_fd(self._req)

    @property
    def chip(self):
        return _sorvel.events_chip(self._req)

    @property
    def lost(self):
        """Events the kernel dropped since the request (its queue was full)."""
        return _sorvel.events_lost(self._req)

    def read(self, timeout=None):
        """The queued events (up to 16), after waiting at most `timeout` seconds (None: no limit)
        for one; [] when none came."""
        ms = -1 if timeout is None else max(0, int(math.ceil(timeout * 1000)))
        return [
            Event(p, "rising" if e == EDGE_RISING else "falling", t, s, ls, lost)  # noqa: F405
            for p, e, t, s, ls, lost in _sorvel.events_read(self._req, 16, ms)
        ]

    def __iter__(self):
        while True:
            yield from self.read()

    def close(self):
        _sorvel.events_close(self._req)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __repr__(self):
        return "<sorvel.Events %r>" % (self.pins,)

__all__ = sorted(n for n in dir(_sorvel) if not n.startswith("_")) + ["Event", "Events", "__version__"]
