#pragma once
// Web sessions held in this process: a table from session identifier to user, under one
// reader-writer lock, with the idle-time rule and the periodic sweep.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/error.h"
#include "core/logger.h"

namespace tolvane::state {

using Clock = std::chrono::steady_clock;

// Bytes of randomness in a session identifier (written as twice as many hex characters).
inline constexpr size_t kSessionIdBytes = 32;

// A session is live while its idle time, in nanoseconds, is at most the timeout; a timeout of
// 0 or below leaves no session live after the moment of its last use.
bool IsLive(Clock::time_point lastAccess, Clock::time_point now, int64_t timeoutSeconds);

// 32 bytes from OpenSSL's CSPRNG as 64 lower-case hex characters.
core::Result<std::string> generateSessionID();

// Whether the text has the form generateSessionID gives (no other can name a session).
bool IsSessionID(std::string_view text);

struct SessionView {
    std::string username;
    bool live = false;
};

class SessionTable {
public:
    explicit SessionTable(core::Logger& logger) : logger_(logger) {}

    void Insert(const std::string& id, const std::string& username, Clock::time_point now);
    // Looks the identifier up under the read lock; nothing when it names no session.
    std::optional<SessionView> Test(const std::string& id, Clock::time_point now, int64_t timeoutSeconds) const;
    // Marks the session used now; a session already removed is left alone.
    void Touch(const std::string& id, Clock::time_point now);
    // Test and, for a live session, Touch, under one hold of the write lock.
    std::optional<SessionView> Use(const std::string& id, Clock::time_point now, int64_t timeoutSeconds);
    void Remove(const std::string& id);
    // Removes the session and logs the logout; false when there was none.
    bool Logout(const std::string& id);
    // Removes every session idle for more than the timeout; returns how many went.
    size_t Sweep(Clock::time_point now, int64_t timeoutSeconds);
    size_t Size() const;

private:
    struct Session {
        std::string username;
        Clock::time_point createdAt;
        Clock::time_point lastAccess;
    };

    core::Logger& logger_;
    mutable std::shared_mutex mu_;
    std::unordered_map<std::string, std::shared_ptr<Session>> sessions_;
};

}  // namespace tolvane::state
