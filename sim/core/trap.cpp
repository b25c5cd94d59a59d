// SPDX-License-Identifier: MIT
// The register trap: every load or store into a simulated block hits a PROT_NONE page and raises
// SIGSEGV. The handler decodes the faulting instruction, asks the classifier (classify.cpp) what
// access it is, performs it on the block's model through the bus, writes the result into the
// interrupted context and resumes after the instruction. A plain aligned 32-bit `mov` is one bus
// access; every other form is served as the board's 32-bit peripheral bus does it, with a
// diagnostic once an instruction: a wider access (64-bit moves, vector moves) as its 32-bit
// accesses in address order, a narrow load as a 32-bit read of the word and its lane, a narrow
// store as a 32-bit write of the lane in place with the other bytes 0, a 32-bit read-modify-write
// as a read then a write, a string instruction element by element. Anything else is refused
// loudly, naming the instruction and the register.
//
// Signal context rules: no stdio, no allocation, nothing that may take a libc lock. Messages are
// composed in a fixed buffer and written with write(2); the models and the log are preallocated.

#include <Zydis/Zydis.h>
#include <cpuid.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/context.hpp"
#include "base/safe_text.hpp"
#include "core/classify.hpp"
#include "core/patch.hpp"
#include "core/program_actions.hpp"
#include "core/soc_impl.hpp"
#include "sorvel_sim/clock.hpp"
#include "sorvel_sim/diagnostics.hpp"

