#pragma once
// One listener and accept loop for every protocol. Each accepted connection is admitted
// against its budgets (the process's descriptors, the count per client address, the
// listener's total with optional random early refusal) and handed over with an Admission
// that holds its places until the connection ends or stops counting (after its login).
//
// A connection from a trusted load balancer first has its PROXY protocol header read: the
// client it names is the connection's client from then on, for the budgets, the log and the
// protocol. The header is taken off the socket to its last byte and no further, so the
// protocol (libssh too) finds the client's own first byte next.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "core/config.h"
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

// How long a trusted balancer has to send its PROXY header.
inline constexpr std::chrono::seconds kProxyHeaderTimeout{10};

// Reads the PROXY protocol header (v1 or v2) at the start of the connection and nothing after
// it. Returns the client it names, or nothing when it names none (a balancer's health check,
// UNKNOWN, UNSPEC: the connection is the balancer's own); or why there is no usable header
// (malformed, too long, cut short, or not all there within kProxyHeaderTimeout), for the log.
// SECURITY: only for connections from a trusted balancer: anyone else could name any client.
asio::awaitable<std::expected<std::optional<tcp::endpoint>, std::string>> ReadProxyHeader(tcp::socket& socket);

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
    Admission(std::shared_ptr<ListenerState> state, tcp::endpoint client, bool slot);
    Admission(Admission&& other) noexcept;
    Admission& operator=(Admission&& other) noexcept;
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;
    ~Admission();

    // The connection no longer counts towards its address and the listener's total (it has
    // logged in); its descriptor stays counted.
    void StopCounting();
    // The client: the peer, or the one a trusted balancer's PROXY header named.
    const tcp::endpoint& Client() const { return client_; }
    // The client's address as text.
    const std::string& Host() const { return host_; }

private:
    friend class Listener;
    void release();

    std::shared_ptr<ListenerState> state_;
    tcp::endpoint client_;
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
        // The balancers whose connections begin with a PROXY header (empty: the protocol reads
        // none). Connections from anywhere else are served as the clients they are.
        core::AddressNetworks proxies;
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
    // The handler is shared by the loop and the header reads it starts, and held by them only:
    // it may hold the server that holds this listener.
    asio::awaitable<void> acceptLoop(std::shared_ptr<const Handler> handler);
    // Waits for the next connection; nothing once the listener is closed. A failure for lack
    // of descriptors or memory pauses the loop (doubling up to a second) before it goes on.
    asio::awaitable<std::optional<tcp::socket>> acceptNext(asio::steady_timer& pause, std::chrono::milliseconds& retryPause);
    // Takes the connection's descriptor; nothing (logged, the connection closed) without one.
    std::optional<Admission> takeDescriptor(tcp::socket& socket, const tcp::endpoint& peer);
    // Counts the connection towards its client's address and the listener's total; false (logged,
    // the client told and closed) when a budget refuses it.
    bool count(tcp::socket& socket, Admission& admission);
    // Reads a balancer's PROXY header, then admits and hands over the client it names.
    asio::awaitable<void> acceptProxied(tcp::socket socket, Admission admission, std::shared_ptr<const Handler> handler);
    void refuse(tcp::socket& socket, const std::string& text);

    tcp::acceptor acceptor_;
    Options options_;
    core::Logger& log_;
    uint16_t port_ = 0;
    std::shared_ptr<ListenerState> state_;
    std::unique_ptr<RefusalLog> refusals_;  // shared by the accept loop and header reads on other loops
    std::optional<std::stop_callback<std::function<void()>>> onStop_;
};

}  // namespace tolvane::net
