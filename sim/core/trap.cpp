// SPDX-License-Identifier: MIT
// The register trap: every load or store into a simulated block hits a PROT_NONE page and raises
// SIGSEGV. The handler decodes the faulting instruction, checks that it is one the hardware bus
// would see as a single 32-bit register access (a plain aligned `mov` of 32 bits), performs it on
// the block's model through the bus, writes the result into the interrupted context and resumes
// after the instruction. Accesses of 8, 16 and 64 bits (mov, movzx, movsx, movsxd) are served as
// the board's 32-bit peripheral bus does them, with a diagnostic once an instruction: a 64-bit
// access as two 32-bit accesses in address order, a narrow load as a 32-bit read of the word and
// its lane, a narrow store as a 32-bit write of the lane in place with the other bytes 0. Anything
// else is refused loudly: read-modify-write instructions and string or vector copies.
//
// Signal context rules: no stdio, no allocation, nothing that may take a libc lock. Messages are
// composed in a fixed buffer and written with write(2); the models and the log are preallocated.

#include <Zydis/Zydis.h>
#include <signal.h>
#include <ucontext.h>

#include <atomic>
#include <cerrno>

#include "core/context.hpp"
#include "core/patch.hpp"
#include "core/safe_text.hpp"
#include "core/soc_impl.hpp"
#include "sorvel_sim/clock.hpp"
#include "sorvel_sim/diagnostics.hpp"

