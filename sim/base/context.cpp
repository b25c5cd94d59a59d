// SPDX-License-Identifier: MIT
#include "base/context.hpp"

#include <cpuid.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

// The C library's registration of a cleanup that a long jump out of the frame runs (the record
// of the pthread_cleanup_push of C code without exceptions; exported, no longer declared).
extern "C" void _pthread_cleanup_push(_pthread_cleanup_buffer* buffer, void (*routine)(void*),
                                      void* arg) noexcept;  // NOLINT(bugprone-reserved-identifier)
extern "C" void _pthread_cleanup_pop(_pthread_cleanup_buffer* buffer,
                                     int execute) noexcept;  // NOLINT(bugprone-reserved-identifier)

namespace sorvel_sim {
namespace context_detail {

constinit thread_local int signal_depth = 0;
// The fast-path access in progress on this thread (its save area, or null), and whether the
// program's vector state is in it.
constinit thread_local std::uint8_t* vector_area = nullptr;
constinit thread_local bool vector_saved = false;

}  // namespace context_detail

namespace {

using context_detail::vector_area;
using context_detail::vector_saved;

// XSAVE's component mask (x87, SSE, AVX, the mask registers and both zmm parts, as far as the
// kernel enables them: not the AMX tiles, nor PKRU, which nothing here changes), 0 for FXSAVE; and
// the area's size. Decided once; every thread computes the same values.
std::atomic<std::uint64_t> save_mask{0};
std::atomic<std::uint64_t> save_size{0};

constexpr std::uint64_t kUserComponents = 0xE7;  // x87, SSE, AVX, opmask, ZMM_Hi256, Hi16_ZMM
constexpr std::uint64_t kXsaveHeader = 512;      // the legacy region, then the 64-byte header

// Not instrumented: the area lies below the stack pointer of the frames the sanitizers know.
__attribute__((no_sanitize("address", "thread"))) void save_state(std::uint8_t* area) noexcept {
    const std::uint64_t mask = save_mask.load(std::memory_order_relaxed);
    if (mask == 0) {
        asm volatile("fxsave64 (%0)" : : "r"(area) : "memory");
        return;
    }
    // XSAVE writes XSTATE_BV only; XRSTOR checks the rest of the header. Plain stores: a call of
    // the C library's memset could use the very registers being saved.
    volatile std::uint64_t* header = reinterpret_cast<std::uint64_t*>(area + kXsaveHeader);
    for (int i = 0; i < 8; ++i) header[i] = 0;
    asm volatile("xsave64 (%0)"
                 :
                 : "r"(area), "a"(static_cast<std::uint32_t>(mask)),
                   "d"(static_cast<std::uint32_t>(mask >> 32))
                 : "memory");
}

__attribute__((no_sanitize("address", "thread"))) void restore_state(const std::uint8_t* area) noexcept {
    const std::uint64_t mask = save_mask.load(std::memory_order_relaxed);
    if (mask == 0) {
        asm volatile("fxrstor64 (%0)" : : "r"(area) : "memory");
        return;
    }
    asm volatile("xrstor64 (%0)"
                 :
                 : "r"(area), "a"(static_cast<std::uint32_t>(mask)),
                   "d"(static_cast<std::uint32_t>(mask >> 32))
                 : "memory");
}

void end_jumped_scope(void* /*unused*/) { --context_detail::signal_depth; }

}  // namespace

SignalsBlocked::SignalsBlocked() noexcept {
    const unsigned long all = ~0UL;
    ::syscall(SYS_rt_sigprocmask, SIG_BLOCK, &all, &saved_, sizeof saved_);
}
SignalsBlocked::~SignalsBlocked() {
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &saved_, nullptr, sizeof saved_);
}

std::uint64_t vector_save_size() noexcept {
    if (const std::uint64_t n = save_size.load(std::memory_order_acquire); n != 0) return n;
    unsigned a = 0, b = 0, c = 0, d = 0;
    const bool osxsave = __get_cpuid(1, &a, &b, &c, &d) != 0 && (c & (1u << 27)) != 0;
    std::uint64_t mask = 0;
    std::uint64_t size = 512;  // FXSAVE's area
    if (osxsave) {
        unsigned lo = 0, hi = 0;
        asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        mask = ((static_cast<std::uint64_t>(hi) << 32) | lo) & kUserComponents;
        size = kXsaveHeader + 64;
        // The standard format: component i at the offset CPUID leaf 0xD, subleaf i gives.
        for (unsigned i = 2; i < 8; ++i) {
            if ((mask & (std::uint64_t{1} << i)) == 0) continue;
            __cpuid_count(0xD, i, a, b, c, d);
            if (std::uint64_t end = std::uint64_t{b} + a; end > size) size = end;
        }
    }
    save_mask.store(mask, std::memory_order_relaxed);
    save_size.store((size + 63) & ~std::uint64_t{63}, std::memory_order_release);
    return save_size.load(std::memory_order_relaxed);
}

void preserve_program_vectors() noexcept {
    if (vector_area == nullptr || vector_saved) return;
    save_state(vector_area);
    vector_saved = true;
}

void context_detail::restore_program_vectors(const std::uint8_t* area) noexcept { restore_state(area); }

JumpEndsSignalScope::JumpEndsSignalScope() noexcept {
    static_assert(sizeof(Cleanup) == sizeof(_pthread_cleanup_buffer));
    _pthread_cleanup_push(reinterpret_cast<_pthread_cleanup_buffer*>(&cleanup_), end_jumped_scope, nullptr);
}
JumpEndsSignalScope::~JumpEndsSignalScope() {
    _pthread_cleanup_pop(reinterpret_cast<_pthread_cleanup_buffer*>(&cleanup_), 0);
}

}  // namespace sorvel_sim
