/* SPDX-License-Identifier: MIT */
/*
 * sorvel._sorvel: the library's interface for Python, written against the plain CPython API. The
 * library's source is compiled into this module (position-independent), so a call goes from the
 * interpreter straight to the register access; nothing is looked up at run time.
 *
 * Every function checks its arguments (ValueError for a value out of range, TypeError for a value
 * that is no integer or bytes-like object) and that the library is initialised (NotInitialisedError,
 * instead of the fault the library gives for an access with no block mapped).
 *
 * Threads: the library must not be entered from two threads at once. Register calls keep the GIL,
 * which serialises them. Waits and long transfers release it while they run; they hold `lib_lock`
 * and set `lib_busy` (under the GIL) first, so any other call meanwhile waits for them to end.
 *
 * init() refuses, before the library's own sorvel_init() is called, on a machine that is neither a
 * first-generation board nor the simulator: on a PC /dev/mem is the host's physical memory.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <dlfcn.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sorvel.h"

/* ---- state --------------------------------------------------------------------------------- */

static int initialised; /* a successful init() or init_gpio() and no close() since */
/* Set by init_with() together with `initialised` and cleared by py_close(), so it is 0 whenever
   nothing is mapped. need_full() relies on that: before any init it lets the call through, and the
   not-initialised error is then raised by ENTER() or long_begin(). */
static int gpio_only;   /* the last init was init_gpio(): the GPIO block alone is mapped */
/* Kept here as well as in the library because init_with() reads it to skip the board check: with
   debug on, init() goes ahead on a machine that check_machine() would refuse. */
static int debug_flag;  /* the debug flag given to the library, as set through set_debug() */
/* Written only while both the GIL and `lib_lock` are held, and read with the GIL alone. That is
   what lets ENTER() test it as a plain int, with no atomic operation on the fast path. */
static int lib_busy;    /* a call runs in the library with the GIL released */
/* Held for the whole of a long call. Do not block on it while holding the GIL: its holder needs
   the GIL back before it can reach long_end(), so the two threads would wait for each other for
   ever. That is why blocking acquires here sit between Py_BEGIN_ALLOW_THREADS and
   Py_END_ALLOW_THREADS. */
static PyThread_type_lock lib_lock;

/* The three exception classes are created once in PyInit__sorvel(). These pointers keep their own
   references, so raising still works if a script deletes the names from the module. */
static PyObject* NotInitialisedError;
static PyObject* BoardError;
static PyObject* I2CError;

/* GPIOs of the board, for the pin checks: the library's answer at the last init() (54 before). */
static long gpio_count = 54;

/* The BSC data length register has 16 bits. */
#define MAX_I2C_LEN 65535
/* Transfers of at least this many bytes release the GIL; shorter ones are over in microseconds. */
#define SPI_RELEASE_LEN 32

/* ---- entering the library ------------------------------------------------------------------ */

static PyObject* not_initialised(void) {
    /* The NULL result suits functions that return a PyObject pointer. enter_slow() and
       long_begin() return an int, so they call this for the exception alone and return 0
       themselves. */
    PyErr_SetString(NotInitialisedError, "sorvel is not initialised (call sorvel.init() first)");
    return NULL;
}

/* Waits (GIL released) while a long call runs, then checks that the library is initialised.
 * Returns 0 with an exception set if it is not. */
static int enter_slow(void) {
    /* A loop and not a single wait: between the release of the lock and the return of the GIL,
       another thread may have started the next long call and set `lib_busy` again. The loop ends
       with the GIL held and `lib_busy` 0, and the GIL then keeps it so for the short call that
       follows. */
    while (lib_busy) {
        Py_BEGIN_ALLOW_THREADS;
        /* The lock is taken only to sleep until the running call ends, and given back at once. The
           short call that follows is protected by the GIL, not by this lock. */
        PyThread_acquire_lock(lib_lock, WAIT_LOCK);
        PyThread_release_lock(lib_lock);
        Py_END_ALLOW_THREADS;
    }
    /* Checked after the wait, not before it, because the call waited for may have been followed by
       close() in another thread. */
    if (!initialised) {
        not_initialised();
        return 0;
    }
    return 1;
}

/* Gate for short register calls, which then run with the GIL held. In the usual case it costs two
   integer tests and no function call. It returns NULL from the enclosing function, so it fits only
   functions returning a pointer, and it must come before anything is allocated that such an early
   return would leak. */
#define ENTER()                                                       \
    do {                                                              \
        if ((lib_busy || !initialised) && !enter_slow()) return NULL; \
    } while (0)

/* Takes the library for a call that releases the GIL: waits for `lib_lock` (GIL released), checks
 * the library is initialised (if `need_init`) and marks it busy. Returns 0 with an exception set. */
static int long_begin(int need_init) {
    /* The first attempt does not block, so an uncontended call takes the lock without giving up
       the GIL. Only when another long call holds the lock is the GIL dropped for the wait. */
    if (!PyThread_acquire_lock(lib_lock, NOWAIT_LOCK)) {
        Py_BEGIN_ALLOW_THREADS;
        PyThread_acquire_lock(lib_lock, WAIT_LOCK);
        Py_END_ALLOW_THREADS;
    }
    /* Tested with the lock already held, since close() takes the same lock and may have run during
       the wait. On failure the lock is given back here, so a caller that gets 0 must not call
       long_end(). */
    if (need_init && !initialised) {
        PyThread_release_lock(lib_lock);
        not_initialised();
        return 0;
    }
    /* From here until long_end() a short call in another thread is diverted into enter_slow(). It
       is set while the GIL is still held, so no other thread can pass ENTER() between the caller's
       release of the GIL and this mark. */
    lib_busy = 1;
    return 1;
}

static void long_end(void) {
    /* Call this with the GIL held again, after Py_END_ALLOW_THREADS. The flag is cleared before
       the lock is released, so a thread that wakes in enter_slow() does not find the flag of the
       call that has just ended. */
    lib_busy = 0;
    PyThread_release_lock(lib_lock);
}

/* The calls on the blocks that init_gpio() does not map: PermissionError saying what they need.
 * Returns 0 with the exception set. */
static int need_full(const char* what) {
    /* Passes when nothing is initialised as well, because `gpio_only` is 0 then. A call that uses
       this still needs ENTER() or long_begin(1) for the not-initialised case. */
    if (!gpio_only) return 1;
    PyErr_Format(PyExc_PermissionError,
                 "%s needs sorvel.init() (root: /dev/mem): sorvel.init_gpio() maps the GPIO block only",
                 what);
    return 0;
}

/* ---- arguments ----------------------------------------------------------------------------- */

/* An integer lo..hi (TypeError if `o` is no integer, ValueError if out of range). */
static int get_int(PyObject* o, long long lo, long long hi, const char* name, long long* out) {
    /* For an integer beyond 64 bits the conversion returns -1 and sets `overflow` without raising
       anything, so 2**70 falls through to the ValueError below. A -1 with an exception pending
       means that `o` could not be converted at all, and that exception is left in place. */
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred()) return 0;
    /* A plain -1 gets here too and is refused by the range test wherever `lo` is 0. `out` is
       written only on success. Working in long long lets one helper check limits such as
       0xFFFFFFFF where long has 32 bits. */
    if (overflow != 0 || v < lo || v > hi) {
        PyErr_Format(PyExc_ValueError, "%s must be %lld-%lld, not %R", name, lo, hi, o);
        return 0;
    }
    *out = v;
    return 1;
}

/* An unsigned 64-bit integer 0..hi. */
static int get_u64(PyObject* o, unsigned long long hi, const char* name, unsigned long long* out) {
    /* Checked first so that the TypeError names the argument. Unlike get_int(), this accepts only
       int and its subclasses, not other objects that define __index__. */
    if (!PyLong_Check(o)) {
        PyErr_Format(PyExc_TypeError, "%s must be an integer, not %.100s", name, Py_TYPE(o)->tp_name);
        return 0;
    }
    unsigned long long v = PyLong_AsUnsignedLongLong(o);
    /* The all-ones value is both the error marker and a legal argument (2**64 - 1), so only a
       pending exception tells them apart. A negative or too large integer gives OverflowError,
       which is turned into the ValueError that the other checks raise; any other exception passes
       through. */
    if (v == (unsigned long long)-1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return 0;
        PyErr_Clear();
        PyErr_Format(PyExc_ValueError, "%s must be 0-%llu, not %R", name, hi, o);
        return 0;
    }
    if (v > hi) {
        PyErr_Format(PyExc_ValueError, "%s must be 0-%llu, not %R", name, hi, o);
        return 0;
    }
    *out = v;
    return 1;
}

/* The pin argument, 0..53 (0..57 on the Pi 4), on the fast path of every GPIO call. */
static inline int get_pin(PyObject* o, uint8_t* pin) {
    /* The valid case is tested first and leaves without asking about exceptions: an error returns
       -1, which can never pass `v >= 0`. The limit is `gpio_count`, so with 54 GPIOs pin 53 is
       accepted and pin 54 goes on to the ValueError. */
    long v = PyLong_AsLong(o);
    if (v >= 0 && v < gpio_count) {
        *pin = (uint8_t)v;
        return 1;
    }
    /* Only now does it matter why the value was refused. An integer too large for long is reported
       as out of range like any other, while a TypeError from a non-integer is kept as it is. */
    if (v == -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return 0;
        PyErr_Clear();
    }
    PyErr_Format(PyExc_ValueError, "pin must be 0-%ld, not %R", gpio_count - 1, o);
    return 0;
}

/* Needed for the METH_FASTCALL functions, which receive a bare array and a count. Without this
   check, args[1] on a call with one argument would read past the array. */
static int check_nargs(const char* fn, Py_ssize_t nargs, Py_ssize_t want) {
    if (nargs == want) return 1;
    PyErr_Format(PyExc_TypeError, "%s() takes %zd arguments (%zd given)", fn, want, nargs);
    return 0;
}

/* Expects a parameter called `nargs` in the enclosing function and returns NULL from it. Use it
   before the first access to args[]. */
#define NARGS(fn, want) \
    if (!check_nargs(fn, nargs, want)) return NULL

/* Any Python object is accepted by its truth value: 0, None and an empty list are off, while the
   string "0" is on because it is not empty. The result is exactly 0 or 1. A negative answer means
   that the object's own truth test raised, and that exception is passed on. */
static int get_bool(PyObject* o, uint8_t* out) {
    int t = PyObject_IsTrue(o);
    if (t < 0) return 0;
    *out = (uint8_t)t;
    return 1;
}

/* A bytes-like argument; release with PyBuffer_Release. */
static int get_bytes(PyObject* o, Py_buffer* view, long long max, const char* name) {
    /* On success the caller owns the view and must release it; on failure there is nothing to
       release, as the too-long case below does that itself. Only the upper limit is checked, so an
       empty buffer passes. */
    if (PyObject_GetBuffer(o, view, PyBUF_SIMPLE) != 0) return 0;
    /* In long long: a 32-bit Py_ssize_t cannot hold the 2^32 - 1 byte limit of the SPI calls. */
    if ((long long)view->len > max) {
        PyErr_Format(PyExc_ValueError, "%s must be at most %lld bytes, not %zd", name, max, view->len);
        PyBuffer_Release(view);
        return 0;
    }
    return 1;
}

