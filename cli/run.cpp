// SPDX-License-Identifier: MIT
// Running a parsed request against the library. Every command that needs the board initialises
// the library once, does its work and closes it again; the pins that SPI and I2C borrow get
// their previous functions back at the end.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli.hpp"
#include "sorvel.h"

namespace sorvel_cli {
namespace {

// ---- text and JSON --------------------------------------------------------------------------

std::string hex2(unsigned v) {
    // The longest text is "0xff", four characters and the terminator, so eight bytes are enough.
    // The mask keeps it that way: 0x1a5 prints as 0xa5.
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02x", v & 0xFFU);
    return buf;
}

// Bytes as hex separated by single spaces: {1, 255} gives "0x01 0xff". No bytes give an empty
// string, to which the callers add their own newline.
std::string bytes_text(const std::vector<std::uint8_t>& bytes) {
    std::string s;
    for (const std::uint8_t b : bytes) {
        if (!s.empty()) {
            s += ' ';
        }
        s += hex2(b);
    }
    return s;
}

// One JSON object on one line, keys in the order added.
class Json {
  public:
    // Each key writes the separator before itself, an opening brace for the first one and a comma
    // for later ones, so the value methods never deal with commas. A key must be followed by
    // exactly one value call, because nothing here checks the alternation. The key is copied
    // without escaping.
    Json& key(std::string_view k) {
        text_ += first_ ? "{" : ",";
        first_ = false;
        text_ += '"';
        text_ += k;
        text_ += "\":";
        return *this;
    }
    Json& num(std::uint64_t v) {
        text_ += std::to_string(v);
        return *this;
    }
    // A null pointer becomes the JSON null, so a lookup result that may be missing, such as the
    // one pin_json passes, can be handed over directly. Only the quote and the backslash are
    // escaped; other characters are copied as they are.
    Json& str(const char* s) {
        if (s == nullptr) {
            text_ += "null";
            return *this;
        }
        text_ += '"';
        for (const char* p = s; *p != '\0'; ++p) {
            if (*p == '"' || *p == '\\') {
                text_ += '\\';
            }
            text_ += *p;
        }
        text_ += '"';
        return *this;
    }
    Json& boolean(bool v) {
        text_ += v ? "true" : "false";
        return *this;
    }
    Json& null() {
        text_ += "null";
        return *this;
    }
    // The text goes in as it stands, so it must already be valid JSON. This is how finished arrays
    // from join_objects and the hand-built lists get in.
    Json& raw(const std::string& s) {
        text_ += s;
        return *this;
    }
    template <typename T>
    Json& nums(const std::vector<T>& v) {
        text_ += '[';
        for (std::size_t i = 0; i < v.size(); ++i) {
            // std::to_string has no overload for a byte, so std::uint8_t values are promoted to
            // int and come out as decimal numbers rather than characters: {2, 255} gives [2,255].
            text_ += (i == 0 ? "" : ",") + std::to_string(v[i]);
        }
        text_ += ']';
        return *this;
    }
    // Closes the object without changing text_. If no key was ever added the opening brace is
    // still missing, so it is supplied here and the result is "{}" with its newline.
    std::string done() { return (first_ ? std::string("{") : text_) + "}\n"; }

  private:
    std::string text_;
    bool first_ = true;
};

// Builds a JSON array from the results of Json::done(). Each element must therefore end in a
// newline, since its last character is cut off unseen, and an empty string must not be passed. No
// objects give "[]".
std::string join_objects(const std::vector<std::string>& objects) {
    std::string s = "[";
    for (std::size_t i = 0; i < objects.size(); ++i) {
        s += (i == 0 ? "" : ",") + objects[i].substr(0, objects[i].size() - 1);  // without "\n"
    }
    return s + "]";
}

std::string rstrip(std::string s) {
    while (!s.empty() && s.back() == ' ') {
        s.pop_back();
    }
    return s;
}

// Fills up to the width with spaces and never cuts: a longer text comes back whole and pushes the
// later columns to the right.
std::string pad(std::string s, std::size_t width) {
    if (s.size() < width) {
        s.append(width - s.size(), ' ');
    }
    return s;
}

// ---- the board ------------------------------------------------------------------------------

// The library, initialised for the length of one command: the GPIO block alone (no root where
// /dev/gpiomem is the caller's) for the GPIO commands, every block for the others.
class Board {
  public:
    // A return value of 1 means success. The result is kept because the destructor must close only
    // a library that was opened.
    explicit Board(bool gpio_only) : ok_((gpio_only ? sorvel_init_gpio() : sorvel_init()) == 1) {}
    // A copy would close the library a second time when it is destroyed.
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;
    ~Board() {
        if (ok_) {
            sorvel_close();
        }
    }
    [[nodiscard]] bool ok() const { return ok_; }

  private:
    bool ok_;
};

// The functions of some pins, put back when the command is done.
class PinsBorrowed {
  public:
    // The current functions are read here, so the object has to be made before the controller's
    // begin call switches the pins. saved_[i] belongs to pins_[i], and the destructor relies on
    // this order.
    explicit PinsBorrowed(std::vector<std::uint8_t> pins) : pins_(std::move(pins)) {
        for (const std::uint8_t p : pins_) {
            saved_.push_back(sorvel_gpio_get_fsel(p));
        }
    }
    PinsBorrowed(const PinsBorrowed&) = delete;
    PinsBorrowed& operator=(const PinsBorrowed&) = delete;
    // Runs at every return from the command, error returns included. The Board in run() outlives
    // the command, so the library is still open when these calls are made.
    ~PinsBorrowed() {
        for (std::size_t i = 0; i < pins_.size(); ++i) {
            sorvel_gpio_fsel(pins_[i], saved_[i]);
        }
    }
    // The pins were never taken (their controller's begin was refused): leave them as they are.
    void keep() { pins_.clear(); }

