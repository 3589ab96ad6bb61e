/*
 * Cuts HTTP text into checked values and builds the header, JSON and log text that goes the other
 * way. The parsers walk a string view from the front, shrinking it a piece at a time, and hand
 * back owned strings; PercentDecode and PercentEncode do the escaping for queries, forms, cookies
 * and file names. Bad input ends in an empty optional, a failed Result or a fallback value, and
 * some parsers skip a bad piece and read on. HeadGate alone carries state from one call to the
 * next, so one gate belongs to one request head; the rest depends on its arguments only.
 */
#include "web/codec.h"

#include <algorithm>
#include <array>
#include <iterator>

#include <boost/url/encoding_opts.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.h"

namespace tolvane::web {
namespace {

// Works on ASCII letters alone and ignores the locale, so bytes from 0x80 up, such as parts of
// UTF-8 characters, pass unchanged.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerCopy(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), lowerAscii);
    return out;
}

// The optional white space around HTTP field values and their parts.
constexpr std::string_view kOptionalSpace = " \t";

std::string_view trim(std::string_view text) { return core::Trim(text, kOptionalSpace); }

constexpr std::string_view kTSpecials = "()<>@,;:\\\"/[]?=";

bool isTSpecial(char c) { return kTSpecials.find(c) != std::string_view::npos; }

// Visible ASCII but the separators, looked up by byte.
constexpr auto kTokenChars = [] {
    std::array<bool, 256> table{};
    for (int c = 0x21; c < 0x7f; ++c) table[c] = kTSpecials.find(static_cast<char>(c)) == std::string_view::npos;
    return table;
}();

// The cast matters where char is signed: byte 0xE9 would otherwise be a negative index into the
// table.
bool isTokenChar(char c) { return kTokenChars[static_cast<unsigned char>(c)]; }

// Empty text is not a token. ParseMediaType relies on this to refuse "/html" and "text/", where
// one side of the slash is empty.
bool isToken(std::string_view text) { return !text.empty() && std::ranges::all_of(text, isTokenChar); }

// Accepts 0x20 to 0x7e except the quote, semicolon and backslash, so spaces and commas inside a
// value are let through.
bool validCookieValueByte(char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7f && c != '"' && c != ';' && c != '\\';
}

// A token or a quoted string at the front of text; backslash escapes only a special character,
// as mail and HTTP clients write them (a Windows path keeps its backslashes).
std::optional<std::string> consumeValue(std::string_view& text) {
    // On success the view is moved past the value, closing quote included, so the caller goes on
    // from there. On failure the view is left as it was.
    if (text.empty()) return std::nullopt;
    if (text.front() != '"') {
        size_t n = 0;
        while (n < text.size() && isTokenChar(text[n])) ++n;
        if (n == 0) return std::nullopt;
        std::string value(text.substr(0, n));
        text.remove_prefix(n);
        return value;
    }
    std::string value;
    for (size_t i = 1; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') {
            text.remove_prefix(i + 1);
            return value;
        }
        // In "a\"b" the backslash is dropped and the quote kept, giving a"b. In "C:\dir" the d is
        // not special, so the backslash falls through to the last branch and stays. The doubled
        // step of i keeps an escaped quote from being taken for the closing one.
        if (c == '\\' && i + 1 < text.size() && isTSpecial(text[i + 1])) {
            value.push_back(text[++i]);
        } else if (c == '\r' || c == '\n') {
            return std::nullopt;
        } else {
            value.push_back(c);
        }
    }
    return std::nullopt;  // no closing quote
}

}  // namespace

