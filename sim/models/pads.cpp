// SPDX-License-Identifier: MIT
#include "sorvel_sim/models/pads.hpp"

#include "sorvel_sim/diagnostics.hpp"

namespace sorvel_sim {

namespace {

// The register map of the pad words (word, name, power-on read, stored bits, plain storage); the
// password rule makes none of them plain storage. Every other word of the page is a power-manager
// register ("PM"), which reads 0 and takes no write.
constexpr RegisterInfo kRegisters[] = {
    {10, "PADS_0x28", pads::kReset, pads::kStored, false},
    {11, "PADS_GPIO_0_27", pads::kReset, pads::kStored, false},
    {12, "PADS_GPIO_28_45", pads::kReset, pads::kStored, false},
    {13, "PADS_GPIO_46_53", pads::kReset, pads::kStored, false},
    {14, "PADS_0x38", pads::kReset, pads::kStored, false},
    {15, "PADS_0x3C", pads::kReset, pads::kStored, false},
};
constexpr RegisterMap kMap{kRegisters};
static_assert(pads::kFirstPadWord == 10 && pads::kPadWords == 6);

bool is_pad(std::uint32_t word) {
    return word >= pads::kFirstPadWord && word < pads::kFirstPadWord + pads::kPadWords;
}

}  // namespace

PadsModel::PadsModel() { reset(); }

bool PadsModel::has_register(std::uint32_t word) const { return word < pads::kBlockWords; }
std::span<const RegisterInfo> PadsModel::register_map() { return kMap.registers(); }

const char* PadsModel::register_name(std::uint32_t word) const {
    if (is_pad(word)) return kMap.name(word);
    return word < pads::kBlockWords ? "PM" : "?";
}

std::uint32_t PadsModel::read(std::uint32_t word, Time /*now*/) {
    return is_pad(word) ? pads_[word - pads::kFirstPadWord] : 0;
}

void PadsModel::write(std::uint32_t word, std::uint32_t value, Time now) {
    if (!is_pad(word)) {
        diagnostics().report(DiagnosticKind::unmodelled, *this, word, now,
                             "write to a power-manager register, which is not modelled: dropped", value);
        return;
    }
    if ((value & pads::kPasswordMask) != pads::kPassword) {
        // The pads take a write only with the write-enable code.
        diagnostics().report(DiagnosticKind::no_password, *this, word, now,
                             "write without the password 0x5A in bits 31-24: ignored", value);
        return;
    }
    pads_[word - pads::kFirstPadWord] = value & pads::kStored;
}

void PadsModel::reset() { pads_.fill(pads::kReset); }

}  // namespace sorvel_sim