  private:
    std::vector<std::uint8_t> pins_;
    std::vector<std::uint8_t> saved_;
};

struct PinState {
    unsigned gpio;
    std::uint8_t fsel;
    bool level;
};

// The result has one state for each pin given, in the same order, which cmd_pins relies on when it
// walks the header. Pins must be below 64 because there are only two banks.
std::vector<PinState> read_pins(const std::vector<std::uint8_t>& pins) {
    // Both banks are read once before the loop, so all pins of one bank show their levels at the
    // same moment instead of at slightly different times.
    const std::uint32_t banks[2] = {sorvel_gpio_lev_bank(0), sorvel_gpio_lev_bank(1)};
    std::vector<PinState> states;
    states.reserve(pins.size());
    for (const std::uint8_t p : pins) {
        // The bank is p / 32 and the bit is p % 32: GPIO 35 is bit 3 of bank 1.
        states.push_back({p, sorvel_gpio_get_fsel(p), ((banks[p / 32] >> (p % 32)) & 1U) != 0});
    }
    return states;
}

// The column width shared by the headings and the rows of the pin tables; change it here and both
// stay aligned.
constexpr std::size_t kFunctionWidth = 20;

// The number takes four columns and two spaces follow. cmd_get cuts off the first two characters,
// so a change to this layout has to be carried over there.
std::string pin_line(const PinState& s) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%4u  ", s.gpio);
    return std::string(buf) + pad(function_text(s.gpio, s.fsel), kFunctionWidth) +
           (s.level ? "high" : "low") + "\n";
}

// Adds its keys to an object that the caller has started and will finish, so cmd_pins can put the
// header pin and name in front of them.
void pin_json(Json& j, const PinState& s) {
    // A negative result means that the pin is a plain input or output. Such a pin has no
    // peripheral signal, and the signal key gets null.
    const int alt = alt_of_fsel(s.fsel);
    j.key("gpio").num(s.gpio).key("function").str(function_key(s.fsel));
    j.key("signal").str(alt < 0 ? nullptr : alt_signal(s.gpio, static_cast<unsigned>(alt)));
    j.key("level").num(s.level ? 1 : 0);
}

std::vector<std::uint8_t> all_gpios() {
    std::vector<std::uint8_t> v;
    for (unsigned p = 0; p < sorvel_gpio_count(); ++p) {
        v.push_back(static_cast<std::uint8_t>(p));
    }
    return v;
}

// ---- commands -------------------------------------------------------------------------------

int cmd_pins(const Request& r, std::FILE* out) {
    std::string text;
    // The board's own header unless one is named; a board without one (a compute module) shows
    // every GPIO.
    Header header_of_board = r.header;
    const sorvel_board_info* b = sorvel_board();
    // With a header named in the request the board is not asked at all, so that header is shown
    // even on a board that has none. Otherwise board_header both answers the question and fills in
    // header_of_board.
    const bool has_header =
        r.header_given || board_header(b->revision, b->has_revision != 0, header_of_board);
    const Header shown = r.header_given ? r.header : header_of_board;
    // A request for all GPIOs wins over a named header.
    if (r.all || !has_header) {
        const std::vector<PinState> states = read_pins(all_gpios());
        if (r.json) {
            std::vector<std::string> objects;
            for (const PinState& s : states) {
                Json o;
                pin_json(o, s);
                objects.push_back(o.done());
            }
            text = Json().key("gpios").raw(join_objects(objects)).done();
        } else {
            text = "GPIO  " + pad("FUNCTION", kFunctionWidth) + "LEVEL\n";
            for (const PinState& s : states) {
                text += pin_line(s);
            }
        }
    } else {
        const auto header = header_pins(shown);
        std::vector<std::uint8_t> gpios;
        // Power and ground positions carry a negative gpio and are left out here, so the list
        // handed to read_pins holds real GPIOs only.
        for (const HeaderPin& h : header) {
            if (h.gpio >= 0) {
                gpios.push_back(static_cast<std::uint8_t>(h.gpio));
            }
        }
        const std::vector<PinState> states = read_pins(gpios);
        std::vector<std::string> objects;
        if (!r.json) {
            text = " PIN  NAME    " + pad("FUNCTION", kFunctionWidth) + "LEVEL\n";
        }
        // Index into states, which has no entries for the pins without a GPIO. It moves on only
        // for pins that have one; moving it for the others too would give every later pin its
        // neighbour's state.
        std::size_t next = 0;
        for (const HeaderPin& h : header) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "%4u  ", h.pin);
            if (h.gpio < 0) {
                if (r.json) {
                    Json o;
                    // A pin without a GPIO keeps the same keys as the others, with null values, so
                    // a reader of the JSON finds one shape for the whole header.
                    o.key("pin").num(h.pin).key("name").str(h.name).key("gpio").null();
                    o.key("function").null().key("signal").null().key("level").null();
                    objects.push_back(o.done());
                } else {
                    text += std::string(buf) + h.name + "\n";
                }
                continue;
            }
            const PinState& s = states[next++];
            const std::string name = "GPIO" + std::to_string(s.gpio);
            if (r.json) {
                Json o;
                // The pointer from c_str() is used up during the call, since str() copies the
                // characters into the object's text.
                o.key("pin").num(h.pin).key("name").str(name.c_str());
                pin_json(o, s);
                objects.push_back(o.done());
            } else {
                text += std::string(buf) + pad(name, 8) + pad(function_text(s.gpio, s.fsel), kFunctionWidth) +
                        (s.level ? "high" : "low") + "\n";
            }
        }
        if (r.json) {
            text = Json().key("header").str(header_name(shown)).key("pins").raw(join_objects(objects)).done();
        }
    }
    std::fputs(text.c_str(), out);
    return kExitOk;
}

int cmd_get(const Request& r, std::FILE* out) {
    const std::vector<PinState> states = read_pins(r.pins);
    std::string text;
    std::vector<std::string> objects;
    for (const PinState& s : states) {
        if (r.json) {
            Json o;
            pin_json(o, s);
            objects.push_back(o.done());
        } else {
            // The line starts with a number four columns wide; dropping two of them leaves room
            // for two digits after "GPIO". GPIO 4 gives "GPIO 4" and GPIO 17 gives "GPIO17", so
            // the columns stay aligned.
            text += "GPIO" + pin_line(s).substr(2);
        }
    }
    if (r.json) {
        text = Json().key("gpios").raw(join_objects(objects)).done();
    }
    std::fputs(text.c_str(), out);
    return kExitOk;
}

