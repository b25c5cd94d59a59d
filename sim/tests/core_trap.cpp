// SPDX-License-Identifier: MIT
// The register trap against the instruction forms g++ emits at -O0, -O2, -O3 and in PIC code:
// every 32-bit access is seen exactly once, with its value, in program order; 8-, 16- and 64-bit
// accesses are served as the board's 32-bit bus does them; a misaligned access, a read-modify-write
// instruction and a missing register are refused.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "forms/access_forms.hpp"
#include "sorvel_sim/diagnostics.hpp"
#include "support/sim_test_support.hpp"

namespace sorvel_sim {
namespace {

using testing::MappedBlock;
using testing::no_core_dumps;
using testing::RamDevice;
using u32p = volatile std::uint32_t*;
using cu32p = const volatile std::uint32_t*;

struct Forms {
    const char* level;
    std::uint32_t (*load)(cu32p);
    std::uint32_t (*load_at)(cu32p, std::size_t);
    std::uint32_t (*load_twice)(cu32p);
    void (*store)(u32p, std::uint32_t);
    void (*store_at)(u32p, std::size_t, std::uint32_t);
    void (*store_const)(u32p);
    void (*store_const_far)(u32p);
    void (*set_bits)(u32p, std::uint32_t, std::uint32_t);
    unsigned (*poll)(cu32p, std::uint32_t);
    void (*store_many)(u32p, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                       std::uint32_t, std::uint32_t, std::uint32_t);
    std::uint64_t (*load_keeps_upper)(cu32p, std::uint64_t);
    std::uint8_t (*load8)(cu32p);
    std::uint16_t (*load16)(cu32p);
    std::uint64_t (*load64)(cu32p);
    void (*store8)(u32p, std::uint8_t);
    void (*store16)(u32p, std::uint16_t);
    void (*store64)(u32p, std::uint64_t);
    void (*store8_const)(u32p);
    std::uint32_t (*load_unaligned)(cu32p);
    void (*store_unaligned)(u32p, std::uint32_t);
};

void PrintTo(const Forms& f, std::ostream* os) { *os << f.level; }

#define SORVEL_SIM_FORMS(ns, name)                                                                        \
    Forms {                                                                                               \
        name, ns::load, ns::load_at, ns::load_twice, ns::store, ns::store_at, ns::store_const,            \
            ns::store_const_far, ns::set_bits, ns::poll, ns::store_many, ns::load_keeps_upper, ns::load8, \
            ns::load16, ns::load64, ns::store8, ns::store16, ns::store64, ns::store8_const,               \
            ns::load_unaligned, ns::store_unaligned                                                       \
    }

const Forms kForms[] = {
    SORVEL_SIM_FORMS(forms_o0, "O0"),
    SORVEL_SIM_FORMS(forms_o2, "O2"),
    SORVEL_SIM_FORMS(forms_o3, "O3"),
    SORVEL_SIM_FORMS(forms_pic, "O2_PIC_shared"),
};

constexpr Block kB = Block::bsc0;  // any block will do: the test device stands in for its model

class TrapForms : public ::testing::TestWithParam<Forms> {
  protected:
    void SetUp() override {
        soc().reset();
        soc().set_device(kB, &ram_);
        ASSERT_NE(block_.regs(), nullptr);
        soc().bus_log().clear();
    }
    void TearDown() override { soc().set_device(kB, nullptr); }

    [[nodiscard]] std::vector<Access> log() const { return soc().bus_log().accesses(); }
    static Access r(std::uint32_t word, std::uint32_t v) { return {kB, word, Dir::read, v}; }
    static Access w(std::uint32_t word, std::uint32_t v) { return {kB, word, Dir::write, v}; }

