#pragma once
// The PROXY protocol header that a TCP load balancer sends ahead of its client's first byte,
// naming the client it accepted the connection from. Text (version 1) and binary (version 2).
//
// ParseProxyHeader is pure: it looks at the bytes received so far and says whether they hold a
// complete header, could still become one, or never can. Bytes that cannot start a header are
// refused at once, without waiting for more. It allocates nothing.
//
// A header may name no usable address: v1 "UNKNOWN", a v2 LOCAL command (the balancer's own
// health check), the v2 UNSPEC family, and v2 datagram or Unix-socket addresses. The
// connection itself is TCP from the balancer, so such a header is accepted and consumed, and the
// connection keeps its own addresses. v2 TLVs are checked to fit the header and skipped.
//
// SECURITY: the header is believed whole; only a listener that expects it from a trusted
// balancer may call this, since anyone else could claim any address.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include <boost/asio/ip/tcp.hpp>

namespace tolvane::net {

// The longest v1 line the protocol allows, CR LF included.
inline constexpr size_t kProxyV1MaxBytes = 107;
// The fixed part of a v2 header: signature, version and command, family, length.
inline constexpr size_t kProxyV2FixedBytes = 16;
// The longest header accepted, a v2 one with its TLVs: any longer is refused as oversized.
inline constexpr size_t kProxyMaxHeaderBytes = 4096;

struct ProxyAddresses {
    boost::asio::ip::tcp::endpoint source;       // the client
    boost::asio::ip::tcp::endpoint destination;  // where the client connected to
};

// A complete header.
struct ProxyHeader {
    size_t length = 0;                        // exactly the header's bytes; the protocol starts after them
    std::optional<ProxyAddresses> addresses;  // empty: use the connection's own addresses
};

// The bytes so far are the start of a header: read more and parse again from the beginning.
struct ProxyNeedMore {};

// No header can be made of these bytes, whatever follows.
struct ProxyMalformed {
    std::string_view reason;  // short, lower case, for the log (static text)
};

using ProxyParseResult = std::variant<ProxyNeedMore, ProxyHeader, ProxyMalformed>;

ProxyParseResult ParseProxyHeader(std::span<const uint8_t> bytes);

}  // namespace tolvane::net
