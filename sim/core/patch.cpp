// SPDX-License-Identifier: MIT
// The fast path. Once the trap has served an access at an instruction (a plain 32-bit mov), the
// instruction is rewritten into a 5-byte `jmp rel32` to a trampoline generated for it:
//
//   op 0 (the site) and every displaced 32-bit mov with a memory operand: an access stub that
//       saves the registers, the flags and the vector registers, calls the bus directly
//       (sorvel_sim_fast_access) and comes back; an access that is not a register access the trap
//       would serve (another address, unaligned, no such register) runs the instruction itself,
//       copied, so that it behaves, faults and is refused exactly as it would at its own address;
//   other displaced instructions: copied, relative branches and RIP-relative operands re-encoded
//       for their new address with Zydis's encoder (a call only as the last one, as a push of its
//       original return address and a jump);
//   then a jump back to the first instruction after the displaced bytes.
//
// Rules that keep it right:
// - The site's function is found from its unwind entry (no entry: not patched), and every direct
//   branch and RIP-relative address in it is checked: one that lands on bytes 1-4 of the jump
//   leaves the site on the trap path. Displaced bytes beyond the jump are filled with int3; a
//   branch to one of the displaced instructions traps there and the SIGTRAP handler continues at
//   that instruction's copy in the trampoline. Displacing stops at the function's end.
// - Writing order: the trampoline first, complete, then int3 on the first byte, the rest, and the
//   jump's opcode last, with every thread's instruction stream serialised between the steps
//   (membarrier); a thread that meets an int3 meanwhile is redirected once the writing is done,
//   and one that trapped on the instruction just before is served from the record of the
//   original bytes (with_original_code), never from the bytes being written. The pages get their
//   own protection back.
// - After a fork the child maps a copy of every pool over it (pthread_atfork): each process
//   writes its own trampolines.
// - A record is used only while the code at its address is still the patch (the decode cache's
//   rule); unmapping code drops its patches, and switching patching off writes the original bytes
//   back.
//
// Everything that runs in the trap handler here is async-signal-safe: fixed tables, raw system
// calls, no allocation.

#include "core/patch.hpp"

#include <Zydis/Zydis.h>
#include <fcntl.h>
#include <linux/membarrier.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/context.hpp"
#include "core/classify.hpp"
#include "core/program_actions.hpp"
#include "core/soc_impl.hpp"

// The libgcc lookup of a code address's unwind entry (not in a public header).
struct dwarf_eh_bases {
    void* tbase;
    void* dbase;
    void* func;
};
extern "C" const void* _Unwind_Find_FDE(void* pc, struct dwarf_eh_bases* bases);

namespace sorvel_sim {

/// One access in a trampoline: what sorvel_sim_fast_access needs to perform it.
struct AccessOp {
    std::uint64_t disp = 0;
    std::uint64_t native = 0;  // trampoline address of the instruction's own copy
    std::int8_t base = -1;     // register numbers in encoding order, -1 for none
    std::int8_t index = -1;
    std::uint8_t scale = 0;
    std::int8_t reg = -1;  // -1: immediate source
    bool is_store = false;
    std::uint32_t imm = 0;
};

}  // namespace sorvel_sim

// Set once before the first patch, read by the shared routine.
extern "C" {
__attribute__((visibility("hidden"))) std::uint64_t sorvel_sim_vector_area = 0;
__attribute__((visibility("hidden"))) void sorvel_sim_fast_access(const sorvel_sim::AccessOp* op,
                                                                  std::uint8_t* frame,
                                                                  std::uint8_t* vectors) noexcept;
__attribute__((visibility("hidden"))) void sorvel_sim_fast_common();
}

// The routine every access stub calls. On entry: [rsp] the stub's return address, [rsp+8] the
// program's rdi, then 128 bytes of red zone kept free, then the program's stack; rdi holds the
// AccessOp. It saves the flags, the other general registers (the frame the C function reads and
// writes) and the low halves of xmm0-15: what the simulator's own code, built for the x86-64
// baseline, may change. The rest of the vector state stays in the registers; below the saved
// registers it reserves an area (rdx, 64-byte aligned) that takes it with XSAVE when the access
// is about to run code that may change it (see VectorScope in base/context.hpp). Legacy SSE moves:
// they leave bits 128 and up alone. The C function may replace the return address (the stub's
// native continuation).
asm("    .text\n"
    "    .p2align 4\n"
    "    .globl sorvel_sim_fast_common\n"
    "    .hidden sorvel_sim_fast_common\n"
    "    .type sorvel_sim_fast_common,@function\n"
    "sorvel_sim_fast_common:\n"
    "    pushfq\n"
    "    push %rax\n    push %rcx\n    push %rdx\n    push %rbx\n"
    "    push %rbp\n    push %rsi\n    push %r8\n    push %r9\n"
    "    push %r10\n    push %r11\n    push %r12\n    push %r13\n"
    "    push %r14\n    push %r15\n"
    "    cld\n"
    "    mov %rsp, %rbx\n"
    "    sub sorvel_sim_vector_area(%rip), %rsp\n"
    "    and $-64, %rsp\n"
    "    movups %xmm0, 0(%rsp)\n"
    "    movups %xmm1, 16(%rsp)\n"
    "    movups %xmm2, 32(%rsp)\n"
    "    movups %xmm3, 48(%rsp)\n"
    "    movups %xmm4, 64(%rsp)\n"
    "    movups %xmm5, 80(%rsp)\n"
    "    movups %xmm6, 96(%rsp)\n"
    "    movups %xmm7, 112(%rsp)\n"
    "    movups %xmm8, 128(%rsp)\n"
    "    movups %xmm9, 144(%rsp)\n"
    "    movups %xmm10, 160(%rsp)\n"
    "    movups %xmm11, 176(%rsp)\n"
    "    movups %xmm12, 192(%rsp)\n"
    "    movups %xmm13, 208(%rsp)\n"
    "    movups %xmm14, 224(%rsp)\n"
    "    movups %xmm15, 240(%rsp)\n"
    "    mov %rbx, %rsi\n"
    "    lea 256(%rsp), %rdx\n"
    "    call sorvel_sim_fast_access\n"
    "    movups 0(%rsp), %xmm0\n"
    "    movups 16(%rsp), %xmm1\n"
    "    movups 32(%rsp), %xmm2\n"
    "    movups 48(%rsp), %xmm3\n"
    "    movups 64(%rsp), %xmm4\n"
    "    movups 80(%rsp), %xmm5\n"
    "    movups 96(%rsp), %xmm6\n"
    "    movups 112(%rsp), %xmm7\n"
    "    movups 128(%rsp), %xmm8\n"
    "    movups 144(%rsp), %xmm9\n"
    "    movups 160(%rsp), %xmm10\n"
    "    movups 176(%rsp), %xmm11\n"
    "    movups 192(%rsp), %xmm12\n"
    "    movups 208(%rsp), %xmm13\n"
    "    movups 224(%rsp), %xmm14\n"
    "    movups 240(%rsp), %xmm15\n"
    "    mov %rbx, %rsp\n"
    "    pop %r15\n    pop %r14\n    pop %r13\n    pop %r12\n"
    "    pop %r11\n    pop %r10\n    pop %r9\n    pop %r8\n"
    "    pop %rsi\n    pop %rbp\n    pop %rbx\n    pop %rdx\n"
    "    pop %rcx\n"
    // The flags back without popfq (which costs more than the rest of this routine): the
    // direction flag, the overflow flag (an add that overflows exactly when it was set) and the
    // others of the low byte (sahf). Nothing here changes the rest (AC, TF, ID).
    "    mov 8(%rsp), %eax\n"
    "    test $0x400, %eax\n"
    "    jz .Lsorvel_sim_fast_common_df\n"
    "    std\n"
    ".Lsorvel_sim_fast_common_df:\n"
    "    and $0x800, %eax\n"
    "    shr $4, %eax\n"
    "    add $0x80, %al\n"
    "    mov 8(%rsp), %ah\n"
    "    sahf\n"
    "    pop %rax\n"
    "    lea 8(%rsp), %rsp\n"
    "    ret\n"
    "    .size sorvel_sim_fast_common, .-sorvel_sim_fast_common\n");

