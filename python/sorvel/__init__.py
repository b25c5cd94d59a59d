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

The gpiozero pin factory is ``sorvel.gpiozero.SorvelFactory`` (``GPIOZERO_PIN_FACTORY=sorvel``).
"""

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

__all__ = sorted(n for n in dir(_sorvel) if not n.startswith("_")) + ["__version__"]
