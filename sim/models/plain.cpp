// SPDX-License-Identifier: MIT
#include "sorvel_sim/models/plain.hpp"

namespace sorvel_sim {

PlainRegisters::PlainRegisters()
    : PlainRegisters("bsc0", {{"C", 0x00000000},
                              {"S", 0x00000050},  // TXD | TXE: FIFO empty, room to write
                              {"DLEN", 0x00000000},
                              {"A", 0x00000000},
                              {"FIFO", 0x00000000},
                              {"DIV", 0x000005DC},
                              {"DEL", 0x00300030},
                              {"CLKT", 0x00000040}}) {}

PlainRegisters::PlainRegisters(std::string name, std::vector<Register> registers)
    : name_(std::move(name)), regs_(std::move(registers)), values_(regs_.size(), 0) {
    reset();
}

const char* PlainRegisters::register_name(std::uint32_t word) const {
    return word < regs_.size() ? regs_[word].name : "?";
}

std::uint32_t PlainRegisters::read(std::uint32_t word, Time /*now*/) {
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
        values_[i] = regs_[i].reset_value;
    }
    accesses_ = 0;
}

}  // namespace sorvel_sim
