/*
 * Turns socket addresses into text and names into IPv4 addresses; both text forms unmap the
 * address first, so an IPv4 client reads the same when it arrives over an IPv6 socket.
 */
#include "net/address.h"

#include <fmt/format.h>

namespace tolvane::net {

asio::ip::address Unmapped(const asio::ip::address& address) {
    // Checked first because the v4_mapped conversion throws for any other IPv6 address.
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address;
}

std::string HostText(const asio::ip::address& address) { return Unmapped(address).to_string(); }

std::string EndpointText(const tcp::endpoint& endpoint) {
    auto address = Unmapped(endpoint.address());
    // Without brackets the port would blend into the address's own colons.
    if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
    return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

core::Result<asio::ip::address_v4> ResolveIPv4(const std::string& name) {
    // This context is never run; the synchronous resolve needs none of its handlers.
    asio::io_context context;
    tcp::resolver resolver(context);
    boost::system::error_code ec;
    auto found = resolver.resolve(tcp::v4(), name, "", ec);
    if (!ec) {
        for (const auto& entry : found)
            if (entry.endpoint().address().is_v4()) return entry.endpoint().address().to_v4();
        // The lookup succeeded without an IPv4 entry, so ec is still clear and needs a reason for
        // the message below.
        ec = asio::error::host_not_found;
    }
    return core::Fail(core::ErrorKind::invalid_argument, fmt::format("cannot resolve {}: {}", name, ec.message()));
}

}  // namespace tolvane::net