// Gives the step for a head that arrives in pieces. Every outcome but parse records the buffer's
// length, so the next call searches only new bytes and a head sent in many small reads is not
// searched again from its start each time.
HeadStep HeadGate::Next(std::string_view buffered) {
    static constexpr std::string_view kHeadEnd = "\r\n\r\n";
    // The end may straddle the bytes already looked through and the new ones.
    size_t from = scanned_ >= kHeadEnd.size() - 1 ? scanned_ - (kHeadEnd.size() - 1) : 0;
    // Backs up three bytes, one less than the marker's length. After 10 bytes looked through, the
    // search starts at 7, so a marker whose first three bytes were already there is still found.
    size_t end = buffered.find(kHeadEnd, from);
    // The marker itself counts towards the limit: with a limit of 100, an end found at 96 is
    // parsed and one at 97 is not.
    if (end != std::string_view::npos && end + kHeadEnd.size() <= limit_) return HeadStep::parse;
    scanned_ = buffered.size();
    const bool first = std::exchange(first_, false);
    // Three cases ask for a check: the first piece, an end that lies past the limit, and a buffer
    // that has filled up to the limit without an end.
    if (first || end != std::string_view::npos || buffered.size() >= limit_) return HeadStep::check;
    return HeadStep::wait;
}

core::Result<RequestTarget> ParseRequestTarget(std::string_view target) {
    auto parsed = boost::urls::parse_origin_form(target);
    if (!parsed) return core::Fail(core::ErrorKind::invalid_argument, "malformed request target");
    RequestTarget out;
    // Both forms are kept because decoding loses information: "/a%2Fb" has the path "/a/b", and
    // only rawPath still shows that the second slash was escaped.
    out.rawPath = std::string(parsed->encoded_path());
    out.path = parsed->path();
    // Tells "/p?" from "/p": both have an empty rawQuery, but only the first has a query.
    out.hasQuery = parsed->has_query();
    if (out.hasQuery) out.rawQuery = std::string(parsed->encoded_query());
    return out;
}

std::optional<std::string> PercentDecode(std::string_view text, bool plusAsSpace) {
    // The escapes are validated here, before decoding, so a lone "%" or "%zz" gives nothing
    // instead of reaching decode.
    auto checked = boost::urls::make_pct_string_view(text);
    if (!checked) return std::nullopt;
    boost::urls::encoding_opts opts;
    opts.space_as_plus = plusAsSpace;
    return checked->decode(opts);
}

std::optional<std::string> QueryValue(std::string_view rawQuery, std::string_view name) {
    size_t seen = 0;
    // Each pair counts, also the empty and skipped ones, so a long run of "&" uses up the
    // allowance and bounds the work.
    while (!rawQuery.empty() && seen++ < kMaxQueryPairs) {
        auto amp = rawQuery.find('&');
        std::string_view pair = rawQuery.substr(0, amp);
        rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
        // A pair holding ";" is passed over here, whereas ParseUrlEncoded fails the whole body for
        // it.
        if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
        auto eq = pair.find('=');
        auto key = PercentDecode(pair.substr(0, eq), true);
        if (!key || *key != name) continue;
        // A name without "=" is present with an empty value: "?flag" gives an empty string, not
        // nothing. When the value has a bad escape, the loop goes on and a later pair of the same
        // name can still answer.
        auto value = PercentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
        if (!value) continue;
        return value;
    }
    return std::nullopt;
}

std::optional<std::string> FindCookie(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        auto semi = header.find(';');
        std::string_view part = trim(header.substr(0, semi));
        header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
        if (part.empty()) continue;
        auto eq = part.find('=');
        std::string_view key = part.substr(0, eq);
        // Names are compared exactly, case included. Only the whole part was trimmed, so white
        // space before the "=" stays in the key and keeps it from being a token.
        if (key != name || !isToken(key)) continue;
        std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
        // The size test keeps a lone quote from being read as both opening and closing; it stays
        // in the value and the next check rejects it.
        if (value.size() > 1 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        if (!std::ranges::all_of(value, validCookieValueByte)) continue;
        // The value is returned as sent, without percent-decoding. FormatSetCookie encodes what it
        // writes, so a value with escaped bytes needs PercentDecode to get its original form back.
        return std::string(value);
    }
    return std::nullopt;
}