/* ---- board detection ----------------------------------------------------------------------- */

static int simulated(void) { return dlsym(RTLD_DEFAULT, "sorvel_sim_version") != NULL; }

/* The library's board check (sorvel_board_check): the one rule of which machines are boards. Sets
 * BoardError with the library's reason and returns 0 unless this process may map the SoC's blocks;
 * fills `info` (may be NULL) in either case. */
static int check_machine(sorvel_board_info* info) {
    /* The check fills a local copy, so a caller that wants only the verdict can pass NULL.
       `reason` is used only on refusal, where it becomes the text of the BoardError. */
    sorvel_board_info found;
    char reason[512];
    if (sorvel_board_check(&found, reason, sizeof reason)) {
        if (info != NULL) *info = found;
        return 1;
    }
    if (info != NULL) *info = found;
    PyErr_Format(BoardError, "%s: refusing to map /dev/mem", reason);
    return 0;
}

/* The names are part of what board() returns to Python. The switch lists the enum values and has
   no default, so a compiler warning for unhandled enum values can point here when a new SoC is
   added. A value outside the list ends as "unknown". */
static const char* soc_name(sorvel_soc soc) {
    switch (soc) {
        case SORVEL_SOC_PI1:
            return "pi1";
        case SORVEL_SOC_PI2:
            return "pi2";
        case SORVEL_SOC_PI3:
            return "pi3";
        case SORVEL_SOC_PI4:
            return "pi4";
        case SORVEL_SOC_UNKNOWN:
            break;
    }
    return "unknown";
}

/* The format has one entry per key: N takes over the new reference made for the revision, so it is
   not leaked, and k expects unsigned long, which is why the 32-bit fields are cast. Keys, formats
   and values must be changed together, because the compiler does not check them against each
   other. */
static PyObject* board_dict(const sorvel_board_info* b) {
    return Py_BuildValue("{s:N,s:s,s:s,s:k,s:i,s:k,s:s,s:k}", "revision",
                         b->has_revision ? PyLong_FromUnsignedLong(b->revision) : Py_NewRef(Py_None), "model",
                         b->model, "soc", soc_name(b->soc), "peri_base", (unsigned long)b->peri_base,
                         "gpio_count", (int)b->gpio_count, "core_clock_hz", (unsigned long)b->core_clock_hz,
                         "core_clock_source",
                         b->core_clock_source == SORVEL_CLOCK_FIRMWARE ? "firmware" : "board default",
                         "oscillator_hz", (unsigned long)b->oscillator_hz);
}

PyDoc_STRVAR(board_doc,
             "board() -> dict\n\n"
             "The board (sorvel_board while initialised, else the library's board check now): revision\n"
             "(None if none), model ('' if unknown), soc ('pi1'..'pi4'), peri_base, gpio_count,\n"
             "core_clock_hz, core_clock_source ('firmware' or 'board default'), oscillator_hz.\n"
             "Raises BoardError where the library refuses the machine.");
static PyObject* py_board(PyObject* self, PyObject* unused) {
    (void)self;
    (void)unused;
    /* While initialised, the answer is the library's own record of the board it runs on. Otherwise
       the check runs afresh on each call, maps nothing, and may raise BoardError. */
    if (initialised) return board_dict(sorvel_board());
    sorvel_board_info info;
    if (!check_machine(&info)) return NULL;
    return board_dict(&info);
}

PyDoc_STRVAR(board_revision_doc,
             "board_revision() -> int\n\n"
             "The board's revision code, as the library's board check reads it (the device tree's\n"
             "linux,revision, else /proc/cpuinfo's Revision line). Raises BoardError if the library\n"
             "refuses the machine or it has no revision code.");
static PyObject* py_board_revision(PyObject* self, PyObject* unused) {
    (void)self;
    (void)unused;
    /* Runs the board check on every call, also while initialised, unlike board(). A machine can
       pass the check and still have no revision code, so that case has its own error. */
    sorvel_board_info info;
    if (!check_machine(&info)) return NULL;
    if (!info.has_revision) {
        PyErr_SetString(BoardError, "no board revision in the device tree or /proc/cpuinfo");
        return NULL;
    }
    return PyLong_FromUnsignedLong(info.revision);
}

PyDoc_STRVAR(version_doc,
             "version() -> str\n\nThe version of the library compiled into the module (sorvel_version).");
static PyObject* py_version(PyObject* self, PyObject* unused) {
    (void)self;
    (void)unused;
    /* Needs no ENTER(): it asks for a version string and touches no register, so it works before
       init(). */
    return PyUnicode_FromString(sorvel_version());
}

PyDoc_STRVAR(simulated_doc,
             "simulated() -> bool\n\nTrue when the process runs against the sorvel simulator.");
static PyObject* py_simulated(PyObject* self, PyObject* unused) {
    (void)self;
    (void)unused;
    /* Looks for a symbol that the simulator brings into the process, so it needs no init() and
       gives the same answer before and after it. */
    return PyBool_FromLong(simulated());
}

/* ---- start-up and shut-down ------------------------------------------------------------------ */

PyDoc_STRVAR(init_doc,
             "init()\n\n"
             "Maps the peripherals (sorvel_init). Refuses (BoardError, with the library's reason) on a\n"
             "machine the library's board check refuses; raises OSError if the mapping fails (the\n"
             "library has printed why) and RuntimeError if already initialised. In debug mode nothing is\n"
             "mapped.");
/* Maps through `map` (sorvel_init or sorvel_init_gpio); `only_gpio` records which. */
static PyObject* init_with(int (*map)(void), int only_gpio) {
    /* Passes 0 because the library is not initialised yet. Holding the lock makes a second init()
       or a close() wait, and long_end() below is reached on the success path and on every failure
       path after this line. */
    if (!long_begin(0)) return NULL;
    PyObject* result = NULL;
    if (initialised) {
        /* A second init would replace mappings already in use, and might change `gpio_only` under
           running code. The caller must close() first, also to go from init_gpio() to init(). */
        PyErr_SetString(PyExc_RuntimeError, "sorvel is already initialised");
    } else if (debug_flag || check_machine(NULL)) {
        /* Cleared so that a stale value from an earlier call is not reported: if map() fails
           without setting errno, it is still 0 and the exception falls back to EIO. */
        errno = 0;
        if (map()) {
            /* The state changes only after map() has succeeded, so a failed init leaves the module
               as it was. `gpio_count` is refreshed here for get_pin(): on a board with 58 GPIOs,
               pins 54 to 57 become valid from this point on. */
            initialised = 1;
            gpio_only = only_gpio;
            gpio_count = sorvel_gpio_count();
            result = Py_NewRef(Py_None);
        } else {
            /* The library has printed its line; the exception carries the errno it reported. */
            int err = errno != 0 ? errno : EIO;
            /* Given a pair of number and text, OSError picks the matching subclass: EACCES or
               EPERM arrives in Python as PermissionError, which a script can catch by name. */
            PyObject* args = Py_BuildValue("(is)", err, strerror(err));
            if (args != NULL) {
                PyErr_SetObject(PyExc_OSError, args);
                Py_DECREF(args);
            }
        }
    }
    long_end();
    return result;
}

static PyObject* py_init(PyObject* self, PyObject* unused) {
    (void)self;
    (void)unused;
    return init_with(sorvel_init, 0);
}

PyDoc_STRVAR(
    init_gpio_doc,
    "init_gpio()\n\n"
    "Maps the GPIO block alone (sorvel_init_gpio): from /dev/gpiomem, which Raspberry Pi OS opens to\n"
    "the gpio group (no root), else from /dev/mem. GPIO, pulls and the timer calls (on the host's\n"
    "clock) work; pads, PWM, SPI and I2C raise PermissionError (they need init() and root). Errors\n"
    "as init().");
static PyObject* py_init_gpio(PyObject* self, PyObject* unused) {
    (void)self;
    (void)unused;
    /* Same path as init(), board check included. Only the mapping function and the recorded flag
       differ, and the flag is what makes need_full() refuse the pad and PWM calls and the two
       begin calls. */
    return init_with(sorvel_init_gpio, 1);
}

PyDoc_STRVAR(gpio_only_doc,
             "gpio_only() -> bool\n\nTrue while the library runs on init_gpio()'s GPIO block alone.");
static PyObject* py_gpio_only(PyObject* self, PyObject* unused) {
    (void)self;
    (void)unused;
    /* Both flags are tested and the answer is reduced to a bool, so it is False before any init
       and after close(). */
    return PyBool_FromLong(initialised && gpio_only);
}

/* ---- edge events from the kernel ----------------------------------------------------------------- */

/* A request lives in a capsule; the Python class sorvel.Events wraps it. None of these calls touches
 * the registers or needs init(). */
static void events_destroy(PyObject* capsule) {
    /* Runs when the last reference to the capsule goes away. py_events_close() renames the
       capsule, so for a request closed by hand this test fails and the request is not closed a
       second time. */
    if (PyCapsule_IsValid(capsule, "sorvel.events"))
        sorvel_events_close(PyCapsule_GetPointer(capsule, "sorvel.events"));
}

static sorvel_events* events_of(PyObject* o) {
    /* The capsule's name doubles as its open or closed state. Anything that is not an open
       request, including an object of another type, gets the same ValueError. The pointer is
       borrowed: the capsule still owns the request. */
    if (!PyCapsule_IsValid(o, "sorvel.events")) {
        PyErr_SetString(PyExc_ValueError, "the event request is closed");
        return NULL;
    }
    return PyCapsule_GetPointer(o, "sorvel.events");
}

PyDoc_STRVAR(events_open_doc,
             "events_open(pins, edges, bias, debounce_us, realtime, consumer) -> request\n\n"
             "sorvel_events_open: edges 1 rising, 2 falling, 3 both; bias 0 as is, 1 disabled, 2 pull-up,\n"
             "3 pull-down. OSError with the library's reason (ENOENT no chip, EBUSY held, ...).\n"
             "Use sorvel.Events.");
