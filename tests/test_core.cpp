// SPDX-License-Identifier: MIT
// Access core: the debug flag and trace, the access primitives on ordinary memory, debug-mode
// init and close, malloc_aligned, and what an access does before sorvel_init().
//
// Needs no simulator and never opens /dev/mem: sorvel_init() is only called in debug mode here
// (the real mapping path is tested through a seam in test_mapping.cpp).

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <ostream>
#include <string>
#include <vector>

#include "sorvel.h"
#include "support/capture.hpp"
#include "support/hex.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(CORE_SANITIZED)
// AddressSanitizer turns a bad access into its own report and exit, so the process need not end by
// SIGSEGV. This macro makes EXPECT_FAULT further down accept any kind of death. CORE_SANITIZED
// selects the same branch where the compiler's own macro is absent.
#define CORE_ANY_DEATH 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test sits in a nested #if because a preprocessor without __has_feature could not
// parse the call if it shared one condition with the defined() check.
#define CORE_ANY_DEATH 1
#endif
#endif

// malloc_aligned(SIZE_MAX) must come back as NULL, also under AddressSanitizer.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

using sorvel_test::StdoutCapture;

// Goes through uintptr_t so that the 32-bit number has pointer width before the cast. The result
// is a number to print, not memory to use: the trace cases pass it to the primitives while debug
// mode is on.
volatile uint32_t* at(uint32_t addr) { return reinterpret_cast<volatile uint32_t*>(uintptr_t{addr}); }

// An address printed the way the trace prints it: the pointer's value as a 32-bit number.
using sorvel_test::hex;
// Keeps the low 32 bits of the pointer, so on a 64-bit host a stack address 0x7FFC12345678 is
// shown as 12345678. The inner call needs the using declaration above to find the uint32_t
// overload.
std::string hex(const volatile void* p) { return hex(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p))); }

// The debug flag is state inside the library that outlives a test, so the fixture switches it off
// again. A later test that expects real memory accesses would otherwise get traces and zeros.
class DebugOn : public ::testing::Test {
  protected:
    void SetUp() override { sorvel_set_debug(1); }
    void TearDown() override { sorvel_set_debug(0); }
};

// ---- trace formats --------------------------------------------------------------------------

enum class Op { Read, ReadNb, Write, WriteNb, SetBits };

// One call and the complete stdout text it must produce, newlines included. The value is ignored
// for the two reads, and the mask counts for SetBits alone.
struct TraceCase {
    Op op;
    uint32_t addr;
    uint32_t value;
    uint32_t mask;
    const char* expected;
};

const char* op_name(Op op) {
    // Indexed by the enumerator's number, so the order must match Op. A new enumerator needs its
    // name at the same position, or the lookup gives a wrong name or runs past the array.
    static const char* const names[] = {"read", "read_nb", "write", "write_nb", "set_bits"};
    return names[static_cast<int>(op)];
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TraceCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const TraceCase& c, std::ostream* os) {
    *os << op_name(c.op) << " " << hex(c.addr) << " value " << hex(c.value) << " mask " << hex(c.mask);
}

// Takes WithParamInterface rather than TestWithParam because DebugOn already derives from Test,
// and a second Test base would make the fixture ambiguous.
class TraceFormat : public DebugOn, public ::testing::WithParamInterface<TraceCase> {};

TEST_P(TraceFormat, PrintsItsLinesByteForByte) {
    const TraceCase& c = GetParam();
    // Starts non-zero so that the check for 0 after the switch can pass only if the read really
    // returned 0.
    uint32_t got = 0xFFFFFFFFu;
    StdoutCapture out;
    switch (c.op) {
        case Op::Read:
            got = sorvel_peri_read(at(c.addr));
            break;
        case Op::ReadNb:
            got = sorvel_peri_read_nb(at(c.addr));
            break;
        case Op::Write:
            sorvel_peri_write(at(c.addr), c.value);
            break;
        case Op::WriteNb:
            sorvel_peri_write_nb(at(c.addr), c.value);
            break;
        case Op::SetBits:
            sorvel_peri_set_bits(at(c.addr), c.value, c.mask);
            break;
    }
    // Compares the whole output, so an extra line, a missing newline or a changed space fails as
    // well as a wrong number.
    EXPECT_EQ(out.take(), c.expected);
    if (c.op == Op::Read || c.op == Op::ReadNb) {
        EXPECT_EQ(got, 0u) << "every read gives 0 in debug mode";
    }
}

