// The TLS side of net::Stream against Asio's own TLS client over loopback: bytes across record
// boundaries both ways and in small and large reads, writes of several pieces, the ends of a
// stream, cancellation, and handshakes that fail or never come.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>

#include "net/stream.h"
#include "net/tls.h"
#include "test_support.h"

namespace tolvane::net {
namespace {

using namespace std::chrono_literals;
using Client = ssl::stream<tcp::socket>;

// One server context for the whole file, from a made certificate.
ssl::context& serverContext() {
    static std::shared_ptr<ssl::context> context = [] {
        test::ScratchDir dir("stream-test");
        auto pair = MakeSelfSignedCertificate({"localhost"}, {"127.0.0.1"});
        EXPECT_TRUE(pair);
        test::WriteFile(dir / "c.pem", pair->cert);
        test::WriteFile(dir / "c.key", pair->key);
        auto made = NewServerTlsContext(TlsFiles{(dir / "c.pem").string(), (dir / "c.key").string(), false});
        EXPECT_TRUE(made);
        return *made;
    }();
    return *context;
}

std::string randomBytes(size_t size) {
    std::mt19937 gen(static_cast<unsigned>(size));
    std::string out(size, '\0');
    for (auto& ch : out) ch = static_cast<char>(gen());
    return out;
}

void reportFailure(std::exception_ptr e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        ADD_FAILURE() << x.what();
    }
}

// Connects Asio's client to a net::Stream on loopback and runs both sides; the server side
// gets the stream before any handshake, the client side after its handshake (when
// `handshake`) or as a bare connection. Everything must end within the time limit.
void runPair(std::function<asio::awaitable<void>(Stream&)> server, std::function<asio::awaitable<void>(Client&)> client,
             bool handshake = true) {
    std::signal(SIGPIPE, SIG_IGN);  // as the server does: a peer gone is an error, not the end
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto port = acceptor.local_endpoint().port();
    ssl::context clientContext(ssl::context::tls_client);
    clientContext.set_verify_mode(ssl::verify_none);
    bool serverDone = false, clientDone = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            Stream stream(co_await acceptor.async_accept(asio::use_awaitable));
            co_await server(stream);
            serverDone = true;
        },
        reportFailure);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            Client tls(io, clientContext);
            co_await tls.next_layer().async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
            if (handshake) co_await tls.async_handshake(ssl::stream_base::client, asio::use_awaitable);
            co_await client(tls);
            clientDone = true;
        },
        reportFailure);
    io.run_for(30s);
    EXPECT_TRUE(serverDone) << "server side did not finish";
    EXPECT_TRUE(clientDone) << "client side did not finish";
}

asio::awaitable<boost::system::error_code> accept(Stream& stream) {
    auto ec = co_await stream.AcceptTls(serverContext(), 5000ms);
    EXPECT_FALSE(ec) << ec.message();
    co_return ec;
}

// Reads until the stream ends, `chunk` bytes at most per read; the end must be a clean one.
template <typename S>
asio::awaitable<std::string> readToEnd(S& stream, size_t chunk) {
    std::string got;
    std::string buffer(chunk, '\0');
    for (;;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        got.append(buffer.data(), n);
        if (ec) {
            EXPECT_TRUE(IsStreamEnd(ec)) << ec.message();
            co_return got;
        }
    }
}

TEST(Stream, BytesCrossRecordBoundariesBothWaysInSmallAndLargeReads) {
    struct Case {
        size_t size;
        size_t readChunk;
    };
    const Case cases[] = {{1, 1000},         {16383, 1000},     {16384, 1 << 20}, {16385, 1 << 20},
                          {16385, 1000},     {(1 << 20) + 7, 1000}, {(1 << 20) + 7, 1 << 20}, {(3 << 20) + 1, 256 * 1024}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << ", reads of " << c.readChunk);
        const std::string down = randomBytes(c.size), up = randomBytes(c.size + 1);
        std::string serverGot, clientGot;
        runPair(
            [&](Stream& stream) -> asio::awaitable<void> {
                if (co_await accept(stream)) co_return;
                std::string buffer(c.readChunk, '\0');
                while (serverGot.size() < up.size()) {
                    auto [ec, n] =
                        co_await stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
                    serverGot.append(buffer.data(), n);
                    if (ec) {
                        ADD_FAILURE() << ec.message();
                        co_return;
                    }
                }
                auto [ec, n] = co_await asio::async_write(stream, asio::buffer(down), asio::as_tuple(asio::use_awaitable));
                EXPECT_FALSE(ec) << ec.message();
                co_await stream.ShutdownTls(5000ms);
            },
            [&](Client& tls) -> asio::awaitable<void> {
                co_await asio::async_write(tls, asio::buffer(up), asio::use_awaitable);
                clientGot = co_await readToEnd(tls, c.readChunk);
            });
        EXPECT_EQ(serverGot.size(), up.size());
        EXPECT_TRUE(serverGot == up);
        EXPECT_EQ(clientGot.size(), down.size());
        EXPECT_TRUE(clientGot == down);
    }
}

