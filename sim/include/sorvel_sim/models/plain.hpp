// SPDX-License-Identifier: MIT
// A block of plain storage registers: reads return what was last written, nothing else happens.
//
// Used for BSC0, which the library maps (with the other blocks) but never accesses. The default
// instance models only BSC0's eight registers (C, S, DLEN, A, FIFO, DIV, DEL, CLKT at words 0-7)
// with their power-on values and none of their behaviour, so that any stray access shows up
// under a register name in the bus log and an access beyond word 7 is reported as a fault.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sorvel_sim/device.hpp"
#include "sorvel_sim/models/register_map.hpp"

namespace sorvel_sim {

class PlainRegisters final : public RegisterTableDevice {
  public:
    /// BSC0: name "bsc0", words 0-7.
    PlainRegisters();
    /// `name` as the bus shows it; one register per entry of `registers` (words 0, 1, ... in
    /// order, every one plain storage).
    PlainRegisters(std::string name, std::vector<RegisterInfo> registers);

    [[nodiscard]] const char* name() const override { return name_.c_str(); }
    std::uint32_t read(std::uint32_t word, Time now) override;
    void write(std::uint32_t word, std::uint32_t value, Time now) override;
    void reset() override;

    // ---- back door ----
    [[nodiscard]] std::uint32_t value(std::uint32_t word) const;
    [[nodiscard]] std::uint32_t word_count() const {
        return static_cast<std::uint32_t>(register_map().size());
    }
    /// Number of reads and writes made through the bus since reset.
    [[nodiscard]] unsigned accesses() const { return accesses_; }

  private:
    std::string name_;
    unsigned accesses_ = 0;
};

}  // namespace sorvel_sim