namespace sorvel_sim {
namespace {

// ---- the frame the shared routine builds -----------------------------------------------------
// Offsets from the frame pointer, by register number in encoding order (rax, rcx, rdx, rbx, rsp,
// rbp, rsi, rdi, r8 .. r15). rsp is not stored: it is the frame's end plus the red zone.
constexpr int kFrameOffset[16] = {104, 96, 88, 80, -1, 72, 64, 128, 56, 48, 40, 32, 24, 16, 8, 0};
constexpr int kReturnOffset = 120;
constexpr int kProgramRspOffset = 136 + 128;

constexpr std::uint64_t kPage = 4096;
constexpr int kJumpLength = 5;
constexpr int kMaxPatch = 40;  // the site and the instructions it displaces
constexpr int kMaxOps = 8;
constexpr int kMaxSites = 1024;
constexpr int kMaxAccessOps = 4096;
constexpr int kMaxPools = 32;
constexpr std::size_t kPoolSize = 256 * 1024;
constexpr std::uint64_t kMaxFunction = 256 * 1024;
constexpr std::int64_t kNear = 0x7ff00000;  // what a rel32 reaches, with room for the trampoline

std::atomic<int> enabled{-1};       // -1: the default, decided on first use
std::atomic<int> default_mode{-1};  // -1: not decided yet (the environment decides)
std::atomic<int> setup_state{0};    // 0 not tried, 1 ready, 2 unsupported
void (*common_routine)() = nullptr;

BusLock patch_lock;  // every patch, unpatch and table change; taken with signals blocked

/// Set while this thread holds patch_lock across a fork (from the atfork prepare handler to the
/// parent's or the child's): what it runs meanwhile (another atfork handler that touches a
/// register) already has the lock.
__attribute__((tls_model("initial-exec"))) thread_local bool forking_thread = false;

/// patch_lock for the scope, with signals blocked (a signal handler has them blocked already);
/// not taken again by the thread that holds it for a fork.
class PatchLockScope {
  public:
    PatchLockScope() noexcept : taken_(!forking_thread) {
        if (taken_) patch_lock.lock();
    }
    ~PatchLockScope() {
        if (taken_) patch_lock.unlock();
    }
    PatchLockScope(const PatchLockScope&) = delete;
    PatchLockScope& operator=(const PatchLockScope&) = delete;

  private:
    bool taken_;
};

ZydisDecoder decoder;

// ---- tables -----------------------------------------------------------------------------------

enum SiteState : int { kFree = 0, kLive = 1, kRestored = 2 };

struct Site {
    std::atomic<int> state{kFree};
    std::uint64_t rip = 0;
    int n = 0;  // bytes replaced
    std::uint8_t original[kMaxPatch]{};
    std::uint8_t patch[kMaxPatch]{};
    std::uint64_t tramp_lo = 0, tramp_hi = 0;
    std::uint64_t chain_end = 0;  // the jump back to the program
    int nops = 0;
    std::uint64_t op_orig[kMaxOps]{};    // the program's instruction
    std::uint64_t op_tramp[kMaxOps]{};   // its code in the trampoline's main line
    std::uint64_t op_native[kMaxOps]{};  // an access op's out-of-line native part, 0 for none
    std::uint64_t op_native_end[kMaxOps]{};
};
Site sites[kMaxSites];
std::atomic<int> sites_used{0};  // records ever used: the tables are scanned only this far

/// The records in use so far (on every trap and int3, so not all 1024).
struct UsedSites {
    Site* begin() const { return sites; }
    Site* end() const { return sites + sites_used.load(std::memory_order_acquire); }
};
constexpr UsedSites used_sites{};
AccessOp access_ops[kMaxAccessOps];
int access_ops_used = 0;

// Sites that were found not patchable (direct-mapped; a collision only means analysing again).
constexpr int kRefusedSlots = 512;
std::atomic<std::uint64_t> refused[kRefusedSlots];
std::size_t refused_slot(std::uint64_t rip) { return (rip ^ (rip >> 9)) % kRefusedSlots; }

struct Pool {
    std::uint64_t rx = 0;        // where the code runs
    std::uint8_t* rw = nullptr;  // the same pages, writable
    std::size_t used = 0;
};
Pool pools[kMaxPools];
std::atomic<int> pool_count{0};

// ---- raw system calls (no interceptor, no libc state) -------------------------------------------

long sys_mprotect(std::uint64_t a, std::size_t n, int prot) { return ::syscall(SYS_mprotect, a, n, prot); }
void* sys_mmap(std::uint64_t a, std::size_t n, int prot, int flags, int fd) {
    return reinterpret_cast<void*>(::syscall(SYS_mmap, a, n, prot, flags, fd, 0));
}
bool sync_cores() { return ::syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED_SYNC_CORE, 0, 0) == 0; }

bool in_range(std::uint64_t a, std::uint64_t b) {
    const std::int64_t d = static_cast<std::int64_t>(a - b);
    return d > -kNear && d < kNear;
}

/// The vector save area, the decoder, the core serialisation. Once, outside signal context where
/// possible (set_patching_enabled, the trap's installation), or from the trap.
bool setup() noexcept {
    int st = setup_state.load(std::memory_order_acquire);
    if (st != 0) return st == 1;
    common_routine = sorvel_sim_fast_common;
    sorvel_sim_vector_area = 256 + vector_save_size();  // xmm0-15, then the XSAVE area
    const bool ok = ::syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED_SYNC_CORE, 0, 0) == 0;
    ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    setup_state.store(ok ? 1 : 2, std::memory_order_release);
    return ok;
}

// ---- /proc/self/maps: the protection of a page ---------------------------------------------------

std::uint64_t parse_hex(const char*& p) {
    std::uint64_t v = 0;
    for (;; ++p) {
        char ch = *p;
        if (ch >= '0' && ch <= '9')
            v = v * 16 + static_cast<std::uint64_t>(ch - '0');
        else if (ch >= 'a' && ch <= 'f')
            v = v * 16 + static_cast<std::uint64_t>(ch - 'a' + 10);
        else
            return v;
    }
}