namespace sorvel_sim {
namespace {

ZydisDecoder decoder;
std::atomic<int> install_state{0};  // 0 = not installed, 1 = installing, 2 = installed

/// The program's own SIGSEGV action: the one in place when the trap was installed, then whatever
/// the program sets through the interposed sigaction/signal. The trap stays the kernel's action
/// and passes the faults that are not register accesses to this one. Two slots and an index, so
/// the handler (on any thread) always reads a whole action while the program sets the other.
struct sigaction program_actions[2];
std::atomic<int> program_current{0};

const struct sigaction& program_action() {
    return program_actions[program_current.load(std::memory_order_acquire)];
}

/// The kernel's SIGSEGV action back to the default, through the system's own sigaction.
void default_action() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    system_sigaction(SIGSEGV, &dfl, nullptr);
}

// Zydis numbers the general registers of each width in encoding order, like the kernel's
// REG_* slots do not: map encoding order to ucontext slots.
constexpr int kGregSlot[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                               REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};

/// Slot of a general register of any width, with the bit its value starts at (8 for AH .. BH).
bool slot_any(ZydisRegister r, int& slot, int& shift) {
    shift = 0;
    switch (r) {
        case ZYDIS_REGISTER_AH:
            slot = REG_RAX;
            shift = 8;
            return true;
        case ZYDIS_REGISTER_CH:
            slot = REG_RCX;
            shift = 8;
            return true;
        case ZYDIS_REGISTER_DH:
            slot = REG_RDX;
            shift = 8;
            return true;
        case ZYDIS_REGISTER_BH:
            slot = REG_RBX;
            shift = 8;
            return true;
        default:
            break;
    }
    const ZydisRegister big = ZydisRegisterGetLargestEnclosing(ZYDIS_MACHINE_MODE_LONG_64, r);
    if (big < ZYDIS_REGISTER_RAX || big > ZYDIS_REGISTER_R15) return false;
    slot = kGregSlot[big - ZYDIS_REGISTER_RAX];
    return true;
}

/// Slot of a 64-bit general register used for addressing.
bool slot64(ZydisRegister r, int& slot) {
    if (r < ZYDIS_REGISTER_RAX || r > ZYDIS_REGISTER_R15) return false;
    slot = kGregSlot[r - ZYDIS_REGISTER_RAX];
    return true;
}

void chain(int sig, siginfo_t* si, void* ctx) {
    const struct sigaction p = program_action();
    const bool function = (p.sa_flags & SA_SIGINFO) != 0 ? p.sa_sigaction != nullptr
                                                         : p.sa_handler != SIG_DFL && p.sa_handler != SIG_IGN;
    if (function) {
        if ((p.sa_flags & SA_RESETHAND) != 0) {  // one-shot, as the kernel would have made it
            struct sigaction dfl {};
            dfl.sa_handler = SIG_DFL;
            sigemptyset(&dfl.sa_mask);
            set_program_segv_action(&dfl, nullptr);
        }
        if ((p.sa_flags & SA_SIGINFO) != 0)
            p.sa_sigaction(sig, si, ctx);
        else
            p.sa_handler(sig);
        return;
    }
    // Not ours and nobody else's: put the default action back and let the instruction fault
    // again, so the real bug ends the process with SIGSEGV and a core as it would without us. A
    // SIGSEGV sent by kill or raise does not come again by itself: send it once more (it stays
    // pending until this handler returns).
    default_action();
    if (si->si_code <= 0) raise(SIGSEGV);
}

struct Refusal {
    const char* reason;
    const char* mnemonic;
    int bits;      // access width, 0 if unknown
    int is_store;  // -1 unknown
};

/// Reports a refused access and arranges for the process to die of it: with the default action
/// back in place, returning re-executes the instruction, which faults again and kills the process
/// with SIGSEGV (and a core, where enabled).
void refuse(const Refusal& r, std::uintptr_t addr, Block b, std::uintptr_t base, std::uint64_t rip) {
    std::uint32_t off = static_cast<std::uint32_t>(addr - base);
    SafeText t;
    t.str("sorvel-sim: fault: ").str(r.reason).str(": ").str(r.mnemonic);
    if (r.bits != 0) {
        t.str(" (").dec(static_cast<std::uint64_t>(r.bits)).str("-bit");
        if (r.is_store >= 0) t.str(r.is_store != 0 ? " store" : " load");
        t.ch(')');
    }
    t.str(" at ").hex(addr, 12).str(" in block ").str(block_name(b)).str(" offset ").hex(off, 3);
    const char* reg = (off & 3) == 0 ? soc().device(b).register_name(off / 4) : "?";
    // Trampoline code stands for the program's instruction it was copied from.
    t.str(" [").str(reg).str("], instruction at ").hex(patch_origin(rip), 12).ch('\n');
    t.flush(2);
    default_action();
}

constexpr std::uint64_t kPage = 4096;

/// Whether the page holding `addr` is a register block (and so not readable as code).
bool in_block(std::uint64_t addr) {
    Block b{};
    std::uintptr_t base = 0;
    return registry.find_mapping(static_cast<std::uintptr_t>(addr), b, base);
}

/// The read-modify-write instructions served (as a read, then a write): 32 bits, locked or not.
enum class Rmw : std::uint8_t { none, or_, and_, xadd, cmpxchg };

/// A register access reduced to what performing it needs. It depends only on the instruction's
/// bytes and its address (a RIP-relative operand is folded into the displacement), so it holds
/// for the same bytes at the same address and for nothing else.
struct Decoded {
    std::uint64_t rip = 0;
    std::uint8_t bytes[ZYDIS_MAX_INSTRUCTION_LENGTH]{};
    std::uint8_t length = 0;  // 0: an empty cache slot
    bool is_store = false;
    std::int8_t base = -1;   // gregs slot of the base register, -1 for none
    std::int8_t index = -1;  // gregs slot of the index register, -1 for none
    std::uint8_t scale = 0;
    std::int8_t reg = -1;        // gregs slot of the register operand, -1 for an immediate source
    std::uint8_t reg_bits = 32;  // width of the register operand
    std::uint8_t reg_shift = 0;  // 8 for AH .. BH
    std::uint8_t bits = 32;      // width of the memory operand: 8, 16, 32 or 64
    bool sign_extend = false;    // movsx, movsxd
    Rmw rmw = Rmw::none;         // a read-modify-write instruction
    std::uint64_t imm = 0;
    std::uint64_t disp = 0;  // includes the next instruction's address for a RIP-relative operand
    const char* mnemonic = "?";
};

/// The instruction's bytes, which the decoder has just read: no sanitizer check on code.
__attribute__((no_sanitize("address"))) void copy_code(std::uint64_t rip, std::uint8_t* out, std::size_t n) {
    const auto* code = reinterpret_cast<const volatile std::uint8_t*>(rip);
    for (std::size_t i = 0; i < n; ++i) out[i] = code[i];
}

/// Decodes the instruction at `rip` and checks it is a mov of 8, 16, 32 or 64 bits with a register
/// or immediate operand, or a zero- or sign-extending load (movzx, movsx, movsxd). The checks that depend on
/// register values (address, alignment, register present) are made on every access, cached or not. The bytes
/// are the code at `rip`, or with `code` the instruction's own bytes kept elsewhere (`avail` of them: a
/// patch's record of the instruction it replaced).
bool decode(std::uint64_t rip, const std::uint8_t* code, std::size_t avail, Decoded& d, Refusal& why) {
    why = Refusal{nullptr, "?", 0, -1};
    ZydisDecodedInstruction in;
    ZydisDecodedOperand op[ZYDIS_MAX_OPERAND_COUNT];
    ZyanStatus st = ZYDIS_STATUS_NO_MORE_DATA;
    if (code != nullptr) {
        st = ZydisDecoderDecodeFull(
            &decoder, code, avail < ZYDIS_MAX_INSTRUCTION_LENGTH ? avail : ZYDIS_MAX_INSTRUCTION_LENGTH, &in,
            op);
    } else {
        // Read no code byte beyond the page holding RIP unless the instruction really continues
        // there: the next page may be unreadable (or a block), and a fault in here would be fatal.
        avail = kPage - (rip & (kPage - 1));
        st = ZydisDecoderDecodeFull(
            &decoder, reinterpret_cast<const void*>(rip),
            avail < ZYDIS_MAX_INSTRUCTION_LENGTH ? avail : ZYDIS_MAX_INSTRUCTION_LENGTH, &in, op);
        if (st == ZYDIS_STATUS_NO_MORE_DATA && !in_block(rip + avail)) {
            st = ZydisDecoderDecodeFull(&decoder, reinterpret_cast<const void*>(rip),
                                        ZYDIS_MAX_INSTRUCTION_LENGTH, &in, op);
        }
    }
    if (!ZYAN_SUCCESS(st)) {
        why.reason = "undecodable instruction";
        return false;
    }
    const char* mnemonic = ZydisMnemonicGetString(in.mnemonic);
    why.mnemonic = mnemonic != nullptr ? mnemonic : "?";

    // Locate the memory operand: operand 0 for a store, operand 1 for a load.
    int mem = -1;
    for (int i = 0; i < in.operand_count_visible; ++i) {
        if (op[i].type == ZYDIS_OPERAND_TYPE_MEMORY) {
            mem = i;
            break;
        }
    }
    why.bits = mem >= 0 ? op[mem].size : 0;
    why.is_store = mem == 0 ? 1 : mem > 0 ? 0 : -1;
    const bool extending = in.mnemonic == ZYDIS_MNEMONIC_MOVZX || in.mnemonic == ZYDIS_MNEMONIC_MOVSX ||
                           in.mnemonic == ZYDIS_MNEMONIC_MOVSXD;
    Rmw rmw = Rmw::none;
    if (mem == 0 && in.operand_count_visible == 2) {
        switch (in.mnemonic) {
            case ZYDIS_MNEMONIC_OR:
                rmw = Rmw::or_;
                break;
            case ZYDIS_MNEMONIC_AND:
                rmw = Rmw::and_;
                break;
            case ZYDIS_MNEMONIC_XADD:
                rmw = Rmw::xadd;
                break;
            case ZYDIS_MNEMONIC_CMPXCHG:
                rmw = Rmw::cmpxchg;
                break;
            default:
                break;
        }
    }
    const bool plain_mov =
        (in.mnemonic == ZYDIS_MNEMONIC_MOV || (extending && mem == 1) || rmw != Rmw::none) &&
        in.operand_count_visible == 2 && mem >= 0;
    const ZyanU64 lock = rmw != Rmw::none ? 0 : ZYDIS_ATTRIB_HAS_LOCK;
    if (!plain_mov) {
        why.reason = "unsupported instruction";
    } else if ((in.attributes &
                (lock | ZYDIS_ATTRIB_HAS_REP | ZYDIS_ATTRIB_HAS_REPE | ZYDIS_ATTRIB_HAS_REPNE)) != 0) {
        why.reason = "unsupported prefix";
    } else if (op[mem].mem.segment == ZYDIS_REGISTER_FS || op[mem].mem.segment == ZYDIS_REGISTER_GS) {
        why.reason = "unsupported segment override";
    } else if (in.address_width != 64) {
        why.reason = "unsupported address size";
    } else if (why.bits != 8 && why.bits != 16 && why.bits != 32 && why.bits != 64) {
        why.reason = "unsupported access width";
    } else if (rmw != Rmw::none && why.bits != 32) {
        why.reason = "unsupported access width (a read-modify-write is served at 32 bits)";
    } else if ((rmw == Rmw::xadd || rmw == Rmw::cmpxchg) && op[1].type != ZYDIS_OPERAND_TYPE_REGISTER) {
        why.reason = "unsupported operand";
    }
    if (why.reason != nullptr) return false;

    const ZydisDecodedOperand& m = op[mem];
    d.disp = static_cast<std::uint64_t>(m.mem.disp.value);
    int s = 0;
    if (m.mem.base == ZYDIS_REGISTER_RIP) {
        d.disp += rip + in.length;
    } else if (m.mem.base != ZYDIS_REGISTER_NONE) {
        if (slot64(m.mem.base, s))
            d.base = static_cast<std::int8_t>(s);
        else
            why.reason = "unsupported base register";
    }
    if (m.mem.index != ZYDIS_REGISTER_NONE) {
        if (slot64(m.mem.index, s)) {
            d.index = static_cast<std::int8_t>(s);
            d.scale = m.mem.scale;
        } else {
            why.reason = "unsupported index register";
        }
    }
    const ZydisDecodedOperand& other = op[mem == 0 ? 1 : 0];
    int shift = 0;
    if (other.type == ZYDIS_OPERAND_TYPE_REGISTER) {
        if (slot_any(other.reg.value, s, shift)) {
            d.reg = static_cast<std::int8_t>(s);
            d.reg_shift = static_cast<std::uint8_t>(shift);
            d.reg_bits = static_cast<std::uint8_t>(other.size);
        } else {
            why.reason = "unsupported register operand";
        }
    } else if (mem == 0 && other.type == ZYDIS_OPERAND_TYPE_IMMEDIATE) {
        d.imm = other.imm.value.u;  // sign-extended to 64 bits; the store takes its width
    } else {
        why.reason = "unsupported operand";
    }
    if (why.reason != nullptr) return false;

    d.rip = rip;
    d.length = in.length;
    d.is_store = mem == 0;
    d.bits = static_cast<std::uint8_t>(why.bits);
    d.sign_extend = in.mnemonic == ZYDIS_MNEMONIC_MOVSX || in.mnemonic == ZYDIS_MNEMONIC_MOVSXD;
    d.rmw = rmw;
    d.mnemonic = why.mnemonic;
    copy_code(code != nullptr ? reinterpret_cast<std::uint64_t>(code) : rip, d.bytes, in.length);
    return true;
}

/// What decoding in the patch lock's scope needs (with_original_code's callback).
struct DecodeJob {
    std::uint64_t rip;
    Decoded* d;
    Refusal* why;
};

bool decode_job(const std::uint8_t* code, std::size_t avail, void* arg) noexcept {
    auto* job = static_cast<DecodeJob*>(arg);
    return decode(job->rip, code, avail, *job->d, *job->why);
}

/// Whether the code at d.rip still is the instruction d was decoded from. Bytes are compared in
/// order, so a byte on the next page is read only when every byte up to the page's end matched:
/// then the instruction there does continue onto that page (as it did when it was decoded), and
/// the CPU has just fetched it from there.
__attribute__((no_sanitize("address"))) bool same_code(const Decoded& d) {
    const auto* code = reinterpret_cast<const volatile std::uint8_t*>(d.rip);
    const std::size_t in_page = kPage - (d.rip & (kPage - 1));
    for (std::size_t i = 0; i < d.length; ++i) {
        if (i == in_page && in_block(d.rip + in_page)) return false;
        if (code[i] != d.bytes[i]) return false;
    }
    return true;
}

/// Decoded register accesses by address. A poll loop or a driver's register helpers fault at a
/// handful of instructions over and over; decoding each again costs more than the bus and the
/// model together. Direct-mapped and fixed (nothing is allocated in the handler). A slot is only
/// used after the code bytes at its address are compared with the ones it was decoded from, so a
/// shared object unloaded and another one loaded at the same address, or code rewritten in place,
/// is decoded afresh. The lock is only taken inside the handler, with every signal blocked.
class DecodeCache {
  public:
    bool find(std::uint64_t rip, Decoded& out) noexcept {
        Decoded& s = slot(rip);
        lock_.lock();
        out = s;
        lock_.unlock();
        return out.length != 0 && out.rip == rip && same_code(out);
    }
    void insert(const Decoded& d) noexcept {
        Decoded& s = slot(d.rip);
        lock_.lock();
        s = d;
        lock_.unlock();
    }

