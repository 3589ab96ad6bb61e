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

#include "net/asio.h"

namespace tolvane::net {

// The configuration counts in seconds; finer steps serve tests.
struct LoginThrottleSettings {
    int maxFailures = 5;  // 0 turns the throttle off
    std::chrono::steady_clock::duration window = std::chrono::seconds(60);
    std::chrono::steady_clock::duration firstDelay = std::chrono::seconds(2);
    std::chrono::steady_clock::duration maxDelay = std::chrono::seconds(30);
    std::chrono::steady_clock::duration forgetAfter = std::chrono::seconds(600);
};

class LoginThrottle {
public:
    using Clock = std::chrono::steady_clock;
    using Duration = Clock::duration;

    // What an attempt does before it is answered: wait this long, then check the password;
    // an attempt without a turn (`check` false) is refused unchecked after its wait.
    struct Turn {
        Duration wait{0};
        bool check = true;
    };

    explicit LoginThrottle(LoginThrottleSettings settings, std::function<Clock::time_point()> now = Clock::now);

    // Called before a password is checked.
    Turn Admit(const asio::ip::address& client);
    // The outcome of an attempt, whether or not it was checked.
    void Failed(const asio::ip::address& client);
    void Succeeded(const asio::ip::address& client);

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

    // The same key for an IPv4 client whether it came over IPv4 or IPv6.
    static asio::ip::address key(const asio::ip::address& client);
    bool forgotten(const Record& r, Clock::time_point now) const;
    Record& recordFor(const asio::ip::address& client, Clock::time_point now);

    LoginThrottleSettings settings_;
    std::function<Clock::time_point()> now_;
    mutable std::mutex mu_;
    std::unordered_map<asio::ip::address, Record> records_;
};

}  // namespace tolvane::net
