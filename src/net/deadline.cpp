#include "net/deadline.h"

#include <algorithm>

#include "net/tcp_counters.h"

namespace tolvane::net {

namespace {

using namespace std::chrono_literals;

// How often a moving phase looks at the connection's counters, as a share of its limit.
constexpr int kChecksPerLimit = 4;
constexpr auto kShortestCheck = 20ms;

uint64_t bytesMoved(tcp::socket& socket) { return TcpBytesMoved(socket.native_handle()); }

}  // namespace

struct Deadline::State : std::enable_shared_from_this<State> {
    explicit State(tcp::socket& s) : socket(&s), timer(s.get_executor()) {}

    tcp::socket* socket;  // cleared when the deadline ends, so a late timer touches nothing
    asio::steady_timer timer;
    uint64_t generation = 0;
    bool expired = false;
    bool moving = false;
    Duration limit{};
    uint64_t lastMoved = 0;
    std::chrono::steady_clock::time_point lastProgress;

    void arm(Duration wait) {
        timer.expires_after(wait);
        timer.async_wait([self = shared_from_this(), generation = generation](const boost::system::error_code& ec) {
            if (ec || generation != self->generation || self->socket == nullptr) return;
            self->fire();
        });
    }

    void fire() {
        auto now = std::chrono::steady_clock::now();
        if (moving) {
            uint64_t moved = bytesMoved(*socket);
            if (moved != lastMoved) {
                lastMoved = moved;
                lastProgress = now;
            }
            if (now - lastProgress < limit) {
                arm(std::min<Duration>(checkPeriod(), lastProgress + limit - now));
                return;
            }
        }
        expired = true;
        boost::system::error_code ignored;
        socket->shutdown(tcp::socket::shutdown_both, ignored);
    }

    Duration checkPeriod() const { return std::max<Duration>(limit / kChecksPerLimit, kShortestCheck); }
};

Deadline::Deadline(tcp::socket& socket) : state_(std::make_shared<State>(socket)) {}

Deadline::~Deadline() {
    ++state_->generation;
    state_->socket = nullptr;
    state_->timer.cancel();
}

void Deadline::Within(Duration limit) {
    Clear();
    if (limit <= Duration::zero()) return;
    state_->moving = false;
    state_->arm(limit);
}

void Deadline::WhileMoving(Duration limit) {
    Clear();
    if (limit <= Duration::zero()) return;
    state_->moving = true;
    state_->limit = limit;
    state_->lastMoved = bytesMoved(*state_->socket);
    state_->lastProgress = std::chrono::steady_clock::now();
    state_->arm(state_->checkPeriod());
}

void Deadline::Clear() {
    ++state_->generation;
    state_->timer.cancel();
}

bool Deadline::Expired() const { return state_->expired; }

}  // namespace tolvane::net