namespace sorvel_sim {
namespace {

ZydisDecoder decoder;
std::atomic<int> install_state{0};  // 0 = not installed, 1 = installing, 2 = installed

// The program's own SIGSEGV action is the table's (core/program_actions.hpp): the one in place
// when the trap was installed, then whatever the program sets through the interposed sigaction and
// signal. The trap stays the kernel's action and passes the faults that are not register accesses
// to that one.

// The classifier numbers general registers in encoding order, as the kernel's REG_* slots do
// not: map encoding order to ucontext slots.
constexpr int kGregSlot[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                               REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};

greg_t& greg(greg_t* g, int n) { return g[kGregSlot[n]]; }

void chain(int sig, siginfo_t* si, void* ctx) {
    if (program_action(SIGSEGV).call(sig, si, ctx)) return;
    // Not ours and nobody else's: put the default action back and let the instruction fault
    // again, so the real bug ends the process with SIGSEGV and a core as it would without us. A
    // SIGSEGV sent by kill or raise does not come again by itself: send it once more (it stays
    // pending until this handler returns).
    restore_default_action(SIGSEGV);
    if (si->si_code <= 0) raise(SIGSEGV);
}

using Refusal = AccessRefusal;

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
    restore_default_action(SIGSEGV);
}

constexpr std::uint64_t kPage = 4096;

/// Whether the page holding `addr` is a register block (and so not readable as code).
bool in_block(std::uint64_t addr) {
    Block b{};
    std::uintptr_t base = 0;
    return registry.find_mapping(static_cast<std::uintptr_t>(addr), b, base);
}

/// A register access as the trap keeps it: the classifier's answer and the bytes it was made
/// from. It depends only on the instruction's bytes and its address (a RIP-relative operand is
/// folded into the displacement), so it holds for the same bytes at the same address and for
/// nothing else.
struct Decoded {
    std::uint64_t rip = 0;
    std::uint8_t bytes[ZYDIS_MAX_INSTRUCTION_LENGTH]{};
    std::uint8_t length = 0;  // 0: an empty cache slot
    ClassifiedAccess a;
};

/// The instruction's bytes, which the decoder has just read: no sanitizer check on code.
__attribute__((no_sanitize("address"))) void copy_code(std::uint64_t rip, std::uint8_t* out, std::size_t n) {
    const auto* code = reinterpret_cast<const volatile std::uint8_t*>(rip);
    for (std::size_t i = 0; i < n; ++i) out[i] = code[i];
}

/// Decodes the instruction at `rip` and classifies it (classify_access). The checks that depend on
/// register values (address, alignment, register present) are made on every access, cached or not.
/// The bytes are the code at `rip`, or with `code` the instruction's own bytes kept elsewhere
/// (`avail` of them: a patch's record of the instruction it replaced).
bool decode(std::uint64_t rip, const std::uint8_t* code, std::size_t avail, Decoded& d, Refusal& why) {
    why = Refusal{};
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
    if (!classify_access(in, op, rip, d.a, why)) return false;
    d.rip = rip;
    d.length = in.length;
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

bool read_modify_write(const ClassifiedAccess& a) {
    return a.form == AccessForm::or_ || a.form == AccessForm::and_ || a.form == AccessForm::xadd ||
           a.form == AccessForm::cmpxchg;
}

/// The diagnostic for an access of another width than the bus's 32 bits, once an instruction.
void report_width(const ClassifiedAccess& a, Block block, std::uint32_t word, std::uint64_t rip) {
    if (!reported_sites.first(rip)) return;
    SafeText t;
    if (read_modify_write(a)) {
        t.str("read-modify-write (").str(a.mnemonic).str(") at instruction ").hex(patch_origin(rip), 12);
        t.str(": the bus makes it a 32-bit read, then a 32-bit write (not atomic)").ch('\0');
        diagnostics().report(DiagnosticKind::unmodelled, soc().device(block), word, now(), t.data());
        return;
    }
    const bool string =
        a.form == AccessForm::movs || a.form == AccessForm::stos || a.form == AccessForm::lods;
    if (a.mask >= 0) t.str("masked ");
    t.dec(a.bits).str("-bit ");
    if (string) t.str(a.rep ? "repeated string " : "string ");
    t.str(a.is_store ? "store" : "load").str(" (").str(a.mnemonic);
    t.str(") at instruction ").hex(patch_origin(rip), 12).str(": the bus makes ");
    if (string) t.str("each element ");
    if (a.mask >= 0)
        t.str(
            "it the 32-bit accesses of the words the mask selects, in address order (a word selected in part "
            "as a narrow access)");
    else if (a.bits > 32)
        t.str("it ").dec(a.bits / 32U).str(" 32-bit accesses in address order");
    else if (a.is_store)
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
void serve_rmw(const ClassifiedAccess& a, greg_t* g, SocState& state, Block block, std::uint32_t word) {
    const auto src = static_cast<std::uint32_t>(
        a.reg >= 0 ? static_cast<std::uint64_t>(greg(g, a.reg)) >> a.reg_shift : a.imm);
    const std::uint32_t old = state.read(block, word);
    switch (a.form) {
        case AccessForm::or_:
        case AccessForm::and_: {
            const std::uint32_t r = a.form == AccessForm::or_ ? old | src : old & src;
            state.write(block, word, r);
            set_flags(g, r, false, false, false);
            break;
        }
        case AccessForm::xadd: {
            const std::uint32_t r = old + src;
            state.write(block, word, r);
            greg(g, a.reg) = static_cast<greg_t>(static_cast<std::uint64_t>(old));
            set_flags(g, r, r < old, (((old ^ r) & (src ^ r)) >> 31) != 0, (((old ^ src ^ r) >> 4) & 1) != 0);
            break;
        }
        case AccessForm::cmpxchg: {
            const auto x = static_cast<std::uint32_t>(g[REG_RAX]);
            const std::uint32_t r = x - old;
            set_flags(g, r, x < old, (((x ^ old) & (x ^ r)) >> 31) != 0, (((x ^ old ^ r) >> 4) & 1) != 0);
            if (x == old)
                state.write(block, word, src);
            else
                g[REG_RAX] = static_cast<greg_t>(static_cast<std::uint64_t>(old));  // zero-extended
            break;
        }
        default:
            break;
    }
}

/// A load of `bits` (8 .. 64) at byte `lane` of `word`, as the bus does it: a 32-bit read of the
/// word, the lane taken from it; 64 bits as two reads in address order.
std::uint64_t bus_load(SocState& state, Block block, std::uint32_t word, unsigned lane, unsigned bits) {
    std::uint64_t v = state.read(block, word);
    if (bits == 64) return v | static_cast<std::uint64_t>(state.read(block, word + 1)) << 32;
    return (v >> lane) & ((1ULL << bits) - 1);
}

/// A store of `bits` (8 .. 64), as the bus does it: a 32-bit write of the lane in place, the other
/// bytes 0; 64 bits as two writes in address order.
void bus_store(SocState& state, Block block, std::uint32_t word, unsigned lane, unsigned bits,
               std::uint64_t v) {
    if (bits == 64) {
        state.write(block, word, static_cast<std::uint32_t>(v));
        state.write(block, word + 1, static_cast<std::uint32_t>(v >> 32));
        return;
    }
    state.write(block, word, static_cast<std::uint32_t>((v & ((1ULL << bits) - 1)) << lane));
}

/// A loaded value into a general register as the instruction leaves it: 64 bits whole, 32 bits
/// zero-extended, 8 and 16 bits merged (at bit 8 for ah .. bh).
void set_register(greg_t* g, int reg, unsigned reg_bits, unsigned shift, std::uint64_t v) {
    auto r = static_cast<std::uint64_t>(greg(g, reg));
    if (reg_bits == 64) {
        r = v;
    } else if (reg_bits == 32) {
        r = static_cast<std::uint32_t>(v);
    } else {
        const std::uint64_t dm = ((1ULL << reg_bits) - 1) << shift;
        r = (r & ~dm) | ((v << shift) & dm);
    }
    greg(g, reg) = static_cast<greg_t>(r);
}

// ---- vector registers in the signal frame --------------------------------------------------------
// The kernel saves the interrupted thread's vector state in the signal frame in the XSAVE standard
// format (the legacy FXSAVE area with xmm0-15 first, then the header, then each component at the
// offset CPUID leaf 0xD gives) and restores it from there when the handler returns: a load into a
// vector register writes its bytes there. A component whose bit is clear in the header's XSTATE_BV
// is in its initial state (all zero) and may hold stale bytes.

constexpr std::uint32_t kFxXmm = 160;      // xmm0 in the FXSAVE area
constexpr std::uint32_t kFxSwBytes = 464;  // the kernel's marker of an extended frame
constexpr std::uint32_t kXstateMagic = 0x46505853U;
constexpr std::uint32_t kXsaveHeader = 512;  // XSTATE_BV
constexpr int kSse = 1, kYmmHi = 2, kOpmask = 5, kZmmHi = 6, kHi16Zmm = 7;
std::uint32_t component_offset[8] = {};  // from CPUID, at installation

class VectorFrame {
  public:
    explicit VectorFrame(ucontext_t* uc) : fx_(reinterpret_cast<std::uint8_t*>(uc->uc_mcontext.fpregs)) {
        if (fx_ == nullptr) return;
        std::uint32_t magic = 0;
        std::memcpy(&magic, fx_ + kFxSwBytes, 4);
        if (magic == kXstateMagic) {
            std::memcpy(&features_, fx_ + kFxSwBytes + 8, 8);
            extended_ = true;
        } else {
            features_ = 1U << kSse;  // FXSAVE only: xmm0-15
        }
    }
    /// Whether the frame holds the bytes [0, bytes) of register `reg`.
    [[nodiscard]] bool holds(int reg, unsigned bytes) const {
        if (fx_ == nullptr) return false;
        for (unsigned chunk = 0; chunk < 3 && chunk_start(chunk) < bytes; ++chunk) {
            if (!present(component(reg, chunk))) return false;
        }
        return true;
    }
    void read(int reg, std::uint8_t* out, unsigned bytes) const {
        for (unsigned chunk = 0; chunk < 3 && chunk_start(chunk) < bytes; ++chunk) {
            const unsigned n = chunk_size(chunk);
            if (in_use(component(reg, chunk)))
                std::memcpy(out + chunk_start(chunk), where(reg, chunk), n);
            else
                std::memset(out + chunk_start(chunk), 0, n);
        }
    }
    /// Writes bytes [0, bytes) of `reg` from `in` (zero past `have` of them); components the CPU
    /// does not have are left out (nothing of them exists to clear).
    void write(int reg, const std::uint8_t* in, unsigned have, unsigned bytes) {
        for (unsigned chunk = 0; chunk < 3 && chunk_start(chunk) < bytes; ++chunk) {
            const int c = component(reg, chunk);
            if (!present(c)) continue;
            std::uint8_t piece[32] = {};
            const unsigned lo = chunk_start(chunk), n = chunk_size(chunk);
            for (unsigned i = 0; i < n && lo + i < have; ++i) piece[i] = in[lo + i];
            bool zero = true;
            for (unsigned i = 0; i < n; ++i) zero = zero && piece[i] == 0;
            if (!in_use(c)) {
                if (zero) continue;  // all zero already
                std::memset(area(c), 0, area_size(c));
                std::uint64_t bv = 0;
                std::memcpy(&bv, fx_ + kXsaveHeader, 8);
                bv |= std::uint64_t{1} << c;
                std::memcpy(fx_ + kXsaveHeader, &bv, 8);
            }
            std::memcpy(where(reg, chunk), piece, n);
        }
    }

    /// The value of opmask register k`k`; false if the frame does not hold them.
    bool opmask(int k, std::uint64_t& v) const {
        if (fx_ == nullptr || !present(kOpmask)) return false;
        v = 0;
        if (in_use(kOpmask)) std::memcpy(&v, fx_ + component_offset[kOpmask] + 8 * k, 8);
        return true;
    }

  private:
    static unsigned chunk_start(unsigned chunk) { return chunk == 0 ? 0 : chunk == 1 ? 16 : 32; }
    static unsigned chunk_size(unsigned chunk) { return chunk == 2 ? 32 : 16; }
    static int component(int reg, unsigned chunk) {
        if (reg >= 16) return kHi16Zmm;
        return chunk == 0 ? kSse : chunk == 1 ? kYmmHi : kZmmHi;
    }
    [[nodiscard]] bool present(int c) const {
        return (features_ >> c & 1) != 0 && (c == kSse || (extended_ && component_offset[c] != 0));
    }
    [[nodiscard]] bool in_use(int c) const {
        if (!extended_) return true;
        std::uint64_t bv = 0;
        std::memcpy(&bv, fx_ + kXsaveHeader, 8);
        return (bv >> c & 1) != 0;
    }
    [[nodiscard]] std::uint8_t* area(int c) const {
        return c == kSse ? fx_ + kFxXmm : fx_ + component_offset[c];
    }
    static std::size_t area_size(int c) {
        return c == kSse ? 256 : c == kYmmHi ? 256 : c == kZmmHi ? 512 : 1024;
    }
    [[nodiscard]] std::uint8_t* where(int reg, unsigned chunk) const {
        const int c = component(reg, chunk);
        if (c == kHi16Zmm) return area(c) + 64 * (reg - 16) + chunk_start(chunk);
        return area(c) + (c == kZmmHi ? 32 : 16) * reg;
    }
    std::uint8_t* fx_;
    std::uint64_t features_ = 0;
    bool extended_ = false;
};

/// The offsets of the vector components in the standard XSAVE format.
void find_vector_components() {
    for (int c : {kYmmHi, kOpmask, kZmmHi, kHi16Zmm}) {
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        if (__get_cpuid_count(0xD, static_cast<unsigned>(c), &eax, &ebx, &ecx, &edx) != 0 && eax != 0)
            component_offset[c] = ebx;
    }
}

/// A vector move between register `a.reg` and the words from `word` on, in address order.
/// False: the frame does not hold the register (refused by the caller).
bool serve_vector(const ClassifiedAccess& a, ucontext_t* uc, SocState& state, Block block,
                  std::uint32_t word) {
    VectorFrame frame(uc);
    const unsigned bytes = a.bits / 8U;
    const unsigned reach = a.is_store ? bytes : (a.zero_upper ? a.zero_to / 8U : bytes);
    if (!frame.holds(a.reg, bytes)) return false;
    std::uint8_t v[64] = {};
    if (a.is_store) {
        frame.read(a.reg, v, bytes);
        for (unsigned k = 0; k < bytes / 4; ++k) {
            std::uint32_t w = 0;
            std::memcpy(&w, v + 4 * k, 4);
            state.write(block, word + k, w);
        }
        return true;
    }
    for (unsigned k = 0; k < bytes / 4; ++k) {
        const std::uint32_t w = state.read(block, word + k);
        std::memcpy(v + 4 * k, &w, 4);
    }
    frame.write(a.reg, v, bytes, reach > bytes ? reach : bytes);
    return true;
}

// ---- string instructions ------------------------------------------------------------------------

/// Reads or writes the program's own memory without faulting in here: false where the program
/// could not access it either (the instruction then faults there by itself).
bool own_memory(std::uint64_t addr, void* buf, std::size_t n, bool write) {
    struct iovec local {
        buf, n
    };
    struct iovec remote {
        reinterpret_cast<void*>(addr), n
    };
    const long pid = ::syscall(SYS_getpid);
    const long r =
        ::syscall(write ? SYS_process_vm_writev : SYS_process_vm_readv, pid, &local, 1UL, &remote, 1UL, 0UL);
    return r == static_cast<long>(n);
}

/// One side of a string element: in a block (and then a word the trap serves, aligned), or the
/// program's memory.
enum class Side : std::uint8_t { memory, block, misfit };

Side locate(std::uint64_t addr, unsigned bytes, Block& block, std::uint32_t& word, unsigned& lane,
            const char*& reason) {
    std::uintptr_t base = 0;
    if (!registry.find_mapping(static_cast<std::uintptr_t>(addr), block, base)) {
        if (bytes == 8 && registry.find_mapping(static_cast<std::uintptr_t>(addr + 7), block, base)) {
            reason = "access crosses into a register block";
            return Side::misfit;
        }
        return Side::memory;
    }
    word = static_cast<std::uint32_t>((addr - base) / 4);
    lane = static_cast<unsigned>(addr & 3) * 8;
    if ((addr & ((bytes >= 4 ? 4 : bytes) - 1)) != 0) {
        reason = "unaligned access";
        return Side::misfit;
    }
    if (!served_word(block, word) || (bytes == 8 && !served_word(block, word + 1))) {
        reason = "no such register in the model";
        return Side::misfit;
    }
    return Side::block;
}

/// A string instruction: its elements one after another, each side served as the bus does it or
/// copied to or from the program's memory, the registers advanced as the CPU does, until the count
/// runs out or an element cannot be done here (the instruction then goes on from that element by
/// itself, and faults or is refused there: an element is never half done). Returns false if the
/// very first element cannot be done (`why` says why, `at` where: the fault's address unless a
/// block's side is the misfit).
bool serve_string(const ClassifiedAccess& a, greg_t* g, SocState& state, std::uint64_t& at, const char*& why,
                  bool& done) {
    const unsigned bytes = a.bits / 8U;
    const bool down = (static_cast<std::uint64_t>(g[REG_EFL]) & 0x400U) != 0;
    const std::uint64_t step = down ? -static_cast<std::uint64_t>(bytes) : bytes;
    std::uint64_t count = a.rep ? static_cast<std::uint64_t>(g[REG_RCX]) : 1;
    bool first = true;
    while (count != 0) {
        std::uint64_t v = 0;
        Block block{};
        std::uint32_t word = 0;
        unsigned lane = 0;
        if (a.form != AccessForm::stos) {  // the source at rsi
            const auto src = static_cast<std::uint64_t>(g[REG_RSI]);
            const Side s = locate(src, bytes, block, word, lane, why);
            if (s == Side::misfit) {
                at = src;
                break;
            }
            if (s == Side::block) {
                if (first && a.bits != 32)
                    report_width(a, block, word, static_cast<std::uint64_t>(g[REG_RIP]));
                v = bus_load(state, block, word, lane, a.bits);
            } else if (!own_memory(src, &v, bytes, false)) {
                why = "the other operand is not the program's memory";
                break;
            }
        } else {
            v = static_cast<std::uint64_t>(g[REG_RAX]);
        }
        if (a.form == AccessForm::lods) {
            set_register(g, 0, a.bits, 0, v);
        } else {  // the destination at rdi
            const auto dst = static_cast<std::uint64_t>(g[REG_RDI]);
            const Side s = locate(dst, bytes, block, word, lane, why);
            if (s == Side::misfit) {
                at = dst;
                break;
            }
            if (s == Side::block) {
                if (first && a.bits != 32)
                    report_width(a, block, word, static_cast<std::uint64_t>(g[REG_RIP]));
                bus_store(state, block, word, lane, a.bits, v);
            } else if (!own_memory(dst, &v, bytes, true)) {
                why = "the other operand is not the program's memory";
                break;
            }
        }
        if (a.form != AccessForm::stos) {
            const std::uint64_t next = static_cast<std::uint64_t>(g[REG_RSI]) + step;
            g[REG_RSI] = static_cast<greg_t>(next);
        }
        if (a.form != AccessForm::lods) {
            const std::uint64_t next = static_cast<std::uint64_t>(g[REG_RDI]) + step;
            g[REG_RDI] = static_cast<greg_t>(next);
        }
        --count;
        if (a.rep) g[REG_RCX] = static_cast<greg_t>(count);
        first = false;
        why = nullptr;
    }
    done = count == 0;
    return !(first && why != nullptr);
}

/// Bit i for byte i of a masked vector move whose opmask is `k`.
std::uint64_t byte_mask(const ClassifiedAccess& a, std::uint64_t k) {
    const unsigned bytes = a.bits / 8U;
    std::uint64_t m = 0;
    for (unsigned e = 0; e * a.element < bytes; ++e) {
        if ((k >> e & 1) == 0) continue;
        for (unsigned b = 0; b < a.element; ++b) m |= std::uint64_t{1} << (e * a.element + b);
    }
    return m;
}

/// A masked vector move: the words the mask selects any byte of, in address order, each a 32-bit
/// access (a store to a word selected in part writes its selected lanes in place, the other bytes
/// 0, as the bus does a narrow store); a load takes the selected bytes and keeps (or, zeroing,
/// clears) the others. Words the mask leaves out are not accessed (their faults are suppressed on
/// the CPU too). Returns the refusal's reason, or nullptr when served (`one_word`: the mask selected
/// one whole word, a plain 32-bit access).
const char* serve_masked(const ClassifiedAccess& a, ucontext_t* uc, SocState& state, std::uintptr_t addr,
                         Block block, std::uintptr_t base, bool& one_word) {
    greg_t* g = uc->uc_mcontext.gregs;
    std::uint64_t ea = a.disp;
    if (a.base >= 0) ea += static_cast<std::uint64_t>(greg(g, a.base));
    if (a.index >= 0) ea += static_cast<std::uint64_t>(greg(g, a.index)) * a.scale;
    const unsigned bytes = a.bits / 8U;
    VectorFrame frame(uc);
    std::uint64_t k = 0;
    if (addr < ea || addr >= ea + bytes) return "decoded address does not match the fault address";
    if (ea < base) return "access crosses into a register block";
    if ((ea & 3) != 0) return "unaligned access";
    if (!frame.holds(a.reg, bytes) || !frame.opmask(a.mask, k))
        return "vector register not in the signal frame";
    const std::uint64_t m = byte_mask(a, k);
    const auto word = static_cast<std::uint32_t>((ea - base) / 4);
    for (unsigned w = 0; w < bytes / 4; ++w) {
        if ((m >> (4 * w) & 0xF) != 0 && !served_word(block, word + w))
            return "no such register in the model";
    }
    // One whole word selected: the bus's own 32-bit access (what a short memcpy of a register is).
    one_word = m != 0 && (__builtin_ctzll(m) & 3) == 0 && m == std::uint64_t{0xF} << __builtin_ctzll(m);
    std::uint8_t v[64] = {};
    frame.read(a.reg, v, bytes);
    for (unsigned w = 0; w < bytes / 4; ++w) {
        const unsigned wm = static_cast<unsigned>(m >> (4 * w) & 0xF);
        if (a.is_store) {
            if (wm == 0) continue;
            std::uint8_t lanes[4];
            for (unsigned b = 0; b < 4; ++b) lanes[b] = (wm >> b & 1) != 0 ? v[4 * w + b] : 0;
            std::uint32_t x = 0;
            std::memcpy(&x, lanes, 4);
            state.write(block, word + w, x);
            continue;
        }
        std::uint8_t lanes[4] = {};
        if (wm != 0) {
            const std::uint32_t x = state.read(block, word + w);
            std::memcpy(lanes, &x, 4);
        }
        for (unsigned b = 0; b < 4; ++b) {
            if ((wm >> b & 1) != 0)
                v[4 * w + b] = lanes[b];
            else if (a.mask_zero)
                v[4 * w + b] = 0;
        }
    }
    if (!a.is_store) frame.write(a.reg, v, bytes, 64);  // an EVEX load clears the register above its length
    return nullptr;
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
    auto* uc = static_cast<ucontext_t*>(ctx);
    greg_t* g = uc->uc_mcontext.gregs;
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
    const ClassifiedAccess& a = d.a;
    SocState& state = bus();

    if (a.form == AccessForm::movs || a.form == AccessForm::stos || a.form == AccessForm::lods) {
        std::uint64_t at = addr;
        const char* why = nullptr;
        bool done = false;
        if (!serve_string(a, g, state, at, why, done)) {
            Block b2{};
            std::uintptr_t base2 = 0;
            if (!registry.find_mapping(static_cast<std::uintptr_t>(at), b2, base2)) {
                b2 = block;
                base2 = base;
            }
            refuse({why, a.mnemonic, a.bits, a.is_store ? 1 : 0}, static_cast<std::uintptr_t>(at), b2, base2,
                   rip);
            errno = saved_errno;
            return;
        }
        // Not done: the instruction goes on from the element it stopped at.
        const std::uint64_t resume = done ? patch_site(rip) : 0;
        g[REG_RIP] = static_cast<greg_t>(!done ? rip : resume != 0 ? resume : rip + d.length);
        errno = saved_errno;
        return;
    }

    if (a.form == AccessForm::vector && a.mask >= 0) {
        bool one_word = false;
        const char* why = serve_masked(a, uc, state, addr, block, base, one_word);
        if (why != nullptr) {
            refuse({why, a.mnemonic, a.bits, a.is_store ? 1 : 0}, addr, block, base, rip);
            errno = saved_errno;
            return;
        }
        if (!one_word) report_width(a, block, static_cast<std::uint32_t>((addr - base) / 4), rip);
        const std::uint64_t resume = patch_site(rip);
        g[REG_RIP] = static_cast<greg_t>(resume != 0 ? resume : rip + d.length);
        errno = saved_errno;
        return;
    }

    // Effective address, cross-checked against the kernel's fault address.
    std::uint64_t ea = a.disp;
    if (a.base >= 0) ea += static_cast<std::uint64_t>(greg(g, a.base));
    if (a.index >= 0) ea += static_cast<std::uint64_t>(greg(g, a.index)) * a.scale;
    // Narrow accesses go to the word holding them; a wider one is its words in address order.
    const auto word = static_cast<std::uint32_t>((addr - base) / 4);
    const unsigned lane = static_cast<unsigned>(addr & 3) * 8;
    const unsigned words = a.bits > 32 ? a.bits / 32U : 1;
    const char* reason = nullptr;
    if (ea != addr) {
        reason = "decoded address does not match the fault address";
    } else if ((addr & ((a.bits >= 32 ? 32 : a.bits) / 8 - 1)) != 0) {
        reason = "unaligned access";
    } else {
        for (unsigned k = 0; k < words && reason == nullptr; ++k) {
            if (!served_word(block, word + k)) reason = "no such register in the model";
        }
    }
    if (reason == nullptr && a.form == AccessForm::vector && !VectorFrame(uc).holds(a.reg, a.bits / 8U))
        reason = "vector register not in the signal frame";
    if (reason != nullptr) {
        refuse({reason, a.mnemonic, a.bits, a.is_store ? 1 : 0}, addr, block, base, rip);
        errno = saved_errno;
        return;
    }
    if (a.bits != 32 || read_modify_write(a)) report_width(a, block, word, rip);

    if (a.form == AccessForm::vector) {
        (void)serve_vector(a, uc, state, block, word);
    } else if (read_modify_write(a)) {
        serve_rmw(a, g, state, block, word);
    } else if (a.is_store) {
        const std::uint64_t src =
            a.reg >= 0 ? static_cast<std::uint64_t>(greg(g, a.reg)) >> a.reg_shift : a.imm;
        bus_store(state, block, word, lane, a.bits, src);
    } else {
        std::uint64_t v = bus_load(state, block, word, lane, a.bits);
        if (a.sign_extend && a.bits < 64) {
            const unsigned up = 64 - a.bits;
            v = static_cast<std::uint64_t>(static_cast<std::int64_t>(v << up) >> up);
        }
        set_register(g, a.reg, a.reg_bits, a.reg_shift, v);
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
    find_vector_components();
    struct sigaction sa {};
    sa.sa_sigaction = on_segv;
    // SA_ONSTACK uses a thread's alternate stack where it has one and the normal stack otherwise,
    // which is fine for faults on register accesses. Every signal stays blocked while the handler
    // runs, so a signal handler of the program that touches a block cannot re-enter the bus lock.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigfillset(&sa.sa_mask);
    struct sigaction before {};
    system_sigaction(SIGSEGV, &sa, &before);
    program_action(SIGSEGV).set(&before, nullptr);
    prepare_patching();
    install_state.store(2);
}

bool trap_installed() noexcept { return install_state.load() == 2; }

void set_program_segv_action(const struct sigaction* act, struct sigaction* old) noexcept {
    program_action(SIGSEGV).set(act, old);
}

}  // namespace sorvel_sim
