// SPDX-License-Identifier: MIT
#include "sorvel_sim/io/vcd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "sorvel_common/numbers.hpp"
#include "sorvel_sim/clock.hpp"
#include "sorvel_sim/io/time_units.hpp"
#include "sorvel_sim/models/gpio.hpp"

namespace sorvel_sim {

namespace {

// Records kept in memory before they are written out (the buffer never grows beyond this, so
// recording from inside a register access allocates nothing once the writer exists).
constexpr std::size_t kPendingCapacity = 16384;

// Reads errno as it stands when called, so call it right after the failing operation, before
// another library call can overwrite the value.
std::runtime_error io_error(const std::string& what, const std::string& path) {
    return std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

}  // namespace

// ================================================================================================
// VcdWriter

VcdWriter::VcdWriter(const std::string& path, std::vector<unsigned> pins)
    : VcdWriter(path, std::move(pins), {}, 1) {}

VcdWriter::VcdWriter(const std::string& path, std::vector<unsigned> pins, std::vector<std::string> names,
                     Time timescale_ns)
    : VcdWriter(path, std::move(pins), std::move(names), timescale_ns, std::string()) {}

// Both shorter constructors end here. The whole header goes out at once, so from then on flush()
// only appends timestamps and value lines. last_ is sized from the member pins_, since the
// parameter has been moved from, and this relies on pins_ being declared before last_. A timescale
// of 0 becomes 1 because flush() and finish() divide by it.
VcdWriter::VcdWriter(const std::string& path, std::vector<unsigned> pins, std::vector<std::string> names,
                     Time timescale_ns, const std::string& marker)
    : path_(path),
      pins_(std::move(pins)),
      last_(pins_.size() + 1, -1),
      marker_(!marker.empty()),
      file_(nullptr, &std::fclose),
      timescale_(timescale_ns == 0 ? 1 : timescale_ns) {
    file_.reset(std::fopen(path.c_str(), "w"));
    if (!file_) {
        throw io_error("cannot create VCD file", path);
    }
    // put() flushes when size reaches capacity, so this reservation sets how many records are
    // gathered per write.
    pending_.reserve(kPendingCapacity);
    std::FILE* f = file_.get();
    std::fprintf(f, "$comment sorvel simulated SoC: GPIO pin levels $end\n");
    std::fprintf(f, "$timescale %s $end\n", timescale_text(timescale_).c_str());
    std::fprintf(f, "$scope module soc $end\n");
    for (std::size_t i = 0; i < pins_.size(); ++i) {
        // names may be shorter than pins or hold empty entries. With pins {17, 4} and names
        // {"led"}, the signals are called led and gpio4.
        if (i < names.size() && !names[i].empty()) {
            std::fprintf(f, "$var wire 1 %s %s $end\n", id_of(i).c_str(), names[i].c_str());
        } else {
            std::fprintf(f, "$var wire 1 %s gpio%u $end\n", id_of(i).c_str(), pins_[i]);
        }
    }
    // The marker takes the index just past the last pin, which is why last_ has one slot more than
    // pins_.
    if (marker_) std::fprintf(f, "$var wire 1 %s %s $end\n", id_of(pins_.size()).c_str(), marker.c_str());
    std::fprintf(f, "$upscope $end\n$enddefinitions $end\n");
    std::fprintf(f, "#0\n$dumpvars\n");
    // Pins start as x, matching the -1 in last_: it equals neither level, so the first level
    // recorded for a pin is written even when it is low.
    for (std::size_t i = 0; i < pins_.size(); ++i) {
        std::fprintf(f, "x%s\n", id_of(i).c_str());
    }
    if (marker_) std::fprintf(f, "0%s\n", id_of(pins_.size()).c_str());
    std::fprintf(f, "$end\n");
    // The dump has just given the marker the value 0. Noting that here keeps an initial
    // mark(false) from adding a redundant change.
    if (marker_) last_[pins_.size()] = 0;
    // Timestamp #0 is already in the file, so changes within the first unit follow it without a
    // second #0.
    time_written_ = true;
    written_time_ = 0;
}

// Picks the largest unit that divides the value evenly, so nothing is rounded: 10000 gives 10us,
// while 1500 stays 1500ns.
std::string VcdWriter::timescale_text(Time ns) {
    if (ns % 1000000000 == 0) return std::to_string(ns / 1000000000) + "s";
    if (ns % 1000000 == 0) return std::to_string(ns / 1000000) + "ms";
    if (ns % 1000 == 0) return std::to_string(ns / 1000) + "us";
    return std::to_string(ns) + "ns";
}

VcdWriter::~VcdWriter() {
    if (!finished_) {
        try {
            // Ends the dump at the last recorded change, as no later end time is known here. After
            // finish() or abandon() this is skipped.
            finish(last_time_);
        } catch (...) {
            // A destructor must not throw; the file is as complete as the disk allowed.
        }
    }
}

std::string VcdWriter::id_of(std::size_t index) const {
    // Identifier codes from the printable range '!' to '~', little-endian base 94.
    std::string id;
    // The loop body runs at least once, so index 0 still gets a character. Index 93 gives "~", and
    // index 94 gives two characters, "!" for the remainder 0 and then the double quote for the
    // quotient 1.
    do {
        id.push_back(static_cast<char>('!' + index % 94));
        index /= 94;
    } while (index != 0);
    return id;
}

void VcdWriter::record(Time t, unsigned pin, bool level) {
    if (finished_) {
        return;
    }
    // Pins that were not chosen at construction are ignored. A pin listed twice is recorded under
    // its first entry.
    const auto it = std::find(pins_.begin(), pins_.end(), pin);
    if (it == pins_.end()) {
        return;
    }
    put(t, static_cast<std::size_t>(it - pins_.begin()), level);
}

void VcdWriter::mark(Time t, bool level) {
    if (!finished_ && marker_) put(t, pins_.size(), level);
}

// Shared path of record() and mark(). A level equal to the last one is dropped before the time is
// looked at, so it does not move last_time_ either.
void VcdWriter::put(Time t, std::size_t index, bool level) {
    const signed char v = level ? 1 : 0;
    if (last_[index] == v) {
        return;
    }
    last_[index] = v;
    // Timestamps in a dump must not go backwards, so a late report is moved up: with last_time_ at
    // 500, a change at 480 is stored at 500.
    t = std::max(t, last_time_);
    last_time_ = t;
    if (pending_.size() == pending_.capacity()) {
        flush();
    }
    pending_.push_back(Pending{t, static_cast<std::uint32_t>(index), level});
    ++records_;
}

void VcdWriter::flush() {
    std::FILE* f = file_.get();
    for (const Pending& p : pending_) {
        // With a timescale of 1000, changes at 1200 and 1900 both fall in unit 1 and follow a
        // single #1, in the order they were recorded.
        const Time unit = p.time / timescale_;  // changes within one unit share its timestamp
        if (!time_written_ || unit != written_time_) {
            std::fprintf(f, "#%llu\n", static_cast<unsigned long long>(unit));
            written_time_ = unit;
            time_written_ = true;
        }
        std::fprintf(f, "%c%s\n", p.level ? '1' : '0', id_of(p.index).c_str());
    }
    // Clearing keeps the capacity, which put() relies on. It comes before the error check so that
    // a failed write does not leave records to be written a second time.
    pending_.clear();
    if (std::ferror(f) != 0) {
        throw io_error("cannot write VCD file", path_);
    }
}

// The listener captures this writer, so it has to be removed before the writer goes away, and the
// model must still exist when detach() runs. Detaching first keeps the writer on one model at a
// time.
void VcdWriter::attach(GpioModel& gpio) {
    detach();
    gpio_ = &gpio;
    listener_ = gpio.add_listener([this](Time at, unsigned pin, bool level) { record(at, pin, level); });
    // A listener reports changes from now on, so the present levels are recorded once here. Pins
    // the model does not have are skipped and remain x.
    const Time t = std::max(sorvel_sim::now(), last_time_);
    for (unsigned pin : pins_) {
        if (pin < gpio::kPins) {
            record(t, pin, gpio.level(pin));
        }
    }
}

void VcdWriter::detach() {
    if (gpio_ != nullptr) {
        gpio_->remove_listener(listener_);
        gpio_ = nullptr;
    }
}

// Drops the recording without adding to the file. Setting finished_ turns later record(), mark()
// and finish() calls, and the destructor, into no-ops.
void VcdWriter::abandon() {
    detach();
    finished_ = true;
    pending_.clear();
    if (std::FILE* f = file_.release(); f != nullptr) {
        // The stream's buffer goes nowhere when it is closed: its descriptor is /dev/null by then.
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        // dup2 swaps the file beneath the stream's descriptor number, so the flush inside fclose
        // writes to /dev/null.
        if (null >= 0) {
            ::dup2(null, fileno(f));
            ::close(null);
        }
        std::fclose(f);
    }
}

void VcdWriter::finish(Time end) {
    if (finished_) {
        return;
    }
    // This must come before detach() and before finished_ is set, because the changes it brings
    // out arrive through the listener and record() ignores them once finished.
    if (gpio_ != nullptr) {
        gpio_->sync(end);  // let the pins report their changes up to the end
    }
    detach();
    finished_ = true;
    flush();
    // From here end counts timescale units. With a timescale of 1000, an end of 5400 and a last
    // written unit of 3, a closing #5 keeps the time after the last change. An equal unit needs no
    // line.
    end = std::max(end, last_time_) / timescale_;
    if (end != written_time_) {
        std::fprintf(file_.get(), "#%llu\n", static_cast<unsigned long long>(end));
    }
    // stdio may still hold data, so a write error can first appear at this close. The release
    // keeps file_ from closing the stream again.
    const int rc = std::fclose(file_.release());
    if (rc != 0) {
        throw io_error("cannot write VCD file", path_);
    }
}

// ================================================================================================
// Reader

const VcdSignal* VcdData::find(const std::string& name) const {
    // The scope is not compared, so when two scopes hold the same name the first declared signal
    // is returned.
    for (const VcdSignal& s : signals) {
        if (s.name == name) {
            return &s;
        }
    }
    return nullptr;
}

// Gives the last change at or before t, or '?' for an unknown name or a time before the first
// change. Stopping early relies on changes being in time order, which the parser enforces. With 1
// at 100 and 0 at 200, time 150 gives 1 and time 200 gives 0.
char VcdData::value_at(const std::string& name, Time t) const {
    const VcdSignal* s = find(name);
    if (s == nullptr) {
        return '?';
    }
    char value = '?';
    for (const VcdChange& c : s->changes) {
        if (c.time > t) {
            break;
        }
        value = c.value;
    }
    return value;
}

namespace {

// Works on whitespace-separated tokens, choosing the action by the first character. Declarations
// fill data_.signals, and later value changes are matched to them by identifier. One parser serves
// one parse, since parse() moves data_ out.
class VcdParser {
  public:
    VcdParser(const std::string& text, const std::string& origin) : in_(text), origin_(origin) {}

