// SPDX-License-Identifier: MIT
#include "sorvel_sim/devices/parts.hpp"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "base/context.hpp"
#include "base/safe_text.hpp"
#include "base/text.hpp"
#include "sorvel_sim/clock.hpp"
#include "sorvel_sim/diagnostics.hpp"
#include "sorvel_sim/models/gpio.hpp"

namespace sorvel_sim {
namespace {

// Loads parts, devices built as shared objects, and runs them on the simulated board. PartLibrary
// opens an object and checks its description; PartInstance makes a device from it, gives it a
// table of host callbacks and keeps its timers and pins; the I2C and SPI targets pass bus events
// on to the part's functions. Before such an event, other than a reset, the timers due run and the
// instance's time is set, so a part sees things in time order. Live instances stand in one
// process-wide list, which the timer functions and the lookup by label walk.
std::string& parts_dir() {
    static std::string dir;
    return dir;
}

// Never destroyed: the runner saves the parts' state at exit, after the statics made since its
// exit handler was registered are gone.
std::vector<PartInstance*>& instances() {
    static auto* all = new std::vector<PartInstance*>;
    return *all;
}

std::optional<double> real_value(const std::string& s) {
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be the number: "1.5V" stops early and is refused. from_chars also takes
    // "inf" and "nan", which the last test turns away, so a range check need not consider them.
    if (s.empty() || ec != std::errc{} || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

std::optional<double> int_value(const std::string& s) {
    std::string_view t = s;
    bool negative = false;
    // The sign is taken off because the digits are parsed as unsigned. The result is a double, to
    // compare with the limits of the parameter table; beyond 2^53 it is no longer exact.
    if (!t.empty() && t[0] == '-') {
        negative = true;
        t.remove_prefix(1);
    }
    auto n = parse_number<std::uint64_t>(t);
    if (!n) return std::nullopt;
    return negative ? -static_cast<double>(*n) : static_cast<double>(*n);
}

std::string number_text(double v) {
    char buf[32];
    // %g keeps six significant digits and drops trailing zeros: 4096 prints as 4096, 5000000 as
    // 5e+06.
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

const char* type_name(std::uint32_t type) {
    switch (type) {
        case SORVEL_SIM_PARAM_INT:
            return "integer";
        case SORVEL_SIM_PARAM_REAL:
            return "number";
        case SORVEL_SIM_PARAM_BOOL:
            return "on|off";
        default:
            return "text";
    }
}

}  // namespace

// ---- the shared object -------------------------------------------------------------------------

std::shared_ptr<PartLibrary> PartLibrary::open(const std::string& path) {
    std::shared_ptr<PartLibrary> lib(new PartLibrary);
    lib->path_ = path;
    // RTLD_NOW makes a part with an unresolved symbol fail here, with a message, rather than at
    // some later call. RTLD_LOCAL keeps one part's symbols from resolving those of another loaded
    // later.
    lib->handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib->handle_ == nullptr) {
        const char* e = ::dlerror();
        throw std::runtime_error("cannot load the part " + path + ": " +
                                 (e != nullptr ? e : "unknown error"));
    }
    auto entry = reinterpret_cast<sorvel_sim_part_entry_fn>(::dlsym(lib->handle_, SORVEL_SIM_PART_ENTRY));
    if (entry == nullptr)
        throw std::runtime_error(path + " is not a sorvel-sim part: it exports no " SORVEL_SIM_PART_ENTRY);
    // The part is told the host's version first and may refuse it by returning null.
    lib->part_ = entry(SORVEL_SIM_PART_ABI_VERSION);
    if (lib->part_ == nullptr)
        throw std::runtime_error(path + ": the part refuses this sorvel-sim's part ABI version " +
                                 std::to_string(SORVEL_SIM_PART_ABI_VERSION));
    // Compared before any other field is read, since a description of another version may be laid
    // out differently.
    if (lib->part_->abi_version != SORVEL_SIM_PART_ABI_VERSION)
        throw std::runtime_error(
            path + ": the part is built for part ABI version " + std::to_string(lib->part_->abi_version) +
            ", this sorvel-sim speaks version " + std::to_string(SORVEL_SIM_PART_ABI_VERSION) +
            " (rebuild it against its part.h)");
    const sorvel_sim_part& p = *lib->part_;
    // Later code uses the name, create() and the tables without testing them, so their presence is
    // settled here. A null table is fine when its count is 0.
    if (p.name == nullptr || p.create == nullptr || (p.param_count != 0 && p.params == nullptr) ||
        (p.pin_count != 0 && p.pins == nullptr))
        throw std::runtime_error(path +
                                 ": the part's description has no name, no create() or a missing table");
    return lib;
}

PartLibrary::~PartLibrary() {
    // The object stays mapped: an instance's callbacks may still be in a table a model holds at exit.
    handle_ = nullptr;
}

int PartLibrary::param_index(std::string_view name) const {
    for (std::uint32_t i = 0; i < part_->param_count; ++i) {
        // An entry without a name is passed over but keeps its index, which is the number the part
        // itself knows the parameter by.
        if (part_->params[i].name != nullptr && name == part_->params[i].name) return static_cast<int>(i);
    }
    return -1;
}

int PartLibrary::pin_index(std::string_view name) const {
    for (std::uint32_t i = 0; i < part_->pin_count; ++i) {
        if (part_->pins[i] != nullptr && name == part_->pins[i]) return static_cast<int>(i);
    }
    return -1;
}

// Returns nothing when the value is accepted, otherwise the message for the user. The index must
// be below param_count; it is not tested here.
std::optional<std::string> check_part_param(const sorvel_sim_part& part, unsigned index,
                                            const std::string& value) {
    const sorvel_sim_param& p = part.params[index];
    const std::string unit = p.unit != nullptr && *p.unit != '\0' ? std::string(" ") + p.unit : "";
    // A lambda, so the message is put together only for a value that is refused.
    auto range = [&] {
        return std::string(part.name) + " " + p.name + " wants " +
               (p.type == SORVEL_SIM_PARAM_INT ? "an integer" : "a number") + " from " + number_text(p.min) +
               " to " + number_text(p.max) + unit + " (" + (p.help != nullptr ? p.help : "") + "), not '" +
               value + "'";
    };
    switch (p.type) {
        case SORVEL_SIM_PARAM_INT: {
            auto v = int_value(value);
            // An unreadable value and one out of range get the same message, which names the
            // limits. Both limits are themselves allowed.
            if (!v || *v < p.min || *v > p.max) return range();
            return std::nullopt;
        }
        case SORVEL_SIM_PARAM_REAL: {
            auto v = real_value(value);
            if (!v || *v < p.min || *v > p.max) return range();
            return std::nullopt;
        }
        case SORVEL_SIM_PARAM_BOOL:
            // The text is only checked, not normalised: the part receives the word as the user
            // wrote it and has to know all six.
            if (value == "on" || value == "off" || value == "1" || value == "0" || value == "true" ||
                value == "false")
                return std::nullopt;
            return std::string(part.name) + " " + p.name + " wants on or off, not '" + value + "'";
        case SORVEL_SIM_PARAM_TEXT:
            if (value.empty()) return std::string(part.name) + " " + p.name + " wants a value";
            return std::nullopt;
        default:
            return std::string(part.name) + " " + p.name + " has a type this sorvel-sim does not know";
    }
}

std::string part_help_text(const sorvel_sim_part& p, bool on_i2c, bool on_spi) {
    std::string out = std::string(p.name) + ": " + (p.summary != nullptr ? p.summary : "") + "\n";
    std::string on;
    if (on_i2c) on += "--i2c ADDR=" + std::string(p.name);
    if (on_spi) on += std::string(on.empty() ? "" : ", ") + "--spi CS=" + p.name;
    // A part with pins can be attached by --part even if it is on a bus too, so the line may offer
    // several ways.
    if (p.pin_count != 0) on += std::string(on.empty() ? "" : ", ") + "--part " + p.name;
    out += "  attach with " + on + "[:NAME=VALUE,...]\n";
    if (on_spi) {
        // A mask of 0 stands for all four modes. Otherwise bit i means mode i: 0x09 prints as "0,
        // 3".
        const std::uint32_t modes = p.spi.modes == 0 ? 0x0F : p.spi.modes;
        std::string m;
        for (unsigned i = 0; i < 4; ++i) {
            if ((modes >> i & 1u) != 0) m += std::string(m.empty() ? "" : ", ") + std::to_string(i);
        }
        out += "  SPI: mode " + m + ", chip select active " + (p.spi.cs_active_high != 0 ? "high" : "low");
        if (p.spi.max_hz != 0) out += ", up to " + std::to_string(p.spi.max_hz) + " Hz";
        out += "\n";
    }
    if (on_i2c && p.i2c.max_hz != 0) out += "  I2C: up to " + std::to_string(p.i2c.max_hz) + " Hz\n";
    if (p.pin_count != 0) {
        out += "  pins:";
        for (std::uint32_t i = 0; i < p.pin_count; ++i) out += std::string(" ") + p.pins[i] + "=GPIO";
        out += "\n";
    }
    if (p.param_count != 0) out += "parameters:\n";
    for (std::uint32_t i = 0; i < p.param_count; ++i) {
        const sorvel_sim_param& q = p.params[i];
        std::string line = std::string("  ") + q.name + " (" + type_name(q.type);
        if (q.type == SORVEL_SIM_PARAM_INT || q.type == SORVEL_SIM_PARAM_REAL)
            line += " " + number_text(q.min) + " to " + number_text(q.max);
        if (q.unit != nullptr && *q.unit != '\0') line += std::string(" ") + q.unit;
        line += ")";
        if (q.default_value != nullptr && *q.default_value != '\0')
            line += std::string(", default ") + q.default_value;
        if ((q.flags & SORVEL_SIM_PARAM_RUNTIME) != 0) line += ", settable from a pin script";
        out += line + "\n      " + (q.help != nullptr ? q.help : "") + "\n";
    }
    return out;
}

// Uses the same parsers as check_part_param(), so a number accepted there has a value here.
// Switches and text have none.
std::optional<double> param_number(std::uint32_t type, const std::string& value) {
    if (type == SORVEL_SIM_PARAM_INT) return int_value(value);
    if (type == SORVEL_SIM_PARAM_REAL) return real_value(value);
    return std::nullopt;
}

std::optional<std::string> PartLibrary::check(unsigned index, const std::string& value) const {
    return check_part_param(*part_, index, value);
}

std::string PartLibrary::help() const { return part_help_text(*part_, on_i2c(), on_spi()); }

void set_parts_directory(std::string dir) { parts_dir() = std::move(dir); }
const std::string& parts_directory() { return parts_dir(); }

std::optional<std::string> find_part(const std::string& name_or_path) {
    struct stat st {};
    // A slash or the ending .so marks a path, which is taken as it stands and not looked for in
    // the parts directory.
    if (name_or_path.find('/') != std::string::npos || name_or_path.ends_with(".so")) {
        if (::stat(name_or_path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return name_or_path;
        return std::nullopt;
    }
    // The permitted characters include neither dot nor slash, so a bare name can only mean a file
    // directly in the parts directory. Without a directory set, no bare name is found.
    if (name_or_path.empty() || parts_dir().empty() ||
        name_or_path.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_-") != std::string::npos)
        return std::nullopt;
    std::string path = parts_dir() + "/" + name_or_path + ".so";
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
    return std::nullopt;
}

// ---- an instance -------------------------------------------------------------------------------

PartInstance::PartInstance(std::shared_ptr<PartLibrary> lib, std::string label) : lib_(std::move(lib)) {
    block_.label = std::move(label);
    host_.abi_version = SORVEL_SIM_PART_ABI_VERSION;
    // The callbacks get this pointer back as their context, so the instance has to stay at its
    // address for as long as the part lives.
    host_.ctx = this;
    host_.now = &host_now;
    host_.call_at = &host_call_at;
    host_.diagnostic = &host_diagnostic;
    host_.pin_read = &host_pin_read;
    host_.pin_drive = &host_pin_drive;
    // -1 marks a pin not connected. Set before create(), so a part that reads or drives a pin
    // there gets the answer for an unconnected one.
    pins_.assign(part().pin_count, -1);
    // The host table has to be complete by now, as the part may call it from within create().
    self_ = part().create(&host_);
    if (self_ == nullptr) throw std::runtime_error(lib_->path() + ": the part could not make an instance");
    // Registered last: when create() fails the constructor throws, the destructor does not run,
    // and nothing would take the pointer off the list.
    instances().push_back(this);
}

PartInstance* find_part_instance(std::string_view label) {
    for (PartInstance* p : instances()) {
        // With equal labels the instance made first is found.
        if (label == p->label()) return p;
    }
    return nullptr;
}

const std::vector<PartInstance*>& part_instances() { return instances(); }

namespace {
std::atomic<void (*)(Time)> timer_hook{nullptr};
}  // namespace

void set_part_timer_hook(void (*hook)(Time)) { timer_hook.store(hook); }

void run_part_timers(Time t) noexcept {
    for (PartInstance* p : instances()) {
        // An instance with nothing due is left alone, its time included, since run_timers() would
        // move that time to t.
        if (p->next_timer() <= t) p->run_timers(t);
    }
}

Time next_part_timer() noexcept {
    // The largest time stands for no timer, the same value as kNoDeadline, so it loses to any real
    // deadline in the minimum.
    Time best = ~Time{0};
    for (const PartInstance* p : instances()) best = std::min(best, p->next_timer());
    return best;
}

Time PartInstance::next_timer() const noexcept {
    Time best = ~Time{0};
    for (std::size_t i = 0; i < timer_count_; ++i) best = std::min(best, timers_[i].at);
    return best;
}

PartInstance::~PartInstance() {
    // Off the list first, so the timer functions no longer reach it. The listener goes before
    // destroy(), because it holds this and calls into the part's own object.
    std::erase(instances(), this);
    if (listening_ && gpio_ != nullptr) gpio_->remove_listener(listener_);
    if (part().destroy != nullptr) part().destroy(self_);
}

std::optional<std::string> PartInstance::set_param(std::string_view name, const std::string& value) {
    const int i = lib_->param_index(name);
    if (i < 0) return std::string("a ") + part().name + " has no parameter '" + std::string(name) + "'";
    // Type and range are checked before the part sees the value; its own set_param() can then
    // refuse it for reasons of its own, by returning non-zero.
    if (auto e = lib_->check(static_cast<unsigned>(i), value)) return e;
    // A part without set_param() accepts any value that passes the check, and nothing more
    // happens.
    if (part().set_param == nullptr) return std::nullopt;
    char error[160] = {};
    if (part().set_param(self_, static_cast<std::uint32_t>(i), value.c_str(), error, sizeof error) != 0) {
        // The part may have filled the buffer to the last byte, so the terminator is put in by
        // force.
        error[sizeof error - 1] = '\0';
        return std::string(part().name) + " " + std::string(name) + ": " +
               (error[0] != '\0' ? error : "value refused") + " ('" + value + "')";
    }
    return std::nullopt;
}

// For a value checked beforehand: the range is not looked at again here. There is no caller to
// return an error to, so a refusal by the part becomes a diagnostic.
void PartInstance::set_checked_param(std::string_view name, const std::string& value) noexcept {
    const int i = lib_->param_index(name);
    if (i < 0 || part().set_param == nullptr) return;
    char error[160] = {};
    if (part().set_param(self_, static_cast<std::uint32_t>(i), value.c_str(), error, sizeof error) == 0)
        return;
    error[sizeof error - 1] = '\0';
    char line[384];
    // The message is cut to the buffer if need be. The name is printed by its length, as a
    // string_view need not end in a zero.
    std::snprintf(line, sizeof line, "%s %.*s: %s ('%s')", part().name, static_cast<int>(name.size()),
                  name.data(), error[0] != '\0' ? error : "value refused", value.c_str());
    report(line);
}

std::optional<std::string> PartInstance::connect(GpioModel& gpio,
                                                 const std::vector<std::pair<std::string, unsigned>>& pins) {
    // An unknown pin name ends the call at once; the pins named before it are already entered in
    // pins_.
    for (const auto& [name, gpio_pin] : pins) {
        const int i = lib_->pin_index(name);
        if (i < 0) return std::string("a ") + part().name + " has no pin '" + name + "'";
        pins_[static_cast<std::size_t>(i)] = static_cast<int>(gpio_pin);
    }
    gpio_ = &gpio;
    // Room is made now because a change may be scheduled in the trap, where the list cannot grow.
    gpio.reserve_inputs(kPinChangeRoom);
    // listening_ keeps a second connect() from adding a second listener, which would tell the part
    // of each edge twice.
    if (part().pin_changed != nullptr && !listening_) {
        // Called as the pin changes, in the trap too: the part sees a trigger's edge before the
        // program's next register access, whether the program sleeps or polls.
        listener_ = gpio.add_signal_safe_listener([this](Time t, unsigned pin, bool level) {
            // No break at a match: several of the part's pins may be wired to the same GPIO, and
            // each is told.
            for (std::size_t i = 0; i < pins_.size(); ++i) {
                if (pins_[i] == static_cast<int>(pin)) {
                    // Timers due up to the edge go first, so the part does not see the edge ahead
                    // of an earlier event.
                    run_timers(t);
                    // Needed although run_timers() sets the time as well: it returns early for a
                    // part without a timer callback.
                    time_ = t;
                    // While this is set, host_pin_read() answers -1 instead of asking the model.
                    in_pin_changed_ = true;
                    part().pin_changed(self_, static_cast<std::uint32_t>(i), level ? 1 : 0, t);
                    in_pin_changed_ = false;
                }
            }
        });
        listening_ = true;
    }
    return std::nullopt;
}

void PartInstance::power_on() {
    if (part().reset != nullptr) part().reset(self_);
}

void PartInstance::run_timers(Time t) {
    // A callback that leads back here finds the flag set and returns; the loop already running
    // picks up whatever has become due.
    if (in_timers_ || part().timer == nullptr) return;
    in_timers_ = true;
    while (true) {
        // An index equal to timer_count_ means none found. The table is not sorted: with timers at
        // 30, 10 and 20 and t = 25, the passes run 10, then 20, and leave 30.
        std::size_t first = timer_count_;
        for (std::size_t i = 0; i < timer_count_; ++i) {
            if (timers_[i].at <= t && (first == timer_count_ || timers_[i].at < timers_[first].at)) first = i;
        }
        if (first == timer_count_) break;
        const Timer due = timers_[first];
        // Taken out before the callback, the last entry filling the gap, so the part finds a free
        // slot when it sets its next timer. One set for a time not after t still runs in this
        // call.
        timers_[first] = timers_[--timer_count_];
        // The part sees the time the timer was set for, even when t is already later.
        time_ = due.at;
        part().timer(self_, due.tag);
    }
    time_ = t;
    in_timers_ = false;
}

void PartInstance::report(const char* text) {
    ++reports_;
    diagnostics().report(DiagnosticKind::device, block_, 0, time_, text);
}

void PartInstance::finish() {
    if (part().finish != nullptr) part().finish(self_);
}

std::vector<std::uint8_t> PartInstance::save() const {
    std::vector<std::uint8_t> out;
    if (part().save == nullptr) return out;
    // Saved as of now (a clock's time), not of the part's last callback.
    time_ = std::max(time_, sorvel_sim::now());
    // Called twice: without a buffer for the size, then with one. The second result sets the final
    // length, so a part may write less than it announced.
    out.resize(part().save(self_, nullptr, 0));
    if (!out.empty()) out.resize(part().save(self_, out.data(), out.size()));
    return out;
}

bool PartInstance::restore(const std::vector<std::uint8_t>& bytes) {
    // A part that cannot restore accepts only an empty state, which is what save() gives for a
    // part without a save function.
    if (part().restore == nullptr) return bytes.empty();
    return part().restore(self_, bytes.data(), bytes.size()) == 0;
}

// The time of the event being handled, not a reading of the simulator's clock.
sorvel_sim_time_ns PartInstance::host_now(void* ctx) { return static_cast<PartInstance*>(ctx)->time_; }

int32_t PartInstance::host_call_at(void* ctx, sorvel_sim_time_ns at, uint64_t tag) {
    auto* self = static_cast<PartInstance*>(ctx);
    // The table has a fixed size, so setting a timer allocates nothing. When it is full the timer
    // is not set and the part is told by -1.
    if (self->timer_count_ == kTimers) return -1;
    self->timers_[self->timer_count_++] = Timer{at, tag};
    // Called after the timer is stored, so a hook that asks next_part_timer() already finds it.
    if (void (*hook)(Time) = timer_hook.load(); hook != nullptr) hook(at);
    return 0;
}

void PartInstance::host_diagnostic(void* ctx, uint32_t kind, const char* text) {
    auto* self = static_cast<PartInstance*>(ctx);
    ++self->reports_;
    // A kind not known here is reported as a device diagnostic.
    const DiagnosticKind k = kind == SORVEL_SIM_DIAG_TIMING       ? DiagnosticKind::timing
                             : kind == SORVEL_SIM_DIAG_UNMODELLED ? DiagnosticKind::unmodelled
                                                                  : DiagnosticKind::device;
    diagnostics().report(k, self->block_, 0, self->time_, text != nullptr ? text : "");
}

int32_t PartInstance::host_pin_read(void* ctx, uint32_t pin) {
    auto* self = static_cast<PartInstance*>(ctx);
    // In pin_changed() the model is settling its pins: asking it would settle again from within.
    if (pin >= self->pins_.size() || self->pins_[pin] < 0 || self->gpio_ == nullptr || self->in_pin_changed_)
        return -1;
    return self->gpio_->level(static_cast<unsigned>(self->pins_[pin])) ? 1 : 0;
}

void PartInstance::host_pin_drive(void* ctx, uint32_t pin, uint32_t level, sorvel_sim_time_ns at) {
    auto* self = static_cast<PartInstance*>(ctx);
    if (pin >= self->pins_.size() || self->pins_[pin] < 0 || self->gpio_ == nullptr) return;
    const auto gpio_pin = static_cast<unsigned>(self->pins_[pin]);
    // A bus callback or a pin script's value runs in the trap, where nothing may allocate: the
    // schedule keeps room for the part's changes, made again whenever the part is called outside.
    if (!in_signal_context()) {
        // Outside the trap the list may grow, so the room is renewed here before the change is
        // added.
        if (!self->gpio_->input_room()) self->gpio_->reserve_inputs(kPinChangeRoom);
    } else if (!self->gpio_->input_room()) {
        // In the trap a change without room is lost, and the report says so. SafeText builds the
        // message without allocating.
        SafeText text;
        text.str("more than ").dec(kPinChangeRoom).str(" pin changes of the part pending in the trap: GPIO ");
        text.dec(gpio_pin).str("'s change is dropped").ch('\0');
        self->report(text.data());
        return;
    }
    // Release is a third state beside high and low: the part stops driving the pin. Any other
    // value than high counts as low.
    if (level == SORVEL_SIM_RELEASE)
        self->gpio_->schedule_release(at, gpio_pin);
    else
        self->gpio_->schedule_input(at, gpio_pin, level == SORVEL_SIM_HIGH);
}

// ---- on the I2C bus ----------------------------------------------------------------------------

void PartI2cTarget::reset() {
    // The clock rate and the verdict on it are kept, as they belong to the bus and not to the
    // chip's state.
    in_transaction_ = false;
    if (inst_->part().reset != nullptr) inst_->part().reset(inst_->self());
}

void PartI2cTarget::begin() {
    // Timers before the time: they run at their own due times, and the part must then see the time
    // of the bus event.
    inst_->run_timers(time());
    inst_->set_time(time());
}

// Worked through for a 400000 Hz part: 400600 * 100 is 40060000, not above 400000 * 101 =
// 40400000, so it passes; 404001 Hz does not. The products are taken in 64 bits, since 32 would
// overflow from about 43 MHz.
void PartI2cTarget::bus_rate(std::uint32_t scl_hz) {
    begin();
    const sorvel_sim_i2c& i2c = inst_->part().i2c;
    const bool changed = scl_hz != rate_;
    rate_ = scl_hz;
    // A divider rounded down to an even value runs a requested 400 kHz at 400.6 kHz, which a chip
    // rated for 400 kHz takes: the limit has 1% of margin.
    too_fast_ = i2c.max_hz != 0 && std::uint64_t{scl_hz} * 100 > std::uint64_t{i2c.max_hz} * 101;
    // Reported only when the rate changes, so a program that stays too fast does not repeat the
    // message at each transfer.
    if (too_fast_ && changed) {
        SafeText text;
        text.str("I2C clock ").dec(scl_hz).str(" Hz, above the ").str(inst_->part().name).str("'s ");
        text.dec(i2c.max_hz).str(" Hz: it does not acknowledge").ch('\0');
        inst_->report(text.data());
    }
    if (changed && i2c.rate != nullptr) i2c.rate(inst_->self(), scl_hz);
}

bool PartI2cTarget::address(bool read) {
    begin();
    // An address with no STOP since the last one is a repeated START. The flag is set even when
    // the address is then refused for its rate.
    const bool repeated = in_transaction_;
    in_transaction_ = true;
    if (too_fast_) return false;
    return inst_->part().i2c.start(inst_->self(), addr7_, read ? 1 : 0, repeated ? 1 : 0) != 0;
}

bool PartI2cTarget::write(std::uint8_t byte) {
    begin();
    // A part without a write function does not acknowledge data.
    if (inst_->part().i2c.write == nullptr) return false;
    return inst_->part().i2c.write(inst_->self(), byte) != 0;
}

std::uint8_t PartI2cTarget::read() {
    begin();
    // What a master reads when no device pulls the data line low.
    if (inst_->part().i2c.read == nullptr) return 0xFF;
    return inst_->part().i2c.read(inst_->self());
}

void PartI2cTarget::stop() {
    begin();
    in_transaction_ = false;
    if (inst_->part().i2c.stop != nullptr) inst_->part().i2c.stop(inst_->self());
}

// ---- on SPI0 -----------------------------------------------------------------------------------

void PartSpiTarget::reset() {
    selected_ = false;
    fit_.reset();
    if (inst_->part().reset != nullptr) inst_->part().reset(inst_->self());
}

void PartSpiTarget::begin() {
    inst_->run_timers(time());
    inst_->set_time(time());
}

void PartSpiTarget::select(bool active) {
    begin();
    const sorvel_sim_spi& spi = inst_->part().spi;
    if (!active) {
        // The part hears of a deselect only after a select that reached it: with the wrong
        // polarity it was not told of the selection either.
        if (selected_ && fit_.fit() != SpiFit::Fit::polarity && spi.deselect != nullptr)
            spi.deselect(inst_->self());
        selected_ = false;
        return;
    }
    selected_ = true;
    // As in the help text, a mode mask of 0 allows all four modes.
    const SpiChipLimits limits{spi.modes == 0 ? 0x0Fu : spi.modes, spi.max_hz, spi.cs_active_high != 0};
    const SpiFit::Fit fit = fit_.select(settings_, limits, inst_->part().name);
    if (fit != SpiFit::Fit::ok) inst_->report(fit_.text());
    // A misfit other than polarity is reported, yet the part is still selected. The mask keeps the
    // mode within 0 to 3.
    if (fit != SpiFit::Fit::polarity && spi.select != nullptr)
        spi.select(inst_->self(), settings_.mode & 3u, settings_.cs_active_high ? 1 : 0, settings_.sclk_hz);
}

std::uint8_t PartSpiTarget::transfer(std::uint8_t mosi) {
    begin();
    const sorvel_sim_spi& spi = inst_->part().spi;
    // The byte goes by way of fit_, which decides what the part sees of it and what comes back to
    // the master.
    return fit_.transfer(mosi, [&](std::uint8_t seen) { return spi.transfer(inst_->self(), seen); });
}

}  // namespace sorvel_sim