static PyObject* py_events_open(PyObject* self, PyObject* args) {
    (void)self;
    PyObject* pins;
    int edges, bias, realtime;
    unsigned long debounce;
    const char* consumer = NULL;
    /* The letters stand for the sequence object, two ints, an unsigned long, a truth value, and a
       string or None. None leaves `consumer` NULL. The string belongs to `args`, which outlives
       the open call below, so it is not copied here. */
    if (!PyArg_ParseTuple(args, "Oiikpz", &pins, &edges, &bias, &debounce, &realtime, &consumer)) return NULL;
    /* Gives a list or tuple whose items can be read by index, whatever sequence or iterable was
       passed. It is a new reference, so each way out from here to the end of the loop has to drop
       it. */
    PyObject* seq = PySequence_Fast(pins, "pins must be a sequence of GPIO numbers");
    if (seq == NULL) return NULL;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    uint8_t numbers[SORVEL_EVENTS_MAX_PINS];
    /* Must come before the loop, since `numbers` has room for SORVEL_EVENTS_MAX_PINS entries and
       no more. */
    if (n < 1 || n > SORVEL_EVENTS_MAX_PINS) {
        Py_DECREF(seq);
        PyErr_Format(PyExc_ValueError, "give 1 to %d pins", SORVEL_EVENTS_MAX_PINS);
        return NULL;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        long long v;
        /* The range is only what a uint8_t holds, not get_pin()'s board limit: events work without
           init(), when `gpio_count` may still be the default 54. */
        if (!get_int(PySequence_Fast_GET_ITEM(seq, i), 0, 255, "pin", &v)) {
            Py_DECREF(seq);
            return NULL;
        }
        numbers[i] = (uint8_t)v;
    }
    Py_DECREF(seq);
    /* Checked while the values are still ints. Once cast to uint8_t below, an edges value of 257
       would have become 1 and passed as rising. */
    if (edges < 1 || edges > 3 || bias < 0 || bias > 3) {
        PyErr_SetString(PyExc_ValueError, "edges must be 1-3 and bias 0-3");
        return NULL;
    }
    sorvel_events_config c = {
        (uint8_t)edges, (uint8_t)bias,
        (uint8_t)(realtime ? SORVEL_EVENT_CLOCK_REALTIME : SORVEL_EVENT_CLOCK_MONOTONIC), (uint32_t)debounce,
        consumer};
    char reason[200] = "";
    sorvel_events* ev = sorvel_events_open(numbers, (unsigned)n, &c, reason, sizeof reason);
    if (ev == NULL) {
        /* errno is read here as the first thing after the failed open, before any Python call that
           could change it. As in init_with(), the pair lets OSError choose its subclass, for
           example FileNotFoundError for ENOENT. */
        PyObject* a = Py_BuildValue("(is)", errno, reason);
        if (a != NULL) {
            PyErr_SetObject(PyExc_OSError, a);
            Py_DECREF(a);
        }
        return NULL;
    }
    /* From here the capsule owns the request, and its destructor closes it if the script never
       does. If the capsule cannot be made, nobody owns the request, so it is closed on the next
       line. */
    PyObject* cap = PyCapsule_New(ev, "sorvel.events", events_destroy);
    if (cap == NULL) sorvel_events_close(ev);
    return cap;
}

PyDoc_STRVAR(events_read_doc,
             "events_read(request, max, timeout_ms) -> list of (pin, edge, timestamp_ns, seqno, line_seqno, "
             "lost)\n\n"
             "sorvel_events_read with the GIL released; [] when the timeout passed (timeout_ms < 0: none).");
static PyObject* py_events_read(PyObject* self, PyObject* args) {
    (void)self;
    PyObject* cap;
    int max, timeout;
    if (!PyArg_ParseTuple(args, "Oii", &cap, &max, &timeout)) return NULL;
    sorvel_events* ev = events_of(cap);
    if (ev == NULL) return NULL;
    /* Clamped, not refused: 0 or a negative count becomes 1 and 100 becomes 16, the size of `e`. A
       caller that wants more events has to read again. */
    if (max < 1) max = 1;
    if (max > 16) max = 16;
    sorvel_event e[16];
    int n;
    for (;;) {
        /* The wait can last as long as the timeout, so other Python threads run meanwhile.
           `lib_lock` is not taken, so register calls from other threads do not wait for an event
           to arrive. */
        Py_BEGIN_ALLOW_THREADS;
        n = sorvel_events_read(ev, e, (unsigned)max, timeout);
        Py_END_ALLOW_THREADS;
        /* A count, 0 for a timeout included, and any error except EINTR end the loop. EINTR means
           that a signal broke the wait, and Python's handlers can run only now that the GIL is
           held again. */
        if (n >= 0 || errno != EINTR) break;
        /* Runs the pending handlers. If one raises, as Ctrl-C does, the read is abandoned with
           that exception; otherwise the wait is started again, so a handled signal is not seen as
           an error or as an empty list. */
        if (PyErr_CheckSignals() != 0) return NULL; /* KeyboardInterrupt and the like */
    }
    if (n < 0) return PyErr_SetFromErrno(PyExc_OSError);
    /* The list starts with `n` empty slots, each filled below. PyList_SET_ITEM takes over the
       reference to `t`, so `t` is not released here, and dropping a half-filled list frees the
       tuples already stored. */
    PyObject* list = PyList_New(n);
    if (list == NULL) return NULL;
    for (int i = 0; i < n; ++i) {
        /* K carries the 64-bit timestamp and k the three counters as unsigned long, which is why
           the arguments are cast to exactly these types: a variadic call does not convert them. */
        PyObject* t = Py_BuildValue("(iiKkkk)", e[i].pin, e[i].edge, (unsigned long long)e[i].timestamp_ns,
                                    (unsigned long)e[i].seqno, (unsigned long)e[i].line_seqno,
                                    (unsigned long)e[i].lost);
        if (t == NULL) {
            Py_DECREF(list);
            return NULL;
        }
        PyList_SET_ITEM(list, i, t);
    }
    return list;
}

static PyObject* py_events_fd(PyObject* self, PyObject* cap) {
    (void)self;
    /* A closed request raises ValueError here, so a script does not go on polling with a
       descriptor number obtained after the close. */
    sorvel_events* ev = events_of(cap);
    return ev == NULL ? NULL : PyLong_FromLong(sorvel_events_fd(ev));
}

static PyObject* py_events_chip(PyObject* self, PyObject* cap) {
    (void)self;
    sorvel_events* ev = events_of(cap);
    return ev == NULL ? NULL : PyUnicode_FromString(sorvel_events_chip(ev));
}

static PyObject* py_events_lost(PyObject* self, PyObject* cap) {
    (void)self;
    sorvel_events* ev = events_of(cap);
    return ev == NULL ? NULL : PyLong_FromUnsignedLongLong(sorvel_events_lost(ev));
}

static PyObject* py_events_close(PyObject* self, PyObject* cap) {
    (void)self;
    /* Makes closing repeatable: a renamed capsule fails the test and the call returns None. An
       object that is not an event request at all is accepted in the same silent way. */
    if (!PyCapsule_IsValid(cap, "sorvel.events")) Py_RETURN_NONE; /* closed already */
    sorvel_events* ev = PyCapsule_GetPointer(cap, "sorvel.events");
    /* The rename comes before the close. From then on events_of() and events_destroy() no longer
       accept the capsule, so the pointer cannot be used or closed again. If the rename fails, the
       request stays open and still belongs to the capsule. */
    if (PyCapsule_SetName(cap, "sorvel.events.closed") != 0) return NULL;
    sorvel_events_close(ev);
    Py_RETURN_NONE;
}

static PyObject* py_gpio_line_info(PyObject* self, PyObject* arg) {
    (void)self;
    long long pin;
    /* Limited by the uint8_t parameter only, for the same reason as in py_events_open(): this call
       needs no init(), so the board's pin count may not be known yet. */
    if (!get_int(arg, 0, 255, "pin", &pin)) return NULL;
    char consumer[64] = "";
    const int r = sorvel_gpio_line_info((uint8_t)pin, consumer, sizeof consumer);
    /* Three outcomes: negative is an error reported through errno, 0 is a free line and gives
       None, anything else is a held line. A held line without a name gives an empty string, so a
       script must compare with None and not test for truth. */
    if (r < 0) return PyErr_SetFromErrno(PyExc_OSError);
    if (r == 0) Py_RETURN_NONE;
    return PyUnicode_FromString(consumer);
}

PyDoc_STRVAR(close_doc,
             "close()\n\nReleases the mappings (sorvel_close). Safe when not initialised; every device call\n"
             "raises NotInitialisedError afterwards.");
static PyObject* py_close(PyObject* self, PyObject* unused) {
    (void)self;
    (void)unused;
    /* Takes the lock so that the mappings are not removed under a delay or transfer running in
       another thread: close() waits for that call to end. It passes 0 so that closing when not
       initialised is no error. */
    if (!long_begin(0)) return NULL;
    if (initialised) {
        /* Both flags are cleared with the GIL held, so the next ENTER() or long_begin(1) in any
           thread sees the closed state. `gpio_count` is left alone and keeps the last board's
           value for later pin checks. */
        sorvel_close();
        initialised = 0;
        gpio_only = 0;
    }
    long_end();
    Py_RETURN_NONE;
}

PyDoc_STRVAR(initialised_doc, "initialised() -> bool\n\nTrue between a successful init() and close().");
static PyObject* py_initialised(PyObject* self, PyObject* unused) {
    (void)self;
    (void)unused;
    /* Reads the module's own flag, which is also 1 after init_gpio(). Use gpio_only() to tell the
       two apart. */
    return PyBool_FromLong(initialised);
}

PyDoc_STRVAR(set_debug_doc,
             "set_debug(on)\n\nDebug mode: every register access prints a trace line on standard output\n"
             "instead of touching the hardware. Only while not initialised.");
static PyObject* py_set_debug(PyObject* self, PyObject* arg) {
    (void)self;
    uint8_t on;
    if (!get_bool(arg, &on)) return NULL;
    /* The mode is fixed between init() and close(), because init_with() decides by `debug_flag`
       whether the board check is needed. Switching it off after such an init would turn traced
       accesses into real ones. */
    if (initialised) {
        PyErr_SetString(PyExc_RuntimeError, "set_debug() must be called before init() or after close()");
        return NULL;
    }
    debug_flag = on;
    sorvel_set_debug(on);
    Py_RETURN_NONE;
}

/* ---- raw register access ---------------------------------------------------------------------- */

static volatile uint32_t* block_base(long long b) {
    /* The numbers are those of the BLOCK_* constants in PyInit__sorvel() and of the order of
       names[] in modelled(); change all three together. The default stands for block 7, as
       get_reg() lets no number above 7 through. The bases are library variables and are read on
       each call, not cached. */
    switch (b) {
        case 0:
            return sorvel_gpio;
        case 1:
            return sorvel_pwm;
        case 2:
            return sorvel_clk;
        case 3:
            return sorvel_pads;
        case 4:
            return sorvel_spi0;
        case 5:
            return sorvel_bsc0;
        case 6:
            return sorvel_bsc1;
        default:
            return sorvel_st;
    }
}

/* block (BLOCK_GPIO..BLOCK_ST) and word 0..1023 of the block. */
static int get_reg(PyObject* const* args, volatile uint32_t** reg) {
    long long b, w;
    /* Words, not bytes: the sum below is on a pointer to uint32_t, so word 13 is byte offset 52
       (0x34). The upper limit is the last word of the block, so the address stays inside it. */
    if (!get_int(args[0], 0, 7, "block", &b) || !get_int(args[1], 0, SORVEL_BLOCK_SIZE / 4 - 1, "word", &w))
        return 0;
    *reg = block_base(b) + w;
    return 1;
}

/* Under the simulator, a word its model lacks would be refused by its trap and kill the process
 * (SIGSEGV): the simulator answers sorvel_sim_register_exists(address) (1 a register, 0 not one,
 * -1 no mapped block), found with dlsym(RTLD_DEFAULT) as its presence mark is. Such a word raises
 * ValueError naming it, before any access. On a board the symbol does not exist and every word
 * of the block is accessed as asked. Called after ENTER(), so the block is mapped. */
