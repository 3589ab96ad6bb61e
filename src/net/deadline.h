#pragma once
// Time limits for the phases of a connection. When a limit passes, the socket is shut down
// in both directions: the operation waiting on it (and every later one) fails, and the
// coroutine that owns the connection unwinds by its usual error path.

#include <chrono>
#include <memory>

#include "net/asio.h"

namespace tolvane::net {

class Deadline {
public:
    using Duration = std::chrono::steady_clock::duration;

    // The socket must outlive the deadline; both are used on the socket's executor only.
    explicit Deadline(tcp::socket& socket);
    ~Deadline();
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    // The phase must end within `limit` from now; zero: no limit.
    void Within(Duration limit);
    // The phase may last as long as bytes keep moving: it ends once `limit` passes without a
    // byte received from the client or acknowledged by it (noticed up to a quarter of the
    // limit late, and up to a quarter later still at the start of the phase); zero: no limit.
    void WhileMoving(Duration limit);
    // No limit until the next Within or WhileMoving.
    void Clear();
    // Whether a limit has passed (the socket is shut down then).
    bool Expired() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace tolvane::net