int cmd_set(const Request& r, std::FILE* out) {
    // The words form the outer loop: each word reaches every pin before the next word starts. With
    // the words op and dh on GPIO 17 and 18, both pins become outputs first and then both are
    // driven high. The order of the words is the order of the effects, so "dh op" sets the output
    // level before the pins start to drive.
    for (const SetWord w : r.words) {
        for (const std::uint8_t p : r.pins) {
            switch (w) {
                case SetWord::ip:
                    sorvel_gpio_fsel(p, SORVEL_GPIO_FSEL_INPT);
                    break;
                case SetWord::op:
                    sorvel_gpio_fsel(p, SORVEL_GPIO_FSEL_OUTP);
                    break;
                case SetWord::a0:
                case SetWord::a1:
                case SetWord::a2:
                case SetWord::a3:
                case SetWord::a4:
                case SetWord::a5:
                    // The distance from a0 is the ALT number, a3 giving 3, so a0 to a5 must stay
                    // consecutive and in this order in the enum. fsel_of_alt then gives the
                    // register code for that number.
                    sorvel_gpio_fsel(
                        p, fsel_of_alt(static_cast<unsigned>(w) - static_cast<unsigned>(SetWord::a0)));
                    break;
                case SetWord::pu:
                    sorvel_gpio_set_pud(p, SORVEL_GPIO_PUD_UP);
                    break;
                case SetWord::pd:
                    sorvel_gpio_set_pud(p, SORVEL_GPIO_PUD_DOWN);
                    break;
                case SetWord::pn:
                    sorvel_gpio_set_pud(p, SORVEL_GPIO_PUD_OFF);
                    break;
                case SetWord::dh:
                    sorvel_gpio_set(p);
                    break;
                case SetWord::dl:
                    sorvel_gpio_clr(p);
                    break;
            }
        }
    }
    // Without JSON a successful set prints nothing. The JSON repeats the request; the pins are not
    // read back.
    if (r.json) {
        std::string words = "[";
        for (std::size_t i = 0; i < r.words.size(); ++i) {
            words += std::string(i == 0 ? "" : ",") + "\"" + set_word_name(r.words[i]) + "\"";
        }
        std::fputs(Json().key("gpios").nums(r.pins).key("applied").raw(words + "]").done().c_str(), out);
    }
    return kExitOk;
}

int cmd_funcs(const Request& r, std::FILE* out) {
    // No pins given means the whole range of GPIOs.
    const std::vector<std::uint8_t> pins = r.pins.empty() ? all_gpios() : r.pins;
    std::string text;
    if (r.json) {
        std::vector<std::string> objects;
        for (const std::uint8_t p : pins) {
            std::string alts = "[";
            for (unsigned a = 0; a < 6; ++a) {
                const char* s = alt_signal(p, a);
                // A function without a signal is a bare null, not a quoted word, so the quotes are
                // added only around a real name.
                alts +=
                    (a == 0 ? "" : ",") + (s == nullptr ? std::string("null") : "\"" + std::string(s) + "\"");
            }
            objects.push_back(Json().key("gpio").num(p).key("alt").raw(alts + "]").done());
        }
        text = Json().key("gpios").raw(join_objects(objects)).done();
    } else {
        std::size_t width[6] = {};
        for (unsigned a = 0; a < 6; ++a) {
            // The heading "ALT0" has four characters, so no column may be narrower. The loop below
            // widens it to the longest signal name among the pins that are really shown.
            width[a] = 4;
            for (const std::uint8_t p : pins) {
                const char* s = alt_signal(p, a);
                width[a] = std::max(width[a], std::string_view(s == nullptr ? "-" : s).size());
            }
        }
        std::string line = "GPIO";
        for (unsigned a = 0; a < 6; ++a) {
            line += "  " + pad("ALT" + std::to_string(a), width[a]);
        }
        // The last column is padded like the others, and rstrip takes those trailing spaces off
        // again.
        text = rstrip(line) + "\n";
        for (const std::uint8_t p : pins) {
            char buf[8];
            // Four columns, the width of the "GPIO" heading above it.
            std::snprintf(buf, sizeof buf, "%4u", p);
            line = buf;
            for (unsigned a = 0; a < 6; ++a) {
                const char* s = alt_signal(p, a);
                line += "  " + pad(s == nullptr ? "-" : s, width[a]);
            }
            text += rstrip(line) + "\n";
        }
    }
    std::fputs(text.c_str(), out);
    return kExitOk;
}

constexpr unsigned kWaitPollMs = 1;  // the poll interval of `wait`

// One edge of `wait`, from the kernel or the poll.
void print_wait_edge(const Request& r, std::FILE* out, std::uint64_t time_us, const std::uint64_t* stamp_ns,
                     unsigned pin, bool rising) {
    const char* edge = rising ? "rising" : "falling";
    if (r.json) {
        Json o;
        o.key("time_us").num(time_us);
        // Only the kernel's events carry a nanosecond stamp. The poll passes null and the key is
        // left out.
        if (stamp_ns != nullptr) {
            o.key("timestamp_ns").num(*stamp_ns);
        }
        o.key("gpio").num(pin).key("edge").str(edge).key("level").num(rising ? 1 : 0);
        std::fputs(o.done().c_str(), out);
    } else {
        std::fprintf(out, "%14" PRIu64 " us  GPIO%2u  %s\n", time_us, pin, edge);
    }
    // Each edge is flushed at once, so a program reading through a pipe sees it when it happens
    // and not when the buffer fills.
    std::fflush(out);
}

std::uint8_t edge_bits(Edge e) {
    return e == Edge::rising    ? SORVEL_EDGE_RISING
           : e == Edge::falling ? SORVEL_EDGE_FALLING
                                : SORVEL_EDGE_BOTH;
}

std::uint64_t clock_ns(clockid_t id) {
    timespec t{};
    clock_gettime(id, &t);
    // The seconds are widened to 64 bits before the multiplication, since nanoseconds pass the
    // 32-bit range after about 4.3 seconds.
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000000U + static_cast<std::uint64_t>(t.tv_nsec);
}

// Turns the request into the library's configuration, for both wait and monitor. A null result
// means failure; the callers then print the text left in reason. On success the caller owns the
// handle and has to close it.
sorvel_events* open_events(const Request& r, const char* consumer, char* reason, std::size_t size) {
    const sorvel_events_config c = {
        edge_bits(r.edge), r.bias,
        static_cast<std::uint8_t>(r.realtime ? SORVEL_EVENT_CLOCK_REALTIME : SORVEL_EVENT_CLOCK_MONOTONIC),
        r.debounce_us, consumer};
    return sorvel_events_open(r.pins.data(), static_cast<unsigned>(r.pins.size()), &c, reason, size);
}

// SIGINT and SIGTERM end `monitor` (and a `wait` on the kernel's events) cleanly: the pins go back.
volatile std::sig_atomic_t g_interrupted = 0;
// Sets a flag and nothing more, since very little may be done inside a signal handler. The loops
// look at the flag once their blocking read has returned.
extern "C" void on_interrupt(int /*sig*/) { g_interrupted = 1; }

