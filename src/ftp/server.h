#pragma once
// The FTP server: the control-port listener, the registry of open control connections, the
// passive port counter, and the session of each client with its command handlers.
//
// Every control connection runs as one coroutine pinned to one of the process's event loops
// (one thread each); the passive accept task of that session runs on the same loop, so the
// session record is only ever touched from one thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/auth.h"
#include "core/config.h"
#include "core/error.h"
#include "core/logger.h"
#include "fs/file_system.h"
#include "ftp/passive_ports.h"
#include "ftp/protocol.h"
#include "net/asio.h"
#include "net/event_loops.h"
#include "net/listener.h"
#include "net/login_gate.h"
#include "net/service.h"
#include "state/shared_state.h"
#include "net/stream.h"
#include "net/tls.h"

namespace tolvane::ftp {

namespace asio = net::asio;
using tcp = net::tcp;

class Server;

// What a listing sends per entry: Unix long-listing lines (LIST), names (NLST) or facts (MLSD).
enum class ListingKind { long_lines, names, machine };

// Ends a download: our side of the data connection is shut down, then the wait is for the
// client to have read everything and closed its side, bounded by a time limit; the final
// reply must not reach a client before the data it announces.
asio::awaitable<void> awaitClientEnd(tcp::socket& socket);
// The same for a data connection that may be TLS: a close_notify goes out and the client's
// answer (or its close) is awaited within the same limit.
asio::awaitable<void> awaitClientEnd(net::Stream& stream);

// A passive listener shared by the session (so PASV, PORT and QUIT can close it early) and
// the accept task that owns its single accept. Closing gives its address's place back;
// closing twice is harmless.
struct PassiveListener {
    PassiveListener(tcp::acceptor a, PassivePlaces::Place p) : acceptor(std::move(a)), place(std::move(p)) {}
    void Close() {
        boost::system::error_code ignored;
        acceptor.close(ignored);
        place.Release();
    }
    tcp::acceptor acceptor;
    PassivePlaces::Place place;
};

// How a transfer on the data connection ended.
struct TransferRun {
    enum class End { refused, aborted, finished };
    End end = End::refused;
    std::string refusal;       // refused: the reply still to send ("" when there is none)
    core::Result<void> moved;  // finished: what moving the bytes reported
    bool stalled = false;      // the data connection was cut for making no progress
};

// Moves a transfer's bytes over the data connection.
using TransferBody = std::function<asio::awaitable<core::Result<void>>(net::Stream&)>;

// One client session.
struct Conn : std::enable_shared_from_this<Conn> {
    Conn(tcp::socket socket, net::Admission admission, Server& owner);

    net::Stream conn;  // plain until AUTH TLS
    net::Admission admission;  // the connection's places in the listener's budgets
    LineBuffer reader;
    // Lines that arrived while a transfer ran, waiting for the command loop (nothing: a line
    // that was too long).
    std::deque<std::optional<std::string>> heldLines;
    std::string user;
    bool authenticated = false;
    int loginFailures = 0;           // failed PASS on this connection since its last login
    bool closeAfterReply = false;    // the reply being written is the connection's last
    // The logged-in account and the tree as it may see it; set together at login.
    std::shared_ptr<const core::User> account;
    std::shared_ptr<const fs::FileSystem> files;
    std::string currentDir = "/";
    Server* server;

    // Data connection state. Touched on the session's loop only: the passive accept task runs
    // there too, so handing a connection over needs no lock.
    std::optional<tcp::socket> dataConn;           // accepted and not yet used
    std::shared_ptr<PassiveListener> dataTcpListener;
    asio::steady_timer dataReady;                  // cancelled when a passive connection arrives
    std::string clientIP;
    int clientPort = 0;
    bool passiveMode = false;
    bool epsvAll = false;  // after EPSV ALL only EPSV may set up data connections
    bool pbszSet = false;      // PBSZ 0 seen after AUTH TLS
    bool protectData = false;  // PROT P: data connections are TLS too
    std::string tlsSessionContext;  // the name this connection's TLS sessions are issued under

