#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "state/session_table.h"

namespace tolvane::state {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(Sessions, LiveRuleInNanoseconds) {
    const auto t0 = Clock::time_point{} + std::chrono::hours(1);
    struct Case {
        Clock::duration idle;
        int64_t timeout;
        bool live;
    };
    const Case cases[] = {
        {seconds(10), 10, true},                     // exactly the limit is still live
        {seconds(10) + nanoseconds(1), 10, false},   // one nanosecond past it is not
        {seconds(0), 0, true},                       // no idle time at all
        {nanoseconds(1), 0, false},
        {seconds(0), -1, false},
        {seconds(1'000'000), std::numeric_limits<int64_t>::max(), true},  // no overflow
        {seconds(1), std::numeric_limits<int64_t>::min(), false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsLive(t0, t0 + c.idle, c.timeout), c.live) << c.timeout;
}

TEST(Sessions, IdentifiersAre64HexCharactersAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        auto id = generateSessionID();
        ASSERT_TRUE(id);
        ASSERT_EQ(id->size(), 64u);
        EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
        seen.insert(*id);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(Sessions, TouchKeepsAliveAndSweepRemovesIdle) {
    core::Logger log(core::Level::ERROR);
    SessionTable store(log);
    const auto t0 = Clock::now();
    store.Insert("a", "alice", t0);
    store.Insert("b", "bob", t0);

    // Used every 8 s with a 10 s limit, "a" stays live far beyond its first 10 s.
    for (int i = 1; i <= 5; ++i) {
        auto now = t0 + seconds(8 * i);
        auto view = store.Test("a", now, 10);
        ASSERT_TRUE(view && view->live) << i;
        store.Touch("a", now);
    }
    auto late = t0 + seconds(40);
    auto b = store.Test("b", late, 10);
    ASSERT_TRUE(b);
    EXPECT_FALSE(b->live);
    EXPECT_EQ(b->username, "bob");

    EXPECT_EQ(store.Sweep(late, 10), 1u);
    EXPECT_FALSE(store.Test("b", late, 10));
    EXPECT_TRUE(store.Test("a", late, 10));

    EXPECT_TRUE(store.Logout("a"));
    EXPECT_FALSE(store.Logout("a"));
    store.Touch("a", late);  // a touch after removal does not bring it back
    EXPECT_EQ(store.Size(), 0u);
}

TEST(Sessions, UseRefreshesOnlyALiveSession) {
    core::Logger log(core::Level::ERROR);
    SessionTable store(log);
    const auto t0 = Clock::now();
    store.Insert("a", "alice", t0);
    store.Insert("b", "bob", t0);
    for (int i = 1; i <= 5; ++i) {
        auto view = store.Use("a", t0 + seconds(8 * i), 10);
        ASSERT_TRUE(view && view->live) << i;
        EXPECT_EQ(view->username, "alice");
    }
    // An expired session is reported, never revived by the use that found it expired.
    for (int late : {11, 12}) {
        auto view = store.Use("b", t0 + seconds(late), 10);
        ASSERT_TRUE(view);
        EXPECT_FALSE(view->live);
    }
    EXPECT_FALSE(store.Use("missing", t0, 10));
}

}  // namespace
}  // namespace tolvane::state