void catch_interrupts() {
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;  // no SA_RESTART: the wait for an event ends with EINTR
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

// `wait` on the kernel's events: every edge with the kernel's stamp, none lost to a poll interval.
int wait_kernel(const Request& r, sorvel_events* ev, std::FILE* out, std::FILE* err) {
    // The limit is measured on the same clock that was asked for as the stamp of the events.
    const clockid_t clock = r.realtime ? CLOCK_REALTIME : CLOCK_MONOTONIC;
    const std::uint64_t start = clock_ns(clock);
    std::uint32_t seen = 0;
    int status = kExitOk;
    for (;;) {
        int timeout_ms = -1;
        // Without a timeout the value stays at -1 and the read is left without a time limit.
        if (r.timeout_us) {
            const std::uint64_t elapsed = clock_ns(clock) - start;
            const std::uint64_t limit = *r.timeout_us * 1000U;
            if (elapsed >= limit) {
                // Running out of time is a failure only if a number of edges was asked for. With a
                // count of 0 the timeout is simply the length of the watch, and the command ends
                // well.
                if (r.count != 0) {
                    std::fprintf(err, "sorvel: wait: timeout after %" PRIu64 " us, %u of %u edges seen\n",
                                 elapsed / 1000U, static_cast<unsigned>(seen),
                                 static_cast<unsigned>(r.count));
                    status = kExitDevice;
                }
                break;
            }
            // The rest is rounded up to whole milliseconds: 1500000 ns left gives 2 ms. Rounding
            // down would turn a rest below one millisecond into 0, and the read would stop waiting
            // before the time is up.
            timeout_ms =
                static_cast<int>(std::min<std::uint64_t>((limit - elapsed + 999999U) / 1000000U, 1000000U));
        }
        sorvel_event e[16];
        const int n = sorvel_events_read(ev, e, 16, timeout_ms);
        if (n == 0 && r.timeout_us) {
            // The whole rest of the time passed without an edge.
            if (r.count != 0) {
                const std::uint64_t elapsed =
                    std::max<std::uint64_t>(clock_ns(clock) - start, *r.timeout_us * 1000U);
                std::fprintf(err, "sorvel: wait: timeout after %" PRIu64 " us, %u of %u edges seen\n",
                             elapsed / 1000U, static_cast<unsigned>(seen), static_cast<unsigned>(r.count));
                status = kExitDevice;
            }
            break;
        }
        if (n < 0) {
            // A signal other than SIGINT or SIGTERM can also end the read early; then the wait
            // goes on, with the remaining time worked out afresh at the top of the loop.
            if (errno == EINTR && g_interrupted == 0) {
                continue;
            }
            // EINTR at this point means that the user interrupted the command. That is a normal
            // end, so the status remains kExitOk.
            if (errno != EINTR) {
                std::fprintf(err, "sorvel: wait: reading the events: %s\n", std::strerror(errno));
                status = kExitDevice;
            }
            break;
        }
        bool done = false;
        for (int i = 0; i < n && !done; ++i) {
            const std::uint64_t ns = e[i].timestamp_ns;
            print_wait_edge(r, out, ns / 1000U, &ns, e[i].pin, e[i].edge == SORVEL_EDGE_RISING);
            // seen is counted only when a count was asked for. Reaching it ends the loop over the
            // batch too: with a count of 3 and five events read, the last two are not printed.
            done = r.count != 0 && ++seen == r.count;
        }
        if (done) {
            break;
        }
    }
    // All ways out of the loop lead here, so the handle taken over from cmd_wait is closed exactly
    // once.
    sorvel_events_close(ev);
    return status;
}

int wait_poll(const Request& r, std::FILE* out, std::FILE* err);

int cmd_wait(const Request& r, std::FILE* out, std::FILE* err) {
    // The kernel's events come first unless the request asks for polling. If they cannot be
    // opened, the reason is printed and the command carries on with the poll instead of failing.
    if (!r.poll) {
        char reason[200];
        sorvel_events* ev = open_events(r, "sorvel wait", reason, sizeof reason);
        if (ev != nullptr) {
            // The handlers are installed on this path only. wait_poll never looks at
            // g_interrupted, so a handler that merely sets the flag would make Ctrl-C useless
            // there; without it the signal ends the process.
            catch_interrupts();
            return wait_kernel(r, ev, out, err);
        }
        std::fprintf(err,
                     "sorvel: wait: %s; polling the levels every %u ms instead (shorter pulses are lost)\n",
                     reason, kWaitPollMs);
    }
    // The poll counts the system timer where root may map it; otherwise (the GPIO block alone from
    // /dev/gpiomem) the host's monotonic clock.
    if (sorvel_st == static_cast<volatile std::uint32_t*>(MAP_FAILED) && geteuid() == 0) {
        sorvel_close();
        if (sorvel_init() != 1 && sorvel_init_gpio() != 1) {
            return kExitDevice;  // the init has said why
        }
    }
    return wait_poll(r, out, err);
}

// `monitor`: every edge with its stamp, until interrupted or --count, as gpiomon prints them.
int cmd_monitor(const Request& r, std::FILE* out, std::FILE* err) {
    char reason[200];
    sorvel_events* ev = open_events(r, "sorvel monitor", reason, sizeof reason);
    // Unlike wait, monitor has no polling to fall back on, so a failed open ends the command.
    if (ev == nullptr) {
        std::fprintf(err, "sorvel: monitor: %s\n", reason);
        return kExitDevice;
    }
    catch_interrupts();
    const clockid_t clock = r.realtime ? CLOCK_REALTIME : CLOCK_MONOTONIC;
    const std::uint64_t start = clock_ns(clock);
    std::uint32_t seen = 0;
    int status = kExitOk;
    while (g_interrupted == 0) {
        int timeout_ms = -1;
        if (r.timeout_us) {
            const std::uint64_t elapsed = clock_ns(clock) - start;
            // Reaching the time limit is a normal end here even if a count was asked for and not
            // reached; wait reports that case as a failure.
            if (elapsed >= *r.timeout_us * 1000U) {
                break;
            }
            timeout_ms = static_cast<int>(
                std::min<std::uint64_t>((*r.timeout_us * 1000U - elapsed + 999999U) / 1000000U, 1000000U));
        }
        sorvel_event e[16];
        const int n = sorvel_events_read(ev, e, 16, timeout_ms);
        if (n == 0 && r.timeout_us) {
            break;  // the rest of the time passed without an edge
        }
        if (n < 0) {
            if (errno != EINTR) {
                std::fprintf(err, "sorvel: monitor: reading the events: %s\n", std::strerror(errno));
                status = kExitDevice;
                break;
            }
            // After EINTR the loop condition decides: the flag set by on_interrupt ends the loop,
            // any other signal just starts another read.
            continue;
        }
        for (int i = 0; i < n; ++i) {
            const sorvel_event& x = e[i];
            const char* edge = x.edge == SORVEL_EDGE_RISING ? "rising" : "falling";
            if (r.json) {
                Json o;
                o.key("timestamp_ns").num(x.timestamp_ns).key("gpio").num(x.pin).key("edge").str(edge);
                o.key("seqno").num(x.seqno).key("line_seqno").num(x.line_seqno).key("lost").num(x.lost);
                std::fputs(o.done().c_str(), out);
            } else {
                // Seconds and nanoseconds are printed as one decimal number. A stamp of
                // 1234567890123 ns shows as 1234.567890123; the zero padding to nine digits keeps
                // small fractions correct.
                std::fprintf(out, "%10" PRIu64 ".%09" PRIu64 "  GPIO%2u  %-7s  seq %u",
                             x.timestamp_ns / 1000000000U, x.timestamp_ns % 1000000000U,
                             static_cast<unsigned>(x.pin), edge, static_cast<unsigned>(x.seqno));
                if (x.lost != 0) {
                    std::fprintf(out, "  (%u lost before)", static_cast<unsigned>(x.lost));
                }
                std::fputc('\n', out);
            }
            std::fflush(out);
            // This return leaves both loops at once, so it has to close the handle itself. Events
            // left in the batch are dropped.
            if (r.count != 0 && ++seen == r.count) {
                sorvel_events_close(ev);
                return kExitOk;
            }
        }
    }
    sorvel_events_close(ev);
    return status;
}

int wait_poll(const Request& r, std::FILE* out, std::FILE* err) {
    // Only the banks that hold a watched pin are read in each round, which saves a register access
    // when all pins lie in one bank.
    bool need_bank[2] = {false, false};
    for (const std::uint8_t p : r.pins) {
        need_bank[p / 32] = true;
    }
    // A bank that is not needed reads as 0 every time, so it can never look like a change.
    auto levels = [&](std::uint32_t(&banks)[2]) {
        for (unsigned b = 0; b < 2; ++b) {
            banks[b] = need_bank[b] ? sorvel_gpio_lev_bank(static_cast<std::uint8_t>(b)) : 0;
        }
    };
    std::uint32_t before[2];
    // The starting levels are the reference for the first comparison: a pin that is already high
    // does not count as a rising edge.
    levels(before);
    const std::uint64_t start = sorvel_st_read();
    std::uint32_t seen = 0;
    for (;;) {
        sorvel_delay(kWaitPollMs);
        std::uint32_t now[2];
        levels(now);
        // One time is taken for the whole round, so edges found on several pins in the same round
        // are printed with the same time, in the order the pins were given.
        const std::uint64_t t = sorvel_st_read();
        for (const std::uint8_t p : r.pins) {
            const std::uint32_t bit = 1U << (p % 32);
            const bool was = (before[p / 32] & bit) != 0;
            const bool is = (now[p / 32] & bit) != 0;
            // Skips a pin that has not changed and a change in the direction that was not asked
            // for. With Edge::rising, a pin going from high to low is passed over here but still
            // becomes the new reference below.
            if (was == is || (r.edge == Edge::rising && !is) || (r.edge == Edge::falling && is)) {
                continue;
            }
            print_wait_edge(r, out, t, nullptr, p, is);
            if (r.count != 0 && ++seen == r.count) {
                return kExitOk;
            }
        }
        // Taken over only after all pins are compared, because pins in the same bank share one
        // word.
        before[0] = now[0];
        before[1] = now[1];
        // Checked after the edges of this round, so an edge found in the last round is still
        // printed and counted. At least one round is done, even with a timeout of 0.
        if (r.timeout_us && t - start >= *r.timeout_us) {
            if (r.count == 0) {
                return kExitOk;
            }
            std::fprintf(err, "sorvel: wait: timeout after %" PRIu64 " us, %u of %u edges seen\n", t - start,
                         static_cast<unsigned>(seen), static_cast<unsigned>(r.count));
            return kExitDevice;
        }
    }
}

int cmd_timer(const Request& r, std::FILE* out) {
    const std::uint64_t t = sorvel_st_read();
    if (r.json) {
        std::fputs(Json().key("timer_us").num(t).done().c_str(), out);
    } else {
        std::fprintf(out, "%" PRIu64 "\n", t);
    }
    return kExitOk;
}

// One line for an I2C transfer that did not end well; the exit status.
int i2c_failure(std::FILE* err, const char* context, std::uint8_t address, std::uint8_t reason) {
    // Whatever is neither a missing acknowledge nor a clock-stretch timeout is reported as an
    // incomplete transfer.
    const char* what = reason == SORVEL_I2C_REASON_ERROR_NACK   ? "no acknowledge from"
                       : reason == SORVEL_I2C_REASON_ERROR_CLKT ? "clock-stretch timeout at"
                                                                : "not all bytes transferred with";
    std::fprintf(err, "sorvel: %s: %s 0x%02x\n", context, what, address);
    return kExitDevice;
}

// The ends of the scanned range, both included. scan_grid uses the same two values to leave the
// other addresses blank, so the scan and its table cannot drift apart.
constexpr std::uint8_t kScanFirst = 0x08;
constexpr std::uint8_t kScanLast = 0x77;
constexpr std::uint32_t kDefaultBaud = 100000;

// i2c dump: each register read as SMBus "read byte data" (the register written, a repeated start,
// one byte read), as i2cdump does; a register that is not acknowledged shows XX. An address that does
// not answer at all is one line, as for get.
int i2c_dump(const Request& r, std::FILE* out, std::FILE* err) {
    char none[1] = {0};
    // A write of no data bytes puts only the address on the bus, which asks whether the device
    // answers without touching a register. Without this test an absent device would give a full
    // table of XX.
    const std::uint8_t probe = sorvel_i2c_write(none, 0);
    if (probe != SORVEL_I2C_REASON_OK) {
        return i2c_failure(err, "i2c dump", r.address, probe);
    }
    // Here -1 stands for a register that gave no value. The elements are int because all 256 byte
    // values are possible readings.
    std::vector<int> regs(256, -1);
    for (unsigned i = 0; i < regs.size(); ++i) {
        char reg = static_cast<char>(i);
        char b = 0;
        const std::uint8_t reason = sorvel_i2c_read_register_rs(&reg, &b, 1);
        if (reason == SORVEL_I2C_REASON_OK) {
            // The cast through unsigned char matters where char is signed: a byte of 0xff would
            // otherwise become -1, the mark for a register that was not read.
            regs[i] = static_cast<unsigned char>(b);
        } else if (reason != SORVEL_I2C_REASON_ERROR_NACK) {
            return i2c_failure(err, "i2c dump", r.address, reason);
        }
    }
    if (r.json) {
        std::string data = "[";
        for (unsigned i = 0; i < regs.size(); ++i) {
            data += (i == 0 ? "" : ",") + (regs[i] < 0 ? std::string("null") : std::to_string(regs[i]));
        }
        std::fputs(Json().key("address").num(r.address).key("data").raw(data + "]").done().c_str(), out);
    } else {
        std::fputs(dump_table(regs).c_str(), out);
    }
    return kExitOk;
}

int cmd_i2c(const Request& r, std::FILE* out, std::FILE* err) {
    // Made before sorvel_i2c_begin so that the functions from before the command are the ones
    // saved, and destroyed at each return below.
    PinsBorrowed pins({2, 3});
    if (sorvel_i2c_begin() == 0) {
        pins.keep();
        return kExitDevice;  // sorvel_i2c_begin has said why
    }
    // A divider in the request takes precedence over a baud rate; with neither, the bus runs at
    // kDefaultBaud.
    if (r.i2c_divider) {
        sorvel_i2c_setClockDivider(*r.i2c_divider);
    } else {
        sorvel_i2c_set_baudrate(r.baud.value_or(kDefaultBaud));
    }
    if (r.command == Command::i2c_scan) {
        std::vector<std::uint8_t> found;
        char none[1] = {0};
        for (unsigned a = kScanFirst; a <= kScanLast; ++a) {
            sorvel_i2c_setSlaveAddress(static_cast<std::uint8_t>(a));
            // The address counts as found only if it acknowledged the empty write. Any other
            // result, a timeout included, is passed over without a message.
            if (sorvel_i2c_write(none, 0) == SORVEL_I2C_REASON_OK) {
                found.push_back(static_cast<std::uint8_t>(a));
            }
        }
        if (r.json) {
            std::fputs(Json()
                           .key("first")
                           .num(kScanFirst)
                           .key("last")
                           .num(kScanLast)
                           .key("found")
                           .nums(found)
                           .done()
                           .c_str(),
                       out);
        } else {
            std::fputs(scan_grid(found).c_str(), out);
        }
        return kExitOk;
    }

    // Set once here for everything that follows; i2c_dump relies on it and does not set the
    // address itself.
    sorvel_i2c_setSlaveAddress(r.address);
    if (r.command == Command::i2c_dump) {
        return i2c_dump(r, out, err);
    }
    // Sized in advance because the library writes straight into rx.data(). With a read count of 0
    // it is empty, and so is the data printed at the end.
    std::vector<char> rx(r.read_count);
    std::vector<char> tx;
    const char* context = "i2c transfer";
    std::uint8_t reason = SORVEL_I2C_REASON_OK;
    if (r.command == Command::i2c_get) {
        context = "i2c get";
        char reg = static_cast<char>(r.reg);
        reason = sorvel_i2c_read_register_rs(&reg, rx.data(), r.read_count);
    } else if (r.command == Command::i2c_set) {
        context = "i2c set";
        // The register number is the first byte on the wire and the values follow it in the same
        // write: register 0x10 with the value 0x05 sends 10 05.
        tx.push_back(static_cast<char>(r.reg));
        for (const std::uint8_t b : r.bytes) {
            tx.push_back(static_cast<char>(b));
        }
        reason = sorvel_i2c_write(tx.data(), static_cast<std::uint32_t>(tx.size()));
    } else {
        for (const std::uint8_t b : r.bytes) {
            tx.push_back(static_cast<char>(b));
        }
        // Both parts present means one combined transfer: the write, then the read after a
        // repeated start. Two separate calls would put a stop condition between them and let go of
        // the bus.
        if (r.has_write && r.read_count > 0) {
            reason = sorvel_i2c_write_read_rs(tx.data(), static_cast<std::uint32_t>(tx.size()), rx.data(),
                                              r.read_count);
        } else if (r.has_write) {
            reason = sorvel_i2c_write(tx.data(), static_cast<std::uint32_t>(tx.size()));
        } else {
            reason = sorvel_i2c_read(rx.data(), r.read_count);
        }
    }
    if (reason != SORVEL_I2C_REASON_OK) {
        return i2c_failure(err, context, r.address, reason);
    }
    std::vector<std::uint8_t> data(rx.begin(), rx.end());
    if (r.json) {
        Json j;
        j.key("address").num(r.address);
        if (r.word) {
            // The low byte comes first, as in SMBus words: the bytes 0x34 0x12 make 0x1234. A word
            // request must bring two bytes, read or written, since both are indexed without a
            // check.
            const unsigned w =
                r.command == Command::i2c_get ? data[0] | (data[1] << 8U) : r.bytes[0] | (r.bytes[1] << 8U);
            j.key("register").num(r.reg).key("word").num(w);
        } else if (r.command == Command::i2c_get) {
            j.key("register").num(r.reg).key("data").nums(data);
        } else if (r.command == Command::i2c_set) {
            j.key("register").num(r.reg).key("written").nums(r.bytes);
        } else {
            j.key("written").nums(r.bytes).key("data").nums(data);
        }
        std::fputs(j.done().c_str(), out);
    } else if (r.word && r.command == Command::i2c_get) {
        std::fprintf(out, "0x%04x\n", static_cast<unsigned>(data[0] | (data[1] << 8U)));
    } else if (!data.empty()) {
        std::fputs((bytes_text(data) + "\n").c_str(), out);
    }
    return kExitOk;
}

int cmd_spi(const Request& r, std::FILE* out) {
    std::vector<char> tx(r.bytes.begin(), r.bytes.end());
    // SPI receives one byte for every byte it sends, so both buffers have the same length.
    std::vector<char> rx(tx.size());
    // The speed wins over the divider if both are there. The value stays in 32 bits so that the
    // JSON below can show 65536, which does not fit the 16-bit register argument.
    const std::uint32_t divider =
        r.spi_speed ? spi_divider_for(sorvel_core_clock_hz(), *r.spi_speed) : r.spi_divider;
    {
        // The inner block ends the loan as soon as the transfer is over, so the pins have their
        // old functions back before any output is written.
        PinsBorrowed pins({7, 8, 9, 10, 11});
        if (sorvel_spi_begin() == 0) {
            pins.keep();
            return kExitDevice;  // sorvel_spi_begin has said why
        }
        sorvel_spi_setClockDivider(static_cast<std::uint16_t>(divider));  // 65536 is written as 0
        sorvel_spi_setDataMode(r.mode);
        sorvel_spi_chipSelect(static_cast<std::uint8_t>(r.cs));
        if (r.cs_high) {
            sorvel_spi_setChipSelectPolarity(static_cast<std::uint8_t>(r.cs), 1);
        }
        sorvel_spi_transfernb(tx.data(), rx.data(), static_cast<std::uint32_t>(tx.size()));
    }
    const std::vector<std::uint8_t> received(rx.begin(), rx.end());
    if (r.json) {
        Json j;
        j.key("cs");
        // A transfer without a chip select is reported as null rather than by the number that
        // stands for it inside the program.
        if (r.cs == kSpiNoChipSelect) {
            j.null();
        } else {
            j.num(static_cast<std::uint64_t>(r.cs));
        }
        j.key("mode").num(r.mode).key("divider").num(divider);
        j.key("sent").nums(r.bytes).key("received").nums(received);
        std::fputs(j.done().c_str(), out);
    } else {
        std::fputs((bytes_text(received) + "\n").c_str(), out);
    }
    return kExitOk;
}

int cmd_pwm(const Request& given, std::FILE* out, std::FILE* err) {
    // Worked on as a copy, because the divisor, range and data computed below go into the same
    // optional fields that a request with explicit values fills. The code after that need not know
    // where they came from.
    Request r = given;
    std::uint64_t reached_mhz = 0;
    // The unit is millihertz, not megahertz: the oscillator's hertz are multiplied by 1000 to
    // match it.
    if (r.freq_mhz) {
        // The divisor and range from the board's oscillator (19.2 MHz, 54 MHz on the Pi 4).
        const std::uint32_t osc = sorvel_oscillator_hz();
        std::uint32_t divisor = 0;
        std::uint32_t range = 0;
        if (!pwm_clock_for(osc, *r.freq_mhz, divisor, range)) {
            // The limits come from the product of divisor and range: at most 4095 times
            // 0xFFFFFFFF, at least 2. For 19.2 MHz the upper limit is 9.6 MHz. The +1 moves the
            // lower limit up after the integer division, so it does not come out as 0.
            std::fprintf(err, "sorvel: pwm: --freq %s cannot be reached from the %s oscillator (%s to %s)\n",
                         hz_text(*r.freq_mhz).c_str(), hz_text(std::uint64_t{osc} * 1000U).c_str(),
                         hz_text(std::uint64_t{osc} * 1000U / (4095ULL * 0xFFFFFFFFULL) + 1).c_str(),
                         hz_text(std::uint64_t{osc} * 1000U / 2).c_str());
            return kExitUsage;
        }
        r.divisor = divisor;
        r.range = range;
        // The frequency these settings really give, which can differ from the one asked for
        // because both are whole numbers. Half the product is added so that the division rounds to
        // nearest. At 19.2 MHz with divisor 16 and range 1024 the result is 1171875, that is
        // 1171.875 Hz.
        reached_mhz = (std::uint64_t{osc} * 1000U + std::uint64_t{divisor} * range / 2) /
                      (std::uint64_t{divisor} * range);
    }
    if (r.duty_bp) {
        // The duty is in hundredths of a percent, so 10000 is the full range. Adding 5000 rounds
        // to nearest: a range of 1000 with a duty of 3335 gives 334. A duty needs a range, either
        // given or worked out from the frequency above, because *r.range is read without a check.
        r.data = static_cast<std::uint32_t>((std::uint64_t{*r.range} * *r.duty_bp + 5000) / 10000);
    }
    // Fields that are not set leave their registers alone, so a later command can change just the
    // data, for example.
    if (r.divisor) {
        sorvel_pwm_set_clock(*r.divisor);
    }
    if (r.range) {
        sorvel_pwm_set_range(r.channel, *r.range);
    }
    if (r.data) {
        sorvel_pwm_set_data(r.channel, *r.data);
    }
    // The channel is switched on after its clock, range and data are in place, and the pin is
    // connected last, so the pin does not carry the signal of a half-made setting. No PinsBorrowed
    // is used here: the output is meant to go on after the command, and the pin keeps its new
    // function.
    sorvel_pwm_set_mode(r.channel, r.markspace ? 1 : 0, r.off ? 0 : 1);
    if (r.pwm_pin) {
        sorvel_gpio_fsel(*r.pwm_pin, fsel_of_alt(pwm_pin_alt(*r.pwm_pin)));
    }
    const char* mode = r.markspace ? "markspace" : "balanced";
    if (r.json) {
        Json j;
        j.key("channel").num(r.channel).key("mode").str(mode).key("enabled").boolean(!r.off);
        // Writes the key in any case, with null for a value that was neither given nor computed.
        auto opt = [&j](const char* k, const std::optional<std::uint32_t>& v) {
            j.key(k);
            if (v) {
                j.num(*v);
            } else {
                j.null();
            }
        };
        opt("divisor", r.divisor);
        opt("range", r.range);
        opt("data", r.data);
        opt("pin", r.pwm_pin ? std::optional<std::uint32_t>(*r.pwm_pin) : std::nullopt);
        if (r.freq_mhz) {
            j.key("frequency_mhz").num(reached_mhz).key("asked_mhz").num(*r.freq_mhz);
        }
        std::fputs(j.done().c_str(), out);
    } else {
        std::string line = "pwm " + std::to_string(r.channel) + ": " + mode + (r.off ? ", off" : ", on");
        if (r.divisor) {
            line += ", divisor " + std::to_string(*r.divisor);
        }
        if (r.range) {
            line += ", range " + std::to_string(*r.range);
        }
        if (r.data) {
            line += ", data " + std::to_string(*r.data);
        }
        if (r.pwm_pin) {
            line +=
                ", GPIO" + std::to_string(*r.pwm_pin) + " in ALT" + std::to_string(pwm_pin_alt(*r.pwm_pin));
        }
        std::fputs((line + "\n").c_str(), out);
        if (r.freq_mhz) {
            // The duty text is a temporary string that lives until the end of this full
            // expression. It has to be built inside the call; a pointer to it stored beforehand
            // would dangle.
            std::fprintf(out, "pwm %u: %s reached (%s asked)%s\n", static_cast<unsigned>(r.channel),
                         hz_text(reached_mhz).c_str(), hz_text(*r.freq_mhz).c_str(),
                         r.duty_bp
                             ? (", duty " + std::to_string(*r.data) + "/" + std::to_string(*r.range)).c_str()
                             : "");
        }
    }
    return kExitOk;
}

}  // namespace

