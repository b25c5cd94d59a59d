// SPDX-License-Identifier: MIT
// Mapping and release of the eight register blocks, observed through a link-time seam: this binary
// defines open, mmap, munmap and close itself (core/mapping_seam.cpp), and the statically linked
// library calls those. The seam answers /dev/mem with a descriptor of /dev/null and with pages of
// its own memory, and never lets the real device be opened; the library never touches the pages.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "core/mapping_seam.hpp"
#include "sorvel.h"
#include "sorvel_common/cells.hpp"
#include "support/capture.hpp"

namespace {

using core_seam::Call;
using core_seam::Event;

// Ties a block's name in messages and its first-generation physical address to the library's
// global pointer for it. The pointer's address is kept, not its value, so that this constant table
// gives the current value after each init and close.
struct Block {
    const char* name;
    uint32_t base;
    volatile uint32_t** pointer;
};

// In the order sorvel_init() maps them.
const Block kBlocks[8] = {
    {"gpio", 0x20200000u, &sorvel_gpio}, {"pwm", 0x2020C000u, &sorvel_pwm},
    {"clk", 0x20101000u, &sorvel_clk},   {"pads", 0x20100000u, &sorvel_pads},
    {"spi0", 0x20204000u, &sorvel_spi0}, {"bsc0", 0x20205000u, &sorvel_bsc0},
    {"bsc1", 0x20804000u, &sorvel_bsc1}, {"st", 0x20003000u, &sorvel_st},
};
// sorvel_close() releases them in this order (indices into kBlocks): pads last.
const size_t kCloseOrder[8] = {0, 1, 2, 4, 5, 6, 7, 3};

// MAP_FAILED is the pointer value -1, not null, so an unmapped block reads here as a number with
// all bits set. The tests compare against this, never against 0.
const uintptr_t kMapFailed = reinterpret_cast<uintptr_t>(MAP_FAILED);

// Reads the global pointer itself and never the register behind it. As an integer it can be
// compared and printed even when it holds MAP_FAILED or, in debug mode, a physical address that
// must not be dereferenced.
uintptr_t value_of(const Block& b) { return reinterpret_cast<uintptr_t>(*b.pointer); }

// Takes a copy of the eight pointers in kBlocks order, so index 3 is pads here too. A copy taken
// before a close or a second init keeps the old addresses after the library has overwritten its
// pointers.
std::vector<uintptr_t> pointers() {
    std::vector<uintptr_t> v;
    for (const Block& b : kBlocks) {
        v.push_back(value_of(b));
    }
    return v;
}

// The round brackets matter: they build eight equal elements, while braces would build a list of
// the two values 8 and kMapFailed.
std::vector<uintptr_t> all_unmapped() { return std::vector<uintptr_t>(8, kMapFailed); }

// Gives the address of the block each event concerns. For an mmap that is the result, because its
// addr field holds only the hint, which is null; for an munmap it is the address passed in.
// Callers pass lists already filtered to one kind of call.
std::vector<uintptr_t> addrs(const std::vector<Event>& events) {
    std::vector<uintptr_t> v;
    for (const Event& e : events) {
        v.push_back(e.call == Call::Mmap ? e.result : e.addr);
    }
    return v;
}

// Turns the event log into one letter per call, so that a single string comparison checks number,
// kind and order together. A successful full init reads OMMMMMMMMC: one open, eight mmaps, one
// close.
std::string kinds(const std::vector<Event>& events) {
    std::string s;
    for (const Event& e : events) {
        s += e.call == Call::Open ? 'O' : e.call == Call::Mmap ? 'M' : e.call == Call::Munmap ? 'U' : 'C';
    }
    return s;
}

// run() fills this by position, so the order of result, out and err must match its return
// statement.
struct Outcome {
    int result;
    std::string out;
    std::string err;
};

// Calls one library function with both output streams captured. The captures are constructed
// before the call so that nothing it prints escapes, and are read only after it has returned. The
// plain function pointer fits sorvel_init, sorvel_init_gpio and sorvel_close alike.
Outcome run(int (*fn)()) {
    sorvel_test::StdoutCapture out;
    sorvel_test::StderrCapture err;
    const int result = fn();
    return {result, out.take(), err.take()};
}

// The block pointers, the debug flag, the board description and the seam's script and log all
// outlive a single test. This fixture brings them back to a known start, so the tests do not
// depend on the order in which they run.
class Mapping : public ::testing::Test {
  protected:
    void SetUp() override {
        // Debug mode must be off before the close below, because a debug-mode close leaves the
        // pointers as they are and the check at the end of SetUp would then fail.
        sorvel_set_debug(0);
        core_seam::reset();
        sorvel_close();
        // The close may have logged unmaps of its own. This second reset drops them, so that a
        // test which expects an empty log, or counts events from index 0, sees only what it caused
        // itself.
        core_seam::reset();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on top of
        // blocks that are still mapped.
        ASSERT_EQ(pointers(), all_unmapped());
    }
    void TearDown() override {
        // Same order as in SetUp: with debug mode still on, the close would release nothing and
        // the mappings would outlive the test.
        sorvel_set_debug(0);
        sorvel_close();
        core_seam::reset();
    }

    // Checks one open of /dev/mem with the documented flags; returns its descriptor.
    static int expect_open(const Event& e) {
        // These checks are not fatal, so the descriptor is returned even after a mismatch and the
        // caller can go on comparing it with the later mmap and close events.
        EXPECT_EQ(e.call, Call::Open);
        EXPECT_EQ(e.path, "/dev/mem");
        // The flags are compared whole, so an additional flag fails too. sorvel_init_gpio() also
        // passes O_CLOEXEC, which is why its tests compare the flags themselves instead of calling
        // this helper.
        EXPECT_EQ(e.flags, O_RDWR | O_SYNC);
        return e.fd;
    }

    // Checks that `e` maps block `b` on `fd`: null hint, 4096 bytes, read-write, shared.
    static void expect_mmap(const Event& e, const Block& b, int fd) {
        // Callers run this in a loop over the blocks; the trace adds the block's name to a
        // failure, which would otherwise show only numbers.
        SCOPED_TRACE(b.name);
        EXPECT_EQ(e.call, Call::Mmap);
        EXPECT_EQ(e.addr, uintptr_t{0});
        EXPECT_EQ(e.length, size_t{4096});
        EXPECT_EQ(e.prot, PROT_READ | PROT_WRITE);
        EXPECT_EQ(e.flags, MAP_SHARED);
        EXPECT_EQ(e.fd, fd);
        // The table's base is used unchanged, so this helper fits only a first-generation board.
        // For other boards the board check test moves the base first and compares the offset
        // itself.
        EXPECT_EQ(e.offset, uint64_t{b.base});
    }
};

// The seam must be what the library calls: otherwise every other case here is void.
TEST_F(Mapping, SeamReceivesTheLibrarysCalls) {
    // A failing open is enough to prove the point: init gives up after it, so the test needs no
    // mapping and leaves none behind.
    core_seam::reset({.open_errno = ENOENT});
    run(sorvel_init);
    ASSERT_EQ(core_seam::events_of(Call::Open).size(), 1u);
}

TEST_F(Mapping, CloseBeforeInitReleasesNothing) {
    // Closing with nothing mapped counts as success: the result is 1, nothing is printed, and
    // pointers holding MAP_FAILED are skipped rather than passed to munmap.
    const Outcome o = run(sorvel_close);
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.out + o.err, "");
    EXPECT_TRUE(core_seam::events().empty());
    EXPECT_EQ(pointers(), all_unmapped());
}