/// The protection and the bounds of the mapping that holds `page`, from /proc/self/maps; false
/// if unmapped.
bool mapping_of(std::uint64_t page, int& prot, std::uint64_t& map_lo, std::uint64_t& map_hi) {
    int fd = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, "/proc/self/maps", O_RDONLY | O_CLOEXEC));
    if (fd < 0) return false;
    static char buf[4096 + 256];  // under patch_lock
    std::size_t have = 0;
    bool found = false;
    bool done = false;
    std::uint64_t run_lo = 0, run_hi = 0;  // the current run of adjoining readable code mappings
    while (!done) {
        long r = ::syscall(SYS_read, fd, buf + have, 4096 + 255 - have);
        if (r <= 0) break;
        have += static_cast<std::size_t>(r);
        buf[have] = '\0';
        char* line = buf;
        for (;;) {
            char* nl = std::strchr(line, '\n');
            if (nl == nullptr) break;
            const char* p = line;
            std::uint64_t lo = parse_hex(p);
            ++p;  // '-'
            std::uint64_t hi = parse_hex(p);
            ++p;  // ' '
            line = nl + 1;
            if (nl - p < 4) continue;
            const bool code = p[0] == 'r' && p[2] == 'x';
            if (found) {  // a code mapping split by protection changes: the whole run
                if (code && lo == map_hi) {
                    map_hi = hi;
                    continue;
                }
                done = true;
                break;
            }
            if (code) {
                if (lo != run_hi) run_lo = lo;
                run_hi = hi;
            } else {
                run_lo = run_hi = 0;
            }
            if (page >= lo && page < hi) {
                map_lo = code ? run_lo : lo;
                map_hi = hi;
                prot = (p[0] == 'r' ? PROT_READ : 0) | (p[1] == 'w' ? PROT_WRITE : 0) |
                       (p[2] == 'x' ? PROT_EXEC : 0);
                found = true;
                if (!code) {
                    done = true;
                    break;
                }
            }
        }
        have = static_cast<std::size_t>(buf + have - line);
        std::memmove(buf, line, have);
    }
    ::syscall(SYS_close, fd);
    return found;
}

bool page_protection(std::uint64_t page, int& prot) {
    std::uint64_t lo = 0, hi = 0;
    return mapping_of(page, prot, lo, hi);
}

// ---- trampoline pools ---------------------------------------------------------------------------

/// A pool within reach of `near`: an existing one with room, or a new one (one memfd mapped
/// twice: executable near the code, writable anywhere, so code is never writable and executable
/// at once and no page of a running trampoline changes protection).
Pool* pool_near(std::uint64_t near, std::size_t need) {
    int n = pool_count.load(std::memory_order_relaxed);
    for (int i = 0; i < n; ++i) {
        if (in_range(pools[i].rx, near) && in_range(pools[i].rx + kPoolSize, near) &&
            pools[i].used + need <= kPoolSize)
            return &pools[i];
    }
    if (n == kMaxPools) return nullptr;
    int fd = static_cast<int>(::syscall(SYS_memfd_create, "sorvel-sim-trampolines", MFD_CLOEXEC));
    if (fd < 0) return nullptr;
    if (::syscall(SYS_ftruncate, fd, kPoolSize) != 0) {
        ::syscall(SYS_close, fd);
        return nullptr;
    }
    void* rw = sys_mmap(0, kPoolSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd);
    std::uint64_t rx = 0;
    if (rw != MAP_FAILED) {
        const std::uint64_t start = near & ~std::uint64_t{0xffff};
        for (std::uint64_t k = 1; k <= 4096 && rx == 0; ++k) {
            for (int dir = 0; dir < 2 && rx == 0; ++dir) {
                const std::uint64_t step = k * 0x100000;
                if (dir == 0 && start < step + kPoolSize) continue;
                const std::uint64_t cand = dir == 0 ? start - step - kPoolSize : start + step;
                if (!in_range(cand, near) || !in_range(cand + kPoolSize, near)) continue;
                void* p =
                    sys_mmap(cand, kPoolSize, PROT_READ | PROT_EXEC, MAP_SHARED | MAP_FIXED_NOREPLACE, fd);
                if (p == MAP_FAILED) continue;
                if (reinterpret_cast<std::uint64_t>(p) != cand) {  // a kernel that ignores the flag
                    ::syscall(SYS_munmap, p, kPoolSize);
                    continue;
                }
                rx = cand;
            }
        }
    }
    ::syscall(SYS_close, fd);
    if (rx == 0) {
        if (rw != MAP_FAILED) ::syscall(SYS_munmap, rw, kPoolSize);
        return nullptr;
    }
    Pool& p = pools[n];
    p.rx = rx;
    p.rw = static_cast<std::uint8_t*>(rw);
    // The pool starts with the address of the shared routine, which stubs call through.
    auto routine = reinterpret_cast<std::uint64_t>(common_routine);
    std::memcpy(p.rw, &routine, 8);
    p.used = 16;
    pool_count.store(n + 1, std::memory_order_release);
    return &p;
}

// ---- analysis -------------------------------------------------------------------------------------

/// Reads no code outside [lo, hi).
bool decode_at(std::uint64_t ip, std::uint64_t hi, ZydisDecodedInstruction& in, ZydisDecodedOperand* op) {
    if (ip >= hi) return false;
    const std::uint64_t avail = hi - ip;
    return ZYAN_SUCCESS(ZydisDecoderDecodeFull(
        &decoder, reinterpret_cast<const void*>(ip),
        avail < ZYDIS_MAX_INSTRUCTION_LENGTH ? avail : ZYDIS_MAX_INSTRUCTION_LENGTH, &in, op));
}

/// What an access stub performs: the access the trap's classifier finds, when the stub does it
/// exactly as the trap would (stub_performs); the rest stays on the trap.
bool access_form(const ZydisDecodedInstruction& in, const ZydisDecodedOperand* op, std::uint64_t ip,
                 AccessOp& a) {
    ClassifiedAccess c;
    AccessRefusal why;
    if (!classify_access(in, op, ip, c, why) || !stub_performs(c)) return false;
    a = AccessOp{};
    a.disp = c.disp;
    a.base = c.base;
    a.index = c.index;
    a.scale = c.scale;
    a.reg = c.reg;
    a.is_store = c.is_store;
    a.imm = static_cast<std::uint32_t>(c.imm);
    return true;
}

/// The function holding `rip`, from its unwind entry (pc-relative 4-byte encoding, what the
/// toolchain emits on x86-64).
bool function_bounds(std::uint64_t rip, std::uint64_t& lo, std::uint64_t& hi) {
    dwarf_eh_bases bases{};
    const auto* fde =
        static_cast<const std::uint8_t*>(_Unwind_Find_FDE(reinterpret_cast<void*>(rip), &bases));
    if (fde == nullptr || bases.func == nullptr) return false;
    std::uint32_t len = 0;
    std::int32_t begin = 0;
    std::uint32_t range = 0;
    std::memcpy(&len, fde, 4);
    if (len == 0xffffffffu || len < 12) return false;
    std::memcpy(&begin, fde + 8, 4);
    std::memcpy(&range, fde + 12, 4);
    const std::uint64_t func = reinterpret_cast<std::uint64_t>(fde + 8) + static_cast<std::int64_t>(begin);
    if (func != reinterpret_cast<std::uint64_t>(bases.func) || range == 0 || range > kMaxFunction)
        return false;
    lo = func;
    hi = func + range;
    return rip >= lo && rip < hi;
}

