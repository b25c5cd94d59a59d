// SPDX-License-Identifier: MIT
// The fast path's patching rules, on hand-written code whose layout is known: loops whose back
// edge targets the patched instruction or the one after it, a branch from elsewhere into the
// bytes the jump takes, a site that also touches ordinary memory, two threads on one site while
// it is patched, patches taken out again. Every test holds in both modes (the suite also runs
// with SORVEL_SIM_NO_PATCH=1); what differs is only whether the code was patched.

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "support/sim_test_support.hpp"

// Each function has unwind information (the fast path finds a site's function from it).
// clang-format off
asm(R"(
    .text
    .p2align 4
    .globl sorvel_patch_loop_to_site
    .type sorvel_patch_loop_to_site,@function
# uint32_t (const volatile uint32_t* reg, uint32_t n): n reads, the back edge on the read itself
sorvel_patch_loop_to_site:
    .cfi_startproc
1:  movl (%rdi), %eax
    decl %esi
    jnz 1b
    ret
    .cfi_endproc
    .size sorvel_patch_loop_to_site, .-sorvel_patch_loop_to_site

    .p2align 4
    .globl sorvel_patch_loop_after_short_site
    .type sorvel_patch_loop_after_short_site,@function
# uint32_t (reg, n): one read, then a loop back to the instruction right after it (inside the
# jump's bytes: the site must stay on the trap path); returns the read value + n
sorvel_patch_loop_after_short_site:
    .cfi_startproc
    movl (%rdi), %eax
1:  addl $1, %eax
    decl %esi
    jnz 1b
    ret
    .cfi_endproc
    .size sorvel_patch_loop_after_short_site, .-sorvel_patch_loop_after_short_site

    .p2align 4
    .globl sorvel_patch_loop_after_long_site
    .type sorvel_patch_loop_after_long_site,@function
# uint32_t (reg, n): the same with a 6-byte read (disp32), so the instruction after it is outside
# the jump: patched; reads word 4
sorvel_patch_loop_after_long_site:
    .cfi_startproc
    .byte 0x8b, 0x87, 0x10, 0x00, 0x00, 0x00   # movl 0x10(%rdi), %eax
1:  addl $1, %eax
    decl %esi
    jnz 1b
    ret
    .cfi_endproc
    .size sorvel_patch_loop_after_long_site, .-sorvel_patch_loop_after_long_site

    .p2align 4
    .globl sorvel_patch_entered_from_elsewhere
    .type sorvel_patch_entered_from_elsewhere,@function
# void (reg, value): a store, then code that another function jumps into (as a compiler's cold
# part does): the site must stay on the trap path
sorvel_patch_entered_from_elsewhere:
    .cfi_startproc
    movl %esi, (%rdi)
sorvel_patch_entered_from_elsewhere_tail:
    nop
    nop
    nop
    nop
    ret
    .cfi_endproc
    .size sorvel_patch_entered_from_elsewhere, .-sorvel_patch_entered_from_elsewhere

    .p2align 4
    .globl sorvel_patch_jump_in
    .type sorvel_patch_jump_in,@function
sorvel_patch_jump_in:
    .cfi_startproc
    jmp sorvel_patch_entered_from_elsewhere_tail
    .cfi_endproc
    .size sorvel_patch_jump_in, .-sorvel_patch_jump_in

    .p2align 4
    .globl sorvel_patch_decoy_site
    .type sorvel_patch_decoy_site,@function
# void (reg, value): a store whose jump's bytes the decoy below seems to call
sorvel_patch_decoy_site:
    .cfi_startproc
    movl %esi, (%rdi)
    nop
    nop
    nop
    ret
    .cfi_endproc
    .size sorvel_patch_decoy_site, .-sorvel_patch_decoy_site

    .p2align 4
    .globl sorvel_patch_decoy
    .type sorvel_patch_decoy,@function
# uint64_t (): one movabs whose immediate holds the bytes of a `call rel32` to the site's byte 2:
# a byte scan sees a branch into the jump, the function's instructions hold none
sorvel_patch_decoy:
    .cfi_startproc
    .byte 0x48, 0xb8, 0xe8
    .long sorvel_patch_decoy_site + 2 - (. + 4)
    .byte 0, 0, 0
    ret
    .cfi_endproc
    .size sorvel_patch_decoy, .-sorvel_patch_decoy

    .p2align 4
    .globl sorvel_patch_store_pair
    .type sorvel_patch_store_pair,@function
# void (reg, value): the doubled store the library's set and clear make
sorvel_patch_store_pair:
    .cfi_startproc
    movl %esi, (%rdi)
    movl %esi, 4(%rdi)
    ret
    .cfi_endproc
    .size sorvel_patch_store_pair, .-sorvel_patch_store_pair

    .p2align 4
    .globl sorvel_patch_store_call_store
    .type sorvel_patch_store_call_store,@function
# void (reg, value): a store, a relative call (displaced: the callee returns to the program), a
# store too close to the end to be patched (it stays on the trap)
sorvel_patch_store_call_store:
    .cfi_startproc
    subq $8, %rsp
    movl %esi, (%rdi)
    call sorvel_patch_nothing
    movl %esi, 4(%rdi)
    addq $8, %rsp
    ret
    .cfi_endproc
    .size sorvel_patch_store_call_store, .-sorvel_patch_store_call_store

    .p2align 4
    .globl sorvel_patch_nothing
    .type sorvel_patch_nothing,@function
sorvel_patch_nothing:
    .cfi_startproc
    ret
    .cfi_endproc
    .size sorvel_patch_nothing, .-sorvel_patch_nothing

    .p2align 4
    .globl sorvel_patch_threads_store
    .type sorvel_patch_threads_store,@function
# void (reg, value): one store, for the threads test only (fresh, never patched before it)
sorvel_patch_threads_store:
    .cfi_startproc
    movl %esi, (%rdi)
    xorl %eax, %eax
    ret
    .cfi_endproc
    .size sorvel_patch_threads_store, .-sorvel_patch_threads_store

    .p2align 4
    .globl sorvel_patch_altstack_load
    .type sorvel_patch_altstack_load,@function
# uint32_t (reg): one load, for the alternate-stack test only (its first access patches it)
sorvel_patch_altstack_load:
    .cfi_startproc
    movl (%rdi), %eax
    nop
    nop
    nop
    ret
    .cfi_endproc
    .size sorvel_patch_altstack_load, .-sorvel_patch_altstack_load

    .p2align 4
    .globl sorvel_patch_rewritten
    .type sorvel_patch_rewritten,@function
# uint32_t (reg): a load the test rewrites in place once it is patched
sorvel_patch_rewritten:
    .cfi_startproc
    movl (%rdi), %eax
    nop
    nop
    nop
    nop
    ret
    .cfi_endproc
    .size sorvel_patch_rewritten, .-sorvel_patch_rewritten

    .p2align 4
    .globl sorvel_patch_keeps_vectors
    .type sorvel_patch_keeps_vectors,@function
# uint64_t (reg, out[4]): a read with xmm0, xmm15, the flags and r11 live across it
sorvel_patch_keeps_vectors:
    .cfi_startproc
    movq %rsi, %r9
    movabsq $0x1122334455667788, %r11
    movq %r11, %xmm0
    movq %r11, %xmm15
    xorl %ecx, %ecx
    cmpl $1, %ecx            # sets CF (0 < 1)
    movl 8(%rdi), %eax
    movl 8(%rdi), %eax
    setc %cl
    movq %xmm0, 0(%r9)
    movq %xmm15, 8(%r9)
    movq %r11, 16(%r9)
    movq %rcx, 24(%r9)
    ret
    .cfi_endproc
    .size sorvel_patch_keeps_vectors, .-sorvel_patch_keeps_vectors
)");
// clang-format on