    std::string rnfrOldPath;
    int64_t restOffset = 0;
    unsigned machineFacts = MachineFact::all;  // the facts MLSD and MLST send (OPTS MLST)

    // Addresses of the control connection, read once when the session starts: this server's
    // end, and the client (the one a trusted balancer's PROXY header named).
    tcp::endpoint localEndpoint;
    tcp::endpoint peerEndpoint;

    // Writes one reply (CR LF appended) and returns the error, if any.
    asio::awaitable<core::Result<void>> writeResponse(std::string text);

    void setDataConn(tcp::socket socket);
    std::optional<tcp::socket> getDataConn();
    // Ends the last data-connection setup: its pending passive listener and a connection it
    // accepted that no transfer has used.
    void closeDataListener();
    // Closes the control connection, a held data connection and a pending passive listener.
    void closeAll();
};

class Server : public net::Service, public std::enable_shared_from_this<Server> {
public:
    // Nothing when no file system is given. A missing configuration greets with "Welcome", a
    // missing account table has no accounts, a missing logger writes INFO to standard output.
    // Sessions and the accept loop run on `loops`, which outlive the server.
    static std::shared_ptr<Server> NewServer(net::EventLoops& loops, const core::FTPConfig* config,
                                             const core::AuthManager* authManager, const fs::FileSystem* fs,
                                             core::Logger* logger);

    // The server as the configuration describes it.
    // `tls` is the context made for the servers that speak TLS (or why there is none).
    // `passiveAddress` is the configured passive address, resolved (nothing: none configured).
    static std::shared_ptr<Server> FromConfig(net::EventLoops& loops, const core::Config& config,
                                              const core::AuthManager& authManager, const fs::FileSystem& fs,
                                              core::Logger& logger, const net::ServerTls& tls,
                                              std::optional<asio::ip::address_v4> passiveAddress = std::nullopt);

    void SetMaxConnections(int n);
    void SetReadTimeout(std::chrono::nanoseconds timeout);
    void SetLoginThrottle(state::LoginFailures* throttle) override;
    // The failed PASS after which a control connection is closed (0: never).
    void SetMaxLoginFailures(int n);
    // Offers AUTH TLS with this context (mode optional or required); with requireReuse a
    // protected data connection must resume the control connection's TLS session.
    void SetTls(std::shared_ptr<net::ssl::context> context, core::FTPTLSMode mode, bool requireReuse);

    // Binds the control port (0: a free one, see boundPort) and runs the accept loop on a task
    // of its own.
    core::Result<void> Start(std::stop_token stop, int64_t port) override;
    size_t ConnCount() const;

    // Where the control listener is bound.
    uint16_t Port() const override { return boundPort_; }

