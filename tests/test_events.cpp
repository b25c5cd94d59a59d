// SPDX-License-Identifier: MIT
// The event interface's checks that come before any chip is opened: a bad request is refused with
// EINVAL and one line, and nothing is opened. Needs no simulator.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "sorvel.h"

namespace {

struct BadRequest {
    const char* name;
    std::vector<uint8_t> pins;
    sorvel_events_config config;
    const char* reason;
};

void PrintTo(const BadRequest& c, std::ostream* os) { *os << c.name; }

class EventsRefused : public ::testing::TestWithParam<BadRequest> {};

TEST_P(EventsRefused, EinvalAndOneLine) {
    const BadRequest& c = GetParam();
    char reason[160] = "untouched";
    errno = 0;
    sorvel_events* ev =
        sorvel_events_open(c.pins.empty() ? nullptr : c.pins.data(), static_cast<unsigned>(c.pins.size()),
                           &c.config, reason, sizeof reason);
    EXPECT_EQ(ev, nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_STREQ(reason, c.reason);
    sorvel_events_close(ev);
}

std::vector<uint8_t> many(unsigned n) {
    std::vector<uint8_t> v;
    for (unsigned i = 0; i < n; ++i) v.push_back(static_cast<uint8_t>(i % 58));
    return v;
}

const sorvel_events_config kBoth = {SORVEL_EDGE_BOTH, SORVEL_BIAS_AS_IS, SORVEL_EVENT_CLOCK_MONOTONIC, 0,
                                    nullptr};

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

}  // namespace
