# SPDX-License-Identifier: MIT
"""The sorvel module against the simulated SoC: argument checks, the initialised check, register
traffic of each family, I2C errors as exceptions, and the library lock across threads."""

import errno
import threading
import time

import pytest

import sorvel
from conftest import run_python

BIG = 1 << 32

# (function, arguments, exception, text in the message): every one must raise before any register
# is touched.
BAD_ARGUMENTS = [
    ("gpio_set", (54,), ValueError, "pin must be 0-53, not 54"),
    ("gpio_set", (-1,), ValueError, "pin must be 0-53, not -1"),
    ("gpio_set", (1 << 70,), ValueError, "pin must be 0-53"),
    ("gpio_set", ("17",), TypeError, ""),
    ("gpio_set", (17.0,), TypeError, ""),
    ("gpio_lev", (255,), ValueError, "pin must be 0-53"),
    ("gpio_get_fsel", (60,), ValueError, "pin must be 0-53"),
    ("gpio_lev_bank", (2,), ValueError, "bank must be 0-1, not 2"),
    ("gpio_fsel", (17, 8), ValueError, "mode must be 0-7, not 8"),
    ("gpio_fsel", (54, 1), ValueError, "pin must be 0-53"),
    ("gpio_fsel", (17,), TypeError, "takes 2 arguments"),
    ("gpio_write", (17, 1, 2), TypeError, "takes 2 arguments"),
    ("gpio_set_multi", (BIG,), ValueError, "mask must be 0-4294967295"),
    ("gpio_clr_multi", (-1,), ValueError, "mask must be"),
    ("gpio_write_mask", (0, BIG), ValueError, "mask must be"),
    ("gpio_write_mask", (BIG, 0), ValueError, "value must be"),
    ("gpio_pud", (3,), ValueError, "pud must be 0-2, not 3"),
    ("gpio_set_pud", (17, 3), ValueError, "pud must be 0-2"),
    ("gpio_pudclk", (54, 1), ValueError, "pin must be 0-53"),
    ("gpio_pad", (3,), ValueError, "group must be 0-2, not 3"),
    ("gpio_set_pad", (0, 1 << 24), ValueError, "control must be 0-16777215"),
    ("gpio_ren", (54,), ValueError, "pin must be 0-53"),
    ("gpio_clr_afen", (54,), ValueError, "pin must be 0-53"),
    ("delay", (-1,), ValueError, "millis must be"),
    ("delayMicroseconds", (1 << 64,), ValueError, "micros must be 0-18446744073709551615"),
    ("delayMicroseconds", (-5,), ValueError, "micros must be"),
    ("st_delay", (-1, 0), ValueError, "offset_micros must be"),
    ("st_delay", (0, 1 << 64), ValueError, "micros must be"),
    ("spi_setClockDivider", (65536,), ValueError, "divider must be 0-65535"),
    ("spi_setDataMode", (4,), ValueError, "mode must be 0-3, not 4"),
    ("spi_chipSelect", (3,), ValueError, "cs must be 0-2, not 3"),
    ("spi_setChipSelectPolarity", (3, 1), ValueError, "cs must be 0-2"),
    ("spi_setChipSelectPolarity", (0, 2), ValueError, "active must be 0-1"),
    ("spi_setBitOrder", (2,), ValueError, "order must be 0-1"),
    ("spi_transfer", (256,), ValueError, "value must be 0-255, not 256"),
    ("spi_transfernb", ([1, 2],), TypeError, ""),
    ("spi_transfern", (b"\x01\x02",), TypeError, "buf must be a writable bytes-like object"),
    ("spi_writenb", ("text",), TypeError, ""),
    ("i2c_setSlaveAddress", (128,), ValueError, "addr must be 0-127, not 128"),
    ("i2c_setClockDivider", (-1,), ValueError, "divider must be 0-65535"),
    ("i2c_set_baudrate", (0,), ValueError, "baudrate must be 1-4294967295, not 0"),
    ("i2c_write", (bytes(65536),), ValueError, "data must be at most 65535 bytes"),
    ("i2c_read", (65536,), ValueError, "length must be 0-65535"),
    ("i2c_read", (-1,), ValueError, "length must be 0-65535"),
    ("i2c_read_register_rs", (256, 1), ValueError, "regaddr must be 0-255"),
    ("i2c_write_read_rs", (bytes(17), 1), ValueError, "cmds must be at most 16 bytes, not 17"),
    ("i2c_write_read_rs", (b"", 1), ValueError, "cmds must be 1-16 bytes, not 0"),
    ("pwm_set_clock", (0,), ValueError, "divisor must be 1-4095, not 0"),
    ("pwm_set_clock", (4096,), ValueError, "divisor must be 1-4095"),
    ("pwm_set_mode", (2, 1, 1), ValueError, "channel must be 0-1, not 2"),
    ("pwm_set_range", (0, BIG), ValueError, "range must be 0-4294967295"),
    ("pwm_set_data", (-1, 5), ValueError, "channel must be 0-1"),
    ("peri_read", (8, 0), ValueError, "block must be 0-7, not 8"),
    ("peri_read", (sorvel.BLOCK_GPIO, 1024), ValueError, "word must be 0-1023, not 1024"),
    ("peri_write", (sorvel.BLOCK_GPIO, 7, BIG), ValueError, "value must be"),
    ("peri_set_bits", (sorvel.BLOCK_GPIO, 0, 0, BIG), ValueError, "mask must be"),
]