// Address 0 shows the padding to eight digits, and 0x80000000 shows that the top bit prints as
// unsigned. In the set_bits case with mask 0x0000FF00, the read counts as 0 and 0xABCDEF01 &
// 0x0000FF00 gives the 0000EF00 of the write line.
INSTANTIATE_TEST_SUITE_P(
    Lines, TraceFormat,
    ::testing::Values(
        TraceCase{Op::Read, 0x20200034u, 0, 0, "sorvel_peri_read  paddr 20200034\n"},
        TraceCase{Op::Read, 0u, 0, 0, "sorvel_peri_read  paddr 00000000\n"},
        TraceCase{Op::Read, 0x80000000u, 0, 0, "sorvel_peri_read  paddr 80000000\n"},
        TraceCase{Op::ReadNb, 0x20003004u, 0, 0, "sorvel_peri_read_nb  paddr 20003004\n"},
        TraceCase{Op::ReadNb, 0u, 0, 0, "sorvel_peri_read_nb  paddr 00000000\n"},
        TraceCase{Op::ReadNb, 0x80000000u, 0, 0, "sorvel_peri_read_nb  paddr 80000000\n"},
        TraceCase{Op::Write, 0x2020001Cu, 0x00020000u, 0,
                  "sorvel_peri_write paddr 2020001C, value 00020000\n"},
        TraceCase{Op::Write, 0u, 0u, 0, "sorvel_peri_write paddr 00000000, value 00000000\n"},
        TraceCase{Op::Write, 0x80000000u, 0x80000000u, 0,
                  "sorvel_peri_write paddr 80000000, value 80000000\n"},
        TraceCase{Op::Write, 0x2020C010u, 0xABCDEF01u, 0,
                  "sorvel_peri_write paddr 2020C010, value ABCDEF01\n"},
        TraceCase{Op::WriteNb, 0x20204004u, 0x000000A5u, 0,
                  "sorvel_peri_write_nb paddr 20204004, value 000000A5\n"},
        TraceCase{Op::WriteNb, 0u, 0u, 0, "sorvel_peri_write_nb paddr 00000000, value 00000000\n"},
        TraceCase{Op::WriteNb, 0x80000000u, 0x80000000u, 0,
                  "sorvel_peri_write_nb paddr 80000000, value 80000000\n"},
        TraceCase{Op::WriteNb, 0x20804010u, 0xFFFFFFFFu, 0,
                  "sorvel_peri_write_nb paddr 20804010, value FFFFFFFF\n"},
        // set_bits: the read line, then the write line with value & mask (the read gave 0).
        TraceCase{Op::SetBits, 0x20200004u, 0x12345678u, 0u,
                  "sorvel_peri_read  paddr 20200004\nsorvel_peri_write paddr 20200004, value 00000000\n"},
        TraceCase{Op::SetBits, 0x20200004u, 0x12345678u, 0xFFFFFFFFu,
                  "sorvel_peri_read  paddr 20200004\nsorvel_peri_write paddr 20200004, value 12345678\n"},
        TraceCase{Op::SetBits, 0x2020004Cu, 0xABCDEF01u, 0x0000FF00u,
                  "sorvel_peri_read  paddr 2020004C\nsorvel_peri_write paddr 2020004C, value 0000EF00\n"},
        TraceCase{Op::SetBits, 0x80000000u, 0x80000000u, 0x80000000u,
                  "sorvel_peri_read  paddr 80000000\nsorvel_peri_write paddr 80000000, value 80000000\n"},
        TraceCase{Op::SetBits, 0u, 0u, 0xFFFFFFFFu,
                  "sorvel_peri_read  paddr 00000000\nsorvel_peri_write paddr 00000000, value 00000000\n"}),
    // The operation and the operands it takes: unique over the table.
    [](const ::testing::TestParamInfo<TraceCase>& info) {
        const TraceCase& c = info.param;
        // Appended piece by piece: a chain of temporaries trips g++ 12's -O3 restrict warning.
        std::string name = op_name(c.op);
        name.append("_").append(hex(c.addr));
        if (c.op != Op::Read && c.op != Op::ReadNb) name.append("_").append(hex(c.value));
        // The mask has to be part of the name: two SetBits cases share address 20200004 and value
        // 12345678, and GoogleTest rejects duplicate test names.
        if (c.op == Op::SetBits) name.append("_mask_").append(hex(c.mask));
        return name;
    });

// ---- the debug flag ----------------------------------------------------------------------------

