// The PROXY header parser over one table of inputs. Every case is also fed growing prefixes:
// each prefix shorter than the point where the input is decided must ask for more, so a valid
// header is only complete with its last byte and a hopeless one is refused as soon as it can be.
#include "net/proxy_protocol.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace tolvane::net {
namespace {

using namespace std::string_literals;

// `ownAddresses` is a complete, valid header that carries no usable addresses, so the connection's
// own ones stand.
enum class Outcome { addresses, ownAddresses, malformed, needMore };

// Rows fill this by position, which is why malformed rows pass two empty strings before the
// reason.
struct Case {
    const char* name;
    std::string input;
    Outcome outcome;
    // For a valid header this is also its length, so a row with bytes after the header has to give
    // it.
    size_t decidedAt = 0;      // the shortest prefix with the final outcome; 0: the whole input
    std::string source = "";   // for `addresses`, as "host:port"
    std::string destination = "";
    std::string reason = "";   // for `malformed`, a part of the reason
};

// Keeps failure messages to the case name; inputs may hold NUL and other unprintable bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// High byte first, as v2 fields are sent: 443 becomes 01 BB. Values above 65535 lose their upper
// bits.
std::string be16(size_t value) { return {static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)}; }

// Twelve bytes with a NUL as the fifth. The `s` suffix keeps what follows the NUL; built from a
// plain pointer, the string would stop after four bytes.
const std::string kSignature = "\r\n\r\n\0\r\nQUIT\n"s;

// A v2 header: signature, version and command, family and transport, length, then the block.
std::string v2(uint8_t versionCommand, uint8_t family, const std::string& block) {
    // The length is taken from the block and so always agrees with it. Rows that need a header cut
    // short trim the result, and rows that need a bad TLV write its bytes by hand.
    return kSignature + static_cast<char>(versionCommand) + static_cast<char>(family) + be16(block.size()) + block;
}

// Three bytes of head, then the value: type 5 with "abc" gives 05 00 03 61 62 63, six bytes.
std::string tlv(uint8_t type, const std::string& value) { return static_cast<char>(type) + be16(value.size()) + value; }

// 192.0.2.1:56324 -> 198.51.100.2:443 (ports chosen so that swapped bytes show).
const std::string kInet4 = "\xC0\x00\x02\x01\xC6\x33\x64\x02\xDC\x04\x01\xBB"s;
// [2001:db8::1]:65535 -> [2001:db8::2]:21
const std::string kInet6 = "\x20\x01\x0D\xB8"s + std::string(11, '\0') + "\x01" + "\x20\x01\x0D\xB8"s +
                           std::string(11, '\0') + "\x02" + "\xFF\xFF\x00\x15"s;

// The high half of the byte is the version and the low half the command, so 0x11 in the table is
// version one and 0x22 is command two.
constexpr uint8_t kProxyV2 = 0x21, kLocalV2 = 0x20;
// The high half is the address family and the low half the transport, so 0x41 is family four and
// 0x13 is transport three.
constexpr uint8_t kTcp4 = 0x11, kTcp6 = 0x21, kUdp4 = 0x12, kUnixStream = 0x31, kUnspec = 0x00;
constexpr uint8_t kNoopTlv = 0x04, kUniqueIdTlv = 0x05;

// Kept as a constant so that the row with "USER anna" after it can take its deciding point from
// size().
const std::string kV1Tcp4 = "PROXY TCP4 192.0.2.1 198.51.100.2 56324 443\r\n";

// A v1 line whose fields are `fields`, CR LF added.
std::string v1(const std::string& fields) { return "PROXY " + fields + "\r\n"; }

// "PROXY UNKNOWN " padded with 'x' to `total` bytes, CR LF included.
std::string unknownOfLength(size_t total) {
    // The head is 14 bytes and the line end 2, so a total of 20 leaves four 'x'. A total below 16
    // would wrap the unsigned subtraction round to a huge count.
    std::string head = "PROXY UNKNOWN ";
    return head + std::string(total - head.size() - 2, 'x') + "\r\n";
}

// TCP4 addresses and one padding TLV making the whole header `total` bytes.
std::string v2OfLength(size_t total) {
    // The 3 is the head of the padding TLV. With 16 fixed bytes and 12 of addresses, a total of
    // 100 needs 69 bytes of padding; a total below 31 would wrap round.
    size_t padding = total - kProxyV2FixedBytes - kInet4.size() - 3;
    return v2(kProxyV2, kTcp4, kInet4 + tlv(kNoopTlv, std::string(padding, '\0')));
}

