// SPDX-License-Identifier: MIT
// The register blocks of the simulated SoC and the direction of a bus access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace sorvel_sim {

/// The eight register blocks, in the library's init order.
enum class Block : std::uint8_t { gpio, pwm, clk, pads, spi0, bsc0, bsc1, st };
constexpr std::size_t kBlockCount = 8;
/// Every block, in init order (for loops over the table).
constexpr Block kAllBlocks[kBlockCount] = {Block::gpio, Block::pwm,  Block::clk,  Block::pads,
                                           Block::spi0, Block::bsc0, Block::bsc1, Block::st};

/// "gpio", "pwm", ... as the library names the block in its messages.
[[nodiscard]] const char* block_name(Block b);
/// The block's physical base, the /dev/mem offset the library maps it from (0x20200000 for gpio).
[[nodiscard]] std::uint32_t block_phys_base(Block b);
/// The block with this name, if any.
[[nodiscard]] std::optional<Block> block_by_name(std::string_view name);

enum class Dir : std::uint8_t { read, write };

}  // namespace sorvel_sim
