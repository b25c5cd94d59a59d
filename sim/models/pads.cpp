// SPDX-License-Identifier: MIT
#include "sorvel_sim/models/pads.hpp"

#include "sorvel_sim/diagnostics.hpp"

namespace sorvel_sim {

namespace {

constexpr const char* kPadNames[pads::kPadWords] = {"PADS_0x28",       "PADS_GPIO_0_27", "PADS_GPIO_28_45",
                                                    "PADS_GPIO_46_53", "PADS_0x38",      "PADS_0x3C"};

bool is_pad(std::uint32_t word) {
    return word >= pads::kFirstPadWord && word < pads::kFirstPadWord + pads::kPadWords;
}

}  // namespace

PadsModel::PadsModel() { reset(); }

bool PadsModel::has_register(std::uint32_t word) const { return word < pads::kBlockWords; }

const char* PadsModel::register_name(std::uint32_t word) const {
    if (is_pad(word)) return kPadNames[word - pads::kFirstPadWord];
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