std::string FormatSetCookie(const CookieSpec& cookie) {
    // Encoding keeps semicolons, spaces and control characters of the value from ending it or
    // adding attributes. The name and path are written exactly as given, so they must already be
    // fit for a header.
    std::string value = PercentEncode(cookie.value);
    std::string out;
    out.reserve(cookie.name.size() + value.size() + cookie.path.size() + 80);
    out.append(cookie.name).append("=").append(value);
    if (!cookie.path.empty()) out.append("; Path=").append(cookie.path);
    if (cookie.maxAge > 0) out.append("; Max-Age=").append(fmt::format_int(cookie.maxAge).c_str());
    else if (cookie.maxAge < 0) out += "; Max-Age=0";
    if (cookie.httpOnly) out += "; HttpOnly";
    if (cookie.secure) out += "; Secure";
    // SECURITY: Lax keeps the cookie off cross-site POSTs, so another site cannot make a
    // logged-in browser upload, delete or rename.
    if (cookie.sameSiteLax) out += "; SameSite=Lax";
    return out;
}

const std::string* MediaType::Param(std::string_view name) const {
    // The comparison is exact, so the name must be given in lower case, as ParseMediaType stores
    // it. The pointer leads into params and is good only while that vector stays unchanged.
    for (const auto& [key, value] : params)
        if (key == name) return &value;
    return nullptr;
}

std::optional<MediaType> ParseMediaType(std::string_view text) {
    if (text.size() > kMaxMediaTypeLength) return std::nullopt;
    MediaType out;
    auto semi = text.find(';');
    std::string_view type = trim(text.substr(0, semi));
    auto slash = type.find('/');
    // A type without a slash is accepted as a single token, which is what lets "form-data" and
    // "attachment" through.
    if (slash == std::string_view::npos) {
        if (!isToken(type)) return std::nullopt;
    } else if (!isToken(type.substr(0, slash)) || !isToken(type.substr(slash + 1))) {
        return std::nullopt;
    }
    out.type = lowerCopy(type);
    // The first ";" is kept in the rest, so each round of the loop starts with the same test for a
    // separator, the first parameter included.
    std::string_view rest = semi == std::string_view::npos ? std::string_view() : text.substr(semi);
    while (true) {
        rest = trim(rest);
        if (rest.empty()) break;
        if (rest.front() != ';') return std::nullopt;
        rest.remove_prefix(1);
        rest = trim(rest);
        if (rest.empty()) break;  // a trailing ";" is tolerated
        size_t n = 0;
        while (n < rest.size() && isTokenChar(rest[n])) ++n;
        if (n == 0) return std::nullopt;
        std::string key = lowerCopy(rest.substr(0, n));
        rest.remove_prefix(n);
        rest = trim(rest);
        if (rest.empty() || rest.front() != '=') return std::nullopt;
        rest.remove_prefix(1);
        rest = trim(rest);
        auto value = consumeValue(rest);
        if (!value) return std::nullopt;
        if (key.ends_with('*')) {
            // RFC 2231/5987 extended value: charset'language'percent-encoded.
            key.pop_back();
            // For filename*=UTF-8'en'a%20b the quotes are at 5 and 8: the charset is the text
            // before 5, the language between them is ignored, and decoding "a%20b" from 9 gives "a
            // b".
            auto first = value->find('\'');
            auto second = first == std::string::npos ? first : value->find('\'', first + 1);
            // An extended value that can't be read is skipped rather than failing the header, here
            // and in the two checks below, so a plain parameter of the same name still serves.
            if (second == std::string::npos) continue;
            std::string charset = lowerCopy(std::string_view(*value).substr(0, first));
            if (charset != "utf-8" && charset != "us-ascii") continue;
            auto decoded = PercentDecode(std::string_view(*value).substr(second + 1), false);
            if (!decoded) continue;
            // The decoded value takes the place of whatever is stored under this name, so it wins
            // over a plain one that came before it.
            std::erase_if(out.params, [&](const auto& p) { return p.first == key; });
            out.params.emplace_back(key, std::move(*decoded));
            continue;
        }
        if (out.Param(key)) {
            // A plain value never replaces an extended one; a plain duplicate is malformed.
            if (text.find(key + "*") != std::string_view::npos) continue;
            return std::nullopt;
        }
        if (out.params.size() >= kMaxParams) return std::nullopt;
        out.params.emplace_back(std::move(key), std::move(*value));
    }
    return out;
}