    VcdData parse() {
        std::string tok;
        while (next(tok)) {
            if (tok[0] == '$') {
                directive(tok);
            } else if (tok[0] == '#') {
                const Time units = parse_number(tok.substr(1), "timestamp");
                // Tested by division before multiplying, since the product itself would wrap. At
                // 1000 ns per unit the largest accepted timestamp is 18446744073709551.
                if (units > ~Time{0} / data_.timescale_ns) {
                    fail("timestamp '" + tok + "' wraps 64-bit nanoseconds");
                }
                const Time t = units * data_.timescale_ns;
                if (seen_time_ && t < time_) {
                    fail("timestamp '" + tok + "' goes backwards");
                }
                seen_time_ = true;
                time_ = t;
                data_.end_time = std::max(data_.end_time, time_);
            } else if (tok[0] == 'b' || tok[0] == 'B' || tok[0] == 'r' || tok[0] == 'R') {
                // A vector's identifier is a separate token, as in "b1010 !". It has to be
                // consumed here or the main loop would take it for a new entry.
                std::string id;
                if (!next(id)) {
                    fail("vector value without identifier");
                }
                lookup(id);  // vector values are not kept
            } else if (std::strchr("01xXzZ", tok[0]) != nullptr) {
                if (tok.size() < 2) {
                    fail("value change without identifier: '" + tok + "'");
                }
                // A scalar change has no space between value and identifier: "1!" sets the signal
                // "!" to 1. Changes ahead of the first timestamp get time 0.
                VcdSignal& s = lookup(tok.substr(1));
                const char v = static_cast<char>(std::tolower(static_cast<unsigned char>(tok[0])));
                s.changes.push_back(VcdChange{time_, v});
            } else {
                fail("unexpected '" + tok + "'");
            }
        }
        return std::move(data_);
    }

