// SPDX-License-Identifier: MIT
// The program's vector registers across a register access: every xmm, ymm or zmm register the CPU
// and the kernel enable (and the mask registers) holds the same bits after the access as before
// it, whether the access is trapped or runs through a patched site's trampoline, and whatever runs
// within the access: the simulator's own models, a test's device or SPI target that changes every
// vector register, a program signal handler that does (the fast path runs it after the access).
// Hand-written code loads all of them, makes one access and stores all of them again.

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "support/sim_test_support.hpp"

// Per register width: load_R(reg, value, in, out, loaded) and store_R(reg, value, in, out) load
// the registers from `in`, make the access (at the exported _site label), and store the registers
// to `out`; clobber_R sets every bit of every register. The widths' layouts: 32 zmm and 8 mask
// registers (16 bits each), 16 ymm, 16 xmm.
// clang-format off
asm(R"(
    .text
    .macro sorvel_vectors_move op, reg, size, n, k, base, to
    .irp i, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    .if \i < \n
    .if \to
    \op %\reg\()\i, \size*\i(\base)
    .else
    \op \size*\i(\base), %\reg\()\i
    .endif
    .endif
    .endr
    .if \k
    .irp i, 0,1,2,3,4,5,6,7
    .if \to
    kmovw %k\i, \size*\n+2*\i(\base)
    .else
    kmovw \size*\n+2*\i(\base), %k\i
    .endif
    .endr
    .endif
    .endm

    .macro sorvel_vectors_functions reg, op, size, n, k
    .p2align 4
    .globl sorvel_vectors_load_\reg
    .type sorvel_vectors_load_\reg,@function
sorvel_vectors_load_\reg:
    .cfi_startproc
    sorvel_vectors_move \op, \reg, \size, \n, \k, %rdx, 0
    .globl sorvel_vectors_load_\reg\()_site
sorvel_vectors_load_\reg\()_site:
    movl (%rdi), %eax
    movl %eax, (%r8)
    sorvel_vectors_move \op, \reg, \size, \n, \k, %rcx, 1
    .ifnc \reg, xmm
    vzeroupper
    .endif
    ret
    .cfi_endproc
    .size sorvel_vectors_load_\reg, .-sorvel_vectors_load_\reg

    .p2align 4
    .globl sorvel_vectors_store_\reg
    .type sorvel_vectors_store_\reg,@function
sorvel_vectors_store_\reg:
    .cfi_startproc
    sorvel_vectors_move \op, \reg, \size, \n, \k, %rdx, 0
    .globl sorvel_vectors_store_\reg\()_site
sorvel_vectors_store_\reg\()_site:
    movl %esi, (%rdi)
    sorvel_vectors_move \op, \reg, \size, \n, \k, %rcx, 1
    .ifnc \reg, xmm
    vzeroupper
    .endif
    ret
    .cfi_endproc
    .size sorvel_vectors_store_\reg, .-sorvel_vectors_store_\reg

    .p2align 4
    .globl sorvel_vectors_clobber_\reg
    .type sorvel_vectors_clobber_\reg,@function
sorvel_vectors_clobber_\reg:
    .cfi_startproc
    .irp i, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    .if \i < \n
    .ifc \reg, zmm
    vpternlogd $0xff, %zmm\i, %zmm\i, %zmm\i
    .endif
    .ifc \reg, ymm
    vpcmpeqd %ymm\i, %ymm\i, %ymm\i
    .endif
    .ifc \reg, xmm
    pcmpeqd %xmm\i, %xmm\i
    .endif
    .endif
    .endr
    .if \k
    .irp i, 0,1,2,3,4,5,6,7
    kxnorw %k\i, %k\i, %k\i
    .endr
    .endif
    ret
    .cfi_endproc
    .size sorvel_vectors_clobber_\reg, .-sorvel_vectors_clobber_\reg
    .endm

    .p2align 4
    .globl sorvel_flags_across_store
    .type sorvel_flags_across_store,@function
# void (reg, value, flags in, uint64_t* flags out): the store with the given arithmetic flags and
# direction flag live across it
sorvel_flags_across_store:
    .cfi_startproc
    pushq %rdx
    .cfi_adjust_cfa_offset 8
    popfq
    .cfi_adjust_cfa_offset -8
    .globl sorvel_flags_across_store_site
sorvel_flags_across_store_site:
    movl %esi, (%rdi)
    pushfq
    .cfi_adjust_cfa_offset 8
    popq %rax
    .cfi_adjust_cfa_offset -8
    cld
    movq %rax, (%rcx)
    ret
    .cfi_endproc
    .size sorvel_flags_across_store, .-sorvel_flags_across_store

    sorvel_vectors_functions zmm, vmovdqu64, 64, 32, 1
    sorvel_vectors_functions ymm, vmovdqu, 32, 16, 0
    sorvel_vectors_functions xmm, movdqu, 16, 16, 0
)");
// clang-format on

