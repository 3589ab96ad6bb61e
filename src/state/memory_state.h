/*
 * Puts the in-process session table and login throttle behind the shared-state interfaces, so
 * callers need not know which store they use. The coroutine forms wrap plain calls and finish
 * without suspending.
 */
#pragma once
// The state of one process alone: sessions in a SessionTable, failed logins in a LoginThrottle.
// Every answer is at hand, so nothing waits.

#include <chrono>
#include <memory>

#include "state/login_throttle.h"
#include "state/session_table.h"
#include "state/shared_state.h"

namespace tolvane::state {

class MemorySessions final : public SessionStore {
public:
    MemorySessions(std::chrono::seconds timeout, core::Logger& logger) : timeout_(timeout.count()), table_(logger) {}

    std::optional<SessionAnswer> UseAtOnce(const std::string& id) override;
    // The dereference relies on UseAtOnce returning an answer on every path, an unknown id
    // included; it must never return an empty optional here.
    asio::awaitable<SessionAnswer> Use(std::string id) override { co_return *UseAtOnce(id); }
    asio::awaitable<bool> Create(std::string id, std::string username) override;
    asio::awaitable<bool> Logout(std::string id) override;
    void Sweep() override;

    const SessionTable& Table() const { return table_; }

private:
    int64_t timeout_;
    SessionTable table_;
};

class MemoryState final : public SharedState {
public:
    MemoryState(std::chrono::seconds sessionTimeout, LoginThrottleSettings throttle, core::Logger& logger)
        : sessions_(sessionTimeout, logger), failures_(throttle) {}

    // Both accessors hand out references to members, so they must not be used after this object is
    // gone.
    SessionStore& Sessions() override { return sessions_; }
    LoginFailures& Failures() override { return failures_; }
    std::string Describe() const override { return "memory"; }

private:
    MemorySessions sessions_;
    LoginThrottle failures_;
};

}  // namespace tolvane::state
