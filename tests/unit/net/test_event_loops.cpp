// Loops with a thread each: connections handed out in turn land on different loops, work on
// one loop always runs on the same thread, and destroying the set drops what was pending.
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/event_loops.h"

namespace tolvane::net {
namespace {

using namespace std::chrono_literals;

std::thread::id threadOf(const asio::any_io_executor& executor) {
    std::promise<std::thread::id> ran;
    asio::post(executor, [&ran] { ran.set_value(std::this_thread::get_id()); });
    auto result = ran.get_future();
    EXPECT_EQ(result.wait_for(5s), std::future_status::ready);
    return result.get();
}

TEST(EventLoopsTest, EachLoopKeepsItsOwnThread) {
    EventLoops loops(2);
    ASSERT_EQ(loops.Size(), 2u);
    std::vector<asio::any_io_executor> handedOut;
    for (int i = 0; i < 4; ++i) handedOut.push_back(loops.Next());
    // Taken in turn: the first two differ, and the next two repeat them.
    EXPECT_NE(handedOut[0], handedOut[1]);
    EXPECT_EQ(handedOut[0], handedOut[2]);
    EXPECT_EQ(handedOut[1], handedOut[3]);
    std::set<std::thread::id> threads;
    for (const auto& executor : handedOut) threads.insert(threadOf(executor));
    EXPECT_EQ(threads.size(), 2u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
    EXPECT_EQ(threadOf(handedOut[0]), threadOf(handedOut[2]));
}

TEST(EventLoopsTest, DestroyingTheSetDropsPendingWork) {
    auto stillHeld = std::make_shared<int>(0);
    std::weak_ptr<int> watch = stillHeld;
    bool fired = false;
    {
        EventLoops loops(1);
        auto timer = std::make_shared<asio::steady_timer>(loops.Next(), 1h);
        timer->async_wait([timer, held = std::move(stillHeld), &fired](const boost::system::error_code&) {
            fired = true;
        });
        timer.reset();
    }
    // The wait never completed, and what its handler held is gone with it.
    EXPECT_FALSE(fired);
    EXPECT_TRUE(watch.expired());
}

TEST(EventLoopsTest, AThrowingHandlerIsReportedAndTheLoopRunsOn) {
    std::promise<std::string> reported;
    EventLoops loops(1, [&reported](const std::string& what) { reported.set_value(what); });
    auto loop = loops.Next();
    std::thread::id before = threadOf(loop);
    asio::post(loop, [] { throw std::runtime_error("handler broke"); });
    auto what = reported.get_future();
    ASSERT_EQ(what.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(what.get(), "handler broke");
    EXPECT_EQ(threadOf(loop), before);  // the same thread serves the next handler
}

TEST(EventLoopsTest, AtLeastOneLoop) {
    EventLoops loops(0);
    EXPECT_EQ(loops.Size(), 1u);
    EXPECT_NE(threadOf(loops.Next()), std::this_thread::get_id());
}

}  // namespace
}  // namespace tolvane::net
