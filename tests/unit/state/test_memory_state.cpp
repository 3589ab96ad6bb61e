#include "state/memory_state.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace tolvane::state {
namespace {

using namespace std::chrono_literals;

// Runs one of the store's coroutines to its end.
template <typename T>
T await(asio::awaitable<T> work) {
    asio::io_context io;
    auto done = asio::co_spawn(io, std::move(work), asio::use_future);
    io.run();
    return done.get();
}

std::string newId() {
    auto id = generateSessionID();
    EXPECT_TRUE(id);
    return id.value_or("");
}

TEST(MemorySessions, CreateUseLogout) {
    core::Logger log(core::Level::ERROR);
    MemorySessions store(3600s, log);
    std::string id = newId();
    ASSERT_TRUE(await(store.Create(id, "alice")));

    // Every answer is at hand: nothing ever has to be awaited.
    for (int i = 0; i < 3; ++i) {
        auto known = store.UseAtOnce(id);
        ASSERT_TRUE(known);
        EXPECT_EQ(known->status, SessionStatus::live);
        EXPECT_EQ(known->username, "alice");
    }
    auto asked = await(store.Use(id));
    EXPECT_EQ(asked.status, SessionStatus::live);
    EXPECT_EQ(asked.username, "alice");

    const char* strangers[] = {"", "unknown", "0000000000000000000000000000000000000000000000000000000000000000"};
    for (const char* other : strangers) EXPECT_EQ(store.UseAtOnce(other)->status, SessionStatus::gone) << other;

    EXPECT_TRUE(await(store.Logout(id)));
    EXPECT_EQ(store.UseAtOnce(id)->status, SessionStatus::gone);
    EXPECT_TRUE(await(store.Logout(id)));  // a second logout finds nothing and is no failure
    EXPECT_EQ(store.Table().Size(), 0u);
}

TEST(MemorySessions, ExpiredSessionIsGoneAndDropped) {
    core::Logger log(core::Level::ERROR);
    // A timeout of zero: no session outlives the moment it was last used.
    MemorySessions store(0s, log);
    std::string first = newId(), second = newId();
    ASSERT_TRUE(await(store.Create(first, "alice")));
    ASSERT_TRUE(await(store.Create(second, "bob")));
    std::this_thread::sleep_for(1ms);
    EXPECT_EQ(store.UseAtOnce(first)->status, SessionStatus::gone);
    EXPECT_EQ(store.Table().Size(), 1u);  // the use that found it expired dropped it
    store.Sweep();
    EXPECT_EQ(store.Table().Size(), 0u);
    EXPECT_EQ(store.UseAtOnce(second)->status, SessionStatus::gone);
}

TEST(MemoryState, OpenMakesTheInProcessStoresByDefault) {
    core::Logger log(core::Level::ERROR);
    auto state = Open(core::StateConfig{}, 60s, LoginThrottleSettings{1, 60s, 2s, 2s, 600s}, log);
    EXPECT_EQ(state->Describe(), "memory");
    auto client = asio::ip::make_address("192.0.2.9");
    EXPECT_EQ(await(state->Failures().AwaitTurn(client)).wait, 0s);
    state->Failures().Failed(client);
    // The outcome counts at once, for both kinds of caller.
    EXPECT_EQ(await(state->Failures().AwaitTurn(client)).wait, 2s);
    auto blocking = state->Failures().TakeTurn(client);
    EXPECT_EQ(blocking.wait, 2s);
    EXPECT_FALSE(blocking.check);  // a second turn would be 4 s away, past the longest delay
    std::string id = newId();
    ASSERT_TRUE(await(state->Sessions().Create(id, "carol")));
    EXPECT_EQ(state->Sessions().UseAtOnce(id)->username, "carol");
}

}  // namespace
}  // namespace tolvane::state
