// Passive listeners per client address: one address holds at most half the range (at least
// one), places come back when listeners close, and other addresses are never held up.
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "ftp/passive_ports.h"

namespace tolvane::ftp {
namespace {

TEST(PassivePlaces, BoundIsHalfTheRangeAndAtLeastOne) {
    const std::pair<int, int> cases[] = {{1, 1}, {2, 1}, {3, 1}, {4, 2}, {11, 5}, {100, 50}};
    for (auto [range, bound] : cases) EXPECT_EQ(PassivePlaces::BoundFor(range), bound) << range;
}

TEST(PassivePlaces, OneAddressCannotHoldTheWholeRange) {
    PassivePlaces places;
    places.SetRange(11);
    std::vector<PassivePlaces::Place> held;
    for (int i = 0; i < 5; ++i) {
        auto place = places.TryTake("192.0.2.7");
        ASSERT_TRUE(place) << i;
        held.push_back(std::move(*place));
    }
    // A dozen control connections of one client get no more than its share...
    EXPECT_FALSE(places.TryTake("192.0.2.7"));
    // ...while another address still gets its own.
    EXPECT_TRUE(places.TryTake("192.0.2.8"));
    // A closed listener gives its place back, once (releasing twice is harmless).
    held.front().Release();
    held.front().Release();
    auto again = places.TryTake("192.0.2.7");
    ASSERT_TRUE(again);
    EXPECT_FALSE(places.TryTake("192.0.2.7"));
    // Moving a place hands it over; the moved-from one gives nothing back.
    PassivePlaces::Place moved = std::move(*again);
    again.reset();
    EXPECT_FALSE(places.TryTake("192.0.2.7"));
    held.clear();
    EXPECT_TRUE(places.TryTake("192.0.2.7"));
}

}  // namespace
}  // namespace tolvane::ftp