// Every non-zero value is "on": the primitives print, reads give 0, and the memory behind the
// address is neither read nor written. 0 turns it off and the next access goes to memory.
class DebugFlag : public ::testing::TestWithParam<uint8_t> {
  protected:
    void TearDown() override { sorvel_set_debug(0); }
};

TEST_P(DebugFlag, NonZeroTracesInsteadOfAccessingZeroTurnsItOff) {
    // A non-zero pattern makes a real load distinguishable from the 0 of debug mode. Being
    // volatile, the variable is loaded afresh for every comparison below instead of being assumed
    // unchanged.
    volatile uint32_t reg = 0xDEADBEEFu;
    const std::string a = hex(&reg);

    sorvel_set_debug(GetParam());
    {
        // The enclosing block ends this capture before the second one is created further down, so
        // the two do not overlap.
        StdoutCapture out;
        EXPECT_EQ(sorvel_peri_read(&reg), 0u);
        EXPECT_EQ(sorvel_peri_read_nb(&reg), 0u);
        sorvel_peri_write(&reg, 1u);
        sorvel_peri_write_nb(&reg, 2u);
        sorvel_peri_set_bits(&reg, 3u, 0xFu);
        // Five calls give six lines, because set_bits traces its read and its write separately.
        // Its written value is 3 & 0xF = 3, on top of a read that counts as 0.
        EXPECT_EQ(out.take(), "sorvel_peri_read  paddr " + a + "\n" +         //
                                  "sorvel_peri_read_nb  paddr " + a + "\n" +  //
                                  "sorvel_peri_write paddr " + a + ", value 00000001\n" +
                                  "sorvel_peri_write_nb paddr " + a + ", value 00000002\n" +
                                  "sorvel_peri_read  paddr " + a + "\n" + "sorvel_peri_write paddr " + a +
                                  ", value 00000003\n");
    }
    EXPECT_EQ(reg, 0xDEADBEEFu) << "debug mode stores nothing";

    sorvel_set_debug(0);
    StdoutCapture out;
    // With the flag at 0 the same primitives work on the variable again. The original pattern
    // comes back first, then the value just written, and the empty capture at the end shows that
    // tracing stopped too.
    EXPECT_EQ(sorvel_peri_read(&reg), 0xDEADBEEFu);
    sorvel_peri_write_nb(&reg, 0x80000001u);
    EXPECT_EQ(sorvel_peri_read_nb(&reg), 0x80000001u);
    EXPECT_EQ(out.take(), "");
}

// The value 2 has its lowest bit clear, so a library that tested just that bit would fail here.
// 255 is the largest value the parameter type holds.
INSTANTIATE_TEST_SUITE_P(Values, DebugFlag, ::testing::Values(uint8_t{1}, uint8_t{2}, uint8_t{255}),
                         [](const ::testing::TestParamInfo<uint8_t>& info) {
                             return "flag_" + std::to_string(int{info.param});
                         });

// A page that can be neither read nor written: in debug mode the primitives never touch it.
TEST_F(DebugOn, NoAccessReachesTheAddress) {
    // PROT_NONE makes any load or store on the page raise a fault, so a primitive that touched the
    // address would kill the test rather than return a wrong value.
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    // Word 3 lies 12 bytes into the page. The pointer is formatted further down but not
    // dereferenced by the test itself.
    auto* reg = static_cast<volatile uint32_t*>(page) + 3;
    StdoutCapture out;
    EXPECT_EQ(sorvel_peri_read(reg), 0u);
    EXPECT_EQ(sorvel_peri_read_nb(reg), 0u);
    sorvel_peri_write(reg, 0xFFFFFFFFu);
    sorvel_peri_write_nb(reg, 0xFFFFFFFFu);
    sorvel_peri_set_bits(reg, 0xFFFFFFFFu, 0xFFFFFFFFu);
    const std::string a = hex(reg);
    EXPECT_EQ(out.take(), "sorvel_peri_read  paddr " + a + "\nsorvel_peri_read_nb  paddr " + a +
                              "\nsorvel_peri_write paddr " + a +
                              ", value FFFFFFFF\nsorvel_peri_write_nb paddr " + a +
                              ", value FFFFFFFF\nsorvel_peri_read  paddr " + a +
                              "\nsorvel_peri_write paddr " + a + ", value FFFFFFFF\n");
    munmap(page, 4096);
}

// ---- the primitives on memory (debug off) ------------------------------------------------------