bool SameOrigin(std::string_view source, std::string_view host) {
    auto url = boost::urls::parse_uri(trim(source));
    if (!url || !url->has_authority() || url->has_userinfo()) return false;
    // Anything after the authority must be a path of its own ("http://h:80.evil" is not h).
    if (!url->encoded_path().empty() && url->encoded_path().front() != '/') return false;
    std::string scheme = lowerCopy(url->scheme());
    // Zero marks a scheme other than http and https, which the next line refuses.
    uint16_t defaultPort = scheme == "http" ? 80 : scheme == "https" ? 443 : 0;
    if (defaultPort == 0) return false;
    auto authority = boost::urls::parse_authority(trim(host));
    if (!authority || authority->has_userinfo() || authority->encoded_host().empty()) return false;
    // A port given is read as a number (so "08080" is 8080); one that is not a port never matches.
    auto portOf = [defaultPort](bool hasPort, std::string_view text, uint16_t number) -> std::optional<uint16_t> {
        // A port left empty after the colon, as in "h:", counts as missing and takes the default.
        if (!hasPort || text.empty()) return defaultPort;
        // port_number gives 0 for a port too large for 16 bits, so 70000 is turned away here
        // together with 0 itself.
        if (number == 0 || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
        return number;
    };
    auto sourcePort = portOf(url->has_port(), url->port(), url->port_number());
    auto hostPort = portOf(authority->has_port(), authority->port(), authority->port_number());
    // The authority must be exactly host and port, nothing the parser read past.
    // Compared piece by piece: g++ 12 at -O3 takes a concatenation here for an overlapping copy.
    auto exact = [](std::string_view authority, std::string_view hostText, bool hasPort, std::string_view port) {
        if (!authority.starts_with(hostText)) return false;
        authority.remove_prefix(hostText.size());
        if (!hasPort) return authority.empty();
        // For "h:8080" what remains after the host is ":8080", five bytes against a port of four
        // plus the colon; one byte more or less fails.
        return authority.size() == port.size() + 1 && authority.front() == ':' && authority.substr(1) == port;
    };
    if (!exact(url->encoded_authority(), url->encoded_host(), url->has_port(), url->port()) ||
        !exact(authority->buffer(), authority->encoded_host(), authority->has_port(), authority->port()))
        return false;
    auto sourceHost = url->encoded_host();
    auto hostHost = authority->encoded_host();
    // The optionals are tested before they are read. Hosts are compared in their encoded form, so
    // an escaped letter does not equal the plain one, while letter case makes no difference.
    return sourcePort && hostPort && *sourcePort == *hostPort &&
           core::EqualsIgnoreCase(std::string_view(sourceHost.data(), sourceHost.size()),
                                  std::string_view(hostHost.data(), hostHost.size()));
}

std::string BareMediaType(std::string_view contentType) {
    // Only cuts and lowers, without checking the grammar as ParseMediaType does, so malformed text
    // comes back as it is up to the first separator.
    auto end = contentType.find_first_of("; \t");
    return lowerCopy(trim(contentType.substr(0, end)));
}

core::Result<Params> ParseUrlEncoded(std::string_view body) {
    Params out;
    while (!body.empty()) {
        auto amp = body.find('&');
        std::string_view pair = body.substr(0, amp);
        body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
        if (pair.empty()) continue;
        if (pair.find(';') != std::string_view::npos)
            return core::Fail(core::ErrorKind::invalid_argument, "invalid semicolon separator in query");
        auto eq = pair.find('=');
        auto key = PercentDecode(pair.substr(0, eq), true);
        auto value = PercentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
        if (!key || !value) return core::Fail(core::ErrorKind::invalid_argument, "invalid URL escape");
        // Tested before adding, so exactly kMaxParams fields are accepted and the next non-empty
        // pair fails the form. Fields keep their order, and repeated names are all kept.
        if (out.size() >= kMaxParams) return core::Fail(core::ErrorKind::invalid_argument, "too many form fields");
        out.emplace_back(std::move(*key), std::move(*value));
    }
    return out;
}

namespace {

// Whether text is well-formed UTF-8: shortest forms only, no surrogates, nothing above
// U+10FFFF.
bool wellFormedUtf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    auto continuation = [](unsigned char c) { return (c & 0xC0) == 0x80; };
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        size_t need = 0;
        // Narrowing the second byte is what enforces the stricter rules: 0xA0 after E0 and 0x90
        // after F0 rule out overlong forms, 0x9F after ED rules out surrogates, and 0x8F after F4
        // stops at U+10FFFF.
        unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) need = 1;
        else if (c == 0xE0) need = 2, low = 0xA0;
        else if (c == 0xED) need = 2, high = 0x9F;
        else if (c >= 0xE1 && c <= 0xEF) need = 2;
        else if (c == 0xF0) need = 3, low = 0x90;
        else if (c >= 0xF1 && c <= 0xF3) need = 3;
        else if (c == 0xF4) need = 3, high = 0x8F;
        else return false;
        // The sequence takes need + 1 bytes. E2 82 AC has need 2, so with only E2 82 left the test
        // 2 <= 2 refuses it before p[2] is read.
        if (static_cast<size_t>(end - p) <= need) return false;
        if (p[1] < low || p[1] > high) return false;
        for (size_t i = 2; i <= need; ++i)
            if (!continuation(p[i])) return false;
        p += need + 1;
    }
    return true;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
    bool plain = true;
    bool ascii = true;
    for (unsigned char c : text) {
        if (c < 0x20 || c == '"' || c == '\\') {
            plain = false;
            break;
        }
        if (c >= 0x80) ascii = false;
    }
    // The break above can leave ascii unsettled, but plain is then false and decides alone. The
    // UTF-8 check runs only when a high byte was seen.
    if (plain && (ascii || wellFormedUtf8(text))) {
        out += '"';
        out += text;
        out += '"';
        return;
    }
    // Escapes and replacements are rare: the library writes those strings itself.
    out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string PercentEncode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    static constexpr auto kUnreserved = [] {
        std::array<bool, 256> table{};
        for (int c = 0; c < 256; ++c)
            table[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
        return table;
    }();
    auto isUnreserved = [](char c) { return kUnreserved[static_cast<unsigned char>(c)]; };
    // Text with nothing to escape (a session identifier, most names) is copied whole.
    if (std::ranges::all_of(text, isUnreserved)) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (isUnreserved(c)) {
            out.push_back(c);
        } else {
            out.push_back('%');
            // The unsigned copy keeps the shift within 0 to 15: byte 0xE9 becomes "%E9". A space
            // becomes "%20" and a plus "%2B", so PercentDecode restores the text with either
            // setting of plusAsSpace.
            out.push_back(kHex[u >> 4]);
            out.push_back(kHex[u & 15]);
        }
    }
    return out;
}

