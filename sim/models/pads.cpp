// SPDX-License-Identifier: MIT
#include "sorvel_sim/models/pads.hpp"

#include "sorvel_sim/diagnostics.hpp"

namespace sorvel_sim {

namespace {

constexpr const char* kGroupNames[pads::kGroups] = {"PADS0", "PADS1", "PADS2"};

// Group addressed by `word`, or -1 if the word is no group's register.
int group_of(std::uint32_t word) {
    if (word < pads::kPads0 || (word - pads::kPads0) % pads::kGroupStride != 0) {
        return -1;
    }
    const std::uint32_t g = (word - pads::kPads0) / pads::kGroupStride;
    return g < pads::kAddressableGroups ? static_cast<int>(g) : -1;
}

}  // namespace

PadsModel::PadsModel() { reset(); }

bool PadsModel::has_register(std::uint32_t word) const { return group_of(word) >= 0; }

const char* PadsModel::register_name(std::uint32_t word) const {
    const int g = group_of(word);
    if (g < 0) {
        return "?";
    }
    return g < static_cast<int>(pads::kGroups) ? kGroupNames[g] : "PADS_RSVD";
}

std::uint32_t PadsModel::read(std::uint32_t word, Time /*now*/) {
    const int g = group_of(word);
    return g >= 0 && g < static_cast<int>(pads::kGroups) ? pads_[static_cast<unsigned>(g)] : 0;
}

void PadsModel::write(std::uint32_t word, std::uint32_t value, Time now) {
    const int g = group_of(word);
    if (g < 0) {
        return;
    }
    if (g >= static_cast<int>(pads::kGroups)) {
        diagnostics().report(DiagnosticKind::no_value, *this, word, now,
                             "write to a pad group the SoC does not have: dropped", value);
        return;
    }
    if ((value & pads::kPasswordMask) != pads::kPassword) {
        // The pads take a write only with the write-enable code.
        diagnostics().report(DiagnosticKind::no_password, *this, word, now,
                             "write without the password 0x5A in bits 31-24: ignored", value);
        return;
    }
    pads_[static_cast<unsigned>(g)] = value & pads::kStored;
}

void PadsModel::reset() { pads_.fill(pads::kReset); }

}  // namespace sorvel_sim