// The header's version, the library's and the build's agree: one of them left behind in a release
// would give programs a wrong answer.
TEST(Version, HeaderLibraryAndBuildAgree) {
    EXPECT_STREQ(sorvel_version(), SORVEL_VERSION);
    EXPECT_STREQ(SORVEL_VERSION, SORVEL_PROJECT_VERSION);
    // Rebuilds the string from the three numeric macros, as 1, 2 and 3 would give "1.2.3", so a
    // number changed without the string, or the reverse, is caught.
    const std::string composed = std::to_string(SORVEL_VERSION_MAJOR) + "." +
                                 std::to_string(SORVEL_VERSION_MINOR) + "." +
                                 std::to_string(SORVEL_VERSION_PATCH);
    EXPECT_EQ(composed, SORVEL_VERSION);
}

// Patterns with the top bit set, all ones and zero go through both the plain and the _nb variants,
// so sign extension or a lost bit would show. The flag is cleared first so that the test does not
// depend on what ran before it.
TEST(Primitives, ReadsReturnTheStoredValueAndWritesStoreIt) {
    sorvel_set_debug(0);
    volatile uint32_t reg = 0x80000000u;
    StdoutCapture out;
    EXPECT_EQ(sorvel_peri_read(&reg), 0x80000000u);
    EXPECT_EQ(sorvel_peri_read_nb(&reg), 0x80000000u);
    EXPECT_EQ(reg, 0x80000000u) << "a read leaves the word alone";
    sorvel_peri_write(&reg, 0x12345678u);
    EXPECT_EQ(reg, 0x12345678u);
    sorvel_peri_write_nb(&reg, 0u);
    EXPECT_EQ(reg, 0u);
    sorvel_peri_write(&reg, 0xFFFFFFFFu);
    EXPECT_EQ(sorvel_peri_read(&reg), 0xFFFFFFFFu);
    EXPECT_EQ(out.take(), "") << "no trace with the flag off";
}

TEST(Primitives, WritesTouchOnlyTheirWord) {
    sorvel_set_debug(0);
    volatile uint32_t regs[3] = {0x11111111u, 0x22222222u, 0x33333333u};
    sorvel_peri_write(&regs[1], 0xA5A5A5A5u);
    sorvel_peri_write_nb(&regs[1], 0x5A5A5A5Au);
    // Follows the write of 0x5A5A5A5A: the upper 24 bits stay and the low byte becomes FF, giving
    // 0x5A5A5AFF. The words on either side would reveal a wrong offset or an access wider than 32
    // bits.
    sorvel_peri_set_bits(&regs[1], 0xFFFFFFFFu, 0x000000FFu);
    EXPECT_EQ(regs[0], 0x11111111u);
    EXPECT_EQ(regs[1], 0x5A5A5AFFu);
    EXPECT_EQ(regs[2], 0x33333333u);
}

// In the third case below, old & ~mask is 0xFFFF0000 & 0xFF0000FF = 0xFF000000 and value & mask is
// 0x0000FF00, so the register must end as 0xFF00FF00.
struct SetBitsCase {
    uint32_t old;
    uint32_t value;
    uint32_t mask;
    uint32_t expected;  // (old & ~mask) | (value & mask)
};

void PrintTo(const SetBitsCase& c, std::ostream* os) {
    *os << "old " << hex(c.old) << " value " << hex(c.value) << " mask " << hex(c.mask);
}

class SetBits : public ::testing::TestWithParam<SetBitsCase> {};

TEST_P(SetBits, ChangesOnlyTheMaskedBits) {
    sorvel_set_debug(0);
    const SetBitsCase& c = GetParam();
    volatile uint32_t reg = c.old;
    sorvel_peri_set_bits(&reg, c.value, c.mask);
    EXPECT_EQ(reg, c.expected);
}

// The two single-bit-edge cases set and clear bit 31, where a signed shift or mask would go wrong.
// The last one replaces a three-bit field at bits 23-21, changing 7 to 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetBits,
    ::testing::Values(SetBitsCase{0xDEADBEEFu, 0x12345678u, 0u, 0xDEADBEEFu},  // writes back the read
                      SetBitsCase{0xDEADBEEFu, 0x12345678u, 0xFFFFFFFFu, 0x12345678u},  // stores value
                      SetBitsCase{0xFFFF0000u, 0x0000FFFFu, 0x00FFFF00u, 0xFF00FF00u},
                      SetBitsCase{0u, 0xFFFFFFFFu, 0x80000001u, 0x80000001u},
                      SetBitsCase{0xFFFFFFFFu, 0u, 0x80000000u, 0x7FFFFFFFu},
                      SetBitsCase{0x00000007u << 21, 1u << 21, 0x00000007u << 21, 1u << 21}),
    [](const ::testing::TestParamInfo<SetBitsCase>& info) {
        const SetBitsCase& c = info.param;
        return "old_" + hex(c.old) + "_value_" + hex(c.value) + "_mask_" + hex(c.mask);
    });