// ---- success ------------------------------------------------------------------------------

TEST_F(Mapping, InitMapsTheEightBlocksInOrderAndClosesTheDescriptor) {
    const Outcome o = run(sorvel_init);
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.out + o.err, "");

    const std::vector<Event>& ev = core_seam::events();
    // Fatal on purpose: a match proves that there are exactly ten events, so the indices below
    // exist. The open is ev[0], the mmaps are ev[1] to ev[8] and the close is ev[9].
    ASSERT_EQ(kinds(ev), "OMMMMMMMMC");
    const int fd = expect_open(ev[0]);
    ASSERT_GE(fd, 0);
    std::vector<uintptr_t> mapped;
    for (size_t i = 0; i < 8; ++i) {
        // Every mapping must use the descriptor that the open returned, and event 1 + i must
        // belong to block i, which checks the mapping order along with the arguments.
        expect_mmap(ev[1 + i], kBlocks[i], fd);
        mapped.push_back(ev[1 + i].result);
    }
    EXPECT_EQ(ev[9].fd, fd);
    EXPECT_FALSE(core_seam::fd_open(fd)) << "the descriptor is closed before sorvel_init returns";
    // Each global pointer must hold exactly what its own mmap returned; two pointers swapped in
    // the library would show up here although all the calls were right.
    EXPECT_EQ(pointers(), mapped);
}

TEST_F(Mapping, CloseReleasesEveryBlockPadsLast) {
    ASSERT_EQ(run(sorvel_init).result, 1);
    // The addresses must be saved before the close, which overwrites the pointers with MAP_FAILED.
    const std::vector<uintptr_t> mapped = pointers();
    // Empties the log of init's ten events, so that the first release is ev[0]. The library's
    // pointers are not touched by this.
    core_seam::reset();

    const Outcome o = run(sorvel_close);
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.out + o.err, "");
    const std::vector<Event>& ev = core_seam::events();
    ASSERT_EQ(kinds(ev), "UUUUUUUU");
    for (size_t i = 0; i < 8; ++i) {
        // Translates the position in the release order to an index into kBlocks: the fourth
        // release, i = 3, is index 4 (spi0), and the last, i = 7, is index 3 (pads).
        const size_t b = kCloseOrder[i];
        SCOPED_TRACE(kBlocks[b].name);
        EXPECT_EQ(ev[i].addr, mapped[b]);
        EXPECT_EQ(ev[i].length, size_t{4096});
    }
    EXPECT_EQ(pointers(), all_unmapped());
}

TEST_F(Mapping, SecondCloseFindsNothingToRelease) {
    ASSERT_EQ(run(sorvel_init).result, 1);
    ASSERT_EQ(run(sorvel_close).result, 1);
    core_seam::reset();
    EXPECT_EQ(run(sorvel_close).result, 1);
    // The first close set the pointers to MAP_FAILED, which is what tells the second that there is
    // nothing left. Unmapping the old addresses again could hit whatever had been mapped there
    // since.
    EXPECT_TRUE(core_seam::events().empty());
    EXPECT_EQ(pointers(), all_unmapped());
}

TEST_F(Mapping, SecondInitMapsANewSetAndCloseReleasesOnlyThat) {
    ASSERT_EQ(run(sorvel_init).result, 1);
    const std::vector<uintptr_t> first = pointers();
    const Outcome again = run(sorvel_init);
    EXPECT_EQ(again.result, 1);
    EXPECT_EQ(again.err, "");
    const std::vector<Event>& ev = core_seam::events();
    // The log is not reset between the two inits, so it holds twenty events. The second init
    // begins at index 10: its open is ev[10], its mmaps are ev[11] to ev[18] and its close is
    // ev[19].
    ASSERT_EQ(kinds(ev), "OMMMMMMMMCOMMMMMMMMC") << "the second call opens and maps again";
    std::vector<uintptr_t> second;
    for (size_t i = 0; i < 8; ++i) {
        expect_mmap(ev[11 + i], kBlocks[i], ev[10].fd);
        second.push_back(ev[11 + i].result);
        // The two sets must have different addresses, or the check after the close could not tell
        // which of them was released.
        EXPECT_NE(second[i], first[i]);
    }
    EXPECT_EQ(pointers(), second);

    core_seam::reset();
    run(sorvel_close);
    const std::vector<Event> unmaps = core_seam::events_of(Call::Munmap);
    ASSERT_EQ(unmaps.size(), 8u);
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(unmaps[i].addr, second[kCloseOrder[i]]) << kBlocks[kCloseOrder[i]].name;
    }
}

// ---- open fails ---------------------------------------------------------------------------