const Case kCases[] = {
    // v1, valid
    {"V1Tcp4WithTheProtocolAfterIt", kV1Tcp4 + "USER anna\r\n", Outcome::addresses, kV1Tcp4.size(),
     "192.0.2.1:56324", "198.51.100.2:443"},
    {"V1Tcp4LowestAndHighest", v1("TCP4 0.0.0.0 255.255.255.255 0 65535"), Outcome::addresses, 0, "0.0.0.0:0",
     "255.255.255.255:65535"},
    {"V1Tcp6", v1("TCP6 2001:db8::1 2001:DB8::2 65535 21"), Outcome::addresses, 0, "[2001:db8::1]:65535",
     "[2001:db8::2]:21"},
    {"V1Tcp6MappedIpv4", v1("TCP6 ::ffff:192.0.2.1 ::1 1 2"), Outcome::addresses, 0, "[::ffff:192.0.2.1]:1",
     "[::1]:2"},
    {"V1Unknown", v1("UNKNOWN"), Outcome::ownAddresses},
    {"V1UnknownIgnoresWhatFollows", v1("UNKNOWN ffff::1 nonsense 99999"), Outcome::ownAddresses},
    {"V1UnknownOfTheLongestLength", unknownOfLength(kProxyV1MaxBytes), Outcome::ownAddresses},

    // v1, malformed
    {"V1OneByteTooLong", unknownOfLength(kProxyV1MaxBytes + 1), Outcome::malformed, kProxyV1MaxBytes, "", "",
     "longer"},
    {"V1NoLineEndWithinTheLimit", "PROXY UNKNOWN " + std::string(200, 'x'), Outcome::malformed, kProxyV1MaxBytes,
     "", "", "longer"},
    {"V1PortWithLeadingZero", v1("TCP4 192.0.2.1 198.51.100.2 0443 443"), Outcome::malformed, 0, "", "", "port"},
    {"V1PortAboveRange", v1("TCP4 192.0.2.1 198.51.100.2 443 65536"), Outcome::malformed, 0, "", "", "port"},
    {"V1PortWithSign", v1("TCP4 192.0.2.1 198.51.100.2 +443 443"), Outcome::malformed, 0, "", "", "port"},
    {"V1PortNotDigits", v1("TCP4 192.0.2.1 198.51.100.2 4x3 443"), Outcome::malformed, 0, "", "", "port"},
    {"V1QuadWithLeadingZero", v1("TCP4 192.0.2.01 198.51.100.2 1 2"), Outcome::malformed, 0, "", "", "address"},
    {"V1QuadOfThreeParts", v1("TCP4 192.0.2 198.51.100.2 1 2"), Outcome::malformed, 0, "", "", "address"},
    {"V1QuadOctetAbove255", v1("TCP4 192.0.2.1 198.51.100.256 1 2"), Outcome::malformed, 0, "", "", "address"},
    {"V1Tcp4WithIpv6Address", v1("TCP4 ::1 198.51.100.2 1 2"), Outcome::malformed, 0, "", "", "address"},
    {"V1Tcp6WithIpv4Address", v1("TCP6 192.0.2.1 ::1 1 2"), Outcome::malformed, 0, "", "", "address"},
    {"V1Ipv6WithScope", v1("TCP6 fe80::1%eth0 ::1 1 2"), Outcome::malformed, 0, "", "", "address"},
    {"V1Ipv6WithTwoGaps", v1("TCP6 1::2::3 ::1 1 2"), Outcome::malformed, 0, "", "", "address"},
    {"V1DoubleSpace", v1("TCP4  192.0.2.1 198.51.100.2 1 2"), Outcome::malformed, 0, "", "", "fields"},
    {"V1TrailingSpace", v1("TCP4 192.0.2.1 198.51.100.2 1 2 "), Outcome::malformed, 0, "", "", "fields"},
    {"V1PortMissing", v1("TCP4 192.0.2.1 198.51.100.2 1"), Outcome::malformed, 0, "", "", "fields"},
    {"V1UnknownProtocol", v1("UDP4 192.0.2.1 198.51.100.2 1 2"), Outcome::malformed, 0, "", "", "protocol"},
    {"V1UnknownGlued", v1("UNKNOWNX"), Outcome::malformed, 0, "", "", "protocol"},
    {"V1BareLineFeed", "PROXY UNKNOWN\n", Outcome::malformed, 0, "", "", "LF"},
    {"V1CarriageReturnAlone", "PROXY UNKNOWN\rX\n", Outcome::malformed, 15, "", "", "CR"},
    {"V1NulInTheLine", "PROXY TCP4 192.0.2.1\0 198.51.100.2 1 2\r\n"s, Outcome::malformed, 21, "", "", "printable"},

    // v2, valid
    {"V2Tcp4WithTheProtocolAfterIt", v2(kProxyV2, kTcp4, kInet4) + "SSH-2.0-x\r\n", Outcome::addresses, 28,
     "192.0.2.1:56324", "198.51.100.2:443"},
    {"V2Tcp6", v2(kProxyV2, kTcp6, kInet6), Outcome::addresses, 0, "[2001:db8::1]:65535", "[2001:db8::2]:21"},
    {"V2TlvsSkipped", v2(kProxyV2, kTcp4, kInet4 + tlv(kNoopTlv, "") + tlv(kUniqueIdTlv, "abc")) + "GET",
     Outcome::addresses, 28 + 3 + 6, "192.0.2.1:56324", "198.51.100.2:443"},
    {"V2OfTheLongestLength", v2OfLength(kProxyMaxHeaderBytes), Outcome::addresses, 0, "192.0.2.1:56324",
     "198.51.100.2:443"},
    {"V2Local", v2(kLocalV2, kUnspec, ""), Outcome::ownAddresses},
    {"V2LocalIgnoresFamilyAndBlock", v2(kLocalV2, 0xFF, "any"), Outcome::ownAddresses},
    {"V2Unspec", v2(kProxyV2, kUnspec, ""), Outcome::ownAddresses},
    {"V2DatagramUsesOwnAddresses", v2(kProxyV2, kUdp4, kInet4), Outcome::ownAddresses},
    {"V2UnixUsesOwnAddresses", v2(kProxyV2, kUnixStream, std::string(216, '/')), Outcome::ownAddresses},

    // v2, malformed
    {"V2OneByteTooLong", v2OfLength(kProxyMaxHeaderBytes + 1), Outcome::malformed, kProxyV2FixedBytes, "", "",
     "longer"},
    {"V2LengthShorterThanIpv4", v2(kProxyV2, kTcp4, kInet4.substr(0, 8)), Outcome::malformed, kProxyV2FixedBytes, "",
     "", "shorter"},
    {"V2LengthShorterThanIpv6", v2(kProxyV2, kTcp6, kInet4), Outcome::malformed, kProxyV2FixedBytes, "", "",
     "shorter"},
    {"V2LengthShorterThanUnix", v2(kProxyV2, kUnixStream, std::string(215, '/')), Outcome::malformed,
     kProxyV2FixedBytes, "", "", "shorter"},
    {"V2TlvPastTheEnd", v2(kProxyV2, kTcp4, kInet4 + "\x04\x00\x05"s + "abcd"), Outcome::malformed, 0, "", "",
     "TLV"},
    {"V2TlvHeadCut", v2(kProxyV2, kTcp4, kInet4 + "\x04\x00"s), Outcome::malformed, 0, "", "", "TLV"},
    {"V2VersionOne", v2(0x11, kTcp4, kInet4), Outcome::malformed, 13, "", "", "version"},
    {"V2CommandTwo", v2(0x22, kTcp4, kInet4), Outcome::malformed, 13, "", "", "command"},
    {"V2FamilyFour", v2(kProxyV2, 0x41, kInet4), Outcome::malformed, 14, "", "", "family"},
    {"V2TransportThree", v2(kProxyV2, 0x13, kInet4), Outcome::malformed, 14, "", "", "transport"},

    // not a header at all, or not yet
    {"Empty", "", Outcome::needMore},
    {"V2LengthPromisesMore", v2(kProxyV2, kTcp4, kInet4 + tlv(kNoopTlv, "abc")).substr(0, 30), Outcome::needMore},
    {"HttpRequest", "GET / HTTP/1.1\r\n", Outcome::malformed, 1, "", "", "not a PROXY"},
    {"TlsClientHello", "\x16\x03\x01\x02\x00"s, Outcome::malformed, 1, "", "", "not a PROXY"},
    {"LowerCaseProxy", "proxy TCP4 192.0.2.1 198.51.100.2 1 2\r\n", Outcome::malformed, 1, "", "", "not a PROXY"},
    {"ProxyMisspelt", "PROXZ TCP4", Outcome::malformed, 5, "", "", "not a PROXY"},
    {"V2SignatureWrongLate", "\r\n\r\n\0\r\nQUIX\n"s, Outcome::malformed, 11, "", "", "not a PROXY"},
};