static int modelled(const char* fn, volatile uint32_t* reg) {
    static const char* const names[] = {"gpio", "pwm", "clk", "pads", "spi0", "bsc0", "bsc1", "st"};
    static int looked_up;
    static int (*exists)(const volatile void*);
    /* The lookup is done once, and its failure is remembered too, so on a board later calls cost
       only the test of `exists` against NULL. */
    if (!looked_up) {
        void* sym = dlsym(RTLD_DEFAULT, "sorvel_sim_register_exists");
        /* Copies the bytes of the pointer because ISO C defines no conversion from an object
           pointer to a function pointer. */
        memcpy(&exists, &sym, sizeof exists);
        looked_up = 1;
    }
    /* Only the answer 0 stops the access. With -1, where no block is mapped, the call goes on as
       it does for a real register. */
    if (exists == NULL || exists(reg) != 0) return 1;
    /* Finds the block again from the address, for the message only. The search stops at 7 at the
       latest, so names[b] stays inside its eight entries. */
    int b = 0;
    while (b < 7 && !(reg >= block_base(b) && reg < block_base(b) + SORVEL_BLOCK_SIZE / 4)) ++b;
    /* Subtracting the pointers gives the word index, and four times that is the byte offset in the
       form datasheets use: word 13 is shown as 0x034. */
    const long w = (long)(reg - block_base(b));
    char offset[16];
    snprintf(offset, sizeof offset, "0x%03lx", (unsigned long)w * 4);
    PyErr_Format(PyExc_ValueError,
                 "%s: %s word %ld (offset %s) is no register of the simulated SoC (its model has none there; "
                 "the simulator would refuse the access)",
                 fn, names[b], w, offset);
    return 0;
}

/* Uses the local variable `reg` of the enclosing function and returns NULL from it, so it belongs
   after get_reg() and ENTER() and before the access. */
#define MODELLED(fn)                         \
    do {                                     \
        if (!modelled(fn, reg)) return NULL; \
    } while (0)

static PyObject* py_peri_read(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    (void)self;
    volatile uint32_t* reg;
    NARGS("peri_read", 2);
    if (!get_reg(args, &reg)) return NULL;
    /* Every raw access follows this order: arguments first, then the wait and the check for init,
       then the simulator's answer, then the access. A wrong argument is therefore reported even
       when the library is not initialised. */
    ENTER();
    MODELLED("peri_read");
    return PyLong_FromUnsignedLong(sorvel_peri_read(reg));
}

static PyObject* py_peri_read_nb(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    (void)self;
    volatile uint32_t* reg;
    NARGS("peri_read_nb", 2);
    if (!get_reg(args, &reg)) return NULL;
    ENTER();
    MODELLED("peri_read_nb");
    /* Results are converted as unsigned, so a register with bit 31 set reads as 0x80000000 in
       Python and not as a negative number. */
    return PyLong_FromUnsignedLong(sorvel_peri_read_nb(reg));
}

static PyObject* py_peri_write(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    (void)self;
    volatile uint32_t* reg;
    long long v;
    NARGS("peri_write", 3);
    /* Values are taken as unsigned 32-bit numbers: -1 is refused, and a script that wants all bits
       set has to pass 0xFFFFFFFF. */
    if (!get_reg(args, &reg) || !get_int(args[2], 0, 0xFFFFFFFFLL, "value", &v)) return NULL;
    ENTER();
    MODELLED("peri_write");
    sorvel_peri_write(reg, (uint32_t)v);
    Py_RETURN_NONE;
}

static PyObject* py_peri_write_nb(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    (void)self;
    volatile uint32_t* reg;
    long long v;
    NARGS("peri_write_nb", 3);
    if (!get_reg(args, &reg) || !get_int(args[2], 0, 0xFFFFFFFFLL, "value", &v)) return NULL;
    ENTER();
    MODELLED("peri_write_nb");
    sorvel_peri_write_nb(reg, (uint32_t)v);
    Py_RETURN_NONE;
}

static PyObject* py_peri_set_bits(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    (void)self;
    volatile uint32_t* reg;
    long long v, m;
    NARGS("peri_set_bits", 4);
    if (!get_reg(args, &reg) || !get_int(args[2], 0, 0xFFFFFFFFLL, "value", &v) ||
        !get_int(args[3], 0, 0xFFFFFFFFLL, "mask", &m))
        return NULL;
    ENTER();
    MODELLED("peri_set_bits");
    /* The read and the write of this call happen under one hold of the GIL, so another Python
       thread's register call cannot come between them and have its change to the same word lost. */
    sorvel_peri_set_bits(reg, (uint32_t)v, (uint32_t)m);
    Py_RETURN_NONE;
}

/* ---- GPIO -------------------------------------------------------------------------------------- */

#define PIN_VOID(name)                                          \
    static PyObject* py_##name(PyObject* self, PyObject* arg) { \
        (void)self;                                             \
        uint8_t pin;                                            \
        if (!get_pin(arg, &pin)) return NULL;                   \
        ENTER();                                                \
        sorvel_##name(pin);                                     \
        Py_RETURN_NONE;                                         \
    }

/* The macro pastes the given name into both py_NAME and sorvel_NAME, so it must be spelt exactly
   as in the library, and each function also needs its row in methods[]. The level detectors differ
   from the edge ones in that the flag is raised again for as long as the level lasts. */
PIN_VOID(gpio_set)
PIN_VOID(gpio_clr)
PIN_VOID(gpio_set_eds)
PIN_VOID(gpio_ren)
PIN_VOID(gpio_clr_ren)
PIN_VOID(gpio_fen)
PIN_VOID(gpio_clr_fen)
PIN_VOID(gpio_hen)
PIN_VOID(gpio_clr_hen)
PIN_VOID(gpio_len)
PIN_VOID(gpio_clr_len)
PIN_VOID(gpio_aren)
PIN_VOID(gpio_clr_aren)
PIN_VOID(gpio_afen)
PIN_VOID(gpio_clr_afen)

#define PIN_INT(name)                                           \
    static PyObject* py_##name(PyObject* self, PyObject* arg) { \
        (void)self;                                             \
        uint8_t pin;                                            \
        if (!get_pin(arg, &pin)) return NULL;                   \
        ENTER();                                                \
        return PyLong_FromLong(sorvel_##name(pin));             \
    }

PIN_INT(gpio_lev)
PIN_INT(gpio_eds)
PIN_INT(gpio_get_fsel)

static PyObject* py_gpio_lev_bank(PyObject* self, PyObject* arg) {
    (void)self;
    long long bank;
    /* Bit n of the result is GPIO n for bank 0 and GPIO 32 + n for bank 1, so GPIO 40 is bit 8 of
       bank 1. One call gives the pins of a bank from a single moment, which separate gpio_lev()
       calls cannot. */
    if (!get_int(arg, 0, 1, "bank", &bank)) return NULL;
    ENTER();
    return PyLong_FromUnsignedLong(sorvel_gpio_lev_bank((uint8_t)bank));
}

/* For calls that take a mask of bank 0, where bit n stands for GPIO n: 0x20000 is GPIO 17 alone.
   GPIO 32 and up cannot be named in such a mask and need the calls that take one pin. */
#define MASK_VOID(name)                                                 \
    static PyObject* py_##name(PyObject* self, PyObject* arg) {         \
        (void)self;                                                     \
        long long mask;                                                 \
        if (!get_int(arg, 0, 0xFFFFFFFFLL, "mask", &mask)) return NULL; \
        ENTER();                                                        \
        sorvel_##name((uint32_t)mask);                                  \
        Py_RETURN_NONE;                                                 \
    }

MASK_VOID(gpio_set_multi)
MASK_VOID(gpio_clr_multi)

static PyObject* py_gpio_fsel(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    (void)self;
    uint8_t pin;
    long long mode;
    NARGS("gpio_fsel", 2);
    /* The function-select field has three bits, so 0 to 7 covers every function. A larger value is
       refused here, before the cast. */
    if (!get_pin(args[0], &pin) || !get_int(args[1], 0, 7, "mode", &mode)) return NULL;
    ENTER();
    sorvel_gpio_fsel(pin, (uint8_t)mode);
    Py_RETURN_NONE;
}

static PyObject* py_gpio_write(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    (void)self;
    uint8_t pin, on;
    NARGS("gpio_write", 2);
    /* `on` goes by truth value and arrives in the library as 0 or 1. */
    if (!get_pin(args[0], &pin) || !get_bool(args[1], &on)) return NULL;
    ENTER();
    sorvel_gpio_write(pin, on);
    Py_RETURN_NONE;
}

static PyObject* py_gpio_write_multi(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    (void)self;
    long long mask;
    uint8_t on;
    NARGS("gpio_write_multi", 2);
    /* One level for all pins in the mask. To give the pins different levels in one call, use
       gpio_write_mask(), which takes a value and a mask. */
    if (!get_int(args[0], 0, 0xFFFFFFFFLL, "mask", &mask) || !get_bool(args[1], &on)) return NULL;
    ENTER();
    sorvel_gpio_write_multi((uint32_t)mask, on);
    Py_RETURN_NONE;
}

static PyObject* py_gpio_write_mask(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    (void)self;
    long long value, mask;
    NARGS("gpio_write_mask", 2);
    /* Both words are read bit for bit: a pin takes the level of its bit in `value` if its bit in
       `mask` is set, so value 0x1 with mask 0x3 drives GPIO 0 high and GPIO 1 low. */
    if (!get_int(args[0], 0, 0xFFFFFFFFLL, "value", &value) ||
        !get_int(args[1], 0, 0xFFFFFFFFLL, "mask", &mask))
        return NULL;
    ENTER();
    sorvel_gpio_write_mask((uint32_t)value, (uint32_t)mask);
    Py_RETURN_NONE;
}

static PyObject* py_gpio_pud(PyObject* self, PyObject* arg) {
    (void)self;
    long long pud;
    /* This call and gpio_pudclk() are the separate steps of the pull sequence, and a script that
       uses them has to keep the order and the waits between them itself. gpio_set_pud() does the
       whole sequence for one pin. */
    if (!get_int(arg, 0, 2, "pud", &pud)) return NULL;
    ENTER();
    sorvel_gpio_pud((uint8_t)pud);
    Py_RETURN_NONE;
}

static PyObject* py_gpio_pudclk(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    (void)self;
    uint8_t pin, on;
    NARGS("gpio_pudclk", 2);
    if (!get_pin(args[0], &pin) || !get_bool(args[1], &on)) return NULL;
    ENTER();
    sorvel_gpio_pudclk(pin, on);
    Py_RETURN_NONE;
}

static PyObject* py_gpio_set_pud(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    (void)self;
    uint8_t pin;
    long long pud;
    NARGS("gpio_set_pud", 2);
    if (!get_pin(args[0], &pin) || !get_int(args[1], 0, 2, "pud", &pud)) return NULL;
    /* Treated as a long call because the sequence contains waits. Holding the lock throughout also
       keeps another thread from changing the shared pull control between the steps for this pin. */
    if (!long_begin(1)) return NULL;
    Py_BEGIN_ALLOW_THREADS;
    sorvel_gpio_set_pud(pin, (uint8_t)pud);
    Py_END_ALLOW_THREADS;
    long_end();
    Py_RETURN_NONE;
}