struct OpenFailure {
    // The errno the seam's open fails with, paired with the complete standard error text, trailing
    // newline included, because the test compares the whole string.
    int error;
    const char* message;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the same
// namespace as the struct. Without it a failing case would be shown as raw bytes.
void PrintTo(const OpenFailure& c, std::ostream* os) { *os << std::strerror(c.error); }

// The error's text as a test name: letters and digits kept, anything else an underscore.
std::string open_failure_name(const ::testing::TestParamInfo<OpenFailure>& info) {
    // GoogleTest accepts only letters, digits and underscores here, and the names in a suite must
    // be unique, so two errors with the same text could not both be listed. "Permission denied"
    // becomes Permission_denied.
    std::string name = std::strerror(info.param.error);
    for (char& ch : name) {
        // The cast is required: std::isalnum is undefined for negative values, which a plain char
        // can hold for bytes above 127.
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return name;
}

class MappingOpenFails : public Mapping, public ::testing::WithParamInterface<OpenFailure> {};

TEST_P(MappingOpenFails, OneMessageNoMappingResultZero) {
    core_seam::reset({.open_errno = GetParam().error});
    const Outcome o = run(sorvel_init);
    EXPECT_EQ(o.result, 0);
    // Equality rather than a search, so a second message or any extra text fails as well.
    EXPECT_EQ(o.err, GetParam().message);
    EXPECT_EQ(o.out, "");
    const std::vector<Event>& ev = core_seam::events();
    ASSERT_EQ(kinds(ev), "O") << "no mmap, no close of a descriptor that was never opened";
    expect_open(ev[0]);
    EXPECT_EQ(pointers(), all_unmapped());
}

// The messages are written out instead of being built with std::strerror, so they pin the exact
// text a user sees, in the C library's English wording.
INSTANTIATE_TEST_SUITE_P(
    Errors, MappingOpenFails,
    ::testing::Values(OpenFailure{EACCES, "sorvel_init: Unable to open /dev/mem: Permission denied\n"},
                      OpenFailure{ENOENT,
                                  "sorvel_init: Unable to open /dev/mem: No such file or directory\n"},
                      OpenFailure{EPERM, "sorvel_init: Unable to open /dev/mem: Operation not permitted\n"}),
    open_failure_name);

// ---- the board check ------------------------------------------------------------------------------

// Before /dev/mem is opened, the revision code and the device tree's soc/ranges decide the board:
// its peripheral base (0x20000000, 0x3F000000 or 0xFE000000), which must agree with the revision's
// processor. Elsewhere those addresses are RAM.

std::vector<uint8_t> cells(std::initializer_list<uint32_t> values) {
    // One value makes one device tree cell of four bytes; the case with a single cell is
    // accordingly reported as 4 bytes.
    return sorvel_common::device_tree_cells(values);
}

// Copies the characters without a terminating zero. A device tree string ends in one, so the cases
// that supply kModel append it by hand; the cpuinfo texts have none.
std::vector<uint8_t> text(const std::string& s) { return {s.begin(), s.end()}; }

// These paths are the keys of a case's file map. The first two set how a range entry is split: the
// root's count gives the number of cells in the physical address, and the soc node's count the
// number in the size.
const char kAddressCells[] = "/sys/firmware/devicetree/base/#address-cells";
const char kSizeCells[] = "/sys/firmware/devicetree/base/soc/#size-cells";
const char kRevision[] = "/proc/device-tree/system/linux,revision";
const char kModel[] = "/proc/device-tree/model";
const char kCpuinfo[] = "/proc/cpuinfo";

using Files = std::map<std::string, std::vector<uint8_t>>;

// Two address cells are what makes kPi4Ranges readable as a Pi 4; the same ranges without this
// file are read with one cell and refused, as the case sixtyFourBitParent shows.
const Files kPi4Tree = {{kAddressCells, cells({2})}, {kRevision, cells({0xC03114})}};
// With two address cells this reads as bus address 0x7E000000, physical address 0x00000000 (high
// word) and 0xFE000000 (low word), then the size. With one address cell the physical address would
// be the second value, 0x00000000.
const std::vector<uint8_t> kPi4Ranges = cells({0x7E000000, 0x00000000, 0xFE000000, 0x01800000});

// Cases are filled by position, so the member order is fixed. A refused board stops after message
// and leaves the rest at their defaults, which the test never compares for it.
struct BoardCase {
    const char* name;
    std::vector<uint8_t> ranges;
    // When this is not 0, reading soc/ranges fails with that error; the cases that set it leave
    // ranges empty.
    int ranges_errno;
    Files files;
    const char* message;  // nullptr: the board is accepted
    // Accepted: what the board query then says.
    uint32_t base = 0;
    sorvel_soc soc = SORVEL_SOC_UNKNOWN;
    const char* model = "";
    uint32_t core_clock = 0;
};

void PrintTo(const BoardCase& c, std::ostream* os) { *os << c.name; }

class MappingBoardCheck : public Mapping, public ::testing::WithParamInterface<BoardCase> {};

TEST_P(MappingBoardCheck, MapsOnlyOnASupportedBoard) {
    const BoardCase& c = GetParam();
    core_seam::reset({.ranges = c.ranges, .ranges_errno = c.ranges_errno, .board_files = c.files});
    const Outcome o = run(sorvel_init);
    EXPECT_EQ(o.out, "");
    sorvel_board_info checked{};
    // Starts as "x" so that the empty string expected for an accepted board proves that the
    // library wrote to it. The size must hold the longest refusal line with its terminator, since
    // the check cuts its text to the room given.
    char reason[300] = "x";
    // Asked after init on the same script, so both verdicts rest on the same files. It must add no
    // event to the log, which is compared as a whole further down.
    const int verdict = sorvel_board_check(&checked, reason, sizeof reason);
    // soc/ranges is read by each of the two checks, unless a refusal comes before it (the revision
    // code, then the cell counts, are read first).
    const bool before_ranges =
        c.message != nullptr && (std::strstr(c.message, "board revision c0") != nullptr ||
                                 std::strstr(c.message, "#address-cells") != nullptr);
    // Two reads, one by init and one by the separate check. The text "board revision c0" matches
    // just the Pi 5 and the unknown processor, both refused on the revision alone; the revisions
    // a02082 and 00000e are refused by comparing them with the base, so there soc/ranges has been
    // read.
    EXPECT_EQ(core_seam::ranges_opens(), before_ranges ? 0 : 2);
    if (c.message == nullptr) {
        EXPECT_EQ(o.result, 1);
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(verdict, 1);
        EXPECT_STREQ(reason, "");
        EXPECT_EQ(kinds(core_seam::events()), "OMMMMMMMMC");
        const std::vector<Event> maps = core_seam::events_of(Call::Mmap);
        for (size_t i = 0; i < maps.size(); ++i) {
            // Keeps each block's distance from the start of the peripherals and moves it to the
            // board's base. On a Pi 4, pwm becomes 0x2020C000 - 0x20000000 + 0xFE000000 =
            // 0xFE20C000; on a first-generation board the address stays the same.
            EXPECT_EQ(maps[i].offset, uint64_t{kBlocks[i].base} - 0x20000000u + c.base) << kBlocks[i].name;
        }
        const sorvel_board_info* b = sorvel_board();
        EXPECT_EQ(b->peri_base, c.base);
        EXPECT_EQ(b->soc, c.soc);
        // The Pi 4 alone differs in pin count and oscillator, so every other SoC shares the second
        // value here and two lines below.
        EXPECT_EQ(b->gpio_count, c.soc == SORVEL_SOC_PI4 ? 58 : 54);
        EXPECT_EQ(sorvel_gpio_count(), b->gpio_count);
        EXPECT_EQ(b->oscillator_hz, c.soc == SORVEL_SOC_PI4 ? 54000000u : 19200000u);
        EXPECT_EQ(sorvel_oscillator_hz(), b->oscillator_hz);
        EXPECT_STREQ(b->model, c.model);
        EXPECT_EQ(b->core_clock_hz, c.core_clock);
        EXPECT_EQ(sorvel_core_clock_hz(), c.core_clock);
        EXPECT_EQ(b->core_clock_source, SORVEL_CLOCK_BOARD_DEFAULT) << "the seam has no mailbox";
        // Compares every byte, padding included, so a field added to the structure later is
        // covered without a change here. Both must therefore be filled in the same way.
        EXPECT_EQ(std::memcmp(&checked, b, sizeof checked), 0) << "the check and the query agree";
        return;
    }
    EXPECT_EQ(o.result, 0);
    // Each refusal ends with the same list of supported addresses, so the cases hold only the part
    // that differs. Init adds its name in front and a newline; sorvel_board_check() gives the bare
    // line.
    const std::string line = std::string(c.message) +
                             "; only boards with peripherals at physical address 0x20000000, 0x3F000000 or "
                             "0xFE000000 are supported";
    EXPECT_EQ(o.err, "sorvel_init: " + line + "\n");
    EXPECT_EQ(verdict, 0);
    EXPECT_EQ(reason, line) << "sorvel_board_check() gives the line sorvel_init() prints";
    // A refusal has to come before /dev/mem is opened, because on an unsupported board the block
    // addresses may be ordinary memory.
    EXPECT_TRUE(core_seam::events().empty()) << "opened or mapped: " << kinds(core_seam::events());
    EXPECT_EQ(pointers(), all_unmapped());
    EXPECT_EQ(sorvel_board()->soc, SORVEL_SOC_PI1)
        << "a refused board leaves the first-generation description";
    EXPECT_EQ(sorvel_board()->peri_base, 0x20000000u);
}

constexpr uint32_t kMHz = 1000000;

// With one address cell an entry is bus address, physical address, size. sizeCellMissing passes
// because the two addresses are enough; twoCellsOfThree fails because two address cells need three
// values and it has 8 bytes. Without a revision the base picks the SoC, and 0x3F000000 then means
// the Pi 3's; it takes a revision such as a01041 to get the Pi 2's. A kModel file, when given,
// supplies the model text; otherwise it comes from the revision, or is empty without one.
INSTANTIATE_TEST_SUITE_P(
    Boards, MappingBoardCheck,
    ::testing::Values(
        BoardCase{"firstGenerationMainline",
                  cells({0x7E000000, 0x20000000, 0x02000000}),
                  0,
                  {},
                  nullptr,
                  0x20000000,
                  SORVEL_SOC_PI1,
                  "",
                  250 * kMHz},
        BoardCase{"firstGenerationVendor",
                  cells({0x7E000000, 0x20000000, 0x01000000}),
                  0,
                  {},
                  nullptr,
                  0x20000000,
                  SORVEL_SOC_PI1,
                  "",
                  250 * kMHz},
        BoardCase{"firstGenerationMoreEntries",
                  cells({0x7E000000, 0x20000000, 0x02000000, 0x40000000, 0x40000000, 0x00001000}),
                  0,
                  {},
                  nullptr,
                  0x20000000,
                  SORVEL_SOC_PI1,
                  "",
                  250 * kMHz},
        BoardCase{"sizeCellMissing",
                  cells({0x7E000000, 0x20000000}),
                  0,
                  {},
                  nullptr,
                  0x20000000,
                  SORVEL_SOC_PI1,
                  "",
                  250 * kMHz},
        // The peripherals' entry need not come first.
        BoardCase{"peripheralsSecondEntry",
                  cells({0x00000000, 0x00000000, 0x20000000, 0x7E000000, 0x20000000, 0x02000000}),
                  0,
                  {},
                  nullptr,
                  0x20000000,
                  SORVEL_SOC_PI1,
                  "",
                  250 * kMHz},
        // Old-style and new-style first-generation codes, from the device tree and from cpuinfo.
        BoardCase{"oldStyleRevisionInCpuinfo",
                  cells({0x7E000000, 0x20000000, 0x02000000}),
                  0,
                  {{kCpuinfo, text("processor\t: 0\nmodel name\t: ARMv6-compatible\n\nHardware\t: X\n"
                                   "Revision\t: 1000003\nSerial\t\t: 00000000deadbeef\n")}},
                  nullptr,
                  0x20000000,
                  SORVEL_SOC_PI1,
                  "Raspberry Pi Model B Rev 1",
                  250 * kMHz},
        BoardCase{"zeroW",
                  cells({0x7E000000, 0x20000000, 0x02000000}),
                  0,
                  {{kRevision, cells({0x9000C1})}},
                  nullptr,
                  0x20000000,
                  SORVEL_SOC_PI1,
                  "Raspberry Pi Zero W Rev 1.1",
                  400 * kMHz},
        // A later board: the Pi 2's and the Pi 3's SoC at 0x3F000000, with or without a revision.
        BoardCase{"laterBoardWithoutRevision",
                  cells({0x7E000000, 0x3F000000, 0x01000000}),
                  0,
                  {},
                  nullptr,
                  0x3F000000,
                  SORVEL_SOC_PI3,
                  "",
                  400 * kMHz},
        BoardCase{"pi2",
                  cells({0x7E000000, 0x3F000000, 0x01000000}),
                  0,
                  {{kRevision, cells({0xA01041})}},
                  nullptr,
                  0x3F000000,
                  SORVEL_SOC_PI2,
                  "Raspberry Pi 2 Model B Rev 1.1",
                  250 * kMHz},
        BoardCase{"pi3WithModel",
                  cells({0x7E000000, 0x3F000000, 0x01000000, 0x40000000, 0x40000000, 0x00001000}),
                  0,
                  {{kRevision, cells({0xA02082})},
                   {kModel, text(std::string("Raspberry Pi 3 Model B Rev 1.2") + '\0')}},
                  nullptr,
                  0x3F000000,
                  SORVEL_SOC_PI3,
                  "Raspberry Pi 3 Model B Rev 1.2",
                  400 * kMHz},
        BoardCase{"pi3InCpuinfo",
                  cells({0x7E000000, 0x3F000000, 0x01000000}),
                  0,
                  {{kCpuinfo, text("processor\t: 3\n\nRevision\t: 902120\n")}},
                  nullptr,
                  0x3F000000,
                  SORVEL_SOC_PI3,
                  "Raspberry Pi Zero 2 W Rev 1.0",
                  400 * kMHz},
        // "Revision : 0000", which Linux prints when no boot firmware gave a revision (QEMU's boards
        // boot the kernel directly), names no board: the base decides, as without a revision.
        BoardCase{"revisionZeroInCpuinfo",
                  cells({0x7E000000, 0x3F000000, 0x01000000}),
                  0,
                  {{kCpuinfo, text("processor\t: 0\n\nHardware\t: X\nRevision\t: 0000\n")},
                   {kModel, text(std::string("Raspberry Pi 2 Model B") + '\0')}},
                  nullptr,
                  0x3F000000,
                  SORVEL_SOC_PI3,
                  "Raspberry Pi 2 Model B",
                  400 * kMHz},
        BoardCase{"revisionZeroInCpuinfoFirstGeneration",
                  cells({0x7E000000, 0x20000000, 0x02000000}),
                  0,
                  {{kCpuinfo, text("Revision\t: 0000\n")}},
                  nullptr,
                  0x20000000,
                  SORVEL_SOC_PI1,
                  "",
                  250 * kMHz},
        // The Pi 4: two address cells in the root, a 64-bit physical address.
        BoardCase{"pi4", kPi4Ranges, 0, kPi4Tree, nullptr, 0xFE000000, SORVEL_SOC_PI4,
                  "Raspberry Pi 4 Model B Rev 1.4", 500 * kMHz},
        BoardCase{"pi4TwoSizeCells",
                  cells({0x7E000000, 0x00000000, 0xFE000000, 0x00000000, 0x01800000}),
                  0,
                  {{kAddressCells, cells({2})}, {kSizeCells, cells({2})}},
                  nullptr,
                  0xFE000000,
                  SORVEL_SOC_PI4,
                  "",
                  500 * kMHz},
        BoardCase{"laterBoardOtherBase",
                  cells({0x7E000000, 0x40000000, 0x01000000}),
                  0,
                  {},
                  "/sys/firmware/devicetree/base/soc/ranges maps bus address 0x7E000000 to physical address "
                  "0x40000000"},
        // A 64-bit parent address read as one cell: the second cell is its high word.
        BoardCase{"sixtyFourBitParent",
                  kPi4Ranges,
                  0,
                  {},
                  "/sys/firmware/devicetree/base/soc/ranges maps bus address 0x7E000000 to physical address "
                  "0x00000000"},
        BoardCase{"sixtyFourBitAboveFourGiB",
                  cells({0x7E000000, 0x00000001, 0xFE000000, 0x01800000}),
                  0,
                  {{kAddressCells, cells({2})}},
                  "/sys/firmware/devicetree/base/soc/ranges maps bus address 0x7E000000 to physical address "
                  "0x1FE000000"},
        BoardCase{"threeAddressCells",
                  kPi4Ranges,
                  0,
                  {{kAddressCells, cells({3})}},
                  "/sys/firmware/devicetree/base/#address-cells holds no cell count of 1 or 2 (4 bytes)"},
        BoardCase{"otherBusAddress",
                  cells({0x7C000000, 0x20000000, 0x02000000}),
                  0,
                  {},
                  "/sys/firmware/devicetree/base/soc/ranges maps bus address 0x7C000000 to physical address "
                  "0x20000000"},
        // The revision and the base disagree; the Pi 5; an unknown processor.
        BoardCase{"pi3RevisionFirstGenBase",
                  cells({0x7E000000, 0x20000000, 0x02000000}),
                  0,
                  {{kRevision, cells({0xA02082})}},
                  "board revision a02082 names the Pi 3's SoC, but /sys/firmware/devicetree/base/soc/ranges "
                  "places the peripherals at physical address 0x20000000"},
        BoardCase{"pi1RevisionPi4Base",
                  kPi4Ranges,
                  0,
                  {{kAddressCells, cells({2})}, {kCpuinfo, text("Revision\t: 000e\n")}},
                  "board revision 00000e names the first-generation SoC, but "
                  "/sys/firmware/devicetree/base/soc/ranges places the peripherals at physical address "
                  "0xFE000000"},
        BoardCase{"pi5",
                  kPi4Ranges,
                  0,
                  {{kAddressCells, cells({2})}, {kRevision, cells({0xC04170})}},
                  "board revision c04170 is a Raspberry Pi 5, whose GPIO sits behind a separate I/O chip"},
        BoardCase{"unknownProcessor",
                  kPi4Ranges,
                  0,
                  {{kRevision, cells({0xC05170})}},
                  "board revision c05170 has processor 5, which is not known"},
        BoardCase{
            "empty", {}, 0, {}, "/sys/firmware/devicetree/base/soc/ranges holds no address range (0 bytes)"},
        BoardCase{"oneCell",
                  cells({0x7E000000}),
                  0,
                  {},
                  "/sys/firmware/devicetree/base/soc/ranges holds no address range (4 bytes)"},
        BoardCase{"twoCellsOfThree",
                  cells({0x7E000000, 0x00000000}),
                  0,
                  {{kAddressCells, cells({2})}},
                  "/sys/firmware/devicetree/base/soc/ranges holds no address range (8 bytes)"},
        BoardCase{"missing",
                  {},
                  ENOENT,
                  {},
                  "cannot read /sys/firmware/devicetree/base/soc/ranges: No such file or directory"},
        BoardCase{"unreadable",
                  {},
                  EACCES,
                  {},
                  "cannot read /sys/firmware/devicetree/base/soc/ranges: Permission denied"}),
    [](const ::testing::TestParamInfo<BoardCase>& info) { return std::string(info.param.name); });

// The board found by the last successful init stays until the next one; a refusal, debug mode
// and a failed mapping leave the first-generation description the trace uses.
TEST_F(Mapping, BoardQueryFollowsInit) {
    // Sets the seam up as a Pi 4 again and clears its log. The script has to be set before each
    // init, because the board is examined anew every time.
    const auto pi4 = [] { core_seam::reset({.ranges = kPi4Ranges, .board_files = kPi4Tree}); };
    pi4();
    ASSERT_EQ(run(sorvel_init).result, 1);
    EXPECT_EQ(sorvel_board()->soc, SORVEL_SOC_PI4);
    EXPECT_EQ(sorvel_board()->revision, 0xC03114u);
    EXPECT_EQ(sorvel_board()->has_revision, 1);
    sorvel_close();
    EXPECT_EQ(sorvel_board()->soc, SORVEL_SOC_PI4) << "close keeps the board";

    // Calls are counted from 0, so index 3 makes pads fail. The board check itself passes here;
    // only the mapping fails, and the description must still drop back from the Pi 4 left by the
    // first init.
    core_seam::reset(
        {.mmap_fail_at = 3, .mmap_errno = ENOMEM, .ranges = kPi4Ranges, .board_files = kPi4Tree});
    EXPECT_EQ(run(sorvel_init).result, 0);
    EXPECT_EQ(sorvel_board()->soc, SORVEL_SOC_PI1) << "a failed mapping";

    // Puts the Pi 4 back first. The query already says first generation after the failure above,
    // so without this the debug-mode init could leave the description alone and still pass.
    pi4();
    ASSERT_EQ(run(sorvel_init).result, 1);
    sorvel_close();
    // Switched on only after the close, since a debug-mode close would have left the Pi 4 mappings
    // in place.
    sorvel_set_debug(1);
    EXPECT_EQ(run(sorvel_init).result, 1);
    const sorvel_board_info* b = sorvel_board();
    EXPECT_EQ(b->soc, SORVEL_SOC_PI1) << "debug mode describes no board";
    EXPECT_EQ(b->peri_base, 0x20000000u);
    EXPECT_EQ(b->gpio_count, 54);
    EXPECT_EQ(b->core_clock_hz, 250000000u);
    EXPECT_EQ(b->oscillator_hz, 19200000u);
    EXPECT_EQ(b->has_revision, 0);
    EXPECT_STREQ(b->model, "");
}

// A mailbox that does not answer (here a file that is no mailbox: its ioctl fails) leaves the
// board's default core clock, and the query says so.
TEST_F(Mapping, CoreClockFallsBackToTheBoardsDefault) {
    // Works on a copy, because the shared tree is constant and has no mailbox entry. The empty
    // file can be opened, so the failure comes at the ioctl and not at the open.
    Files files = kPi4Tree;
    files["/dev/vcio"] = {};
    core_seam::reset({.ranges = kPi4Ranges, .board_files = files});
    ASSERT_EQ(run(sorvel_init).result, 1);
    // The same 500 MHz as the pi4 case expects with no mailbox file at all: an absent mailbox and
    // one that does not answer lead to the same fallback.
    EXPECT_EQ(sorvel_board()->core_clock_hz, 500000000u);
    EXPECT_EQ(sorvel_board()->core_clock_source, SORVEL_CLOCK_BOARD_DEFAULT);
}

// The check needs no output buffers, and cuts its reason to the room given.
TEST_F(Mapping, BoardCheckTakesNullAndShortBuffers) {
    core_seam::reset({.ranges = cells({0x7E000000, 0x40000000, 0x01000000})});
    EXPECT_EQ(sorvel_board_check(nullptr, nullptr, 0), 0);
    // Twelve bytes hold eleven characters and the terminator, so the refusal line, which begins
    // with the path of soc/ranges, is cut after "/sys/firmwa".
    char shortened[12];
    EXPECT_EQ(sorvel_board_check(nullptr, shortened, sizeof shortened), 0);
    EXPECT_STREQ(shortened, "/sys/firmwa");
    // Back to the seam's default board, which is accepted: null buffers must work for a positive
    // verdict as well as for a refusal.
    core_seam::reset();
    EXPECT_EQ(sorvel_board_check(nullptr, nullptr, 0), 1);
    EXPECT_TRUE(core_seam::events().empty()) << "the check opens no /dev/mem";
}

// A refused board leaves nothing mapped through the pointers, also not an earlier set.
TEST_F(Mapping, RefusedBoardReleasesAnEarlierSet) {
    ASSERT_EQ(run(sorvel_init).result, 1);
    core_seam::reset({.ranges = cells({0x7E000000, 0x40000000, 0x01000000})});
    EXPECT_EQ(run(sorvel_init).result, 0);
    // Eight unmaps and no open: the board is refused before /dev/mem is touched, yet the set
    // mapped by the earlier init is still released.
    EXPECT_EQ(kinds(core_seam::events()), "UUUUUUUU");
    EXPECT_EQ(pointers(), all_unmapped());
}

TEST_F(Mapping, DebugInitChecksNoBoard) {
    // A missing soc/ranges would make a normal init fail, so the result 1 together with zero reads
    // shows that debug mode skips the board check.
    core_seam::reset({.ranges_errno = ENOENT});
    sorvel_set_debug(1);
    EXPECT_EQ(run(sorvel_init).result, 1);
    EXPECT_EQ(core_seam::ranges_opens(), 0);
}

// A failed init leaves no block mapped through the pointers, also those of an earlier success.
TEST_F(Mapping, FailedOpenAfterSuccessReleasesTheEarlierSet) {
    ASSERT_EQ(run(sorvel_init).result, 1);
    const std::vector<uintptr_t> first = pointers();
    core_seam::reset({.open_errno = EACCES});
    EXPECT_EQ(run(sorvel_init).result, 0);
    const std::vector<Event>& ev = core_seam::events();
    // The failed open comes first and the release after it, so the old blocks stay mapped until
    // init knows that it has failed. They are then released in the same order as by
    // sorvel_close().
    ASSERT_EQ(kinds(ev), "OUUUUUUUU");
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(ev[1 + i].addr, first[kCloseOrder[i]]) << kBlocks[kCloseOrder[i]].name;
    }
    EXPECT_EQ(pointers(), all_unmapped());
}

// ---- one block fails to map ----------------------------------------------------------------

struct MmapFailure {
    // Also the number of blocks mapped before the failure, which is why the expected calls below
    // can be worked out from it.
    size_t block;  // index into kBlocks, the init order
    int error;
};

void PrintTo(const MmapFailure& c, std::ostream* os) { *os << kBlocks[c.block].name << " fails"; }

class MappingMmapFails : public Mapping, public ::testing::WithParamInterface<MmapFailure> {};

TEST_P(MappingMmapFails, MessageEarlierBlocksReleasedLaterNeverTried) {
    const MmapFailure c = GetParam();
    // The seam counts mmaps from 0 since the reset, and init maps in kBlocks order, so the block's
    // index is also the number of the call to fail.
    core_seam::reset({.mmap_fail_at = static_cast<int>(c.block), .mmap_errno = c.error});
    const Outcome o = run(sorvel_init);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.err, std::string("sorvel_init: ") + kBlocks[c.block].name +
                         " mmap failed: " + std::strerror(c.error) + "\n");
    EXPECT_EQ(o.out, "");