extern "C" {
#define SORVEL_VECTORS_DECLARE(R)                                                                           \
    void sorvel_vectors_load_##R(const volatile std::uint32_t* reg, std::uint32_t, const std::uint8_t* in,  \
                                 std::uint8_t* out, std::uint32_t* loaded);                                 \
    void sorvel_vectors_store_##R(volatile std::uint32_t* reg, std::uint32_t value, const std::uint8_t* in, \
                                  std::uint8_t* out);                                                       \
    void sorvel_vectors_clobber_##R();                                                                      \
    extern const std::uint8_t sorvel_vectors_load_##R##_site[];                                             \
    extern const std::uint8_t sorvel_vectors_store_##R##_site[];
SORVEL_VECTORS_DECLARE(zmm)
SORVEL_VECTORS_DECLARE(ymm)
SORVEL_VECTORS_DECLARE(xmm)
void sorvel_flags_across_store(volatile std::uint32_t* reg, std::uint32_t value, std::uint64_t flags,
                               std::uint64_t* out);
extern const std::uint8_t sorvel_flags_across_store_site[];
}

namespace sorvel_sim {
namespace {

using testing::MappedBlock;

/// The widest registers this machine runs, and the hand-written code for them.
struct Width {
    const char* name;
    std::size_t bytes;  // the whole layout
    decltype(&sorvel_vectors_load_xmm) load;
    decltype(&sorvel_vectors_store_xmm) store;
    void (*clobber)();
    const std::uint8_t* load_site;
    const std::uint8_t* store_site;
};

Width widest() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) {
        return {"zmm",
                32 * 64 + 8 * 2,
                sorvel_vectors_load_zmm,
                sorvel_vectors_store_zmm,
                sorvel_vectors_clobber_zmm,
                sorvel_vectors_load_zmm_site,
                sorvel_vectors_store_zmm_site};
    }
    if (__builtin_cpu_supports("avx")) {
        return {"ymm",
                16 * 32,
                sorvel_vectors_load_ymm,
                sorvel_vectors_store_ymm,
                sorvel_vectors_clobber_ymm,
                sorvel_vectors_load_ymm_site,
                sorvel_vectors_store_ymm_site};
    }
    return {"xmm",
            16 * 16,
            sorvel_vectors_load_xmm,
            sorvel_vectors_store_xmm,
            sorvel_vectors_clobber_xmm,
            sorvel_vectors_load_xmm_site,
            sorvel_vectors_store_xmm_site};
}

const Width kWidth = widest();

/// A bsc0 stand-in whose every access changes every vector register, as code built for AVX (or the
/// C library's string functions) may; a write of kRaise also sends the thread SIGUSR1.
class ClobberingDevice final : public Device {
  public:
    static constexpr std::uint32_t kRaise = 0x5160;
    [[nodiscard]] const char* name() const override { return "clobber"; }
    [[nodiscard]] bool has_register(std::uint32_t word) const override { return word < 8; }
    [[nodiscard]] const char* register_name(std::uint32_t) const override { return "R"; }
    std::uint32_t read(std::uint32_t word, Time) override {
        kWidth.clobber();
        return mem_[word];
    }
    void write(std::uint32_t word, std::uint32_t value, Time) override {
        kWidth.clobber();
        mem_[word] = value;
        if (value == kRaise) pthread_kill(pthread_self(), SIGUSR1);
    }
    void reset() override { mem_.fill(0); }

  private:
    std::array<std::uint32_t, 8> mem_{};
};