TEST(Stream, PiecesOfOneWriteArriveInOrder) {
    const std::string head = "HTTP/1.1 200 OK\r\n\r\n", body = randomBytes(40000), tail = "end";
    std::string got;
    runPair(
        [&](Stream& stream) -> asio::awaitable<void> {
            if (co_await accept(stream)) co_return;
            std::array<asio::const_buffer, 4> pieces{asio::buffer(head), asio::const_buffer(), asio::buffer(body),
                                                     asio::buffer(tail)};
            auto [ec, n] = co_await asio::async_write(stream, pieces, asio::as_tuple(asio::use_awaitable));
            EXPECT_FALSE(ec) << ec.message();
            EXPECT_EQ(n, head.size() + body.size() + tail.size());
            co_await stream.ShutdownTls(5000ms);
        },
        [&](Client& tls) -> asio::awaitable<void> { got = co_await readToEnd(tls, 1 << 20); });
    EXPECT_TRUE(got == head + body + tail);
}

TEST(Stream, EndsOfAStream) {
    enum class End { closeNotify, bareClose };
    for (End end : {End::closeNotify, End::bareClose}) {
        SCOPED_TRACE(end == End::closeNotify ? "close_notify" : "close without close_notify");
        boost::system::error_code seen;
        runPair(
            [&](Stream& stream) -> asio::awaitable<void> {
                if (co_await accept(stream)) co_return;
                std::array<char, 100> buffer;
                auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
                EXPECT_EQ(n, 0u);
                seen = ec;
                // Once closed, the stream refuses to read instead of touching the descriptor.
                stream.Close();
                auto [closedError, m] =
                    co_await stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
                EXPECT_EQ(closedError, asio::error::bad_descriptor);
                auto [writeError, k] =
                    co_await asio::async_write(stream, asio::buffer("x", 1), asio::as_tuple(asio::use_awaitable));
                EXPECT_EQ(writeError, asio::error::bad_descriptor);
            },
            [&](Client& tls) -> asio::awaitable<void> {
                if (end == End::closeNotify) {
                    // The server never answers with its own close_notify: the wait ends with the close.
                    asio::steady_timer limit(tls.get_executor(), 2s);
                    limit.async_wait([&tls](boost::system::error_code ec) {
                        if (ec) return;  // cancelled: the shutdown ended first
                        boost::system::error_code ignored;
                        tls.next_layer().close(ignored);
                    });
                    (void)co_await tls.async_shutdown(asio::as_tuple(asio::use_awaitable));
                    limit.cancel();
                }
                boost::system::error_code ignored;
                tls.next_layer().close(ignored);
            });
        EXPECT_TRUE(IsStreamEnd(seen)) << seen.message();
        EXPECT_EQ(seen, end == End::closeNotify ? boost::system::error_code(asio::error::eof)
                                                : boost::system::error_code(ssl::error::stream_truncated));
    }
}

TEST(Stream, CancelEndsAPendingRead) {
    boost::system::error_code seen;
    runPair(
        [&](Stream& stream) -> asio::awaitable<void> {
            if (co_await accept(stream)) co_return;
            asio::steady_timer later(stream.get_executor(), 100ms);
            later.async_wait([&stream](boost::system::error_code ec) {
                if (ec) return;
                boost::system::error_code ignored;
                stream.Socket().cancel(ignored);
            });
            std::array<char, 100> buffer;
            auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
            seen = ec;
        },
        [&](Client& tls) -> asio::awaitable<void> {
            // Sends nothing, and stays until the server has given up reading.
            std::array<char, 1> buffer;
            (void)co_await tls.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        });
    EXPECT_EQ(seen, asio::error::operation_aborted);
}

TEST(Stream, HandshakeWithAPlainOrSilentClientFailsInTime) {
    enum class Peer { plainHttp, silent };
    for (Peer peer : {Peer::plainHttp, Peer::silent}) {
        SCOPED_TRACE(peer == Peer::plainHttp ? "plain HTTP" : "silent");
        boost::system::error_code seen;
        auto started = std::chrono::steady_clock::now();
        runPair(
            [&](Stream& stream) -> asio::awaitable<void> {
                seen = co_await stream.AcceptTls(serverContext(), 300ms);
                stream.Close();
            },
            [&](Client& tls) -> asio::awaitable<void> {
                if (peer == Peer::plainHttp)
                    co_await asio::async_write(tls.next_layer(), asio::buffer(std::string_view("GET / HTTP/1.0\r\n\r\n")),
                                               asio::use_awaitable);
                std::array<char, 100> buffer;
                (void)co_await tls.next_layer().async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
            },
            false);
        EXPECT_TRUE(seen);
        if (peer == Peer::silent) {
            EXPECT_EQ(seen, asio::error::operation_aborted);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    }
}

}  // namespace
}  // namespace tolvane::net