    // open, the mmaps up to the failing one, close, then the release of those mapped before it.
    const std::vector<Event>& ev = core_seam::events();
    std::string expected_kinds = "O";
    // For clk, index 2, this gives OMMMCUU: three attempts, the close, two releases. For gpio,
    // index 0, it gives OMC, since appending zero letters adds nothing.
    expected_kinds.append(c.block + 1, 'M').append(1, 'C').append(c.block, 'U');
    ASSERT_EQ(kinds(ev), expected_kinds);
    const int fd = expect_open(ev[0]);
    // The bound is inclusive, so the arguments of the failing call are checked as well.
    for (size_t i = 0; i <= c.block; ++i) {
        expect_mmap(ev[1 + i], kBlocks[i], fd);
    }
    // The open and block + 1 mmaps come before the close, which puts it at index block + 2; for
    // clk that is ev[4].
    EXPECT_EQ(ev[c.block + 2].fd, fd);
    EXPECT_EQ(core_seam::events_of(Call::Close).size(), 1u) << "the descriptor is closed exactly once";

    std::vector<uintptr_t> expected;  // the mappings made, in the close order
    for (const size_t b : kCloseOrder) {
        // Blocks from the failing one onwards have no mapping to release. When st fails, index 7,
        // this leaves 0, 1, 2, 4, 5, 6, 3, with pads still last.
        if (b < c.block) {
            expected.push_back(ev[1 + b].result);
        }
    }
    const std::vector<Event> unmaps = core_seam::events_of(Call::Munmap);
    EXPECT_EQ(addrs(unmaps), expected);
    for (const Event& e : unmaps) {
        EXPECT_EQ(e.length, size_t{4096});
    }
    EXPECT_EQ(pointers(), all_unmapped());
}

