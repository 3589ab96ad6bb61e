// Data connections: PASV with the shared passive port counter, PORT, the passive accept task
// and the one way transfers obtain their connection.

#include <array>

#include <fmt/format.h>

#include "ftp/replies.h"
#include "ftp/server.h"
#include "net/address.h"
#include "net/deadline.h"
#include "net/descriptors.h"
#include "net/listener.h"
#include "net/spawn.h"

namespace tolvane::ftp {

namespace {

using namespace std::chrono_literals;

// How long a passive listener waits for the client, counted from PASV (an unconnected one
// holds a port of the range meanwhile); and how long a transfer waits for the passive
// connection, counted from the transfer command.
constexpr auto kPassiveAcceptTimeout = 30s;
constexpr auto kPassiveWaitTimeout = 30s;
constexpr auto kActiveConnectTimeout = 10s;
// How long a finished download waits for the client to close its side of the data connection.
constexpr auto kClientEndTimeout = 30s;
// Active data connections go to unprivileged ports only.
constexpr int kLowestActivePort = 1024;
// Bytes a client may still send on a download's data connection are read and dropped in
// pieces of this size.
constexpr size_t kDrainChunk = 4096;

// "host:port", with the host in brackets when it is an IPv6 address.
std::string hostPort(const std::string& host, int port) {
    if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

asio::awaitable<void> readUntilEnd(tcp::socket& socket) {
    std::array<char, kDrainChunk> sink;
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        (void)n;  // nothing is expected from the client here; whatever comes is dropped
        if (ec) co_return;
    }
}

std::string addressText(const asio::ip::address& address) { return net::HostText(address); }

bool sameHost(const asio::ip::address& a, const asio::ip::address& b) { return net::Unmapped(a) == net::Unmapped(b); }

// SECURITY: a descriptor a session opens (a data connection, a passive listener) must leave
// the process's reserve free, so that one client cannot starve every other of descriptors.
bool withinDescriptorBudget(int fd) { return net::DescriptorBudget::Process().LeavesReserve(fd); }

}  // namespace

asio::awaitable<void> awaitClientEnd(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    net::Deadline deadline(socket);
    deadline.Within(kClientEndTimeout);
    co_await readUntilEnd(socket);
}

asio::awaitable<void> awaitClientEnd(net::Stream& stream) {
    if (!stream.Secure()) {
        co_await awaitClientEnd(stream.Socket());
        co_return;
    }
    // The close_notify tells the client that all data is there; its own close_notify or its
    // close ends the wait.
    co_await stream.ShutdownTls(std::chrono::duration_cast<std::chrono::milliseconds>(kClientEndTimeout));
}

int Server::nextPassivePort() {
    int port = passivePort.fetch_add(1) + 1;
    if (port > passivePortEnd) {
        passivePort.store(passivePortStart);
        port = passivePortStart;
    }
    return port;
}

std::optional<int> Server::openPassiveListener(Conn& c) {
    c.closeDataListener();
    auto place = passivePlaces_.TryTake(c.admission.Host());
    if (!place) {
        logger.Warn("Passive listener refused for {}: the address holds its share of the passive ports",
                    c.admission.Host());
        return std::nullopt;
    }
    std::expected<tcp::acceptor, net::ListenFailure> opened = std::unexpected(net::ListenFailure{});
    // One first attempt and one more for every port of the range.
    int attempts = passivePortEnd - passivePortStart + 2;
    int port = 0;
    for (int i = 0; i < attempts; ++i) {
        port = nextPassivePort();
        // On the control connection's own address only: the client reaches this server there, and
        // the same ports stay free on the host's other addresses (a balancer in front).
        opened = net::ListenAt(c.conn.get_executor(), tcp::endpoint(c.localEndpoint.address(), static_cast<uint16_t>(port)));
        if (opened) break;
    }
    if (!opened) {
        logger.Error("Failed to create passive listener: {}", net::ListenError(static_cast<uint16_t>(port), opened.error()).message);
        return std::nullopt;
    }
    if (!withinDescriptorBudget(opened->native_handle())) {
        logger.Error("Failed to create passive listener: {}", "open descriptors near the limit");
        return std::nullopt;
    }
    c.passiveMode = true;
    c.dataTcpListener = std::make_shared<PassiveListener>(std::move(*opened), std::move(*place));
    net::Spawn(c.conn.get_executor(), passiveAccept(c.shared_from_this(), c.dataTcpListener), logger, "FTP passive accept");
    return port;
}

std::string Server::handlePASV(Conn& c, const std::string&) {
    if (c.epsvAll) return reply::kOnlyEpsvAllowed;
    // A PASV reply can only carry an IPv4 address; an IPv6 client must use EPSV.
    asio::ip::address local = net::Unmapped(c.localEndpoint.address());
    if (!local.is_v4()) return reply::kUseEpsvWithIPv6;
    auto port = openPassiveListener(c);
    if (!port) return reply::kCantOpenPassive;
    auto bytes = announcedAddress(c, local.to_v4()).to_bytes();
    return fmt::format("{} Entering Passive Mode ({},{},{},{},{},{})", Reply::EnteringPassive, bytes[0], bytes[1],
                       bytes[2], bytes[3], *port / 256, *port % 256);
}

asio::ip::address_v4 Server::announcedAddress(const Conn& c, const asio::ip::address_v4& local) const {
    // Behind NAT the control connection's own address is one the client cannot reach; clients
    // on the near side of the NAT (the exempt networks) reach it, and not the outside one.
    if (passiveAddress_ && !core::AnyContains(config.PassiveAddressExempt, c.peerEndpoint.address())) return *passiveAddress_;
    return local;
}

std::string Server::handleEPSV(Conn& c, const std::string& param) {
    std::string argument = ToUpper(TrimSpace(param));
    if (argument == "ALL") {
        c.epsvAll = true;
        return reply::kEpsvAllOk;
    }
    // The client connects to the address of the control connection, so a protocol other
    // than that connection's own cannot be served.
    std::string own = net::Unmapped(c.localEndpoint.address()).is_v4() ? "1" : "2";
    if (!argument.empty() && argument != own) return reply::kProtocolNotSupported;
    auto port = openPassiveListener(c);
    if (!port) return reply::kCantOpenPassive;
    return fmt::format("{} Entering Extended Passive Mode (|||{}|)", Reply::EnteringExtendedPassive, *port);
}

asio::awaitable<void> Server::passiveAccept(std::shared_ptr<Conn> c, std::shared_ptr<PassiveListener> listener) {
    auto self = shared_from_this();
    // An unconnected listener is closed when its time passes, which ends the pending accept
    // and frees its port.
    net::Deadline deadline(listener->acceptor.get_executor(), [listener] { listener->Close(); });
    deadline.Within(kPassiveAcceptTimeout);
    for (;;) {
        auto [ec, socket] = co_await listener->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            listener->Close();
            logger.Error("Failed to accept passive connection: {}", deadline.Expired() ? "accept tcp: i/o timeout" : ec.message());
            co_return;
        }
        boost::system::error_code peerError;
        auto from = socket.remote_endpoint(peerError);
        // SECURITY: a data connection through a trusted balancer is the client's that its PROXY
        // header names; without a usable header it is nobody's.
        if (!peerError && core::AnyContains(proxies_, from.address())) {
            auto client = co_await net::ReadProxyHeader(socket);
            if (!client) {
                logger.Warn("FTP data connection from proxy {} closed: {}", addressText(from.address()), client.error());
                socket.close(peerError);
                continue;
            }
            if (*client) from = **client;
        }
        // SECURITY: only the control connection's own peer may take the data connection; a
        // connection from any other address is dropped and the listener keeps waiting, so a
        // third party cannot steal a transfer.
        if (peerError || !sameHost(from.address(), c->peerEndpoint.address())) {
            logger.Warn("Rejected passive data connection from {}", peerError ? "unknown" : addressText(from.address()));
            socket.close(peerError);
            continue;
        }
        listener->Close();
        // A later PASV, EPSV, PORT or EPRT has replaced this listener meanwhile: the
        // connection belongs to no setup any more.
        if (c->dataTcpListener != listener) {
            socket.close(peerError);
            co_return;
        }
        if (!withinDescriptorBudget(socket.native_handle())) {
            logger.Error("Failed to accept passive connection: {}", "open descriptors near the limit");
            socket.close(peerError);
            co_return;
        }
        c->setDataConn(std::move(socket));
        co_return;
    }
}