static PyObject* py_gpio_get_pud(PyObject* self, PyObject* arg) {
    (void)self;
    uint8_t pin;
    if (!get_pin(arg, &pin)) return NULL;
    ENTER();
    /* The answer may be GPIO_PUD_UNKNOWN, as not every SoC can report its pulls. A script should
       test for that before it compares with the other GPIO_PUD_* values. */
    return PyLong_FromLong(sorvel_gpio_get_pud(pin));
}

static PyObject* py_spi_set_speed_hz(PyObject* self, PyObject* arg) {
    (void)self;
    long long hz;
    /* Zero is refused, since no divider gives a clock of 0 Hz. The return value is the clock
       really set, which can differ from the one asked for because only certain dividers exist. */
    if (!get_int(arg, 1, 0xFFFFFFFFLL, "hz", &hz)) return NULL;
    ENTER();
    return PyLong_FromUnsignedLong(sorvel_spi_set_speed_hz((uint32_t)hz));
}

static PyObject* py_gpio_count(PyObject* self, PyObject* unused) {
    (void)self;
    (void)unused;
    /* Asks the library on each call and needs no init(). The static `gpio_count` used by get_pin()
       is a separate copy, refreshed only by a successful init. */
    return PyLong_FromLong(sorvel_gpio_count());
}

static PyObject* py_core_clock_hz(PyObject* self, PyObject* unused) {
    (void)self;
    (void)unused;
    return PyLong_FromUnsignedLong(sorvel_core_clock_hz());
}

static PyObject* py_oscillator_hz(PyObject* self, PyObject* unused) {
    (void)self;
    (void)unused;
    return PyLong_FromUnsignedLong(sorvel_oscillator_hz());
}

static PyObject* py_gpio_pad(PyObject* self, PyObject* arg) {
    (void)self;
    /* Comes before the argument checks, so after init_gpio() the caller gets PermissionError even
       for a bad group number. The pads block is not mapped then, and an access would fault. */
    if (!need_full("gpio_pad")) return NULL;
    long long group;
    if (!get_int(arg, 0, 2, "group", &group)) return NULL;
    ENTER();
    return PyLong_FromUnsignedLong(sorvel_gpio_pad((uint8_t)group));
}

static PyObject* py_gpio_set_pad(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    (void)self;
    if (!need_full("gpio_set_pad")) return NULL;
    long long group, control;
    NARGS("gpio_set_pad", 2);
    /* `control` is limited to 24 bits because the top byte of the register carries the
       write-enable code that the library adds. A larger value would overlap it. */
    if (!get_int(args[0], 0, 2, "group", &group) || !get_int(args[1], 0, 0xFFFFFF, "control", &control))
        return NULL;
    ENTER();
    sorvel_gpio_set_pad((uint8_t)group, (uint32_t)control);
    Py_RETURN_NONE;
}

/* ---- timing ------------------------------------------------------------------------------------ */

static PyObject* py_delay(PyObject* self, PyObject* arg) {
    (void)self;
    long long ms;
    if (!get_int(arg, 0, 0xFFFFFFFFLL, "millis", &ms)) return NULL;
    /* The GIL is free during the sleep, but the library is not: another thread's gpio_set() waits
       until the delay is over. A script whose threads share the library should use time.sleep()
       for long pauses. */
    if (!long_begin(1)) return NULL;
    Py_BEGIN_ALLOW_THREADS;
    sorvel_delay((unsigned int)ms);
    Py_END_ALLOW_THREADS;
    long_end();
    Py_RETURN_NONE;
}

static PyObject* py_st_read(PyObject* self, PyObject* unused) {
    (void)self;
    (void)unused;
    /* Needed although this only reads: the counter comes from a timer the library must have set up
       first, and a long call in another thread has to end before this one enters. */
    ENTER();
    return PyLong_FromUnsignedLongLong(sorvel_st_read());
}

static PyObject* py_st_delay(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    (void)self;
    unsigned long long offset, micros;
    NARGS("st_delay", 2);
    /* `offset` is normally an earlier st_read(). Waiting for st_read() + 500 counts from that
       reading, so time spent between the two calls is part of the 500 microseconds and not added
       to it. Both values may use the full 64 bits. */
    if (!get_u64(args[0], UINT64_MAX, "offset_micros", &offset) ||
        !get_u64(args[1], UINT64_MAX, "micros", &micros))
        return NULL;
    if (!long_begin(1)) return NULL;
    Py_BEGIN_ALLOW_THREADS;
    sorvel_st_delay(offset, micros);
    Py_END_ALLOW_THREADS;
    long_end();
    Py_RETURN_NONE;
}

static PyObject* py_delayMicroseconds(PyObject* self, PyObject* arg) {
    (void)self;
    unsigned long long micros;
    if (!get_u64(arg, UINT64_MAX, "micros", &micros)) return NULL;
    /* Takes the long path whatever the length, so even a wait of a few microseconds drops and
       retakes the GIL. If other Python threads are busy, getting the GIL back can add more than
       the wait itself. */
    if (!long_begin(1)) return NULL;
    Py_BEGIN_ALLOW_THREADS;
    sorvel_delayMicroseconds(micros);
    Py_END_ALLOW_THREADS;
    long_end();
    Py_RETURN_NONE;
}

/* ---- SPI --------------------------------------------------------------------------------------- */

#define NOARG_VOID(name)                                           \
    static PyObject* py_##name(PyObject* self, PyObject* unused) { \
        (void)self;                                                \
        (void)unused;                                              \
        ENTER();                                                   \
        sorvel_##name();                                           \
        Py_RETURN_NONE;                                            \
    }

/* `lo` and `hi` must fit `type`, since the value is cast after the check. Without the check, a
   divider of 65537 would wrap to 1 in a uint16_t and select a far faster clock than was asked for. */
#define RANGE_VOID(name, type, lo, hi, what)                    \
    static PyObject* py_##name(PyObject* self, PyObject* arg) { \
        (void)self;                                             \
        long long v;                                            \
        if (!get_int(arg, lo, hi, what, &v)) return NULL;       \
        ENTER();                                                \
        sorvel_##name((type)v);                                 \
        Py_RETURN_NONE;                                         \
    }

/* The begin calls claim their controller; refused (a kernel driver owns it, or another sorvel
 * process), the library has printed why and made no access: OSError EBUSY. */
