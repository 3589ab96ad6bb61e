#include "state/login_throttle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvane::state {
namespace {

using namespace std::chrono_literals;
using Clock = LoginThrottle::Clock;

enum class Op { fail, succeed, admit };

// One event at a second of the fake clock; for `admit`, the turn it must be given.
struct Step {
    int at;
    Op op;
    const char* client;
    int waitSeconds = 0;
    bool check = true;
};

struct Scenario {
    const char* name;
    LoginThrottleSettings settings;
    std::vector<Step> steps;
};

void PrintTo(const Scenario& scenario, std::ostream* os) { *os << scenario.name; }

constexpr const char* A = "192.0.2.7";
constexpr const char* B = "192.0.2.8";

// Five failures at second 0..4 from A.
std::vector<Step> budgetSpent(std::vector<Step> then) {
    std::vector<Step> steps;
    for (int i = 0; i < 5; ++i) steps.push_back({i, Op::fail, A});
    steps.insert(steps.end(), then.begin(), then.end());
    return steps;
}

const LoginThrottleSettings kDefaults{};

class LoginThrottleArithmetic : public testing::TestWithParam<Scenario> {};

TEST_P(LoginThrottleArithmetic, GivesEachAttemptItsTurn) {
    const auto& scenario = GetParam();
    Clock::time_point start{1000h};
    Clock::time_point now = start;
    LoginThrottle throttle(scenario.settings, [&] { return now; });
    for (size_t i = 0; i < scenario.steps.size(); ++i) {
        const Step& step = scenario.steps[i];
        SCOPED_TRACE(testing::Message() << "step " << i << " at " << step.at << "s from " << step.client);
        now = start + std::chrono::seconds(step.at);
        auto client = asio::ip::make_address(step.client);
        switch (step.op) {
            case Op::fail: throttle.Failed(client); break;
            case Op::succeed: throttle.Succeeded(client); break;
            case Op::admit: {
                auto turn = throttle.Admit(client);
                EXPECT_EQ(turn.wait, std::chrono::seconds(step.waitSeconds));
                EXPECT_EQ(turn.check, step.check);
                break;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoginThrottleArithmetic,
    testing::Values(
        Scenario{"WithinBudgetNeverWaits", kDefaults,
                 {{0, Op::fail, A}, {1, Op::fail, A}, {2, Op::fail, A}, {3, Op::fail, A}, {4, Op::admit, A, 0}}},
        Scenario{"DelayDoublesUpToTheLongest", kDefaults,
                 budgetSpent({{10, Op::admit, A, 2}, {12, Op::fail, A},
                              {20, Op::admit, A, 4}, {24, Op::fail, A},
                              {30, Op::admit, A, 8}, {38, Op::fail, A},
                              {40, Op::admit, A, 16}, {56, Op::fail, A},
                              {60, Op::admit, A, 30}, {90, Op::fail, A},
                              {100, Op::admit, A, 30}})},
        // Slowed once, an address stays slowed even when its failures thin out.
        Scenario{"SlowedAddressStaysSlowedPastTheWindow", kDefaults,
                 budgetSpent({{100, Op::admit, A, 2}, {102, Op::fail, A}, {300, Op::admit, A, 4}})},
        Scenario{"FailuresSpreadBeyondTheWindowNeverWait", kDefaults,
                 {{0, Op::fail, A}, {20, Op::fail, A}, {40, Op::fail, A}, {60, Op::fail, A}, {80, Op::fail, A},
                  {100, Op::fail, A}, {101, Op::admit, A, 0}}},
        Scenario{"FailureAtTheWindowsEdgeNoLongerCounts", kDefaults,
                 {{0, Op::fail, A}, {57, Op::fail, A}, {58, Op::fail, A}, {59, Op::fail, A}, {60, Op::fail, A},
                  {60, Op::admit, A, 0}, {61, Op::fail, A}, {61, Op::admit, A, 2}}},
        Scenario{"SuccessStartsAfresh", kDefaults,
                 budgetSpent({{5, Op::succeed, A}, {6, Op::admit, A, 0}, {7, Op::fail, A}, {8, Op::fail, A},
                              {9, Op::fail, A}, {10, Op::fail, A}, {11, Op::admit, A, 0}})},
        Scenario{"TenQuietMinutesStartAfresh", kDefaults,
                 budgetSpent({{10, Op::admit, A, 2}, {12, Op::fail, A}, {611, Op::admit, A, 4},
                              {616, Op::admit, A, 0}})},
        Scenario{"OtherAddressIsNeverSlowed", kDefaults,
                 budgetSpent({{5, Op::admit, B, 0}, {5, Op::succeed, B}, {6, Op::admit, A, 2}})},
        Scenario{"MappedAddressIsTheSameClient", kDefaults,
                 budgetSpent({{5, Op::admit, "::ffff:192.0.2.7", 2}})},
        Scenario{"DistinctIPv6AddressesAreDistinctClients", kDefaults,
                 {{0, Op::fail, "2001:db8::1"}, {0, Op::fail, "2001:db8::1"}, {0, Op::fail, "2001:db8::1"},
                  {0, Op::fail, "2001:db8::1"}, {0, Op::fail, "2001:db8::1"}, {1, Op::admit, "2001:db8::1", 2},
                  {1, Op::admit, "2001:db8::2", 0}}},
        // Parallel attempts take turns one delay apart; none waits longer than the longest delay.
        Scenario{"ParallelAttemptsTakeTurns", kDefaults,
                 budgetSpent({{10, Op::admit, A, 2}, {10, Op::admit, A, 4}, {10, Op::admit, A, 6},
                              {11, Op::admit, A, 7}})},
        Scenario{"AttemptsBeyondTheLongestDelayAreRefusedUnchecked",
                 LoginThrottleSettings{1, 60s, 10s, 20s, 600s},
                 {{0, Op::fail, A}, {1, Op::admit, A, 10}, {1, Op::admit, A, 20}, {1, Op::admit, A, 20, false},
                  {25, Op::admit, A, 10}}},
        Scenario{"ZeroBudgetTurnsTheThrottleOff", LoginThrottleSettings{0, 60s, 2s, 30s, 600s},
                 {{0, Op::fail, A}, {0, Op::fail, A}, {0, Op::fail, A}, {1, Op::admit, A, 0}}}),
    [](const testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

TEST(LoginThrottle, TableOfAddressesStaysBounded) {
    Clock::time_point now{1000h};
    LoginThrottle throttle(LoginThrottleSettings{}, [&] { return now; });
    auto slowed = asio::ip::make_address("198.51.100.1");
    for (int i = 0; i < 5; ++i) throttle.Failed(slowed);
    for (uint32_t i = 0; i < LoginThrottle::kMaxTracked + 10; ++i) {
        now += 1ms;
        throttle.Failed(asio::ip::address_v4(0x0a000000u + i));
    }
    EXPECT_LE(throttle.Tracked(), LoginThrottle::kMaxTracked);
    // The least recently failing made room; the newest is still counted.
    EXPECT_EQ(throttle.Admit(slowed).wait, 0s);
    auto newest = asio::ip::address_v4(0x0a000000u + LoginThrottle::kMaxTracked + 9);
    for (int i = 0; i < 4; ++i) throttle.Failed(newest);
    EXPECT_EQ(throttle.Admit(newest).wait, 2s);
}

}  // namespace
}  // namespace tolvane::state
