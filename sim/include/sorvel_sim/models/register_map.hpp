// SPDX-License-Identifier: MIT
// One register-map style for every model: a table of the block's registers (word offset, name,
// the value a read gives at power-on, the bits a write stores), from which the model's
// has_register() and register_name() derive. A register marked `storage` reads back what was last
// written to it, masked by `writable`, and a write to it changes nothing else a read can see; the
// other registers' behaviour is the model's own (status bits, write-1-to-clear, passwords, FIFOs).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "sorvel_sim/device.hpp"

namespace sorvel_sim {

struct RegisterInfo {
    std::uint32_t word;
    const char* name;
    std::uint32_t reset;     ///< what a read gives at power-on
    std::uint32_t writable;  ///< the bits a write stores (0: none)
    bool storage;            ///< reads back (written & writable) and has no other visible effect
};

template <std::size_t N>
class RegisterMap {
  public:
    constexpr explicit RegisterMap(const RegisterInfo (&regs)[N]) {
        for (std::size_t i = 0; i < N; ++i) {
            regs_[i] = regs[i];
            index_[regs[i].word] = static_cast<std::uint16_t>(i + 1);
        }
    }
    [[nodiscard]] constexpr bool has(std::uint32_t word) const {
        return word < kBlockWords && index_[word] != 0;
    }
    /// The register at `word`, or nullptr.
    [[nodiscard]] constexpr const RegisterInfo* find(std::uint32_t word) const {
        return has(word) ? &regs_[index_[word] - 1] : nullptr;
    }
    [[nodiscard]] constexpr const char* name(std::uint32_t word) const {
        const RegisterInfo* r = find(word);
        return r != nullptr ? r->name : "?";
    }
    [[nodiscard]] constexpr std::span<const RegisterInfo> registers() const { return regs_; }

  private:
    std::array<RegisterInfo, N> regs_{};
    std::array<std::uint16_t, kBlockWords> index_{};  // row + 1; 0: no register there
};

}  // namespace sorvel_sim
