# SPDX-License-Identifier: MIT
"""Edges from the simulated board's GPIO character device: sorvel.Events (iterator, read with a
timeout, the descriptor for selectors and asyncio, a busy line), and the gpiozero factory taking its
edges from the kernel instead of a polling thread."""

import asyncio
import errno
import selectors
import time

import pytest

import sorvel


def test_read_gives_the_edges_with_stamps_and_sequence_numbers(sim):
    sim.drive(17, 0)
    with sorvel.Events([17]) as events:
        assert events.chip == "/dev/gpiochip0"
        assert events.read(0) == []
        sim.drive(17, 1)
        sim.drive(17, 0)
        got = events.read(1.0)
        if len(got) < 2:
            got += events.read(1.0)
        assert [(e.pin, e.edge, e.seqno, e.lost) for e in got] == [(17, "rising", 1, 0), (17, "falling", 2, 0)]
        assert got[1].timestamp_ns >= got[0].timestamp_ns
        assert events.lost == 0


def test_the_iterator_and_a_selector(sim):
    sim.drive(4, 0)
    with sorvel.Events([4], edges="rising") as events:
        sel = selectors.DefaultSelector()
        sel.register(events, selectors.EVENT_READ)
        assert sel.select(0) == []
        sim.drive(4, 1)
        assert len(sel.select(1.0)) == 1
        first = next(iter(events))
        assert (first.pin, first.edge) == (4, "rising")
        sel.close()


def test_asyncio_reads_through_the_descriptor(sim):
    sim.drive(5, 0)

    async def main():
        loop = asyncio.get_running_loop()
        got = asyncio.Queue()
        with sorvel.Events([5]) as events:
            loop.add_reader(events.fileno(), lambda: [got.put_nowait(e) for e in events.read(0)])
            sim.drive(5, 1)
            e = await asyncio.wait_for(got.get(), 2.0)
            loop.remove_reader(events.fileno())
            return e

    e = asyncio.run(main())
    assert (e.pin, e.edge) == (5, "rising")


def test_a_held_line_raises_ebusy_naming_its_consumer(sim):
    with sorvel.Events([17], consumer="button"):
        with pytest.raises(OSError) as info:
            sorvel.Events([17])
        assert info.value.errno == errno.EBUSY
        assert 'GPIO 17 is in use by "button"' in str(info.value)
        assert sorvel.gpio_line_info(17) == "button"
    assert sorvel.gpio_line_info(17) is None


def test_the_factory_takes_its_edges_from_the_kernel(factory, sim):
    from gpiozero import Button

    sim.drive(22, 1)
    button = Button(22, pull_up=True)
    presses = []
    button.when_pressed = lambda: presses.append(1)
    assert factory._poll_thread is None, "no polling thread where the kernel has the edges"
    assert factory._kernel
    sim.pins("20ms 22 0\n20200us 22 1\n")  # a 200 us press: a 1 ms poll would likely miss it
    deadline = time.monotonic() + 2
    while not presses and time.monotonic() < deadline:
        time.sleep(0.01)
    assert presses == [1]
    button.close()


def test_the_factory_works_without_root_for_gpio_and_software_pwm(tmp_path):
    from conftest import run_python

    code = (
        "import os, time\n"
        # Imported first: the build tree may sit in a directory only root can enter (a 0700 home).
        "from gpiozero import Device, LED, PWMLED, Button, MCP3008\n"
        "from sorvel.gpiozero import SorvelFactory\n"
        "import sorvel\n"
        "os.setgid(65534); os.setuid(65534)\n"
        "Device.pin_factory = SorvelFactory()\n"
        "assert sorvel.gpio_only()\n"
        "led = LED(17); led.on(); assert led.is_lit\n"
        "pwm = PWMLED(18); pwm.value = 0.5; time.sleep(0.05); pwm.close()\n"
        "b = Button(22)\n"
        "assert Device.pin_factory._poll_thread is None\n"
        "adc = MCP3008(channel=0)\n"  # gpiozero falls back to software SPI, warning with our reason
        "adc.close()\n"
        "print('ok')\n"
    )
    r = run_python(code, real_time=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout.endswith("ok\n"), r.stdout
    assert "hardware SPI needs root" in r.stderr, r.stderr
