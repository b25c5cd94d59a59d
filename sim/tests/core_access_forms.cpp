// SPDX-License-Identifier: MIT
// Every access form on the GPIO block, written in assembly so that no compiler chooses the
// instructions: each form run patched (the fast path's first trap, its patch, its stub) and then
// trapped alone gives the same bus log and the same result, the one the board's 32-bit bus gives
// (a wider access as its 32-bit accesses in address order, a narrower one as the bus does it).
// Only the forms the fast path's stub performs get patched; the rest stay on the trap.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/sim_test_support.hpp"

// uint64_t form(volatile uint32_t* gpio, uint64_t arg), each with unwind information (the fast
// path finds a site's function from it).
// clang-format off
#define SORVEL_FORM(name, body)                                                                    \
    "    .text\n    .p2align 4\n    .globl " #name "\n    .type " #name ",@function\n" #name ":\n" \
    "    .cfi_startproc\n" body "    ret\n    .cfi_endproc\n    .size " #name ", .-" #name "\n"
asm(
SORVEL_FORM(sorvel_form_mov32,
    "    movl %esi, 4(%rdi)\n"
    "    movl 4(%rdi), %eax\n")
SORVEL_FORM(sorvel_form_movnti,
    "    movnti %esi, 0x14(%rdi)\n"
    "    movl 0x14(%rdi), %eax\n")
SORVEL_FORM(sorvel_form_mov8,
    "    movb %sil, 9(%rdi)\n"
    "    movzbl 9(%rdi), %eax\n")
SORVEL_FORM(sorvel_form_mov64,
    "    movq %rsi, 8(%rdi)\n"
    "    movq 8(%rdi), %rax\n")
SORVEL_FORM(sorvel_form_lock_or,
    "    lock orl $0x10, 0x10(%rdi)\n"
    "    movq %rsi, %rax\n")
SORVEL_FORM(sorvel_form_movdqu,
    "    movq %rsi, %xmm0\n"
    "    punpcklqdq %xmm0, %xmm0\n"
    "    movdqu %xmm0, (%rdi)\n"
    "    movdqu (%rdi), %xmm1\n"
    "    pextrq $1, %xmm1, %rax\n")
SORVEL_FORM(sorvel_form_movaps,
    "    movq %rsi, %xmm0\n"
    "    movaps %xmm0, (%rdi)\n"
    "    movups (%rdi), %xmm1\n"
    "    movq %xmm1, %rax\n")
SORVEL_FORM(sorvel_form_movd,
    "    movd %esi, %xmm0\n"
    "    movd %xmm0, 0x14(%rdi)\n"
    "    movd 0x14(%rdi), %xmm1\n"
    "    movd %xmm1, %eax\n")
SORVEL_FORM(sorvel_form_vmovdqu,
    "    vmovq %rsi, %xmm0\n"
    "    vmovdqu %xmm0, (%rdi)\n"
    "    vmovdqu (%rdi), %xmm1\n"
    "    vmovq %xmm1, %rax\n"
    "    vzeroupper\n")
SORVEL_FORM(sorvel_form_vmovdqu8,
    "    .byte 0x62, 0xe1, 0xfd, 0x08, 0x6e, 0xc6\n"   // vmovq %rsi, %xmm16
    "    .byte 0x62, 0xe1, 0x7f, 0x08, 0x7f, 0x07\n"   // vmovdqu8 %xmm16, (%rdi)
    "    .byte 0x62, 0xe1, 0x7f, 0x08, 0x6f, 0x0f\n"   // vmovdqu8 (%rdi), %xmm17
    "    .byte 0x62, 0xe1, 0xfd, 0x08, 0x7e, 0xc8\n")  // vmovq %xmm17, %rax
SORVEL_FORM(sorvel_form_rep_stosl,
    "    movq %rsi, %rax\n"
    "    movl $3, %ecx\n"
    "    rep stosl\n"
    "    movq %rcx, %rax\n")
SORVEL_FORM(sorvel_form_rep_movsl,
    "    movq %rsi, -16(%rsp)\n"
    "    movq %rsi, -8(%rsp)\n"
    "    movq %rdi, %rdx\n"
    "    leaq -16(%rsp), %rsi\n"
    "    movl $4, %ecx\n"
    "    rep movsl\n"
    "    movq %rdx, %rsi\n"
    "    leaq -40(%rsp), %rdi\n"
    "    movl $2, %ecx\n"
    "    rep movsl\n"
    "    movq -40(%rsp), %rax\n")
SORVEL_FORM(sorvel_form_rep_stosb,
    "    movq %rsi, %rax\n"
    "    movl $2, %ecx\n"
    "    leaq 0x12(%rdi), %rdi\n"
    "    rep stosb\n")
);
// clang-format on