#define NOARG_CLAIM(name)                                          \
    static PyObject* py_##name(PyObject* self, PyObject* unused) { \
        (void)self;                                                \
        (void)unused;                                              \
        ENTER();                                                   \
        if (!need_full(#name)) return NULL;                        \
        if (sorvel_##name() == 0) {                                \
            errno = EBUSY;                                         \
            return PyErr_SetFromErrno(PyExc_OSError);              \
        }                                                          \
        Py_RETURN_NONE;                                            \
    }

/* spi_begin() uses the claiming form because it can be refused, and it needs the SPI block that
   init_gpio() does not map. The functions made by the other two macros have no failure of their
   own to report beyond the checks at entry. */
NOARG_CLAIM(spi_begin)
NOARG_VOID(spi_end)
RANGE_VOID(spi_setBitOrder, uint8_t, 0, 1, "order")
RANGE_VOID(spi_setClockDivider, uint16_t, 0, 65535, "divider")
RANGE_VOID(spi_setDataMode, uint8_t, 0, 3, "mode")
RANGE_VOID(spi_chipSelect, uint8_t, 0, 2, "cs")

static PyObject* py_spi_setChipSelectPolarity(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    (void)self;
    long long cs, active;
    NARGS("spi_setChipSelectPolarity", 2);
    /* `active` is the level that selects the chip: 0 for the usual active-low select, 1 for active
       high. It applies to the given select only, so it is set separately for each one in use. */
    if (!get_int(args[0], 0, 2, "cs", &cs) || !get_int(args[1], 0, 1, "active", &active)) return NULL;
    ENTER();
    sorvel_spi_setChipSelectPolarity((uint8_t)cs, (uint8_t)active);
    Py_RETURN_NONE;
}

static PyObject* py_spi_transfer(PyObject* self, PyObject* arg) {
    (void)self;
    long long v;
    if (!get_int(arg, 0, 255, "value", &v)) return NULL;
    ENTER();
    /* One byte is short, so the GIL is kept. Each call is a transfer of its own; for an
       instruction with its data, use one of the buffer calls, which send all bytes in one
       transfer. */
    return PyLong_FromLong(sorvel_spi_transfer((uint8_t)v));
}

/* Runs one SPI transfer of `len` bytes from `tx` into `rx` (rx NULL: received bytes dropped),
 * releasing the GIL for long ones. `tx` and `rx` must stay valid without the GIL. */
static int spi_run(char* tx, char* rx, uint32_t len) {
    /* 31 bytes run under the GIL, 32 take the long path. For short transfers, giving up and
       retaking the GIL would cost more than the transfer. */
    if (len < SPI_RELEASE_LEN) {
        /* The test of ENTER() written out, because that macro returns NULL and this function
           returns an int. */
        if ((lib_busy || !initialised) && !enter_slow()) return 0;
        if (rx != NULL)
            sorvel_spi_transfernb(tx, rx, len);
        else
            sorvel_spi_writenb(tx, len);
        return 1;
    }
    /* With the GIL released, other threads may run Python code, so neither buffer may be one that
       they can free or resize. The callers see to that with a private copy or by holding the
       buffer view. */
    if (!long_begin(1)) return 0;
    Py_BEGIN_ALLOW_THREADS;
    if (rx != NULL)
        sorvel_spi_transfernb(tx, rx, len);
    else
        sorvel_spi_writenb(tx, len);
    Py_END_ALLOW_THREADS;
    long_end();
    return 1;
}

static PyObject* py_spi_transfernb(PyObject* self, PyObject* arg) {
    (void)self;
    Py_buffer view;
    if (!get_bytes(arg, &view, 0xFFFFFFFFLL, "data")) return NULL;
    /* The result is allocated uninitialised at its final length and filled by the transfer, so the
       received bytes are not copied again. Writing into a bytes object is allowed here because no
       other code has a reference to it yet. */
    PyObject* out = PyBytes_FromStringAndSize(NULL, view.len);
    char* tx = NULL;
    if (out != NULL && view.len > 0) {
        /* The caller's buffer may change while the GIL is released: send a copy. */
        tx = PyMem_Malloc((size_t)view.len);
        /* On failure `out` is cleared too, so the single test after the release of the view covers
           both allocations, and the view is released on every path. */
        if (tx == NULL) {
            Py_CLEAR(out);
            PyErr_NoMemory();
        } else {
            memcpy(tx, view.buf, (size_t)view.len);
        }
    }
    PyBuffer_Release(&view);
    if (out == NULL) return NULL;
    /* The length is taken from `out`, as the view has been released by now. If the library is not
       initialised, clearing `out` turns the result into NULL with the exception already set. */
    if (!spi_run(tx, PyBytes_AS_STRING(out), (uint32_t)PyBytes_GET_SIZE(out))) Py_CLEAR(out);
    PyMem_Free(tx);
    return out;
}

static PyObject* py_spi_transfern(PyObject* self, PyObject* arg) {
    (void)self;
    Py_buffer view;
    /* A read-only object such as bytes raises BufferError here, which is replaced by a TypeError
       that names what is wanted. An object with no buffer at all already raises TypeError, and
       that one is kept. */
    if (PyObject_GetBuffer(arg, &view, PyBUF_WRITABLE) != 0) {
        if (PyErr_ExceptionMatches(PyExc_BufferError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError,
                         "buf must be a writable bytes-like object (a bytearray), not %.100s",
                         Py_TYPE(arg)->tp_name);
        }
        return NULL;
    }
#if PY_SSIZE_T_MAX > 0xFFFFFFFF
    /* Only a 64-bit process has buffers the library's 32-bit length cannot give. */
    if (view.len > 0xFFFFFFFFLL) {
        PyBuffer_Release(&view);
        PyErr_SetString(PyExc_ValueError, "buf must be at most 4294967295 bytes");
        return NULL;
    }
#endif
    /* The exported buffer cannot be resized while we hold the view. */
    int ok = spi_run(view.buf, view.buf, (uint32_t)view.len);
    /* Released only after the transfer, on success and failure alike. Until then the same memory
       is both source and destination, so other threads must not touch the buffer while the call
       runs. */
    PyBuffer_Release(&view);
    if (!ok) return NULL;
    Py_RETURN_NONE;
}

static PyObject* py_spi_writenb(PyObject* self, PyObject* arg) {
    (void)self;
    Py_buffer view;
    if (!get_bytes(arg, &view, 0xFFFFFFFFLL, "data")) return NULL;
    char* tx = NULL;
    if (view.len > 0) {
        /* A private copy, for the same reason as in py_spi_transfernb(): the caller's buffer may
           change once the GIL is released. For empty data `tx` stays NULL, which PyMem_Free()
           accepts. */
        tx = PyMem_Malloc((size_t)view.len);
        if (tx == NULL) {
            PyBuffer_Release(&view);
            return PyErr_NoMemory();
        }
        memcpy(tx, view.buf, (size_t)view.len);
    }
    uint32_t len = (uint32_t)view.len;
    PyBuffer_Release(&view);
    /* The NULL receive buffer selects the write-only transfer inside spi_run(). */
    int ok = spi_run(tx, NULL, len);
    PyMem_Free(tx);
    if (!ok) return NULL;
    Py_RETURN_NONE;
}

/* ---- I2C --------------------------------------------------------------------------------------- */

NOARG_CLAIM(i2c_begin)
NOARG_VOID(i2c_end)
RANGE_VOID(i2c_setSlaveAddress, uint8_t, 0, 127, "addr")
RANGE_VOID(i2c_setClockDivider, uint16_t, 0, 65535, "divider")
RANGE_VOID(i2c_set_baudrate, uint32_t, 1, 0xFFFFFFFFLL, "baudrate")

/* Raises I2CError for a reason code other than OK; returns 0 then. */
static int check_reason(uint8_t reason) {
    /* Called after the transfer with the GIL held and the library given back by long_end(),
       because creating an exception may run Python code. */
    if (reason == SORVEL_I2C_REASON_OK) return 1;
    const char* what = reason == SORVEL_I2C_REASON_ERROR_NACK   ? "I2C transfer failed: no acknowledge"
                       : reason == SORVEL_I2C_REASON_ERROR_CLKT ? "I2C transfer failed: clock-stretch timeout"
                       : reason == SORVEL_I2C_REASON_ERROR_DATA
                           ? "I2C transfer failed: not all bytes were moved"
                           : "I2C transfer failed";
    /* The exception is built by hand and not with PyErr_SetString() so that the numeric code can
       be attached as `reason`. A script can then tell a missing acknowledge from a timeout without
       comparing texts. */
    PyObject* exc = PyObject_CallFunction(I2CError, "s", what);
    if (exc == NULL) return 0;
    PyObject* r = PyLong_FromLong(reason);
    if (r == NULL || PyObject_SetAttrString(exc, "reason", r) != 0) {
        Py_XDECREF(r);
        Py_DECREF(exc);
        return 0;
    }
    Py_DECREF(r);
    /* PyErr_SetObject() takes its own reference, so the local one is dropped afterwards. I2CError
       derives from OSError, so a handler for OSError catches it as well. */
    PyErr_SetObject(I2CError, exc);
    Py_DECREF(exc);
    return 0;
}

static PyObject* py_i2c_write(PyObject* self, PyObject* arg) {
    (void)self;
    Py_buffer view;
    if (!get_bytes(arg, &view, MAX_I2C_LEN, "data")) return NULL;
    /* At least one byte is allocated, so NULL can only mean that memory ran out, also for an empty
       write. Empty data is valid here and sends the address with no data bytes. */
    char* tx = PyMem_Malloc(view.len > 0 ? (size_t)view.len : 1);
    if (tx == NULL) {
        PyBuffer_Release(&view);
        return PyErr_NoMemory();
    }
    memcpy(tx, view.buf, (size_t)view.len);
    uint32_t len = (uint32_t)view.len;
    PyBuffer_Release(&view);
    uint8_t reason = 0;
    /* The copy is freed on this path too; the lock is not held when long_begin() fails, so there
       is no long_end(). */
    if (!long_begin(1)) {
        PyMem_Free(tx);
        return NULL;
    }
    Py_BEGIN_ALLOW_THREADS;
    reason = sorvel_i2c_write(tx, len);
    Py_END_ALLOW_THREADS;
    long_end();
    /* PyMem_Free() may be called only with the GIL held, so it has to come after
       Py_END_ALLOW_THREADS. The copy is freed before the reason is looked at, which covers success
       and failure with one call. */
    PyMem_Free(tx);
    if (!check_reason(reason)) return NULL;
    Py_RETURN_NONE;
}

/* The three reads: kind 0 read, 1 register read (cmd = one byte), 2 write-read (cmd = 1-16 bytes). */
static PyObject* i2c_read_common(int kind, char* cmd, uint32_t cmd_len, long long n) {
    /* Uninitialised until the transfer fills it, so it must not reach Python after a failure: both
       error paths below drop it, and a partly received answer is discarded with it. */
    PyObject* out = PyBytes_FromStringAndSize(NULL, (Py_ssize_t)n);
    if (out == NULL) return NULL;
    if (!long_begin(1)) {
        Py_DECREF(out);
        return NULL;
    }
    char* buf = PyBytes_AS_STRING(out);
    uint8_t reason = 0;
    Py_BEGIN_ALLOW_THREADS;
    /* `cmd` points into the stack frame of the calling function, which stays alive because this
       call returns only after the transfer. For kind 0 it is NULL and not used, and for kind 1 its
       length is taken to be one byte. */
    if (kind == 0)
        reason = sorvel_i2c_read(buf, (uint32_t)n);
    else if (kind == 1)
        reason = sorvel_i2c_read_register_rs(cmd, buf, (uint32_t)n);
    else
        reason = sorvel_i2c_write_read_rs(cmd, cmd_len, buf, (uint32_t)n);
    Py_END_ALLOW_THREADS;
    long_end();
    if (!check_reason(reason)) {
        Py_DECREF(out);
        return NULL;
    }
    return out;
}

static PyObject* py_i2c_read(PyObject* self, PyObject* arg) {
    (void)self;
    long long n;
    /* The limit keeps the length within the controller's 16-bit field: 65535 is the longest single
       read, and 65536 is refused, not split. */
    if (!get_int(arg, 0, MAX_I2C_LEN, "length", &n)) return NULL;
    return i2c_read_common(0, NULL, 0, n);
}

static PyObject* py_i2c_read_register_rs(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    (void)self;
    long long reg, n;
    NARGS("i2c_read_register_rs", 2);
    if (!get_int(args[0], 0, 255, "regaddr", &reg) || !get_int(args[1], 0, MAX_I2C_LEN, "length", &n))
        return NULL;
    /* The register address is one byte, hence the range 0 to 255 above. A device with a 2-byte
       memory address needs i2c_write_read_rs() with both bytes in `cmds`. */
    char cmd = (char)(unsigned char)reg;
    return i2c_read_common(1, &cmd, 1, n);
}

static PyObject* py_i2c_write_read_rs(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    (void)self;
    long long n;
    Py_buffer view;
    NARGS("i2c_write_read_rs", 2);
    /* The length is checked first on purpose: if it is wrong, no view has been taken yet and the
       plain return leaks nothing. */
    if (!get_int(args[1], 0, MAX_I2C_LEN, "length", &n) || !get_bytes(args[0], &view, 16, "cmds"))
        return NULL;
    /* get_bytes() checks only the upper limit, so the empty case is refused here. Its view is held
       by now and has to be released before the error return. */
    if (view.len == 0) {
        PyBuffer_Release(&view);
        PyErr_SetString(PyExc_ValueError, "cmds must be 1-16 bytes, not 0");
        return NULL;
    }
    char cmd[16];
    /* 16 bytes at most, guaranteed by the limit given to get_bytes(), so the copy fits. Once it is
       made the view can go, and the caller's buffer plays no part while the GIL is released. */
    memcpy(cmd, view.buf, (size_t)view.len);
    uint32_t cmd_len = (uint32_t)view.len;
    PyBuffer_Release(&view);
    return i2c_read_common(2, cmd, cmd_len, n);
}

/* ---- PWM --------------------------------------------------------------------------------------- */

static PyObject* py_pwm_set_clock(PyObject* self, PyObject* arg) {
    (void)self;
    if (!need_full("pwm_set_clock")) return NULL;
    long long divisor;
    /* The divisor has a 12-bit field, which gives the limit of 4095, and 0 is refused as it
       divides nothing. With a 19.2 MHz oscillator, 16 gives a PWM clock of 1.2 MHz. */
    if (!get_int(arg, 1, 4095, "divisor", &divisor)) return NULL;
    /* Setting the clock takes about 110 ms, so it runs as a long call. Other Python threads go on
       meanwhile, but their calls into the library wait. */
    if (!long_begin(1)) return NULL;
    Py_BEGIN_ALLOW_THREADS;
    sorvel_pwm_set_clock((uint32_t)divisor);
    Py_END_ALLOW_THREADS;
    long_end();
    Py_RETURN_NONE;
}

static PyObject* py_pwm_set_mode(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    (void)self;
    if (!need_full("pwm_set_mode")) return NULL;
    long long channel;
    uint8_t markspace, enabled;
    NARGS("pwm_set_mode", 3);
    /* `channel` must be 0 or 1, while the two flags go by truth value. Both flags are set on each
       call, so switching a channel off means passing its mark-space setting again. */
    if (!get_int(args[0], 0, 1, "channel", &channel) || !get_bool(args[1], &markspace) ||
        !get_bool(args[2], &enabled))
        return NULL;
    ENTER();
    sorvel_pwm_set_mode((uint8_t)channel, markspace, enabled);
    Py_RETURN_NONE;
}

static PyObject* py_pwm_set_range(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    (void)self;
    if (!need_full("pwm_set_range")) return NULL;
    long long channel, range;
    NARGS("pwm_set_range", 2);
    /* The range is the length of one period in PWM clock ticks: at 1.2 MHz, 1024 ticks last about
       853 microseconds. */
    if (!get_int(args[0], 0, 1, "channel", &channel) || !get_int(args[1], 0, 0xFFFFFFFFLL, "range", &range))
        return NULL;
    ENTER();
    sorvel_pwm_set_range((uint8_t)channel, (uint32_t)range);
    Py_RETURN_NONE;
}

static PyObject* py_pwm_set_data(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    (void)self;
    if (!need_full("pwm_set_data")) return NULL;
    long long channel, data;
    NARGS("pwm_set_data", 2);
    /* The data is counted in the same ticks as the range: with range 1024, data 512 is half
       brightness for an LED in mark-space mode. It is checked only against 32 bits, not against
       the range set earlier. */
    if (!get_int(args[0], 0, 1, "channel", &channel) || !get_int(args[1], 0, 0xFFFFFFFFLL, "data", &data))
        return NULL;
    ENTER();
    sorvel_pwm_set_data((uint8_t)channel, (uint32_t)data);
    Py_RETURN_NONE;
}

/* ---- the module -------------------------------------------------------------------------------- */

#define FN_O(name, doc) \
    { #name, (PyCFunction)py_##name, METH_O, doc }
/* With METH_NOARGS and METH_O the interpreter itself checks the number of arguments, so these
   functions have no NARGS() line. */
#define FN_N(name, doc) \
    { #name, (PyCFunction)py_##name, METH_NOARGS, doc }
/* A METH_FASTCALL function takes three parameters and so does not match PyCFunction. The step
   through a pointer to void(void) keeps compilers from warning about the cast; the interpreter
   calls it with the right signature because of the flag. */
#define FN_F(name, doc) \
    { #name, (PyCFunction)(void (*)(void))py_##name, METH_FASTCALL, doc }

/* The flag in each row decides how the interpreter calls the function, so it must match the C
   signature: a wrong one compiles because of the casts and fails when called. The row of NULLs at
   the end marks the end of the table and must stay last. */
static PyMethodDef methods[] = {
    {"init", py_init, METH_NOARGS, init_doc},
    {"init_gpio", py_init_gpio, METH_NOARGS, init_gpio_doc},
    {"gpio_only", py_gpio_only, METH_NOARGS, gpio_only_doc},
    {"events_open", py_events_open, METH_VARARGS, events_open_doc},
    {"events_read", py_events_read, METH_VARARGS, events_read_doc},
    {"events_fd", py_events_fd, METH_O,
     "events_fd(request) -> int: the pollable descriptor (sorvel_events_fd)."},
    {"events_chip", py_events_chip, METH_O,
     "events_chip(request) -> str: the chip's path (sorvel_events_chip)."},
    {"events_lost", py_events_lost, METH_O, "events_lost(request) -> int: events dropped so far."},
    {"events_close", py_events_close, METH_O, "events_close(request): gives the pins back; again: nothing."},
    {"gpio_line_info", py_gpio_line_info, METH_O,
     "gpio_line_info(pin) -> str or None: the consumer holding the line (\"\" unnamed), None if free;\n"
     "OSError without the kernel's chip (sorvel_gpio_line_info)."},
    {"close", py_close, METH_NOARGS, close_doc},
    {"initialised", py_initialised, METH_NOARGS, initialised_doc},
    {"set_debug", py_set_debug, METH_O, set_debug_doc},
    {"board_revision", py_board_revision, METH_NOARGS, board_revision_doc},
    {"board", py_board, METH_NOARGS, board_doc},
    FN_N(gpio_count, "gpio_count() -> int: GPIOs of the board (54, or 58 on the Pi 4; sorvel_gpio_count)."),
    FN_N(core_clock_hz,
         "core_clock_hz() -> int: the core clock SPI0 and BSC1 divide (sorvel_core_clock_hz)."),
    FN_N(oscillator_hz,
         "oscillator_hz() -> int: the oscillator the PWM clock divides (sorvel_oscillator_hz)."),
    FN_O(gpio_get_pud,
         "gpio_get_pud(pin) -> int: the pin's pull where the SoC can tell (Pi 4), else GPIO_PUD_UNKNOWN."),
    FN_O(spi_set_speed_hz,
         "spi_set_speed_hz(hz) -> int: the even divider nearest below hz; returns the SPI clock."),
    {"simulated", py_simulated, METH_NOARGS, simulated_doc},
    {"version", py_version, METH_NOARGS, version_doc},
    FN_F(peri_read, "peri_read(block, word) -> int: sorvel_peri_read of word `word` of `block` (BLOCK_*)."),
    FN_F(peri_read_nb, "peri_read_nb(block, word) -> int: one load."),
    FN_F(peri_write, "peri_write(block, word, value): sorvel_peri_write (two stores)."),
    FN_F(peri_write_nb, "peri_write_nb(block, word, value): one store."),
    FN_F(peri_set_bits, "peri_set_bits(block, word, value, mask): read-modify-write of the bits in mask."),
    FN_F(gpio_fsel, "gpio_fsel(pin, mode): gives pin the function mode (GPIO_FSEL_*)."),
    FN_O(gpio_get_fsel, "gpio_get_fsel(pin) -> int: the pin's function-select field (GPIO_FSEL_*)."),
    FN_O(
        gpio_lev_bank,
        "gpio_lev_bank(bank) -> int: the levels of bank 0 (GPIO 0-31) or 1 (GPIO 32-53, 32-57 on the Pi 4)."),
    FN_O(gpio_set, "gpio_set(pin): drives pin high."),
    FN_O(gpio_clr, "gpio_clr(pin): drives pin low."),
    FN_O(gpio_set_multi, "gpio_set_multi(mask): drives high every bank-0 pin in mask."),
    FN_O(gpio_clr_multi, "gpio_clr_multi(mask): drives low every bank-0 pin in mask."),
    FN_O(gpio_lev, "gpio_lev(pin) -> int: the pin's level, 1 or 0."),
    FN_O(gpio_eds, "gpio_eds(pin) -> int: the pin's event flag, 1 or 0."),
    FN_O(gpio_set_eds, "gpio_set_eds(pin): clears the pin's event flag."),
    FN_F(gpio_write, "gpio_write(pin, on): gpio_set(pin) if on else gpio_clr(pin)."),
    FN_F(gpio_write_multi, "gpio_write_multi(mask, on)."),
    FN_F(gpio_write_mask, "gpio_write_mask(value, mask): drives the bank-0 pins in mask to value's bits."),
    FN_O(gpio_ren, "gpio_ren(pin): enables rising-edge detection."),
    FN_O(gpio_clr_ren, "gpio_clr_ren(pin)."),
    FN_O(gpio_fen, "gpio_fen(pin): enables falling-edge detection."),
    FN_O(gpio_clr_fen, "gpio_clr_fen(pin)."),
    FN_O(gpio_hen, "gpio_hen(pin): enables high-level detection."),
    FN_O(gpio_clr_hen, "gpio_clr_hen(pin)."),
    FN_O(gpio_len, "gpio_len(pin): enables low-level detection."),
    FN_O(gpio_clr_len, "gpio_clr_len(pin)."),
    FN_O(gpio_aren, "gpio_aren(pin): enables asynchronous rising-edge detection."),
    FN_O(gpio_clr_aren, "gpio_clr_aren(pin)."),
    FN_O(gpio_afen, "gpio_afen(pin): enables asynchronous falling-edge detection."),
    FN_O(gpio_clr_afen, "gpio_clr_afen(pin)."),
    FN_O(gpio_pud, "gpio_pud(pud): writes the pull-control register (GPIO_PUD_*)."),
    FN_F(gpio_pudclk, "gpio_pudclk(pin, on): writes the pin's pull-clock bit."),
    FN_F(gpio_set_pud,
         "gpio_set_pud(pin, pud): the full pull sequence (at least 20 us; the GIL is released)."),
    FN_O(gpio_pad, "gpio_pad(group) -> int: pad-control register of group 0-2."),
    FN_F(gpio_set_pad, "gpio_set_pad(group, control): writes control (24 bits) with the write-enable code."),
    FN_O(delay, "delay(millis): sleeps (the GIL is released)."),
    FN_N(st_read, "st_read() -> int: the 64-bit system timer, microseconds."),
    FN_F(st_delay, "st_delay(offset_micros, micros): busy-waits until the timer reaches offset + micros."),
    FN_O(delayMicroseconds,
         "delayMicroseconds(micros): waits micros microseconds (a sleep, then a busy-wait on the timer)."),
    FN_N(spi_begin,
         "spi_begin(): claims SPI0 (OSError EBUSY if a kernel driver or another process has it), hands GPIO "
         "7-11 to it and resets it."),
    FN_N(spi_end, "spi_end(): returns GPIO 7-11 to input."),
    FN_O(spi_setBitOrder, "spi_setBitOrder(order): accepted and ignored (the hardware sends MSB first)."),
    FN_O(spi_setClockDivider,
         "spi_setClockDivider(divider): SPI clock = core_clock_hz() / divider (0: 65536)."),
    FN_O(spi_setDataMode, "spi_setDataMode(mode): SPI_MODE0..3."),
    FN_O(spi_chipSelect, "spi_chipSelect(cs): the chip select (0-2) transfers drive."),
    FN_F(spi_setChipSelectPolarity, "spi_setChipSelectPolarity(cs, active): active level 0 or 1 of cs."),
    FN_O(spi_transfer, "spi_transfer(byte) -> int: sends byte, returns the byte received."),
    FN_O(spi_transfernb, "spi_transfernb(data) -> bytes: sends data, returns the bytes received."),
    FN_O(spi_transfern,
         "spi_transfern(buf): sends a writable buffer, replacing each byte by the one received."),
    FN_O(spi_writenb, "spi_writenb(data): sends data, drops what is received."),
    FN_N(i2c_begin,
         "i2c_begin(): claims BSC1 (OSError EBUSY if a kernel driver or another process has it) and hands "
         "GPIO 2 and 3 to it."),
    FN_N(i2c_end, "i2c_end(): returns GPIO 2 and 3 to input."),
    FN_O(i2c_setSlaveAddress, "i2c_setSlaveAddress(addr): the 7-bit slave address."),
    FN_O(i2c_setClockDivider, "i2c_setClockDivider(divider): bus clock = core_clock_hz() / divider."),
    FN_O(i2c_set_baudrate, "i2c_set_baudrate(baudrate): bus clock of about baudrate bit/s."),
    FN_O(i2c_write, "i2c_write(data): writes 0-65535 bytes; I2CError on failure."),
    FN_O(i2c_read, "i2c_read(length) -> bytes: reads length bytes; I2CError on failure."),
    FN_F(i2c_read_register_rs,
         "i2c_read_register_rs(regaddr, length) -> bytes: register address, repeated start, read."),
    FN_F(i2c_write_read_rs,
         "i2c_write_read_rs(cmds, length) -> bytes: 1-16 command bytes, repeated start, read."),
    FN_O(pwm_set_clock,
         "pwm_set_clock(divisor): PWM clock = oscillator_hz() / divisor (1-4095); takes 110 ms."),
    FN_F(pwm_set_mode, "pwm_set_mode(channel, markspace, enabled)."),
    FN_F(pwm_set_range, "pwm_set_range(channel, range)."),
    FN_F(pwm_set_data, "pwm_set_data(channel, data)."),
    {NULL, NULL, 0, NULL}};

/* The -1 says that the module keeps its state in C globals, as it does in `initialised`,
   `lib_lock` and the exception pointers, so it does not support separate copies in
   sub-interpreters. */
static struct PyModuleDef module = {PyModuleDef_HEAD_INIT,
                                    "sorvel._sorvel",
                                    "The sorvel library compiled into a CPython extension.",
                                    -1,
                                    methods,
                                    NULL,
                                    NULL,
                                    NULL,
                                    NULL};

static int add_int(PyObject* m, const char* name, long long v) {
    /* PyModule_AddObject() takes over the new integer when it succeeds. If the integer could not
       be created, it receives NULL and reports failure, so no separate test is needed. */
    return PyModule_AddObject(m, name, PyLong_FromLongLong(v)) == 0 ? 0 : -1;
}

struct constant {
    const char* name;
    /* long long, so that unsigned 32-bit addresses and masks keep their value on a 32-bit system,
       where long could not hold those with the top bit set. */
    long long value;
};

PyMODINIT_FUNC PyInit__sorvel(void) {
    /* Values come from the library's header, so Python and C cannot drift apart. The exception is
       BLOCK_*, whose numbers belong to this module and must agree with block_base(). PIN() uses
       the name both as text and as value, which rules out a mismatch between the two. */
    static const struct constant constants[] = {
        {"GPIO_FSEL_INPT", SORVEL_GPIO_FSEL_INPT},
        {"GPIO_FSEL_OUTP", SORVEL_GPIO_FSEL_OUTP},
        {"GPIO_FSEL_ALT0", SORVEL_GPIO_FSEL_ALT0},
        {"GPIO_FSEL_ALT1", SORVEL_GPIO_FSEL_ALT1},
        {"GPIO_FSEL_ALT2", SORVEL_GPIO_FSEL_ALT2},
        {"GPIO_FSEL_ALT3", SORVEL_GPIO_FSEL_ALT3},
        {"GPIO_FSEL_ALT4", SORVEL_GPIO_FSEL_ALT4},
        {"GPIO_FSEL_ALT5", SORVEL_GPIO_FSEL_ALT5},
        {"GPIO_FSEL_MASK", SORVEL_GPIO_FSEL_MASK},
        {"GPIO_PUD_OFF", SORVEL_GPIO_PUD_OFF},
        {"GPIO_PUD_DOWN", SORVEL_GPIO_PUD_DOWN},
        {"GPIO_PUD_UP", SORVEL_GPIO_PUD_UP},
        {"SPI_BIT_ORDER_LSBFIRST", SORVEL_SPI_BIT_ORDER_LSBFIRST},
        {"SPI_BIT_ORDER_MSBFIRST", SORVEL_SPI_BIT_ORDER_MSBFIRST},
        {"SPI_MODE0", SORVEL_SPI_MODE0},
        {"SPI_MODE1", SORVEL_SPI_MODE1},
        {"SPI_MODE2", SORVEL_SPI_MODE2},
        {"SPI_MODE3", SORVEL_SPI_MODE3},
        {"I2C_REASON_OK", SORVEL_I2C_REASON_OK},
        {"I2C_REASON_ERROR_NACK", SORVEL_I2C_REASON_ERROR_NACK},
        {"I2C_REASON_ERROR_CLKT", SORVEL_I2C_REASON_ERROR_CLKT},
        {"I2C_REASON_ERROR_DATA", SORVEL_I2C_REASON_ERROR_DATA},
        {"CORE_CLOCK_HZ", SORVEL_CORE_CLOCK_HZ},
        {"GPIO_PUD_UNKNOWN", SORVEL_GPIO_PUD_UNKNOWN},
        {"SOC_PI1", SORVEL_SOC_PI1},
        {"SOC_PI2", SORVEL_SOC_PI2},
        {"SOC_PI3", SORVEL_SOC_PI3},
        {"SOC_PI4", SORVEL_SOC_PI4},
        {"OSCILLATOR_HZ", SORVEL_OSCILLATOR_HZ},
        {"PAD_GROUP_GPIO_0_27", SORVEL_PAD_GROUP_GPIO_0_27},
        {"PAD_GROUP_GPIO_28_45", SORVEL_PAD_GROUP_GPIO_28_45},
        {"PAD_GROUP_GPIO_46_53", SORVEL_PAD_GROUP_GPIO_46_53},
        {"PAD_DRIVE_2MA", SORVEL_PAD_DRIVE_2MA},
        {"PAD_DRIVE_4MA", SORVEL_PAD_DRIVE_4MA},
        {"PAD_DRIVE_6MA", SORVEL_PAD_DRIVE_6MA},
        {"PAD_DRIVE_8MA", SORVEL_PAD_DRIVE_8MA},
        {"PAD_DRIVE_10MA", SORVEL_PAD_DRIVE_10MA},
        {"PAD_DRIVE_12MA", SORVEL_PAD_DRIVE_12MA},
        {"PAD_DRIVE_14MA", SORVEL_PAD_DRIVE_14MA},
        {"PAD_DRIVE_16MA", SORVEL_PAD_DRIVE_16MA},
        {"PAD_DRIVE_MASK", SORVEL_PAD_DRIVE_MASK},
        {"PAD_HYSTERESIS", SORVEL_PAD_HYSTERESIS},
        {"PAD_SLEW_RATE_UNLIMITED", SORVEL_PAD_SLEW_RATE_UNLIMITED},
        {"PAD_PASSWORD", SORVEL_PAD_PASSWORD},
        {"EDGE_RISING", SORVEL_EDGE_RISING},
        {"EDGE_FALLING", SORVEL_EDGE_FALLING},
        {"EDGE_BOTH", SORVEL_EDGE_BOTH},
        {"PERI_BASE", SORVEL_PERI_BASE},
        {"BLOCK_SIZE", SORVEL_BLOCK_SIZE},
        {"BLOCK_GPIO", 0},
        {"BLOCK_PWM", 1},
        {"BLOCK_CLK", 2},
        {"BLOCK_PADS", 3},
        {"BLOCK_SPI0", 4},
        {"BLOCK_BSC0", 5},
        {"BLOCK_BSC1", 6},
        {"BLOCK_ST", 7},
        {"GPIO_BASE", SORVEL_GPIO_BASE},
        {"PWM_BASE", SORVEL_PWM_BASE},
        {"CLK_BASE", SORVEL_CLK_BASE},
        {"PADS_BASE", SORVEL_PADS_BASE},
        {"SPI0_BASE", SORVEL_SPI0_BASE},
        {"BSC0_BASE", SORVEL_BSC0_BASE},
        {"BSC1_BASE", SORVEL_BSC1_BASE},
        {"ST_BASE", SORVEL_ST_BASE},
#define PIN(n) {#n, n}
        PIN(RPI_GPIO_P1_03),
        PIN(RPI_GPIO_P1_05),
        PIN(RPI_GPIO_P1_07),
        PIN(RPI_GPIO_P1_08),
        PIN(RPI_GPIO_P1_10),
        PIN(RPI_GPIO_P1_11),
        PIN(RPI_GPIO_P1_12),
        PIN(RPI_GPIO_P1_13),
        PIN(RPI_GPIO_P1_15),
        PIN(RPI_GPIO_P1_16),
        PIN(RPI_GPIO_P1_18),
        PIN(RPI_GPIO_P1_19),
        PIN(RPI_GPIO_P1_21),
        PIN(RPI_GPIO_P1_22),
        PIN(RPI_GPIO_P1_23),
        PIN(RPI_GPIO_P1_24),
        PIN(RPI_GPIO_P1_26),
        PIN(RPI_V2_GPIO_P1_03),
        PIN(RPI_V2_GPIO_P1_05),
        PIN(RPI_V2_GPIO_P1_07),
        PIN(RPI_V2_GPIO_P1_08),
        PIN(RPI_V2_GPIO_P1_10),
        PIN(RPI_V2_GPIO_P1_11),
        PIN(RPI_V2_GPIO_P1_12),
        PIN(RPI_V2_GPIO_P1_13),
        PIN(RPI_V2_GPIO_P1_15),
        PIN(RPI_V2_GPIO_P1_16),
        PIN(RPI_V2_GPIO_P1_18),
        PIN(RPI_V2_GPIO_P1_19),
        PIN(RPI_V2_GPIO_P1_21),
        PIN(RPI_V2_GPIO_P1_22),
        PIN(RPI_V2_GPIO_P1_23),
        PIN(RPI_V2_GPIO_P1_24),
        PIN(RPI_V2_GPIO_P1_26),
        PIN(RPI_V2_GPIO_P5_03),
        PIN(RPI_V2_GPIO_P5_04),
        PIN(RPI_V2_GPIO_P5_05),
        PIN(RPI_V2_GPIO_P5_06),
#undef PIN
    };

    /* Created before the module object, because every long call, init() and close() included, goes
       through this lock. */
    lib_lock = PyThread_allocate_lock();
    if (lib_lock == NULL) return PyErr_NoMemory();
    PyObject* m = PyModule_Create(&module);
    if (m == NULL) return NULL;
    /* The names carry the public package, so a traceback shows sorvel.NotInitialisedError and not
       the inner module. The base classes are part of the interface: existing handlers for
       RuntimeError or OSError catch these too. */
    NotInitialisedError = PyErr_NewExceptionWithDoc(
        "sorvel.NotInitialisedError", "A device call before sorvel.init() or after sorvel.close().",
        PyExc_RuntimeError, NULL);
    BoardError = PyErr_NewExceptionWithDoc(
        "sorvel.BoardError", "The machine is neither a first-generation board nor the simulator.",
        PyExc_RuntimeError, NULL);
    I2CError = PyErr_NewExceptionWithDoc(
        "sorvel.I2CError", "An I2C transfer failed; .reason is the I2C_REASON_* code.", PyExc_OSError, NULL);
    /* The creations are checked together here; the test against NULL comes first and stops the
       chain before a NULL could be added. PyModule_AddObjectRef() does not take over the
       reference, so the static pointers stay valid for as long as the process runs. */
    if (NotInitialisedError == NULL || BoardError == NULL || I2CError == NULL ||
        PyModule_AddObjectRef(m, "NotInitialisedError", NotInitialisedError) != 0 ||
        PyModule_AddObjectRef(m, "BoardError", BoardError) != 0 ||
        PyModule_AddObjectRef(m, "I2CError", I2CError) != 0) {
        Py_DECREF(m);
        return NULL;
    }
    for (size_t i = 0; i < sizeof constants / sizeof constants[0]; ++i) {
        /* A failure drops the module and returns NULL with the exception set, so the import fails
           as a whole and a script does not get a module with some constants absent. */
        if (add_int(m, constants[i].name, constants[i].value) != 0) {
            Py_DECREF(m);
            return NULL;
        }
    }
    return m;
}