/// Every direct branch target and RIP-relative address in the function [lo, hi): none may land on
/// bytes 1-4 of the jump at `rip`; `boundary` (the site, or the function's start for another
/// function) must be an instruction boundary of the sweep.
bool branches_allow(std::uint64_t lo, std::uint64_t hi, std::uint64_t rip, std::uint64_t boundary) {
    bool at_boundary = false;
    static ZydisDecodedInstruction in;  // under the lock, off the (maybe small) signal stack
    static ZydisDecodedOperand op[ZYDIS_MAX_OPERAND_COUNT];
    for (std::uint64_t ip = lo; ip < hi; ip += in.length) {
        if (!decode_at(ip, hi, in, op)) return false;
        if (ip == boundary) at_boundary = true;
        if ((in.attributes & ZYDIS_ATTRIB_IS_RELATIVE) == 0) continue;
        for (int i = 0; i < in.operand_count_visible; ++i) {
            ZyanU64 target = 0;
            if (op[i].type == ZYDIS_OPERAND_TYPE_REGISTER) continue;
            if (!ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&in, &op[i], ip, &target))) continue;
            if (target > rip && target < rip + kJumpLength) return false;
        }
    }
    return at_boundary;
}

/// Branches from anywhere in the code's mapping (another fragment of the function, such as the
/// compiler's cold part, or another function): every byte is taken as a possible jmp, jcc or call
/// rel32, and the bytes around the site as a possible rel8 branch. A byte match inside a function
/// with an unwind entry is checked by decoding that function (a match in the middle of other
/// instructions is no branch: the sanitizers' shadow arithmetic `shr $3` + `add $0x7fff8000` reads
/// as a call to 0x54808 bytes on, often enough to refuse one site in twenty); a match elsewhere, or
/// in a function that does not decode, leaves the site on the trap path.
__attribute__((no_sanitize("address"))) bool no_branch_into_jump(std::uint64_t map_lo, std::uint64_t map_hi,
                                                                 std::uint64_t rip) {
    const auto* c = reinterpret_cast<const std::uint8_t*>(0);
    auto hits = [rip](std::uint64_t target) { return target > rip && target < rip + kJumpLength; };
    auto rel32 = [c](std::uint64_t at) {
        std::int32_t v;
        std::memcpy(&v, c + at, 4);
        return static_cast<std::int64_t>(v);
    };
    // A byte match at p is a real branch unless p's function decodes without one into the jump.
    auto real_branch = [&](std::uint64_t p) {
        std::uint64_t flo = 0, fhi = 0;
        if (!function_bounds(p, flo, fhi) || fhi > map_hi || flo < map_lo) return true;
        return !branches_allow(flo, fhi, rip, rip >= flo && rip < fhi ? rip : flo);
    };
    for (std::uint64_t p = map_lo; p + 6 <= map_hi; ++p) {
        const std::uint8_t b = c[p];
        const bool match =
            ((b == 0xe9 || b == 0xe8) && hits(p + 5 + static_cast<std::uint64_t>(rel32(p + 1)))) ||
            (b == 0x0f && (c[p + 1] & 0xf0) == 0x80 &&
             hits(p + 6 + static_cast<std::uint64_t>(rel32(p + 2))));
        if (match && real_branch(p)) return false;
    }
    // Short branches reach 128 bytes: the functions around the site are decoded (their own bytes,
    // including other patches, would look like branches to a byte scan); what no unwind entry
    // covers (padding between functions) is taken byte by byte.
    const std::uint64_t lo = rip - 130 > map_lo && rip > 130 ? rip - 130 : map_lo;
    const std::uint64_t hi = rip + 136 < map_hi ? rip + 136 : map_hi;
    for (std::uint64_t p = lo; p < hi;) {
        std::uint64_t flo = 0, fhi = 0;
        if (function_bounds(p, flo, fhi) && fhi <= map_hi && flo >= map_lo) {
            if (!branches_allow(flo, fhi, rip, rip >= flo && rip < fhi ? rip : flo)) return false;
            p = fhi;
            continue;
        }
        const std::uint8_t b = c[p];
        if (p + 2 <= map_hi && (b == 0xeb || (b & 0xf0) == 0x70 || (b >= 0xe0 && b <= 0xe3))) {
            const auto d = static_cast<std::int8_t>(c[p + 1]);
            if (hits(p + 2 + static_cast<std::uint64_t>(static_cast<std::int64_t>(d)))) return false;
        }
        ++p;
    }
    return true;
}

// ---- code generation -------------------------------------------------------------------------------

struct Emitter {
    std::uint8_t* buf;
    std::uint64_t at;  // runtime address of buf[0]
    std::size_t n = 0;
    std::size_t cap;
    bool ok = true;
    std::uint64_t here() const { return at + n; }
    void byte(std::uint8_t b) {
        if (n < cap)
            buf[n++] = b;
        else
            ok = false;
    }
    void bytes(const std::uint8_t* p, std::size_t k) {
        for (std::size_t i = 0; i < k; ++i) byte(p[i]);
    }
    void u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) byte(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void u64(std::uint64_t v) {
        for (int i = 0; i < 8; ++i) byte(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    /// rel32 to `target` from the end of a field ending at here() + 4.
    void rel32(std::uint64_t target) {
        const std::int64_t d = static_cast<std::int64_t>(target - (here() + 4));
        if (d < INT32_MIN || d > INT32_MAX) ok = false;
        u32(static_cast<std::uint32_t>(static_cast<std::int32_t>(d)));
    }
    void jmp(std::uint64_t target) {
        byte(0xe9);
        rel32(target);
    }
    void set_rel32(std::size_t pos, std::uint64_t target) {
        const std::int64_t d = static_cast<std::int64_t>(target - (at + pos + 4));
        if (d < INT32_MIN || d > INT32_MAX) ok = false;
        auto v = static_cast<std::uint32_t>(static_cast<std::int32_t>(d));
        for (int i = 0; i < 4; ++i) buf[pos + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
};

constexpr std::uint8_t kLeaDown[] = {0x48, 0x8d, 0x64, 0x24, 0x80};                  // lea -0x80(%rsp),%rsp
constexpr std::uint8_t kLeaUp[] = {0x48, 0x8d, 0xa4, 0x24, 0x80, 0x00, 0x00, 0x00};  // lea 0x80(%rsp),%rsp

/// The access stub's main line: lea; push %rdi; movabs $op,%rdi; call *routine(%rip); pop %rdi; lea.
void emit_stub(Emitter& e, const AccessOp* op, std::uint64_t routine_literal) {
    e.bytes(kLeaDown, sizeof kLeaDown);
    e.byte(0x57);
    e.byte(0x48);
    e.byte(0xbf);
    e.u64(reinterpret_cast<std::uint64_t>(op));
    e.byte(0xff);
    e.byte(0x15);
    e.rel32(routine_literal);
    e.byte(0x5f);
    e.bytes(kLeaUp, sizeof kLeaUp);
}

/// A displaced instruction at its new address `e.here()`.
bool emit_relocated(Emitter& e, const ZydisDecodedInstruction& in, const ZydisDecodedOperand* op,
                    std::uint64_t orig, bool last) {
    if ((in.attributes & ZYDIS_ATTRIB_IS_RELATIVE) == 0) {
        e.bytes(reinterpret_cast<const std::uint8_t*>(orig), in.length);
        return true;
    }
    if (in.mnemonic == ZYDIS_MNEMONIC_CALL) {
        // Only as the last displaced instruction: its return address is then where the jump
        // back would go. Pushed by hand (flags untouched), so the callee returns to the program.
        ZyanU64 target = 0;
        if (!last || op[0].type != ZYDIS_OPERAND_TYPE_IMMEDIATE ||
            !ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&in, &op[0], orig, &target)))
            return false;
        const std::uint64_t ret = orig + in.length;
        constexpr std::uint8_t kLea8[] = {0x48, 0x8d, 0x64, 0x24, 0xf8};  // lea -8(%rsp),%rsp
        e.bytes(kLea8, sizeof kLea8);
        constexpr std::uint8_t kMovLo[] = {0xc7, 0x04, 0x24};        // movl $imm,(%rsp)
        constexpr std::uint8_t kMovHi[] = {0xc7, 0x44, 0x24, 0x04};  // movl $imm,4(%rsp)
        e.bytes(kMovLo, sizeof kMovLo);
        e.u32(static_cast<std::uint32_t>(ret));
        e.bytes(kMovHi, sizeof kMovHi);
        e.u32(static_cast<std::uint32_t>(ret >> 32));
        e.jmp(target);
        return true;
    }
    static ZydisEncoderRequest req;  // under the lock
    if (!ZYAN_SUCCESS(
            ZydisEncoderDecodedInstructionToEncoderRequest(&in, op, in.operand_count_visible, &req)))
        return false;
    for (int i = 0; i < req.operand_count; ++i) {
        ZyanU64 target = 0;
        if (op[i].type == ZYDIS_OPERAND_TYPE_IMMEDIATE && op[i].imm.is_relative) {
            if (!ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&in, &op[i], orig, &target))) return false;
            req.operands[i].imm.u = target;
        } else if (op[i].type == ZYDIS_OPERAND_TYPE_MEMORY && op[i].mem.base == ZYDIS_REGISTER_RIP) {
            if (!ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&in, &op[i], orig, &target))) return false;
            req.operands[i].mem.displacement = static_cast<ZyanI64>(target);
        }
    }
    req.branch_type = ZYDIS_BRANCH_TYPE_NONE;
    req.branch_width = ZYDIS_BRANCH_WIDTH_NONE;
    std::uint8_t out[ZYDIS_MAX_INSTRUCTION_LENGTH];
    ZyanUSize len = sizeof out;
    if (!ZYAN_SUCCESS(ZydisEncoderEncodeInstructionAbsolute(&req, out, &len, e.here()))) return false;
    e.bytes(out, len);
    return true;
}

