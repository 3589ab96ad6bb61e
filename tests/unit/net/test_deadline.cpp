// Phase limits on a loopback connection: a limit passes and shuts the socket down; a later
// phase replaces an earlier one in either order; clearing stops a limit; a moving phase lasts
// while bytes move and ends once they stop.
#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "net/deadline.h"

namespace tolvane::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Pair {
    asio::io_context io;
    tcp::socket server{io};
    tcp::socket client{io};

    Pair() {
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        client.connect(acceptor.local_endpoint());
        acceptor.accept(server);
    }

    // Runs the loop until the server socket's pending read ends (then returns how long after
    // `start` that was) or `limit` passes (then nothing).
    std::optional<Clock::duration> readEndsWithin(Clock::duration limit, Clock::time_point start = Clock::now()) {
        std::optional<Clock::duration> ended;
        char byte;
        server.async_read_some(asio::buffer(&byte, 1), [&](const boost::system::error_code& ec, size_t) {
            if (ec) ended = Clock::now() - start;
        });
        io.restart();
        io.run_for(limit);
        return ended;
    }
};

TEST(Deadline, PhaseLimitsShutTheSocketDownWhenTheyPass) {
    struct Case {
        const char* name;
        Clock::duration first, then;  // the second limit replaces the first at once
        bool expires;
        Clock::duration expiresAfter;  // at least
    };
    const Case cases[] = {
        {"one limit", 150ms, 0ms, true, 140ms},
        {"a longer limit after a shorter", 50ms, 400ms, true, 390ms},
        {"a shorter limit after a longer", 5s, 100ms, true, 90ms},
    };
    for (const auto& c : cases) {
        Pair pair;
        Deadline deadline(pair.server);
        // Counted from before the last limit is set: a timer never fires early, however long
        // a busy machine keeps this thread from the next line.
        auto start = Clock::now();
        deadline.Within(c.first);
        if (c.then > 0ms) {
            start = Clock::now();
            deadline.Within(c.then);
        }
        auto ended = pair.readEndsWithin(2s, start);
        ASSERT_TRUE(ended.has_value()) << c.name;
        EXPECT_GE(*ended, c.expiresAfter) << c.name;
        EXPECT_LT(*ended, 1500ms) << c.name;
        EXPECT_TRUE(deadline.Expired()) << c.name;
    }
}

TEST(Deadline, ClearedOrZeroLimitsNeverPass) {
    Pair pair;
    Deadline deadline(pair.server);
    deadline.Within(50ms);
    deadline.Clear();
    EXPECT_FALSE(pair.readEndsWithin(300ms).has_value());
    deadline.Within(0ms);
    deadline.WhileMoving(0ms);
    EXPECT_FALSE(pair.readEndsWithin(200ms).has_value());
    EXPECT_FALSE(deadline.Expired());
}

TEST(Deadline, MovingPhaseLastsWhileBytesMoveAndEndsWhenTheyStop) {
    Pair pair;
    Deadline deadline(pair.server);
    // The limit is long against the ticks so that a busy machine pausing this thread for a
    // moment cannot pass for a stalled connection.
    deadline.WhileMoving(600ms);
    // A byte every 50 ms for 1.6 s: over twice the limit, never cut.
    asio::steady_timer ticker(pair.io);
    int sent = 0;
    std::function<void()> tick = [&] {
        if (++sent > 32) return;
        char byte = 'x';
        asio::write(pair.client, asio::buffer(&byte, 1));
        ticker.expires_after(50ms);
        ticker.async_wait([&](const boost::system::error_code& ec) { if (!ec) tick(); });
    };
    tick();
    std::string received;
    std::function<void()> read;
    std::array<char, 64> chunk;
    bool cut = false;
    read = [&] {
        pair.server.async_read_some(asio::buffer(chunk), [&](const boost::system::error_code& ec, size_t n) {
            if (ec) {
                cut = true;
                return;
            }
            received.append(chunk.data(), n);
            read();
        });
    };
    read();
    auto start = Clock::now();
    pair.io.run_for(1600ms);
    EXPECT_FALSE(cut);
    EXPECT_FALSE(deadline.Expired());
    // The bytes stop: the phase ends after the limit plus at most two looks at the counters.
    pair.io.restart();
    while (!cut && Clock::now() - start < 5s) pair.io.run_for(20ms);
    EXPECT_TRUE(cut);
    EXPECT_TRUE(deadline.Expired());
    EXPECT_LT(Clock::now() - start, 1600ms + 600ms + 2 * 150ms + 1s);
}

TEST(Deadline, CancelExpiryLeavesTheConnectionUsableForALastWord) {
    Pair pair;
    Deadline deadline(pair.server, Deadline::Expiry::cancel);
    // An absolute end, as a login's time is.
    deadline.Until(Clock::now() + 100ms);
    auto ended = pair.readEndsWithin(2s);
    ASSERT_TRUE(ended.has_value());
    EXPECT_GE(*ended, 90ms);
    EXPECT_TRUE(deadline.Expired());
    // Still connected: a farewell reaches the client.
    std::string farewell = "421 bye\r\n";
    asio::write(pair.server, asio::buffer(farewell));
    std::string got(farewell.size(), '\0');
    asio::read(pair.client, asio::buffer(got));
    EXPECT_EQ(got, farewell);
    // A new phase starts afresh.
    deadline.Within(5s);
    EXPECT_FALSE(deadline.Expired());
}

TEST(Deadline, AnActionOfItsOwnRunsOnceWhenTheLimitPasses) {
    asio::io_context io;
    int ran = 0;
    {
        Deadline deadline(io.get_executor(), [&ran] { ++ran; });
        deadline.Within(50ms);
        io.run_for(300ms);
        EXPECT_EQ(ran, 1);
        EXPECT_TRUE(deadline.Expired());
        // Destroyed with a limit pending: the action never runs again.
        deadline.Within(50ms);
    }
    io.restart();
    io.run_for(200ms);
    EXPECT_EQ(ran, 1);
}

TEST(Deadline, EndingBeforeItsLimitLeavesTheSocketAlone) {
    Pair pair;
    {
        Deadline deadline(pair.server);
        deadline.Within(50ms);
        deadline.WhileMoving(40ms);
    }
    EXPECT_FALSE(pair.readEndsWithin(300ms).has_value());
}

}  // namespace
}  // namespace tolvane::net
