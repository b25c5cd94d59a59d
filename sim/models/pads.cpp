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
    // The power manager's power-domain registers: read 0, a write is a diagnostic (below).
    {0x000 / 4, "PM_GNRIC", 0, 0, false},
    {0x004 / 4, "PM_AUDIO", 0, 0, false},
    {0x044 / 4, "PM_CAM0", 0, 0, false},
    {0x048 / 4, "PM_CAM1", 0, 0, false},
    {0x04C / 4, "PM_CCP2TX", 0, 0, false},
    {0x050 / 4, "PM_DSI0", 0, 0, false},
    {0x054 / 4, "PM_DSI1", 0, 0, false},
    {0x058 / 4, "PM_HDMI", 0, 0, false},
    {0x05C / 4, "PM_USB", 0, 0, false},
    {0x108 / 4, "PM_IMAGE", 0, 0, false},
    {0x10C / 4, "PM_GRAFX", 0, 0, false},
    {0x110 / 4, "PM_PROC", 0, 0, false},
};
static_assert(pads::kFirstPadWord == 10 && pads::kPadWords == 6);

// The power manager's power-domain registers (byte offset, name, what the domain powers): a write
// with the password switches the domain on a board (its power, isolation and reset bits).
struct PowerDomain {
    std::uint32_t offset;
    const char* text;
};
constexpr PowerDomain kPowerDomains[] = {
    {0x000, "write to PM_GNRIC would switch the general-purpose power domain: dropped"},
    {0x004, "write to PM_AUDIO would switch the audio power domain: dropped"},
    {0x044, "write to PM_CAM0 would switch the camera 0 (CSI-2) power domain: dropped"},
    {0x048, "write to PM_CAM1 would switch the camera 1 (CSI-2) power domain: dropped"},
    {0x04C, "write to PM_CCP2TX would switch the camera transmitter power domain: dropped"},
    {0x050, "write to PM_DSI0 would switch the display 0 (DSI) power domain: dropped"},
    {0x054, "write to PM_DSI1 would switch the display 1 (DSI) power domain: dropped"},
    {0x058, "write to PM_HDMI would switch the HDMI display power domain: dropped"},
    {0x05C, "write to PM_USB would switch the USB power domain (and the network behind it): dropped"},
    {0x108, "write to PM_IMAGE would switch the image (ISP, H.264, camera) power domain: dropped"},
    {0x10C, "write to PM_GRAFX would switch the GPU's 3D power domain: dropped"},
    {0x110, "write to PM_PROC would switch the processor power domain: dropped"},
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

PadsModel::PadsModel() : RegisterTableDevice(kRegisters) { reset(); }

bool PadsModel::has_register(std::uint32_t word) const { return word < pads::kBlockWords; }

const char* PadsModel::register_name(std::uint32_t word) const {
    if (find(word) != nullptr) return RegisterTableDevice::register_name(word);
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