std::string ContentDisposition(std::string_view fileName) {
    // SECURITY: the name comes from the tree, which clients write; it must not end the quoted
    // string or the header line.
    std::string quoted;
    bool ascii = true;
    for (char c : fileName) {
        auto u = static_cast<unsigned char>(c);
        if (u >= 0x80) ascii = false;
        if (c == '"' || c == '\\') {
            quoted.push_back('\\');
            quoted.push_back(c);
        } else if (u < 0x20 || u == 0x7f) {
            quoted.push_back('_');
        } else {
            quoted.push_back(c);
        }
    }
    std::string out = "attachment; filename=\"" + quoted + "\"";
    // Encoded from the original name, not the quoted one, so no added backslashes or underscores
    // get in: "é.txt" in UTF-8 gives %C3%A9.txt.
    if (!ascii) out += "; filename*=UTF-8''" + PercentEncode(fileName);
    return out;
}

namespace {

void appendQuotedForLog(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    while (!text.empty()) {
        // Runs of plain bytes are copied whole.
        auto plain = std::ranges::find_if(text, [](char c) {
            auto u = static_cast<unsigned char>(c);
            return c == '"' || c == '\\' || u < 0x20 || u == 0x7f;
        });
        size_t run = static_cast<size_t>(plain - text.begin());
        out.append(text.substr(0, run));
        text.remove_prefix(run);
        if (text.empty()) break;
        auto u = static_cast<unsigned char>(text.front());
        // The special byte is taken off before it is written, so every round shortens the text and
        // the loop ends.
        text.remove_prefix(1);
        switch (u) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // Other control bytes become two hex digits, 0x1b giving \x1b, so a terminal
                // escape sequence in a path is shown rather than acted on. Bytes from 0x80 up were
                // already copied as plain.
                out += "\\x";
                out.push_back(kHex[u >> 4]);
                out.push_back(kHex[u & 15]);
        }
    }
    out.push_back('"');
}

