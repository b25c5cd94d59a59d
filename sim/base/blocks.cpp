// SPDX-License-Identifier: MIT
// The register blocks of the SoC as the library maps them.

#include "sorvel_sim/block.hpp"

namespace sorvel_sim {
namespace {

struct BlockInfo {
    const char* name;
    std::uint32_t phys;
};

// Init order of the library; the physical bases are the /dev/mem offsets it maps.
constexpr BlockInfo kBlockTable[kBlockCount] = {
    {"gpio", 0x20200000}, {"pwm", 0x2020C000},  {"clk", 0x20101000},  {"pads", 0x20100000},
    {"spi0", 0x20204000}, {"bsc0", 0x20205000}, {"bsc1", 0x20804000}, {"st", 0x20003000},
};

}  // namespace

const char* block_name(Block b) { return kBlockTable[static_cast<std::size_t>(b)].name; }
std::uint32_t block_phys_base(Block b) { return kBlockTable[static_cast<std::size_t>(b)].phys; }
std::optional<Block> block_by_name(std::string_view name) {
    for (Block b : kAllBlocks) {
        if (name == block_name(b)) return b;
    }
    return std::nullopt;
}

}  // namespace sorvel_sim
