// The descriptor budget against what sessions open (files, data connections, listeners): an
// open must leave the reserve and each listener's unused floor free, whoever made it.
#include <gtest/gtest.h>

#include "net/descriptors.h"

namespace tolvane::net {
namespace {

TEST(DescriptorBudget, SessionOpensLeaveTheReserveAndEveryListenersFloor) {
    DescriptorBudget budget;
    EXPECT_TRUE(budget.LeavesReserve(1 << 20));  // not configured: no limit
    // A limit of 1000, 50 of it kept back: far more than a test process has open, so each
    // listener's floor is the largest one (64).
    constexpr int kReserve = 50;
    const uint64_t limit = 1000;
    budget.Configure(limit, kReserve);
    int first = budget.Register();
    budget.Register();
    // Two listeners share what is left after the reserve; each keeps a floor of its own,
    // which session opens may not take, nor the lower half of the reserve.
    auto highestAllowed = [&] {
        int fd = static_cast<int>(limit);
        while (fd > 0 && !budget.LeavesReserve(fd)) --fd;
        return fd;
    };
    int before = highestAllowed();
    EXPECT_EQ(before, static_cast<int>(limit) - 1 - kReserve / 2 - 2 * 64);
    EXPECT_FALSE(budget.LeavesReserve(before + 1));
    // Connections a listener has taken fill its floor: that part is no longer kept back.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(budget.TryTake(first, -1));
    EXPECT_EQ(highestAllowed(), before + 10);
    for (int i = 0; i < 10; ++i) budget.Give(first);
    EXPECT_EQ(highestAllowed(), before);
}

}  // namespace
}  // namespace tolvane::net