std::string Server::handlePORT(Conn& c, const std::string& param) {
    // A PORT leaves passive mode whether or not its argument is accepted.
    c.closeDataListener();
    c.passiveMode = false;
    if (c.epsvAll) return reply::kOnlyEpsvAllowed;
    auto parsed = ParsePortArgument(param);
    if (!parsed.value) {
        switch (parsed.error) {
            case PortError::bad_address: return reply::kInvalidIPAddress;
            case PortError::bad_port: return reply::kInvalidPort;
            case PortError::syntax: break;
        }
        return reply::kSyntaxError;
    }
    const auto& arg = *parsed.value;
    asio::ip::address_v4::bytes_type bytes{static_cast<unsigned char>(arg.h[0]), static_cast<unsigned char>(arg.h[1]),
                                           static_cast<unsigned char>(arg.h[2]), static_cast<unsigned char>(arg.h[3])};
    asio::ip::address_v4 target(bytes);
    // SECURITY: active connections go only to the client's own address, never to a third host.
    auto peer = net::Unmapped(c.peerEndpoint.address());
    if (!peer.is_v4() || peer.to_v4() != target) return reply::kInvalidIPAddress;
    int port = static_cast<int>(arg.p1 * 256 + arg.p2);
    // SECURITY: no connections to the well-known ports of the client's host (a bounce to its
    // mail or login services in the server's name).
    if (port < kLowestActivePort) return reply::kIllegalPort;
    c.clientIP = target.to_string();
    c.clientPort = port;
    logger.Debug("PORT mode: {}:{}", c.clientIP, c.clientPort);
    return reply::kPortOk;
}

