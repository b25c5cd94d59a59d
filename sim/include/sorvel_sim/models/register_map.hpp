// SPDX-License-Identifier: MIT
// One register-map style for every model: a table of the block's registers (word offset, name,
// the value a read gives at power-on, the bits a write stores), from which the model's
// has_register(), register_name() and register_map() derive. A register marked `storage` reads
// back what was last written to it, masked by `writable`, and a write to it changes nothing else a
// read can see: the table keeps and serves those; the other registers' behaviour is the model's own
// (status bits, write-1-to-clear, passwords, FIFOs).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "sorvel_sim/device.hpp"

namespace sorvel_sim {

struct RegisterInfo {
    std::uint32_t word;
    const char* name;
    std::uint32_t reset;     ///< what a read gives at power-on
    std::uint32_t writable;  ///< the bits a write stores (0: none)
    bool storage;            ///< reads back (written & writable) and has no other visible effect
};

/// A Device whose registers are one table: has_register() and register_name() answer from it
/// (a word documented_word() names is named so), and its storage rows keep their values here.
class RegisterTableDevice : public Device {
  public:
    /// `rows`: one row a register, every word below kBlockWords and at most once.
    explicit RegisterTableDevice(std::span<const RegisterInfo> rows);

    [[nodiscard]] bool has_register(std::uint32_t word) const override { return find(word) != nullptr; }
    /// documented_word() if it names the word, else the row's name, else "?".
    [[nodiscard]] const char* register_name(std::uint32_t word) const override;
    /// The table the two above derive from.
    [[nodiscard]] std::span<const RegisterInfo> register_map() const { return rows_; }

  protected:
    /// The row at `word`, or nullptr.
    [[nodiscard]] const RegisterInfo* find(std::uint32_t word) const {
        return word < kBlockWords && index_[word] != 0 ? &rows_[index_[word] - 1] : nullptr;
    }
    /// Serves a read of a storage row: true, with what it holds in `value`; false for any other word.
    bool read_storage(std::uint32_t word, std::uint32_t& value) const;
    /// Serves a write to a storage row (its writable bits take `value`): true; false for any other word.
    bool write_storage(std::uint32_t word, std::uint32_t value);
    /// What the storage row at `word` holds (0 for any other word).
    [[nodiscard]] std::uint32_t stored(std::uint32_t word) const;
    /// Every storage row back to its power-on value.
    void reset_storage();

  private:
    std::vector<RegisterInfo> rows_;
    std::vector<std::uint32_t> values_;               // a row's stored value, by row
    std::array<std::uint16_t, kBlockWords> index_{};  // row + 1; 0: no register there
};

}  // namespace sorvel_sim
