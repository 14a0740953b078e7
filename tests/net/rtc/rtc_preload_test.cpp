// preload() racing itself and the links made meanwhile. ctest runs each test in a process of its
// own, so the preparation starts fresh in each.

#include "rtc_harness.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

namespace tn::net::test {
namespace {

// Opens a link and gets a frame through each way. Frames are unreliable: one is sent again until
// it arrives.
void expectLinkWorks()
{
    Harness h;
    Side a, b;
    const LinkOptions opt; // the wiring refers to it until the link is released
    wire(h, a, b, opt);
    const bool open = h.pump([&] { return a.opens == 1 && b.opens == 1; });
    EXPECT_TRUE(open);
    bool through = false;
    for (uint32_t i = 0; open && !through && i < 50; ++i) {
        a.channel->send(frame(i, 1));
        b.channel->send(frame(i, 2));
        through = h.pump([&] { return !a.received.empty() && !b.received.empty(); }, 200ms);
    }
    EXPECT_TRUE(through);
    {
        std::lock_guard lock(h.m);
        EXPECT_TRUE(a.errors.empty() && b.errors.empty());
    }
    release(a);
    release(b);
    h.pump([] { return true; }, 0ms);
}

TEST(RtcPreload, CallsFromManyThreadsAndLinksMadeMeanwhileWork)
{
    constexpr int kCallers = 8;
    constexpr int kCallsEach = 20;
    std::latch start(kCallers + 1);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i)
        callers.emplace_back([&start] {
            start.arrive_and_wait();
            for (int n = 0; n < kCallsEach; ++n)
                preload();
        });
    start.arrive_and_wait();
    // This link is built while the other threads are still preparing.
    expectLinkWorks();
    for (auto& t : callers)
        t.join();
    expectLinkWorks();
    preload();
    expectLinkWorks();
}

} // namespace
} // namespace tn::net::test