extern "C" {
std::uint32_t sorvel_patch_loop_to_site(const volatile std::uint32_t* reg, std::uint32_t n);
std::uint32_t sorvel_patch_loop_after_short_site(const volatile std::uint32_t* reg, std::uint32_t n);
std::uint32_t sorvel_patch_loop_after_long_site(const volatile std::uint32_t* reg, std::uint32_t n);
void sorvel_patch_entered_from_elsewhere(volatile std::uint32_t* reg, std::uint32_t v);
void sorvel_patch_jump_in();
void sorvel_patch_decoy_site(volatile std::uint32_t* reg, std::uint32_t v);
std::uint64_t sorvel_patch_decoy();
void sorvel_patch_store_pair(volatile std::uint32_t* reg, std::uint32_t v);
void sorvel_patch_store_call_store(volatile std::uint32_t* reg, std::uint32_t v);
void sorvel_patch_threads_store(volatile std::uint32_t* reg, std::uint32_t v);
std::uint32_t sorvel_patch_altstack_load(const volatile std::uint32_t* reg);
std::uint32_t sorvel_patch_rewritten(const volatile std::uint32_t* reg);
void sorvel_patch_keeps_vectors(const volatile std::uint32_t* reg, std::uint64_t* out);
}

namespace sorvel_sim {
namespace {

using testing::MappedBlock;
using testing::no_core_dumps;
using testing::RamDevice;

constexpr Block kB = Block::bsc0;

/// Whether the instruction at `fn` is now the fast path's jump.
bool patched(const void* fn) { return *static_cast<const volatile std::uint8_t*>(fn) == 0xe9; }

class Patch : public ::testing::Test {
  protected:
    void SetUp() override {
        soc().reset();
        soc().set_device(kB, &ram_);
        ASSERT_NE(block_.regs(), nullptr);
        soc().bus_log().clear();
    }
    void TearDown() override { soc().set_device(kB, nullptr); }

