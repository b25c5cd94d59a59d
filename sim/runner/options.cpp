// SPDX-License-Identifier: MIT
#include "runner/options.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>

namespace sorvel_sim {
namespace {

template <typename T>
std::optional<T> parse_number(const std::string& s, int base = 10) {
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        T v{};
        auto [p, ec] = std::from_chars(s.data() + 2, s.data() + s.size(), v, base);
        if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
        return v;
    }
    T v{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (s.empty() || ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return v;
}

struct ErrnoName {
    const char* name;
    int value;
};
constexpr ErrnoName kErrnoNames[] = {
    {"EPERM", EPERM},   {"ENOENT", ENOENT}, {"EIO", EIO},       {"ENXIO", ENXIO},
    {"EBADF", EBADF},   {"EAGAIN", EAGAIN}, {"ENOMEM", ENOMEM}, {"EACCES", EACCES},
    {"EFAULT", EFAULT}, {"EBUSY", EBUSY},   {"ENODEV", ENODEV}, {"EINVAL", EINVAL},
    {"EMFILE", EMFILE}, {"ENFILE", ENFILE}, {"EROFS", EROFS},   {"EOVERFLOW", EOVERFLOW},
};

/// Splits "A=B" into A and B.
bool split(const std::string& s, std::string& a, std::string& b) {
    auto eq = s.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == s.size()) return false;
    a = s.substr(0, eq);
    b = s.substr(eq + 1);
    return true;
}

}  // namespace

std::optional<int> parse_errno(const std::string& text) {
    for (const ErrnoName& e : kErrnoNames) {
        if (text == e.name) return e.value;
    }
    auto n = parse_number<int>(text);
    if (n && *n > 0 && *n < 4096) return n;
    return std::nullopt;
}

ParseResult parse_runner_options(const std::vector<std::string>& args, RunnerOptions& out) {
    ParseResult r;
    auto fail = [&r](std::string message) {
        r.error = std::move(message);
        return r;
    };
    std::size_t i = 0;
    auto value = [&](const std::string& opt, std::string& v) {
        if (i + 1 >= args.size()) {
            r.error = opt + " needs a value";
            return false;
        }
        v = args[++i];
        return true;
    };
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a.size() < 2 || a[0] != '-') break;
        std::string v;
        std::string left;
        std::string right;
        if (a == "--help" || a == "-h") {
            out.help = true;
        } else if (a == "--spi") {
            if (!value(a, v)) return r;
            auto cs = split(v, left, right) ? parse_number<unsigned>(left) : std::nullopt;
            if (!cs || *cs > 2) return fail("--spi wants CS=KIND with CS 0, 1 or 2, not '" + v + "'");
            if (make_spi_target(right) == nullptr)
                return fail("--spi: unknown peripheral kind '" + right + "'");
            out.spi.emplace_back(*cs, right);
        } else if (a == "--i2c") {
            if (!value(a, v)) return r;
            auto addr = split(v, left, right) ? parse_number<unsigned>(left) : std::nullopt;
            if (!addr || *addr > 0x7F)
                return fail("--i2c wants ADDR=KIND with a 7-bit ADDR, not '" + v + "'");
            if (make_i2c_target(right) == nullptr) return fail("--i2c: unknown device kind '" + right + "'");
            out.i2c.emplace_back(static_cast<std::uint8_t>(*addr), right);
        } else if (a == "--pins") {
            if (!value(a, out.pins_file)) return r;
        } else if (a == "--vcd") {
            if (!value(a, out.vcd_file)) return r;
        } else if (a == "--vcd-pins") {
            if (!value(a, v)) return r;
            out.vcd_pins.clear();
            std::size_t start = 0;
            while (start <= v.size()) {
                std::size_t comma = v.find(',', start);
                std::string item =
                    v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
                auto pin = parse_number<unsigned>(item);
                if (!pin || *pin > 53) return fail("--vcd-pins: '" + item + "' is not a GPIO number 0-53");
                out.vcd_pins.push_back(*pin);
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
        } else if (a == "--bus-log") {
            out.bus_log = true;
        } else if (a.starts_with("--bus-log=")) {
            out.bus_log = true;
            out.bus_log_file = a.substr(10);
        } else if (a == "--diagnostics=all") {
            out.all_diagnostics = true;
        } else if (a == "--diagnostics=first") {
            out.all_diagnostics = false;
        } else if (a.starts_with("--diagnostics")) {
            return fail("--diagnostics wants =first or =all");
        } else if (a == "--real-time") {
            out.real_time = true;
        } else if (a == "--access-cost") {
            if (!value(a, v)) return r;
            auto ns = parse_number<Time>(v);
            if (!ns) return fail("--access-cost wants nanoseconds, not '" + v + "'");
            out.access_cost = *ns;
        } else if (a == "--hang-bound") {
            if (!value(a, v)) return r;
            auto n = parse_number<std::uint64_t>(v);
            if (!n) return fail("--hang-bound wants a number of reads, not '" + v + "'");
            out.hang_bound = *n;
        } else if (a == "--fail-open") {
            if (!value(a, v)) return r;
            auto e = parse_errno(v);
            if (!e) return fail("--fail-open wants an errno number or name, not '" + v + "'");
            out.fail_open = *e;
        } else if (a == "--soc-ranges") {
            if (!value(a, v)) return r;
            out.soc_ranges_set = true;
            if (v == "none") {
                out.soc_ranges.reset();
                continue;
            }
            std::vector<std::uint8_t> bytes;
            if (v != "empty") {
                std::size_t start = 0;
                while (start <= v.size()) {
                    std::size_t comma = v.find(',', start);
                    std::string item =
                        v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
                    auto cell = parse_number<std::uint32_t>(item);
                    if (!cell || bytes.size() >= 64)
                        return fail(
                            "--soc-ranges wants none, empty or up to 16 comma-separated 32-bit cells, not '" +
                            v + "'");
                    for (int shift = 24; shift >= 0; shift -= 8)
                        bytes.push_back(static_cast<std::uint8_t>(*cell >> shift));
                    if (comma == std::string::npos) break;
                    start = comma + 1;
                }
            }
            out.soc_ranges = std::move(bytes);
        } else if (a == "--fail-mmap") {
            if (!value(a, v)) return r;
            int err = EPERM;
            std::string name = v;
            if (split(v, left, right)) {
                name = left;
                auto e = parse_errno(right);
                if (!e) return fail("--fail-mmap: '" + right + "' is not an errno number or name");
                err = *e;
            }
            auto b = block_by_name(name);
            if (!b) return fail("--fail-mmap: unknown block '" + name + "'");
            out.fail_mmap.emplace_back(*b, err);
        } else {
            r.error = "unknown option '" + a + "'";
            return r;
        }
    }
    if (!out.vcd_file.empty() && out.vcd_pins.empty()) return fail("--vcd needs --vcd-pins");
    r.consumed = i;
    return r;
}

