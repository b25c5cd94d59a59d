// SPDX-License-Identifier: MIT
// The event interface's checks that come before any chip is opened: a bad request is refused with
// EINVAL and one line, and nothing is opened. Then the chip's search in a private mount namespace
// whose /dev is a tmpfs of the test's own (the machine's /dev is never touched): no chip, a file
// that is no chip, a chip the caller may not open. Needs no simulator.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "sorvel.h"

namespace {

// One call that must be refused: the pins and config to pass in, and the exact text that must come
// back in the reason buffer.
struct BadRequest {
    const char* name;
    std::vector<uint8_t> pins;
    sorvel_events_config config;
    const char* reason;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// struct's raw bytes.
void PrintTo(const BadRequest& c, std::ostream* os) { *os << c.name; }

class EventsRefused : public ::testing::TestWithParam<BadRequest> {};

TEST_P(EventsRefused, EinvalAndOneLine) {
    const BadRequest& c = GetParam();
    // No expected text equals this preset, so a call that fails without writing its reason is
    // caught by the string comparison.
    char reason[160] = "untouched";
    errno = 0;
    // An empty vector's data() may or may not be null, so the no_pins case passes nullptr
    // explicitly along with the count 0.
    sorvel_events* ev =
        sorvel_events_open(c.pins.empty() ? nullptr : c.pins.data(), static_cast<unsigned>(c.pins.size()),
                           &c.config, reason, sizeof reason);
    EXPECT_EQ(ev, nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_STREQ(reason, c.reason);
    // In the expected case this closes a null pointer; if the open succeeded against expectation,
    // it releases the request.
    sorvel_events_close(ev);
}

// Numbers wrap at 58, so each pin is in range. With n = 65 the last seven repeat 0 to 6, which
// means the expected "got 65" also pins the order: the count is judged before duplicates are.
std::vector<uint8_t> many(unsigned n) {
    std::vector<uint8_t> v;
    for (unsigned i = 0; i < n; ++i) v.push_back(static_cast<uint8_t>(i % 58));
    return v;
}

// A config with nothing to object to, so that a case using it can be refused for its pins alone.
const sorvel_events_config kBoth = {SORVEL_EDGE_BOTH, SORVEL_BIAS_AS_IS, SORVEL_EVENT_CLOCK_MONOTONIC, 0,
                                    nullptr};

// Each case holds one kind of fault and keeps the rest valid. The bad pin 58 comes second, after a
// good one, and the repeated 17 is not adjacent to its twin, so checking just the first pin or
// just neighbours would not be enough.
INSTANTIATE_TEST_SUITE_P(
    Cases, EventsRefused,
    ::testing::Values(
        BadRequest{"no_pins", {}, kBoth, "give 1 to 64 pins (got 0)"},
        BadRequest{"too_many", many(65), kBoth, "give 1 to 64 pins (got 65)"},
        BadRequest{
            "no_edges", {17}, {0, 0, 0, 0, nullptr}, "edges must be rising (1), falling (2) or both (3)"},
        BadRequest{
            "edges_4", {17}, {4, 0, 0, 0, nullptr}, "edges must be rising (1), falling (2) or both (3)"},
        BadRequest{"bias_4", {17}, {1, 4, 0, 0, nullptr}, "bias must be 0-3 and clock 0-1 (got 4 and 0)"},
        BadRequest{"clock_2", {17}, {1, 0, 2, 0, nullptr}, "bias must be 0-3 and clock 0-1 (got 0 and 2)"},
        BadRequest{"pin_58", {4, 58}, kBoth, "GPIO 58: the SoC has GPIO 0-57"},
        BadRequest{"pin_255", {255}, kBoth, "GPIO 255: the SoC has GPIO 0-57"},
        BadRequest{"twice", {17, 4, 17}, kBoth, "GPIO 17 is given twice"}),
    [](const ::testing::TestParamInfo<BadRequest>& info) { return std::string(info.param.name); });

// With no buffer to hold the text, the refusal must still arrive through the null result and
// errno.
TEST(EventsRefusedNoConfig, NullConfigAndNullReason) {
    const uint8_t pin = 17;
    errno = 0;
    EXPECT_EQ(sorvel_events_open(&pin, 1, nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST(EventsNullRequest, CallsOnNoRequest) {
    sorvel_event e{};
    errno = 0;
    EXPECT_EQ(sorvel_events_read(nullptr, &e, 1, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(sorvel_events_fd(nullptr), -1);
    EXPECT_STREQ(sorvel_events_chip(nullptr), "");
    EXPECT_EQ(sorvel_events_lost(nullptr), 0u);
    sorvel_events_close(nullptr);
}

// ---- finding the chip: a /dev of the test's own ----------------------------------------------

struct ChipCase {
    const char* name;
    const char* file;  // created in the private /dev (nullptr: none)
    mode_t mode;
    // Drops to uid 65534 after the file is made: the private /dev has mode 0755 and belongs to
    // root, so that user could not create the file itself.
    bool as_nobody;
    int error;
    const char* reason;
};

void PrintTo(const ChipCase& c, std::ostream* os) { *os << c.name; }

class EventsChip : public ::testing::TestWithParam<ChipCase> {};

// Shared by two cases, because a missing device and a file that is no chip must be reported alike.
const char kNoChip[] =
    "no GPIO character device of the SoC's GPIOs (no /dev/gpiochipN labelled pinctrl-* with 54 or 58 lines)";

TEST_P(EventsChip, ClearErrorWithoutTheSocsChip) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "a private mount namespace needs root";
    }
    const ChipCase& c = GetParam();
    // The block runs in a child process, so the new namespace and the changed uid end with it.
    // Mounts are made private before the tmpfs goes over /dev, or the mount could propagate to the
    // machine's own namespace. Exit codes tell the stages apart: 2 for the mounts, 3 for the file,
    // 4 for the uid, 1 for a wrong result.
    EXPECT_EXIT(
        {
            if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) {
                std::_Exit(2);
            }
            if (c.file != nullptr) {
                const int fd = open(c.file, O_CREAT | O_WRONLY, c.mode);
                // open() applies the umask to the mode, so 0666 could become 0644; fchmod sets the
                // exact bits.
                if (fd < 0 || fchmod(fd, c.mode) != 0) {
                    std::_Exit(3);
                }
                close(fd);
            }
            if (c.as_nobody && setuid(65534) != 0) {
                std::_Exit(4);
            }
            const uint8_t pin = 17;
            char reason[200] = "";
            errno = 0;
            sorvel_events* ev = sorvel_events_open(&pin, 1, &kBoth, reason, sizeof reason);
            const int err = errno;
            char consumer[8];
            errno = 0;
            const int info = sorvel_gpio_line_info(17, consumer, sizeof consumer);
            const bool ok = ev == nullptr && err == c.error && std::string(reason) == c.reason &&
                            info == -1 && errno == c.error;
            if (!ok) {
                // The parent judges by the exit code alone, so the child prints the values it saw.
                // Both the open and the line query must have failed with the case's errno.
                fprintf(stderr, "errno %d (%d), reason '%s', info %d\n", err, errno, reason, info);
            }
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(
    Devs, EventsChip,
    ::testing::Values(ChipCase{"none", nullptr, 0, false, ENOENT, kNoChip},
                      ChipCase{"a_file_not_a_chip", "/dev/gpiochip0", 0666, false, ENOENT, kNoChip},
                      ChipCase{
                          "not_ours_to_open", "/dev/gpiochip0", 0600, true, EACCES,
                          "cannot open /dev/gpiochip0: Permission denied (the gpio group's members may)"}),
    [](const ::testing::TestParamInfo<ChipCase>& info) { return std::string(info.param.name); });

}  // namespace
