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

// A connection changes phase several times per request, and almost every phase ends well
// before its limit: setting a limit therefore only writes down when it is due. The one timer
// wait stays pending across phases; when it fires early it waits again for what is due then,
// and it is re-armed at once only for a limit that falls before it.
struct Deadline::State : std::enable_shared_from_this<State> {
    State(tcp::socket& s, Expiry e) : socket(&s), expiry(e), timer(s.get_executor()) {}
    State(const asio::any_io_executor& executor, std::function<void()> action)
        : onExpiry(std::move(action)), timer(executor) {}

    // What a passed limit stops: the socket (also read for the moving phase's counters), or
    // the owner's action. Both are cleared when the deadline ends, so a late timer touches
    // nothing.
    tcp::socket* socket = nullptr;
    Expiry expiry = Expiry::shutdown;
    std::function<void()> onExpiry;
    bool ended = false;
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
            if (ec || self->ended || !self->active) return;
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
        if (onExpiry) {
            onExpiry();
            return;
        }
        boost::system::error_code ignored;
        if (expiry == Expiry::cancel) socket->cancel(ignored);
        else socket->shutdown(tcp::socket::shutdown_both, ignored);
    }

    Duration checkPeriod() const { return std::max<Duration>(limit / kChecksPerLimit, kShortestCheck); }
};

Deadline::Deadline(tcp::socket& socket, Expiry expiry) : state_(std::make_shared<State>(socket, expiry)) {}

Deadline::Deadline(const asio::any_io_executor& executor, std::function<void()> onExpiry)
    : state_(std::make_shared<State>(executor, std::move(onExpiry))) {}

Deadline::~Deadline() {
    state_->active = false;
    state_->ended = true;
    state_->socket = nullptr;
    state_->onExpiry = nullptr;
    state_->timer.cancel();
}

void Deadline::Within(Duration limit) {
    Clear();
    state_->expired = false;
    if (limit <= Duration::zero()) return;
    state_->dueAt(Clock::now() + limit);
}

void Deadline::Until(Clock::time_point when) {
    Clear();
    state_->expired = false;
    if (when == Clock::time_point::max()) return;
    state_->dueAt(when);
}

void Deadline::WhileMoving(Duration limit) {
    Clear();
    state_->expired = false;
    if (limit <= Duration::zero() || state_->socket == nullptr) return;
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