@pytest.mark.parametrize("name,args,exc,text", BAD_ARGUMENTS, ids=[f"{b[0]}{b[1]!r:.30}" for b in BAD_ARGUMENTS])
def test_bad_arguments_raise_before_any_register_access(lib, sim, name, args, exc, text):
    with pytest.raises(exc) as info:
        getattr(sorvel, name)(*args)
    assert text in str(info.value)
    assert sim.bus_log() == []


# Words of a block that the simulated SoC's model has no register at: the simulator's trap refuses
# an access there and the interpreter would die of SIGSEGV. The calls raise ValueError naming the
# word instead, before any access (on a board the access is made).
UNMODELLED_WORDS = [
    ("peri_read", (sorvel.BLOCK_GPIO, 1000), "peri_read: gpio word 1000 (offset 0xfa0)"),
    ("peri_read_nb", (sorvel.BLOCK_GPIO, 100), "peri_read_nb: gpio word 100 (offset 0x190)"),
    ("peri_write", (sorvel.BLOCK_PWM, 1000, 1), "peri_write: pwm word 1000 (offset 0xfa0)"),
    ("peri_write_nb", (sorvel.BLOCK_ST, 1023, 1), "peri_write_nb: st word 1023 (offset 0xffc)"),
    ("peri_set_bits", (sorvel.BLOCK_SPI0, 1000, 1, 1), "peri_set_bits: spi0 word 1000 (offset 0xfa0)"),
]


@pytest.mark.parametrize("name,args,text", UNMODELLED_WORDS, ids=[w[0] for w in UNMODELLED_WORDS])
def test_a_word_the_simulated_model_lacks_raises_value_error(lib, sim, name, args, text):
    with pytest.raises(ValueError) as info:
        getattr(sorvel, name)(*args)
    assert str(info.value).startswith(text + " is no register of the simulated SoC"), str(info.value)
    assert sim.bus_log() == []
    assert sorvel.peri_read(sorvel.BLOCK_GPIO, 13) == sorvel.gpio_lev_bank(0)  # a register still reads


