/*
 * Answers session calls straight from the in-process table, reading the clock once per call.
 */
#include "state/memory_state.h"

namespace tolvane::state {

std::optional<SessionAnswer> MemorySessions::UseAtOnce(const std::string& id) {
    auto session = table_.Use(id, Clock::now(), timeout_);
    if (!session) return SessionAnswer{};
    // A session that is found but not live is removed on the spot and answered exactly like an
    // unknown id.
    if (!session->live) {
        table_.Remove(id);
        return SessionAnswer{};
    }
    return SessionAnswer{SessionStatus::live, std::move(session->username)};
}

asio::awaitable<bool> MemorySessions::Create(std::string id, std::string username) {
    table_.Insert(id, username, Clock::now());
    co_return true;
}

asio::awaitable<bool> MemorySessions::Logout(std::string id) {
    table_.Logout(id);
    co_return true;
}

void MemorySessions::Sweep() { table_.Sweep(Clock::now(), timeout_); }

}  // namespace tolvane::state