// ---- what each primitive really does to memory: observed through page protection -------------

// A page the test can make read-only or inaccessible; the register is one word inside it.
class ProtectedPage : public ::testing::Test {
  protected:
    // The word gets its pattern while the page is still writable; each test lowers the protection
    // afterwards. A failed mmap is a fatal failure here, which keeps GoogleTest from running the
    // test body.
    void SetUp() override {
        sorvel_set_debug(0);
        page_ = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(page_, MAP_FAILED);
        reg_ = static_cast<volatile uint32_t*>(page_) + 5;
        *reg_ = 0xCAFEF00Du;
    }
    void TearDown() override { munmap(page_, 4096); }
    // Protection applies to whole pages, so the full 4096 bytes change together. The helper
    // returns void because the ASSERT macros need that.
    void protect(int prot) { ASSERT_EQ(mprotect(page_, 4096, prot), 0); }

    void* page_ = nullptr;
    volatile uint32_t* reg_ = nullptr;
};

#ifdef CORE_ANY_DEATH
// EXPECT_DEATH accepts any abnormal end of the child process, and the empty pattern matches
// whatever it printed.
#define EXPECT_FAULT(stmt) EXPECT_DEATH(stmt, "")
#else
// Demands SIGSEGV itself, so an abort or a plain exit does not count as a fault. The statement
// runs in a child process, which leaves the parent's page and flag intact and lets the test go on.
#define EXPECT_FAULT(stmt) EXPECT_EXIT(stmt, ::testing::KilledBySignal(SIGSEGV), "")
#endif

// With mask 0 the stored value equals the old one, so memory contents cannot show whether a store
// took place. On a read-only page the load succeeds and the store faults, which makes it visible.
TEST_F(ProtectedPage, SetBitsWithMaskZeroStillStores) {
    protect(PROT_READ);
    EXPECT_FAULT(sorvel_peri_set_bits(reg_, 0xFFFFFFFFu, 0u));
    EXPECT_EQ(*reg_, 0xCAFEF00Du);
}

TEST_F(ProtectedPage, SetBitsWithAllOnesMaskStillLoads) {
    protect(PROT_NONE);
    EXPECT_FAULT(sorvel_peri_set_bits(reg_, 0x12345678u, 0xFFFFFFFFu));
}

// Success on a read-only page shows that the reads store nothing. The faults after PROT_NONE show
// that both variants really reach memory.
TEST_F(ProtectedPage, ReadsOnlyLoad) {
    protect(PROT_READ);
    EXPECT_EQ(sorvel_peri_read(reg_), 0xCAFEF00Du);
    EXPECT_EQ(sorvel_peri_read_nb(reg_), 0xCAFEF00Du);
    protect(PROT_NONE);
    EXPECT_FAULT(sorvel_peri_read(reg_));
    EXPECT_FAULT(sorvel_peri_read_nb(reg_));
}

TEST_F(ProtectedPage, WritesStore) {
    protect(PROT_READ);
    EXPECT_FAULT(sorvel_peri_write(reg_, 1u));
    EXPECT_FAULT(sorvel_peri_write_nb(reg_, 1u));
}

// ---- debug-mode init and close ------------------------------------------------------------------

struct Pointer {
    const char* name;
    // Points at the library's variable, not at its current value, so the table can be built once
    // and still show what init and close change later.
    volatile uint32_t** pointer;
    uint32_t physical;
};

const Pointer kPointers[8] = {
    {"gpio", &sorvel_gpio, 0x20200000u}, {"pwm", &sorvel_pwm, 0x2020C000u},
    {"clk", &sorvel_clk, 0x20101000u},   {"pads", &sorvel_pads, 0x20100000u},
    {"spi0", &sorvel_spi0, 0x20204000u}, {"bsc0", &sorvel_bsc0, 0x20205000u},
    {"bsc1", &sorvel_bsc1, 0x20804000u}, {"st", &sorvel_st, 0x20003000u},
};

