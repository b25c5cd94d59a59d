// SPDX-License-Identifier: MIT
// The event interface against the simulated board's GPIO character device, in-process: edges of
// the simulated pins come back with their virtual-time stamps and sequence numbers; a short pulse
// is never lost; a full queue shows as lost events; a held line is refused with its consumer's
// name; and while this process holds a line the library keeps its own detection off.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "sorvel.h"
#include "sorvel_sim/sim.hpp"

namespace sorvel_sim {
namespace {

class Events : public ::testing::Test {
  protected:
    void SetUp() override { soc().reset(); }
    void TearDown() override {
        for (sorvel_events* ev : open_) sorvel_events_close(ev);
        sorvel_close();
        soc().reset();
    }
    sorvel_events* open(std::vector<uint8_t> pins, sorvel_events_config c, std::string* reason = nullptr) {
        char buf[200] = "";
        sorvel_events* ev =
            sorvel_events_open(pins.data(), static_cast<unsigned>(pins.size()), &c, buf, sizeof buf);
        if (reason != nullptr) *reason = buf;
        if (ev != nullptr) open_.push_back(ev);
        return ev;
    }
    void close(sorvel_events* ev) {
        std::erase(open_, ev);
        sorvel_events_close(ev);
    }
    static std::vector<sorvel_event> drain(sorvel_events* ev) {
        std::vector<sorvel_event> all;
        sorvel_event e[16];
        int n = 0;
        while ((n = sorvel_events_read(ev, e, 16, 0)) > 0) all.insert(all.end(), e, e + n);
        return all;
    }
    std::vector<sorvel_events*> open_;
};

constexpr sorvel_events_config kBoth = {SORVEL_EDGE_BOTH, SORVEL_BIAS_AS_IS, SORVEL_EVENT_CLOCK_MONOTONIC, 0,
                                        nullptr};

struct EdgeCase {
    const char* name;
    uint8_t edges;
    std::vector<uint8_t> expected;  // the edges read for a rise then a fall
};

TEST_F(Events, EdgesComeBackAsAskedWithStampsAndSequenceNumbers) {
    const EdgeCase cases[] = {{"rising", SORVEL_EDGE_RISING, {SORVEL_EDGE_RISING}},
                              {"falling", SORVEL_EDGE_FALLING, {SORVEL_EDGE_FALLING}},
                              {"both", SORVEL_EDGE_BOTH, {SORVEL_EDGE_RISING, SORVEL_EDGE_FALLING}}};
    for (const EdgeCase& c : cases) {
        SCOPED_TRACE(c.name);
        soc().gpio().set_input(17, false);
        sorvel_events* ev = open({17}, {c.edges, 0, 0, 0, nullptr});
        ASSERT_NE(ev, nullptr);
        EXPECT_EQ(std::string(sorvel_events_chip(ev)), "/dev/gpiochip0");
        const Time t0 = now();
        soc().gpio().set_input(17, true);
        advance(50 * kMicrosecond);
        soc().gpio().set_input(17, false);
        const std::vector<sorvel_event> got = drain(ev);
        ASSERT_EQ(got.size(), c.expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].pin, 17);
            EXPECT_EQ(got[i].edge, c.expected[i]);
            EXPECT_EQ(got[i].seqno, i + 1);
            EXPECT_EQ(got[i].line_seqno, i + 1);
            EXPECT_EQ(got[i].lost, 0u);
            EXPECT_GE(got[i].timestamp_ns, static_cast<uint64_t>(t0));
        }
        if (got.size() == 2) {
            EXPECT_EQ(got[1].timestamp_ns - got[0].timestamp_ns, 50u * kMicrosecond);
        }
        close(ev);
    }
}

// The pulse that a 1 ms poll misses: 200 us high, seen as two edges 200 us apart.
TEST_F(Events, A200usPulseIsSeen) {
    soc().gpio().set_input(17, false);
    sorvel_events* ev = open({17}, kBoth);
    ASSERT_NE(ev, nullptr);
    soc().gpio().schedule_input(now() + 300 * kMicrosecond, 17, true);
    soc().gpio().schedule_input(now() + 500 * kMicrosecond, 17, false);
    sorvel_event e[4];
    int n = sorvel_events_read(ev, e, 4, 10);
    ASSERT_GE(n, 1);
    if (n == 1) {
        n += sorvel_events_read(ev, e + 1, 3, 10);
    }
    ASSERT_EQ(n, 2);
    EXPECT_EQ(e[0].edge, SORVEL_EDGE_RISING);
    EXPECT_EQ(e[1].edge, SORVEL_EDGE_FALLING);
    EXPECT_EQ(e[1].timestamp_ns - e[0].timestamp_ns, 200u * kMicrosecond);
}

