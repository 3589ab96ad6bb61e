/*
 * Keeps one record per client address, which moves from counting recent failures to handing out
 * spaced turns. Admit runs before a password check and books a turn; Failed and Succeeded report
 * the outcome afterwards, the first raising the count or the delay, the second dropping the
 * record. The three share one lock and do nothing when maxFailures is zero or less, which switches
 * throttling off.
 */
#include "state/login_throttle.h"

#include <algorithm>

namespace tolvane::state {

asio::ip::address Unmapped(const asio::ip::address& client) {
    if (client.is_v6() && client.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, client.to_v6());
    return client;
}

LoginThrottle::LoginThrottle(LoginThrottleSettings settings, std::function<Clock::time_point()> now)
    : settings_(settings), now_(std::move(now)) {
    // With a first delay above the longest one, Admit would refuse every attempt of a slowed
    // address.
    settings_.firstDelay = std::min(settings_.firstDelay, settings_.maxDelay);
}

// A record with a booked turn still ahead is kept however old its last failure is, so pending
// turns stay spaced.
bool LoginThrottle::forgotten(const Record& r, Clock::time_point now) const {
    return now - r.lastFailure >= settings_.forgetAfter && now >= r.nextTurn;
}

LoginThrottle::Record& LoginThrottle::recordFor(const asio::ip::address& client, Clock::time_point now) {
    auto found = records_.find(client);
    if (found != records_.end()) {
        if (forgotten(found->second, now)) found->second = Record{};
        return found->second;
    }
    if (records_.size() >= kMaxTracked) {
        // SECURITY: a flood of source addresses must not grow the table without bound.
        std::erase_if(records_, [&](const auto& entry) { return forgotten(entry.second, now); });
        if (records_.size() >= kMaxTracked) {
            auto oldest = std::min_element(records_.begin(), records_.end(), [](const auto& a, const auto& b) {
                return a.second.lastFailure < b.second.lastFailure;
            });
            records_.erase(oldest);
        }
    }
    return records_[client];
}

LoginThrottle::Turn LoginThrottle::Admit(const asio::ip::address& client) {
    if (settings_.maxFailures <= 0) return {};
    std::lock_guard lock(mu_);
    auto now = now_();
    auto found = records_.find(key(client));
    if (found == records_.end()) return {};
    Record& r = found->second;
    if (forgotten(r, now)) {
        records_.erase(found);
        return {};
    }
    if (r.delay == Duration::zero()) return {};
    // SECURITY: attempts from a slowed address are checked one per delay, however many
    // connections carry them; those that would wait longer than the longest delay are
    // refused without a check.
    auto turn = std::max(now, r.nextTurn) + r.delay;
    // With a delay of 4 s and a longest delay of 10 s, three attempts at once get turns at 4 s and
    // 8 s, and the third, due at 12 s, is refused. A refusal leaves nextTurn alone, so refused
    // attempts do not push later ones back.
    if (turn - now > settings_.maxDelay) return {settings_.maxDelay, false};
    r.nextTurn = turn;
    return {turn - now, true};
}

void LoginThrottle::Failed(const asio::ip::address& client) {
    if (settings_.maxFailures <= 0) return;
    std::lock_guard lock(mu_);
    auto now = now_();
    Record& r = recordFor(key(client), now);
    r.lastFailure = now;
    if (r.delay > Duration::zero()) {
        r.delay = std::min<Duration>(r.delay * 2, settings_.maxDelay);
        return;
    }
    r.recent.push_back(now);
    while (!r.recent.empty() && now - r.recent.front() >= settings_.window) r.recent.pop_front();
    if (r.recent.size() >= static_cast<size_t>(settings_.maxFailures)) {
        r.delay = settings_.firstDelay;
        // From here the delay alone governs the address, so the counted times are no longer
        // needed.
        r.recent.clear();
    }
}

void LoginThrottle::Succeeded(const asio::ip::address& client) {
    if (settings_.maxFailures <= 0) return;
    std::lock_guard lock(mu_);
    records_.erase(key(client));
}

size_t LoginThrottle::Tracked() const {
    std::lock_guard lock(mu_);
    return records_.size();
}

}  // namespace tolvane::state
