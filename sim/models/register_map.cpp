// SPDX-License-Identifier: MIT
#include "sorvel_sim/models/register_map.hpp"

#include <stdexcept>

namespace sorvel_sim {

// Backs a device's registers with a table of rows and a parallel array of values, so a row's
// offset in rows_ is also its value's index. Reads and writes by word return false for rows that
// are unlisted or not marked as storage, leaving those to the caller.
RegisterTableDevice::RegisterTableDevice(std::span<const RegisterInfo> rows)
    : rows_(rows.begin(), rows.end()), values_(rows.size(), 0) {
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        const std::uint32_t word = rows_[i].word;
        if (word >= kBlockWords || index_[word] != 0) {
            throw std::logic_error("register table: a word outside the block or listed twice");
        }
        // Stored plus one, so 0 can mean "not listed"; the duplicate check above relies on it even
        // for row 0.
        index_[word] = static_cast<std::uint16_t>(i + 1);
    }
    reset_storage();
}

const char* RegisterTableDevice::register_name(std::uint32_t word) const {
    if (const char* doc = documented_word(word); doc != nullptr) return doc;
    const RegisterInfo* r = find(word);
    return r != nullptr ? r->name : "?";
}

bool RegisterTableDevice::read_storage(std::uint32_t word, std::uint32_t& value) const {
    const RegisterInfo* r = find(word);
    if (r == nullptr || !r->storage) return false;
    value = values_[static_cast<std::size_t>(r - rows_.data())];
    return true;
}

bool RegisterTableDevice::write_storage(std::uint32_t word, std::uint32_t value) {
    const RegisterInfo* r = find(word);
    if (r == nullptr || !r->storage) return false;
    std::uint32_t& v = values_[static_cast<std::size_t>(r - rows_.data())];
    // Bits outside the mask keep their old value: with writable 0x0F, writing 0xFF over 0x30 gives
    // 0x3F.
    v = (v & ~r->writable) | (value & r->writable);
    return true;
}

std::uint32_t RegisterTableDevice::stored(std::uint32_t word) const {
    std::uint32_t value = 0;
    return read_storage(word, value) ? value : 0;
}

void RegisterTableDevice::reset_storage() {
    // Bypasses the writable mask, so read-only bits get their reset value too.
    for (std::size_t i = 0; i < rows_.size(); ++i) values_[i] = rows_[i].reset;
}

}  // namespace sorvel_sim