// Takes a snapshot in table order, which is also the order of physical() and the length of
// unmapped(), so whole vectors can be compared in one step.
std::vector<uintptr_t> pointers() {
    std::vector<uintptr_t> v;
    for (const Pointer& p : kPointers) {
        v.push_back(reinterpret_cast<uintptr_t>(*p.pointer));
    }
    return v;
}

std::vector<uintptr_t> physical() {
    std::vector<uintptr_t> v;
    for (const Pointer& p : kPointers) {
        v.push_back(p.physical);
    }
    return v;
}

std::vector<uintptr_t> unmapped() {
    // The count has to match the size of kPointers; with another length the comparisons with
    // pointers() would fail whatever the pointers hold.
    return std::vector<uintptr_t>(8, reinterpret_cast<uintptr_t>(MAP_FAILED));
}

// Relies on no earlier test in the process leaving the pointers set. That is why the tests below
// that call sorvel_init() finish with a close while the flag is off.
TEST(DebugInit, PointersStartAtMapFailed) { EXPECT_EQ(pointers(), unmapped()); }

TEST(DebugInit, SetsThePhysicalAddressesAndCloseKeepsThem) {
    sorvel_set_debug(1);
    StdoutCapture out;
    sorvel_test::StderrCapture err;
    EXPECT_EQ(sorvel_init(), 1);
    // In debug mode nothing is mapped, and each pointer holds the block's physical address as a
    // plain number. This is what lets the trace show bus addresses.
    EXPECT_EQ(pointers(), physical());
    EXPECT_EQ(sorvel_close(), 1);
    EXPECT_EQ(pointers(), physical()) << "a debug-mode close leaves the pointers";
    EXPECT_EQ(out.take() + err.take(), "") << "init and close print nothing themselves";

    // Switched off since the init: the close resets the pointers (nothing is mapped).
    sorvel_set_debug(0);
    EXPECT_EQ(sorvel_close(), 1);
    EXPECT_EQ(pointers(), unmapped());
}

TEST(DebugInit, TraceShowsPhysicalRegisterAddresses) {
    sorvel_set_debug(2);
    ASSERT_EQ(sorvel_init(), 1);
    StdoutCapture out;
    // Pin 17 is bit 17, or 0x00020000, of the word at byte offset 0x1C from the GPIO base
    // 0x20200000. On the next line, adding 1 to the timer pointer moves by one 32-bit word, to
    // 20003004.
    sorvel_gpio_set(17);
    sorvel_peri_write_nb(sorvel_st + 1, 0x80000000u);
    EXPECT_EQ(out.take(),
              "sorvel_peri_write paddr 2020001C, value 00020000\n"
              "sorvel_peri_write_nb paddr 20003004, value 80000000\n");
    // This close still runs in debug mode and leaves the pointers alone. The second one, after the
    // flag is off, resets them to MAP_FAILED, which BeforeInit asserts.
    sorvel_close();
    sorvel_set_debug(0);
    sorvel_close();
}

// ---- malloc_aligned -----------------------------------------------------------------------------

class MallocAligned : public ::testing::TestWithParam<size_t> {};

TEST_P(MallocAligned, Aligns4096AndClearsErrno) {
    // Primed with an error so that the later check proves malloc_aligned itself sets errno to 0; a
    // successful allocation does not do that by habit.
    errno = EINVAL;
    void* p = malloc_aligned(GetParam());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, uintptr_t{0})
        << std::hex << reinterpret_cast<uintptr_t>(p);
    // Writing the full size lets AddressSanitizer report a block that is shorter than requested.
    // The block is then released with plain free.
    std::memset(p, 0xA5, GetParam());  // all of it is usable
    std::free(p);
}

// 4096 and 4097 lie on either side of a page boundary, and 1 and 100 are far smaller than the
// alignment they must still get.
INSTANTIATE_TEST_SUITE_P(Sizes, MallocAligned,
                         ::testing::Values(size_t{1}, size_t{100}, size_t{4096}, size_t{4097},
                                           size_t{1} << 20),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return "size_" + std::to_string(info.param);
                         });

// The pointer itself is left open: null and a page-aligned block both give remainder 0, and free
// accepts either. Just errno is fixed.
TEST(MallocAlignedZero, ErrnoZero) {
    errno = EINVAL;
    void* p = malloc_aligned(0);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, uintptr_t{0});
    std::free(p);
}