    volatile std::uint32_t* regs() const { return block_.regs(); }
    static Access r(std::uint32_t word, std::uint32_t v) { return {kB, word, Dir::read, v}; }
    static Access w(std::uint32_t word, std::uint32_t v) { return {kB, word, Dir::write, v}; }

    RamDevice ram_;
    MappedBlock block_{kB};
};

TEST_F(Patch, BackEdgeOnThePatchedReadRunsTheTrampolineEachTime) {
    EXPECT_EQ(sorvel_patch_loop_to_site(regs() + RamDevice::kCounter, 50), 50u);
    EXPECT_EQ(sorvel_patch_loop_to_site(regs() + RamDevice::kCounter, 50), 100u);
    std::vector<Access> expected;
    for (std::uint32_t i = 1; i <= 100; ++i) expected.push_back(r(RamDevice::kCounter, i));
    EXPECT_EQ(soc().bus_log().accesses(), expected);
    EXPECT_EQ(patched(reinterpret_cast<const void*>(&sorvel_patch_loop_to_site)), soc().patching());
}

TEST_F(Patch, BackEdgeIntoTheJumpsBytesLeavesTheSiteOnTheTrap) {
    ram_.poke(3, 1000);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(sorvel_patch_loop_after_short_site(regs() + 3, 7), 1007u);
    EXPECT_EQ(soc().bus_log().accesses(), (std::vector<Access>{r(3, 1000), r(3, 1000), r(3, 1000)}));
    EXPECT_FALSE(patched(reinterpret_cast<const void*>(&sorvel_patch_loop_after_short_site)));
}

TEST_F(Patch, BackEdgeAfterALongSiteIsOutsideTheJump) {
    ram_.poke(4, 2000);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(sorvel_patch_loop_after_long_site(regs(), 9), 2009u);
    EXPECT_EQ(soc().bus_log().accesses(), (std::vector<Access>{r(4, 2000), r(4, 2000), r(4, 2000)}));
    EXPECT_EQ(patched(reinterpret_cast<const void*>(&sorvel_patch_loop_after_long_site)), soc().patching());
}

TEST_F(Patch, BranchFromAnotherFunctionIntoTheJumpsBytesLeavesTheSiteOnTheTrap) {
    for (std::uint32_t v = 1; v <= 3; ++v) sorvel_patch_entered_from_elsewhere(regs() + 5, v);
    sorvel_patch_jump_in();  // lands after the store, on the nops: must run them, not a jump's bytes
    EXPECT_EQ(soc().bus_log().accesses(), (std::vector<Access>{w(5, 1), w(5, 2), w(5, 3)}));
    EXPECT_FALSE(patched(reinterpret_cast<const void*>(&sorvel_patch_entered_from_elsewhere)));
}

// Bytes that read as a call into the jump, in the middle of another function's instruction, are
// no branch: the site is patched all the same (a sanitizer build is full of such bytes).
TEST_F(Patch, ACallsBytesInsideAnotherInstructionDoNotKeepTheSiteOnTheTrap) {
    const std::uint64_t imm = sorvel_patch_decoy();
    EXPECT_EQ(imm & 0xFF, 0xE8u) << "the decoy's immediate starts with a call's opcode";
    for (std::uint32_t v = 1; v <= 3; ++v) sorvel_patch_decoy_site(regs() + 5, v);
    EXPECT_EQ(soc().bus_log().accesses(), (std::vector<Access>{w(5, 1), w(5, 2), w(5, 3)}));
    EXPECT_EQ(patched(reinterpret_cast<const void*>(&sorvel_patch_decoy_site)), soc().patching());
}

TEST_F(Patch, DoubledStoreAndADisplacedCallAreBothServed) {
    for (std::uint32_t v = 1; v <= 3; ++v) sorvel_patch_store_pair(regs() + 6, v);
    EXPECT_EQ(soc().bus_log().accesses(),
              (std::vector<Access>{w(6, 1), w(7, 1), w(6, 2), w(7, 2), w(6, 3), w(7, 3)}));
    EXPECT_EQ(patched(reinterpret_cast<const void*>(&sorvel_patch_store_pair)), soc().patching());
    soc().bus_log().clear();
    for (std::uint32_t v = 1; v <= 3; ++v) sorvel_patch_store_call_store(regs() + 8, v);
    EXPECT_EQ(soc().bus_log().accesses(),
              (std::vector<Access>{w(8, 1), w(9, 1), w(8, 2), w(9, 2), w(8, 3), w(9, 3)}));
    const auto* code = reinterpret_cast<const std::uint8_t*>(&sorvel_patch_store_call_store);
    EXPECT_EQ(code[4] == 0xe9, soc().patching());  // after the 4-byte subq
}

TEST_F(Patch, PatchedSiteStillReachesOrdinaryMemory) {
    ram_.poke(3, 5);
    EXPECT_EQ(sorvel_patch_loop_to_site(regs() + 3, 2), 5u);  // patched here (where on)
    volatile std::uint32_t plain = 0xABCD;
    EXPECT_EQ(sorvel_patch_loop_to_site(&plain, 4), 0xABCDu);
    std::uint32_t pair[2] = {0, 0};
    sorvel_patch_store_pair(pair, 0x55);
    sorvel_patch_store_pair(regs() + 6, 1);
    sorvel_patch_store_pair(pair, 0x66);
    EXPECT_EQ(pair[0], 0x66u);
    EXPECT_EQ(pair[1], 0x66u);
    EXPECT_EQ(soc().bus_log().accesses(), (std::vector<Access>{r(3, 5), r(3, 5), w(6, 1), w(7, 1)}));
}

TEST_F(Patch, RegistersFlagsAndVectorsSurviveTheTrampoline) {
    ram_.poke(2, 0);
    for (int i = 0; i < 3; ++i) {
        std::uint64_t out[4] = {};
        sorvel_patch_keeps_vectors(regs(), out);
        EXPECT_EQ(out[0], 0x1122334455667788u);
        EXPECT_EQ(out[1], 0x1122334455667788u);
        EXPECT_EQ(out[2], 0x1122334455667788u);
        EXPECT_EQ(out[3], 1u);  // the carry set before the reads
    }
}

TEST_F(Patch, TwoThreadsOnOneSiteWhileItIsPatched) {
    constexpr std::uint32_t kEach = 20000;
    std::atomic<int> ready{0};
    auto run = [&](std::uint32_t word) {
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        for (std::uint32_t i = 1; i <= kEach; ++i) sorvel_patch_threads_store(regs() + word, i);
    };
    soc().set_hang_bound(0);
    std::thread a(run, 10u);
    std::thread b(run, 11u);
    a.join();
    b.join();
    std::vector<std::uint32_t> seen[2];
    for (const Access& x : soc().bus_log().accesses()) {
        ASSERT_EQ(x.dir, Dir::write);
        ASSERT_TRUE(x.word == 10 || x.word == 11);
        seen[x.word - 10].push_back(x.value);
    }
    for (auto& s : seen) {
        ASSERT_EQ(s.size(), kEach);
        for (std::uint32_t i = 0; i < kEach; ++i) ASSERT_EQ(s[i], i + 1) << "at " << i;
    }
    EXPECT_EQ(patched(reinterpret_cast<const void*>(&sorvel_patch_threads_store)), soc().patching());
}

// The first access at a site (decode, analysis, patch) runs in the trap handler, on the thread's
// alternate signal stack where it has one: a small one (Python's faulthandler sets 16 KiB) with a
// guard page below must do.
TEST_F(Patch, FirstAccessFitsASmallAlternateStack) {
    constexpr std::size_t kStack = 16 * 1024;
    auto* mem = static_cast<std::uint8_t*>(
        mmap(nullptr, kStack + 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(mem, MAP_FAILED);
    ASSERT_EQ(mprotect(mem, 4096, PROT_NONE), 0);  // an overflow faults instead of corrupting
    ram_.poke(12, 0x600D);
    std::uint32_t got = 0;
    std::thread t([&] {
        stack_t ss{};
        ss.ss_sp = mem + 4096;
        ss.ss_size = kStack;
        ASSERT_EQ(sigaltstack(&ss, nullptr), 0);
        for (int i = 0; i < 3; ++i) got += sorvel_patch_altstack_load(regs() + 12);
        ss.ss_flags = SS_DISABLE;
        sigaltstack(&ss, nullptr);
    });
    t.join();
    EXPECT_EQ(got, 3u * 0x600D);
    EXPECT_EQ(patched(reinterpret_cast<const void*>(&sorvel_patch_altstack_load)), soc().patching());
    munmap(mem, kStack + 4096);
}

// A signal that comes while a thread's fast path holds the bus is kept by the interposed handler
// trampoline and sent again right after the access, with its siginfo: the program's handler runs,
// may itself touch registers, and nothing deadlocks or is lost.
std::atomic<int> handled{0};
std::atomic<int> out_of_order{0};
volatile std::uint32_t* handler_regs = nullptr;

void on_rt_signal(int, siginfo_t* si, void*) {
    if (si->si_value.sival_int != handled.load()) out_of_order.fetch_add(1);
    (void)sorvel_patch_altstack_load(handler_regs + 12);  // a register access in the handler
    handled.fetch_add(1);
}

TEST_F(Patch, SignalsDuringFastAccessesRunTheirHandlersAfterwards) {
#ifdef __SANITIZE_THREAD__
    // It defers the handlers of asynchronous signals and runs them with SIGSEGV blocked.
    GTEST_SKIP() << "ThreadSanitizer runs signal handlers with SIGSEGV blocked";
#endif
    constexpr int kSignals = 2000;
    handled = 0;
    out_of_order = 0;
    handler_regs = regs();
    soc().set_hang_bound(0);
    struct sigaction sa {};
    struct sigaction old {};
    sa.sa_sigaction = on_rt_signal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGRTMIN, &sa, &old), 0);
    std::atomic<bool> stop{false};
    std::atomic<std::uint32_t> stores{0};
    std::thread hammer([&] {
        for (std::uint32_t i = 1; !stop.load(std::memory_order_relaxed); ++i) {
            sorvel_patch_threads_store(regs() + 10, i);
            stores.store(i, std::memory_order_relaxed);
        }
    });
    while (stores.load() < 1000) {
    }
    for (int i = 0; i < kSignals; ++i) {
        sigval v{};
        v.sival_int = i;
        ASSERT_EQ(pthread_sigqueue(hammer.native_handle(), SIGRTMIN, v), 0);
        while (handled.load() < i - 32) {  // keep the queue short
        }
    }
    while (handled.load() < kSignals) {
    }
    stop = true;
    hammer.join();
    sigaction(SIGRTMIN, &old, nullptr);
    EXPECT_EQ(handled.load(), kSignals);
    EXPECT_EQ(out_of_order.load(), 0);
    // On a loaded machine the hammer can make more stores than the bus log's ring holds: then the
    // log begins later, and every store it holds must still follow the one before it.
    const bool dropped = soc().bus_log().dropped() > 0;
    std::uint32_t last = 0;
    bool first = true;
    std::size_t handler_reads = 0;
    for (const Access& x : soc().bus_log().accesses()) {
        if (x.word == 12) {
            ++handler_reads;
            continue;
        }
        ASSERT_EQ(x.word, 10u);
        if (first && dropped) last = x.value - 1;
        first = false;
        ASSERT_EQ(x.value, last + 1);
        last = x.value;
    }
    if (dropped) {
        EXPECT_LE(handler_reads, static_cast<std::size_t>(kSignals));
    } else {
        EXPECT_EQ(handler_reads, static_cast<std::size_t>(kSignals));
    }
    EXPECT_EQ(last, stores.load());
}

TEST_F(Patch, SwitchingOffPutsTheOriginalBytesBack) {
    const bool was = soc().patching();
    soc().set_patching(false);  // the original code, also where an earlier test patched it
    std::uint8_t before[8];
    std::memcpy(before, reinterpret_cast<const void*>(&sorvel_patch_store_pair), sizeof before);
    EXPECT_EQ(before[0], 0x89);  // movl %esi, (%rdi)
    soc().set_patching(true);
    if (!soc().patching()) GTEST_SKIP() << "this build does not patch (ThreadSanitizer)";
    sorvel_patch_store_pair(regs() + 6, 1);
    EXPECT_TRUE(patched(reinterpret_cast<const void*>(&sorvel_patch_store_pair)));
    EXPECT_GT(soc().patched_sites(), 0);
    soc().set_patching(false);
    EXPECT_EQ(soc().patched_sites(), 0);
    EXPECT_EQ(std::memcmp(before, reinterpret_cast<const void*>(&sorvel_patch_store_pair), sizeof before), 0);
    sorvel_patch_store_pair(regs() + 6, 2);  // the trap again
    EXPECT_FALSE(patched(reinterpret_cast<const void*>(&sorvel_patch_store_pair)));
    soc().set_patching(true);
    sorvel_patch_store_pair(regs() + 6, 3);  // patched anew
    EXPECT_TRUE(patched(reinterpret_cast<const void*>(&sorvel_patch_store_pair)));
    sorvel_patch_store_pair(regs() + 6, 4);
    EXPECT_EQ(soc().bus_log().accesses(),
              (std::vector<Access>{w(6, 1), w(7, 1), w(6, 2), w(7, 2), w(6, 3), w(7, 3), w(6, 4), w(7, 4)}));
    soc().set_patching(was);
}

// Code rewritten over a patch (a JIT, a debugger) is the code that runs: the old trampoline is never
// used again, and the new instruction is trapped, decoded afresh and patched in its turn.
TEST_F(Patch, CodeRewrittenOverAPatchIsRunAndPatchedAfresh) {
    auto* code = reinterpret_cast<std::uint8_t*>(&sorvel_patch_rewritten);
    const auto page = reinterpret_cast<std::uintptr_t>(code) & ~std::uintptr_t{4095};
    const std::size_t span = reinterpret_cast<std::uintptr_t>(code) + 16 - page > 4096 ? 8192 : 4096;
    ram_.poke(3, 111);
    ram_.poke(4, 222);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(sorvel_patch_rewritten(regs() + 3), 111u);
    EXPECT_EQ(patched(code), soc().patching());
    // movl 4(%rdi), %eax; nop; nop; nop; ret: the next word.
    const std::uint8_t next_word[] = {0x8b, 0x47, 0x04, 0x90, 0x90, 0x90, 0xc3};
    ASSERT_EQ(mprotect(reinterpret_cast<void*>(page), span, PROT_READ | PROT_WRITE | PROT_EXEC), 0);
    std::memcpy(code, next_word, sizeof next_word);
    ASSERT_EQ(mprotect(reinterpret_cast<void*>(page), span, PROT_READ | PROT_EXEC), 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(sorvel_patch_rewritten(regs() + 3), 222u);
    EXPECT_EQ(patched(code), soc().patching());
    EXPECT_EQ(soc().bus_log().accesses(),
              (std::vector<Access>{r(3, 111), r(3, 111), r(3, 111), r(4, 222), r(4, 222), r(4, 222)}));
}

TEST_F(Patch, RefusalNamesTheProgramsInstructionNotTheTrampoline) {
    for (int i = 0; i < 2; ++i) (void)sorvel_patch_loop_to_site(regs() + 1, 1);
    char at[40];
    std::snprintf(at, sizeof at, "instruction at 0x%012lx",
                  static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(&sorvel_patch_loop_to_site)));
    EXPECT_EXIT((no_core_dumps(), (void)sorvel_patch_loop_to_site(regs() + RamDevice::kHole, 1)),
                ::testing::KilledBySignal(SIGSEGV), std::string("no such register in the model: .*") + at);
}

}  // namespace
}  // namespace sorvel_sim