// Each block fails with a different error, so a message that named the wrong cause could not match
// by chance.
INSTANTIATE_TEST_SUITE_P(Blocks, MappingMmapFails,
                         ::testing::Values(MmapFailure{0, EPERM}, MmapFailure{1, EINVAL},
                                           MmapFailure{2, ENOMEM}, MmapFailure{3, ENODEV},
                                           MmapFailure{4, EACCES}, MmapFailure{5, EAGAIN},
                                           MmapFailure{6, ENXIO}, MmapFailure{7, EOVERFLOW}),
                         [](const ::testing::TestParamInfo<MmapFailure>& info) {
                             return std::string(kBlocks[info.param.block].name);
                         });

TEST_F(Mapping, MmapFailureMessageUsesTheSystemText) {
    core_seam::reset({.mmap_fail_at = 4, .mmap_errno = ENOMEM});
    // The parameterised test builds its expected text with std::strerror; this one writes it out,
    // so the wording is checked at least once against a literal.
    EXPECT_EQ(run(sorvel_init).err, "sorvel_init: spi0 mmap failed: Cannot allocate memory\n");
}

// After a success, a second init that fails at spi0 has replaced gpio, pwm, clk and pads with new
// mappings; bsc0, bsc1 and st still hold the first set's. The exit step releases what the pointers
// hold: the new four and the old three.
TEST_F(Mapping, FailedSecondInitReleasesWhatThePointersHold) {
    ASSERT_EQ(run(sorvel_init).result, 1);
    const std::vector<uintptr_t> first = pointers();
    core_seam::reset({.mmap_fail_at = 4, .mmap_errno = ENOMEM});
    EXPECT_EQ(run(sorvel_init).result, 0);
    const std::vector<Event> maps = core_seam::events_of(Call::Mmap);
    // Five calls: four that succeeded and the failed one for spi0. The check is fatal because
    // maps[0] to maps[3] are read next.
    ASSERT_EQ(maps.size(), 5u);
    // Listed in the close order. first[5] to first[7] are bsc0, bsc1 and st, which the second init
    // never reached, and maps[3] is the new pads mapping, released last.
    const std::vector<uintptr_t> expected = {maps[0].result, maps[1].result, maps[2].result, first[5],
                                             first[6],       first[7],       maps[3].result};
    EXPECT_EQ(addrs(core_seam::events_of(Call::Munmap)), expected);
    EXPECT_EQ(pointers(), all_unmapped());
}