/// An SPI peripheral that changes every vector register at each call, and answers ~MOSI.
class ClobberingTarget final : public SpiTarget {
  public:
    void select(bool) override { kWidth.clobber(); }
    std::uint8_t transfer(std::uint8_t mosi) override {
        kWidth.clobber();
        ++bytes;
        return static_cast<std::uint8_t>(~mosi);
    }
    [[nodiscard]] const char* kind() const override { return "clobber"; }
    void reset() override {}
    int bytes = 0;
};

std::atomic<int> handled{0};
void clobbering_handler(int) {
    kWidth.clobber();
    handled.fetch_add(1);
}

class Vectors : public ::testing::Test {
  protected:
    void SetUp() override {
        soc().reset();
        seed_ = 1;
    }
    void TearDown() override {
        soc().set_device(Block::bsc0, nullptr);
        soc().diagnostics().clear();
    }

    // A pattern that differs per access and per byte, so a stale or shifted copy shows.
    std::vector<std::uint8_t> pattern() {
        std::vector<std::uint8_t> v(kWidth.bytes);
        for (auto& b : v) {
            seed_ = seed_ * 6364136223846793005ULL + 1442695040888963407ULL;
            b = static_cast<std::uint8_t>(seed_ >> 56);
        }
        return v;
    }
    // One store or load at `reg`; the registers must come back as they went in.
    void store(volatile std::uint32_t* reg, std::uint32_t value, const char* what) {
        const std::vector<std::uint8_t> in = pattern();
        std::vector<std::uint8_t> out(in.size());
        kWidth.store(reg, value, in.data(), out.data());
        expect_same(in, out, what);
    }
    std::uint32_t load(volatile std::uint32_t* reg, const char* what) {
        const std::vector<std::uint8_t> in = pattern();
        std::vector<std::uint8_t> out(in.size());
        std::uint32_t v = 0;
        kWidth.load(reg, 0, in.data(), out.data(), &v);
        expect_same(in, out, what);
        return v;
    }
    static void expect_same(const std::vector<std::uint8_t>& in, const std::vector<std::uint8_t>& out,
                            const char* what) {
        for (std::size_t i = 0; i < in.size(); ++i) {
            if (in[i] != out[i]) {
                const std::size_t reg_bytes = kWidth.bytes >= 2048 ? 64 : kWidth.bytes / 16;
                const std::size_t r = i / reg_bytes;
                ADD_FAILURE() << what << ": " << (r < (kWidth.bytes >= 2048 ? 32u : 16u) ? kWidth.name : "k")
                              << (r < (kWidth.bytes >= 2048 ? 32u : 16u) ? r : (i - 2048) / 2) << " byte "
                              << i % reg_bytes << " changed across the access";
                return;
            }
        }
    }
    // In the fast path's mode both sites must have been patched by now (else nothing was shown).
    static void expect_patched(bool loads = true) {
        if (!soc().patching()) return;
        if (loads) {
            EXPECT_EQ(kWidth.load_site[0], 0xe9) << "the load site was not patched";
        }
        EXPECT_EQ(kWidth.store_site[0], 0xe9) << "the store site was not patched";
    }

    std::uint64_t seed_ = 1;
};

// The flags a program may have live across an access: carry, parity, adjust, zero, sign, overflow
// and direction, in every combination (the trampoline restores them without popfq).
TEST_F(Vectors, FlagsSurviveAnAccessInEveryCombination) {
    constexpr std::uint64_t kBits[] = {0x1, 0x4, 0x10, 0x40, 0x80, 0x800, 0x400};  // CF PF AF ZF SF OF DF
    MappedBlock gpio(Block::gpio);
    ASSERT_NE(gpio.regs(), nullptr);
    for (int round = 0; round < 2; ++round) {  // the first access traps, the rest may be patched
        for (unsigned combo = 0; combo < 128; ++combo) {
            std::uint64_t flags = 0x202;  // IF and the reserved bit 1, as pushfq shows them
            for (unsigned b = 0; b < 7; ++b) {
                if ((combo >> b) & 1u) flags |= kBits[b];
            }
            std::uint64_t out = 0;
            sorvel_flags_across_store(gpio.regs() + 7, 1u << 17, flags, &out);
            EXPECT_EQ(out & 0xCD5, flags & 0xCD5) << "flags 0x" << std::hex << flags;
        }
    }
    if (soc().patching()) {
        EXPECT_EQ(sorvel_flags_across_store_site[0], 0xe9) << "the site was not patched";
    }
}