struct Planned {
    std::uint64_t orig;
    ZydisDecodedInstruction in;
    ZydisDecodedOperand op[ZYDIS_MAX_OPERAND_COUNT];
    bool access;
    AccessOp a;
};

/// The site's plan: the instructions the jump displaces, decoded, within the function [.., hi).
struct Plan {
    Planned op[kMaxOps];
    int nops = 0;
    int n = 0;  // bytes replaced
};

/// Step 1: the site and the instructions it displaces, within the function; the first must be an
/// access the stub performs. A displaced mov on the stack stays a plain copy (a register access
/// there traps).
bool plan_site(std::uint64_t rip, std::uint64_t hi, Plan& plan) {
    plan.nops = 0;
    std::uint64_t ip = rip;
    while (ip < rip + kJumpLength) {
        if (plan.nops == kMaxOps) return false;
        Planned& p = plan.op[plan.nops];
        if (!decode_at(ip, hi, p.in, p.op)) return false;
        p.orig = ip;
        p.access = access_form(p.in, p.op, ip, p.a);
        if (plan.nops == 0 && !p.access) return false;
        if (plan.nops > 0 && p.access && (p.a.base == 4 || p.a.base == 5)) p.access = false;
        ip += p.in.length;
        ++plan.nops;
    }
    plan.n = static_cast<int>(ip - rip);
    return plan.n <= kMaxPatch;
}

/// Step 2: not over another patch, and not over an instruction that trapped and stayed on the trap
/// path (a thread may be on its way back to the instruction after it); room for the access ops.
bool site_is_free(std::uint64_t rip, const Plan& plan) {
    const std::uint64_t end = rip + static_cast<std::uint64_t>(plan.n);
    for (const Site& s : used_sites) {
        if (s.state.load() == kLive && s.rip < end && s.rip + static_cast<std::uint64_t>(s.n) > rip)
            return false;
    }
    for (int k = 1; k < plan.nops; ++k) {
        if (refused[refused_slot(plan.op[k].orig)].load(std::memory_order_relaxed) == plan.op[k].orig)
            return false;
    }
    return access_ops_used + plan.nops <= kMaxAccessOps;
}

/// Step 3: no branch anywhere lands inside the jump, and the pages the patch is written to are
/// readable code of one protection.
bool code_allows(std::uint64_t rip, std::uint64_t lo, std::uint64_t hi, const Plan& plan) {
    if (!branches_allow(lo, hi, rip, rip)) return false;
    const std::uint64_t first_page = rip & ~(kPage - 1);
    const std::uint64_t last_page = (rip + static_cast<std::uint64_t>(plan.n) - 1) & ~(kPage - 1);
    int prot_a = 0, prot_b = 0;
    std::uint64_t map_lo = 0, map_hi = 0;
    if (!mapping_of(first_page, prot_a, map_lo, map_hi) || (prot_a & PROT_EXEC) == 0 ||
        (prot_a & PROT_READ) == 0)
        return false;
    if (!no_branch_into_jump(map_lo, map_hi, rip)) return false;
    return last_page == first_page || (page_protection(last_page, prot_b) && prot_b == prot_a);
}

/// Step 4: the record: the restored one of this site, a free one, a new one, or any restored one.
Site* pick_record(std::uint64_t rip) {
    for (Site& s : used_sites) {
        if (s.state.load() == kRestored && s.rip == rip) return &s;
    }
    for (int pass = 0; pass < 3; ++pass) {
        if (pass == 1 && sites_used.load() < kMaxSites)
            return &sites[sites_used.load()];  // counted once filled in
        for (Site& s : used_sites) {
            if (s.state.load() == (pass == 0 ? kFree : kRestored)) return &s;
        }
    }
    return nullptr;
}

/// Where the trampoline's parts are, for the record.
struct Trampoline {
    std::uint64_t lo = 0, hi = 0, chain_end = 0;
    std::uint64_t op_tramp[kMaxOps]{};
    std::uint64_t native[kMaxOps]{}, native_end[kMaxOps]{};
};

/// Step 5: the trampoline, generated and copied into the pool complete, before the program can
/// reach it: the main line (a stub for each access, each other instruction relocated), the jump
/// back, then each access's out-of-line native part (pop %rdi; lea; the instruction; back).
bool emit_trampoline(std::uint64_t rip, const Plan& plan, Pool& pool, Trampoline& t) {
    static std::uint8_t code[1024];  // under the lock
    Emitter e{code, pool.rx + pool.used, 0, sizeof code};
    const std::uint64_t literal = pool.rx;
    const std::uint64_t back = rip + static_cast<std::uint64_t>(plan.n);
    AccessOp* ops[kMaxOps]{};
    for (int k = 0; k < plan.nops; ++k) {
        t.op_tramp[k] = e.here();
        if (plan.op[k].access) {
            ops[k] = &access_ops[access_ops_used + k];
            *ops[k] = plan.op[k].a;
            emit_stub(e, ops[k], literal);
        } else if (!emit_relocated(e, plan.op[k].in, plan.op[k].op, plan.op[k].orig, k == plan.nops - 1)) {
            return false;
        }
    }
    t.chain_end = e.here();
    e.jmp(back);
    for (int k = 0; k < plan.nops; ++k) {
        if (!plan.op[k].access) continue;
        t.native[k] = e.here();
        e.byte(0x5f);
        e.bytes(kLeaUp, sizeof kLeaUp);
        e.bytes(reinterpret_cast<const std::uint8_t*>(plan.op[k].orig), plan.op[k].in.length);
        e.jmp(k + 1 < plan.nops ? t.op_tramp[k + 1] : back);
        t.native_end[k] = e.here();
        ops[k]->native = t.native[k];
    }
    if (!e.ok) return false;
    std::memcpy(pool.rw + pool.used, code, e.n);
    t.lo = pool.rx + pool.used;
    t.hi = t.lo + e.n;
    pool.used = (pool.used + e.n + 15) & ~std::size_t{15};
    access_ops_used += plan.nops;
    return true;
}

