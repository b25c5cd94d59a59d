// SPDX-License-Identifier: MIT
// The usage texts of `sorvel --help` and `sorvel COMMAND --help`.
#include <string>
#include <string_view>

#include "cli.hpp"

namespace sorvel_cli {

std::string usage(std::string_view topic) {
    if (topic == "pins") {
        return "usage: sorvel pins [--header j8|p1|p1-rev1] [--all] [--json]\n"
               "The header pin by pin: supply pins, or the GPIO with its function and level.\n"
               "  --header H  j8 (40 pins), p1 (26 pins, second board revision), p1-rev1 (26\n"
               "              pins, first board revision); default: the board's own (a compute\n"
               "              module has none: every GPIO)\n"
               "  --all       every GPIO by number (0-53, 0-57 on the Pi 4) instead of the header\n";
    }
    if (topic == "get") {
        return "usage: sorvel get PIN... [--json]\n"
               "One line per pin: its function and level. PIN is a GPIO number 0-53 (0-57 on\n"
               "the Pi 4; decimal), a list (17,18), a range (20-23) or a header pin: J8-11\n"
               "(pin 11 of the 40-pin header, GPIO 17), P1-13 on the 26-pin boards.\n";
    }
    if (topic == "set") {
        return "usage: sorvel set PIN... WORD... [--json]\n"
               "Applies the words in the order given, each to every pin:\n"
               "  ip, op      input, output\n"
               "  a0 ... a5   alternate function 0-5\n"
               "  pu, pd, pn  pull-up, pull-down, no pull\n"
               "  dh, dl      drive high, drive low (the output latch)\n"
               "Each word at most once, one pull word. Nothing is applied when any argument is\n"
               "wrong. A level is dh or dl, never a number: 'set 17 1' is refused.\n";
    }
    if (topic == "funcs") {
        return "usage: sorvel funcs [PIN...] [--json]\n"
               "The alternate functions ALT0-ALT5 of each pin (all of GPIO 0-53 without PIN).\n";
    }
    if (topic == "wait") {
        return "usage: sorvel wait PIN... [rising|falling|both] [--timeout T] [--count N] [--json]\n"
               "                  [--bias B] [--debounce T] [--realtime] [--poll]\n"
               "Prints one line per edge (both by default) with its time in us: the kernel's stamp\n"
               "where its GPIO character device has the SoC's GPIOs (no pulse is lost), else the\n"
               "system timer's, polling the levels every 1 ms (edges closer together are missed).\n"
               "  --timeout T   give up after T (1.5s, 250ms, 100us; a bare number is seconds, with a\n"
               "                warning): status 1\n"
               "  --count N     stop after N edges (default 1; 0: no limit)\n"
               "  --bias B      the pull the kernel sets: as-is, disable, pull-up, pull-down\n"
               "  --debounce T  the kernel's debounce period (e.g. 1ms)\n"
               "  --realtime    wall-clock stamps instead of the monotonic clock's\n"
               "  --poll        poll the registers even where the kernel has the edges\n";
    }
    if (topic == "monitor") {
        return "usage: sorvel monitor PIN... [rising|falling|both] [--count N] [--timeout T] [--json]\n"
               "                     [--bias B] [--debounce T] [--realtime]\n"
               "Prints every edge the kernel reports, with its stamp (seconds.nanoseconds of the\n"
               "monotonic clock, or the wall clock with --realtime) and sequence number, until\n"
               "interrupted (Ctrl-C), --count N edges or --timeout T. Events the kernel had to drop\n"
               "show as \"(N lost before)\". Needs the kernel's GPIO character device (/dev/gpiochip*).\n";
    }
    if (topic == "i2c") {
        return "usage: sorvel i2c scan\n"
               "       sorvel i2c get ADDR REG [COUNT | --word]\n"
               "       sorvel i2c set ADDR REG BYTE... | sorvel i2c set ADDR REG WORD --word\n"
               "       sorvel i2c dump ADDR\n"
               "       sorvel i2c transfer ADDR [w:BYTE,BYTE...] [r:COUNT]\n"
               "       options: [--baud HZ | --divider N] [--json]\n"
               "scan probes 0x08-0x77 with a zero-length write; get reads COUNT (1) bytes from\n"
               "register REG with a repeated start; set writes REG and the bytes; dump reads\n"
               "registers 0x00-0xff as i2cdump does (XX: not acknowledged); transfer writes\n"
               "and then reads in one combined transfer. ADDR is 0x03-0x77.\n"
               "  --baud HZ    bus clock 3815-1000000 Hz (default 100000)\n"
               "  --divider N  core clock divider 2-65535 instead\n"
               "  --word       get, set: one SMBus word (0-65535), low byte first\n";
    }
    if (topic == "spi") {
        return "usage: sorvel spi [--cs 0|1|none] [--mode 0-3] [--divider N | --speed HZ]\n"
               "                  [--cs-high] [--json] BYTE...\n"
               "One full-duplex transfer on SPI0; prints the bytes received.\n"
               "  --cs C       chip select 0 (default), 1, or none\n"
               "  --mode M     SPI mode 0-3 (default 0)\n"
               "  --divider N  core clock divider, even, 2-65536 (default 256)\n"
               "  --speed HZ   the fastest clock not above HZ (3815-125000000)\n"
               "  --cs-high    the chip select is active high\n";
    }
    if (topic == "pwm") {
        return "usage: sorvel pwm CHANNEL [--divisor N] [--range N] [--data N]\n"
               "                  [--freq F] [--duty D%]\n"
               "                  [--mode markspace|balanced] [--off] [--pin P] [--json]\n"
               "Sets up PWM channel 0 or 1 and enables it (--off disables it).\n"
               "  --divisor N  PWM clock divisor 1-4095 (the oscillator divided by N)\n"
               "  --range N    period in PWM clock ticks\n"
               "  --data N     ticks high per period\n"
               "  --freq F     frequency (50Hz, 1kHz, 2.5MHz) instead of --divisor and --range,\n"
               "               from the board's oscillator; prints the frequency reached\n"
               "  --duty D%    part of the period high (25%) instead of --data\n"
               "  --mode M     markspace (default) or balanced\n"
               "  --pin P      also give GPIO P its PWM function (channel 0: 12, 18, 40;\n"
               "               channel 1: 13, 19, 41, 45)\n";
    }
    if (topic == "timer") {
        return "usage: sorvel timer [--json]\n"
               "The system timer's 64-bit count in microseconds.\n";
    }
    return "usage: sorvel [--json] COMMAND [ARGS...]\n"
           "See and poke the board's pins, I2C, SPI and PWM (needs root).\n"
           "\n"
           "  pins [--header j8|p1|p1-rev1] [--all]   the header: functions and levels\n"
           "  get PIN...                              function and level of pins\n"
           "  set PIN... [ip|op|a0-a5] [pu|pd|pn] [dh|dl]\n"
           "                                          change function, pull, output\n"
           "  funcs [PIN...]                          alternate functions of pins\n"
           "  wait PIN... [rising|falling|both] [--timeout T] [--count N]\n"
           "                                          print edges as they come\n"
           "  monitor PIN... [rising|falling|both] [--count N]\n"
           "                                          every edge from the kernel, stamped\n"
           "  i2c scan | get ADDR REG [COUNT] | set ADDR REG BYTE... | dump ADDR |\n"
           "      transfer ADDR w:BYTES r:COUNT       the I2C bus (BSC1)\n"
           "  spi [options] BYTE...                   one SPI0 transfer\n"
           "  pwm CHANNEL [options]                   set up a PWM channel\n"
           "  timer                                   the system timer\n"
           "\n"
           "  --json      machine-readable output (every command)\n"
           "  --help      this text; sorvel COMMAND --help for a command\n"
           "  --version   the version\n"
           "\n"
           "Exit status: 0 success, 1 the device said no (NACK, timeout) or the board could\n"
           "not be opened, 2 usage error. See sorvel(1).\n";
}

}  // namespace sorvel_cli
