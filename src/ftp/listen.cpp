#include "ftp/listen.h"

#include <fmt/format.h>

namespace tolvane::ftp {

namespace {

constexpr int kListenBacklog = 128;

core::Error listenError(uint16_t port, const boost::system::error_code& ec) {
    return core::Error{core::KindOfErrno(ec.value()), fmt::format("listen tcp :{}: {}", port, core::ErrnoText(ec.value()))};
}

}  // namespace

core::Result<net::tcp::acceptor> ListenAll(const net::asio::any_io_executor& executor, uint16_t port) {
    using net::tcp;
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    tcp::endpoint endpoint(tcp::v6(), port);
    acceptor.open(tcp::v6(), ec);
    if (!ec) {
        acceptor.set_option(net::asio::ip::v6_only(false), ec);
        if (ec) acceptor.close();
    }
    if (ec) {
        ec.clear();
        endpoint = tcp::endpoint(tcp::v4(), port);
        acceptor.open(tcp::v4(), ec);
        if (ec) return core::Fail(listenError(port, ec));
    }
    // Lets a port be reused while old connections on it linger in TIME_WAIT; a port that
    // another socket is listening on still fails to bind.
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (ec) return core::Fail(listenError(port, ec));
    acceptor.listen(kListenBacklog, ec);
    if (ec) return core::Fail(listenError(port, ec));
    return acceptor;
}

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
