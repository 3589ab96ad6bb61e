/*
 * Holds web sessions in this process: generateSessionID makes the identifier, Insert stores the
 * session under it, Use tests and renews it on access, and Logout, Remove or Sweep takes it out.
 * IsLive is the one rule for expiry, shared by the lookups and Sweep. Readers of sessions_ share
 * mu_ and writers hold it alone; an expired session is reported as not live but stays in the table
 * until it is removed.
 */
#include "state/session_table.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>
#include <limits>
#include <mutex>

#include "core/metrics.h"
#include "core/text.h"

namespace tolvane::state {

bool IsLive(Clock::time_point lastAccess, Clock::time_point now, int64_t timeoutSeconds) {
    using std::chrono::nanoseconds;
    int64_t idle = std::chrono::duration_cast<nanoseconds>(now - lastAccess).count();
    constexpr int64_t kNanosPerSecond = 1'000'000'000;
    // A limit past the range of nanoseconds never runs out.
    if (timeoutSeconds > std::numeric_limits<int64_t>::max() / kNanosPerSecond) return true;
    if (timeoutSeconds < std::numeric_limits<int64_t>::min() / kNanosPerSecond) return false;
    // The two guards above keep this product in range: up to 9,223,372,036 s fits. The limit
    // itself still counts as live: with 2 s, an idle time of 2,000,000,000 ns is live and one more
    // is not.
    return idle <= timeoutSeconds * kNanosPerSecond;
}

core::Result<std::string> generateSessionID() {
    std::array<unsigned char, kSessionIdBytes> bytes{};
    // Anything but 1 means the bytes are not random, so the caller gets an error and no
    // identifier; the default text stays when OpenSSL has queued no code.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        char text[256] = "random source failed";
        if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, text, sizeof(text));
        return core::Fail(std::string("failed to generate session id: ") + text);
    }
    return core::HexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool IsSessionID(std::string_view text) {
    return text.size() == 2 * kSessionIdBytes && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The sessions gauge follows the table; set under its lock, so the last write is the size.
static void publishCount(size_t sessions) { core::ServerMetrics::Process().WebSessions(static_cast<int64_t>(sessions)); }

void SessionTable::Insert(const std::string& id, const std::string& username, Clock::time_point now) {
    auto session = std::make_shared<Session>(Session{username, now, now});
    std::unique_lock lock(mu_);
    // An identifier already present gets the new session in place of the old one.
    sessions_[id] = std::move(session);
    publishCount(sessions_.size());
}

std::optional<SessionView> SessionTable::Test(const std::string& id, Clock::time_point now,
                                              int64_t timeoutSeconds) const {
    std::shared_lock lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::nullopt;
    return SessionView{it->second->username, IsLive(it->second->lastAccess, now, timeoutSeconds)};
}

// Does not test the timeout: a session that has expired but is still in the table becomes live
// again.
void SessionTable::Touch(const std::string& id, Clock::time_point now) {
    std::unique_lock lock(mu_);
    auto it = sessions_.find(id);
    if (it != sessions_.end()) it->second->lastAccess = now;
}

std::optional<SessionView> SessionTable::Use(const std::string& id, Clock::time_point now, int64_t timeoutSeconds) {
    std::unique_lock lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::nullopt;
    bool live = IsLive(it->second->lastAccess, now, timeoutSeconds);
    if (live) it->second->lastAccess = now;
    return SessionView{it->second->username, live};
}

void SessionTable::Remove(const std::string& id) {
    std::unique_lock lock(mu_);
    sessions_.erase(id);
    publishCount(sessions_.size());
}

bool SessionTable::Logout(const std::string& id) {
    std::unique_lock lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return false;
    // Logged before the erase, which ends the entry the name is read from.
    logger_.Info("User logged out: {}", it->second->username);
    sessions_.erase(it);
    publishCount(sessions_.size());
    return true;
}

size_t SessionTable::Sweep(Clock::time_point now, int64_t timeoutSeconds) {
    std::unique_lock lock(mu_);
    size_t removed = 0;
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (!IsLive(it->second->lastAccess, now, timeoutSeconds)) {
            logger_.Debug("Session expired for user: {}", it->second->username);
            // erase gives the next position; stepping `it` itself after the erase would use an
            // invalid iterator.
            it = sessions_.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    publishCount(sessions_.size());
    return removed;
}

size_t SessionTable::Size() const {
    std::shared_lock lock(mu_);
    return sessions_.size();
}

}  // namespace tolvane::state
