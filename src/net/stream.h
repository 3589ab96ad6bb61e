#pragma once
// A connection that speaks either plain TCP or TLS over it, chosen at run time: the FTP
// control connection turns to TLS in the middle of a session, and one server may serve both.
// It reads and writes like a socket, so Asio's and Beast's stream algorithms take it as is.

#include <chrono>
#include <memory>
#include <string_view>
#include <utility>

#include <openssl/ssl.h>

#include "net/asio.h"
#include "net/tls.h"

namespace tolvane::net {

// Largest TLS record payload; reads and writes of several records at once keep the library
// from working in small pieces.
inline constexpr size_t kTlsRecordPayload = 16 * 1024;
// Longest session name a connection can be given (the library's limit).
inline constexpr size_t kMaxSessionContext = SSL_MAX_SID_CTX_LENGTH;

class Stream {
public:
    using executor_type = tcp::socket::executor_type;
    using lowest_layer_type = tcp::socket::lowest_layer_type;

    explicit Stream(tcp::socket socket) : socket_(std::make_unique<tcp::socket>(std::move(socket))) {}
    Stream(Stream&&) = default;
    Stream& operator=(Stream&&) = default;

    executor_type get_executor() { return Socket().get_executor(); }
    lowest_layer_type& lowest_layer() { return Socket().lowest_layer(); }
    // The TCP socket underneath, for addresses, options, deadlines, cancel and close. It stays
    // the same object for the stream's whole life, before and after TLS starts and across
    // moves of the stream, so a deadline bound to it keeps working.
    tcp::socket& Socket() { return *socket_; }
    const tcp::socket& Socket() const { return *socket_; }
    bool Secure() const { return tls_ != nullptr; }
    // The library's connection object, or nothing before TLS.
    SSL* Tls() { return tls_ ? tls_->native_handle() : nullptr; }

    // Turns the connection into TLS and runs the server side of the handshake, giving up
    // (with operation_aborted) when it takes longer than `limit`. A failed handshake leaves
    // the connection unusable: close it. A non-empty `sessionContext` (at most
    // kMaxSessionContext bytes) replaces the context's session name for this connection: a
    // session is resumed only by a connection under the same name, and the sessions this
    // connection issues carry it.
    asio::awaitable<boost::system::error_code> AcceptTls(ssl::context& context, std::chrono::milliseconds limit,
                                                         std::string_view sessionContext = {});
    // Ends TLS with a close_notify and waits at most `limit` for the peer's; plain: nothing.
    asio::awaitable<void> ShutdownTls(std::chrono::milliseconds limit);
    // Closes the socket underneath (no TLS alert).
    void Close() {
        boost::system::error_code ignored;
        Socket().close(ignored);
    }

    template <typename MutableBufferSequence, typename Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
            [this](auto handler, const MutableBufferSequence& b) {
                if (tls_) tls_->async_read_some(b, std::move(handler));
                else socket_->async_read_some(b, std::move(handler));
            },
            token, buffers);
    }

    template <typename ConstBufferSequence, typename Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
            [this](auto handler, const ConstBufferSequence& b) {
                if (tls_) tls_->async_write_some(b, std::move(handler));
                else socket_->async_write_some(b, std::move(handler));
            },
            token, buffers);
    }

private:
    std::unique_ptr<tcp::socket> socket_;             // never moves: TLS and deadlines refer to it
    std::unique_ptr<ssl::stream<tcp::socket&>> tls_;  // over *socket_, from AcceptTls on
};

// Whether an error ends a TLS stream the way a closed TCP stream ends: the peer's close_notify,
// or a peer that closed without one (most clients do that at the end of a transfer).
bool IsStreamEnd(const boost::system::error_code& ec);

}  // namespace tolvane::net
