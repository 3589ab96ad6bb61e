/*
 * Parses a PROXY header from whatever bytes have arrived, keeping no state between calls. The
 * first bytes choose the text or the binary parser. The text parser looks for the closing CR LF
 * within the size limit and only then splits the line into fields; the binary one checks each
 * fixed byte as soon as it is there, then waits for the announced length. Both refuse a bad header
 * as early as the bytes allow, and report the header's full length so that the caller can skip it.
 */
#include "net/proxy_protocol.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

namespace tolvane::net {
namespace {

namespace ip = boost::asio::ip;
using Bytes = std::span<const uint8_t>;

// This prefix and the v2 signature differ in their first byte ('P' against 0x0D), so a single byte
// settles which parser runs.
constexpr std::string_view kV1Prefix = "PROXY ";
constexpr std::array<uint8_t, 12> kV2Signature{0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                               0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

// v1: "PROXY" then protocol, source and destination address, source and destination port.
constexpr size_t kV1Fields = 6;
constexpr size_t kV1MaxPortDigits = 5;
constexpr size_t kV1MaxAddressText = 45;  // the longest IPv6 text, with a dotted quad at its end

// v2: the byte after the signature holds the version and the command, the next the address
// family and the transport, then comes the length of what follows the fixed part.
constexpr size_t kV2VersionCommandAt = 12;
constexpr size_t kV2FamilyAt = 13;
constexpr size_t kV2LengthAt = 14;
constexpr uint8_t kV2Version = 2;
enum V2Command : uint8_t { kLocal = 0, kProxy = 1 };
// The values also index kV2AddressBytes, so the two must keep the same order.
enum V2Family : uint8_t { kUnspec = 0, kInet = 1, kInet6 = 2, kUnix = 3 };
enum V2Transport : uint8_t { kUnspecTransport = 0, kStream = 1, kDgram = 2 };
// The address block each family starts with: two addresses, then two ports (none for Unix).
constexpr size_t kV2AddressBytes[] = {0, 2 * 4 + 2 * 2, 2 * 16 + 2 * 2, 2 * 108};
constexpr size_t kV2TlvHeadBytes = 3;  // type, then a 16-bit length

ProxyMalformed malformed(std::string_view reason) { return ProxyMalformed{reason}; }

// Whether `bytes` agree with `prefix` as far as either goes.
template <typename Prefix>
bool startsLike(Bytes bytes, const Prefix& prefix) {
    // Zero bytes would agree with any prefix, which is why ParseProxyHeader deals with empty input
    // before it calls this.
    size_t n = std::min(bytes.size(), std::size(prefix));
    return std::equal(bytes.begin(), bytes.begin() + n, std::begin(prefix),
                      [](uint8_t b, auto p) { return b == static_cast<uint8_t>(p); });
}

// Needs at least two bytes, which callers check beforehand. 0x01 0xBB gives 443.
uint16_t bigEndian16(Bytes b) { return static_cast<uint16_t>(b[0] << 8 | b[1]); }

// "0" to "65535", digits only, no leading zero.
std::optional<uint16_t> parseV1Port(std::string_view text) {
    if (text.empty() || text.size() > kV1MaxPortDigits || (text.size() > 1 && text.front() == '0'))
        return std::nullopt;
    // Wider than a port so that five digits always fit: "70000" parses as a number and is then
    // refused by the range check.
    uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value > UINT16_MAX) return std::nullopt;
    return static_cast<uint16_t>(value);
}

// A dotted quad for TCP4, IPv6 text for TCP6; no scope, no other notation.
std::optional<ip::address> parseV1Address(std::string_view text, bool v6) {
    std::string_view allowed = v6 ? "0123456789abcdefABCDEF:." : "0123456789.";
    if (text.empty() || text.size() > kV1MaxAddressText || text.find_first_not_of(allowed) != text.npos)
        return std::nullopt;
    // The Asio parsers take a C string, but the text is a slice of the input with no terminator.
    // The size check above keeps the copy within 45 bytes, so the last zero always remains.
    std::array<char, kV1MaxAddressText + 1> terminated{};
    std::memcpy(terminated.data(), text.data(), text.size());
    boost::system::error_code ec;
    ip::address address;
    if (v6)
        address = ip::make_address_v6(terminated.data(), ec);
    else
        address = ip::make_address_v4(terminated.data(), ec);
    if (ec) return std::nullopt;
    return address;
}

// The line without its CR LF, known to be printable text after "PROXY ".
ProxyParseResult parseV1Line(std::string_view line, size_t length) {
    std::array<std::string_view, kV1Fields> fields;
    size_t count = 0;
    // The line always holds the whole prefix, because parseV1 starts its search for the CR just
    // after it.
    std::string_view rest = line.substr(kV1Prefix.size());
    if (rest == "UNKNOWN" || rest.starts_with("UNKNOWN "))
        return ProxyHeader{length, std::nullopt};  // whatever follows UNKNOWN is not read
    fields[count++] = "PROXY";
    for (;;) {
        size_t space = rest.find(' ');
        // Tested before the write, since a seventh field would land outside the array. "PROXY" is
        // the first, so five pieces of the rest fill it.
        if (count == kV1Fields) return malformed("v1 header has more than six fields");
        fields[count++] = rest.substr(0, space);
        if (space == rest.npos) break;
        rest.remove_prefix(space + 1);
    }
    bool v6 = fields[1] == "TCP6";
    if (!v6 && fields[1] != "TCP4") return malformed("v1 protocol is not TCP4, TCP6 or UNKNOWN");
    // Two spaces in a row, or one at the end, leave an empty field, which is refused here.
    if (count != kV1Fields || std::ranges::any_of(fields, [](std::string_view f) { return f.empty(); }))
        return malformed("v1 header is not six fields apart by single spaces");
    auto source = parseV1Address(fields[2], v6);
    auto destination = parseV1Address(fields[3], v6);
    if (!source || !destination) return malformed("v1 address is not valid for its protocol");
    auto sourcePort = parseV1Port(fields[4]);
    auto destinationPort = parseV1Port(fields[5]);
    if (!sourcePort || !destinationPort) return malformed("v1 port is not a number from 0 to 65535");
    return ProxyHeader{length, ProxyAddresses{{*source, *sourcePort}, {*destination, *destinationPort}}};
}

ProxyParseResult parseV1(Bytes bytes) {
    size_t scanned = std::min(bytes.size(), kProxyV1MaxBytes);
    for (size_t i = kV1Prefix.size(); i < scanned; ++i) {
        uint8_t c = bytes[i];
        if (c == '\r') {
            // A CR as the 107th byte would put its LF one past the limit, so the loop ends and the
            // length check below refuses the header.
            if (i + 1 == kProxyV1MaxBytes) break;
            if (i + 1 == bytes.size()) return ProxyNeedMore{};
            if (bytes[i + 1] != '\n') return malformed("v1 header has a CR not followed by LF");
            // The line stops before the CR, while the length counts both end bytes: "PROXY
            // UNKNOWN" has its CR at index 13 and a length of 15.
            std::string_view line(reinterpret_cast<const char*>(bytes.data()), i);
            return parseV1Line(line, i + 2);
        }
        if (c == '\n') return malformed("v1 header ends in LF without CR");
        if (c < 0x20 || c > 0x7E) return malformed("v1 header holds a byte that is not printable text");
    }
    if (scanned == kProxyV1MaxBytes) return malformed("v1 header is longer than 107 bytes");
    return ProxyNeedMore{};
}

// The TLVs after the addresses each fit, and together fill the rest exactly.
bool tlvsFit(Bytes tlvs) {
    while (!tlvs.empty()) {
        if (tlvs.size() < kV2TlvHeadBytes) return false;
        // The length field counts only the value, so 0x00 0x04 means 7 bytes in all. Each round
        // removes at least the 3 head bytes, so the loop ends.
        size_t length = kV2TlvHeadBytes + bigEndian16(tlvs.subspan(1));
        if (tlvs.size() < length) return false;
        tlvs = tlvs.subspan(length);
    }
    return true;
}

// Any family but kInet is read as IPv6, so the caller must pass only these two, with a block of at
// least 12 or 36 bytes.
ProxyAddresses v2Addresses(Bytes block, V2Family family) {
    if (family == kInet) {
        auto v4 = [&](size_t at) { return ip::address_v4({block[at], block[at + 1], block[at + 2], block[at + 3]}); };
        return {{v4(0), bigEndian16(block.subspan(8))}, {v4(4), bigEndian16(block.subspan(10))}};
    }
    auto v6 = [&](size_t at) {
        ip::address_v6::bytes_type raw;
        std::copy_n(block.begin() + at, raw.size(), raw.begin());
        return ip::address_v6(raw);
    };
    return {{v6(0), bigEndian16(block.subspan(32))}, {v6(16), bigEndian16(block.subspan(34))}};
}

ProxyParseResult parseV2(Bytes bytes) {
    if (bytes.size() <= kV2VersionCommandAt) return ProxyNeedMore{};
    // The high half is the version and the low half the command: 0x21 is version 2 with PROXY,
    // 0x20 is LOCAL.
    uint8_t versionCommand = bytes[kV2VersionCommandAt];
    if (versionCommand >> 4 != kV2Version) return malformed("v2 version is not 2");
    auto command = static_cast<V2Command>(versionCommand & 0x0F);
    if (command != kLocal && command != kProxy) return malformed("v2 command is neither LOCAL nor PROXY");

    if (bytes.size() <= kV2FamilyAt) return ProxyNeedMore{};
    // A LOCAL header's family is ignored, as are its addresses.
    auto family = static_cast<V2Family>(bytes[kV2FamilyAt] >> 4);
    auto transport = static_cast<V2Transport>(bytes[kV2FamilyAt] & 0x0F);
    // Must come before the table lookup below: half a byte can hold up to 15, but the table has
    // four entries.
    if (command == kProxy && (family > kUnix || transport > kDgram))
        return malformed("v2 address family or transport is unknown");

    if (bytes.size() < kProxyV2FixedBytes) return ProxyNeedMore{};
    size_t blockLength = bigEndian16(bytes.subspan(kV2LengthAt));
    size_t length = kProxyV2FixedBytes + blockLength;
    // Checked before waiting for the rest, so a caller never has to collect an oversized header.
    // At most 4080 bytes may follow the fixed part.
    if (length > kProxyMaxHeaderBytes) return malformed("v2 header is longer than 4096 bytes");
    size_t addressBytes = command == kProxy ? kV2AddressBytes[family] : 0;
    if (blockLength < addressBytes) return malformed("v2 length is shorter than its addresses");
    if (bytes.size() < length) return ProxyNeedMore{};

    // Returns before the TLV check, so a LOCAL header's contents are skipped by length alone.
    if (command == kLocal) return ProxyHeader{length, std::nullopt};
    Bytes block = bytes.subspan(kProxyV2FixedBytes, blockLength);
    // Runs for every PROXY family, even those that yield no addresses. UNSPEC has no address
    // bytes, so its whole block must be well-formed TLVs.
    if (!tlvsFit(block.subspan(addressBytes))) return malformed("v2 TLV does not fit the header");
    if (transport != kStream || (family != kInet && family != kInet6)) return ProxyHeader{length, std::nullopt};
    return ProxyHeader{length, v2Addresses(block, family)};
}

}  // namespace

ProxyParseResult ParseProxyHeader(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return ProxyNeedMore{};
    if (startsLike(bytes, kV1Prefix)) return parseV1(bytes);
    if (startsLike(bytes, kV2Signature)) return parseV2(bytes);
    return malformed("not a PROXY protocol header");
}

}  // namespace tolvane::net
