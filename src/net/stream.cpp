#include "net/stream.h"

namespace tolvane::net {

asio::awaitable<boost::system::error_code> Stream::AcceptTls(ssl::context& context, std::chrono::milliseconds limit,
                                                             std::string_view sessionContext) {
    if (!tls_) tls_ = std::make_unique<ssl::stream<tcp::socket&>>(*socket_, context);
    if (!sessionContext.empty()) {
        if (sessionContext.size() > kMaxSessionContext ||
            SSL_set_session_id_context(tls_->native_handle(), reinterpret_cast<const unsigned char*>(sessionContext.data()),
                                       static_cast<unsigned>(sessionContext.size())) != 1)
            co_return ssl::error::make_error_code(ssl::error::unspecified_system_error);
    }
    // The deadline cancels the socket's pending operations; the handshake then fails.
    auto expired = std::make_shared<bool>(false);
    asio::steady_timer deadline(Socket().get_executor());
    deadline.expires_after(limit);
    deadline.async_wait([this, expired](const boost::system::error_code& ec) {
        if (ec) return;
        *expired = true;
        boost::system::error_code ignored;
        Socket().cancel(ignored);
    });
    auto [ec] = co_await tls_->async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    deadline.cancel();
    if (*expired && !ec) ec = asio::error::operation_aborted;
    co_return ec;
}

asio::awaitable<void> Stream::ShutdownTls(std::chrono::milliseconds limit) {
    if (!tls_) co_return;
    asio::steady_timer deadline(Socket().get_executor());
    deadline.expires_after(limit);
    deadline.async_wait([this](const boost::system::error_code& ec) {
        if (ec) return;
        boost::system::error_code ignored;
        Socket().cancel(ignored);
    });
    // The result does not matter: a peer that closes without its own close_notify has read
    // everything it wanted.
    (void)co_await tls_->async_shutdown(asio::as_tuple(asio::use_awaitable));
    deadline.cancel();
}

bool IsStreamEnd(const boost::system::error_code& ec) {
    return ec == asio::error::eof || ec == ssl::error::stream_truncated;
}

}  // namespace tolvane::net