// ---- debug mode ----------------------------------------------------------------------------

std::vector<uintptr_t> physical() {
    std::vector<uintptr_t> v;
    for (const Block& b : kBlocks) {
        v.push_back(b.base);
    }
    return v;
}

TEST_F(Mapping, DebugInitOpensNothingAndDebugCloseKeepsThePointers) {
    sorvel_set_debug(1);
    const Outcome init = run(sorvel_init);
    EXPECT_EQ(init.result, 1);
    EXPECT_EQ(init.out + init.err, "");
    EXPECT_EQ(pointers(), physical());
    const Outcome close = run(sorvel_close);
    EXPECT_EQ(close.result, 1);
    EXPECT_EQ(close.out + close.err, "");
    EXPECT_TRUE(core_seam::events().empty()) << kinds(core_seam::events());
    // Still the physical addresses: in debug mode a close returns 1 but changes neither the
    // pointers nor any mapping.
    EXPECT_EQ(pointers(), physical());
}

// The physical addresses are no mappings of this process (in a 32-bit one, that range may hold
// something else): a non-debug close resets them without unmapping anything.
TEST_F(Mapping, DebugInitThenNonDebugCloseUnmapsNothing) {
    sorvel_set_debug(1);
    ASSERT_EQ(run(sorvel_init).result, 1);
    // The mode changes between init and close, so the close cannot go by the current debug flag.
    // It has to know that the pointers were set by a debug-mode init and are not mappings.
    sorvel_set_debug(0);
    EXPECT_EQ(run(sorvel_close).result, 1);
    EXPECT_TRUE(core_seam::events().empty()) << kinds(core_seam::events());
    EXPECT_EQ(pointers(), all_unmapped());
}

