#include "net/stream.h"

#include <boost/asio/ssl/error.hpp>

#include "net/deadline.h"

namespace tolvane::net {

namespace {

// Rounds of a TLS shutdown (each one library call and at most one wait).
constexpr int kMaxShutdownRounds = 64;

boost::system::error_code libraryError(unsigned long code) {
    return {static_cast<int>(code), asio::error::get_ssl_category()};
}

}  // namespace

namespace detail {

TlsStep tlsStep(SSL* ssl, int result, int savedErrno, boost::system::error_code& ec) {
    int error = SSL_get_error(ssl, result);
    unsigned long queued = ERR_get_error();
    ERR_clear_error();
    switch (error) {
        case SSL_ERROR_WANT_READ: return TlsStep::wantRead;
        case SSL_ERROR_WANT_WRITE: return TlsStep::wantWrite;
        case SSL_ERROR_ZERO_RETURN: ec = asio::error::eof; break;
        case SSL_ERROR_SYSCALL:
            if (queued != 0) ec = libraryError(queued);
            else if (savedErrno != 0) ec = boost::system::error_code(savedErrno, asio::error::get_system_category());
            else ec = ssl::error::stream_truncated;
            break;
        case SSL_ERROR_SSL:
            if (ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING) ec = ssl::error::stream_truncated;
            else ec = libraryError(queued);
            break;
        default: ec = libraryError(queued); break;
    }
    if (!ec) ec = ssl::error::unspecified_system_error;
    return TlsStep::failed;
}

}  // namespace detail

asio::awaitable<boost::system::error_code> Stream::AcceptTls(ssl::context& context, std::chrono::milliseconds limit,
                                                             std::string_view sessionContext, Tickets tickets) {
    boost::system::error_code ec;
    if (!socket_->is_open()) co_return asio::error::bad_descriptor;
    if (!tls_) {
        // The library works on the descriptor, which must not block.
        socket_->native_non_blocking(true, ec);
        if (ec) co_return ec;
        ERR_clear_error();
        tls_.reset(SSL_new(context.native_handle()));
        if (!tls_ || SSL_set_fd(tls_.get(), socket_->native_handle()) != 1) {
            tls_.reset();
            ec = libraryError(ERR_get_error());
            ERR_clear_error();
            co_return ec ? ec : ssl::error::unspecified_system_error;
        }
        readFailure_ = std::make_unique<boost::system::error_code>();
        SSL* ssl = tls_.get();
        SSL_set_accept_state(ssl);
        // Writes are whole (a buffer handed again after a wait may have moved); idle
        // connections give their buffers back; reads take in many records at once.
        SSL_set_mode(ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
        SSL_set_read_ahead(ssl, 1);
        SSL_set_default_read_buffer_len(ssl, kTlsReadAhead);
        // A reading side that never needs to write (and the reverse) keeps the waits simple.
        SSL_set_options(ssl, SSL_OP_NO_RENEGOTIATION);
        if (tickets == Tickets::none) SSL_set_num_tickets(ssl, 0);
    }
    if (!sessionContext.empty()) {
        if (sessionContext.size() > kMaxSessionContext ||
            SSL_set_session_id_context(tls_.get(), reinterpret_cast<const unsigned char*>(sessionContext.data()),
                                       static_cast<unsigned>(sessionContext.size())) != 1)
            co_return ssl::error::unspecified_system_error;
    }
    // The handshake's waits are cancelled when the limit passes; the caller closes the socket.
    Deadline deadline(*socket_, Deadline::Expiry::cancel);
    deadline.Within(limit);
    for (;;) {
        if (!socket_->is_open()) {
            ec = asio::error::bad_descriptor;
            break;
        }
        auto [result, savedErrno] = detail::tlsCall([&] { return SSL_do_handshake(tls_.get()); });
        if (result == 1) break;
        auto step = detail::tlsStep(tls_.get(), result, savedErrno, ec);
        if (step == detail::TlsStep::failed) break;
        auto [waitError] = co_await socket_->async_wait(
            step == detail::TlsStep::wantRead ? tcp::socket::wait_read : tcp::socket::wait_write,
            asio::as_tuple(asio::use_awaitable));
        if (waitError) {
            ec = waitError;
            break;
        }
    }
    if (deadline.Expired()) ec = asio::error::operation_aborted;
    co_return ec;
}

asio::awaitable<void> Stream::ShutdownTls(std::chrono::milliseconds limit) {
    if (!tls_) co_return;
    Deadline deadline(*socket_, Deadline::Expiry::cancel);
    deadline.Within(limit);
    // The result does not matter: a peer that closes without its own close_notify has read
    // everything it wanted.
    for (int round = 0; round < kMaxShutdownRounds && socket_->is_open(); ++round) {
        auto [result, savedErrno] = detail::tlsCall([&] { return SSL_shutdown(tls_.get()); });
        if (result == 1) break;  // both close_notify exchanged
        if (result == 0) continue;  // ours went out; the next call waits for the peer's
        boost::system::error_code ec;
        auto step = detail::tlsStep(tls_.get(), result, savedErrno, ec);
        if (step == detail::TlsStep::failed) break;
        auto [waitError] = co_await socket_->async_wait(
            step == detail::TlsStep::wantRead ? tcp::socket::wait_read : tcp::socket::wait_write,
            asio::as_tuple(asio::use_awaitable));
        if (waitError) break;
    }
}

bool IsStreamEnd(const boost::system::error_code& ec) {
    return ec == asio::error::eof || ec == ssl::error::stream_truncated;
}

}  // namespace tolvane::net
