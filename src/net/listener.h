#pragma once
// One listener and accept loop for every protocol. Each accepted connection is admitted
// against its budgets (the process's descriptors, the count per client address, the
// listener's total with optional random early refusal) and handed over with an Admission
// that holds its places until the connection ends or stops counting (after its login).

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "core/error.h"
#include "core/logger.h"
#include "core/metrics.h"
#include "net/asio.h"

namespace tolvane::net {

// Why a port could not be listened on: the failing step ("socket", "bind", "listen") and
// the system's error.
struct ListenFailure {
    std::string op;
    boost::system::error_code ec;
};

// Binds every local address at the port: IPv6 with IPv4 mapped in where the host offers it,
// plain IPv4 otherwise. Port 0 takes a free port.
std::expected<tcp::acceptor, ListenFailure> ListenAll(const asio::any_io_executor& executor, uint16_t port);
// Binds one local address (an IPv4-mapped one as IPv4) at the port.
std::expected<tcp::acceptor, ListenFailure> ListenAt(const asio::any_io_executor& executor, const tcp::endpoint& endpoint);

// The port as a number to bind: 0 to 65535 (0 takes a free port); "invalid port: N" otherwise.
core::Result<uint16_t> CheckPort(int64_t port);

// The error of a failed listen, the same for every server: "listen tcp :PORT: reason".
core::Error ListenError(uint16_t port, const ListenFailure& failure);

// Budgets of one listener; 0 turns each off.
struct ListenerLimits {
    int64_t perAddress = 0;  // connections counted at once from one client address
    int64_t total = 0;       // connections counted at once in all
    // From this many counted connections on, a new one is refused at random: 30% at first,
    // rising evenly to all of them at `total`.
    int64_t randomFrom = 0;
};

struct ListenerState;

// What an accepted connection holds. Moving it hands the places over; destroying it gives
// them back.
class Admission {
public:
    Admission() = default;
    Admission(std::shared_ptr<ListenerState> state, std::string host, bool slot);
    Admission(Admission&& other) noexcept;
    Admission& operator=(Admission&& other) noexcept;
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;
    ~Admission();

    // The connection no longer counts towards its address and the listener's total (it has
    // logged in); its descriptor stays counted.
    void StopCounting();
    // The client's address as text.
    const std::string& Host() const { return host_; }

private:
    friend class Listener;
    void release();

    std::shared_ptr<ListenerState> state_;
    std::string host_;
    bool counted_ = false;
    bool slot_ = false;
};

class Listener : public std::enable_shared_from_this<Listener> {
public:
    struct Options {
        std::string name;  // the protocol, for log lines
        std::optional<core::Protocol> protocol;  // the protocol its connections are counted under
        ListenerLimits limits;
        // Written (best effort, without waiting) to a client refused for its address's count.
        std::string refusalText;
        // Asked for each accepted connection before its budgets: a text means the server is
        // full; the text is logged (at most once a second) and `fullText` written to the
        // client, which is then closed.
        std::function<std::optional<std::string>()> full;
        std::string fullText;
        // Gives the executor each accepted socket is bound to; without it, the listener's own.
        std::function<asio::any_io_executor()> connectionExecutor;
    };
    // Receives each admitted connection, its socket on the executor the options name.
    using Handler = std::function<void(tcp::socket, Admission)>;

    // Checks the port (0 to 65535; 0 takes a free one) and listens on it; the accept loop
    // runs on `executor`. Errors read "invalid port: N" or as ListenError.
    static core::Result<std::shared_ptr<Listener>> Open(const asio::any_io_executor& executor, int64_t port, Options options,
                                                        core::Logger& log);
    ~Listener();

    // The port bound (the one the kernel chose for port 0).
    uint16_t Port() const { return port_; }
    // Starts the accept loop; the listener closes when the stop token fires or Close is called.
    void Run(std::stop_token stop, Handler handler);
    // Closes the listener on its executor, then calls `then` there; safe from any thread,
    // more than once.
    void Close(std::function<void()> then = {});

private:
    struct RefusalLog;
    Listener(tcp::acceptor acceptor, Options options, core::Logger& log);
    asio::awaitable<void> acceptLoop(Handler handler);
    // Waits for the next connection; nothing once the listener is closed. A failure for lack
    // of descriptors or memory pauses the loop (doubling up to a second) before it goes on.
    asio::awaitable<std::optional<tcp::socket>> acceptNext(asio::steady_timer& pause, std::chrono::milliseconds& retryPause);
    // Takes the connection's places in its budgets; the refusal's reason (logged) otherwise,
    // the client having been told and closed.
    std::optional<Admission> admit(tcp::socket& socket, const std::string& host, RefusalLog& refusals);
    void refuse(tcp::socket& socket, const std::string& text);

    tcp::acceptor acceptor_;
    Options options_;
    core::Logger& log_;
    uint16_t port_ = 0;
    std::shared_ptr<ListenerState> state_;
    std::optional<std::stop_callback<std::function<void()>>> onStop_;
};

}  // namespace tolvane::net