bool isAscii(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Pads text with spaces to width columns, on the left (right-aligned) or on the right. shown
// is the number of columns the text takes.
void appendPadded(std::string& out, std::string_view text, size_t shown, size_t width, bool alignRight) {
    // The test keeps the unsigned subtraction from wrapping. Text wider than the column is written
    // whole and pushes the rest of the line to the right.
    size_t fill = shown < width ? width - shown : 0;
    if (alignRight) out.append(fill, ' ');
    out.append(text);
    if (!alignRight) out.append(fill, ' ');
}

// As fmt aligns text: ASCII counts a column a byte; anything else is measured by fmt itself.
void appendAligned(std::string& out, std::string_view text, size_t width, bool alignRight) {
    if (isAscii(text)) {
        appendPadded(out, text, text.size(), width, alignRight);
    } else if (alignRight) {
        fmt::format_to(std::back_inserter(out), "{:>{}}", text, width);
    } else {
        fmt::format_to(std::back_inserter(out), "{:<{}}", text, width);
    }
}

// n as decimal digits, at least `digits` of them (zeros in front).
void appendDecimal(std::string& out, uint64_t n, size_t digits = 1) {
    fmt::format_int text(n);
    if (text.size() < digits) out.append(digits - text.size(), '0');
    out.append(text.data(), text.size());
}

}  // namespace

std::string QuoteForLog(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    appendQuotedForLog(out, text);
    return out;
}

