// SPDX-License-Identifier: MIT
// libFuzzer target: the runner's option parser and the encoding the options travel in to the
// preload. The input is split at NUL bytes into arguments; they are parsed, and they must come
// back whole from encode_arguments/decode_arguments. The raw input is also decoded as an
// environment value (it must be accepted or refused, never misread).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runner/options.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string raw(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start <= raw.size()) {
        const std::size_t nul = raw.find('\0', start);
        args.push_back(raw.substr(start, nul == std::string::npos ? std::string::npos : nul - start));
        if (nul == std::string::npos) break;
        start = nul + 1;
    }
    sorvel_sim::RunnerOptions options;
    const sorvel_sim::ParseResult r = sorvel_sim::parse_runner_options(args, options);
    if (r.error.empty() && r.consumed > args.size()) __builtin_trap();
    const auto back = sorvel_sim::decode_arguments(sorvel_sim::encode_arguments(args));
    if (!back || *back != args) __builtin_trap();
    if (auto decoded = sorvel_sim::decode_arguments(raw)) {
        if (sorvel_sim::encode_arguments(*decoded) != raw) __builtin_trap();
    }
    return 0;
}
