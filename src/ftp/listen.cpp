/*
 * Opens the acceptor for a port, turning a failure into an error whose kind and text both come
 * from the same errno value, and separately reduces an address to IPv4 where it has such a form.
 */
#include "ftp/listen.h"

#include <fmt/format.h>

#include "net/listener.h"

namespace tolvane::ftp {

namespace {

constexpr int kListenBacklog = 128;

}  // namespace

core::Error ListenError(uint16_t port, const net::ListenFailure& failure) {
    int code = failure.ec.value();
    return core::Error{core::KindOfErrno(code), fmt::format("listen tcp :{}: {}", port, core::ErrnoText(code))};
}

core::Result<net::tcp::acceptor> ListenAll(const net::asio::any_io_executor& executor, uint16_t port) {
    auto acceptor = net::ListenAll(executor, port, kListenBacklog);
    if (!acceptor) return core::Fail(ListenError(port, acceptor.error()));
    return std::move(*acceptor);
}

// An IPv4-mapped IPv6 address counts as IPv4; for other IPv6 addresses the result is false and out
// keeps its old value.
bool ToIPv4(const net::asio::ip::address& address, net::asio::ip::address_v4& out) {
    if (address.is_v4()) {
        out = address.to_v4();
        return true;
    }
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        out = net::asio::ip::make_address_v4(net::asio::ip::v4_mapped, address.to_v6());
        return true;
    }
    return false;
}

}  // namespace tolvane::ftp