  private:
    bool seen_time_ = false;
    bool next(std::string& tok) {
        while (true) {
            const int c = in_.peek();
            if (c == EOF) {
                return false;
            }
            // A newline is counted when it is skipped ahead of a token, not when it ends one, so
            // an error message names the line of the token just read.
            if (c == '\n') {
                ++line_;
            }
            if (std::isspace(c) != 0) {
                in_.get();
                continue;
            }
            break;
        }
        tok.clear();
        while (true) {
            const int c = in_.peek();
            if (c == EOF || std::isspace(c) != 0) {
                break;
            }
            tok.push_back(static_cast<char>(in_.get()));
        }
        return true;
    }

    // Tokens of a directive up to its $end.
    std::vector<std::string> body(const std::string& directive) {
        std::vector<std::string> toks;
        std::string tok;
        while (next(tok)) {
            if (tok == "$end") {
                return toks;
            }
            toks.push_back(tok);
        }
        fail(directive + " without $end");
    }

    void directive(const std::string& tok) {
        // These are not passed to body(), which would swallow the value changes up to $end.
        if (tok == "$dumpvars" || tok == "$dumpall" || tok == "$dumpon" || tok == "$dumpoff" ||
            tok == "$end") {
            return;  // value changes follow as usual; their $end is skipped here
        }
        const std::vector<std::string> toks = body(tok);
        if (tok == "$timescale") {
            std::string text;
            // Joining the tokens makes "1 ns" and "1ns" read the same.
            for (const auto& t : toks) {
                text += t;
            }
            timescale(text);
        } else if (tok == "$scope") {
            if (toks.size() < 2) {
                fail("$scope needs a type and a name");
            }
            scopes_.push_back(toks[1]);
        } else if (tok == "$upscope") {
            if (scopes_.empty()) {
                fail("$upscope without $scope");
            }
            scopes_.pop_back();
        } else if (tok == "$var") {
            if (toks.size() < 4) {
                fail("$var needs type, size, identifier and name");
            }
            VcdSignal s;
            s.width = static_cast<unsigned>(parse_number(toks[1], "$var size"));
            s.id = toks[2];
            s.name = toks[3];
            // Open scopes are joined from the outermost inwards, so soc containing core gives
            // "soc.core".
            for (std::size_t i = 0; i < scopes_.size(); ++i) {
                s.scope += (i != 0 ? "." : "") + scopes_[i];
            }
            data_.signals.push_back(std::move(s));
        }
        // $comment, $date, $version, $enddefinitions: nothing to keep.
    }