TEST_F(Events, ReadTimesOutAndTheDescriptorPolls) {
    soc().gpio().set_input(4, false);  // pulled up at reset, as on the board
    sorvel_events* ev = open({4, 17}, kBoth);
    ASSERT_NE(ev, nullptr);
    sorvel_event e{};
    EXPECT_EQ(sorvel_events_read(ev, &e, 1, 0), 0);
    EXPECT_EQ(sorvel_events_read(ev, &e, 1, 5), 0);
    pollfd p{sorvel_events_fd(ev), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
    soc().gpio().set_input(4, true);
    EXPECT_EQ(poll(&p, 1, 0), 1);
    ASSERT_EQ(sorvel_events_read(ev, &e, 1, 0), 1);
    EXPECT_EQ(e.pin, 4);
    EXPECT_EQ(e.seqno, 1u);
}

// The kernel queues 16 events a line and drops the oldest beyond: the gap in the sequence
// numbers is what was lost.
TEST_F(Events, AFullQueueShowsAsLostEvents) {
    soc().gpio().set_input(17, false);
    sorvel_events* ev = open({17}, kBoth);
    ASSERT_NE(ev, nullptr);
    for (int i = 0; i < 20; ++i) {
        soc().gpio().set_input(17, i % 2 == 0);
        advance(10 * kMicrosecond);
    }
    const std::vector<sorvel_event> got = drain(ev);
    ASSERT_EQ(got.size(), 16u);
    EXPECT_EQ(got[0].seqno, 5u);
    EXPECT_EQ(got[0].lost, 4u);
    for (size_t i = 1; i < got.size(); ++i) {
        EXPECT_EQ(got[i].lost, 0u) << i;
    }
    EXPECT_EQ(sorvel_events_lost(ev), 4u);
}

TEST_F(Events, ABusyLineNamesItsConsumer) {
    sorvel_events* first = open({17}, {SORVEL_EDGE_BOTH, 0, 0, 0, "button"});
    ASSERT_NE(first, nullptr);
    std::string reason;
    errno = 0;
    EXPECT_EQ(open({4, 17}, kBoth, &reason), nullptr);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(reason, "GPIO 17 is in use by \"button\"");
    char consumer[32];
    EXPECT_EQ(sorvel_gpio_line_info(17, consumer, sizeof consumer), 1);
    EXPECT_STREQ(consumer, "button");
    EXPECT_EQ(sorvel_gpio_line_info(4, consumer, sizeof consumer), 0);
    close(first);
    EXPECT_EQ(sorvel_gpio_line_info(17, nullptr, 0), 0);
    EXPECT_NE(open({4, 17}, kBoth), nullptr) << "free again after the close";
}

// A kernel before Linux 5.10 answers the v2 requests with EINVAL: the open says why, opens nothing
// and leaves the pin as it was.
TEST_F(Events, AKernelWithoutUapiV2IsNamed) {
    soc().set_gpio_uapi_v2(false);
    std::string reason;
    errno = 0;
    EXPECT_EQ(open({17}, kBoth, &reason), nullptr);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_EQ(reason,
              "/dev/gpiochip0 does not answer the GPIO uAPI v2 (the kernel is older than Linux 5.10)");
    soc().set_gpio_uapi_v2(true);
    EXPECT_NE(open({17}, kBoth), nullptr) << "the line was left free";
}

// While the kernel holds the line, the detect enables of the registers make no access.
TEST_F(Events, OwnDetectionRefusedWhileTheKernelHoldsTheLine) {
    ASSERT_EQ(sorvel_init_gpio(), 1);
    sorvel_events* ev = open({17}, kBoth);
    ASSERT_NE(ev, nullptr);
    soc().bus_log().clear();
    ::testing::internal::CaptureStderr();
    sorvel_gpio_ren(17);
    sorvel_gpio_afen(17);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(soc().bus_log().entries().empty());
    EXPECT_NE(err.find("event detection on GPIO 17 refused"), std::string::npos) << err;
    (void)sorvel_gpio_lev(17);  // the level stays readable
    EXPECT_EQ(sorvel_gpio_get_fsel(17), SORVEL_GPIO_FSEL_INPT);
    EXPECT_FALSE(soc().bus_log().entries().empty());
    sorvel_gpio_ren(4);  // another pin: as always
    sorvel_gpio_clr_ren(4);
    close(ev);
    soc().bus_log().clear();
    sorvel_gpio_ren(17);
    EXPECT_FALSE(soc().bus_log().entries().empty()) << "the pin is the library's again";
    sorvel_gpio_clr_ren(17);
    diagnostics().clear();  // the board's warning about detection under Linux, taken on purpose
}

TEST_F(Events, DebounceHidesAShortBounce) {
    soc().gpio().set_input(17, false);
    sorvel_events* ev = open({17}, {SORVEL_EDGE_BOTH, 0, 0, 1000, nullptr});
    ASSERT_NE(ev, nullptr);
    soc().gpio().set_input(17, true);
    advance(100 * kMicrosecond);
    soc().gpio().set_input(17, false);  // a 100 us bounce: shorter than 1 ms
    advance(2 * kMillisecond);
    soc().gpio().set_input(17, true);  // a press that stays
    advance(2 * kMillisecond);
    const std::vector<sorvel_event> got = drain(ev);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].edge, SORVEL_EDGE_RISING);
}

TEST_F(Events, RealtimeStampsOnRequest) {
    sorvel_events* ev = open({17}, {SORVEL_EDGE_BOTH, 0, SORVEL_EVENT_CLOCK_REALTIME, 0, nullptr});
    ASSERT_NE(ev, nullptr);
    soc().gpio().set_input(17, true);
    sorvel_event e{};
    ASSERT_EQ(sorvel_events_read(ev, &e, 1, 0), 1);
    timespec rt{};
    clock_gettime(CLOCK_REALTIME, &rt);
    const uint64_t wall = static_cast<uint64_t>(rt.tv_sec) * 1000000000u + static_cast<uint64_t>(rt.tv_nsec);
    EXPECT_GT(e.timestamp_ns, wall - 3600ull * 1000000000u) << "a wall-clock time, not the monotonic one";
}

TEST_F(Events, PullUpComesFromTheRequest) {
    soc().gpio().release_input(22);
    sorvel_events* ev = open({22}, {SORVEL_EDGE_BOTH, SORVEL_BIAS_PULL_UP, 0, 0, nullptr});
    ASSERT_NE(ev, nullptr);
    advance(kMillisecond);
    EXPECT_TRUE(soc().gpio().level(22));
}

}  // namespace
}  // namespace sorvel_sim