// The short name used in the JSON. The pointer refers to static text, so callers may keep it and
// must not free it.
const char* function_key(std::uint8_t fsel) {
    static constexpr const char* kKeys[] = {"alt0", "alt1", "alt2", "alt3", "alt4", "alt5"};
    if (fsel == SORVEL_GPIO_FSEL_INPT) {
        return "input";
    }
    if (fsel == SORVEL_GPIO_FSEL_OUTP) {
        return "output";
    }
    const int alt = alt_of_fsel(fsel);
    // Input and output have been dealt with above, so the index is an ALT number from 0 to 5. The
    // negative case is handled so that the table is never indexed below its start.
    return alt < 0 ? "input" : kKeys[alt];
}

// The name shown in the text tables: "input" or "output", or the ALT number followed by the signal
// if the pin has one there, otherwise the number alone, such as "ALT3".
std::string function_text(unsigned gpio, std::uint8_t fsel) {
    const int alt = alt_of_fsel(fsel);
    if (alt < 0) {
        return function_key(fsel);
    }
    const char* signal = alt_signal(gpio, static_cast<unsigned>(alt));
    std::string s = "ALT" + std::to_string(alt);
    if (signal != nullptr) {
        s += ' ';
        s += signal;
    }
    return s;
}

// The table has eight rows of sixteen addresses. An address that answered shows its own number, a
// silent one shows "--", and the order of found does not matter.
std::string scan_grid(const std::vector<std::uint8_t>& found) {
    std::string text = "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f\n";
    for (unsigned row = 0; row < 0x80; row += 0x10) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "%02x:", row);
        std::string line = buf;
        for (unsigned a = row; a < row + 0x10; ++a) {
            // Addresses outside the scan stay blank, not "--", since nothing was asked of them.
            // Three spaces equal the width of a cell, so 0x08 still stands under its heading.
            if (a < kScanFirst || a > kScanLast) {
                line += "   ";
                continue;
            }
            bool hit = false;
            for (const std::uint8_t f : found) {
                hit = hit || f == a;
            }
            std::snprintf(buf, sizeof buf, " %02x", a);
            line += hit ? std::string(buf) : std::string(" --");
        }
        // The last row ends at 0x77, and the blank cells after it are stripped.
        text += rstrip(line) + "\n";
    }
    return text;
}

