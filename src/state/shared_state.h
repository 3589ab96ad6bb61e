#pragma once
// State that every instance of the server behind one load balancer must agree on: the web
// sessions and the failed-login counts of each client address. One interface for each, with
// two implementations: in this process (the default) and in Redis. Only Open knows which one
// runs; the web server and the login gate see the interfaces alone.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio.hpp>

#include "core/config.h"
#include "core/logger.h"

namespace tolvane::state {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// What the store says of a session identifier.
enum class SessionStatus {
    live,         // a session of `username`, now renewed
    gone,         // no such session, or expired
    unavailable,  // the store could not be asked: neither live nor denied
};

struct SessionAnswer {
    SessionStatus status = SessionStatus::gone;
    std::string username;
};

// Web sessions: each lives while it is used at least once per session timeout.
class SessionStore {
public:
    virtual ~SessionStore() = default;

    // Looks the session up and renews a live one, when the store can answer without waiting:
    // the in-process store always does; a shared one for a session it confirmed very lately.
    // Nothing when the store must be asked (then Use).
    virtual std::optional<SessionAnswer> UseAtOnce(const std::string& id) = 0;
    // The same, asking the store; resumes on the caller's executor.
    virtual asio::awaitable<SessionAnswer> Use(std::string id) = 0;
    // Keeps a new session of the user under the identifier (from generateSessionID); false
    // when the store cannot be reached.
    virtual asio::awaitable<bool> Create(std::string id, std::string username) = 0;
    // Ends the session everywhere (the logout is logged when there was one); false when the
    // store cannot be reached.
    virtual asio::awaitable<bool> Logout(std::string id) = 0;
    // Drops what has expired; called now and then.
    virtual void Sweep() = 0;
};

// Failed logins per client address, by the rules of LoginThrottle (login_throttle.h).
class LoginFailures {
public:
    using Duration = Clock::duration;

    // What an attempt does before it is answered: wait this long, then check the password;
    // an attempt without a turn (`check` false) is refused unchecked after its wait.
    struct Turn {
        Duration wait{0};
        bool check = true;
    };

    virtual ~LoginFailures() = default;

    // Called before a password is checked, from a coroutine: its thread is never blocked.
    virtual asio::awaitable<Turn> AwaitTurn(asio::ip::address client) = 0;
    // The same from a thread that may block (for at most the store's time limit).
    virtual Turn TakeTurn(const asio::ip::address& client) = 0;
    // The outcome of an attempt, whether or not it was checked. Never blocks: a shared store
    // records it in the background, in the order given.
    virtual void Failed(const asio::ip::address& client) = 0;
    virtual void Succeeded(const asio::ip::address& client) = 0;
};

// The throttle's numbers; the configuration counts in seconds, finer steps serve tests.
struct LoginThrottleSettings {
    int maxFailures = 5;  // 0 turns the throttle off
    Clock::duration window = std::chrono::seconds(60);
    Clock::duration firstDelay = std::chrono::seconds(2);
    Clock::duration maxDelay = std::chrono::seconds(30);
    Clock::duration forgetAfter = std::chrono::seconds(600);
};

// The stores of one process, made once at start-up by Open.
class SharedState {
public:
    virtual ~SharedState() = default;
    virtual SessionStore& Sessions() = 0;
    virtual LoginFailures& Failures() = 0;
    // Where the state lives, as logs may show it (never a password).
    virtual std::string Describe() const = 0;
};

// The stores the configuration names: in this process, or in Redis (connected in the
// background; until it answers, sessions are unavailable and logins are counted here).
std::unique_ptr<SharedState> Open(const core::StateConfig& config, std::chrono::seconds sessionTimeout,
                                  LoginThrottleSettings throttle, core::Logger& logger);

}  // namespace tolvane::state
