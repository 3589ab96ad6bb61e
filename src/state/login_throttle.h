#pragma once
// One budget of failed logins per client address, shared by every protocol.
//
// An address may fail `maxFailures` times within `window`; from then on each of its login
// attempts waits before its password is checked: `firstDelay` for the next one, twice as long
// for each one after, up to `maxDelay`. A success from the address, or `forgetAfter` without
// a failure, starts it afresh. Attempts that arrive together take turns: at most one of them
// is checked per current delay, so parallel connections do not multiply an attacker's rate.
// The wait comes before the check and is the same whatever the name and password, so its
// length tells nothing about them. Other addresses are never slowed.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "state/shared_state.h"

namespace tolvane::state {

// The same address for an IPv4 client whether it came over IPv4 or IPv6.
asio::ip::address Unmapped(const asio::ip::address& client);

// The in-process form of the counts: a table of addresses under one lock. (The shared form
// in redis_state.cpp keeps the same rules in a script.)
class LoginThrottle final : public LoginFailures {
public:
    using Clock = state::Clock;

    explicit LoginThrottle(LoginThrottleSettings settings, std::function<Clock::time_point()> now = Clock::now);

    // Called before a password is checked; never blocks for long.
    Turn Admit(const asio::ip::address& client);
    asio::awaitable<Turn> AwaitTurn(asio::ip::address client) override { co_return Admit(client); }
    Turn TakeTurn(const asio::ip::address& client) override { return Admit(client); }
    // The outcome of an attempt, whether or not it was checked.
    void Failed(const asio::ip::address& client) override;
    void Succeeded(const asio::ip::address& client) override;

    // Addresses with state held (for tests).
    size_t Tracked() const;

    // A bound on the addresses held at once: beyond it, the least recently failing is dropped.
    static constexpr size_t kMaxTracked = 65536;

private:
    struct Record {
        std::deque<Clock::time_point> recent;  // failures within the window, oldest first
        Duration delay{0};                     // the current wait; zero while within the budget
        Clock::time_point lastFailure{};
        Clock::time_point nextTurn{};          // when the last attempt given a turn is checked
    };

    static asio::ip::address key(const asio::ip::address& client) { return Unmapped(client); }
    bool forgotten(const Record& r, Clock::time_point now) const;
    Record& recordFor(const asio::ip::address& client, Clock::time_point now);

    LoginThrottleSettings settings_;
    std::function<Clock::time_point()> now_;
    mutable std::mutex mu_;
    std::unordered_map<asio::ip::address, Record> records_;
};

}  // namespace tolvane::state