std::string runner_usage() {
    auto list = [](std::span<const std::string_view> kinds) {
        std::string out;
        for (std::string_view k : kinds) out += (out.empty() ? "" : ", ") + std::string(k);
        return out;
    };
    return "usage: sorvel-sim [options] PROGRAM [ARGS...]\n"
           "Runs PROGRAM against the simulated first-generation Raspberry Pi SoC (its /dev/mem accesses are "
           "simulated).\n"
           "\n"
           "  --spi CS=KIND        attach an SPI target to chip select 0-2 (" +
           list(spi_target_kinds()) +
           ")\n"
           "  --i2c ADDR=KIND      attach an I2C target at a 7-bit address (" +
           list(i2c_target_kinds()) +
           ")\n"
           "  --pins FILE          drive input pins from a script of \"TIME PIN LEVEL\" lines\n"
           "  --vcd FILE           write the levels of the --vcd-pins as a value change dump\n"
           "  --vcd-pins LIST      comma-separated GPIO numbers for --vcd (e.g. 17,18)\n"
           "  --bus-log[=FILE]     print the bus log at exit (to standard error, or FILE)\n"
           "  --diagnostics=all    print every guest error the models report (default =first:\n"
           "                       the first of each kind), on standard error\n"
           "  --real-time          follow the host clock instead of virtual time\n"
           "  --access-cost NS     virtual time charged per register access, loads and stores alike\n"
           "                       (default 100 per load, 25 per store)\n"
           "  --hang-bound N       reads without progress before the hang guard stops the\n"
           "                       program with status 124 (default 100000; 0 disables)\n"
           "  --fail-open ERRNO    opening /dev/mem fails with ERRNO (number or name)\n"
           "  --fail-mmap BLOCK[=ERRNO]  mapping BLOCK fails (default EPERM)\n"
           "  --soc-ranges CELLS   content of the device tree's soc/ranges file: comma-separated\n"
           "                       32-bit cells (default 0x7e000000,0x20000000,0x02000000, the\n"
           "                       first-generation board), 'empty', or 'none' (no such file)\n"
           "  --help               this text\n"
           "\n"
           "Exit status: PROGRAM's, or 128+N if it was killed by signal N.\n";
}

}  // namespace sorvel_sim
