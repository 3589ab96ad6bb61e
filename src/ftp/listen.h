#pragma once
// Opening TCP listeners on all local addresses: IPv6 with IPv4 mapped in where the host
// offers it, plain IPv4 otherwise.

#include <cstdint>

#include "core/error.h"
#include "net/asio.h"
#include "net/listener.h"

namespace tolvane::ftp {

// The error of a failed listen: "listen tcp :PORT: reason".
core::Error ListenError(uint16_t port, const net::ListenFailure& failure);

// Binds and listens; the error reads "listen tcp :PORT: reason".
core::Result<net::tcp::acceptor> ListenAll(const net::asio::any_io_executor& executor, uint16_t port);

// The IPv4 form of an address, also for an IPv4-mapped IPv6 address; nothing for IPv6 proper.
bool ToIPv4(const net::asio::ip::address& address, net::asio::ip::address_v4& out);

}  // namespace tolvane::ftp
