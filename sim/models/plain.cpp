// SPDX-License-Identifier: MIT
#include "sorvel_sim/models/plain.hpp"

#include <stdexcept>

namespace sorvel_sim {

namespace {

// Rows `registers` laid out at words 0, 1, ... in order, every one plain storage of 32 bits.
std::vector<RegisterInfo> storage_rows(std::vector<RegisterInfo> registers) {
    for (std::size_t i = 0; i < registers.size(); ++i) {
        // The row's position decides its word: the sixth row always lands at word 5, byte offset
        // 0x14, whatever number the caller gave it. Reordering rows therefore moves registers.
        registers[i].word = static_cast<std::uint32_t>(i);
        registers[i].writable = 0xFFFFFFFF;
        registers[i].storage = true;
    }
    return registers;
}

}  // namespace

// The rows pass through storage_rows, so only their order, names and power-on values count here;
// the word, mask and storage columns are overwritten.
PlainRegisters::PlainRegisters()
    : PlainRegisters("bsc0", {{0, "C", 0x00000000, 0xFFFFFFFF, true},
                              {1, "S", 0x00000050, 0xFFFFFFFF, true},  // TXD | TXE: FIFO empty, room to write
                              {2, "DLEN", 0x00000000, 0xFFFFFFFF, true},
                              {3, "A", 0x00000000, 0xFFFFFFFF, true},
                              {4, "FIFO", 0x00000000, 0xFFFFFFFF, true},
                              {5, "DIV", 0x000005DC, 0xFFFFFFFF, true},
                              {6, "DEL", 0x00300030, 0xFFFFFFFF, true},
                              {7, "CLKT", 0x00000040, 0xFFFFFFFF, true}}) {}

PlainRegisters::PlainRegisters(std::string name, std::vector<RegisterInfo> registers)
    : RegisterTableDevice(storage_rows(std::move(registers))), name_(std::move(name)) {}

std::uint32_t PlainRegisters::value(std::uint32_t word) const {
    // Unlike read, this leaves the access count alone and throws for a word past the table.
    if (word >= word_count()) throw std::out_of_range("no such register");
    return stored(word);
}

std::uint32_t PlainRegisters::read(std::uint32_t word, Time /*now*/) {
    ++accesses_;
    // Stays 0 if read_storage does not fill it in, since its result is ignored.
    std::uint32_t value = 0;
    (void)read_storage(word, value);
    return value;
}

void PlainRegisters::write(std::uint32_t word, std::uint32_t value, Time /*now*/) {
    // Counted before the store, whose result is ignored, so a write that changes nothing still
    // counts.
    ++accesses_;
    (void)write_storage(word, value);
}

void PlainRegisters::reset() {
    reset_storage();
    accesses_ = 0;
}

}  // namespace sorvel_sim