// The other way round: a debug-mode close does nothing, so the mappings stay where they are.
TEST_F(Mapping, InitThenDebugCloseLeavesTheMappings) {
    ASSERT_EQ(run(sorvel_init).result, 1);
    const std::vector<uintptr_t> mapped = pointers();
    core_seam::reset();
    sorvel_set_debug(1);
    EXPECT_EQ(run(sorvel_close).result, 1);
    EXPECT_TRUE(core_seam::events().empty());
    EXPECT_EQ(pointers(), mapped);
    // The second half shows that the ignored close lost nothing: once debug mode is off, a normal
    // close finds and unmaps all eight blocks.
    sorvel_set_debug(0);
    run(sorvel_close);
    EXPECT_EQ(addrs(core_seam::events_of(Call::Munmap)).size(), 8u);
}

// A mapping made after a debug-mode init is released again by the next close.
TEST_F(Mapping, NonDebugInitAfterDebugInitIsReleasedNormally) {
    sorvel_set_debug(1);
    ASSERT_EQ(run(sorvel_init).result, 1);
    sorvel_set_debug(0);
    ASSERT_EQ(run(sorvel_init).result, 1);
    const std::vector<uintptr_t> mapped = pointers();
    core_seam::reset();
    // The earlier debug-mode init must leave no trace: if the library still took the pointers for
    // physical addresses, this close would reset them and unmap nothing.
    run(sorvel_close);
    std::vector<uintptr_t> expected;
    for (const size_t b : kCloseOrder) {
        expected.push_back(mapped[b]);
    }
    EXPECT_EQ(addrs(core_seam::events_of(Call::Munmap)), expected);
}

// ---- the GPIO-only init ------------------------------------------------------------------------

// sorvel_init_gpio(): /dev/gpiomem at offset 0, else /dev/mem at the board's GPIO address; only the
// GPIO block, every other pointer MAP_FAILED on every path.
struct GpioInitCase {
    const char* name;
    // 0 lets the open of /dev/gpiomem succeed; any other value is the errno it fails with. The
    // next member does the same for /dev/mem.
    int gpiomem_errno;
    int mem_errno;
    // Index of the mmap to fail, counted from 0; -1 lets them all succeed.
    int mmap_fail_at;
    // Selects the Pi 4 files and ranges; otherwise the seam's default, a first-generation board,
    // is used.
    bool pi4;
    const char* kinds;   // the seam's events
    const char* mapped;  // the file whose mapping is made ("" when none)
    // Checked for a failing mmap too, so mem_mmap_fails gives an address here although its mapped
    // member is empty.
    uint64_t offset;     // its offset
    int result;
    const char* message;
};

void PrintTo(const GpioInitCase& c, std::ostream* os) { *os << c.name; }

class MappingGpioOnly : public Mapping, public ::testing::WithParamInterface<GpioInitCase> {};

