// SPDX-License-Identifier: MIT
// sorvel: see and poke the board's pins, I2C, SPI and PWM from the shell.
#include <cstdio>
#include <string>
#include <vector>

#include "cli.hpp"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const sorvel_cli::Parsed parsed = sorvel_cli::parse(args);
    if (!parsed.error.empty()) {
        std::fprintf(stderr, "%s\n", parsed.error.c_str());
        return sorvel_cli::kExitUsage;
    }
    for (const std::string& w : parsed.warnings) {
        std::fprintf(stderr, "%s\n", w.c_str());
    }
    return sorvel_cli::run(parsed.request, stdout, stderr);
}