// Always gives sixteen rows. A negative value, or a place beyond the end of regs, is shown as XX
// in the hex part and X in the text part, so a short vector is allowed.
std::string dump_table(const std::vector<int>& regs) {
    std::string text = "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f    0123456789abcdef\n";
    char buf[8];
    for (unsigned row = 0; row < 256; row += 16) {
        std::snprintf(buf, sizeof buf, "%02x:", row);
        std::string line = buf;
        std::string ascii;
        for (unsigned col = 0; col < 16; ++col) {
            const int v = row + col < regs.size() ? regs[row + col] : -1;
            if (v < 0) {
                line += " XX";
                ascii += 'X';
                continue;
            }
            std::snprintf(buf, sizeof buf, " %02x", static_cast<unsigned>(v) & 0xFFU);
            line += buf;
            // The bytes 0x00 and 0xff become a dot, other unprintable ones a question mark, and
            // the rest their own character: 0x41 shows as A, 0x7f as a question mark.
            ascii += v == 0x00 || v == 0xff ? '.' : v < 0x20 || v >= 0x7f ? '?' : static_cast<char>(v);
        }
        text += line;
        text += "    ";
        text += ascii;
        text += '\n';
    }
    return text;
}

// The result is the exit status of the process. Help, version and funcs return before the Board is
// made, so they work on a machine that is not a board. For the rest the order matters: the board
// is opened, the request is checked against it, and only then does a command touch a pin.
int run(const Request& r, std::FILE* out, std::FILE* err) {
    switch (r.command) {
        case Command::help:
            std::fputs(usage(r.help_topic).c_str(), out);
            return kExitOk;
        case Command::version:
            std::fputs("sorvel " SORVEL_CLI_VERSION "\n", out);
            return kExitOk;
        case Command::funcs:
            return cmd_funcs(r, out);  // a table: needs no board
        default:
            break;
    }
    // These commands need the pins alone, so they can run without root. The timer, I2C, SPI and
    // PWM live in other blocks and need the full initialisation.
    const bool gpio_only = r.command == Command::pins || r.command == Command::get ||
                           r.command == Command::set || r.command == Command::wait ||
                           r.command == Command::monitor;
    // Lives until run() returns, so the refusals below also close the library, and anything a
    // command puts back in a destructor is done before that.
    Board board(gpio_only);
    if (!board.ok()) {
        return kExitDevice;  // sorvel_init has said why
    }
    // Header pin names were read from J8 and P1 of the second revision: the board must have that header.
    if (r.named_header) {
        const char* what = r.command == Command::set       ? "set"
                           : r.command == Command::wait    ? "wait"
                           : r.command == Command::monitor ? "monitor"
                           : r.command == Command::pwm     ? "pwm"
                                                           : "get";
        const sorvel_board_info* b = sorvel_board();
        // The starting value has no meaning of its own; board_header fills in the real one, and h
        // is used only after it has succeeded.
        Header h = Header::j8;
        const char* named = *r.named_header == Header::j8 ? "J8" : "P1";
        if (!board_header(b->revision, b->has_revision != 0, h)) {
            std::fprintf(
                err, "sorvel: %s: %s pin names: this board has no header of its own (give GPIO numbers)\n",
                what, named);
            return kExitUsage;
        }
        // Tested before the general comparison, so that a first-revision board gets the message
        // that names the differing pins instead of the plain mismatch.
        if (h == Header::p1_rev1) {
            std::fprintf(
                err,
                "sorvel: %s: %s pin names: this board is the first revision's, whose P1 differs on pins 3, "
                "5 and 13 (give GPIO numbers)\n",
                what, named);
            return kExitUsage;
        }
        // The same position can lead to another GPIO on another header, so a mismatch is refused
        // rather than translated.
        if (h != *r.named_header) {
            std::fprintf(err, "sorvel: %s: %s pin names: this board's header is %s\n", what, named,
                         h == Header::j8 ? "J8 (40 pins)" : "P1 (26 pins)");
            return kExitUsage;
        }
    }
    // The pins were read against the largest SoC; the board decides (54 GPIOs, or 58 on the Pi 4).
    for (const std::uint8_t p : r.pins) {
        // The count is known only once the library is open, which is why this check is not part of
        // the parsing. It also protects the code that picks a bank with p / 32 from an array of
        // two: even with 58 GPIOs the highest is 57, in bank 1.
        if (p >= sorvel_gpio_count()) {
            const char* what = r.command == Command::set       ? "set"
                               : r.command == Command::wait    ? "wait"
                               : r.command == Command::monitor ? "monitor"
                                                               : "get";
            std::fprintf(err, "sorvel: %s: pin '%u' out of range 0-%u\n", what, static_cast<unsigned>(p),
                         static_cast<unsigned>(sorvel_gpio_count()) - 1);
            return kExitUsage;
        }
    }
    switch (r.command) {
        case Command::pins:
            return cmd_pins(r, out);
        case Command::get:
            return cmd_get(r, out);
        case Command::set:
            return cmd_set(r, out);
        case Command::wait:
            return cmd_wait(r, out, err);
        case Command::monitor:
            return cmd_monitor(r, out, err);
        case Command::timer:
            return cmd_timer(r, out);
        case Command::i2c_scan:
        case Command::i2c_get:
        case Command::i2c_set:
        case Command::i2c_transfer:
        case Command::i2c_dump:
            return cmd_i2c(r, out, err);
        case Command::spi:
            return cmd_spi(r, out);
        case Command::pwm:
            return cmd_pwm(r, out, err);
        default:
            return kExitUsage;
    }
}

}  // namespace sorvel_cli
