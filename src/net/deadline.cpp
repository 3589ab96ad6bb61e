#include "net/deadline.h"

#include <algorithm>

#include "net/tcp_counters.h"

namespace tolvane::net {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How often a moving phase looks at the connection's counters, as a share of its limit.
constexpr int kChecksPerLimit = 4;
constexpr auto kShortestCheck = 20ms;

uint64_t bytesMoved(tcp::socket& socket) { return TcpBytesMoved(socket.native_handle()); }

}  // namespace

// A connection changes phase several times per request, and almost every phase ends well
// before its limit: setting a limit therefore only writes down when it is due. The one timer
// wait stays pending across phases; when it fires early it waits again for what is due then,
// and it is re-armed at once only for a limit that falls before it.
struct Deadline::State : std::enable_shared_from_this<State> {
    explicit State(tcp::socket& s) : socket(&s), timer(s.get_executor()) {}

    tcp::socket* socket;  // cleared when the deadline ends, so a late timer touches nothing
    asio::steady_timer timer;
    bool expired = false;

    bool active = false;      // a phase with a limit runs
    Clock::time_point due{};  // its end, or for a moving phase its next look at the counters
    bool armed = false;       // a timer wait is pending...
    Clock::time_point armedAt{};  // ...for this time
    uint64_t armGeneration = 0;   // tells the pending wait from waits it replaced

    bool moving = false;
    Duration limit{};
    bool counted = false;  // lastMoved holds the counters as seen at lastProgress
    uint64_t lastMoved = 0;
    Clock::time_point lastProgress;

    void dueAt(Clock::time_point when) {
        due = when;
        active = true;
        if (armed && armedAt <= due) return;
        armed = true;
        armedAt = due;
        timer.expires_at(due);
        timer.async_wait([self = shared_from_this(), generation = ++armGeneration](const boost::system::error_code& ec) {
            if (generation != self->armGeneration) return;  // replaced by an earlier wait
            self->armed = false;
            if (ec || self->socket == nullptr || !self->active) return;
            if (Clock::now() < self->due) {
                self->dueAt(self->due);
                return;
            }
            self->fire();
        });
    }

    void fire() {
        auto now = Clock::now();
        if (moving) {
            // The counters are first read at the first look, not when the phase begins (one
            // system call less per phase): the phase may then last up to one period longer.
            uint64_t moved = bytesMoved(*socket);
            if (!counted || moved != lastMoved) {
                counted = true;
                lastMoved = moved;
                lastProgress = now;
            }
            if (now - lastProgress < limit) {
                dueAt(now + std::min<Duration>(checkPeriod(), lastProgress + limit - now));
                return;
            }
        }
        active = false;
        expired = true;
        boost::system::error_code ignored;
        socket->shutdown(tcp::socket::shutdown_both, ignored);
    }

    Duration checkPeriod() const { return std::max<Duration>(limit / kChecksPerLimit, kShortestCheck); }
};

Deadline::Deadline(tcp::socket& socket) : state_(std::make_shared<State>(socket)) {}

Deadline::~Deadline() {
    state_->active = false;
    state_->socket = nullptr;
    state_->timer.cancel();
}

void Deadline::Within(Duration limit) {
    Clear();
    if (limit <= Duration::zero()) return;
    state_->dueAt(Clock::now() + limit);
}

void Deadline::WhileMoving(Duration limit) {
    Clear();
    if (limit <= Duration::zero()) return;
    state_->moving = true;
    state_->limit = limit;
    state_->counted = false;
    state_->dueAt(Clock::now() + state_->checkPeriod());
}

void Deadline::Clear() {
    state_->active = false;
    state_->moving = false;
}

bool Deadline::Expired() const { return state_->expired; }

}  // namespace tolvane::net
