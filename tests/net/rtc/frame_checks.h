#pragma once

// What the link tests check of the frames one side received.

#include "rtc_harness.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

namespace tn::net::test {

// The distinct frames among `got`, each checked to be whole, one that `side` sent, and there once.
inline std::set<uint32_t> checkedFrames(const std::vector<binary>& got, uint8_t side)
{
    std::set<uint32_t> seen;
    for (const auto& m : got) {
        EXPECT_EQ(m.size(), kFrameSize);
        if (m.size() != kFrameSize)
            continue;
        uint32_t index;
        std::memcpy(&index, m.data(), sizeof index);
        EXPECT_EQ(m, frame(index, side)) << "frame " << index << " damaged";
        EXPECT_TRUE(seen.insert(index).second) << "frame " << index << " twice";
    }
    return seen;
}

} // namespace tn::net::test
