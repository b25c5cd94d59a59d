// SPDX-License-Identifier: MIT
// The diagnostics channel: a fixed table written from the trap, read by tests and the runner.

#include "sorvel_sim/diagnostics.hpp"

#include <atomic>
#include <cstring>
#include <ostream>

#include "base/context.hpp"
#include "base/safe_text.hpp"

namespace sorvel_sim {
namespace {

// Indexed by the enumerator's value, so the order must follow DiagnosticKind. A name too few still
// compiles and leaves a null pointer, which SafeText::str() would read through.
constexpr const char* kKindNames[kDiagnosticKinds] = {
    "no-password", "busy-change", "no-value", "fifo-overflow", "fifo-underflow", "unmodelled",
    "unrouted",    "timing",      "board",    "power-domain",  "fast-wait",      "device"};

// Holds no owning strings, so that a report can fill it without allocating: the text is cut to 111
// characters and a zero, while block and reg are kept as pointers and must outlive the entry.
struct Entry {
    DiagnosticKind kind;
    const char* block;  // the models' names and register names are string literals
    const char* reg;
    std::uint32_t word;
    Time time;
    char text[112];
};

// total counts every report since the last clear(), kept or not; while it is below kCapacity it is
// also the index of the next free entry.
struct Channel {
    Entry entries[Diagnostics::kCapacity];
    std::uint64_t counts[kDiagnosticKinds];
    std::uint64_t total;
    bool echoed[kDiagnosticKinds];
    Diagnostics::Echo echo;
    int fd;
    std::atomic_flag lock;
};
// Constant-initialised, so a report made before the dynamic initialisers have run finds a usable
// channel.
constinit Channel channel{{}, {}, 0, {}, Diagnostics::Echo::none, 2, ATOMIC_FLAG_INIT};

/// The channel's lock, with every signal blocked while it is held (a report can come from the
/// trap on one thread while a test reads the channel on another).
class Locked {
  public:
    // Signals are already blocked when the spin starts, since members are constructed before this
    // body. Otherwise a handler that reports on the thread holding the lock would spin for ever.
    // The lock is not recursive: no method may call another locking one while it holds a Locked.
    Locked() noexcept {
        while (channel.lock.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~Locked() { channel.lock.clear(std::memory_order_release); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

  private:
    SignalsBlocked blocked_;  // before the lock, released after it
};

// The register appears as its byte offset, four times the word index: word 13 prints as (+0x034).
void format_line(SafeText& t, DiagnosticKind kind, const char* block, const char* reg, std::uint32_t word,
                 Time time, const char* text) {
    t.str(kKindNames[static_cast<std::size_t>(kind)]).str(": ").str(block).ch(' ').str(reg);
    t.str(" (+").hex(word * 4u, 3).str(") at ").dec(time).str(" ns: ").str(text);
}

Diagnostic to_diagnostic(const Entry& e) {
    return Diagnostic{e.kind, e.block, e.word, e.reg, e.time, e.text};
}

// A null value means the report has none. With text "late" and value 0x1f the body becomes "late
// (value 0x0000001f)".
void add(DiagnosticKind kind, const Device& block, std::uint32_t word, Time t, const char* text,
         const std::uint32_t* value) noexcept {
    preserve_program_vectors();  // rare; the text's copies (base/context.hpp)
    SafeText body;
    body.str(text);
    if (value != nullptr) body.str(" (value ").hex(*value, 8).ch(')');
    body.ch('\0');
    const char* reg = block.register_name(word);
    Locked l;
    const auto k = static_cast<std::size_t>(kind);
    // Once the table is full the earliest reports stay and later ones are only counted, and echoed
    // if the mode asks for it.
    if (channel.total < Diagnostics::kCapacity) {
        Entry& e = channel.entries[channel.total];
        e = Entry{kind, block.name(), reg, word, t, {}};
        // size() includes the zero appended above; the example's 23 characters give a size of 24
        // and a len of 23.
        const std::size_t len = body.size() - 1;
        const std::size_t n = len < sizeof e.text - 1 ? len : sizeof e.text - 1;
        std::memcpy(e.text, body.data(), n);
        e.text[n] = '\0';
    }
    ++channel.total;
    ++channel.counts[k];
    // The kind is marked even while echo is off, so switching to first_of_kind later prints
    // nothing for a kind already reported, until clear().
    const bool first = !channel.echoed[k];
    channel.echoed[k] = true;
    if (channel.echo == Diagnostics::Echo::all ||
        (channel.echo == Diagnostics::Echo::first_of_kind && first)) {
        SafeText line;
        line.str("sorvel-sim: diagnostic: ");
        format_line(line, kind, block.name(), reg, word, t, body.data());
        // Written with the lock still held, so that lines from two threads come out one after the
        // other.
        line.ch('\n').flush(channel.fd);
    }
}

}  // namespace

const char* diagnostic_kind_name(DiagnosticKind k) { return kKindNames[static_cast<std::size_t>(k)]; }

std::string Diagnostic::line() const {
    SafeText t;
    format_line(t, kind, block.c_str(), reg.c_str(), word, time, text.c_str());
    return std::string(t.data(), t.size());
}

std::ostream& operator<<(std::ostream& os, const Diagnostic& d) { return os << d.line(); }

void Diagnostics::report(DiagnosticKind kind, const Device& block, std::uint32_t word, Time t,
                         const char* text) noexcept {
    add(kind, block, word, t, text, nullptr);
}

void Diagnostics::report(DiagnosticKind kind, const Device& block, std::uint32_t word, Time t,
                         const char* text, std::uint32_t value) noexcept {
    add(kind, block, word, t, text, &value);
}

std::vector<Diagnostic> Diagnostics::entries() const {
    std::vector<Entry> copy;
    {
        // Only the raw entries are copied under the lock; the conversion to Diagnostic waits until
        // signals are unblocked again.
        Locked l;
        const std::size_t n = channel.total < kCapacity ? channel.total : kCapacity;
        copy.assign(channel.entries, channel.entries + n);
    }
    std::vector<Diagnostic> out;
    out.reserve(copy.size());
    for (const Entry& e : copy) out.push_back(to_diagnostic(e));
    return out;
}

// Filters the kept entries only, so the result can be shorter than count(k) once the table has
// overflowed.
std::vector<Diagnostic> Diagnostics::entries(DiagnosticKind k) const {
    std::vector<Diagnostic> all = entries();
    std::erase_if(all, [k](const Diagnostic& d) { return d.kind != k; });
    return all;
}

std::uint64_t Diagnostics::count(DiagnosticKind k) const {
    Locked l;
    return channel.counts[static_cast<std::size_t>(k)];
}

std::uint64_t Diagnostics::total() const {
    Locked l;
    return channel.total;
}

std::string Diagnostics::summary() const {
    std::string out;
    for (const Diagnostic& d : entries()) {
        out += d.line();
        out += '\n';
    }
    // Read under a lock of its own, after entries() has released its lock. With kCapacity + 3
    // reports the last line is "(3 more)".
    const std::uint64_t n = total();
    if (n > kCapacity) {
        out += '(';
        out += std::to_string(n - kCapacity);
        out += " more)\n";
    }
    return out;
}

void Diagnostics::clear() {
    Locked l;
    // Zeroing total is enough to hide the old entries, which are overwritten later. The echo mode
    // and descriptor are settings and stay.
    channel.total = 0;
    for (auto& c : channel.counts) c = 0;
    for (bool& e : channel.echoed) e = false;
}

std::vector<Diagnostic> Diagnostics::take() {
    std::vector<Diagnostic> out = entries();
    clear();
    return out;
}

void Diagnostics::set_echo(Echo e, int fd) {
    // Mode and descriptor change under one lock, so no report sees the new mode with the old
    // descriptor.
    Locked l;
    channel.echo = e;
    channel.fd = fd;
}

Diagnostics::Echo Diagnostics::echo() const {
    Locked l;
    return channel.echo;
}

namespace {
constinit Diagnostics the_channel;  // stateless: the channel itself is constant-initialised above
}  // namespace

Diagnostics& diagnostics() { return the_channel; }

}  // namespace sorvel_sim
