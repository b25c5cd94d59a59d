// SPDX-License-Identifier: MIT
// Helpers shared by the simulator's own tests.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cstdint>

#include "sorvel_sim/sim.hpp"

namespace sorvel_sim::testing {

/// One block mapped the way the library maps it: open("/dev/mem"), mmap at the physical base,
/// close. Unmapped again at the end of the scope.
class MappedBlock {
  public:
    explicit MappedBlock(Block b) {
        int fd = ::open("/dev/mem", O_RDWR | O_SYNC);
        if (fd < 0) return;
        void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, block_phys_base(b));
        ::close(fd);
        if (p != MAP_FAILED) regs_ = static_cast<volatile std::uint32_t*>(p);
    }
    ~MappedBlock() {
        if (regs_ != nullptr) ::munmap(const_cast<std::uint32_t*>(regs_), 4096);
    }
    MappedBlock(const MappedBlock&) = delete;
    MappedBlock& operator=(const MappedBlock&) = delete;

    [[nodiscard]] volatile std::uint32_t* regs() const { return regs_; }

  private:
    volatile std::uint32_t* regs_ = nullptr;
};

/// A block of plain storage with every register but one (kHole), so that both the forms that
/// reach a register and the refusal of a missing one can be shown.
class RamDevice final : public Device {
  public:
    static constexpr std::uint32_t kHole = 1000;
    /// Reads of this word return how many times it has been read (1, 2, 3, ...).
    static constexpr std::uint32_t kCounter = 2;

    [[nodiscard]] const char* name() const override { return "ram"; }
    [[nodiscard]] bool has_register(std::uint32_t word) const override {
        return word < kBlockWords && word != kHole;
    }
    [[nodiscard]] const char* register_name(std::uint32_t word) const override {
        return word == kCounter ? "COUNTER" : "R";
    }
    std::uint32_t read(std::uint32_t word, Time) override { return word == kCounter ? ++reads_ : mem_[word]; }
    void write(std::uint32_t word, std::uint32_t value, Time) override { mem_[word] = value; }
    void reset() override {
        mem_.fill(0);
        reads_ = 0;
    }
    void poke(std::uint32_t word, std::uint32_t value) { mem_[word] = value; }
    [[nodiscard]] std::uint32_t peek(std::uint32_t word) const { return mem_[word]; }

  private:
    std::array<std::uint32_t, kBlockWords> mem_{};
    std::uint32_t reads_ = 0;
};

/// For death tests: the child that dies of a refused access should not leave a core file.
inline void no_core_dumps() {
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
}

}  // namespace sorvel_sim::testing
