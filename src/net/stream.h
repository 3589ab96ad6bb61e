#pragma once
// A connection that speaks either plain TCP or TLS over it, chosen at run time: the FTP
// control connection turns to TLS in the middle of a session, and one server may serve both.
// It reads and writes like a socket, so Asio's and Beast's stream algorithms take it as is.
//
// TLS works on the socket's descriptor itself: the library reads and writes the non-blocking
// descriptor, and the stream waits for readiness whenever it would block. Encrypted bytes are
// never copied through an in-memory pipe; a write hands the library a whole large buffer,
// which leaves as full records, and the library takes in many records with each socket read.

#include <chrono>
#include <cerrno>
#include <iterator>
#include <memory>
#include <string_view>
#include <utility>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "net/asio.h"
#include "net/tls.h"

namespace tolvane::net {

// Longest session name a connection can be given (the library's limit).
inline constexpr size_t kMaxSessionContext = SSL_MAX_SID_CTX_LENGTH;
// Bytes the library may take from the socket with one read while records keep coming.
inline constexpr size_t kTlsReadAhead = 64 * 1024;
// Small pieces at the front of a write (a head before its body) are gathered into one record
// of at most this size instead of leaving as one record each.
inline constexpr size_t kTlsGather = 16 * 1024;

namespace detail {

struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// What a library call that did not succeed asks for.
enum class TlsStep { wantRead, wantWrite, failed };

// Interprets a failed call (`result` <= 0, `savedErrno` the errno right after it). On failed,
// `ec` holds the error: the peer's close_notify is eof, a peer that closed without one is
// stream_truncated. The thread's error queue is left empty.
TlsStep tlsStep(SSL* ssl, int result, int savedErrno, boost::system::error_code& ec);

// Runs one library call with a clean error queue and errno; returns its result and errno.
template <typename Call>
std::pair<int, int> tlsCall(Call&& call) {
    ERR_clear_error();
    errno = 0;
    int result = call();
    return {result, errno};
}

template <typename Buffer, typename Buffers>
Buffer firstNonEmpty(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
        Buffer buffer(*it);
        if (buffer.size() != 0) return buffer;
    }
    return Buffer();
}

// Shared ending of the operations below: completing directly is only safe once an
// intermediate wait has run; before that the result is posted, so a caller never sees its
// handler run inside its own call.
struct TlsOpEnd {
    bool waited = false;
    bool finished = false;
    boost::system::error_code result;
    size_t bytes = 0;

    template <typename Self>
    void finish(Self& self, boost::system::error_code ec, size_t n) {
        if (waited) {
            self.complete(ec, n);
            return;
        }
        finished = true;
        result = ec;
        bytes = n;
        asio::post(std::move(self));
    }

    template <typename Self>
    void wait(Self& self, tcp::socket& socket, TlsStep step) {
        waited = true;
        socket.async_wait(step == TlsStep::wantRead ? tcp::socket::wait_read : tcp::socket::wait_write, std::move(self));
    }
};

// Reads what the library has decrypted or can decrypt without waiting, into the first
// non-empty buffer, taking several records when they are there; waits only when nothing came.
// A failure met after some bytes were taken is kept in `failure` for the next read: the
// socket reports it once only (a reset is followed by a plain end of stream), so reading
// again would mistake a reset for the end.
template <typename MutableBufferSequence>
struct TlsReadOp : TlsOpEnd {
    SSL* ssl;
    tcp::socket* socket;
    boost::system::error_code* failure;
    MutableBufferSequence buffers;

    TlsReadOp(SSL* s, tcp::socket* sock, boost::system::error_code* f, const MutableBufferSequence& b)
        : ssl(s), socket(sock), failure(f), buffers(b) {}

    template <typename Self>
    void operator()(Self& self, boost::system::error_code ec = {}) {
        if (finished) return self.complete(result, bytes);
        if (ec) return finish(self, ec, 0);
        if (*failure) return finish(self, *failure, 0);
        if (!socket->is_open()) return finish(self, asio::error::bad_descriptor, 0);
        auto target = firstNonEmpty<asio::mutable_buffer>(buffers);
        auto* data = static_cast<char*>(target.data());
        size_t total = 0;
        while (total < target.size()) {
            size_t n = 0;
            auto [result, savedErrno] = tlsCall([&] { return SSL_read_ex(ssl, data + total, target.size() - total, &n); });
            if (result == 1) {
                total += n;
                continue;
            }
            boost::system::error_code error;
            TlsStep step = tlsStep(ssl, result, savedErrno, error);
            // What came first is handed over; an end or error is the next read's answer.
            if (step == TlsStep::failed && total > 0) *failure = error;
            if (total > 0) break;
            if (step == TlsStep::failed) return finish(self, error, 0);
            return wait(self, *socket, step);
        }
        finish(self, {}, total);
    }
};

// Writes the first non-empty buffer whole (small front pieces gathered into one record).
// The library sends full records straight to the socket; the same buffer is handed again
// after every wait, as it requires.
template <typename ConstBufferSequence>
struct TlsWriteOp : TlsOpEnd {
    SSL* ssl;
    tcp::socket* socket;
    asio::const_buffer target;
    std::unique_ptr<char[]> gathered;  // stays at one address while the operation moves