    // Command handlers, each answering one row of the command table (ftp/command_table.h),
    // which has already checked login, rights and TLS: each takes the session and the parameter
    // and returns the reply text (CR LF is added when it is written); an empty text means the
    // handler wrote its replies.
    std::string handleUSER(Conn& c, const std::string& param);
    asio::awaitable<std::string> handlePASS(std::shared_ptr<Conn> c, std::string param);
    std::string handleQUIT(Conn& c, const std::string& param);
    std::string handlePWD(Conn& c, const std::string& param);
    std::string handleSTRU(Conn& c, const std::string& param);
    std::string handleMODE(Conn& c, const std::string& param);
    std::string handleREIN(Conn& c, const std::string& param);
    std::string handleSMNT(Conn& c, const std::string& param);
    std::string handleACCT(Conn& c, const std::string& param);
    std::string handleALLO(Conn& c, const std::string& param);
    std::string handleCWD(Conn& c, const std::string& param);
    std::string handleCDUP(Conn& c, const std::string& param);
    std::string handlePASV(Conn& c, const std::string& param);
    std::string handlePORT(Conn& c, const std::string& param);
    std::string handleEPSV(Conn& c, const std::string& param);
    std::string handleEPRT(Conn& c, const std::string& param);
    std::string handleABOR(Conn& c, const std::string& param);
    asio::awaitable<std::string> handleLIST(std::shared_ptr<Conn> c, std::string param);
    asio::awaitable<std::string> handleNLST(std::shared_ptr<Conn> c, std::string param);
    asio::awaitable<std::string> handleMLSD(std::shared_ptr<Conn> c, std::string param);
    std::string handleMLST(Conn& c, const std::string& param);
    asio::awaitable<std::string> handleRETR(std::shared_ptr<Conn> c, std::string param);
    asio::awaitable<std::string> handleSTOR(std::shared_ptr<Conn> c, std::string param);
    asio::awaitable<std::string> handleAPPE(std::shared_ptr<Conn> c, std::string param);
    std::string handleREST(Conn& c, const std::string& param);
    std::string handleTYPE(Conn& c, const std::string& param);
    std::string handleDELE(Conn& c, const std::string& param);
    std::string handleMKD(Conn& c, const std::string& param);
    std::string handleRMD(Conn& c, const std::string& param);
    std::string handleRNFR(Conn& c, const std::string& param);
    std::string handleRNTO(Conn& c, const std::string& param);
    std::string handleSIZE(Conn& c, const std::string& param);
    std::string handleMDTM(Conn& c, const std::string& param);
    std::string handleMFMT(Conn& c, const std::string& param);
    std::string siteCHMOD(Conn& c, std::string_view args);
    std::string handleFEAT(Conn& c, const std::string& param);
    asio::awaitable<std::string> handleAUTH(std::shared_ptr<Conn> c, std::string param);
    std::string handlePBSZ(Conn& c, const std::string& param);
    std::string handlePROT(Conn& c, const std::string& param);
    std::string handleOPTS(Conn& c, const std::string& param);
    std::string handleHELP(Conn& c, const std::string& param);
    std::string handleSITE(Conn& c, const std::string& param);
    std::string handleSTAT(Conn& c, const std::string& param);

    asio::awaitable<std::string> processCommand(std::shared_ptr<Conn> c, std::string word, std::string param);

private:
    Server(net::EventLoops& loops, const core::FTPConfig* config, const core::AuthManager* authManager,
           const fs::FileSystem& fs, core::Logger* logger);