    RamDevice ram_;
    MappedBlock block_{kB};
    volatile std::uint32_t* regs() const { return block_.regs(); }
};

TEST_P(TrapForms, LoadReturnsTheModelsValueOnce) {
    ram_.poke(3, 0xCAFEF00D);
    EXPECT_EQ(GetParam().load(regs() + 3), 0xCAFEF00Du);
    EXPECT_EQ(log(), (std::vector<Access>{r(3, 0xCAFEF00D)}));
}

TEST_P(TrapForms, IndexedLoadUsesTheScaledIndex) {
    ram_.poke(517, 0x80000001);
    EXPECT_EQ(GetParam().load_at(regs(), 517), 0x80000001u);
    EXPECT_EQ(log(), (std::vector<Access>{r(517, 0x80000001)}));
}

TEST_P(TrapForms, DoubledReadIsTwoEntries) {
    EXPECT_EQ(GetParam().load_twice(regs() + RamDevice::kCounter), 1u);
    EXPECT_EQ(log(), (std::vector<Access>{r(RamDevice::kCounter, 1), r(RamDevice::kCounter, 2)}));
}

TEST_P(TrapForms, LoadZeroExtendsIntoTheWholeRegister) {
    ram_.poke(9, 0xFFFFFFFF);
    EXPECT_EQ(GetParam().load_keeps_upper(regs() + 9, 0x100000000ULL), 0x1FFFFFFFFULL);
}

TEST_P(TrapForms, StoresReachTheModelOnce) {
    GetParam().store(regs() + 5, 0x12345678);
    GetParam().store_at(regs(), 700, 0xA5A5A5A5);
    EXPECT_EQ(ram_.peek(5), 0x12345678u);
    EXPECT_EQ(ram_.peek(700), 0xA5A5A5A5u);
    EXPECT_EQ(log(), (std::vector<Access>{w(5, 0x12345678), w(700, 0xA5A5A5A5)}));
}

TEST_P(TrapForms, StoresOfConstants) {
    GetParam().store_const(regs());
    GetParam().store_const_far(regs());
    EXPECT_EQ(log(), (std::vector<Access>{w(0, 0x30), w(1023, 0xDEADBEEF)}));
}

TEST_P(TrapForms, ReadModifyWriteIsALoadThenAStore) {
    ram_.poke(4, 0xF0F0F0F0);
    GetParam().set_bits(regs() + 4, 0x0000FFFF, 0x00FF00FF);
    EXPECT_EQ(log(), (std::vector<Access>{r(4, 0xF0F0F0F0), w(4, 0xF000F0FF)}));
}

TEST_P(TrapForms, PollLoopSeesEveryRead) {
    EXPECT_EQ(GetParam().poll(regs() + RamDevice::kCounter, 0x4), 4u);
    EXPECT_EQ(log(), (std::vector<Access>{r(RamDevice::kCounter, 1), r(RamDevice::kCounter, 2),
                                          r(RamDevice::kCounter, 3), r(RamDevice::kCounter, 4)}));
}

TEST_P(TrapForms, StoresFromManyRegistersKeepProgramOrder) {
    GetParam().store_many(regs(), 1, 2, 3, 4, 5, 6, 7, 8);
    std::vector<Access> expected;
    for (std::uint32_t i = 0; i < 8; ++i) expected.push_back(w(i, i + 1));
    EXPECT_EQ(log(), expected);
}

// Each form again and again: the first call traps (and patches the instruction where the fast
// path is on), the later ones run the trampoline. Both give the same values and the same log.
TEST_P(TrapForms, RepeatedCallsServeEveryAccessAlike) {
    const Forms& f = GetParam();
    std::vector<Access> expected;
    for (std::uint32_t round = 1; round <= 3; ++round) {
        ram_.poke(3, 0xCAFE0000 + round);
        EXPECT_EQ(f.load(regs() + 3), 0xCAFE0000 + round);
        expected.push_back(r(3, 0xCAFE0000 + round));
        ram_.poke(517, round);
        EXPECT_EQ(f.load_at(regs(), 517), round);
        expected.push_back(r(517, round));
        EXPECT_EQ(f.load_twice(regs() + RamDevice::kCounter), 2 * round - 1);
        expected.push_back(r(RamDevice::kCounter, 2 * round - 1));
        expected.push_back(r(RamDevice::kCounter, 2 * round));
        ram_.poke(9, 0xFFFFFFFF);
        EXPECT_EQ(f.load_keeps_upper(regs() + 9, 0x100000000ULL * round),
                  0x100000000ULL * round + 0xFFFFFFFF);
        expected.push_back(r(9, 0xFFFFFFFF));
        f.store(regs() + 5, 0x12345600 + round);
        expected.push_back(w(5, 0x12345600 + round));
        f.store_at(regs(), 700, 0xA5A5A500 + round);
        expected.push_back(w(700, 0xA5A5A500 + round));
        f.store_const(regs());
        f.store_const_far(regs());
        expected.push_back(w(0, 0x30));
        expected.push_back(w(1023, 0xDEADBEEF));
        ram_.poke(4, 0xF0F0F0F0);
        f.set_bits(regs() + 4, 0x0000FFFF, 0x00FF00FF);
        expected.push_back(r(4, 0xF0F0F0F0));
        expected.push_back(w(4, 0xF000F0FF));
        f.store_many(regs(), round, 2, 3, 4, 5, 6, 7, 8);
        expected.push_back(w(0, round));
        for (std::uint32_t i = 1; i < 8; ++i) expected.push_back(w(i, i + 1));
    }
    EXPECT_EQ(log(), expected);
    EXPECT_EQ(ram_.peek(700), 0xA5A5A503u);
    if (soc().patching()) {
        EXPECT_GT(soc().patched_sites(), 0);
    } else {
        EXPECT_EQ(soc().patched_sites(), 0);
    }
}

// ---- refusals (death tests) -------------------------------------------------------------------

struct Refused {
    const char* what;
    void (*act)(const Forms&, volatile std::uint32_t*);
    const char* message;  // extended regex on standard error
};

const Refused kRefused[] = {
    {"load_unaligned", [](const Forms& f, u32p p) { (void)f.load_unaligned(p + 4); },
     "fault: unaligned access: mov \\(32-bit load\\).* offset 0x011"},
    {"store_unaligned", [](const Forms& f, u32p p) { f.store_unaligned(p + 4, 1); },
     "fault: unaligned access: mov \\(32-bit store\\).* offset 0x012"},
    {"missing_register", [](const Forms& f, u32p p) { (void)f.load(p + RamDevice::kHole); },
     "fault: no such register in the model: mov \\(32-bit load\\).* offset 0xfa0"},
};

TEST_P(TrapForms, OtherAccessesAreRefusedAndKillTheProcess) {
    for (const Refused& c : kRefused) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT((no_core_dumps(), c.act(GetParam(), regs())), ::testing::KilledBySignal(SIGSEGV),
                    std::string("sorvel-sim: ") + c.message);
    }
}

// A refused access at an instruction that earlier accesses had patched: the same message, the same
// death (the trampoline runs the instruction itself, which faults and is refused by the trap).
TEST_P(TrapForms, RefusalAtAServedInstructionIsTheSame) {
    const Forms& f = GetParam();
    for (int i = 0; i < 3; ++i) (void)f.load_at(regs(), 7);
    EXPECT_EXIT((no_core_dumps(), (void)f.load_at(regs(), RamDevice::kHole)),
                ::testing::KilledBySignal(SIGSEGV),
                "sorvel-sim: fault: no such register in the model: mov \\(32-bit load\\).* offset 0xfa0");
    for (int i = 0; i < 3; ++i) f.store(regs() + 6, 1);
    EXPECT_EXIT((no_core_dumps(), f.store(regs() + RamDevice::kHole, 1)), ::testing::KilledBySignal(SIGSEGV),
                "sorvel-sim: fault: no such register in the model: mov \\(32-bit store\\).* offset 0xfa0");
}

// A word the register documentation lists but the model lacks (PWM's reserved 0x0C and 0x1C, the
// clock manager's PCM clock at 0x98/0x9C) reads 0 and drops writes, at a served instruction too (the
// fast path), with one unmodelled report per word; a word outside the documentation is still refused.
TEST_P(TrapForms, DocumentedWordsTheModelLacksReadZeroAndAreReportedOnce) {
    soc().set_device(kB, nullptr);
    struct Word {
        Block block;
        std::uint32_t word;
        const char* name;
    };
    const Word words[] = {{Block::pwm, 3, "reserved"},
                          {Block::pwm, 7, "reserved"},
                          {Block::clk, 0x98 / 4, "CM_PCMCTL"},
                          {Block::clk, 0x9C / 4, "CM_PCMDIV"}};
    const Forms& f = GetParam();
    for (const Word& c : words) {
        SCOPED_TRACE(c.name);
        MappedBlock block(c.block);
        ASSERT_NE(block.regs(), nullptr);
        diagnostics().clear();
        for (int i = 0; i < 3; ++i) {
            f.store_at(block.regs(), c.word, 0x5A000000u | 0x211u);
            EXPECT_EQ(f.load_at(block.regs(), c.word), 0u);
        }
        const std::vector<Diagnostic> d = diagnostics().take();
        ASSERT_EQ(d.size(), 1u) << "one report for the word";
        EXPECT_EQ(d[0].kind, DiagnosticKind::unmodelled);
        EXPECT_EQ(d[0].word, c.word);
        EXPECT_EQ(d[0].reg, c.name);
    }
    MappedBlock pwm(Block::pwm);
    EXPECT_EXIT((no_core_dumps(), (void)f.load_at(pwm.regs(), 10)), ::testing::KilledBySignal(SIGSEGV),
                "sorvel-sim: fault: no such register in the model: mov \\(32-bit load\\).* offset 0x028");
}

// Accesses of other widths, as the board's 32-bit bus makes them: a 64-bit one as two words in
// address order, a narrow load as a read of its word, a narrow store as a write of its word with
// the lane in place and the other bytes 0. Twice each: trapped, then patched where the fast path
// is on (where these stay trapped).
TEST_P(TrapForms, OtherWidthsAreServedAsTheBusDoes) {
    const Forms& f = GetParam();
    std::vector<Access> expected;
    for (std::uint32_t round = 1; round <= 2; ++round) {
        ram_.poke(1, 0x89ABCDE0 + round);
        EXPECT_EQ(f.load8(regs() + 1), 0xE0 + round);
        expected.push_back(r(1, 0x89ABCDE0 + round));
        EXPECT_EQ(f.load16(regs() + 1), 0xCDE0 + round);
        expected.push_back(r(1, 0x89ABCDE0 + round));
        ram_.poke(6, 0x01234567);
        ram_.poke(7, 0xFEDCBA90 + round);
        EXPECT_EQ(f.load64(regs() + 6), 0xFEDCBA9001234567ULL + (std::uint64_t{round} << 32));
        expected.push_back(r(6, 0x01234567));
        expected.push_back(r(7, 0xFEDCBA90 + round));
        f.store8(regs() + 1, static_cast<std::uint8_t>(0x70 + round));
        expected.push_back(w(1, 0x70 + round));
        f.store16(regs() + 1, static_cast<std::uint16_t>(0x8070 + round));
        expected.push_back(w(1, 0x8070 + round));
        f.store64(regs() + 6, 0x1122334455667700ULL + round);
        expected.push_back(w(6, 0x55667700 + round));
        expected.push_back(w(7, 0x11223344));
        f.store8_const(regs());
        expected.push_back(w(0, 0x5A));
    }
    EXPECT_EQ(log(), expected);
    EXPECT_EQ(ram_.peek(7), 0x11223344u);
}

INSTANTIATE_TEST_SUITE_P(Levels, TrapForms, ::testing::ValuesIn(kForms),
                         [](const ::testing::TestParamInfo<Forms>& i) { return std::string(i.param.level); });

// ---- forms no compiler emitted here, written out -----------------------------------------------

class TrapAsm : public ::testing::Test {
  protected:
    void SetUp() override {
        soc().reset();
        soc().set_device(kB, &ram_);
        ASSERT_NE(block_.regs(), nullptr);
    }
    void TearDown() override { soc().set_device(kB, nullptr); }
    RamDevice ram_;
    MappedBlock block_{kB};
};

TEST_F(TrapAsm, ReadModifyWriteInstructionIsRefused) {
    volatile std::uint32_t* p = block_.regs() + 6;
    EXPECT_EXIT((no_core_dumps(), [p] { asm volatile("addl $1, %0"
                                                     : "+m"(*p)); }()),
                ::testing::KilledBySignal(SIGSEGV),
                "sorvel-sim: fault: unsupported instruction: add \\(32-bit store\\)");
}

TEST_F(TrapAsm, ImmediateStoreThroughHighRegisters) {
    volatile std::uint32_t* p = block_.regs();
    std::uint64_t index = 3;
    std::uint32_t value = 0x0BADCAFE;
    // movl %r13d, 0x10(%r12,%r14,4): REX.R, REX.B and REX.X all in use.
    asm volatile(
        "mov %0, %%r12\n\t"
        "mov %1, %%r14\n\t"
        "mov %2, %%r13d\n\t"
        "movl %%r13d, 0x10(%%r12,%%r14,4)"
        :
        : "r"(p), "r"(index), "r"(value)
        : "r12", "r13", "r14", "memory");
    EXPECT_EQ(ram_.peek(4 + 3), 0x0BADCAFEu);
}

TEST_F(TrapAsm, RipRelativeStoreIsDecodedFromTheNextInstruction) {
    // The block is not within rip-relative reach of this code, so compute the address through
    // a base register instead and check a negative displacement.
    volatile std::uint32_t* p = block_.regs() + 10;
    asm volatile("movl $0x77, -0x8(%0)" : : "r"(p) : "memory");
    EXPECT_EQ(ram_.peek(8), 0x77u);
}

// ---- the same address holding other code ---------------------------------------------------

/// A page of machine code that can be rewritten in place, as a program that unloads a shared
/// object and loads another at the same address (or a JIT) does: the handler keeps decoded
/// instructions by address, and must never apply one to other code at that address.
class TrapCodeChange : public TrapAsm {
  protected:
    using Fn = std::uint32_t (*)(volatile std::uint32_t*, std::uint32_t);
    void SetUp() override {
        TrapAsm::SetUp();
        page_ = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(page_, MAP_FAILED);
    }
    void TearDown() override {
        ::munmap(page_, 4096);
        TrapAsm::TearDown();
    }
    /// Puts `code` at the start of the page and calls it with (regs, value).
    std::uint32_t run(const std::vector<std::uint8_t>& code, std::uint32_t value) {
        ::mprotect(page_, 4096, PROT_READ | PROT_WRITE);
        std::copy(code.begin(), code.end(), static_cast<std::uint8_t*>(page_));
        ::mprotect(page_, 4096, PROT_READ | PROT_EXEC);
        return reinterpret_cast<Fn>(page_)(block_.regs(), value);
    }
    void* page_ = nullptr;
};

TEST_F(TrapCodeChange, RewrittenInstructionIsDecodedAfresh) {
    // Same length, same address, each decoded as the bytes now say: a wrong reuse would take
    // the word, the direction or the register of the previous instruction.
    const std::vector<std::uint8_t> load_word0 = {0x8b, 0x47, 0x00, 0xc3};   // mov 0x0(%rdi),%eax; ret
    const std::vector<std::uint8_t> store_word1 = {0x89, 0x77, 0x04, 0xc3};  // mov %esi,0x4(%rdi); ret
    const std::vector<std::uint8_t> load_word1 = {0x8b, 0x47, 0x04, 0xc3};   // mov 0x4(%rdi),%eax; ret
    const std::vector<std::uint8_t> load_word1_ecx = {0x8b, 0x4f, 0x04, 0x89, 0xc8, 0xc3};  // via %ecx
    ram_.poke(0, 0x11111111);
    EXPECT_EQ(run(load_word0, 0), 0x11111111u);
    EXPECT_EQ(run(load_word0, 0), 0x11111111u);
    run(store_word1, 0x22222222);
    EXPECT_EQ(ram_.peek(1), 0x22222222u);
    EXPECT_EQ(ram_.peek(0), 0x11111111u);
    EXPECT_EQ(run(load_word1, 0), 0x22222222u);
    EXPECT_EQ(run(load_word1_ecx, 0), 0x22222222u);
    EXPECT_EQ(run(load_word0, 0), 0x11111111u);
    EXPECT_EQ(soc().bus_log().accesses(), (std::vector<Access>{{kB, 0, Dir::read, 0x11111111},
                                                               {kB, 0, Dir::read, 0x11111111},
                                                               {kB, 1, Dir::write, 0x22222222},
                                                               {kB, 1, Dir::read, 0x22222222},
                                                               {kB, 1, Dir::read, 0x22222222},
                                                               {kB, 0, Dir::read, 0x11111111}}));
}

TEST_F(TrapCodeChange, RefusedAfterAnAcceptedInstructionAtTheSameAddress) {
    const std::vector<std::uint8_t> load = {0x8b, 0x47, 0x04, 0xc3};          // mov 0x4(%rdi),%eax; ret
    const std::vector<std::uint8_t> load16 = {0x66, 0x8b, 0x47, 0x03, 0xc3};  // mov 0x3(%rdi),%ax; ret
    EXPECT_EQ(run(load, 0), 0u);
    EXPECT_EXIT((no_core_dumps(), run(load16, 0)), ::testing::KilledBySignal(SIGSEGV),
                "sorvel-sim: fault: unaligned access: mov \\(16-bit load\\)");
}

// ---- widths other than 32 bits, written out -----------------------------------------------------

/// One instruction (with what sets it up), run with %rdi = the block, %rsi = `arg`, and %rax's
/// value after it.
struct WidthSite {
    const char* what;
    std::vector<std::uint8_t> code;  // ends in ret
    std::uint64_t arg;
    bool check_rax;
    std::uint64_t rax;
    std::vector<Access> log;
    bool reported = true;  // false for a 32-bit access (movsxd)
};

constexpr std::uint32_t kW1 = 0x89ABCDEF;  // word 1
constexpr std::uint32_t kW0 = 0x01234567;  // word 0
const Access kR1{kB, 1, Dir::read, kW1};
const Access kR0{kB, 0, Dir::read, kW0};
constexpr std::uint64_t kOnes = 0x1111111111111111ULL;
#define MOV_RSI_RAX 0x48, 0x89, 0xf0

const WidthSite kWidthSites[] = {
    {"movzx byte lane 1", {0x0f, 0xb6, 0x47, 0x05, 0xc3}, 0, true, 0xCD, {kR1}},
    {"movsx byte to 32 bits", {MOV_RSI_RAX, 0x0f, 0xbe, 0x47, 0x07, 0xc3}, kOnes, true, 0xFFFFFF89, {kR1}},
    {"movsx byte to 64 bits", {0x48, 0x0f, 0xbe, 0x47, 0x07, 0xc3}, 0, true, 0xFFFFFFFFFFFFFF89ULL, {kR1}},
    {"movzx word lane 2", {MOV_RSI_RAX, 0x0f, 0xb7, 0x47, 0x06, 0xc3}, kOnes, true, 0x89AB, {kR1}},
    {"movsx word to 64 bits", {0x48, 0x0f, 0xbf, 0x47, 0x06, 0xc3}, 0, true, 0xFFFFFFFFFFFF89ABULL, {kR1}},
    {"movzx byte to 16 bits merges",
     {MOV_RSI_RAX, 0x66, 0x0f, 0xb6, 0x47, 0x05, 0xc3},
     kOnes,
     true,
     0x11111111111100CDULL,
     {kR1}},
    {"movsxd", {0x48, 0x63, 0x47, 0x04, 0xc3}, 0, true, 0xFFFFFFFF89ABCDEFULL, {kR1}, false},
    {"mov to al merges", {MOV_RSI_RAX, 0x8a, 0x47, 0x04, 0xc3}, kOnes, true, 0x11111111111111EFULL, {kR1}},
    {"mov to ah merges", {MOV_RSI_RAX, 0x8a, 0x67, 0x05, 0xc3}, kOnes, true, 0x111111111111CD11ULL, {kR1}},
    {"mov to ax merges",
     {MOV_RSI_RAX, 0x66, 0x8b, 0x47, 0x06, 0xc3},
     kOnes,
     true,
     0x11111111111189ABULL,
     {kR1}},
    {"mov 64-bit load", {0x48, 0x8b, 0x07, 0xc3}, 0, true, 0x89ABCDEF01234567ULL, {kR0, kR1}},
    {"mov sil lane 2",
     {0x40, 0x88, 0x77, 0x06, 0xc3},
     0x1234565A,
     false,
     0,
     {{kB, 1, Dir::write, 0x005A0000}}},
    {"mov si lane 1",
     {0x66, 0x89, 0x77, 0x02, 0xc3},
     0x1234BEEF,
     false,
     0,
     {{kB, 0, Dir::write, 0xBEEF0000}}},
    {"mov ah lane 1", {MOV_RSI_RAX, 0x88, 0x67, 0x05, 0xc3}, 0x3C00, false, 0, {{kB, 1, Dir::write, 0x3C00}}},
    {"mov 64-bit store",
     {0x48, 0x89, 0x77, 0x04, 0xc3},
     0x1122334455667788ULL,
     false,
     0,
     {{kB, 1, Dir::write, 0x55667788}, {kB, 2, Dir::write, 0x11223344}}},
    {"movq immediate -2",
     {0x48, 0xc7, 0x47, 0x04, 0xfe, 0xff, 0xff, 0xff, 0xc3},
     0,
     false,
     0,
     {{kB, 1, Dir::write, 0xFFFFFFFE}, {kB, 2, Dir::write, 0xFFFFFFFF}}},
    {"movb immediate lane 3", {0xc6, 0x47, 0x07, 0x5a, 0xc3}, 0, false, 0, {{kB, 1, Dir::write, 0x5A000000}}},
    {"movw immediate lane 0",
     {0x66, 0xc7, 0x47, 0x04, 0x34, 0x12, 0xc3},
     0,
     false,
     0,
     {{kB, 1, Dir::write, 0x1234}}},
};

class TrapWidths : public TrapCodeChange {
  protected:
    /// Puts `code` at `offset` in the page and calls it with (regs, arg); %rax after it.
    std::uint64_t run_at(const std::vector<std::uint8_t>& code, std::uint64_t arg, std::size_t offset) {
        ::mprotect(page_, 4096, PROT_READ | PROT_WRITE);
        std::copy(code.begin(), code.end(), static_cast<std::uint8_t*>(page_) + offset);
        ::mprotect(page_, 4096, PROT_READ | PROT_EXEC);
        using Fn64 = std::uint64_t (*)(volatile std::uint32_t*, std::uint64_t);
        return reinterpret_cast<Fn64>(static_cast<std::uint8_t*>(page_) + offset)(block_.regs(), arg);
    }
    /// Runs each site twice at its own offset: its %rax, its accesses, one diagnostic.
    void check(const WidthSite* sites, std::size_t n, std::size_t offset);
};

void TrapWidths::check(const WidthSite* sites, std::size_t n, std::size_t offset) {
    for (const WidthSite& c : std::vector<WidthSite>(sites, sites + n)) {
        SCOPED_TRACE(c.what);
        std::vector<Access> expected;
        for (int round = 0; round < 2; ++round) {
            soc().bus_log().clear();
            ram_.poke(0, kW0);
            ram_.poke(1, kW1);
            const std::uint64_t rax = run_at(c.code, c.arg, offset);
            if (c.check_rax) {
                EXPECT_EQ(rax, c.rax);
            }
            EXPECT_EQ(soc().bus_log().accesses(), c.log);
        }
        // One report for the site, naming it, though it ran twice.
        const std::vector<Diagnostic> d = diagnostics().take();
        if (!c.reported) {
            EXPECT_TRUE(d.empty());
            offset += 64;
            continue;
        }
        ASSERT_EQ(d.size(), 1u);
        EXPECT_EQ(d[0].kind, DiagnosticKind::unmodelled);
        EXPECT_EQ(d[0].word, c.log[0].word);
        EXPECT_NE(d[0].text.find("-bit"), std::string::npos) << d[0].text;
        offset += 64;
    }
}

TEST_F(TrapWidths, EachSiteIsServedAsTheBusDoesWithOneDiagnostic) {
    check(kWidthSites, std::size(kWidthSites), 64);  // a site of its own for each (other code is at 0)
}

#define MOV_RSI_RAX_5_EDX 0x48, 0x89, 0xf0, 0xba, 0x05, 0x00, 0x00, 0x00
#define SETE_AL_ZX 0x0f, 0x94, 0xc0, 0x0f, 0xb6, 0xc0

// Read-modify-write instructions, locked or not: a 32-bit read, then a 32-bit write (the bus has no
// atomic operation), with the flags and registers the instruction leaves.
const WidthSite kRmwSites[] = {
    {"or immediate", {0x83, 0x4f, 0x04, 0x10, 0xc3}, 0, false, 0, {kR1, {kB, 1, Dir::write, kW1 | 0x10}}},
    {"lock or register",
     {0xf0, 0x09, 0x77, 0x04, 0xc3},
     0x100,
     false,
     0,
     {kR1, {kB, 1, Dir::write, kW1 | 0x100}}},
    {"and immediate",
     {0x81, 0x67, 0x04, 0x00, 0xff, 0x00, 0x00, 0xc3},
     0,
     false,
     0,
     {kR1, {kB, 1, Dir::write, 0xCD00}}},
    {"and to zero sets ZF",
     {0x83, 0x67, 0x04, 0x00, SETE_AL_ZX, 0xc3},
     0,
     true,
     1,
     {kR1, {kB, 1, Dir::write, 0}}},
    {"or leaving non-zero clears ZF",
     {0x83, 0x4f, 0x04, 0x00, SETE_AL_ZX, 0xc3},
     0,
     true,
     0,
     {kR1, {kB, 1, Dir::write, kW1}}},
    {"lock xadd",
     {0xf0, 0x0f, 0xc1, 0x77, 0x04, 0x89, 0xf0, 0xc3},
     0x11,
     true,
     kW1,
     {kR1, {kB, 1, Dir::write, kW1 + 0x11}}},
    {"lock cmpxchg that matches",
     {MOV_RSI_RAX_5_EDX, 0xf0, 0x0f, 0xb1, 0x57, 0x04, SETE_AL_ZX, 0xc3},
     kW1,
     true,
     1,
     {kR1, {kB, 1, Dir::write, 5}}},
    {"lock cmpxchg that does not: no write",
     {MOV_RSI_RAX_5_EDX, 0xf0, 0x0f, 0xb1, 0x57, 0x04, 0xc3},
     0xFFFFFFFF00000000ULL,
     true,
     kW1,
     {kR1}},
};

TEST_F(TrapWidths, ReadModifyWritesAreAReadThenAWrite) { check(kRmwSites, std::size(kRmwSites), 2048); }

TEST_F(TrapWidths, MisfitsAreRefused) {
    const struct {
        std::vector<std::uint8_t> code;
        const char* message;
    } cases[] = {
        {{0x66, 0x8b, 0x47, 0x03, 0xc3}, "fault: unaligned access: mov \\(16-bit load\\).* offset 0x003"},
        {{0x48, 0x8b, 0x47, 0x02, 0xc3}, "fault: unaligned access: mov \\(64-bit load\\).* offset 0x002"},
        {{0x83, 0x47, 0x04, 0x01, 0xc3},
         "fault: unsupported instruction: add \\(32-bit store\\).* offset 0x004"},
        {{0x66, 0xf0, 0x83, 0x4f, 0x04, 0x01, 0xc3},
         "fault: unsupported access width \\(a read-modify-write is served at 32 bits\\): or \\(16-bit "
         "store\\)"},
        // The second word of a 64-bit access is the hole.
        {{0x48, 0x89, 0xb7, 0x9c, 0x0f, 0x00, 0x00, 0xc3},
         "fault: no such register in the model: mov \\(64-bit store\\).* offset 0xf9c"},
    };
    for (const auto& c : cases) {
        EXPECT_EXIT((no_core_dumps(), run_at(c.code, 0, 3072)), ::testing::KilledBySignal(SIGSEGV),
                    std::string("sorvel-sim: ") + c.message);
    }
}

// ---- vector moves and string instructions, written out -----------------------------------------
// Each site runs with %rdi at word 16 of the block (words 16 .. 47 hold kWide(k)), %rsi = `arg`.
// The bus sees a wider access as its 32-bit accesses in address order, a string instruction as
// its elements one after another, a narrow element as the bus does a narrow access.

constexpr std::uint32_t kBase = 16;
constexpr std::uint32_t wide(std::uint32_t k) { return 0x10203040U + k * 0x01010101U; }
constexpr std::uint64_t pair(std::uint32_t k) {
    return wide(k) | static_cast<std::uint64_t>(wide(k + 1)) << 32;
}
constexpr std::uint64_t kArg = 0x1122334455667788ULL;
constexpr std::uint32_t kLo = 0x55667788, kHi = 0x11223344;

/// Reads of words kBase + first .. kBase + first + n - 1, in address order.
std::vector<Access> reads(std::uint32_t first, std::uint32_t n) {
    std::vector<Access> v;
    for (std::uint32_t k = first; k < first + n; ++k) v.push_back({kB, kBase + k, Dir::read, wide(k)});
    return v;
}
/// Writes of `values` (repeated to n words) from word kBase + first on.
std::vector<Access> writes(std::uint32_t first, std::uint32_t n, std::vector<std::uint32_t> values) {
    std::vector<Access> v;
    for (std::uint32_t k = 0; k < n; ++k)
        v.push_back({kB, kBase + first + k, Dir::write, values[k % values.size()]});
    return v;
}
Access rd(std::uint32_t k) { return {kB, kBase + k, Dir::read, wide(k)}; }
Access wr(std::uint32_t k, std::uint32_t v) { return {kB, kBase + k, Dir::write, v}; }

const WidthSite kWideSites[] = {
    {"movdqu load, low half",
     {0xf3, 0x0f, 0x6f, 0x07, 0x66, 0x48, 0x0f, 0x7e, 0xc0, 0xc3},
     0,
     true,
     pair(0),
     reads(0, 4)},
    {"movdqu load, high half",
     {0xf3, 0x0f, 0x6f, 0x47, 0x10, 0x66, 0x48, 0x0f, 0x3a, 0x16, 0xc0, 0x01, 0xc3},
     0,
     true,
     pair(6),
     reads(4, 4)},
    {"movdqu load into xmm9",
     {0xf3, 0x44, 0x0f, 0x6f, 0x0f, 0x66, 0x4c, 0x0f, 0x7e, 0xc8, 0xc3},
     0,
     true,
     pair(0),
     reads(0, 4)},
    {"movups store",
     {0x66, 0x48, 0x0f, 0x6e, 0xc6, 0x66, 0x0f, 0x6c, 0xc0, 0x0f, 0x11, 0x07, 0xc3},
     kArg,
     false,
     0,
     writes(0, 4, {kLo, kHi})},
    {"movaps store",
     {0x66, 0x48, 0x0f, 0x6e, 0xc6, 0x66, 0x0f, 0x6c, 0xc0, 0x0f, 0x29, 0x47, 0x10, 0xc3},
     kArg,
     false,
     0,
     writes(4, 4, {kLo, kHi})},
    {"movq load",
     {0x66, 0x0f, 0x76, 0xc0, 0xf3, 0x0f, 0x7e, 0x47, 0x08, 0x66, 0x48, 0x0f, 0x7e, 0xc0, 0xc3},
     0,
     true,
     pair(2),
     reads(2, 2)},
    {"movq load clears bits 64-127",
     {0x66, 0x0f, 0x76, 0xc0, 0xf3, 0x0f, 0x7e, 0x47, 0x08, 0x66, 0x48, 0x0f, 0x3a, 0x16, 0xc0, 0x01, 0xc3},
     0,
     true,
     0,
     reads(2, 2)},
    {"movq store",
     {0x66, 0x48, 0x0f, 0x6e, 0xc6, 0x66, 0x0f, 0xd6, 0x47, 0x08, 0xc3},
     kArg,
     false,
     0,
     writes(2, 2, {kLo, kHi})},
    {"movd load",
     {0x66, 0x0f, 0x6e, 0x47, 0x04, 0x66, 0x48, 0x0f, 0x7e, 0xc0, 0xc3},
     0,
     true,
     wide(1),
     reads(1, 1),
     false},
    {"movd store",
     {0x66, 0x0f, 0x6e, 0xc6, 0x66, 0x0f, 0x7e, 0x47, 0x04, 0xc3},
     kArg,
     false,
     0,
     {wr(1, kLo)},
     false},
    {"legacy load keeps the upper ymm half",
     {0xc5, 0xfd, 0x76, 0xc0, 0xf3, 0x0f, 0x6f, 0x07, 0xc4, 0xe3, 0x7d, 0x39,
      0xc0, 0x01, 0xc4, 0xe1, 0xf9, 0x7e, 0xc0, 0xc5, 0xf8, 0x77, 0xc3},
     0,
     true,
     ~0ULL,
     reads(0, 4)},
    {"vex load clears the upper ymm half",
     {0xc5, 0xfd, 0x76, 0xc0, 0xc5, 0xfa, 0x6f, 0x07, 0xc4, 0xe3, 0x7d, 0x39,
      0xc0, 0x01, 0xc4, 0xe1, 0xf9, 0x7e, 0xc0, 0xc5, 0xf8, 0x77, 0xc3},
     0,
     true,
     0,
     reads(0, 4)},
    {"vmovdqu ymm load",
     {0xc5, 0xfe, 0x6f, 0x07, 0xc4, 0xe3, 0x7d, 0x39, 0xc0, 0x01, 0xc4, 0xe1, 0xf9, 0x7e, 0xc0, 0xc5, 0xf8,
      0x77, 0xc3},
     0,
     true,
     pair(4),
     reads(0, 8)},
    {"vmovdqu ymm store",
     {0xc4, 0xe1, 0xf9, 0x6e, 0xc6, 0xc4, 0xe2, 0x7d, 0x59, 0xc0, 0xc5, 0xfe, 0x7f, 0x07, 0xc5, 0xf8, 0x77,
      0xc3},
     kArg,
     false,
     0,
     writes(0, 8, {kLo, kHi})},
    {"vmovdqu8 zmm load",
     {0x62, 0xf1, 0x7f, 0x48, 0x6f, 0x07, 0x62, 0xf3, 0xfd, 0x48, 0x3b, 0xc0, 0x01, 0xc4,
      0xe3, 0x7d, 0x39, 0xc0, 0x01, 0xc4, 0xe1, 0xf9, 0x7e, 0xc0, 0xc5, 0xf8, 0x77, 0xc3},
     0,
     true,
     pair(12),
     reads(0, 16)},
    {"vmovdqu64 zmm store",
     {0x62, 0xf2, 0xfd, 0x48, 0x7c, 0xc6, 0x62, 0xf1, 0xfe, 0x48, 0x7f, 0x07, 0xc5, 0xf8, 0x77, 0xc3},
     kArg,
     false,
     0,
     writes(0, 16, {kLo, kHi})},
    {"vmovdqu32 load into zmm16",
     {0x62, 0xe1, 0x7e, 0x48, 0x6f, 0x07, 0x62, 0xe3, 0x7d, 0x48, 0x39,
      0xc0, 0x03, 0xc4, 0xe1, 0xf9, 0x7e, 0xc0, 0xc5, 0xf8, 0x77, 0xc3},
     0,
     true,
     pair(12),
     reads(0, 16)},
    {"vmovdqu16 store from zmm17",
     {0x62, 0xe2, 0xfd, 0x48, 0x7c, 0xce, 0x62, 0xe1, 0xff, 0x48, 0x7f, 0x4f, 0x01, 0xc5, 0xf8, 0x77, 0xc3},
     kArg,
     false,
     0,
     writes(16, 16, {kLo, kHi})},
};

// Masked moves (what the C library's memcpy does for a short copy): the words the mask selects,
// with a diagnostic unless that is one whole word.
const WidthSite kMaskedSites[] = {
    {"masked store, whole words",
     {0xb8, 0xf0, 0x0f, 0x00, 0x00, 0xc4, 0xe1, 0xfb, 0x92, 0xc8, 0x62, 0xf2, 0xfd,
      0x48, 0x7c, 0xc6, 0x62, 0xf1, 0x7f, 0x49, 0x7f, 0x07, 0xc5, 0xf8, 0x77, 0xc3},
     kArg,
     false,
     0,
     {wr(1, kHi), wr(2, kLo)}},
    {"masked store, a word in part",
     {0xb8, 0x3f, 0x00, 0x00, 0x00, 0xc4, 0xe1, 0xfb, 0x92, 0xc8, 0x62, 0xf2, 0xfd,
      0x48, 0x7c, 0xc6, 0x62, 0xf1, 0x7f, 0x09, 0x7f, 0x07, 0xc5, 0xf8, 0x77, 0xc3},
     kArg,
     false,
     0,
     {wr(0, kLo), wr(1, kHi & 0xFFFF)}},
    {"masked load merges",
     {0x62, 0xf3, 0x7d, 0x48, 0x25, 0xc0, 0xff, 0xb8, 0xf0, 0x0f, 0x00, 0x00, 0xc4, 0xe1, 0xfb, 0x92,
      0xc8, 0x62, 0xf1, 0x7f, 0x49, 0x6f, 0x07, 0xc4, 0xe1, 0xf9, 0x7e, 0xc0, 0xc5, 0xf8, 0x77, 0xc3},
     0,
     true,
     0xFFFFFFFFULL | static_cast<std::uint64_t>(wide(1)) << 32,
     {rd(1), rd(2)}},
    {"masked load zeroes",
     {0x62, 0xf3, 0x7d, 0x48, 0x25, 0xc0, 0xff, 0xb8, 0xf0, 0x00, 0x00, 0x00, 0xc4, 0xe1, 0xfb, 0x92,
      0xc8, 0x62, 0xf1, 0x7f, 0xc9, 0x6f, 0x07, 0xc4, 0xe1, 0xf9, 0x7e, 0xc0, 0xc5, 0xf8, 0x77, 0xc3},
     0,
     true,
     static_cast<std::uint64_t>(wide(1)) << 32,
     {rd(1)},
     false},  // one whole word: a 32-bit access, no diagnostic
    {"masked load of dwords",
     {0x62, 0xf3, 0x7d, 0x48, 0x25, 0xc0, 0xff, 0xb8, 0x06, 0x00, 0x00, 0x00, 0xc5, 0xf8, 0x92, 0xd0,
      0x62, 0xf1, 0x7e, 0x2a, 0x6f, 0x07, 0xc4, 0xe3, 0xf9, 0x16, 0xc0, 0x01, 0xc5, 0xf8, 0x77, 0xc3},
     0,
     true,
     wide(2) | 0xFFFFFFFF00000000ULL,
     {rd(1), rd(2)}},
};

const WidthSite kStringSites[] = {
    {"rep stosl",
     {0x48, 0x89, 0xf0, 0xb9, 0x04, 0x00, 0x00, 0x00, 0xf3, 0xab, 0x48, 0x89, 0xc8, 0xc3},
     kArg,
     true,
     0,
     writes(0, 4, {kLo}),
     false},
    {"rep stosb lanes 1-3",
     {0x48, 0x89, 0xf0, 0xb9, 0x03, 0x00, 0x00, 0x00, 0x48, 0xff, 0xc7, 0xf3, 0xaa, 0xc3},
     0x5A,
     false,
     0,
     {wr(0, 0x5A00), wr(0, 0x5A0000), wr(0, 0x5A000000)}},
    {"rep stosw",
     {0x48, 0x89, 0xf0, 0xb9, 0x02, 0x00, 0x00, 0x00, 0x66, 0xf3, 0xab, 0xc3},
     0xBEEF,
     false,
     0,
     {wr(0, 0xBEEF), wr(0, 0xBEEF0000)}},
    {"rep stosq",
     {0x48, 0x89, 0xf0, 0xb9, 0x02, 0x00, 0x00, 0x00, 0xf3, 0x48, 0xab, 0xc3},
     kArg,
     false,
     0,
     writes(0, 4, {kLo, kHi})},
    {"rep stosl downwards",
     {0x48, 0x8d, 0x7f, 0x0c, 0x89, 0xf0, 0xb9, 0x03, 0x00, 0x00, 0x00, 0xfd, 0xf3, 0xab, 0xfc, 0xc3},
     0x77,
     false,
     0,
     {wr(3, 0x77), wr(2, 0x77), wr(1, 0x77)},
     false},
    {"stosl", {0x89, 0xf0, 0xab, 0xc3}, 0x99, false, 0, {wr(0, 0x99)}, false},
    {"rep movsl from the block",
     {0x48, 0x89, 0xfe, 0x48, 0x8d, 0x7c, 0x24, 0xc0, 0xb9, 0x04, 0x00,
      0x00, 0x00, 0xf3, 0xa5, 0x48, 0x8b, 0x44, 0x24, 0xc8, 0xc3},
     0,
     true,
     pair(2),
     reads(0, 4),
     false},
    {"rep movsb from lanes 1-3",
     {0x48, 0x8d, 0x77, 0x05, 0x48, 0xc7, 0x44, 0x24, 0xc0, 0x00, 0x00, 0x00, 0x00, 0x48, 0x8d, 0x7c,
      0x24, 0xc0, 0xb9, 0x03, 0x00, 0x00, 0x00, 0xf3, 0xa4, 0x48, 0x8b, 0x44, 0x24, 0xc0, 0xc3},
     0,
     true,
     (wide(1) >> 8) & 0xFFFFFF,
     {rd(1), rd(1), rd(1)}},
    {"rep movsq into the block",
     {0x48, 0x89, 0x74, 0x24, 0xf0, 0x48, 0xf7, 0xd6, 0x48, 0x89, 0x74, 0x24, 0xf8, 0x48,
      0x8d, 0x74, 0x24, 0xf0, 0xb9, 0x02, 0x00, 0x00, 0x00, 0xf3, 0x48, 0xa5, 0xc3},
     kArg,
     false,
     0,
     {wr(0, kLo), wr(1, kHi), wr(2, ~kLo), wr(3, ~kHi)}},
    {"rep movsl within the block",
     {0x48, 0x89, 0xfe, 0x48, 0x8d, 0x7f, 0x20, 0xb9, 0x02, 0x00, 0x00, 0x00, 0xf3, 0xa5, 0xc3},
     0,
     false,
     0,
     {rd(0), wr(8, wide(0)), rd(1), wr(9, wide(1))},
     false},
    {"lodsl zero-extends",
     {0x48, 0x89, 0xf0, 0x48, 0x89, 0xfe, 0xad, 0xc3},
     kOnes,
     true,
     wide(0),
     {rd(0)},
     false},
    {"lodsq", {0x48, 0x89, 0xfe, 0x48, 0xad, 0xc3}, 0, true, pair(0), {rd(0), rd(1)}},
    {"lodsb merges",
     {0x48, 0x89, 0xf0, 0x48, 0x8d, 0x77, 0x06, 0xac, 0xc3},
     kOnes,
     true,
     (kOnes & ~0xFFULL) | ((wide(1) >> 16) & 0xFF),
     {rd(1)}},
};

class TrapWideForms : public TrapWidths {
  protected:
    /// Runs each site twice at its own offset, %rdi at word kBase: its %rax, its accesses, one
    /// diagnostic for a site that is not 32 bits wide.
    void check(const WidthSite* sites, std::size_t n) {
        static std::size_t offset = 0;  // a site of its own for each, in every test
        for (const WidthSite& c : std::vector<WidthSite>(sites, sites + n)) {
            SCOPED_TRACE(c.what);
            for (int round = 0; round < 2; ++round) {
                soc().bus_log().clear();
                for (std::uint32_t k = 0; k < 32; ++k) ram_.poke(kBase + k, wide(k));
                const std::uint64_t rax = run_wide(c.code, c.arg, offset);
                if (c.check_rax) {
                    EXPECT_EQ(rax, c.rax);
                }
                EXPECT_EQ(soc().bus_log().accesses(), c.log);
            }
            const std::vector<Diagnostic> d = diagnostics().take();
            offset += 64;
            if (!c.reported) {
                EXPECT_TRUE(d.empty());
                continue;
            }
            ASSERT_EQ(d.size(), 1u);
            EXPECT_EQ(d[0].kind, DiagnosticKind::unmodelled);
            EXPECT_EQ(d[0].word, c.log[0].word);
            EXPECT_NE(d[0].text.find("-bit"), std::string::npos) << d[0].text;
        }
    }
    /// Code pages of their own for the process: a site's diagnostic comes once an address.
    static std::uint8_t* code_pages() {
        static void* pages =
            ::mmap(nullptr, 16384, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return static_cast<std::uint8_t*>(pages);
    }
    std::uint64_t run_wide(const std::vector<std::uint8_t>& code, std::uint64_t arg, std::size_t offset) {
        std::uint8_t* pages = code_pages();
        ::mprotect(pages, 16384, PROT_READ | PROT_WRITE);
        std::copy(code.begin(), code.end(), pages + offset);
        ::mprotect(pages, 16384, PROT_READ | PROT_EXEC);
        using Fn64 = std::uint64_t (*)(volatile std::uint32_t*, std::uint64_t);
        return reinterpret_cast<Fn64>(pages + offset)(block_.regs() + kBase, arg);
    }
};

TEST_F(TrapWideForms, VectorMovesAreTheirWordsInAddressOrder) {
    if (!__builtin_cpu_supports("avx512bw")) GTEST_SKIP() << "no AVX-512 on this CPU";
    check(kWideSites, std::size(kWideSites));
}

TEST_F(TrapWideForms, MaskedMovesAreTheWordsTheMaskSelects) {
    if (!__builtin_cpu_supports("avx512bw")) GTEST_SKIP() << "no AVX-512 on this CPU";
    check(kMaskedSites, std::size(kMaskedSites));
}

TEST_F(TrapWideForms, StringInstructionsAreTheirElementsInOrder) {
    check(kStringSites, std::size(kStringSites));
}

TEST_F(TrapWideForms, MisfitsAreRefusedNamingTheInstructionAndTheRegister) {
    const struct {
        std::vector<std::uint8_t> code;
        const char* message;
    } cases[] = {
        {{0xc4, 0xe1, 0xf4, 0x46, 0xc9, 0x62, 0xf1, 0x7e, 0x09, 0x10, 0x07, 0xc3},  // k1 all ones
         "fault: unsupported masked vector access: vmovss \\(32-bit load\\).* offset 0x040 \\[R\\]"},
        {{0x0f, 0x6f, 0x07, 0x0f, 0x77, 0xc3}, "fault: unsupported register operand: movq \\(64-bit load\\)"},
        {{0x89, 0xf0, 0x48, 0x8d, 0x7f, 0x02, 0xb9, 0x02, 0x00, 0x00, 0x00, 0xf3, 0xab, 0xc3},
         "fault: unaligned access: stosd \\(32-bit store\\).* offset 0x042"},
        {{0x89, 0xf0, 0x48, 0x8d, 0xbf, 0x60, 0x0f, 0x00, 0x00, 0xb9, 0x02, 0x00, 0x00, 0x00, 0xf3, 0xaa,
          0xc3},
         "fault: no such register in the model: stosb \\(8-bit store\\).* offset 0xfa0"},
        {{0x48, 0x89, 0xfe, 0x31, 0xff, 0xb9, 0x02, 0x00, 0x00, 0x00, 0xf3, 0xa5, 0xc3},
         "fault: the other operand is not the program's memory: movsd \\(32-bit store\\)"},
        {{0xf3, 0x0f, 0x6f, 0x87, 0x58, 0x0f, 0x00, 0x00, 0xc3},
         "fault: no such register in the model: movdqu \\(128-bit load\\).* offset 0xf98"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EXIT((no_core_dumps(), run_wide(c.code, 0, 12288)), ::testing::KilledBySignal(SIGSEGV),
                    std::string("sorvel-sim: ") + c.message);
    }
}

TEST(TrapForeign, FaultsOutsideTheBlocksGoToThePreviousHandler) {
    MappedBlock b(Block::gpio);  // the handler is installed
    ASSERT_NE(b.regs(), nullptr);
    // A page of the program's own, inaccessible like a block but not one: not ours to emulate.
    void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    auto* p = static_cast<volatile std::uint32_t*>(page);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizer's handler was there first and reports the fault itself.
    EXPECT_DEATH(
        {
            no_core_dumps();
            *p = 1;
        },
        "Sanitizer: SEGV");
#else
    EXPECT_EXIT(
        {
            no_core_dumps();
            *p = 1;
        },
        ::testing::KilledBySignal(SIGSEGV), "^$");
#endif
    ::munmap(page, 4096);
}

}  // namespace
}  // namespace sorvel_sim