# One valid call of every device function.
VALID_CALLS = [
    ("gpio_fsel", (17, 1)), ("gpio_get_fsel", (17,)), ("gpio_set", (17,)), ("gpio_clr", (17,)),
    ("gpio_set_multi", (1,)), ("gpio_clr_multi", (1,)), ("gpio_lev", (17,)), ("gpio_lev_bank", (0,)), ("gpio_eds", (17,)),
    ("gpio_set_eds", (17,)), ("gpio_write", (17, 1)), ("gpio_write_multi", (1, 1)),
    ("gpio_write_mask", (1, 1)), ("gpio_ren", (17,)), ("gpio_clr_ren", (17,)), ("gpio_fen", (17,)),
    ("gpio_clr_fen", (17,)), ("gpio_hen", (17,)), ("gpio_clr_hen", (17,)), ("gpio_len", (17,)),
    ("gpio_clr_len", (17,)), ("gpio_aren", (17,)), ("gpio_clr_aren", (17,)), ("gpio_afen", (17,)),
    ("gpio_clr_afen", (17,)), ("gpio_pud", (0,)), ("gpio_pudclk", (17, 0)), ("gpio_set_pud", (17, 0)),
    ("gpio_pad", (0,)), ("gpio_set_pad", (0, 0x1B)), ("delay", (0,)), ("st_read", ()),
    ("st_delay", (0, 0)), ("delayMicroseconds", (1,)), ("spi_begin", ()), ("spi_end", ()),
    ("gpio_get_pud", (4,)), ("spi_set_speed_hz", (1000000,)),
    ("spi_setBitOrder", (1,)), ("spi_setClockDivider", (256,)), ("spi_setDataMode", (0,)),
    ("spi_chipSelect", (0,)), ("spi_setChipSelectPolarity", (0, 0)), ("spi_transfer", (1,)),
    ("spi_transfernb", (b"\x01",)), ("spi_transfern", (bytearray(1),)), ("spi_writenb", (b"\x01",)),
    ("i2c_begin", ()), ("i2c_end", ()), ("i2c_setSlaveAddress", (0x50,)), ("i2c_setClockDivider", (2500,)),
    ("i2c_set_baudrate", (100000,)), ("i2c_write", (b"\x00",)), ("i2c_read", (1,)),
    ("i2c_read_register_rs", (0, 1)), ("i2c_write_read_rs", (b"\x00", 1)), ("pwm_set_clock", (2,)),
    ("pwm_set_mode", (0, 1, 1)), ("pwm_set_range", (0, 100)), ("pwm_set_data", (0, 50)),
    ("peri_read", (0, 13)), ("peri_read_nb", (0, 13)), ("peri_write", (0, 7, 0)),
    ("peri_write_nb", (0, 7, 0)), ("peri_set_bits", (0, 1, 0, 0)),
]


def test_every_device_function_is_covered():
    listed = {name for name, _ in VALID_CALLS}
    exported = {n for n in dir(sorvel._sorvel) if callable(getattr(sorvel._sorvel, n)) and n[:1].islower()}
    not_device = {"init", "close", "initialised", "set_debug", "board_revision", "board", "simulated", "version",
                  "gpio_count", "core_clock_hz", "oscillator_hz", "init_gpio", "gpio_only", "events_open",
                  "events_read", "events_fd", "events_chip", "events_lost", "events_close", "gpio_line_info"}
    assert exported - not_device == listed


@pytest.mark.parametrize("name,args", VALID_CALLS, ids=[c[0] for c in VALID_CALLS])
def test_a_call_after_close_raises_instead_of_faulting(sim, name, args):
    sorvel.init()
    sorvel.close()
    sim.clear_bus_log()
    with pytest.raises(sorvel.NotInitialisedError, match="not initialised"):
        getattr(sorvel, name)(*args)
    assert sim.bus_log() == []


def test_init_close_and_the_context_manager(sim):
    assert not sorvel.initialised()
    with pytest.raises(sorvel.NotInitialisedError):
        sorvel.gpio_lev(4)
    with sorvel.init() as session:
        assert sorvel.initialised()
        with pytest.raises(RuntimeError, match="already initialised"):
            sorvel.init()
        with pytest.raises(RuntimeError, match="before init"):
            sorvel.set_debug(1)
        assert "open" in repr(session)
    assert not sorvel.initialised()
    sorvel.close()  # twice is fine
    with pytest.raises(sorvel.NotInitialisedError):
        sorvel.gpio_lev(4)


def test_gpio_output_input_and_function_readback(lib, sim):
    sorvel.gpio_fsel(17, sorvel.GPIO_FSEL_OUTP)
    assert sorvel.gpio_get_fsel(17) == sorvel.GPIO_FSEL_OUTP
    sim.clear_bus_log()
    sorvel.gpio_set(17)
    assert sim.level(17) == 1
    assert sim.writes("gpio") == [(7, 1 << 17), (7, 1 << 17)]  # GPSET0, doubled
    sorvel.gpio_write(17, 0)
    assert sim.level(17) == 0
    assert sim.writes("gpio", 10) == [(10, 1 << 17), (10, 1 << 17)]  # GPCLR0
    sorvel.gpio_fsel(22, sorvel.GPIO_FSEL_INPT)
    for level in (1, 0, 1):
        sim.drive(22, level)
        assert sorvel.gpio_lev(22) == level
        assert (sorvel.gpio_lev_bank(0) >> 22) & 1 == level
    sim.drive(40, 1)
    assert sorvel.gpio_lev_bank(1) & (1 << 8) and sorvel.gpio_lev(40) == 1
    sorvel.gpio_fsel(40, sorvel.GPIO_FSEL_ALT0)
    assert sorvel.gpio_get_fsel(40) == sorvel.GPIO_FSEL_ALT0
    assert sorvel.gpio_get_fsel(41) == sorvel.GPIO_FSEL_INPT


