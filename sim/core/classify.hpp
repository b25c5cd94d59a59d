// SPDX-License-Identifier: MIT
// The one classifier of register-access instructions: the trap's decode and the fast path's site
// analysis both ask it, so an instruction is the same access patched and trapped. It looks at a
// decoded instruction only (no register values, no memory): what it returns holds for the same
// bytes at the same address. Signal context: no allocation, no lock.
#pragma once

#include <Zydis/Zydis.h>

#include <cstdint>

namespace sorvel_sim {

/// What an access instruction does with its memory operand.
enum class AccessForm : std::uint8_t {
    mov,  ///< a load or a store of a general register or an immediate (movzx, movsx, movsxd too)
    or_,  ///< read-modify-writes: a read, then a write
    and_,
    xadd,
    cmpxchg,
    vector,  ///< an SSE, AVX or AVX-512 move between a vector register and memory
    movs,    ///< string instructions (rep or not): one element an iteration
    stos,
    lods,
};

/// A register access reduced to what performing it needs. General registers are numbered in
/// encoding order (rax 0, rcx 1, rdx 2, rbx 3, rsp 4, rbp 5, rsi 6, rdi 7, r8 8 .. r15 15), vector
/// registers by their number (xmm/ymm/zmm 0-31); -1 is none.
struct ClassifiedAccess {
    AccessForm form = AccessForm::mov;
    bool is_store = false;
    std::int8_t base = -1;
    std::int8_t index = -1;
    std::uint8_t scale = 0;
    bool rip_relative = false;    ///< `disp` then includes the next instruction's address
    std::int8_t reg = -1;         ///< the register operand; -1: an immediate source
    std::uint16_t reg_bits = 32;  ///< width of the register operand (8 .. 512)
    std::uint8_t reg_shift = 0;   ///< 8 for ah .. bh
    std::uint16_t bits = 32;      ///< width of the memory operand (of one element for a string)
    bool sign_extend = false;     ///< movsx, movsxd
    bool zero_upper = false;      ///< a vector load clears the register above `bits` ...
    std::uint16_t zero_to = 0;    ///< ... up to this many bits (128, or 512 for VEX and EVEX)
    bool rep = false;             ///< a repeated string instruction (count in rcx)
    std::int8_t mask = -1;        ///< the opmask register k1 .. k7 of a masked vector move
    bool mask_zero = false;       ///< a masked load clears the bytes the mask leaves out
    std::uint8_t element = 0;     ///< bytes an opmask bit stands for
    std::uint64_t imm = 0;        ///< sign-extended to 64 bits; a store takes its width
    std::uint64_t disp = 0;
    std::uint8_t length = 0;
    const char* mnemonic = "?";
};

/// Why an instruction is not one that is served, as the refusal's line names it.
struct AccessRefusal {
    const char* reason = nullptr;
    const char* mnemonic = "?";
    int bits = 0;       ///< access width, 0 if unknown
    int is_store = -1;  ///< -1 unknown
};

/// Classifies the decoded instruction at `rip`: true with `a` filled in for an access the trap
/// serves, false with `why` saying what is refused.
bool classify_access(const ZydisDecodedInstruction& in, const ZydisDecodedOperand* op, std::uint64_t rip,
                     ClassifiedAccess& a, AccessRefusal& why) noexcept;

/// Whether the fast path's access stub performs `a` exactly as the trap does: a plain 32-bit mov
/// of a general register or an immediate, not RIP-relative, not a load into rsp.
bool stub_performs(const ClassifiedAccess& a) noexcept;

}  // namespace sorvel_sim