TEST(MallocAlignedFailure, NullAndErrnoSet) {
    // SIZE_MAX would wrap if the alignment were added to it (SIZE_MAX + 4096 becomes 4095), while
    // SIZE_MAX - 8192 has room for that sum and is simply too large. Both must end in null and
    // ENOMEM.
    for (const size_t size : {SIZE_MAX, SIZE_MAX - 8192}) {
        errno = 0;
        void* p = malloc_aligned(size);
        EXPECT_EQ(p, nullptr) << size;
        EXPECT_EQ(errno, ENOMEM) << size;
        std::free(p);
    }
}

// ---- device operations before sorvel_init --------------------------------------------------------

// The pointers hold MAP_FAILED: the register address wraps into the first page, which is never
// mapped, and the access faults. (Under the sanitizers the process may die of a report instead.)
struct EarlyOp {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*fn)();
};

void PrintTo(const EarlyOp& c, std::ostream* os) { *os << c.name; }

class BeforeInit : public ::testing::TestWithParam<EarlyOp> {};

TEST_P(BeforeInit, DeviceOperationDies) {
    sorvel_set_debug(0);
    // Checks the precondition that the death below depends on: with a pointer left over from
    // another test, the operation would act on some other address.
    ASSERT_EQ(pointers(), unmapped());
    EXPECT_FAULT(GetParam().fn());
}

INSTANTIATE_TEST_SUITE_P(
    Ops, BeforeInit,
    ::testing::Values(EarlyOp{"gpio_set", [] { sorvel_gpio_set(17); }},
                      EarlyOp{"gpio_lev", [] { (void)sorvel_gpio_lev(4); }},
                      EarlyOp{"gpio_fsel", [] { sorvel_gpio_fsel(18, SORVEL_GPIO_FSEL_ALT5); }}),
    [](const ::testing::TestParamInfo<EarlyOp>& info) { return std::string(info.param.name); });

// ---- operations on a block that is not mapped ---------------------------------------------------

// Every block but GPIO is checked at its entry points: with its pointer at MAP_FAILED (before any
// init, and after sorvel_init_gpio()) an operation makes no access and reports failure where it
// can. Each case runs in a child, so that an access through MAP_FAILED shows as a failed case
// (the child dies) instead of ending the suite.
struct UnmappedOp {
    const char* name;
    int (*fn)();  // the call's result, or 0 for those without one
    int failure;  // the result that reports the block missing
};

void PrintTo(const UnmappedOp& c, std::ostream* os) { *os << c.name; }

char g_buf[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};

int buf_unchanged() { return std::memcmp(g_buf, "abcdefgh", 8) == 0 ? 0 : 99; }

const UnmappedOp kUnmappedOps[] = {
    {"spi_begin", [] { return sorvel_spi_begin(); }, 0},
    {"spi_transfer", [] { return int{sorvel_spi_transfer(0x5A)}; }, 0},
    {"spi_transfernb",
     [] {
         sorvel_spi_transfernb(g_buf, g_buf, 8);
         return buf_unchanged();
     },
     0},
    {"spi_transfern",
     [] {
         sorvel_spi_transfern(g_buf, 8);
         return buf_unchanged();
     },
     0},
    {"spi_writenb",
     [] {
         sorvel_spi_writenb(g_buf, 8);
         return 0;
     },
     0},
    {"spi_setters",
     [] {
         sorvel_spi_setClockDivider(256);
         sorvel_spi_setDataMode(3);
         sorvel_spi_chipSelect(1);
         sorvel_spi_setChipSelectPolarity(0, 1);
         (void)sorvel_spi_set_speed_hz(1000000);
         sorvel_spi_end();
         return 0;
     },
     0},
    {"i2c_begin", [] { return sorvel_i2c_begin(); }, 0},
    {"i2c_write", [] { return int{sorvel_i2c_write(g_buf, 2)}; }, SORVEL_I2C_REASON_ERROR_DATA},
    {"i2c_read", [] { return int{sorvel_i2c_read(g_buf, 8)} + buf_unchanged(); },
     SORVEL_I2C_REASON_ERROR_DATA},
    {"i2c_read_register_rs",
     [] { return int{sorvel_i2c_read_register_rs(g_buf, g_buf + 1, 4)} + buf_unchanged(); },
     SORVEL_I2C_REASON_ERROR_DATA},
    {"i2c_write_read_rs",
     [] { return int{sorvel_i2c_write_read_rs(g_buf, 1, g_buf + 1, 4)} + buf_unchanged(); },
     SORVEL_I2C_REASON_ERROR_DATA},
    {"i2c_setters",
     [] {
         sorvel_i2c_setSlaveAddress(0x50);
         sorvel_i2c_setClockDivider(2500);
         sorvel_i2c_set_baudrate(100000);
         sorvel_i2c_end();
         return 0;
     },
     0},
    {"gpio_pad", [] { return static_cast<int>(sorvel_gpio_pad(0)); }, 0},
    {"gpio_set_pad",
     [] {
         sorvel_gpio_set_pad(0, SORVEL_PAD_DRIVE_16MA);
         return 0;
     },
     0},
    {"pwm_set_clock",
     [] {
         sorvel_pwm_set_clock(192);
         return 0;
     },
     0},
    {"pwm_channels",
     [] {
         sorvel_pwm_set_mode(0, 1, 1);
         sorvel_pwm_set_range(0, 1024);
         sorvel_pwm_set_data(1, 512);
         return 0;
     },
     0},
};

