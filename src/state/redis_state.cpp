/*
 * Keeps web sessions and failed-login counts in Redis. UseAtOnce answers from the trusted_ table
 * alone; when it has no fresh entry, Use asks Redis and trust records the confirmation for later
 * requests. Login attempts get their turn from a script that Redis runs, and outcomes are sent
 * without waiting for a reply; when Redis gives no usable answer, local_ decides or counts
 * instead. Both stores share the one RedisLink that RedisState owns.
 */
#include "state/redis_state.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "state/session_table.h"

namespace tolvane::state {
namespace {

using std::chrono::milliseconds;

constexpr std::string_view kSessionPrefix = "tolvane:session:";
constexpr std::string_view kFailuresPrefix = "tolvane:login-failures:";

// The throttle's rules (LoginThrottle) on one address's hash, in milliseconds of Redis's own
// clock, so instances whose clocks differ still agree. Fields: delay (0 while within the
// budget), last (the last failure), next (when the last attempt given a turn is checked),
// recent (failures within the window, comma-separated). ARGV: the operation (admit, failed or
// succeeded), max failures, window, first delay, longest delay, forget after. An admission
// answers {wait, check}; the key expires once the address would be forgotten.
constexpr std::string_view kThrottleScript = R"lua(
local key, op = KEYS[1], ARGV[1]
if op == 'succeeded' then
  redis.call('DEL', key)
  return 0
end
local maxFailures, window, firstDelay, maxDelay, forgetAfter =
  tonumber(ARGV[2]), tonumber(ARGV[3]), tonumber(ARGV[4]), tonumber(ARGV[5]), tonumber(ARGV[6])
local clock = redis.call('TIME')
local now = tonumber(clock[1]) * 1000 + math.floor(tonumber(clock[2]) / 1000)
local held = redis.call('HMGET', key, 'delay', 'last', 'next', 'recent')
local delay, last, nextTurn, recent = tonumber(held[1]) or 0, tonumber(held[2]) or 0, tonumber(held[3]) or 0, held[4] or ''
if now - last >= forgetAfter and now >= nextTurn then
  delay, nextTurn, recent = 0, 0, ''
end
local function text(n) return string.format('%d', n) end
local function keep()
  redis.call('HSET', key, 'delay', text(delay), 'last', text(last), 'next', text(nextTurn), 'recent', recent)
  redis.call('PEXPIRE', key, text(math.max(last + forgetAfter, nextTurn) - now + 1))
end
if op == 'admit' then
  if delay == 0 then return {0, 1} end
  local turn = math.max(now, nextTurn) + delay
  if turn - now > maxDelay then return {maxDelay, 0} end
  nextTurn = turn
  keep()
  return {turn - now, 1}
end
last = now
if delay > 0 then
  delay = math.min(delay * 2, maxDelay)
else
  local kept = {}
  for at in string.gmatch(recent, '%d+') do
    if now - tonumber(at) < window then kept[#kept + 1] = at end
  end
  kept[#kept + 1] = text(now)
  if #kept >= maxFailures then
    delay = firstDelay
    kept = {}
  end
  recent = table.concat(kept, ',')
end
keep()
return 0
)lua";

std::string millis(Clock::duration d) {
    return std::to_string(std::chrono::duration_cast<milliseconds>(d).count());
}

std::string sessionKey(const std::string& id) { return std::string(kSessionPrefix) + id; }

SessionAnswer unavailable() { return SessionAnswer{SessionStatus::unavailable, {}}; }

}  // namespace

// The division is in whole seconds before the clamp: a timeout of 1800 s gives 180 and is held to
// 10 s, 45 s gives 4 s, and 5 s gives 0, raised to 1 s.
RedisSessions::RedisSessions(RedisLink& link, std::chrono::seconds timeout, core::Logger& logger)
    : link_(link),
      timeoutMillis_(millis(timeout)),
      renewEvery_(std::clamp<Clock::duration>(timeout / 10, kShortestRenewal, kLongestRenewal)),
      logger_(logger) {}

std::optional<SessionAnswer> RedisSessions::UseAtOnce(const std::string& id) {
    // Text of another form names no session: Redis is not asked about it.
    if (!IsSessionID(id)) return SessionAnswer{};
    std::shared_lock lock(mu_);
    auto found = trusted_.find(id);
    // This path neither renews the key nor moves `at`, so even a session in constant use goes back
    // to Redis after kTrustFor, where a logout elsewhere shows and a renewal can happen.
    if (found == trusted_.end() || Clock::now() - found->second.at >= kTrustFor) return std::nullopt;
    return SessionAnswer{SessionStatus::live, found->second.username};
}

asio::awaitable<SessionAnswer> RedisSessions::Use(std::string id) {
    if (!IsSessionID(id)) co_return SessionAnswer{};
    // Taken before the question goes out, so the trust period also covers the time Redis took: an
    // answer after 200 ms leaves 300 ms of trust.
    auto now = Clock::now();
    bool renew = renewalDue(id, now);
    RedisLink::Command command{"GET", sessionKey(id)};
    if (renew) command = {"GETEX", sessionKey(id), "PX", timeoutMillis_};
    auto asking = link_.Ask(std::move(command));
    RedisAnswer answer = co_await std::move(asking);
    if (!answer.reached || answer.error) co_return unavailable();
    if (answer.nil) {
        forget(id);
        co_return SessionAnswer{};
    }
    trust(id, answer.text, now, renew);
    co_return SessionAnswer{SessionStatus::live, std::move(answer.text)};
}

asio::awaitable<bool> RedisSessions::Create(std::string id, std::string username) {
    auto now = Clock::now();
    auto storing = link_.Ask({"SET", sessionKey(id), username, "PX", timeoutMillis_});
    RedisAnswer answer = co_await std::move(storing);
    if (!answer.reached || answer.error) co_return false;
    trust(id, std::move(username), now, true);
    co_return true;
}

asio::awaitable<bool> RedisSessions::Logout(std::string id) {
    if (!IsSessionID(id)) co_return true;
    forget(id);
    // GETDEL returns the username for the log and deletes the key in one step, so of two logouts
    // at once only one gets the name and logs it.
    auto ending = link_.Ask({"GETDEL", sessionKey(id)});
    RedisAnswer answer = co_await std::move(ending);
    if (!answer.reached || answer.error) co_return false;
    if (!answer.nil) logger_.Info("User logged out: {}", answer.text);
    co_return true;
}

void RedisSessions::Sweep() {
    auto now = Clock::now();
    std::unique_lock lock(mu_);
    std::erase_if(trusted_, [&](const auto& entry) { return now - entry.second.at >= kTrustFor; });
}

bool RedisSessions::renewalDue(const std::string& id, Clock::time_point now) const {
    std::shared_lock lock(mu_);
    auto found = trusted_.find(id);
    return found == trusted_.end() || now - found->second.renewedAt >= renewEvery_;
}

void RedisSessions::trust(const std::string& id, std::string username, Clock::time_point now, bool renewed) {
    std::unique_lock lock(mu_);
    if (trusted_.size() >= kMaxTrusted && !trusted_.contains(id)) {
        // SECURITY: many sessions in use at once must not grow the table without bound.
        std::erase_if(trusted_, [&](const auto& entry) { return now - entry.second.at >= kTrustFor; });
        // When every entry is still fresh the whole table goes; that costs a round trip and a
        // renewal per session, not a logout.
        if (trusted_.size() >= kMaxTrusted) trusted_.clear();
    }
    auto& entry = trusted_[id];
    // A plain GET leaves renewedAt alone: moving it would put off the next GETEX each time, and
    // the key would run out under a session in use. An empty username marks an entry just made.
    if (renewed || entry.username.empty()) entry.renewedAt = now;
    entry.username = std::move(username);
    entry.at = now;
}

void RedisSessions::forget(const std::string& id) {
    std::unique_lock lock(mu_);
    trusted_.erase(id);
}

RedisLoginFailures::RedisLoginFailures(RedisLink& link, LoginThrottleSettings settings, core::Logger& logger)
    : link_(link), settings_(settings), logger_(logger), local_(settings) {
    // A first delay above the longest would make the script turn every delayed attempt away: with
    // 60 s against 30 s, turn - now is at least 60 s, so no password would be checked.
    settings_.firstDelay = std::min(settings_.firstDelay, settings_.maxDelay);
}

// The "1" says one key follows, KEYS[1]; the rest become ARGV[1] to ARGV[6], so their order must
// match the script. With the default settings the fifth failure within 60 s sets a delay of 2 s,
// and further ones 4, 8, 16 and then 30 s; three attempts arriving together at a delay of 2 s wait
// 2, 4 and 6 s.
RedisLink::Command RedisLoginFailures::command(std::string_view op, const asio::ip::address& client) const {
    return {"EVAL",
            std::string(kThrottleScript),
            "1",
            std::string(kFailuresPrefix) + Unmapped(client).to_string(),
            std::string(op),
            std::to_string(settings_.maxFailures),
            millis(settings_.window),
            millis(settings_.firstDelay),
            millis(settings_.maxDelay),
            millis(settings_.forgetAfter)};
}

LoginFailures::Turn RedisLoginFailures::turnOf(const RedisAnswer& answer, const asio::ip::address& client) {
    if (answer.error) logger_.Error("Shared state store refused the login throttle's script: {}", answer.text);
    // An admission answers two integers, {4000, 1} being a wait of 4 s and then a check; any other
    // reply leaves the decision to local_.
    if (!answer.reached || answer.error || answer.integers.size() != 2) return local_.Admit(client);
    return Turn{milliseconds(answer.integers[0]), answer.integers[1] != 0};
}

asio::awaitable<LoginFailures::Turn> RedisLoginFailures::AwaitTurn(asio::ip::address client) {
    if (off()) co_return Turn{};
    auto asking = link_.Ask(command("admit", client));
    RedisAnswer answer = co_await std::move(asking);
    co_return turnOf(answer, client);
}

LoginFailures::Turn RedisLoginFailures::TakeTurn(const asio::ip::address& client) {
    if (off()) return Turn{};
    return turnOf(link_.AskBlocking(command("admit", client)), client);
}

void RedisLoginFailures::Failed(const asio::ip::address& client) {
    if (off()) return;
    // The callback runs later on the link's thread, so it copies the address and needs this object
    // alive; RedisState's destructor resets link_ first to keep that true.
    link_.Send(command("failed", client), [this, client](RedisAnswer answer) {
        if (!answer.reached || answer.error) local_.Failed(client);
    });
}

void RedisLoginFailures::Succeeded(const asio::ip::address& client) {
    if (off()) return;
    // Failures counted here while Redis was away must go too, or a later outage would bring their
    // delay back.
    local_.Succeeded(client);
    link_.Send(command("succeeded", client), nullptr);
}

// The link is made first because both stores keep a reference to it; the members' declaration
// order decides this.
RedisState::RedisState(const core::RedisAddress& address, std::chrono::seconds sessionTimeout,
                       LoginThrottleSettings throttle, core::Logger& logger)
    : description_(address.Display()),
      link_(std::make_unique<RedisLink>(address, logger)),
      sessions_(std::make_unique<RedisSessions>(*link_, sessionTimeout, logger)),
      failures_(std::make_unique<RedisLoginFailures>(*link_, throttle, logger)) {}

}  // namespace tolvane::state