/// Step 6: the record, published live before the first int3 is written (the SIGTRAP handler
/// needs it): the original bytes, the jump and its int3 filler, the trampoline's parts.
void publish_record(Site& site, std::uint64_t rip, const Plan& plan, const Trampoline& t) {
    site.state.store(kFree);
    site.rip = rip;
    site.n = plan.n;
    std::memcpy(site.original, reinterpret_cast<const void*>(rip), static_cast<std::size_t>(plan.n));
    site.patch[0] = 0xe9;
    const std::int64_t rel = static_cast<std::int64_t>(t.lo - (rip + kJumpLength));
    const auto rel32 = static_cast<std::uint32_t>(static_cast<std::int32_t>(rel));
    for (int i = 0; i < 4; ++i) site.patch[1 + i] = static_cast<std::uint8_t>(rel32 >> (8 * i));
    for (int i = kJumpLength; i < plan.n; ++i) site.patch[i] = 0xcc;
    site.tramp_lo = t.lo;
    site.tramp_hi = t.hi;
    site.chain_end = t.chain_end;
    site.nops = plan.nops;
    for (int k = 0; k < plan.nops; ++k) {
        site.op_orig[k] = plan.op[k].orig;
        site.op_tramp[k] = t.op_tramp[k];
        site.op_native[k] = t.native[k];
        site.op_native_end[k] = t.native_end[k];
    }
    site.state.store(kLive, std::memory_order_release);
    if (&site == &sites[sites_used.load()])
        sites_used.store(sites_used.load() + 1, std::memory_order_release);
}

/// Plans, generates and records the patch for `rip` (the caller writes it). Under patch_lock.
Site* patch_locked(std::uint64_t rip) {
    std::uint64_t lo = 0, hi = 0;
    if (!function_bounds(rip, lo, hi)) return nullptr;
    static Plan plan;  // static under the lock: the trap may run on a program's small signal stack
    static Trampoline tramp;
    tramp = Trampoline{};
    if (!plan_site(rip, hi, plan) || !site_is_free(rip, plan) || !code_allows(rip, lo, hi, plan))
        return nullptr;
    Pool* pool = pool_near(rip, 1024);
    if (pool == nullptr) return nullptr;
    Site* site = pick_record(rip);
    if (site == nullptr || !emit_trampoline(rip, plan, *pool, tramp)) return nullptr;
    publish_record(*site, rip, plan, tramp);
    return site;
}

/// Writes `to` over the site's bytes: int3 on the first byte, the rest, the first byte, every
/// thread's instruction stream serialised between the steps; the pages' protection back after.
bool rewrite(const Site& s, const std::uint8_t* to) {
    const std::uint64_t lo = s.rip & ~(kPage - 1);
    const std::uint64_t hi = (s.rip + static_cast<std::uint64_t>(s.n) + kPage - 1) & ~(kPage - 1);
    int prot = 0;
    if (!page_protection(lo, prot)) return false;
    if (sys_mprotect(lo, hi - lo, prot | PROT_WRITE) != 0) return false;
    auto* code = reinterpret_cast<volatile std::uint8_t*>(s.rip);
    code[0] = 0xcc;
    sync_cores();
    for (int i = 1; i < s.n; ++i) code[i] = to[i];
    sync_cores();
    code[0] = to[0];
    sync_cores();
    sys_mprotect(lo, hi - lo, prot);
    return true;
}

/// Whether the code at the site still is this patch (not unloaded and replaced, not rewritten).
bool still_patched(const Site& s) {
    const auto* code = reinterpret_cast<const volatile std::uint8_t*>(s.rip);
    for (int i = 0; i < kJumpLength; ++i) {
        if (code[i] != s.patch[i] && !(i == 0 && code[0] == 0xcc)) return false;
    }
    return true;
}

// ---- SIGTRAP: int3 in displaced bytes, and patches being written --------------------------------

std::atomic<bool> sigtrap_installed{false};  // the program's SIGTRAP action: program_action(SIGTRAP)

void on_sigtrap(int sig, siginfo_t* si, void* ctx) {
    greg_t* g = static_cast<ucontext_t*>(ctx)->uc_mcontext.gregs;
    const auto at = static_cast<std::uint64_t>(g[REG_RIP]) - 1;
    if (si->si_code == SI_KERNEL || si->si_code == TRAP_BRKPT) {
        // After the patch being written, if one is: its bytes are then whole, either way.
        PatchLockScope held;
        for (Site& s : used_sites) {
            const int st = s.state.load(std::memory_order_acquire);
            if (st == kFree || at < s.rip || at >= s.rip + static_cast<std::uint64_t>(s.n)) continue;
            // A live record whose site no longer holds its patch (code unloaded behind munmap's
            // back, or rewritten) is not this int3's. Its first bytes are read only on the int3's
            // own page (the one before may be gone).
            if (st == kLive && ((s.rip ^ at) & ~(kPage - 1)) == 0 && !still_patched(s)) continue;
            if (*reinterpret_cast<const volatile std::uint8_t*>(at) != 0xcc) {
                g[REG_RIP] = static_cast<greg_t>(at);  // written meanwhile: run it as it is now
                return;
            }
            for (int k = 0; k < s.nops; ++k) {
                if (s.op_orig[k] == at) {
                    g[REG_RIP] = static_cast<greg_t>(s.op_tramp[k]);
                    return;
                }
            }
        }
    }
    if (program_action(SIGTRAP).call(sig, si, ctx)) return;
    if (program_action(SIGTRAP).current().sa_handler == SIG_IGN) return;
    // Nobody's: the default action, on the same int3 again (or the same signal again).
    restore_default_action(SIGTRAP);
    sigtrap_installed.store(false);
    if (si->si_code == SI_KERNEL)
        g[REG_RIP] = static_cast<greg_t>(at);
    else
        raise(SIGTRAP);
}

// ---- fork: every process its own pools ------------------------------------------------------------

// A pool is a shared mapping, which a fork would leave shared: parent and child would then place
// their next trampolines at the same offsets, each over the other's. The child makes every pool
// its own (a new memfd with the same contents, mapped over the old one at the same addresses), so
// the jumps already written in its code still reach their trampolines. patch_lock is held across
// the fork, so that no patch is half-written in the child.

__attribute__((tls_model("initial-exec"))) thread_local unsigned long fork_saved_mask = 0;

void before_fork() {
    // Every signal but the synchronous ones blocked: a handler that patched would wait for the
    // lock this thread holds; a register access (SIGSEGV) or a patch's int3 (SIGTRAP) meanwhile
    // is served as always.
    unsigned long block = ~0UL;
    for (int sig : {SIGSEGV, SIGTRAP, SIGBUS, SIGILL, SIGFPE}) block &= ~(1UL << (sig - 1));
    ::syscall(SYS_rt_sigprocmask, SIG_BLOCK, &block, &fork_saved_mask, sizeof block);
    patch_lock.lock();
    forking_thread = true;
}