std::string FormatLatency(std::chrono::nanoseconds took) {
    auto ns = took.count();
    // A negative duration also ends here, so the unsigned casts below see only counts from 1'000
    // up.
    if (ns < 1'000) return fmt::format("{}ns", ns);
    if (ns < 1'000'000) {
        // Whole nanoseconds are an exact number of thousandths of a microsecond.
        std::string out;
        appendDecimal(out, static_cast<uint64_t>(ns / 1'000));
        out.push_back('.');
        // The zeros in front matter: 12'045 ns splits into 12 and 45, which must read "12.045",
        // not "12.45".
        appendDecimal(out, static_cast<uint64_t>(ns % 1'000), 3);
        out += "µs";
        return out;
    }
    if (ns < 1'000'000'000) return fmt::format("{:.3f}ms", ns / 1e6);
    return fmt::format("{:.3f}s", ns / 1e9);
}

void AppendRequestLogLine(std::string& out, const RequestLogFields& f) {
    out.reserve(out.size() + 128 + f.rawPath.size() + f.rawQuery.size());
    out += "[WEB] ";
    out.append(f.time);
    out += " |";
    out.append(f.statusColour);
    out.push_back(' ');
    fmt::format_int status(f.status);
    // The colour codes are appended on their own, outside the padded text, so they take no part in
    // the width and columns line up with or without them.
    appendPadded(out, std::string_view(status.data(), status.size()), status.size(), 3, true);
    out.push_back(' ');
    out.append(f.reset);
    out += "| ";
    std::string latency = FormatLatency(f.took);
    // A latency is ASCII but for the micro sign: two bytes, one column.
    appendPadded(out, latency, latency.ends_with("µs") ? latency.size() - 1 : latency.size(), 13, true);
    out += " | ";
    appendAligned(out, f.client, 15, true);
    out += " |";
    out.append(f.methodColour);
    out.push_back(' ');
    appendAligned(out, f.method, 7, false);
    out.push_back(' ');
    out.append(f.reset);
    out.push_back(' ');
    if (!f.hasQuery) {
        appendQuotedForLog(out, f.rawPath);
    } else {
        std::string path;
        path.reserve(f.rawPath.size() + 1 + f.rawQuery.size());
        // Joined before quoting so that one pair of quotes encloses path and query. A query that
        // is present but empty still shows its "?".
        path.append(f.rawPath).append("?").append(f.rawQuery);
        appendQuotedForLog(out, path);
    }
    out.push_back('\n');
}

namespace {

// Decimal digits only; a value past the type's range saturates, which every caller reads
// as "beyond any file".
std::optional<uint64_t> rangeNumber(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        unsigned d = static_cast<unsigned>(c - '0');
        // Tests before multiplying, so nothing wraps. With 1844674407370955161 so far, a 5 gives
        // exactly UINT64_MAX and a 6 saturates. The loop still runs on, so a later non-digit is
        // refused.
        value = value > (UINT64_MAX - d) / 10 ? UINT64_MAX : value * 10 + d;
    }
    return value;
}

}  // namespace

ByteRange ParseRange(std::string_view header, uint64_t size) {
    using Kind = ByteRange::Kind;
    constexpr ByteRange whole{};
    constexpr ByteRange unsatisfiable{Kind::unsatisfiable, 0, 0};
    header = trim(header);
    size_t eq = header.find('=');
    if (eq == std::string_view::npos) return whole;
    std::string_view unit = trim(header.substr(0, eq));
    // The length is compared first because std::equal reads five characters of the literal.
    // Setting bit 0x20 folds upper case, so "Bytes" matches too.
    if (unit.size() != 5 || !std::equal(unit.begin(), unit.end(), "bytes",
                                        [](char a, char b) { return (a | 0x20) == b; }))
        return whole;
    std::string_view byteRange = trim(header.substr(eq + 1));
    if (byteRange.find(',') != std::string_view::npos) return whole;  // several ranges: whole file
    size_t dash = byteRange.find('-');
    if (dash == std::string_view::npos) return whole;
    if (dash == 0) {
        // "-n": the last n bytes.
        auto suffix = rangeNumber(byteRange.substr(1));
        if (!suffix) return whole;
        if (*suffix == 0 || size == 0) return unsatisfiable;
        // For 100 bytes, "-30" gives 70 to 99, and "-500" is cut to the size and gives 0 to 99.
        return ByteRange{Kind::partial, size - std::min(*suffix, size), size - 1};
    }
    auto first = rangeNumber(byteRange.substr(0, dash));
    if (!first) return whole;
    // Stands for an open end, as in "500-"; the minimum on the last line brings it down to the
    // file's last byte.
    uint64_t last = UINT64_MAX;
    if (dash + 1 < byteRange.size()) {
        auto given = rangeNumber(byteRange.substr(dash + 1));
        if (!given || *given < *first) return whole;  // "5-3" is invalid, so ignored
        last = *given;
    }
    // An empty file always stops here, so size - 1 below cannot wrap.
    if (*first >= size) return unsatisfiable;
    // An end past the file is cut back: "900-2000" of 1000 bytes gives 900 to 999, a Length of
    // 100.
    return ByteRange{Kind::partial, *first, std::min(last, size - 1)};
}

}  // namespace tolvane::web
