// SPDX-License-Identifier: MIT
#include "runner/state.hpp"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "sorvel_sim/devices/builtin.hpp"
#include "sorvel_sim/devices/parts.hpp"
#include "sorvel_sim/sim.hpp"

namespace sorvel_sim {
namespace {

constexpr std::string_view kHeader = "sorvel-sim state 2";
/// The form before the end line: loaded with a warning (nothing says whether it is whole).
constexpr std::string_view kHeaderWithoutEnd = "sorvel-sim state 1";

/// CRC-32 (the IEEE polynomial, reflected, as zlib's crc32) of `text`.
std::uint32_t crc32(std::string_view text) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : text) {
        c ^= b;
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

/// The end line for `body` (every line before it, the header included).
std::string end_line(std::string_view body) {
    std::size_t lines = 0;
    for (char c : body) lines += c == '\n' ? 1 : 0;
    char line[64];
    std::snprintf(line, sizeof line, "end %zu 0x%08x\n", lines, crc32(body));
    return line;
}

struct Writer {
    std::string text{std::string(kHeader) + "\n"};
    void reg(Block b, std::uint32_t word, std::uint32_t value) {
        char line[64];
        std::snprintf(line, sizeof line, "%s 0x%03x 0x%08x\n", block_name(b), word, value);
        text += line;
    }
    void memory(const char* bus, unsigned where, const std::uint8_t* bytes, std::size_t n) {
        char head[32];
        std::snprintf(head, sizeof head, bus[0] == 'i' ? "memory %s 0x%02x " : "memory %s %u ", bus, where);
        text += head;
        hex(bytes, n);
    }
    /// A part's contents, by the label of its instance ("ds3231@0x68", "hc-sr04").
    void part(const char* label, const std::vector<std::uint8_t>& bytes) {
        text += std::string("part ") + label + " ";
        hex(bytes.data(), bytes.size());
    }
    void hex(const std::uint8_t* bytes, std::size_t n) {
        static constexpr char kHex[] = "0123456789abcdef";
        for (std::size_t i = 0; i < n; ++i) {
            text += kHex[bytes[i] >> 4];
            text += kHex[bytes[i] & 15];
        }
        text += '\n';
    }
};

// Decodes two digits per byte into `out`. An odd length fails with `out` untouched; a bad digit
// fails with the bytes before it already in `out`, so callers must not use it after false. Empty
// input succeeds with no bytes.
bool hex_bytes(std::string_view s, std::vector<std::uint8_t>& out) {
    if (s.size() % 2 != 0) return false;
    out.clear();
    for (std::size_t i = 0; i < s.size(); i += 2) {
        std::uint8_t v = 0;
        auto [p, ec] = std::from_chars(s.data() + i, s.data() + i + 2, v, 16);
        // from_chars() stops without an error at the first character that is no digit: "4g" gives
        // 4 with p on the 'g'. Only the check of p rejects that.
        if (ec != std::errc{} || p != s.data() + i + 2) return false;
        out.push_back(v);
    }
    return true;
}

}  // namespace

std::string state_text(Soc& soc) {
    Writer w;
    const Time t = now();
    GpioModel& gpio = soc.gpio();
    // Output latches, then the pulls by the standard sequence, then functions and detectors.
    for (unsigned bank = 0; bank < 2; ++bank) {
        std::uint32_t set = 0;
        for (unsigned bit = 0; bit < 32 && bank * 32 + bit < gpio.pin_count(); ++bit) {
            if (gpio.latch(bank * 32 + bit)) set |= 1u << bit;
        }
        if (set != 0) w.reg(Block::gpio, gpio::kGpset0 + bank, set);
    }
    // The Pi 4's SoC keeps its pulls in registers of their own, which the state writes back as they read.
    for (unsigned reg = 0; gpio.pi4_pulls() && reg < gpio::kPupPdnWords; ++reg)
        w.reg(Block::gpio, gpio::kPupPdnCntrl0 + reg, gpio.read(gpio::kPupPdnCntrl0 + reg, t));
    for (Pull mode : {Pull::off, Pull::down, Pull::up}) {
        if (gpio.pi4_pulls()) break;
        std::uint32_t mask[2] = {0, 0};
        for (unsigned pin = 0; pin < gpio::kPins; ++pin) {
            if (gpio.pull(pin) == mode) mask[pin / 32] |= 1u << (pin % 32);
        }
        w.reg(Block::gpio, gpio::kGppud, static_cast<std::uint32_t>(mode));
        for (unsigned bank = 0; bank < 2; ++bank) {
            w.reg(Block::gpio, gpio::kGppudclk0 + bank, mask[bank]);
            w.reg(Block::gpio, gpio::kGppudclk0 + bank, 0);
        }
    }
    if (!gpio.pi4_pulls()) w.reg(Block::gpio, gpio::kGppud, 0);
    for (std::uint32_t word = gpio::kGpfsel0; word < gpio::kGpfsel0 + 6; ++word)
        w.reg(Block::gpio, word, gpio.read(word, t));
    for (std::uint32_t first :
         {gpio::kGpren0, gpio::kGpfen0, gpio::kGphen0, gpio::kGplen0, gpio::kGparen0, gpio::kGpafen0}) {
        for (std::uint32_t word = first; word < first + 2; ++word)
            w.reg(Block::gpio, word, gpio.read(word, t));
    }
    for (std::uint32_t word = pads::kFirstPadWord; word < pads::kFirstPadWord + pads::kPadWords; ++word)
        w.reg(Block::pads, word, pads::kPassword | (soc.pads().read(word, t) & 0x1F));
    ClockManagerModel& clk = soc.clk();
    w.reg(Block::clk, cm::kPwmDiv, cm::kPassword | (clk.read(cm::kPwmDiv, t) & 0xFFFFFF));
    w.reg(Block::clk, cm::kPwmCtl, cm::kPassword | (clk.read(cm::kPwmCtl, t) & cm::kCtlStored));
    PwmModel& pwm = soc.pwm();
    for (std::uint32_t word : {pwm::kRng1, pwm::kDat1, pwm::kRng2, pwm::kDat2})
        w.reg(Block::pwm, word, pwm.read(word, t));
    w.reg(Block::pwm, pwm::kCtl, pwm.read(pwm::kCtl, t) & pwm::kCtlStored & ~pwm::kCtlClrf1);
    Spi0Model& spi = soc.spi0();
    for (std::uint32_t word : {spi0::kClk, spi0::kDlen, spi0::kLtoh, spi0::kDc})
        w.reg(Block::spi0, word, spi.read(word, t));
    w.reg(Block::spi0, spi0::kCs, spi.read(spi0::kCs, t) & 0x00E0FE4Fu);
    Bsc1Model& bsc = soc.bsc1();
    for (std::uint32_t word :
         {Bsc1Model::kDiv, Bsc1Model::kDel, Bsc1Model::kClkt, Bsc1Model::kA, Bsc1Model::kDlen})
        w.reg(Block::bsc1, word, bsc.read(word, t));
    w.reg(Block::bsc1, Bsc1Model::kC,
          bsc.read(Bsc1Model::kC, t) &
              (Bsc1Model::kCI2cen | Bsc1Model::kCIntr | Bsc1Model::kCIntt | Bsc1Model::kCIntd));
    for (std::uint32_t word = 0; word < kBlockWords && soc.bsc0().has_register(word); ++word)
        w.reg(Block::bsc0, word, soc.bsc0().read(word, t));
    for (std::uint32_t word = st::kC0; word < st::kC0 + st::kCompares; ++word)
        w.reg(Block::st, word, soc.st().read(word, t));
    // The contents of the built-in kinds that keep some (the EEPROMs).
    for (unsigned addr = 0; addr < 0x80; ++addr) {
        if (auto mem = target_contents(bsc.target(static_cast<std::uint8_t>(addr))); !mem.empty())
            w.memory("i2c", addr, mem.data(), mem.size());
    }
    for (unsigned cs = 0; cs < 3; ++cs) {
        if (auto mem = target_contents(spi.target(cs)); !mem.empty())
            w.memory("spi", cs, mem.data(), mem.size());
    }
    for (const PartInstance* p : part_instances()) {
        const std::vector<std::uint8_t> bytes = p->save();
        if (!bytes.empty()) w.part(p->label(), bytes);
    }
    return w.text + end_line(w.text);
}

std::string load_state(Soc& soc, const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};  // no state yet: a board at power-on
    std::ostringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    if (text.empty()) return {};
    std::size_t line_no = 0;
    std::size_t pos = 0;
    auto bad = [&](const std::string& why) {
        return std::runtime_error(path + ":" + std::to_string(line_no) + ": " + why);
    };
    // The whole file is checked before any of it is applied: nothing half-loaded.
    std::string warning;
    const std::size_t header_end = text.find('\n');
    const std::string_view header(text.data(), header_end == std::string::npos ? text.size() : header_end);
    std::size_t body_size = text.size();  // what the register lines are read from
    if (header == kHeaderWithoutEnd) {
        warning =
            path +
            ": written by an earlier sorvel-sim (no end line, so a file cut short cannot be told from a "
            "whole one): loaded as it is, saved in the current form";
    } else if (header == kHeader) {
        // The last line must be the end line, "end LINES CRC", counting and summing every line before it.
        std::size_t lines = 0;
        for (char c : text) lines += c == '\n' ? 1 : 0;
        line_no = lines + (text.back() == '\n' ? 0 : 1);
        if (text.back() != '\n')
            throw bad("the file ends in the middle of this line: it was cut short (no end line)");
        const std::size_t last = text.rfind('\n', text.size() - 2);
        const std::size_t last_start = last == std::string::npos ? 0 : last + 1;
        const std::string_view last_line(text.data() + last_start, text.size() - 1 - last_start);
        auto f = split_fields(last_line);
        if (f.empty() || f[0] != "end")
            throw bad("the file ends without its end line (\"end LINES CHECKSUM\"): it was cut short");
        auto count = f.size() == 3 ? parse_number<std::size_t>(f[1]) : std::nullopt;
        auto sum = f.size() == 3 ? parse_number<std::uint32_t>(f[2]) : std::nullopt;
        if (!count || !sum) throw bad("expected \"end LINES CHECKSUM\"");
        const std::string_view body(text.data(), last_start);
        if (*count != lines - 1)
            throw bad("the end line counts " + std::to_string(*count) + " lines before it, the file has " +
                      std::to_string(lines - 1));
        if (*sum != crc32(body)) throw bad("the checksum does not match the lines before the end line");
        body_size = last_start;
        line_no = 0;
    }
    // (any other first line is refused below)
    std::vector<std::uint8_t> bytes;
    const Time t = now();
    // The replayed writes are the runner's, not the program's: what a model reports about them
    // (a DLEN write is "unmodelled", say) is neither echoed nor kept. The load comes before the
    // program's first access, so the channel holds nothing else yet.
    struct Quiet {
        Diagnostics& d;
        Diagnostics::Echo echo;
        explicit Quiet(Diagnostics& ch) : d(ch), echo(ch.echo()) { d.set_echo(Diagnostics::Echo::none); }
        Quiet(const Quiet&) = delete;
        Quiet& operator=(const Quiet&) = delete;
        ~Quiet() {
            d.clear();
            d.set_echo(echo);
        }
    } quiet(soc.diagnostics());
    while (pos < body_size) {
        std::size_t eol = text.find('\n', pos);
        if (eol == std::string::npos || eol >= body_size) eol = body_size;
        std::string_view line(text.data() + pos, eol - pos);
        pos = eol + 1;
        ++line_no;
        if (line_no == 1) {
            if (line != kHeader && line != kHeaderWithoutEnd)
                throw bad("not a sorvel-sim state file (first line is not \"" + std::string(kHeader) + "\")");
            continue;
        }
        auto f = split_fields(line);
        if (f.empty()) continue;
        if (f[0] == "memory") {
            if (f.size() != 4 || (f[1] != "i2c" && f[1] != "spi"))
                throw bad("expected \"memory i2c|spi WHERE HEX\"");
            auto where = parse_number<std::uint32_t>(f[2]);
            if (!where || !hex_bytes(f[3], bytes)) throw bad("bad memory line");
            std::span<std::uint8_t> mem;
            if (f[1] == "i2c") {
                if (*where < 0x80)
                    mem = target_contents(soc.bsc1().target(static_cast<std::uint8_t>(*where)));
            } else if (*where < 3) {
                mem = target_contents(soc.spi0().target(*where));
            }
            // Kept only by the same kind of chip, of the same size, at the same place.
            if (mem.size() == bytes.size()) std::copy(bytes.begin(), bytes.end(), mem.begin());
            continue;
        }
        if (f[0] == "part") {
            if (f.size() != 3 || !hex_bytes(f[2], bytes)) throw bad("expected \"part LABEL HEX\"");
            // Kept only by a part of the same kind at the same place that takes the bytes as its own.
            if (PartInstance* p = find_part_instance(f[1]); p != nullptr) (void)p->restore(bytes);
            continue;
        }
        if (f.size() != 3) throw bad("expected \"BLOCK WORD VALUE\"");
        auto block = block_by_name(std::string(f[0]));
        auto word = parse_number<std::uint32_t>(f[1]);
        auto value = parse_number<std::uint32_t>(f[2]);
        if (!block) throw bad("unknown block '" + std::string(f[0]) + "'");
        if (!word || !value) throw bad("bad word or value");
        Device& dev = soc.device(*block);
        if (*word >= kBlockWords || !dev.has_register(*word))
            throw bad("no register " + std::string(f[1]) + " in block " + std::string(f[0]));
        dev.write(*word, *value, t);
    }
    soc.gpio().forget_pull_timing();  // the program's first pull change is not timed against the replay
    return warning;
}

}  // namespace sorvel_sim