void after_fork_parent() {
    forking_thread = false;
    patch_lock.unlock();
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &fork_saved_mask, nullptr, sizeof fork_saved_mask);
}

/// The child's own copy of a pool, at the same addresses; false if one cannot be made.
bool own_pool(Pool& p) {
    int fd = static_cast<int>(::syscall(SYS_memfd_create, "sorvel-sim-trampolines", MFD_CLOEXEC));
    if (fd < 0) return false;
    bool ok = false;
    void* rw = MAP_FAILED;
    if (::syscall(SYS_ftruncate, fd, kPoolSize) == 0)
        rw = sys_mmap(0, kPoolSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd);
    if (rw != MAP_FAILED) {
        std::memcpy(rw, p.rw, p.used);
        // Over the shared mapping in one step: nothing of the child runs between.
        ok = sys_mmap(p.rx, kPoolSize, PROT_READ | PROT_EXEC, MAP_SHARED | MAP_FIXED, fd) ==
             reinterpret_cast<void*>(p.rx);
        if (ok) {
            ::syscall(SYS_munmap, p.rw, kPoolSize);
            p.rw = static_cast<std::uint8_t*>(rw);
        } else {
            ::syscall(SYS_munmap, rw, kPoolSize);
        }
    }
    ::syscall(SYS_close, fd);
    return ok;
}

void after_fork_child() {
    const int n = pool_count.load(std::memory_order_relaxed);
    for (int i = 0; i < n; ++i) {
        // A pool the child cannot own is never written again here (new pools take the new
        // trampolines); the parent writes only where the child has nothing.
        if (!own_pool(pools[i])) pools[i].used = kPoolSize;
    }
    after_fork_parent();
}

bool install_sigtrap() {
    if (sigtrap_installed.load()) return true;
    static std::atomic<bool> fork_handlers{false};
    if (!fork_handlers.exchange(true)) pthread_atfork(before_fork, after_fork_parent, after_fork_child);
    struct sigaction sa {};
    sa.sa_sigaction = on_sigtrap;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigfillset(&sa.sa_mask);
    struct sigaction before {};
    if (system_sigaction(SIGTRAP, &sa, &before) != 0) return false;
    // A handler the program set before holds the interposed trampoline in the system: keep the
    // program's own, as a later sigaction reports it.
    as_the_program_set_it(SIGTRAP, before);
    program_action(SIGTRAP).set(&before, nullptr);
    sigtrap_installed.store(true);
    return true;
}

void unpatch_all_locked() {
    for (Site& s : used_sites) {
        if (s.state.load() != kLive) continue;
        if (still_patched(s)) rewrite(s, s.original);
        s.state.store(kRestored, std::memory_order_release);
    }
}

}  // namespace

// ---- signals that come during an access ------------------------------------------------------------

// A signal whose handler would run while this thread's fast path holds the bus is kept: its
// siginfo is saved and the signal blocked in the interrupted context, so further instances stay
// queued in the kernel, in order. After the access its handler runs as the kernel would run it
// (the action's mask and the signal itself blocked; the context passed is the fast path's), then
// the signal is unblocked and the queued ones come. Initial-exec TLS: the core is in the
// executable or the preload, loaded at start-up.
constexpr int kMaxPending = 8;  // distinct signals kept within one access
__attribute__((tls_model("initial-exec"))) thread_local bool in_fast_access = false;
__attribute__((tls_model("initial-exec"))) thread_local int pending_count = 0;
__attribute__((tls_model("initial-exec"))) thread_local std::uint64_t pending_mask = 0;  // bit sig-1
__attribute__((tls_model("initial-exec"))) thread_local siginfo_t pending[kMaxPending];

void run_pending() noexcept {
    preserve_program_vectors();  // the program's handlers may use any register
    while (pending_count != 0) {
        siginfo_t info = pending[0];
        --pending_count;
        for (int i = 0; i < pending_count; ++i) pending[i] = pending[i + 1];
        const int sig = info.si_signo;
        const std::uint64_t bit = std::uint64_t{1} << (sig - 1);
        // The record and the deferral's own block go before the handler runs: a handler that
        // leaves by siglongjmp never comes back here, and the next of this signal must find
        // neither (it would be taken for this one, kept and blocked for good).
        pending_mask &= ~bit;
        struct sigaction cur {};
        system_sigaction(sig, nullptr, &cur);
        std::uint64_t action_mask = 0;
        std::memcpy(&action_mask, &cur.sa_mask, sizeof action_mask);
        std::uint64_t old = 0;
        ::syscall(SYS_rt_sigprocmask, SIG_BLOCK, nullptr, &old, sizeof old);
        old &= ~bit;
        // The handler's mask as the kernel sets it: the action's mask and, unless SA_NODEFER,
        // the signal itself. The context a siglongjmp goes to has its own saved mask; a jump
        // without one keeps this one, as after a handler the kernel ran.
        std::uint64_t during = old | action_mask | ((cur.sa_flags & SA_NODEFER) != 0 ? 0 : bit);
        ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &during, nullptr, sizeof during);
        ucontext_t uc;
        getcontext(&uc);
        std::memcpy(&uc.uc_sigmask, &old, sizeof old);  // the mask it interrupted, as a signal frame has
        run_program_handler(sig, &info, &uc);
        ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old, nullptr, sizeof old);
    }
    const std::uint64_t mask = pending_mask;
    pending_mask = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_UNBLOCK, &mask, nullptr, sizeof mask);
}

}  // namespace sorvel_sim

namespace {
// What the trap serves: the model's registers and the documented words it lacks (core/bus.cpp).
bool served(const sorvel_sim::Device& d, std::uint32_t word) noexcept {
    return d.has_register(word) || d.documented_word(word) != nullptr;
}
}  // namespace

extern "C" __attribute__((visibility("hidden"), no_sanitize("address", "thread"))) void
sorvel_sim_fast_access(const sorvel_sim::AccessOp* op, std::uint8_t* frame, std::uint8_t* vectors) noexcept {
    using namespace sorvel_sim;
    auto value = [frame](int r) -> std::uint64_t {
        if (r == 4) return reinterpret_cast<std::uint64_t>(frame + kProgramRspOffset);
        std::uint64_t v;
        std::memcpy(&v, frame + kFrameOffset[r], 8);
        return v;
    };
    std::uint64_t ea = op->disp;
    if (op->base >= 0) ea += value(op->base);
    if (op->index >= 0) ea += value(op->index) * op->scale;
    Block block{};
    std::uintptr_t base = 0;
    SocState& state = bus();
    // Anything the trap would not serve as a register access runs as the instruction itself: the
    // same memory access, the same fault and refusal.
    if ((ea & 3) != 0 || !registry.find_mapping(static_cast<std::uintptr_t>(ea), block, base) ||
        !served(*state.active[static_cast<std::size_t>(block)].load(),
                static_cast<std::uint32_t>((ea - base) / 4))) {
        std::memcpy(frame + kReturnOffset, &op->native, 8);
        return;
    }
    const auto word = static_cast<std::uint32_t>((ea - base) / 4);
    const int saved_errno = errno;
    const VectorScope program_vectors(vectors);  // restores them last, if they had to be saved
    auto access = [&] {
        SignalScope in_the_trap;  // as in the trap handler: models defer what is not signal-safe
        if (op->is_store) {
            state.write(block, word, op->reg >= 0 ? static_cast<std::uint32_t>(value(op->reg)) : op->imm);
        } else {
            const std::uint64_t v = state.read(block, word);  // zero-extended, as a 32-bit mov does
            std::memcpy(frame + kFrameOffset[op->reg], &v, 8);
        }
    };
    // The program's handlers keep what comes meanwhile (defer_signal_in_fast_access), as the
    // trap handler's mask holds it.
    in_fast_access = true;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    access();
    std::atomic_signal_fence(std::memory_order_seq_cst);
    in_fast_access = false;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (pending_count != 0) run_pending();
    errno = saved_errno;
}

