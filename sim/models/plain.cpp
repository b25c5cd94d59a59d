// SPDX-License-Identifier: MIT
#include "sorvel_sim/models/plain.hpp"

namespace sorvel_sim {

// Serves a register block as bare storage: a read gives back the last value written, and nothing
// happens besides counting the access. The default constructor hands a fixed table to the general
// one, which normalises it and loads the values through reset().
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
    : name_(std::move(name)), regs_(std::move(registers)), values_(regs_.size(), 0) {
    // The position in the table becomes the word number, so regs_ and values_ share one index;
    // write masks passed in are replaced by full 32-bit storage.
    for (std::size_t i = 0; i < regs_.size(); ++i) {
        regs_[i].word = static_cast<std::uint32_t>(i);
        regs_[i].writable = 0xFFFFFFFF;
        regs_[i].storage = true;
    }
    reset();
}

const char* PlainRegisters::register_name(std::uint32_t word) const {
    return word < regs_.size() ? regs_[word].name : "?";
}

std::uint32_t PlainRegisters::read(std::uint32_t word, Time /*now*/) {
    // Accesses beyond the table count too, though they read 0 and store nothing.
    ++accesses_;
    return word < values_.size() ? values_[word] : 0;
}

void PlainRegisters::write(std::uint32_t word, std::uint32_t value, Time /*now*/) {
    ++accesses_;
    if (word < values_.size()) {
        values_[word] = value;
    }
}

void PlainRegisters::reset() {
    for (std::size_t i = 0; i < regs_.size(); ++i) {
        values_[i] = regs_[i].reset;
    }
    // The constructor also passes here, so counting starts at 0.
    accesses_ = 0;
}

}  // namespace sorvel_sim
