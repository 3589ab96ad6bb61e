#pragma once
// Client addresses as text, the same way in every protocol's log lines and budgets.

#include <string>

#include "core/error.h"
#include "net/asio.h"

namespace tolvane::net {

// The address with an IPv4-mapped IPv6 address turned back into IPv4.
asio::ip::address Unmapped(const asio::ip::address& address);

// "192.0.2.7" or "2001:db8::1" (IPv4-mapped addresses shown as IPv4).
std::string HostText(const asio::ip::address& address);

// "host:port", with IPv6 hosts in brackets.
std::string EndpointText(const tcp::endpoint& endpoint);

// The IPv4 address of a literal or a host name (looked up, blocking: for the start only);
// "cannot resolve NAME: reason" when there is none.
core::Result<asio::ip::address_v4> ResolveIPv4(const std::string& name);

}  // namespace tolvane::net
