#pragma once
// Time limits for the phases of a connection, one shape for every wait: a phase is given a
// limit, and when the limit passes before the phase ends, the thing waited on is stopped. For
// a connection that means its socket is shut down in both directions (the operation waiting
// on it, and every later one, fails and the coroutine that owns it unwinds by its usual
// error path) or, where the owner still has something to say, its pending operations are
// cancelled. Anything else (a listener, a descriptor served by another thread) names what to
// do instead.

#include <chrono>
#include <functional>
#include <memory>

#include "net/asio.h"

namespace tolvane::net {

class Deadline {
public:
    using Clock = std::chrono::steady_clock;
    using Duration = Clock::duration;

    // What a passed limit does to the socket.
    enum class Expiry {
        shutdown,  // shut down both ways: the connection is over
        cancel,    // pending operations fail with operation_aborted; the socket stays usable
    };

    // The socket must outlive the deadline; both are used on the socket's executor only.
    explicit Deadline(tcp::socket& socket, Expiry expiry = Expiry::shutdown);
    // A passed limit runs `onExpiry` on `executor` (never once the deadline is destroyed).
    // The deadline is used on that executor only.
    Deadline(const asio::any_io_executor& executor, std::function<void()> onExpiry);
    ~Deadline();
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    // The phase must end within `limit` from now; zero: no limit.
    void Within(Duration limit);
    // The phase must end by `when`; Clock::time_point::max(): no limit.
    void Until(Clock::time_point when);
    // The phase may last as long as bytes keep moving: it ends once `limit` passes without a
    // byte received from the client or acknowledged by it (noticed up to a quarter of the
    // limit late, and up to a quarter later still at the start of the phase); zero: no limit.
    // For a socket's deadline only.
    void WhileMoving(Duration limit);
    // No limit until the next phase is given one.
    void Clear();
    // Whether the current phase's limit has passed (starting a new phase clears this).
    bool Expired() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace tolvane::net