TEST_F(Vectors, SurviveTheGpioModel) {
    MappedBlock gpio(Block::gpio);
    ASSERT_NE(gpio.regs(), nullptr);
    volatile std::uint32_t* r = gpio.regs();
    store(r + 1, 1u << 21, "GPFSEL1 output");  // GPIO 17 output
    for (int i = 0; i < 4; ++i) {
        store(r + 7, 1u << 17, "GPSET0");
        EXPECT_EQ(load(r + 13, "GPLEV0") & (1u << 17), 1u << 17);
        store(r + 10, 1u << 17, "GPCLR0");
        EXPECT_EQ(load(r + 13, "GPLEV0") & (1u << 17), 0u);
    }
    // A read of a write-only register is a diagnostic, reported from within the access.
    EXPECT_EQ(load(r + 7, "GPSET0 read"), 0u);
    EXPECT_GE(soc().diagnostics().total(), 1u);
    expect_patched();
}

TEST_F(Vectors, SurviveATestsDeviceThatChangesThemAll) {
    ClobberingDevice dev;
    soc().set_device(Block::bsc0, &dev);
    MappedBlock bsc0(Block::bsc0);
    ASSERT_NE(bsc0.regs(), nullptr);
    for (std::uint32_t i = 0; i < 4; ++i) {
        store(bsc0.regs() + 3, 0x100 + i, "device write");
        EXPECT_EQ(load(bsc0.regs() + 3, "device read"), 0x100 + i);
    }
    expect_patched();
}

TEST_F(Vectors, SurviveAnSpiTargetThatChangesThemAll) {
    auto* target = new ClobberingTarget;
    soc().spi0().attach(0, std::unique_ptr<SpiTarget>(target));
    MappedBlock gpio(Block::gpio);
    MappedBlock spi(Block::spi0);
    ASSERT_NE(gpio.regs(), nullptr);
    ASSERT_NE(spi.regs(), nullptr);
    gpio.regs()[0] = (4u << 21) | (4u << 24) | (4u << 27);  // GPIO 7-9 ALT0
    gpio.regs()[1] = (4u << 0) | (4u << 3);                 // GPIO 10-11 ALT0
    volatile std::uint32_t* cs = spi.regs() + spi0::kCs;
    volatile std::uint32_t* fifo = spi.regs() + spi0::kFifo;
    spi.regs()[spi0::kClk] = 16;
    for (int byte = 0; byte < 3; ++byte) {
        store(cs, spi0::kCsTa | spi0::kCsClear, "CS: TA");
        store(fifo, 0x30u + static_cast<std::uint32_t>(byte), "FIFO write");
        int polls = 0;
        while ((load(cs, "CS poll") & spi0::kCsDone) == 0 && ++polls < 100000) {
        }
        EXPECT_EQ(load(fifo, "FIFO read"), static_cast<std::uint8_t>(~(0x30u + static_cast<unsigned>(byte))));
        store(cs, 0, "CS: end");
    }
    EXPECT_EQ(target->bytes, 3);
    expect_patched();
    soc().spi0().attach(0, nullptr);
}

TEST_F(Vectors, SurviveASignalHandlerThatChangesThemAll) {
    struct sigaction sa {};
    struct sigaction old {};
    sa.sa_handler = clobbering_handler;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    ClobberingDevice dev;
    soc().set_device(Block::bsc0, &dev);
    MappedBlock bsc0(Block::bsc0);
    ASSERT_NE(bsc0.regs(), nullptr);
    handled = 0;
    for (int i = 0; i < 4; ++i) store(bsc0.regs() + 1, ClobberingDevice::kRaise, "write that raises SIGUSR1");
    EXPECT_EQ(handled.load(), 4);
    expect_patched(false);
    sigaction(SIGUSR1, &old, nullptr);
}

}  // namespace
}  // namespace sorvel_sim