// Streaming puts IPv6 addresses in brackets and in lower case, so the table expects
// "[2001:db8::2]:21" even where the input has 2001:DB8::2.
std::string text(const boost::asio::ip::tcp::endpoint& endpoint) {
    std::ostringstream os;
    os << endpoint;
    return os.str();
}

// Parsed from a buffer of exactly the input's size, so that the sanitizer sees any read past it.
ProxyParseResult parse(std::string_view input) {
    std::vector<uint8_t> exact(input.begin(), input.end());
    // The buffer is freed on return, before the tests look at the result, so nothing in the result
    // may point into the input, the reason for a refusal included.
    return ParseProxyHeader(exact);
}

class ProxyHeaderParse : public testing::TestWithParam<Case> {};

// Checks a row from both sides: below the deciding point the parser must ask for more, and from
// that point on it must give the final outcome.
TEST_P(ProxyHeaderParse, DecidesAtTheRightByte) {
    const Case& c = GetParam();
    // Zero stands for the whole input, so a row cannot ask for a decision on no bytes at all.
    size_t decidedAt = c.decidedAt ? c.decidedAt : c.input.size();
    ASSERT_LE(decidedAt, c.input.size()) << "the table is wrong";
    // Starts with an empty buffer, so that is tried for each row with input. For the "Empty" row
    // the loop does not run, and the check below covers it.
    for (size_t n = 0; n < decidedAt; ++n)
        ASSERT_TRUE(std::holds_alternative<ProxyNeedMore>(parse(std::string_view(c.input).substr(0, n))))
            << "prefix of " << n << " bytes";

    // The second length shows that bytes after the deciding point change nothing: the v2 header
    // followed by "SSH-2.0-x" is parsed at 28 bytes and again at 39. Where both lengths are equal,
    // the same check simply runs twice.
    for (size_t n : {decidedAt, c.input.size()}) {
        SCOPED_TRACE(testing::Message() << "prefix of " << n << " bytes");
        auto result = parse(std::string_view(c.input).substr(0, n));
        switch (c.outcome) {
            case Outcome::addresses:
            case Outcome::ownAddresses: {
                const auto* header = std::get_if<ProxyHeader>(&result);
                ASSERT_NE(header, nullptr);
                // Compared with the deciding point even when more input follows, because the
                // length tells a caller where the protocol after the header begins.
                EXPECT_EQ(header->length, decidedAt);
                // Fails both when expected addresses are absent and when a header such as UNKNOWN
                // or LOCAL yields some.
                ASSERT_EQ(header->addresses.has_value(), c.outcome == Outcome::addresses);
                if (header->addresses) {
                    EXPECT_EQ(text(header->addresses->source), c.source);
                    EXPECT_EQ(text(header->addresses->destination), c.destination);
                }
                break;
            }
            case Outcome::malformed: {
                const auto* bad = std::get_if<ProxyMalformed>(&result);
                ASSERT_NE(bad, nullptr);
                // Matching a part of the reason shows that the input was refused for the intended
                // fault and not for another one found earlier.
                EXPECT_NE(bad->reason.find(c.reason), std::string_view::npos) << bad->reason;
                break;
            }
            // These rows leave the deciding point at zero, so the whole input is tried and must
            // still be undecided. "V2LengthPromisesMore" holds 30 of its 34 bytes: all the
            // addresses, but only part of the TLV.
            case Outcome::needMore: EXPECT_TRUE(std::holds_alternative<ProxyNeedMore>(result)); break;
        }
    }
}

// The case name becomes part of the test name, so it must be unique in the table and free of
// spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, ProxyHeaderParse, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvane::net