extern "C" {
std::uint64_t sorvel_form_mov32(volatile std::uint32_t*, std::uint64_t);
std::uint64_t sorvel_form_movnti(volatile std::uint32_t*, std::uint64_t);
std::uint64_t sorvel_form_mov8(volatile std::uint32_t*, std::uint64_t);
std::uint64_t sorvel_form_mov64(volatile std::uint32_t*, std::uint64_t);
std::uint64_t sorvel_form_lock_or(volatile std::uint32_t*, std::uint64_t);
std::uint64_t sorvel_form_movdqu(volatile std::uint32_t*, std::uint64_t);
std::uint64_t sorvel_form_movaps(volatile std::uint32_t*, std::uint64_t);
std::uint64_t sorvel_form_movd(volatile std::uint32_t*, std::uint64_t);
std::uint64_t sorvel_form_vmovdqu(volatile std::uint32_t*, std::uint64_t);
std::uint64_t sorvel_form_vmovdqu8(volatile std::uint32_t*, std::uint64_t);
std::uint64_t sorvel_form_rep_stosl(volatile std::uint32_t*, std::uint64_t);
std::uint64_t sorvel_form_rep_movsl(volatile std::uint32_t*, std::uint64_t);
std::uint64_t sorvel_form_rep_stosb(volatile std::uint32_t*, std::uint64_t);
}