  private:
    static constexpr std::size_t kSlots = 256;
    Decoded& slot(std::uint64_t rip) noexcept { return slots_[(rip ^ (rip >> 8) ^ (rip >> 16)) % kSlots]; }
    Decoded slots_[kSlots]{};
    BusLock lock_;
};

DecodeCache decode_cache;

/// Whether the trap serves an access to `word`: a register of the model, or a word the register
/// documentation lists that the model lacks (the bus reads it as 0 and drops writes to it).
bool served_word(Block block, std::uint32_t word) {
    const Device& dev = soc().device(block);
    return dev.has_register(word) || dev.documented_word(word) != nullptr;
}

/// Instructions already reported for an access that is not 32 bits wide: once a site.
class ReportedSites {
  public:
    /// True the first time for `rip` (and for every site once the table is full).
    bool first(std::uint64_t rip) noexcept {
        for (auto& s : sites_) {
            std::uint64_t cur = s.load(std::memory_order_acquire);
            if (cur == rip) return false;
            if (cur == 0) {
                if (s.compare_exchange_strong(cur, rip)) return true;
                if (cur == rip) return false;
            }
        }
        return true;
    }

  private:
    std::atomic<std::uint64_t> sites_[128]{};
};

ReportedSites reported_sites;

/// The diagnostic for an access of another width than the bus's 32 bits, once an instruction.
void report_width(const Decoded& d, Block block, std::uint32_t word, std::uint64_t rip) {
    if (!reported_sites.first(rip)) return;
    SafeText t;
    if (d.rmw != Rmw::none) {
        t.str("read-modify-write (").str(d.mnemonic).str(") at instruction ").hex(patch_origin(rip), 12);
        t.str(": the bus makes it a 32-bit read, then a 32-bit write (not atomic)").ch('\0');
        diagnostics().report(DiagnosticKind::unmodelled, soc().device(block), word, now(), t.data());
        return;
    }
    t.dec(d.bits).str("-bit ").str(d.is_store ? "store" : "load").str(" (").str(d.mnemonic);
    t.str(") at instruction ").hex(patch_origin(rip), 12).str(": the bus makes ");
    if (d.bits == 64)
        t.str("it two 32-bit accesses in address order");
    else if (d.is_store)
        t.str("it a 32-bit write of the lane in place, the other bytes 0 (nothing is read)");
    else
        t.str("it a 32-bit read, the lane taken from the word");
    t.ch('\0');
    diagnostics().report(DiagnosticKind::unmodelled, soc().device(block), word, now(), t.data());
}

/// EFLAGS after a 32-bit result: ZF, SF and PF from it, CF, OF and AF as given.
void set_flags(greg_t* g, std::uint32_t r, bool cf, bool of, bool af) {
    constexpr std::uint64_t kCf = 1U << 0, kPf = 1U << 2, kAf = 1U << 4, kZf = 1U << 6, kSf = 1U << 7,
                            kOf = 1U << 11;
    auto f = static_cast<std::uint64_t>(g[REG_EFL]) & ~(kCf | kPf | kAf | kZf | kSf | kOf);
    if (cf) f |= kCf;
    if ((__builtin_popcount(r & 0xFF) & 1) == 0) f |= kPf;
    if (af) f |= kAf;
    if (r == 0) f |= kZf;
    if ((r & 0x80000000U) != 0) f |= kSf;
    if (of) f |= kOf;
    g[REG_EFL] = static_cast<greg_t>(f);
}

/// A read-modify-write as the board's bus has it: a 32-bit read, then a 32-bit write, with nothing
/// between them holding the bus. A cmpxchg that does not match writes nothing (as the exclusive
/// load/store pair a program on the board's CPU uses instead: no store when the value differs).
void serve_rmw(const Decoded& d, greg_t* g, SocState& state, Block block, std::uint32_t word) {
    const auto src =
        static_cast<std::uint32_t>(d.reg >= 0 ? static_cast<std::uint64_t>(g[d.reg]) >> d.reg_shift : d.imm);
    const std::uint32_t old = state.read(block, word);
    switch (d.rmw) {
        case Rmw::or_:
        case Rmw::and_: {
            const std::uint32_t r = d.rmw == Rmw::or_ ? old | src : old & src;
            state.write(block, word, r);
            set_flags(g, r, false, false, false);
            break;
        }
        case Rmw::xadd: {
            const std::uint32_t r = old + src;
            state.write(block, word, r);
            g[d.reg] = static_cast<greg_t>(static_cast<std::uint64_t>(old));
            set_flags(g, r, r < old, (((old ^ r) & (src ^ r)) >> 31) != 0, (((old ^ src ^ r) >> 4) & 1) != 0);
            break;
        }
        case Rmw::cmpxchg: {
            const auto a = static_cast<std::uint32_t>(g[REG_RAX]);
            const std::uint32_t r = a - old;
            set_flags(g, r, a < old, (((a ^ old) & (a ^ r)) >> 31) != 0, (((a ^ old ^ r) >> 4) & 1) != 0);
            if (a == old)
                state.write(block, word, src);
            else
                g[REG_RAX] = static_cast<greg_t>(static_cast<std::uint64_t>(old));  // zero-extended
            break;
        }
        case Rmw::none:
            break;
    }
}

void on_segv(int sig, siginfo_t* si, void* ctx) {
    SignalScope in_the_handler;  // the program's SIGSEGV handler, if it is chained to, included
    // The program's handler chained to may leave by a long jump (and under ThreadSanitizer, which
    // runs the handlers of signals it kept at its next interceptor, so may another one in here).
    JumpEndsSignalScope or_a_jump_out;
    int saved_errno = errno;
    auto addr = reinterpret_cast<std::uintptr_t>(si->si_addr);
    Block block{};
    std::uintptr_t base = 0;
    if (si->si_code != SEGV_ACCERR || !registry.find_mapping(addr, block, base)) {
        chain(sig, si, ctx);
        errno = saved_errno;
        return;
    }
    greg_t* g = static_cast<ucontext_t*>(ctx)->uc_mcontext.gregs;
    auto rip = static_cast<std::uint64_t>(g[REG_RIP]);

    // A jump into a block faults on fetching the instruction: there is no code there to read.
    if (in_block(rip)) {
        refuse({"instruction fetch from a register block", "?", 0, -1}, addr, block, base, rip);
        errno = saved_errno;
        return;
    }
    Decoded d;
    if (!decode_cache.find(rip, d)) {
        d = Decoded{};
        Refusal why{};
        // Another thread may have begun writing a patch over this instruction since this one
        // trapped on it: the instruction is then the one the patch's record kept.
        DecodeJob job{rip, &d, &why};
        if (!with_original_code(rip, decode_job, &job)) {
            refuse(why, addr, block, base, rip);
            errno = saved_errno;
            return;
        }
        decode_cache.insert(d);
    }

    // Effective address, cross-checked against the kernel's fault address.
    std::uint64_t ea = d.disp;
    if (d.base >= 0) ea += static_cast<std::uint64_t>(g[d.base]);
    if (d.index >= 0) ea += static_cast<std::uint64_t>(g[d.index]) * d.scale;
    // Narrow accesses go to the word holding them; a 64-bit access is two words.
    std::uint32_t word = static_cast<std::uint32_t>((addr - base) / 4);
    const unsigned lane = static_cast<unsigned>(addr & 3) * 8;
    const std::uint64_t mask = d.bits == 64 ? ~0ULL : (1ULL << d.bits) - 1;
    const char* reason = nullptr;
    if (ea != addr)
        reason = "decoded address does not match the fault address";
    else if ((addr & ((d.bits >= 32 ? 32 : d.bits) / 8 - 1)) != 0)
        reason = "unaligned access";
    else if (!served_word(block, word) || (d.bits == 64 && !served_word(block, word + 1)))
        reason = "no such register in the model";
    if (reason != nullptr) {
        refuse({reason, d.mnemonic, d.bits, d.is_store ? 1 : 0}, addr, block, base, rip);
        errno = saved_errno;
        return;
    }
    if (d.bits != 32 || d.rmw != Rmw::none) report_width(d, block, word, rip);

    SocState& state = bus();
    if (d.rmw != Rmw::none) {
        serve_rmw(d, g, state, block, word);
    } else if (d.is_store) {
        const std::uint64_t src = d.reg >= 0 ? static_cast<std::uint64_t>(g[d.reg]) >> d.reg_shift : d.imm;
        const std::uint64_t v = src & mask;
        if (d.bits == 64) {
            state.write(block, word, static_cast<std::uint32_t>(v));
            state.write(block, word + 1, static_cast<std::uint32_t>(v >> 32));
        } else {
            state.write(block, word, static_cast<std::uint32_t>(v << lane));
        }
    } else {
        std::uint64_t v = state.read(block, word);
        if (d.bits == 64)
            v |= static_cast<std::uint64_t>(state.read(block, word + 1)) << 32;
        else
            v = (v >> lane) & mask;
        if (d.sign_extend && d.bits < 64) {
            const unsigned up = 64 - d.bits;
            v = static_cast<std::uint64_t>(static_cast<std::int64_t>(v << up) >> up);
        }
        auto r = static_cast<std::uint64_t>(g[d.reg]);
        if (d.reg_bits == 64) {
            r = v;
        } else if (d.reg_bits == 32) {
            r = static_cast<std::uint32_t>(v);  // a 32-bit destination zero-extends
        } else {                                // 8 and 16 bits merge into the register
            const std::uint64_t dm = ((1ULL << d.reg_bits) - 1) << d.reg_shift;
            r = (r & ~dm) | ((v << d.reg_shift) & dm);
        }
        g[d.reg] = static_cast<greg_t>(r);
    }
    // The fast path: the instruction becomes a jump to a trampoline, and the thread goes on there
    // if a patch covers it now.
    const std::uint64_t resume = patch_site(rip);
    g[REG_RIP] = static_cast<greg_t>(resume != 0 ? resume : rip + d.length);
    errno = saved_errno;
}

}  // namespace