    // For "10us" the digits end at index 2, giving magnitude 10 and unit us, hence 10000 ns. Text
    // without leading digits fails in parse_number(). Refusing zero matters because the timestamp
    // check divides by this value.
    void timescale(const std::string& text) {
        std::size_t i = 0;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) != 0) {
            ++i;
        }
        const Time magnitude = parse_number(text.substr(0, i), "$timescale");
        const std::string unit = text.substr(i);
        const std::optional<Time> per_unit = ns_per_unit(unit);
        if (!per_unit) fail("unsupported $timescale '" + text + "' (" + kTimeUnitList + ")");
        if (magnitude == 0) fail("zero $timescale '" + text + "'");
        if (magnitude > ~Time{0} / *per_unit) fail("$timescale '" + text + "' out of range");
        data_.timescale_ns = magnitude * *per_unit;
    }

    // The reference points into data_.signals, so it must be used before another $var adds to that
    // vector. If declarations share an identifier, the first one receives the changes.
    VcdSignal& lookup(const std::string& id) {
        for (VcdSignal& s : data_.signals) {
            if (s.id == id) {
                return s;
            }
        }
        fail("value change for unknown identifier '" + id + "'");
    }

    // A dump's numbers are decimal (no 0x form): the digits are checked here, the value by the
    // tools' one number reader.
    Time parse_number(const std::string& s, const char* what) {
        if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) {
            fail(std::string("bad ") + what + " '" + s + "'");
        }
        std::uint64_t v = 0;
        if (sorvel_common::parse_number(s, ~std::uint64_t{0}, v) != sorvel_common::NumberError::none) {
            fail(std::string(what) + " out of range '" + s + "'");
        }
        return v;
    }

    [[noreturn]] void fail(const std::string& message) const {
        throw std::runtime_error(origin_ + ":" + std::to_string(line_) + ": " + message);
    }

    std::istringstream in_;
    std::string origin_;
    std::size_t line_ = 1;
    Time time_ = 0;
    std::vector<std::string> scopes_;
    VcdData data_;
};

}  // namespace

VcdData parse_vcd(const std::string& text, const std::string& origin) {
    return VcdParser(text, origin).parse();
}

VcdData read_vcd(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw io_error("cannot open VCD file", path);
    }
    std::ostringstream text;
    // The whole file is held in memory before parsing. An empty file gives empty text, which
    // parses to a result without signals.
    text << in.rdbuf();
    return parse_vcd(text.str(), path);
}

}  // namespace sorvel_sim