namespace sorvel_sim {

// ---- the interface ---------------------------------------------------------------------------------

bool patching_default() noexcept {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's runtime owns the address space layout and the program's signals (it
    // defers asynchronous ones): under it every access stays on the trap.
    return false;
#endif
    int d = default_mode.load();
    if (d < 0) {
        const char* env = std::getenv("SORVEL_SIM_NO_PATCH");
        d = env != nullptr && *env != '\0' && std::strcmp(env, "0") != 0 ? 0 : 1;
        default_mode.store(d);
    }
    return d == 1;
}

void set_patching_default(bool on) noexcept { default_mode.store(on ? 1 : 0); }

bool patching_enabled() noexcept {
    int e = enabled.load(std::memory_order_relaxed);
    if (e < 0) {
        e = patching_default() ? 1 : 0;
        enabled.store(e);
    }
    return e == 1;
}

void set_patching_enabled(bool on) noexcept {
#if defined(__SANITIZE_THREAD__)
    on = false;
#endif
    enabled.store(on ? 1 : 0);
    if (on) {
        if (trap_installed()) {
            setup();
            install_sigtrap();
        }
        return;
    }
    SignalsBlocked blocked;
    PatchLockScope held;
    unpatch_all_locked();
    for (auto& r : refused) r.store(0, std::memory_order_relaxed);
}

void prepare_patching() noexcept {
    if (!patching_enabled()) return;
    if (setup()) install_sigtrap();
}

/// Where a thread that has just been served at `rip` goes on inside the trampoline of the live
/// patch that covers `rip`, 0 if none does. Under patch_lock.
std::uint64_t continuation_locked(std::uint64_t rip) {
    for (Site& s : used_sites) {
        if (s.state.load() != kLive || rip < s.rip || rip >= s.rip + static_cast<std::uint64_t>(s.n))
            continue;
        if (!still_patched(s)) {
            s.state.store(kFree);  // the code there was replaced: a stale record
            continue;
        }
        for (int k = 0; k < s.nops; ++k) {
            if (s.op_orig[k] == rip) return k + 1 < s.nops ? s.op_tramp[k + 1] : s.chain_end;
        }
    }
    return 0;
}

std::uint64_t patch_site(std::uint64_t rip) noexcept {
    if (in_trampoline(rip)) return 0;
    if (pool_count.load(std::memory_order_relaxed) == 0 && !patching_enabled()) return 0;
    PatchLockScope held;  // in the trap handler: every signal is blocked
    // A thread may fault at an instruction just before its bytes became a patch: it goes on in
    // the trampoline, never at the next instruction's address, which may be inside the jump.
    std::uint64_t resume = continuation_locked(rip);
    std::atomic<std::uint64_t>& slot = refused[refused_slot(rip)];
    if (resume == 0 && patching_enabled() && slot.load(std::memory_order_relaxed) != rip && setup() &&
        sigtrap_installed.load()) {
        // The record is live before the bytes are written (redirects need it); a failed write
        // leaves it restored.
        Site* s = patch_locked(rip);
        const bool done = s != nullptr && rewrite(*s, s->patch);
        if (s != nullptr && !done) s->state.store(kRestored);
        if (done)
            resume = s->nops > 1 ? s->op_tramp[1] : s->chain_end;
        else
            slot.store(rip, std::memory_order_relaxed);
    }
    return resume;
}

bool with_original_code(std::uint64_t rip, bool (*fn)(const std::uint8_t* code, std::size_t avail, void* arg),
                        void* arg) noexcept {
    PatchLockScope held;
    const Site* site = nullptr;
    for (const Site& s : used_sites) {
        if (s.state.load() != kLive || rip < s.rip || rip >= s.rip + static_cast<std::uint64_t>(s.n))
            continue;
        if (!still_patched(s)) continue;  // the code there was replaced: that code is what ran
        for (int k = 0; k < s.nops; ++k) {
            if (s.op_orig[k] == rip) site = &s;
        }
        if (site != nullptr) break;
    }
    const std::size_t at = site != nullptr ? static_cast<std::size_t>(rip - site->rip) : 0;
    return site != nullptr ? fn(site->original + at, static_cast<std::size_t>(site->n) - at, arg)
                           : fn(nullptr, 0, arg);
}

bool in_trampoline(std::uint64_t rip) noexcept {
    const int n = pool_count.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) {
        if (rip >= pools[i].rx && rip < pools[i].rx + kPoolSize) return true;
    }
    return false;
}

std::uint64_t patch_origin(std::uint64_t rip) noexcept {
    if (!in_trampoline(rip)) return rip;
    for (const Site& s : used_sites) {
        if (s.state.load(std::memory_order_acquire) == kFree || rip < s.tramp_lo || rip >= s.tramp_hi)
            continue;
        for (int k = s.nops - 1; k >= 0; --k) {
            if (s.op_native[k] != 0 && rip >= s.op_native[k] && rip < s.op_native_end[k]) return s.op_orig[k];
        }
        for (int k = s.nops - 1; k >= 0; --k) {
            if (rip >= s.op_tramp[k]) return s.op_orig[k];
        }
    }
    return rip;
}

void drop_patches(std::uintptr_t addr, std::size_t len) noexcept {
    if (pool_count.load() == 0) return;
    SignalsBlocked blocked;
    PatchLockScope held;
    for (Site& s : used_sites) {
        if (s.state.load() != kFree && s.rip + static_cast<std::uint64_t>(s.n) > addr && s.rip < addr + len)
            s.state.store(kFree);
    }
    for (auto& r : refused) {
        const std::uint64_t v = r.load(std::memory_order_relaxed);
        if (v >= addr && v < addr + len) r.store(0, std::memory_order_relaxed);
    }
}

bool set_program_trap_action(const struct sigaction* act, struct sigaction* old) noexcept {
    if (!sigtrap_installed.load()) return false;
    program_action(SIGTRAP).set(act, old);
    return true;
}

bool defer_signal_in_fast_access(int sig, const siginfo_t* si, void* ctx) noexcept {
    if (!in_fast_access || si == nullptr || ctx == nullptr || sig < 1 || sig > 64) return false;
    const std::uint64_t bit = std::uint64_t{1} << (sig - 1);
    if ((pending_mask & bit) == 0) {
        if (pending_count == kMaxPending) return false;  // too many at once: run it now
        std::memcpy(&pending[pending_count++], si, sizeof *si);
        pending_mask |= bit;
    }
    sigaddset(&static_cast<ucontext_t*>(ctx)->uc_sigmask, sig);  // blocked until the access is done
    return true;
}

int patched_sites() noexcept {
    int n = 0;
    for (const Site& s : used_sites) n += s.state.load() == kLive ? 1 : 0;
    return n;
}

}  // namespace sorvel_sim
