#pragma once
// The state shared by every instance that names one Redis: sessions as keys that expire after
// the session timeout, failed-login counts as one small hash per client address, changed only
// by a script so that instances never race. Redis 6.2 or later (GETEX, GETDEL).

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "state/login_throttle.h"
#include "state/redis_link.h"
#include "state/shared_state.h"

namespace tolvane::state {

// Sessions in Redis. Each key lives for the session timeout from its last renewal. An instance
// takes a session that Redis confirmed on trust for kTrustFor (web requests look a session up
// on every request), so a logout through another instance ends it here within that time; and
// it renews the key at most once per renewal period (a tenth of the timeout, between one and
// ten seconds), so a session may end up to that much before a full timeout of idleness.
class RedisSessions final : public SessionStore {
public:
    static constexpr auto kTrustFor = std::chrono::milliseconds(500);
    static constexpr auto kShortestRenewal = std::chrono::seconds(1);
    static constexpr auto kLongestRenewal = std::chrono::seconds(10);
    // Sessions taken on trust at most; beyond, the oldest confirmations are dropped.
    static constexpr size_t kMaxTrusted = 65536;

    RedisSessions(RedisLink& link, std::chrono::seconds timeout, core::Logger& logger);

    std::optional<SessionAnswer> UseAtOnce(const std::string& id) override;
    asio::awaitable<SessionAnswer> Use(std::string id) override;
    asio::awaitable<bool> Create(std::string id, std::string username) override;
    asio::awaitable<bool> Logout(std::string id) override;
    void Sweep() override;

private:
    struct Confirmed {
        std::string username;
        Clock::time_point at;         // when Redis last said the session was live
        Clock::time_point renewedAt;  // when its key's expiry was last renewed from here
    };

    bool renewalDue(const std::string& id, Clock::time_point now) const;
    void trust(const std::string& id, std::string username, Clock::time_point now, bool renewed);
    void forget(const std::string& id);

    RedisLink& link_;
    const std::string timeoutMillis_;
    const Clock::duration renewEvery_;
    core::Logger& logger_;
    mutable std::shared_mutex mu_;
    std::unordered_map<std::string, Confirmed> trusted_;
};

// Failed logins in Redis, by the rules of LoginThrottle. While Redis cannot be reached, the
// attempts are counted by this instance alone (its own LoginThrottle), so logins go on.
class RedisLoginFailures final : public LoginFailures {
public:
    RedisLoginFailures(RedisLink& link, LoginThrottleSettings settings, core::Logger& logger);

    asio::awaitable<Turn> AwaitTurn(asio::ip::address client) override;
    Turn TakeTurn(const asio::ip::address& client) override;
    void Failed(const asio::ip::address& client) override;
    void Succeeded(const asio::ip::address& client) override;

private:
    bool off() const { return settings_.maxFailures <= 0; }
    RedisLink::Command command(std::string_view op, const asio::ip::address& client) const;
    Turn turnOf(const RedisAnswer& answer, const asio::ip::address& client);

    RedisLink& link_;
    LoginThrottleSettings settings_;
    core::Logger& logger_;
    LoginThrottle local_;
};

class RedisState final : public SharedState {
public:
    RedisState(const core::RedisAddress& address, std::chrono::seconds sessionTimeout, LoginThrottleSettings throttle,
               core::Logger& logger);
    // The link goes first: its thread may still be recording an outcome in the others.
    ~RedisState() override { link_.reset(); }

    SessionStore& Sessions() override { return *sessions_; }
    LoginFailures& Failures() override { return *failures_; }
    std::string Describe() const override { return description_; }

private:
    std::string description_;
    std::unique_ptr<RedisLink> link_;
    std::unique_ptr<RedisSessions> sessions_;
    std::unique_ptr<RedisLoginFailures> failures_;
};

}  // namespace tolvane::state