namespace sorvel_sim {
namespace {

using testing::MappedBlock;

constexpr Block kG = Block::gpio;
constexpr std::uint64_t kArg = 0x0924924912492492ULL;  // GPFSEL-shaped words
constexpr std::uint32_t kLo = 0x12492492, kHi = 0x09249249;

Access w(std::uint32_t word, std::uint32_t v) { return {kG, word, Dir::write, v}; }
Access r(std::uint32_t word, std::uint32_t v) { return {kG, word, Dir::read, v}; }

enum class Needs : std::uint8_t { nothing, avx, avx512 };

struct Form {
    const char* name;
    std::uint64_t (*run)(volatile std::uint32_t*, std::uint64_t);
    std::uint64_t result;
    std::vector<Access> log;
    bool patched;  // the fast path's stub performs its accesses: its sites get patched
    Needs needs = Needs::nothing;
};

void PrintTo(const Form& f, std::ostream* os) { *os << f.name; }

const Form kForms[] = {
    {"mov32", sorvel_form_mov32, kLo, {w(1, kLo), r(1, kLo)}, true},
    {"movnti", sorvel_form_movnti, kLo, {w(5, kLo), r(5, kLo)}, true},
    {"mov8", sorvel_form_mov8, kLo & 0xFF, {w(2, (kLo & 0xFF) << 8), r(2, (kLo & 0xFF) << 8)}, false},
    {"mov64", sorvel_form_mov64, kArg, {w(2, kLo), w(3, kHi), r(2, kLo), r(3, kHi)}, false},
    {"lock_or", sorvel_form_lock_or, kArg, {r(4, 0), w(4, 0x10)}, false},
    {"movdqu",
     sorvel_form_movdqu,
     kArg,
     {w(0, kLo), w(1, kHi), w(2, kLo), w(3, kHi), r(0, kLo), r(1, kHi), r(2, kLo), r(3, kHi)},
     false},
    {"movaps",
     sorvel_form_movaps,
     kArg,
     {w(0, kLo), w(1, kHi), w(2, 0), w(3, 0), r(0, kLo), r(1, kHi), r(2, 0), r(3, 0)},
     false},
    {"movd", sorvel_form_movd, kLo, {w(5, kLo), r(5, kLo)}, false},
    {"vmovdqu",
     sorvel_form_vmovdqu,
     kArg,
     {w(0, kLo), w(1, kHi), w(2, 0), w(3, 0), r(0, kLo), r(1, kHi), r(2, 0), r(3, 0)},
     false,
     Needs::avx},
    {"vmovdqu8",
     sorvel_form_vmovdqu8,
     kArg,
     {w(0, kLo), w(1, kHi), w(2, 0), w(3, 0), r(0, kLo), r(1, kHi), r(2, 0), r(3, 0)},
     false,
     Needs::avx512},
    {"rep_stosl", sorvel_form_rep_stosl, 0, {w(0, kLo), w(1, kLo), w(2, kLo)}, false},
    {"rep_movsl",
     sorvel_form_rep_movsl,
     kArg,
     {w(0, kLo), w(1, kHi), w(2, kLo), w(3, kHi), r(0, kLo), r(1, kHi)},
     false},
    {"rep_stosb", sorvel_form_rep_stosb, kArg, {w(4, (kLo & 0xFF) << 16), w(4, (kLo & 0xFF) << 24)}, false},
};

bool supported(Needs n) {
    switch (n) {
        case Needs::avx:
            return __builtin_cpu_supports("avx") != 0;
        case Needs::avx512:
            return __builtin_cpu_supports("avx512bw") != 0 && __builtin_cpu_supports("avx512vl") != 0;
        default:
            return true;
    }
}

class AccessForms : public ::testing::TestWithParam<Form> {
  protected:
    void TearDown() override {
        soc().reset();  // the process's own patching mode back
        (void)diagnostics().take();
    }
    /// One run of the form on a fresh board with patching on or off: its result and bus log.
    std::pair<std::uint64_t, std::vector<Access>> run(bool patching) {
        soc().reset();
        soc().set_patching(patching);
        soc().bus_log().clear();
        const std::uint64_t result = GetParam().run(gpio_.regs(), kArg);
        return {result, soc().bus_log().accesses()};
    }
    MappedBlock gpio_{kG};
};

// The same instructions give the same accesses and the same result patched and trapped: the trap
// and the fast path classify them alike, and the fast path takes only what its stub does alike.
TEST_P(AccessForms, PatchedAndTrappedAlike) {
    const Form& f = GetParam();
    if (!supported(f.needs)) GTEST_SKIP() << "the CPU lacks the instructions";
    const int before = soc().patched_sites();
    for (int round = 0; round < 3; ++round) {  // trapped and patched, then through the stub
        SCOPED_TRACE("fast path, run " + std::to_string(round + 1));
        const auto [result, log] = run(true);
        EXPECT_EQ(result, f.result);
        EXPECT_EQ(log, f.log);
    }
#if !defined(__SANITIZE_THREAD__)  // under ThreadSanitizer every access stays on the trap
    const int patched = soc().patched_sites() - before;
    if (soc().patching()) {
        EXPECT_EQ(patched > 0, f.patched) << patched << " sites patched";
    }
#else
    (void)before;
#endif
    {
        SCOPED_TRACE("trap alone");
        const auto [result, log] = run(false);
        EXPECT_EQ(result, f.result);
        EXPECT_EQ(log, f.log);
    }
}

INSTANTIATE_TEST_SUITE_P(Gpio, AccessForms, ::testing::ValuesIn(kForms),
                         [](const ::testing::TestParamInfo<Form>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace sorvel_sim