void install_trap_handler() noexcept {
    int expected = 0;
    if (!install_state.compare_exchange_strong(expected, 1)) {
        while (install_state.load() != 2) {
        }
        return;
    }
    (void)soc();  // built here, never inside the handler
    ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    struct sigaction sa {};
    sa.sa_sigaction = on_segv;
    // SA_ONSTACK uses a thread's alternate stack where it has one and the normal stack otherwise,
    // which is fine for faults on register accesses. Every signal stays blocked while the handler
    // runs, so a signal handler of the program that touches a block cannot re-enter the bus lock.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigfillset(&sa.sa_mask);
    system_sigaction(SIGSEGV, &sa, &program_actions[0]);
    program_current.store(0, std::memory_order_release);
    prepare_patching();
    install_state.store(2);
}

bool trap_installed() noexcept { return install_state.load() == 2; }

void set_program_segv_action(const struct sigaction* act, struct sigaction* old) noexcept {
    static BusLock setting;  // one setter at a time; the handler only reads
    SignalsBlocked blocked;
    setting.lock();
    const int cur = program_current.load(std::memory_order_relaxed);
    if (old != nullptr) *old = program_actions[cur];
    if (act != nullptr) {
        program_actions[1 - cur] = *act;
        program_current.store(1 - cur, std::memory_order_release);
    }
    setting.unlock();
}

}  // namespace sorvel_sim