def test_pull_sequence_sets_the_pull(lib, sim):
    sorvel.gpio_fsel(22, sorvel.GPIO_FSEL_INPT)
    sorvel.gpio_set_pud(22, sorvel.GPIO_PUD_UP)
    assert sorvel.gpio_lev(22) == 1
    sorvel.gpio_set_pud(22, sorvel.GPIO_PUD_DOWN)
    assert sorvel.gpio_lev(22) == 0
    # GPPUD (37) and GPPUDCLK0 (38) as the sequence writes them, each doubled.
    assert sim.writes("gpio")[-8:] == [(37, 1), (37, 1), (38, 1 << 22), (38, 1 << 22), (37, 0), (37, 0), (38, 0), (38, 0)]


def test_system_timer_counts_microseconds(lib, sim):
    t0 = sorvel.st_read()
    time.sleep(0.02)
    assert 15000 <= sorvel.st_read() - t0 < 1000000


def adc_frame(channel):
    return bytes([0x01, 0x80 | channel << 4, 0x00])


def adc_code(reply):
    return (reply[1] & 0x03) << 8 | reply[2]


def test_spi_transfers_with_the_adc(lib, sim):
    for ch, code in enumerate([0, 1023, 512, 77, 300, 1, 999, 640]):
        sim.set("adc0.ch%d" % ch, code)
    sorvel.spi_begin()
    sorvel.spi_setClockDivider(256)
    sorvel.spi_chipSelect(0)
    assert [adc_code(sorvel.spi_transfernb(adc_frame(ch))) for ch in range(8)] == [0, 1023, 512, 77, 300, 1, 999, 640]
    buf = bytearray(adc_frame(2))
    assert sorvel.spi_transfern(buf) is None
    assert adc_code(buf) == 512
    before = sim.adc_conversions(0)
    sorvel.spi_writenb(adc_frame(3))
    assert sim.adc_conversions(0) == before + 1
    assert sorvel.spi_transfernb(b"") == b""
    # A long transfer (the GIL released), through the loopback on chip select 2.
    sorvel.spi_chipSelect(2)
    data = bytes(range(256)) * 4
    assert sorvel.spi_transfernb(data) == data
    sorvel.spi_end()


def test_i2c_eeprom_round_trip_and_a_missing_slave(lib, sim):
    sorvel.i2c_begin()
    sorvel.i2c_set_baudrate(400000)
    sorvel.i2c_setSlaveAddress(0x50)
    sorvel.i2c_write(b"\x00\x10sorvel")
    time.sleep(0.01)  # the EEPROM's write cycle
    sorvel.i2c_write(b"\x00\x10")
    assert sorvel.i2c_read(6) == b"sorvel"
    assert sorvel.i2c_write_read_rs(b"\x00\x12", 4) == b"rvel"
    sorvel.i2c_setSlaveAddress(0x23)
    with pytest.raises(sorvel.I2CError) as info:
        sorvel.i2c_read(2)
    assert info.value.reason == sorvel.I2C_REASON_ERROR_NACK
    assert "no acknowledge" in str(info.value)
    with pytest.raises(sorvel.I2CError) as info:
        sorvel.i2c_write(b"\x01")
    assert info.value.reason == sorvel.I2C_REASON_ERROR_NACK
    sorvel.i2c_end()


def test_pwm_registers(lib, sim):
    sorvel.pwm_set_range(0, 1000)
    sorvel.pwm_set_data(0, 250)
    sorvel.pwm_set_range(1, 64)
    sorvel.pwm_set_data(1, 8)
    # RNG1 (4), DAT1 (5), RNG2 (8), DAT2 (9), one store each.
    assert sim.writes("pwm") == [(4, 1000), (5, 250), (8, 64), (9, 8)]


