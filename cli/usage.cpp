// SPDX-License-Identifier: MIT
// The usage texts of `sorvel --help` and `sorvel COMMAND --help`, from the command table.
#include <string>
#include <string_view>

#include "cli.hpp"

namespace sorvel_cli {

namespace {

/// The column of the overview where a command's help starts.
constexpr std::size_t kHelpColumn = 42;

/// The overview's lines of one command: "  NAME SYNOPSIS", its help at kHelpColumn (on a line of
/// its own where the synopsis reaches that far).
std::string overview_lines(const CommandWord& w) {
    std::string head = "  " + std::string(w.name) + (*w.synopsis != '\0' ? " " : "") + w.synopsis;
    for (std::size_t nl = head.find('\n'); nl != std::string::npos; nl = head.find('\n', nl + 1)) {
        head.insert(nl + 1, "  ");
    }
    const std::size_t last = head.size() - (head.rfind('\n') == std::string::npos ? 0 : head.rfind('\n') + 1);
    head +=
        last + 2 <= kHelpColumn ? std::string(kHelpColumn - last, ' ') : "\n" + std::string(kHelpColumn, ' ');
    return head + w.help + "\n";
}

}  // namespace

std::string usage(std::string_view topic) {
    std::string commands;
    for (const CommandWord& w : command_words()) {
        if (w.name == topic) {
            return w.usage;
        }
        commands += overview_lines(w);
    }
    return "usage: sorvel [--json] COMMAND [ARGS...]\n"
           "See and poke the board's pins, I2C, SPI and PWM (needs root).\n"
           "\n" +
           commands +
           "\n"
           "  --json      machine-readable output (every command)\n"
           "  --help      this text; sorvel COMMAND --help for a command\n"
           "  --version   the version\n"
           "\n"
           "Exit status: 0 success, 1 the device said no (NACK, timeout) or the board could\n"
           "not be opened, 2 usage error. See sorvel(1).\n";
}

}  // namespace sorvel_cli
