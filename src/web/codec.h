#pragma once
// Pure parsers and formatters of the HTTP pieces the web server reads from clients and
// writes back: request targets, cookies, media types, URL-encoded forms, header values.
// Nothing here touches a socket, so each parser can be fed bytes directly.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace tolvane::web {

using Params = std::vector<std::pair<std::string, std::string>>;

// Longest media type header (Content-Type, Content-Disposition) the parser reads; longer ones
// are refused. The request's own header block is bounded before this.
inline constexpr size_t kMaxMediaTypeLength = 16 * 1024;
// Most parameters a media type or a URL-encoded form may carry.
inline constexpr size_t kMaxParams = 1000;
// Most "&"-separated pairs of a query string looked through for one parameter.
inline constexpr size_t kMaxQueryPairs = 10000;

struct RequestTarget {
    std::string path;      // percent-decoded
    std::string rawPath;   // as sent
    std::string rawQuery;  // as sent, without the "?"
    bool hasQuery = false;
};

// What to do with the bytes of a request head buffered so far, as they arrive in pieces.
// Only a whole head within its limit is parsed into fields; anything else is at most checked
// (its grammar, without keeping its fields): the first piece, so that a stream that is no
// HTTP is refused without waiting, and a head that has reached its limit. So the limit counts
// every byte of the request line and all header lines, and an unfinished head holds no more
// memory than its bytes, however many lines they make.
enum class HeadStep { wait, check, parse };
class HeadGate {
public:
    explicit HeadGate(size_t limit) : limit_(limit) {}
    // The step for the bytes buffered so far; they only grow between calls.
    HeadStep Next(std::string_view buffered);

private:
    size_t limit_;
    size_t scanned_ = 0;  // bytes at the front known to hold no end of the head
    bool first_ = true;
};

// Parses an origin-form request target ("/path?query"); anything else is refused.
core::Result<RequestTarget> ParseRequestTarget(std::string_view target);

// The first value of the query parameter, percent-decoded with "+" as a space; nothing when
// the parameter is absent. Malformed pairs are skipped.
std::optional<std::string> QueryValue(std::string_view rawQuery, std::string_view name);

// The value of the first well-formed cookie with this name in one Cookie header, unquoted.
std::optional<std::string> FindCookie(std::string_view header, std::string_view name);

struct CookieSpec {
    std::string name;
    std::string value;
    std::string path = "/";
    int64_t maxAge = 0;  // > 0: Max-Age=n; < 0: Max-Age=0; 0: no Max-Age
    bool httpOnly = true;
    bool sameSiteLax = true;
    bool secure = false;  // sent by the browser over TLS only
};
// The Set-Cookie header value.
std::string FormatSetCookie(const CookieSpec& cookie);

struct MediaType {
    std::string type;  // lower case, e.g. "multipart/form-data" or "form-data"
    Params params;     // names lower case, values unquoted
    const std::string* Param(std::string_view name) const;
};
// Parses "type/subtype; name=value; name="quoted"" (and the disposition form "form-data; ...").
// An extended "name*=UTF-8''..." parameter is decoded and stored under "name".
std::optional<MediaType> ParseMediaType(std::string_view text);

// Whether `source` (an Origin header, or a Referer URL when there is none) names the origin a
// request carrying this Host header was sent to: same host, and same port once a missing one
// is read as its scheme's default (so "https://h" matches Host "h" behind a proxy that ends
// TLS). "null", other schemes and anything unreadable name another origin.
bool SameOrigin(std::string_view source, std::string_view host);

// The media type without parameters, lower case ("application/json").
std::string BareMediaType(std::string_view contentType);

// Decodes an application/x-www-form-urlencoded body; a bad escape or a ";" separator fails.
core::Result<Params> ParseUrlEncoded(std::string_view body);

// Percent-decodes text; "+" becomes a space when plusAsSpace. Fails on a bad escape.
std::optional<std::string> PercentDecode(std::string_view text, bool plusAsSpace);

// Appends text as a JSON string, quoted, exactly as the JSON library writes it (no ASCII
// escaping; bytes that are not UTF-8 become U+FFFD), without building a JSON value first.
void AppendJsonString(std::string& out, std::string_view text);

// Percent-encodes every byte outside the unreserved set (RFC 3986).
std::string PercentEncode(std::string_view text);

// "attachment; filename="..."" for a file name: quotes and backslashes escaped, control
// characters replaced; a name outside ASCII also gets filename*=UTF-8''<percent-encoded>.
std::string ContentDisposition(std::string_view fileName);

// What a Range header asks of a file of known size. Only a single range of the "bytes" unit is
// served; a header that is absent, malformed, of another unit or names several ranges asks for
// the whole file (a server may always ignore Range).
struct ByteRange {
    enum class Kind { whole, partial, unsatisfiable };
    Kind kind = Kind::whole;
    uint64_t first = 0;  // both ends inclusive; meaningful for partial only
    uint64_t last = 0;
    uint64_t Length() const { return last - first + 1; }
};
ByteRange ParseRange(std::string_view header, uint64_t size);

// Text in double quotes with quotes, backslashes and control characters escaped, so a
// client's path can never split or forge a line of the request log.
std::string QuoteForLog(std::string_view text);

// How long a request took, as the request log shows it: "850ns", "12.345µs", "3.250ms", "1.500s".
std::string FormatLatency(std::chrono::nanoseconds took);

// Operators and tests read the request log line: change its shape only with the tests.
// What one line of the request log shows. The colour codes are empty on a log that is not a
// terminal.
struct RequestLogFields {
    std::string_view time;  // local time, "2006/01/02 - 15:04:05"
    unsigned status = 0;
    std::chrono::nanoseconds took{};
    std::string_view client;
    std::string_view method;
    std::string_view rawPath;
    std::string_view rawQuery;
    bool hasQuery = false;
    std::string_view statusColour;
    std::string_view methodColour;
    std::string_view reset;
};
// Appends "[WEB] <time> | 200 |      12.345µs |       127.0.0.1 | GET     "/path?query"" and a
// newline to `out`.
void AppendRequestLogLine(std::string& out, const RequestLogFields& fields);

}  // namespace tolvane::web
