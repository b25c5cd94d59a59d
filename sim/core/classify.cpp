// SPDX-License-Identifier: MIT
// The register-access classifier (see classify.hpp): the forms compilers emit for ordinary x86-64
// code on a register block. General moves of 8, 16, 32 and 64 bits and the extending loads; the
// 32-bit read-modify-writes (or, and, xadd, cmpxchg, locked or not); the SSE, AVX and AVX-512
// moves between a vector register and memory that memcpy and struct packing use (masked forms are
// refused); the string instructions movs, stos and lods of every element width, repeated or not.

#include "core/classify.hpp"

namespace sorvel_sim {
namespace {

/// Encoding number of a general register of any width, with the bit its value starts at (8 for
/// ah .. bh); -1 for anything else.
int general_number(ZydisRegister r, int& shift) {
    shift = 0;
    switch (r) {
        case ZYDIS_REGISTER_AH:
            shift = 8;
            return 0;
        case ZYDIS_REGISTER_CH:
            shift = 8;
            return 1;
        case ZYDIS_REGISTER_DH:
            shift = 8;
            return 2;
        case ZYDIS_REGISTER_BH:
            shift = 8;
            return 3;
        default:
            break;
    }
    const ZydisRegister big = ZydisRegisterGetLargestEnclosing(ZYDIS_MACHINE_MODE_LONG_64, r);
    if (big < ZYDIS_REGISTER_RAX || big > ZYDIS_REGISTER_R15) return -1;
    return static_cast<int>(big - ZYDIS_REGISTER_RAX);
}

/// Encoding number of a 64-bit register used for addressing, -1 for another.
int address_number(ZydisRegister r) {
    return r >= ZYDIS_REGISTER_RAX && r <= ZYDIS_REGISTER_R15 ? static_cast<int>(r - ZYDIS_REGISTER_RAX) : -1;
}

/// Number of an xmm, ymm or zmm register, -1 for another (an mmx register among them).
int vector_number(ZydisRegister r) {
    if (r >= ZYDIS_REGISTER_XMM0 && r <= ZYDIS_REGISTER_XMM31)
        return static_cast<int>(r - ZYDIS_REGISTER_XMM0);
    if (r >= ZYDIS_REGISTER_YMM0 && r <= ZYDIS_REGISTER_YMM31)
        return static_cast<int>(r - ZYDIS_REGISTER_YMM0);
    if (r >= ZYDIS_REGISTER_ZMM0 && r <= ZYDIS_REGISTER_ZMM31)
        return static_cast<int>(r - ZYDIS_REGISTER_ZMM0);
    return -1;
}

/// The vector moves served: whole-register moves, and the scalar ones that load into the low
/// lane and clear the rest of the 128 bits (legacy encoding) or of the register (VEX, EVEX).
enum class VectorKind : std::uint8_t { none, whole, scalar };

VectorKind vector_kind(ZydisMnemonic m) {
    switch (m) {
        case ZYDIS_MNEMONIC_MOVDQU:
        case ZYDIS_MNEMONIC_MOVDQA:
        case ZYDIS_MNEMONIC_MOVUPS:
        case ZYDIS_MNEMONIC_MOVAPS:
        case ZYDIS_MNEMONIC_MOVUPD:
        case ZYDIS_MNEMONIC_MOVAPD:
        case ZYDIS_MNEMONIC_MOVNTDQ:
        case ZYDIS_MNEMONIC_MOVNTDQA:
        case ZYDIS_MNEMONIC_MOVNTPS:
        case ZYDIS_MNEMONIC_MOVNTPD:
        case ZYDIS_MNEMONIC_LDDQU:
        case ZYDIS_MNEMONIC_VMOVDQU:
        case ZYDIS_MNEMONIC_VMOVDQA:
        case ZYDIS_MNEMONIC_VMOVUPS:
        case ZYDIS_MNEMONIC_VMOVAPS:
        case ZYDIS_MNEMONIC_VMOVUPD:
        case ZYDIS_MNEMONIC_VMOVAPD:
        case ZYDIS_MNEMONIC_VMOVDQU8:
        case ZYDIS_MNEMONIC_VMOVDQU16:
        case ZYDIS_MNEMONIC_VMOVDQU32:
        case ZYDIS_MNEMONIC_VMOVDQU64:
        case ZYDIS_MNEMONIC_VMOVDQA32:
        case ZYDIS_MNEMONIC_VMOVDQA64:
        case ZYDIS_MNEMONIC_VMOVNTDQ:
        case ZYDIS_MNEMONIC_VMOVNTDQA:
        case ZYDIS_MNEMONIC_VMOVNTPS:
        case ZYDIS_MNEMONIC_VMOVNTPD:
        case ZYDIS_MNEMONIC_VLDDQU:
            return VectorKind::whole;
        case ZYDIS_MNEMONIC_MOVD:
        case ZYDIS_MNEMONIC_MOVQ:
        case ZYDIS_MNEMONIC_MOVSS:
        case ZYDIS_MNEMONIC_MOVSD:
        case ZYDIS_MNEMONIC_VMOVD:
        case ZYDIS_MNEMONIC_VMOVQ:
        case ZYDIS_MNEMONIC_VMOVSS:
        case ZYDIS_MNEMONIC_VMOVSD:
            return VectorKind::scalar;
        default:
            return VectorKind::none;
    }
}

/// Bytes an opmask bit stands for in a masked whole-register move, 0 for a move that has none.
int mask_element(ZydisMnemonic m) {
    switch (m) {
        case ZYDIS_MNEMONIC_VMOVDQU8:
            return 1;
        case ZYDIS_MNEMONIC_VMOVDQU16:
            return 2;
        case ZYDIS_MNEMONIC_VMOVDQU32:
        case ZYDIS_MNEMONIC_VMOVDQA32:
        case ZYDIS_MNEMONIC_VMOVUPS:
        case ZYDIS_MNEMONIC_VMOVAPS:
            return 4;
        case ZYDIS_MNEMONIC_VMOVDQU64:
        case ZYDIS_MNEMONIC_VMOVDQA64:
        case ZYDIS_MNEMONIC_VMOVUPD:
        case ZYDIS_MNEMONIC_VMOVAPD:
            return 8;
        default:
            return 0;
    }
}

/// The string instructions, by their one-byte opcode (movs a4/a5, stos aa/ab, lods ac/ad).
bool string_form(const ZydisDecodedInstruction& in, AccessForm& form) {
    if (in.opcode_map != ZYDIS_OPCODE_MAP_DEFAULT || in.encoding != ZYDIS_INSTRUCTION_ENCODING_LEGACY)
        return false;
    switch (in.opcode) {
        case 0xa4:
        case 0xa5:
            form = AccessForm::movs;
            return true;
        case 0xaa:
        case 0xab:
            form = AccessForm::stos;
            return true;
        case 0xac:
        case 0xad:
            form = AccessForm::lods;
            return true;
        default:
            return false;
    }
}

bool fill_address(const ZydisDecodedOperand& m, const ZydisDecodedInstruction& in, std::uint64_t rip,
                  ClassifiedAccess& a, AccessRefusal& why) {
    a.disp = static_cast<std::uint64_t>(m.mem.disp.value);
    if (m.mem.base == ZYDIS_REGISTER_RIP) {
        a.rip_relative = true;
        a.disp += rip + in.length;
    } else if (m.mem.base != ZYDIS_REGISTER_NONE) {
        a.base = static_cast<std::int8_t>(address_number(m.mem.base));
        if (a.base < 0) why.reason = "unsupported base register";
    }
    if (m.mem.index != ZYDIS_REGISTER_NONE) {
        a.index = static_cast<std::int8_t>(address_number(m.mem.index));
        a.scale = m.mem.scale;
        if (a.index < 0) why.reason = "unsupported index register";
    }
    return why.reason == nullptr;
}

bool classify_string(const ZydisDecodedInstruction& in, AccessForm form, ClassifiedAccess& a,
                     AccessRefusal& why) {
    why.bits = in.operand_width;
    why.is_store = form == AccessForm::lods ? 0 : 1;
    if ((in.attributes & ZYDIS_ATTRIB_HAS_LOCK) != 0) {
        why.reason = "unsupported prefix";
    } else if (in.address_width != 64) {
        why.reason = "unsupported address size";
    } else if ((in.attributes & (ZYDIS_ATTRIB_HAS_SEGMENT_FS | ZYDIS_ATTRIB_HAS_SEGMENT_GS)) != 0) {
        why.reason = "unsupported segment override";
    }
    if (why.reason != nullptr) return false;
    a.form = form;
    a.bits = in.operand_width;
    a.reg_bits = in.operand_width;
    a.is_store = form != AccessForm::lods;
    a.rep = (in.attributes & (ZYDIS_ATTRIB_HAS_REP | ZYDIS_ATTRIB_HAS_REPE | ZYDIS_ATTRIB_HAS_REPNE)) != 0;
    a.reg = 0;  // rax: the value stored by stos, the destination of lods
    return true;
}

bool classify_vector(const ZydisDecodedInstruction& in, const ZydisDecodedOperand* op, int mem,
                     VectorKind kind, std::uint64_t rip, ClassifiedAccess& a, AccessRefusal& why) {
    // The register operand, beside the memory one; an EVEX form lists its mask register too.
    const ZydisDecodedOperand* other = nullptr;
    bool masked = false;
    int registers = 0;
    for (int i = 0; i < in.operand_count_visible; ++i) {
        if (i == mem) continue;
        if (op[i].type == ZYDIS_OPERAND_TYPE_REGISTER && op[i].reg.value >= ZYDIS_REGISTER_K0 &&
            op[i].reg.value <= ZYDIS_REGISTER_K7) {
            masked = masked || op[i].reg.value != ZYDIS_REGISTER_K0;
            continue;
        }
        other = &op[i];
        ++registers;
    }
    masked = masked || (in.encoding == ZYDIS_INSTRUCTION_ENCODING_EVEX &&
                        in.avx.mask.reg != ZYDIS_REGISTER_K0 && in.avx.mask.reg != ZYDIS_REGISTER_NONE);
    const int element = mask_element(in.mnemonic);
    if (masked && (kind != VectorKind::whole || element == 0)) {
        why.reason = "unsupported masked vector access";
        return false;
    }
    if (registers != 1 || other->type != ZYDIS_OPERAND_TYPE_REGISTER || vector_number(other->reg.value) < 0) {
        why.reason = "unsupported register operand";
        return false;
    }
    if ((in.attributes & ZYDIS_ATTRIB_HAS_LOCK) != 0) {
        why.reason = "unsupported prefix";
        return false;
    }
    if (!fill_address(op[mem], in, rip, a, why)) return false;
    a.form = AccessForm::vector;
    if (masked) {
        a.mask = static_cast<std::int8_t>(in.avx.mask.reg - ZYDIS_REGISTER_K0);
        a.mask_zero = in.avx.mask.mode == ZYDIS_MASK_MODE_ZEROING;
        a.element = static_cast<std::uint8_t>(element);
    }
    a.reg = static_cast<std::int8_t>(vector_number(other->reg.value));
    a.reg_bits = other->size;
    a.bits = op[mem].size;
    a.is_store = mem == 0;
    const bool vex = in.encoding != ZYDIS_INSTRUCTION_ENCODING_LEGACY;
    // A load clears what lies above the value: a VEX or EVEX load the whole register beyond its
    // width, a legacy scalar load the rest of the 128 bits; a legacy whole move leaves the upper
    // bits of the ymm/zmm register alone.
    if (!a.is_store && (vex || kind == VectorKind::scalar)) {
        a.zero_upper = true;
        a.zero_to = vex ? 512 : 128;
    }
    return true;
}

}  // namespace

bool classify_access(const ZydisDecodedInstruction& in, const ZydisDecodedOperand* op, std::uint64_t rip,
                     ClassifiedAccess& a, AccessRefusal& why) noexcept {
    why = AccessRefusal{};
    a = ClassifiedAccess{};
    const char* mnemonic = ZydisMnemonicGetString(in.mnemonic);
    why.mnemonic = mnemonic != nullptr ? mnemonic : "?";
    a.mnemonic = why.mnemonic;
    a.length = in.length;

    AccessForm string{};
    if (string_form(in, string)) return classify_string(in, string, a, why);

    // The memory operand: operand 0 for a store, operand 1 for a load.
    int mem = -1;
    for (int i = 0; i < in.operand_count_visible; ++i) {
        if (op[i].type == ZYDIS_OPERAND_TYPE_MEMORY) {
            mem = i;
            break;
        }
    }
    why.bits = mem >= 0 ? op[mem].size : 0;
    why.is_store = mem == 0 ? 1 : mem > 0 ? 0 : -1;
    if (mem >= 0 && op[mem].mem.type != ZYDIS_MEMOP_TYPE_MEM) mem = -1;  // lea, and the like: no access
    if (mem >= 0 && (op[mem].mem.segment == ZYDIS_REGISTER_FS || op[mem].mem.segment == ZYDIS_REGISTER_GS)) {
        why.reason = "unsupported segment override";
        return false;
    }
    if (mem >= 0 && in.address_width != 64) {
        why.reason = "unsupported address size";
        return false;
    }

    const VectorKind kind = vector_kind(in.mnemonic);
    int shift = 0;
    if (kind != VectorKind::none && mem >= 0 &&
        !(in.operand_count_visible == 2 && op[1 - mem].type == ZYDIS_OPERAND_TYPE_REGISTER &&
          general_number(op[1 - mem].reg.value, shift) >= 0))
        return classify_vector(in, op, mem, kind, rip, a, why);

    const bool extending = in.mnemonic == ZYDIS_MNEMONIC_MOVZX || in.mnemonic == ZYDIS_MNEMONIC_MOVSX ||
                           in.mnemonic == ZYDIS_MNEMONIC_MOVSXD;
    AccessForm form = AccessForm::mov;
    if (mem == 0 && in.operand_count_visible == 2) {
        switch (in.mnemonic) {
            case ZYDIS_MNEMONIC_OR:
                form = AccessForm::or_;
                break;
            case ZYDIS_MNEMONIC_AND:
                form = AccessForm::and_;
                break;
            case ZYDIS_MNEMONIC_XADD:
                form = AccessForm::xadd;
                break;
            case ZYDIS_MNEMONIC_CMPXCHG:
                form = AccessForm::cmpxchg;
                break;
            default:
                break;
        }
    }
    const bool rmw = form != AccessForm::mov;
    // movnti: a store that skips the cache, the same store on the bus.
    const bool general_mov = in.mnemonic == ZYDIS_MNEMONIC_MOV || in.mnemonic == ZYDIS_MNEMONIC_MOVNTI;
    const bool served =
        (general_mov || (extending && mem == 1) || rmw) && in.operand_count_visible == 2 && mem >= 0;
    const ZyanU64 lock = rmw ? 0 : ZYDIS_ATTRIB_HAS_LOCK;
    if (!served) {
        why.reason = "unsupported instruction";
    } else if ((in.attributes &
                (lock | ZYDIS_ATTRIB_HAS_REP | ZYDIS_ATTRIB_HAS_REPE | ZYDIS_ATTRIB_HAS_REPNE)) != 0) {
        why.reason = "unsupported prefix";
    } else if (why.bits != 8 && why.bits != 16 && why.bits != 32 && why.bits != 64) {
        why.reason = "unsupported access width";
    } else if (rmw && why.bits != 32) {
        why.reason = "unsupported access width (a read-modify-write is served at 32 bits)";
    } else if ((form == AccessForm::xadd || form == AccessForm::cmpxchg) &&
               op[1].type != ZYDIS_OPERAND_TYPE_REGISTER) {
        why.reason = "unsupported operand";
    }
    if (why.reason != nullptr) return false;
    if (!fill_address(op[mem], in, rip, a, why)) return false;

    const ZydisDecodedOperand& other = op[mem == 0 ? 1 : 0];
    if (other.type == ZYDIS_OPERAND_TYPE_REGISTER) {
        const int n = general_number(other.reg.value, shift);
        if (n < 0) {
            why.reason = "unsupported register operand";
            return false;
        }
        a.reg = static_cast<std::int8_t>(n);
        a.reg_shift = static_cast<std::uint8_t>(shift);
        a.reg_bits = static_cast<std::uint8_t>(other.size);
    } else if (mem == 0 && other.type == ZYDIS_OPERAND_TYPE_IMMEDIATE) {
        a.imm = other.imm.value.u;
    } else {
        why.reason = "unsupported operand";
        return false;
    }
    a.form = form;
    a.is_store = mem == 0;
    a.bits = static_cast<std::uint16_t>(why.bits);
    a.sign_extend = in.mnemonic == ZYDIS_MNEMONIC_MOVSX || in.mnemonic == ZYDIS_MNEMONIC_MOVSXD;
    return true;
}

bool stub_performs(const ClassifiedAccess& a) noexcept {
    if (a.form != AccessForm::mov || a.bits != 32 || a.rip_relative || a.sign_extend) return false;
    if (a.reg < 0) return a.is_store;  // an immediate source
    if (a.reg_bits != 32 || a.reg_shift != 0) return false;
    return a.is_store || a.reg != 4;  // a load into esp: no
}

}  // namespace sorvel_sim