    TlsWriteOp(SSL* s, tcp::socket* sock, const ConstBufferSequence& buffers) : ssl(s), socket(sock) {
        target = firstNonEmpty<asio::const_buffer>(buffers);
        size_t total = asio::buffer_size(buffers);
        if (target.size() < kTlsGather && target.size() < total) {
            size_t size = std::min(total, kTlsGather);
            gathered = std::make_unique_for_overwrite<char[]>(size);
            asio::buffer_copy(asio::buffer(gathered.get(), size), buffers);
            target = asio::buffer(gathered.get(), size);
        }
    }

    template <typename Self>
    void operator()(Self& self, boost::system::error_code ec = {}) {
        if (finished) return self.complete(result, bytes);
        if (ec) return finish(self, ec, 0);
        if (!socket->is_open()) return finish(self, asio::error::bad_descriptor, 0);
        if (target.size() == 0) return finish(self, {}, 0);
        size_t written = 0;
        auto [result, savedErrno] =
            tlsCall([&] { return SSL_write_ex(ssl, target.data(), target.size(), &written); });
        if (result == 1) return finish(self, {}, written);
        boost::system::error_code failure;
        TlsStep step = tlsStep(ssl, result, savedErrno, failure);
        if (step == TlsStep::failed) return finish(self, failure, 0);
        wait(self, *socket, step);
    }
};

}  // namespace detail

class Stream {
public:
    using executor_type = tcp::socket::executor_type;
    using lowest_layer_type = tcp::socket::lowest_layer_type;

    explicit Stream(tcp::socket socket) : socket_(std::make_unique<tcp::socket>(std::move(socket))) {}
    Stream(Stream&&) = default;
    Stream& operator=(Stream&&) = default;

    executor_type get_executor() { return socket_->get_executor(); }
    lowest_layer_type& lowest_layer() { return socket_->lowest_layer(); }
    // The TCP socket underneath, for addresses, options, deadlines, cancel and close. It stays
    // the same object for the stream's whole life, before and after TLS starts and across
    // moves of the stream, so a deadline bound to it keeps working.
    tcp::socket& Socket() { return *socket_; }
    const tcp::socket& Socket() const { return *socket_; }
    bool Secure() const { return tls_ != nullptr; }
    // The library's connection object, or nothing before TLS.
    SSL* Tls() { return tls_.get(); }

    // Turns the connection into TLS and runs the server side of the handshake, giving up
    // (with operation_aborted) when it takes longer than `limit`. A failed handshake leaves
    // the connection unusable: close it. A non-empty `sessionContext` (at most
    // kMaxSessionContext bytes) replaces the context's session name for this connection: a
    // session is resumed only by a connection under the same name, and the sessions this
    // connection issues carry it. With `tickets` none, the connection sends no session
    // tickets after the handshake: a peer that only writes (an upload) and closes without
    // reading would otherwise hold them unread, and its kernel answers unread data at close
    // with a reset that throws away the end of what it sent.
    enum class Tickets { issue, none };
    asio::awaitable<boost::system::error_code> AcceptTls(ssl::context& context, std::chrono::milliseconds limit,
                                                         std::string_view sessionContext = {},
                                                         Tickets tickets = Tickets::issue);
    // Ends TLS with a close_notify and waits at most `limit` for the peer's; plain: nothing.
    asio::awaitable<void> ShutdownTls(std::chrono::milliseconds limit);
    // Closes the socket underneath (no TLS alert); TLS reads and writes fail from then on.
    void Close() {
        boost::system::error_code ignored;
        socket_->close(ignored);
    }

    template <typename MutableBufferSequence, typename Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
            [this](auto handler, const MutableBufferSequence& b) {
                if (!tls_) {
                    socket_->async_read_some(b, std::move(handler));
                    return;
                }
                asio::async_compose<decltype(handler), void(boost::system::error_code, size_t)>(
                    detail::TlsReadOp<MutableBufferSequence>(tls_.get(), socket_.get(), readFailure_.get(), b), handler,
                    *socket_);
            },
            token, buffers);
    }

    template <typename ConstBufferSequence, typename Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
            [this](auto handler, const ConstBufferSequence& b) {
                if (!tls_) {
                    socket_->async_write_some(b, std::move(handler));
                    return;
                }
                asio::async_compose<decltype(handler), void(boost::system::error_code, size_t)>(
                    detail::TlsWriteOp<ConstBufferSequence>(tls_.get(), socket_.get(), b), handler, *socket_);
            },
            token, buffers);
    }

private:
    std::unique_ptr<tcp::socket> socket_;             // never moves: TLS and deadlines refer to it
    std::unique_ptr<SSL, detail::SslFree> tls_;       // on socket_'s descriptor, from AcceptTls on
    // A TLS read's failure kept for the next read, from AcceptTls on; never moves, like socket_.
    std::unique_ptr<boost::system::error_code> readFailure_;
};

// Whether an error ends a TLS stream the way a closed TCP stream ends: the peer's close_notify,
// or a peer that closed without one (most clients do that at the end of a transfer).
bool IsStreamEnd(const boost::system::error_code& ec);

}  // namespace tolvane::net