def test_a_wait_releases_the_gil_and_keeps_other_calls_out(lib, sim):
    window = {}

    def waiter():
        window["start"] = time.monotonic()
        sorvel.delay(300)
        window["end"] = time.monotonic()

    t = threading.Thread(target=waiter)
    t.start()
    ran_meanwhile = 0
    while "start" not in window:
        time.sleep(0.001)
    while t.is_alive() and time.monotonic() < window["start"] + 0.2:
        ran_meanwhile += 1  # Python runs while the library waits
        time.sleep(0.005)
    sorvel.gpio_lev(4)  # enters the library only after the wait
    returned = time.monotonic()
    assert "end" in window and returned >= window["end"]
    t.join()
    assert ran_meanwhile >= 10


# Debug mode, outside the simulator: test_debug.py.


@pytest.mark.parametrize(
    "sim_args, call, line",
    [
        (["--dtparam", "spi=on"], "spi_begin", "sorvel_spi_begin: SPI0 belongs to the kernel's driver spi-firstgen"),
        (["--dtparam", "i2c_arm=on"], "i2c_begin", "sorvel_i2c_begin: BSC1 belongs to the kernel's driver i2c-firstgen"),
        (["--lock-held", "spi0"], "spi_begin", "sorvel_spi_begin: SPI0 is in use by another sorvel process"),
        (["--lock-held", "bsc1"], "i2c_begin", "sorvel_i2c_begin: BSC1 is in use by another sorvel process"),
    ],
)
def test_a_controller_the_kernel_or_another_process_has_raises_ebusy(sim_args, call, line):
    code = (
        "import errno, sorvel\n"
        "with sorvel.init():\n"
        "    try:\n"
        f"        sorvel.{call}()\n"
        "    except OSError as e:\n"
        "        print(errno.errorcode[e.errno])\n"
    )
    r = run_python(code, sim_args=sim_args)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "EBUSY\n"
    assert r.stderr.startswith(line) and r.stderr.count("\n") == 1, r.stderr


# ---- the GPIO-only init -------------------------------------------------------------------------

# What needs the blocks init_gpio() leaves unmapped: PermissionError naming init(), no access.
FULL_INIT_CALLS = [
    ("spi_begin", ()), ("i2c_begin", ()), ("pwm_set_clock", (2,)), ("pwm_set_mode", (0, 1, 1)),
    ("pwm_set_range", (0, 100)), ("pwm_set_data", (0, 50)), ("gpio_pad", (0,)), ("gpio_set_pad", (0, 0x1B)),
]


@pytest.mark.parametrize("name,args", FULL_INIT_CALLS, ids=[c[0] for c in FULL_INIT_CALLS])
def test_a_call_that_needs_the_full_init_says_so_after_init_gpio(sim, name, args):
    with sorvel.init_gpio():
        assert sorvel.gpio_only()
        sim.clear_bus_log()
        with pytest.raises(PermissionError) as info:
            getattr(sorvel, name)(*args)
        assert "needs sorvel.init()" in str(info.value)
        assert sim.bus_log() == []
    assert not sorvel.gpio_only()


def test_gpio_works_after_init_gpio(sim):
    with sorvel.init_gpio():
        sorvel.gpio_fsel(17, sorvel.GPIO_FSEL_OUTP)
        sorvel.gpio_set(17)
        assert sim.level(17) == 1
        sorvel.gpio_clr(17)
        assert sim.level(17) == 0
        sorvel.gpio_set_pud(22, sorvel.GPIO_PUD_UP)  # the pull sequence's waits sleep
        sorvel.gpio_fsel(22, sorvel.GPIO_FSEL_INPT)
        assert sorvel.gpio_lev(22) == 1
        assert sim.bus_log("st") == [], "no system timer without the full init"
    with sorvel.init():
        assert not sorvel.gpio_only()


def test_events_are_refused_with_value_error_before_the_kernel():
    with pytest.raises(ValueError):
        sorvel.Events([17], edges="sideways")
    with pytest.raises(ValueError):
        sorvel.Events([17], bias="sticky")
    with pytest.raises(OSError) as info:
        sorvel.Events([17, 17])
    assert info.value.errno == errno.EINVAL
    assert "given twice" in str(info.value)