std::string Server::handleEPRT(Conn& c, const std::string& param) {
    c.closeDataListener();
    c.passiveMode = false;
    if (c.epsvAll) return reply::kOnlyEpsvAllowed;
    auto parsed = ParseEprtArgument(TrimSpace(param));
    if (!parsed.value) {
        switch (parsed.error) {
            case EprtError::bad_protocol: return reply::kProtocolNotSupported;
            case EprtError::bad_address: return reply::kInvalidIPAddress;
            case EprtError::bad_port: return reply::kInvalidPort;
            case EprtError::syntax: break;
        }
        return reply::kSyntaxError;
    }
    const auto& arg = *parsed.value;
    // SECURITY: as with PORT, only the client's own address and no well-known port.
    boost::system::error_code ec;
    auto target = asio::ip::make_address(arg.address, ec);
    // Some clients (lftp over IPv6) send the unspecified address, meaning their own.
    if (!ec && target.is_unspecified()) target = c.peerEndpoint.address();
    if (ec || !sameHost(target, c.peerEndpoint.address())) return reply::kInvalidIPAddress;
    if (arg.port < kLowestActivePort) return reply::kIllegalEprt;
    c.clientIP = addressText(target);
    c.clientPort = static_cast<int>(arg.port);
    logger.Debug("EPRT mode: {}", hostPort(c.clientIP, c.clientPort));
    return reply::kPortOk;
}

asio::awaitable<core::Result<tcp::socket>> Server::establishDataConnection(std::shared_ptr<Conn> c) {
    if (c->passiveMode) co_return co_await awaitPassiveConnection(*c);
    if (!c->clientIP.empty() && c->clientPort != 0) co_return co_await connectToClient(*c);
    co_return core::Fail("client address not set");
}

asio::awaitable<core::Result<tcp::socket>> Server::awaitPassiveConnection(Conn& c) {
    // Woken by the passive accept task as soon as it holds a connection (it cancels the
    // wait), or by the deadline.
    net::Deadline deadline(c.conn.get_executor(), [&c] { c.dataReady.cancel(); });
    deadline.Within(kPassiveWaitTimeout);
    for (;;) {
        if (auto held = c.getDataConn()) co_return std::move(*held);
        if (deadline.Expired()) co_return core::Fail("passive connection timeout");
        c.dataReady.expires_at(asio::steady_timer::time_point::max());
        // Woken by a connection or the deadline, both by cancelling the wait: the loop looks.
        (void)co_await c.dataReady.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

asio::awaitable<core::Result<tcp::socket>> Server::connectToClient(Conn& c) {
    std::string target = hostPort(c.clientIP, c.clientPort);
    boost::system::error_code ec;
    auto address = asio::ip::make_address(c.clientIP, ec);
    if (ec) co_return core::Fail(fmt::format("failed to connect to client: dial tcp {}: {}", target, ec.message()));
    tcp::socket socket(c.conn.get_executor());
    net::Deadline deadline(socket, net::Deadline::Expiry::cancel);
    deadline.Within(kActiveConnectTimeout);
    auto [connectError] = co_await socket.async_connect(tcp::endpoint(address, static_cast<uint16_t>(c.clientPort)),
                                                        asio::as_tuple(asio::use_awaitable));
    if (deadline.Expired()) co_return core::Fail(fmt::format("failed to connect to client: dial tcp {}: i/o timeout", target));
    if (connectError)
        co_return core::Fail(fmt::format("failed to connect to client: dial tcp {}: connect: {}", target,
                                         core::ErrnoText(connectError.value())));
    if (!withinDescriptorBudget(socket.native_handle()))
        co_return core::Fail(fmt::format("failed to connect to client: dial tcp {}: {}", target, "open descriptors near the limit"));
    co_return std::move(socket);
}

}  // namespace tolvane::ftp
