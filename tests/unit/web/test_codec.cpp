/*
 * Checks the free functions and small structs of the web codec by feeding them literal inputs and
 * comparing whole results. Most tests walk a local table, and the loop streams the row's input
 * into the failure message so that a failing row names itself. The request log line and the JSON
 * strings are instead compared with what fmt and nlohmann::json produce for the same data. Tests
 * share no state; HeadGate is the one object here called repeatedly, with a fresh gate for each
 * row.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "web/codec.h"

namespace tolvane::web {
namespace {

// The path is percent-decoded while the query stays raw, so "%20" survives in rawQuery for
// QueryValue to decode later. A bad escape, an absolute URL, "*" and an empty target yield no
// value.
TEST(RequestTarget, DecodesPathAndKeepsRawQuery) {
    struct Case {
        const char* target;
        bool ok;
        const char* path;
        const char* query;
        // Tells "/api/list?" from "/api/list": both have an empty rawQuery, but only the first
        // contained a question mark.
        bool hasQuery;
    };
    const Case cases[] = {
        {"/", true, "/", "", false},
        {"/api/list?path=/a%20b", true, "/api/list", "path=/a%20b", true},
        {"/api/download/docs/a%20b%23%25%3F.txt", true, "/api/download/docs/a b#%?.txt", "", false},
        {"/api/download/%E4%B8%AD.txt", true, "/api/download/中.txt", "", false},
        {"/api/list?", true, "/api/list", "", true},
        {"/a%2Fb", true, "/a/b", "", false},
        {"/bad%zz", false, "", "", false},
        {"http://example.com/", false, "", "", false},
        {"*", false, "", "", false},
        {"", false, "", "", false},
    };
    for (const auto& c : cases) {
        auto parsed = ParseRequestTarget(c.target);
        // This must be an ASSERT: if a row expected to parse came back empty, the checks below
        // would dereference an empty result.
        ASSERT_EQ(parsed.has_value(), c.ok) << c.target;
        if (!c.ok) continue;
        EXPECT_EQ(parsed->path, c.path) << c.target;
        EXPECT_EQ(parsed->rawQuery, c.query) << c.target;
        EXPECT_EQ(parsed->hasQuery, c.hasQuery) << c.target;
    }
}

TEST(RequestTarget, QueryValueDecodesPlusAndTakesFirst) {
    // A literal "+" becomes a space but "%2B" becomes a plus, so plus signs have to be replaced
    // before escapes are decoded, or in the same pass.
    EXPECT_EQ(QueryValue("path=/a+b%2Bc", "path"), "/a b+c");
    EXPECT_EQ(QueryValue("x=1&path=%2Fdocs&path=/other", "path"), "/docs");
    EXPECT_EQ(QueryValue("path=", "path"), "");
    // A key without "=" counts as present with an empty value; std::nullopt is kept for a key that
    // does not occur.
    EXPECT_EQ(QueryValue("path", "path"), "");
    EXPECT_EQ(QueryValue("other=1", "path"), std::nullopt);
    EXPECT_EQ(QueryValue("path=%zz&path=/ok", "path"), "/ok");  // a malformed pair is skipped
}

TEST(HeadGate, ParsesOnlyAWholeHeadWithinItsLimit) {
    // Each piece is appended to what arrived before; `steps` holds the gate's answer after each:
    // p(arse), c(heck) or w(ait).
    struct Case {
        const char* name;
        // Largest head in bytes, terminator included: 16 + 40 + 2 = 58 bytes parse under a limit
        // of 58 but not under 57.
        size_t limit;
        std::vector<std::string> pieces;
        // Needs one letter per piece, because the loop indexes both with the same i.
        std::string steps;
    };
    const std::string start = "GET / HTTP/1.1\r\n";  // 16 bytes
    const std::string lines = "X: abc\r\nX: abc\r\nX: abc\r\nX: abc\r\nX: abc\r\n";  // 40 bytes
    const Case cases[] = {
        {"whole head", 64, {start + "Host: x\r\n\r\n"}, "p"},
        {"a line at a time", 64, {start, "Host: x\r\n", "X: abc\r\n", "\r\n"}, "cwwp"},
        {"end split across pieces", 64, {start, "X: a\r", "\n\r", "\n"}, "cwwp"},
        {"no end before the limit", 64, {start, lines, "X: abc\r\n"}, "cwc"},
        {"whole at exactly the limit", 58, {start, lines + "\r\n"}, "cp"},
        {"whole one byte past the limit", 57, {start, lines + "\r\n"}, "cc"},
        {"a bare line feed is no end", 64, {"GET /\n", "\n\n", "\r\n"}, "cww"},
    };
    for (const auto& c : cases) {
        HeadGate gate(c.limit);
        std::string buffered;
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            // The gate gets the whole buffer so far, not just the new piece. In "no end before the
            // limit" the sizes are 16, 56 and 64, and reaching 64 turns the answer from wait to
            // check.
            buffered += c.pieces[i];
            // Turns the enum into a letter by position, so it relies on the values being 0 for
            // wait, 1 for check and 2 for parse. Reordering the enum would break every row.
            const char step = "wcp"[static_cast<int>(gate.Next(buffered))];
            EXPECT_EQ(step, c.steps[i]) << c.name << ", piece " << i;
        }
    }
}

TEST(Cookies, FindsFirstWellFormedCookie) {
    struct Case {
        const char* header;
        // An empty string means the cookie was found with no value, while std::nullopt means no
        // well-formed cookie had exactly this name.
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {"session_id=abc", "abc"},
        {"a=1; session_id=abc; b=2", "abc"},
        {"  session_id = abc", std::nullopt},  // a space before "=" makes the name invalid
        {"session_id=\"abc\"", "abc"},
        {"session_id=", ""},
        {"session_id=a\\b; session_id=good", "good"},  // bad value skipped
        {"xsession_id=abc", std::nullopt},
        {"", std::nullopt},
        {";;;", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(FindCookie(c.header, "session_id"), c.value) << c.header;
}

TEST(Cookies, SetCookieAttributes) {
    CookieSpec login{.name = "session_id", .value = "ab12", .maxAge = 3600};
    // The whole string is compared, so attribute order matters too. Path, HttpOnly and
    // SameSite=Lax appear although the spec sets none of them.
    EXPECT_EQ(FormatSetCookie(login), "session_id=ab12; Path=/; Max-Age=3600; HttpOnly; SameSite=Lax");
    // Zero leaves Max-Age out altogether, which makes it a session cookie in the browser; it does
    // not mean "expire now".
    CookieSpec zero{.name = "session_id", .value = "ab12", .maxAge = 0};
    EXPECT_EQ(FormatSetCookie(zero), "session_id=ab12; Path=/; HttpOnly; SameSite=Lax");
    // A negative age is written as Max-Age=0, which tells the browser to drop the cookie.
    CookieSpec logout{.name = "session_id", .value = "", .maxAge = -1};
    EXPECT_EQ(FormatSetCookie(logout), "session_id=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
    CookieSpec secure{.name = "session_id", .value = "ab12", .maxAge = 3600, .secure = true};
    EXPECT_EQ(FormatSetCookie(secure), "session_id=ab12; Path=/; Max-Age=3600; HttpOnly; Secure; SameSite=Lax");
}

TEST(MediaTypes, ParsesParametersAndRefusesGarbage) {
    auto m = ParseMediaType("multipart/form-data; boundary=\"abc def\"; charset=UTF-8");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, "multipart/form-data");
    EXPECT_EQ(*m->Param("boundary"), "abc def");
    EXPECT_EQ(*m->Param("charset"), "UTF-8");

    auto d = ParseMediaType(R"(form-data; name="file"; filename="C:\dir\a \"b\".txt")");
    ASSERT_TRUE(d);
    EXPECT_EQ(*d->Param("filename"), R"(C:\dir\a "b".txt)");  // backslash escapes only specials

    // The extended filename* is percent-decoded, replaces the plain filename and is read back
    // under the plain name. The two together are not a duplicate, unlike "x=1; x=2" below, which
    // refuses the whole value.
    auto ext = ParseMediaType("form-data; name=file; filename=x; filename*=UTF-8''%E4%B8%AD.txt");
    ASSERT_TRUE(ext);
    EXPECT_EQ(*ext->Param("filename"), "中.txt");

    for (const char* bad : {"", "/", "text/", "a/b; =x", "a/b; x", "a/b; x=\"open", "a/b; x=1; x=2"})
        EXPECT_FALSE(ParseMediaType(bad)) << bad;
    EXPECT_EQ(BareMediaType("Application/JSON ; charset=utf-8"), "application/json");
}

TEST(SameOrigin, RequestsFromAnotherOriginAreTold) {
    struct Case {
        const char* source;
        const char* host;
        bool same;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8080", "127.0.0.1:8080", true},
        {"http://127.0.0.1:8080/browse/a?x=1", "127.0.0.1:8080", true},  // a Referer
        {"http://Files.Example", "files.example", true},
        {"http://files.example", "files.example:80", true},
        {"https://files.example", "files.example", true},  // TLS ended in front of the server
        {"http://[::1]:8080", "[::1]:8080", true},
        {"http://127.0.0.1:9000", "127.0.0.1:8080", false},  // another port of the same host
        {"http://evil.example:8080", "127.0.0.1:8080", false},
        {"https://files.example", "files.example:80", false},
        {"http://127.0.0.1:8080.evil.example", "127.0.0.1:8080", false},
        {"http://127.0.0.1", "127.0.0.1:8080", false},
        {"http://user@127.0.0.1:8080", "127.0.0.1:8080", false},
        {"ftp://127.0.0.1:8080", "127.0.0.1:8080", false},
        {"null", "127.0.0.1:8080", false},
        {"", "127.0.0.1:8080", false},
        {"http://127.0.0.1:8080", "", false},
        {"http://127.0.0.1:8080", "127.0.0.1:99999", false},
        {"http://127.0.0.1:0", "127.0.0.1:0", false},
    };
    for (const auto& c : cases) EXPECT_EQ(SameOrigin(c.source, c.host), c.same) << c.source << " for Host " << c.host;
}

TEST(Forms, UrlEncoded) {
    auto p = ParseUrlEncoded("username=a%20b&password=p+w%26&&empty=");
    ASSERT_TRUE(p);
    // Three pairs, not four: the gap in "&&" is dropped, while "empty=" stays as a pair with an
    // empty value.
    ASSERT_EQ(p->size(), 3u);
    EXPECT_EQ((*p)[0], (std::pair<std::string, std::string>{"username", "a b"}));
    EXPECT_EQ((*p)[1], (std::pair<std::string, std::string>{"password", "p w&"}));
    // One bad escape refuses the whole form, unlike QueryValue, which skips the pair and goes on.
    EXPECT_FALSE(ParseUrlEncoded("a=%zz"));
    // A semicolon is not accepted as a separator, nor as part of an unescaped value.
    EXPECT_FALSE(ParseUrlEncoded("a=1;b=2"));
}

// CR and LF each become an underscore, so a name cannot start a header line of its own. Quotes and
// backslashes are escaped to keep the quoted string closed where it should be, and a non-ASCII
// name adds a percent-encoded filename* after the plain one.
TEST(Headers, ContentDispositionCannotBeBrokenByAName) {
    struct Case {
        const char* name;
        const char* header;
    };
    const Case cases[] = {
        {"a b.txt", R"(attachment; filename="a b.txt")"},
        {R"(q"uote\back.txt)", R"(attachment; filename="q\"uote\\back.txt")"},
        {"line\r\nSet-Cookie: x=1", R"(attachment; filename="line__Set-Cookie: x=1")"},
        {"中文.txt", "attachment; filename=\"中文.txt\"; filename*=UTF-8''%E4%B8%AD%E6%96%87.txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(ContentDisposition(c.name), c.header) << c.name;
}

TEST(Headers, PercentEncodingKeepsOnlyUnreservedBytes) {
    EXPECT_EQ(PercentEncode("AZaz09-._~"), "AZaz09-._~");
    // The slash is encoded as well, so this suits a single path element and not a whole path.
    EXPECT_EQ(PercentEncode("a b/中%"), "a%20b%2F%E4%B8%AD%25");
    // The explicit length keeps the NUL byte; built from the bare literal, the view would be
    // empty.
    EXPECT_EQ(PercentEncode(std::string_view("\0\xff", 2)), "%00%FF");
    EXPECT_EQ(PercentEncode(""), "");
}

TEST(Headers, LogQuotingEscapesControls) {
    EXPECT_EQ(QuoteForLog("/a\"b\\c\n\x1b"), R"("/a\"b\\c\n\x1b")");
    EXPECT_EQ(QuoteForLog("/中"), "\"/中\"");
    // Five bytes are CR, TAB, 0x7f, NUL and "x". Controls without a short escape are written as \x
    // and two hex digits.
    EXPECT_EQ(QuoteForLog(std::string_view("\r\t\x7f\0x", 5)), R"("\r\t\x7f\x00x")");
    EXPECT_EQ(QuoteForLog(""), "\"\"");
}

// The request log's line is built by hand for speed; it must read exactly as the fmt
// expression that defines it.
TEST(RequestLog, LineReadsAsItsFormatDefinesIt) {
    auto reference = [](const RequestLogFields& f) {
        auto ns = f.took.count();
        // The unit follows from the integer count, before rounding. 999'999'999 ns thus stays in
        // milliseconds and prints as "1000.000ms", not "1.000s", and the hand-built line has to do
        // the same.
        std::string latency = ns < 1'000           ? fmt::format("{}ns", ns)
                              : ns < 1'000'000     ? fmt::format("{:.3f}µs", ns / 1e3)
                              : ns < 1'000'000'000 ? fmt::format("{:.3f}ms", ns / 1e6)
                                                   : fmt::format("{:.3f}s", ns / 1e9);
        std::string path(f.rawPath);
        // Depends on hasQuery rather than on the text, so "/" with an empty query is logged as
        // "/?".
        if (f.hasQuery) path += "?" + std::string(f.rawQuery);
        return fmt::format("[WEB] {} |{} {:3} {}| {:>13} | {:>15} |{} {:<7} {} {}\n", f.time, f.statusColour,
                           f.status, f.reset, latency, f.client, f.methodColour, f.method, f.reset, QuoteForLog(path));
    };
    using std::chrono::nanoseconds;
    // Values sit on both sides of each unit change, and some need their third decimal rounded.
    const nanoseconds durations[] = {nanoseconds(0),         nanoseconds(7),          nanoseconds(999),
                                     nanoseconds(1'000),     nanoseconds(1'001),      nanoseconds(12'345),
                                     nanoseconds(999'999),   nanoseconds(1'000'000),  nanoseconds(1'234'500),
                                     nanoseconds(999'999'999), nanoseconds(1'000'000'000), nanoseconds(86'400'123'456'789)};
    struct Request {
        unsigned status;
        const char* client;
        const char* method;
        const char* path;
        const char* query;
        bool hasQuery;
    };
    // Rows push fields past their minimum widths: status 1000 has four digits, the long IPv6
    // address has 28 characters against 15, and PROPFIND has eight against seven. Such fields must
    // spill over, not be cut.
    const Request requests[] = {
        {200, "127.0.0.1", "GET", "/api/download/small.bin", "", false},
        {0, "10.0.0.1", "POST", "/api/list", "path=/a%20b", true},
        {404, "2001:db8:85a3::8a2e:370:7334", "OPTIONS", "/", "", true},
        {500, "::1", "PROPFIND", "/a\"b\\c\n\x1b/中文", "q=\x7f", true},
        {1000, "", "", "", "", false},
    };
    for (bool colour : {false, true}) {
        for (const auto& r : requests) {
            for (auto took : durations) {
                RequestLogFields f;
                f.time = "2026/12/15 - 23:59:59";
                f.status = r.status;
                f.took = took;
                f.client = r.client;
                f.method = r.method;
                f.rawPath = r.path;
                f.rawQuery = r.query;
                f.hasQuery = r.hasQuery;
                if (colour) {
                    f.statusColour = "\x1b[97;42m";
                    f.methodColour = "\x1b[97;44m";
                    f.reset = "\x1b[0m";
                }
                // The prefix proves that the function appends and leaves the caller's text alone.
                std::string line = "kept ";
                AppendRequestLogLine(line, f);
                EXPECT_EQ(line, "kept " + reference(f)) << r.path << " " << took.count();
            }
        }
    }
}

// A header that is malformed, in another unit or lists several ranges is ignored and gives whole;
// a well-formed range that selects no byte gives unsatisfiable. Numbers too big for 64 bits still
// count as valid: as an end they clamp to 99, as a start they lie past the file.
TEST(Range, SingleByteRangesOfAFile) {
    using Kind = ByteRange::Kind;
    struct Case {
        const char* header;
        uint64_t size;
        Kind kind;
        uint64_t first;
        // Inclusive, so "bytes=-10" of 100 bytes gives 90 to 99. Both positions matter only for
        // partial.
        uint64_t last;
    };
    const Case cases[] = {
        {"bytes=0-9", 100, Kind::partial, 0, 9},
        {"bytes=10-", 100, Kind::partial, 10, 99},
        {"bytes=99-", 100, Kind::partial, 99, 99},
        {"bytes=90-200", 100, Kind::partial, 90, 99},          // the end is clamped to the file
        {"bytes=0-99999999999999999999999", 100, Kind::partial, 0, 99},
        {"bytes=-10", 100, Kind::partial, 90, 99},
        {"bytes=-500", 100, Kind::partial, 0, 99},             // a suffix longer than the file: all of it
        {" Bytes = 5-5 ", 100, Kind::partial, 5, 5},
        {"bytes=100-", 100, Kind::unsatisfiable, 0, 0},        // resume of a complete file
        {"bytes=100-200", 100, Kind::unsatisfiable, 0, 0},
        {"bytes=99999999999999999999999-", 100, Kind::unsatisfiable, 0, 0},
        {"bytes=-0", 100, Kind::unsatisfiable, 0, 0},
        {"bytes=0-", 0, Kind::unsatisfiable, 0, 0},            // nothing to serve of an empty file
        {"bytes=-5", 0, Kind::unsatisfiable, 0, 0},
        {"", 100, Kind::whole, 0, 0},
        {"bytes=5-3", 100, Kind::whole, 0, 0},                 // invalid: ignored
        {"bytes=0-1,5-6", 100, Kind::whole, 0, 0},             // several ranges: whole file
        {"items=0-9", 100, Kind::whole, 0, 0},
        {"bytes=a-9", 100, Kind::whole, 0, 0},
        {"bytes=0-9x", 100, Kind::whole, 0, 0},
        {"bytes=+1-9", 100, Kind::whole, 0, 0},
        {"bytes=-", 100, Kind::whole, 0, 0},
        {"bytes=", 100, Kind::whole, 0, 0},
        {"bytes 0-9", 100, Kind::whole, 0, 0},
    };
    for (const auto& c : cases) {
        ByteRange got = ParseRange(c.header, c.size);
        ASSERT_EQ(got.kind, c.kind) << c.header;
        if (c.kind != Kind::partial) continue;
        EXPECT_EQ(got.first, c.first) << c.header;
        EXPECT_EQ(got.last, c.last) << c.header;
    }
}

TEST(Json, StringsAreWrittenAsTheLibraryWritesThem) {
    using namespace std::string_literals;
    // The s suffix on the NUL case keeps its full length; a plain literal would convert to an
    // empty string.
    const std::string cases[] = {
        "", "plain.txt", "with space and 'quote'", "quote\"inside", "back\\slash", "tab\tnew\nline\r",
        "\x01\x1f\x7f", "\0nul"s, "中文名.txt", "emoji \xF0\x9F\x98\x80", "\xC2\x80 and \xDF\xBF",
        "\xEF\xBF\xBD", "\xF4\x8F\xBF\xBF",
        // Not UTF-8: a stray continuation byte, overlong forms, a surrogate, above U+10FFFF,
        // truncated sequences, Latin-1 bytes.
        "\x80", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80",
        "end \xE4\xB8", "\xE4\xB8 mid", "caf\xE9", "\xFF\xFE",
    };
    for (const auto& text : cases) {
        std::string ours = "[";
        AppendJsonString(ours, text);
        // The replace handler turns invalid UTF-8 into U+FFFD where the default handler would
        // throw, and the false argument leaves valid non-ASCII text unescaped.
        std::string library = "[" + nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        EXPECT_EQ(ours, library) << testing::PrintToString(text);
    }
}

}  // namespace
}  // namespace tolvane::web