    // Serves a registered session to its end, then takes it out of the registry.
    asio::awaitable<void> handleConnection(std::shared_ptr<Conn> c);
    asio::awaitable<bool> sendWelcome(Conn& c);
    asio::awaitable<void> handleCommands(std::shared_ptr<Conn> c);
    asio::awaitable<void> passiveAccept(std::shared_ptr<Conn> c, std::shared_ptr<PassiveListener> listener);
    asio::awaitable<core::Result<tcp::socket>> establishDataConnection(std::shared_ptr<Conn> c);
    asio::awaitable<core::Result<tcp::socket>> awaitPassiveConnection(Conn& c);
    asio::awaitable<core::Result<tcp::socket>> connectToClient(Conn& c);
    // After "150": turns a protected session's data connection into TLS and checks that it
    // resumed the control connection's session; on failure the reply to send is returned
    // (the cause is logged) and the connection is closed.
    asio::awaitable<std::variant<net::Stream, const char*>> secureDataConnection(std::shared_ptr<Conn> c, tcp::socket socket);
    // Whether a transfer may start; the refusal to reply otherwise.
    const char* dataProtectionRefusal(Conn& c);
    // Opens a passive listener on the next free port of the range and starts its accept
    // task; returns the port, or nothing when no port could be opened (logged).
    std::optional<int> openPassiveListener(Conn& c);
    // The address a PASV reply gives the client: the passive address, unless none is set or
    // the client is in an exempt network; then the control connection's own.
    asio::ip::address_v4 announcedAddress(const Conn& c, const asio::ip::address_v4& local) const;
    // Runs a transfer while reading the control connection: an ABOR ends the transfer (nothing
    // is returned then); other lines are held for the command loop.
    template <typename T>
    asio::awaitable<std::optional<T>> unlessAborted(std::shared_ptr<Conn> c, asio::awaitable<T> transfer);
    asio::awaitable<void> watchForAbort(std::shared_ptr<Conn> c);
    // LIST, NLST and MLSD: the directory is read before the data connection is taken, so a
    // missing one is refused without "150".
    asio::awaitable<std::string> sendListing(std::shared_ptr<Conn> c, std::string param, ListingKind kind);
    // The lines of a listing on the data connection, in batches; the client's end awaited.
    asio::awaitable<core::Result<void>> writeListing(net::Stream& socket, const std::vector<fs::FileInfo>& entries,
                                                     ListingKind kind, const std::string& prefix, MachineFacts facts);
    // STOR and APPE: receive the data connection's bytes into the file.
    asio::awaitable<std::string> receiveFile(std::shared_ptr<Conn> c, std::string param, bool append);
    // The one way every transfer runs: the session's data protection checked, the data
    // connection, `ready` (may be empty; returns the refusal of the transfer, or nothing to go
    // on), "150", TLS for a protected session, the stall deadline, and `body` raced against an
    // ABOR. The data connection is closed when it returns.
    asio::awaitable<TransferRun> runTransfer(std::shared_ptr<Conn> c, std::function<std::string()> ready, TransferBody body);
    // The final replies of a run: its refusal; `aborted` and "226 Abort successful" after an
    // ABOR; `aborted` when moving the bytes failed (logged as "Failed to <what>"); else 226.
    asio::awaitable<std::string> endTransfer(std::shared_ptr<Conn> c, const TransferRun& run, const char* aborted,
                                             std::string_view what);
    int nextPassivePort();

    net::EventLoops& loops_;
    const core::FTPConfig config;
    std::unique_ptr<core::AuthManager> ownAuth_;
    std::unique_ptr<core::Logger> ownLogger_;
    const core::AuthManager& authManager;
    const fs::FileSystem& sharedFs;  // sessions work through their own view (Conn::files)
    core::Logger& logger;
    std::shared_ptr<net::Listener> listener;
    std::unordered_map<Conn*, std::shared_ptr<Conn>> connections;
    mutable std::shared_mutex mu;
    std::atomic<int32_t> passivePort;  // the last port handed out
    int passivePortStart;
    int passivePortEnd;
    PassivePlaces passivePlaces_;
    std::optional<asio::ip::address_v4> passiveAddress_;
    // The balancers whose control and data connections begin with a PROXY header (empty: none).
    core::AddressNetworks proxies_;
    std::chrono::system_clock::time_point startTime;
    std::chrono::steady_clock::time_point startMono_;
    int maxConn = core::ServerConfig{}.MaxConnections;  // 0: no limit
    std::chrono::nanoseconds readTimeout = core::ServerConfig{}.Timeout;  // 0: no limit
    std::chrono::nanoseconds loginTimeout;  // 0: no limit
    uint16_t boundPort_ = 0;
    net::LoginGate gate_;  // USER and PASS let sessions in through it
    int maxLoginFailures_ = 0;
    std::shared_ptr<net::ssl::context> tls_;
    std::optional<core::Error> tlsError_;  // TLS was asked for and could not be set up
    core::FTPTLSMode tlsMode_ = core::FTPTLSMode::off;
    bool requireSessionReuse_ = true;
    std::atomic<uint64_t> tlsSessionCount_{0};  // names each control connection's TLS sessions
};

template <typename T>
asio::awaitable<std::optional<T>> Server::unlessAborted(std::shared_ptr<Conn> c, asio::awaitable<T> transfer) {
    using namespace asio::experimental::awaitable_operators;
    // Whichever ends first cancels the other: a finished transfer stops the watch, an ABOR
    // stops the transfer.
    auto outcome = co_await (std::move(transfer) || watchForAbort(std::move(c)));
    if (outcome.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(outcome));
}

}  // namespace tolvane::ftp