class UnmappedBlock : public ::testing::TestWithParam<UnmappedOp> {};

TEST_P(UnmappedBlock, NoAccessAndFailureBeforeInit) {
    sorvel_set_debug(0);
    ASSERT_EQ(pointers(), unmapped());
    EXPECT_EXIT(
        {
            sorvel_test::StderrCapture err;
            const int r = GetParam().fn();
            std::_Exit(r == GetParam().failure ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A GPIO-only state: the GPIO block is a page of this process, every other pointer MAP_FAILED.
// The operations on the other blocks leave the GPIO page alone (the begin functions hand no pin
// to SPI0 or BSC1) and print no trace line in debug mode either.
TEST_P(UnmappedBlock, GpioOnlyLeavesTheGpioBlockAlone) {
    for (const uint8_t dbg : {0, 1}) {
        SCOPED_TRACE(int{dbg});
        EXPECT_EXIT(
            {
                void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                std::memset(page, 0x3C, 4096);
                sorvel_gpio = static_cast<volatile uint32_t*>(page);
                sorvel_set_debug(dbg);
                StdoutCapture out;
                sorvel_test::StderrCapture err;
                const int r = GetParam().fn();
                const std::string trace = out.take();
                bool untouched = true;
                for (size_t i = 0; i < 4096; ++i) {
                    untouched = untouched && static_cast<unsigned char*>(page)[i] == 0x3C;
                }
                std::_Exit(r == GetParam().failure && untouched && trace.empty() ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Ops, UnmappedBlock, ::testing::ValuesIn(kUnmappedOps),
                         [](const ::testing::TestParamInfo<UnmappedOp>& info) {
                             return std::string(info.param.name);
                         });

TEST(UnmappedBlockBegin, SaysWhichInitIsMissing) {
    sorvel_set_debug(0);
    sorvel_test::StderrCapture err;
    EXPECT_EQ(sorvel_spi_begin(), 0);
    EXPECT_EQ(sorvel_i2c_begin(), 0);
    EXPECT_EQ(
        err.take(),
        "sorvel_spi_begin: the SPI0 block is not mapped: call sorvel_init() (sorvel_init_gpio() maps GPIO "
        "only)\n"
        "sorvel_i2c_begin: the BSC1 block is not mapped: call sorvel_init() (sorvel_init_gpio() maps GPIO "
        "only)\n");
}

// Without the system timer the timer calls count the host's monotonic clock in microseconds.
TEST(UnmappedTimer, CountsTheHostsMonotonicClock) {
    sorvel_set_debug(0);
    ASSERT_EQ(sorvel_st, reinterpret_cast<volatile uint32_t*>(MAP_FAILED));
    auto micros = [] {
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        return static_cast<uint64_t>(t.tv_sec) * 1000000u + static_cast<uint64_t>(t.tv_nsec) / 1000u;
    };
    const uint64_t before = micros();
    const uint64_t st = sorvel_st_read();
    const uint64_t after = micros();
    EXPECT_LE(before, st);
    EXPECT_LE(st, after);

    const uint64_t start = sorvel_st_read();
    sorvel_delayMicroseconds(600);  // sleeps 400 us, then busy-waits on the host's clock
    EXPECT_GE(sorvel_st_read() - start, 600u);
    const uint64_t offset = sorvel_st_read();
    sorvel_st_delay(offset, 300);
    EXPECT_GE(sorvel_st_read() - offset, 300u);
}

}  // namespace
