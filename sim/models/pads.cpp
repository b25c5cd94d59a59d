// SPDX-License-Identifier: MIT
#include "sorvel_sim/models/pads.hpp"

#include "sorvel_sim/diagnostics.hpp"

namespace sorvel_sim {

namespace {

constexpr const char* kPadNames[pads::kPadWords] = {"PADS_0x28",       "PADS_GPIO_0_27", "PADS_GPIO_28_45",
                                                    "PADS_GPIO_46_53", "PADS_0x38",      "PADS_0x3C"};

// The power manager's power-domain registers (byte offset, name, what the domain powers): a write
// with the password switches the domain on a board (its power, isolation and reset bits).
struct PowerDomain {
    std::uint32_t offset;
    const char* reg;
    const char* text;
};
constexpr PowerDomain kPowerDomains[] = {
    {0x000, "PM_GNRIC", "write to PM_GNRIC would switch the general-purpose power domain: dropped"},
    {0x004, "PM_AUDIO", "write to PM_AUDIO would switch the audio power domain: dropped"},
    {0x044, "PM_CAM0", "write to PM_CAM0 would switch the camera 0 (CSI-2) power domain: dropped"},
    {0x048, "PM_CAM1", "write to PM_CAM1 would switch the camera 1 (CSI-2) power domain: dropped"},
    {0x04C, "PM_CCP2TX", "write to PM_CCP2TX would switch the camera transmitter power domain: dropped"},
    {0x050, "PM_DSI0", "write to PM_DSI0 would switch the display 0 (DSI) power domain: dropped"},
    {0x054, "PM_DSI1", "write to PM_DSI1 would switch the display 1 (DSI) power domain: dropped"},
    {0x058, "PM_HDMI", "write to PM_HDMI would switch the HDMI display power domain: dropped"},
    {0x05C, "PM_USB",
     "write to PM_USB would switch the USB power domain (and the network behind it): dropped"},
    {0x108, "PM_IMAGE",
     "write to PM_IMAGE would switch the image (ISP, H.264, camera) power domain: dropped"},
    {0x10C, "PM_GRAFX", "write to PM_GRAFX would switch the GPU's 3D power domain: dropped"},
    {0x110, "PM_PROC", "write to PM_PROC would switch the processor power domain: dropped"},
};

const PowerDomain* power_domain(std::uint32_t word) {
    for (const PowerDomain& d : kPowerDomains) {
        if (d.offset == word * 4) return &d;
    }
    return nullptr;
}

bool is_pad(std::uint32_t word) {
    return word >= pads::kFirstPadWord && word < pads::kFirstPadWord + pads::kPadWords;
}

}  // namespace

PadsModel::PadsModel() { reset(); }

bool PadsModel::has_register(std::uint32_t word) const { return word < pads::kBlockWords; }

const char* PadsModel::register_name(std::uint32_t word) const {
    if (is_pad(word)) return kPadNames[word - pads::kFirstPadWord];
    if (const PowerDomain* d = power_domain(word)) return d->reg;
    return word < pads::kBlockWords ? "PM" : "?";
}

std::uint32_t PadsModel::read(std::uint32_t word, Time /*now*/) {
    return is_pad(word) ? pads_[word - pads::kFirstPadWord] : 0;
}

void PadsModel::write(std::uint32_t word, std::uint32_t value, Time now) {
    if (!is_pad(word)) {
        const PowerDomain* d = power_domain(word);
        if (d != nullptr && (value & pads::kPasswordMask) == pads::kPassword) {
            diagnostics().report(DiagnosticKind::power_domain, *this, word, now, d->text, value);
            return;
        }
        if (d != nullptr) {
            diagnostics().report(DiagnosticKind::no_password, *this, word, now,
                                 "write without the password 0x5A in bits 31-24: ignored", value);
            return;
        }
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