TEST_P(MappingGpioOnly, MapsTheGpioBlockAlone) {
    const GpioInitCase& c = GetParam();
    // The mmap error is set for every case but matters only where mmap_fail_at picks a call. The
    // members must be named in the order in which Script declares them.
    core_seam::Script script{.open_errno = c.mem_errno,
                             .gpiomem_errno = c.gpiomem_errno,
                             .mmap_fail_at = c.mmap_fail_at,
                             .mmap_errno = ENOMEM};
    if (c.pi4) {
        script.ranges = kPi4Ranges;
        script.board_files = kPi4Tree;
    }
    core_seam::reset(script);
    const Outcome o = run(sorvel_init_gpio);
    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.message);
    const std::vector<Event>& ev = core_seam::events();
    EXPECT_EQ(kinds(ev), c.kinds);
    // at() throws on an empty log, which GoogleTest reports as a failure, where plain indexing
    // would read past the end, because the comparison above does not stop the test.
    EXPECT_EQ(ev.at(0).path, "/dev/gpiomem") << "the node without root comes first";
    for (const Event& e : ev) {
        if (e.call == Call::Open) {
            EXPECT_EQ(e.flags, O_RDWR | O_SYNC | O_CLOEXEC) << e.path;
        }
        if (e.call == Call::Mmap) {
            // /dev/gpiomem begins at the GPIO block, so its offset is 0 on any board. /dev/mem
            // needs the physical address, which on a Pi 4 is 0xFE000000 + 0x200000 = 0xFE200000.
            EXPECT_EQ(e.offset, c.offset);
            EXPECT_EQ(e.length, size_t{4096});
            EXPECT_EQ(e.flags, MAP_SHARED);
        }
    }
    // Only index 0, gpio, may ever change. After a failure the list stays as it is, so a failed
    // init must leave all eight pointers at MAP_FAILED.
    std::vector<uintptr_t> expected = all_unmapped();
    const std::vector<Event> maps = core_seam::events_of(Call::Mmap);
    if (c.result == 1) {
        ASSERT_EQ(maps.size(), 1u);
        expected[0] = maps[0].result;
        const std::vector<Event> opens = core_seam::events_of(Call::Open);
        // The last open is the one whose file gets mapped: after a fallback the log holds the
        // failed /dev/gpiomem first and /dev/mem second.
        EXPECT_EQ(opens.back().path, c.mapped);
    }
    EXPECT_EQ(pointers(), expected);
    for (const Event& e : core_seam::events_of(Call::Open)) {
        EXPECT_FALSE(core_seam::fd_open(e.fd)) << "every descriptor is closed: " << e.path;
    }
    if (c.result == 1) {
        // The board is recognised even when /dev/gpiomem is mapped and its address is not needed,
        // so the query is right for either file.
        EXPECT_EQ(sorvel_board()->soc, c.pi4 ? SORVEL_SOC_PI4 : SORVEL_SOC_PI1);
    }
}

// A fallback to /dev/mem happens only when /dev/gpiomem cannot be opened, giving OOMC. If it opens
// but its mmap fails, init gives up with OMC and does not try the other file. When both opens fail
// there is nothing to close, so the log is just OO.
INSTANTIATE_TEST_SUITE_P(
    Files, MappingGpioOnly,
    ::testing::Values(GpioInitCase{"gpiomem", 0, 0, -1, false, "OMC", "/dev/gpiomem", 0, 1, ""},
                      GpioInitCase{"gpiomem_pi4", 0, 0, -1, true, "OMC", "/dev/gpiomem", 0, 1, ""},
                      GpioInitCase{"no_gpiomem_falls_back_to_mem", ENOENT, 0, -1, false, "OOMC", "/dev/mem",
                                   0x20200000u, 1, ""},
                      GpioInitCase{"no_gpiomem_pi4_mem_at_the_boards_address", EACCES, 0, -1, true, "OOMC",
                                   "/dev/mem", 0xFE200000u, 1, ""},
                      GpioInitCase{
                          "neither", EACCES, EACCES, -1, false, "OO", "", 0, 0,
                          "sorvel_init_gpio: Unable to open /dev/gpiomem (Permission denied) or /dev/mem "
                          "(Permission denied)\n"},
                      GpioInitCase{"gpiomem_mmap_fails", 0, 0, 0, false, "OMC", "", 0, 0,
                                   "sorvel_init_gpio: /dev/gpiomem mmap failed: Cannot allocate memory\n"},
                      GpioInitCase{"mem_mmap_fails", ENOENT, 0, 0, false, "OOMC", "", 0x20200000u, 0,
                                   "sorvel_init_gpio: gpio mmap failed: Cannot allocate memory\n"}),
    [](const ::testing::TestParamInfo<GpioInitCase>& info) { return std::string(info.param.name); });

// After a full init the GPIO-only init releases the eight blocks first: no pointer keeps a block of
// the old set, and sorvel_close() then releases the GPIO block alone.
TEST_F(Mapping, GpioOnlyInitAfterFullInitReleasesTheOtherBlocks) {
    ASSERT_EQ(run(sorvel_init).result, 1);
    core_seam::reset({.gpiomem_errno = 0});
    ASSERT_EQ(run(sorvel_init_gpio).result, 1);
    // The eight releases come before the open, so even a GPIO-only init that failed afterwards
    // would not leave blocks of the old set in place.
    EXPECT_EQ(kinds(core_seam::events()), "UUUUUUUUOMC");
    const uintptr_t gpio = core_seam::events_of(Call::Mmap).at(0).result;
    std::vector<uintptr_t> expected = all_unmapped();
    expected[0] = gpio;
    EXPECT_EQ(pointers(), expected);
    core_seam::reset();
    EXPECT_EQ(run(sorvel_close).result, 1);
    // A single unmap: the other seven pointers hold MAP_FAILED and are skipped.
    EXPECT_EQ(kinds(core_seam::events()), "U");
    EXPECT_EQ(core_seam::events()[0].addr, gpio);
    EXPECT_EQ(pointers(), all_unmapped());
}

TEST_F(Mapping, GpioOnlyInitRefusesAnUnknownBoardBeforeAnyOpen) {
    // /dev/gpiomem is made available on purpose: mapping it would succeed, so the empty log shows
    // that the board check comes first and is not tied to the use of /dev/mem.
    core_seam::reset({.gpiomem_errno = 0, .ranges = cells({0x7E000000, 0x40000000, 0x01000000})});
    const Outcome o = run(sorvel_init_gpio);
    EXPECT_EQ(o.result, 0);
    // Searching backwards from position 0 can match only at the start, so this tests the prefix.
    // The rest of the line is covered by the board check cases.
    EXPECT_EQ(o.err.rfind("sorvel_init_gpio: ", 0), 0u) << o.err;
    EXPECT_TRUE(core_seam::events().empty());
    EXPECT_EQ(pointers(), all_unmapped());
}

TEST_F(Mapping, GpioOnlyDebugInitSetsTheGpioAddressAlone) {
    sorvel_set_debug(1);
    const Outcome o = run(sorvel_init_gpio);
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.out + o.err, "");
    EXPECT_TRUE(core_seam::events().empty());
    std::vector<uintptr_t> expected = all_unmapped();
    // The first-generation GPIO address, as in kBlocks[0]. Unlike the full debug-mode init, which
    // fills in all eight addresses, this one leaves the other seven pointers at MAP_FAILED.
    expected[0] = 0x20200000u;
    EXPECT_EQ(pointers(), expected);
    sorvel_set_debug(0);
}

}  // namespace
