/*
 * Runs multipart bodies through MultipartParser and checks what it reports to its handler.
 * Recorder is that handler and turns the begin, data and end callbacks into a list of Part values,
 * while form builds well-formed bodies. The last two tests cover the helpers that read the
 * boundary from a Content-Type and reduce an uploaded name to its last element.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/multipart.h"

namespace tolvane::web {
namespace {

struct Part {
    PartHeader header;
    std::string data;
    bool ended = false;
};

class Recorder final : public MultipartHandler {
public:
    std::vector<Part> parts;
    void OnPartBegin(const PartHeader& header) override { parts.push_back({header, {}, false}); }
    // Appends because one part's data may arrive over several calls. OnPartBegin must have run
    // first, since back() on an empty vector is undefined.
    void OnPartData(std::string_view data) override { parts.back().data.append(data); }
    void OnPartEnd() override { parts.back().ended = true; }
};

// The CRLF after each data block belongs to the next delimiter, so it must not show up in the
// recorded data. The text before the first and after the last delimiter must not produce parts.
std::string form(const std::string& boundary, const std::vector<std::pair<std::string, std::string>>& parts) {
    std::string body = "preamble to ignore\r\n";
    for (const auto& [headers, data] : parts) body += "--" + boundary + "\r\n" + headers + "\r\n\r\n" + data + "\r\n";
    body += "--" + boundary + "--\r\nepilogue";
    return body;
}

// Feeds the body in slices of every size from 1 up, so a boundary straddles every split.
TEST(Multipart, SameResultWhateverTheSlicing) {
    const std::string boundary = "----WebKitFormBoundaryX";
    std::string binary;
    // Since 7 is odd, the first 256 steps already produce every byte value once, CR, LF and "-"
    // included.
    for (int i = 0; i < 600; ++i) binary.push_back(static_cast<char>(i * 7));
    // The second of these is the complete delimiter followed by "Y", so the parser has to look
    // past the match before ending the part. The final "\r\n-" runs straight into the real
    // delimiter.
    binary += "\r\n--" + boundary.substr(0, 10) + "\r\n------WebKitFormBoundaryXY\r\n-";  // near-boundaries
    std::string body = form(boundary, {{"Content-Disposition: form-data; name=\"note\"", "hello"},
                                       {"Content-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n"
                                        "Content-Type: application/octet-stream",
                                        binary},
                                       {"Content-Disposition: form-data; name=\"empty\"", ""}});
    // The largest slice exceeds the body, which covers a single Feed call.
    for (size_t slice : {1, 2, 3, 5, 7, 16, 31, 64, 100, 1000, 100000}) {
        Recorder rec;
        MultipartParser parser(boundary, rec);
        for (size_t at = 0; at < body.size(); at += slice)
            ASSERT_TRUE(parser.Feed(std::string_view(body).substr(at, slice))) << slice << " " << parser.Error();
        ASSERT_TRUE(parser.Complete()) << slice;
        ASSERT_EQ(rec.parts.size(), 3u) << slice;
        EXPECT_EQ(rec.parts[0].header.name, "note");
        EXPECT_EQ(rec.parts[0].data, "hello");
        EXPECT_EQ(rec.parts[1].header.fileName, "a.bin");
        EXPECT_EQ(rec.parts[1].header.contentType, "application/octet-stream");
        EXPECT_EQ(rec.parts[1].data, binary) << slice;
        // A part without data must still be reported, with its begin and end.
        EXPECT_EQ(rec.parts[2].data, "");
        for (const auto& p : rec.parts) EXPECT_TRUE(p.ended);
    }
}

TEST(Multipart, MalformedBodiesFailOrStayIncomplete) {
    const std::string b = "XyZ";
    struct Case {
        std::string body;
        bool failed;  // refused outright; otherwise merely incomplete
    };
    const Case cases[] = {
        {"", false},
        {"--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end", false},
        {"--XyZ\r\nno colon here\r\n\r\nx\r\n--XyZ--", true},
        {"--XyZ\r\nContent-Disposition: form-data; name=\"a\r\n\r\nx\r\n--XyZ--", true},
        {"--XyZ\r\n" + std::string(kMaxPartHeaderBytes + 10, 'h'), true},
        {"--XyZ" + std::string(kMaxBoundaryPadding + 1, ' ') + "\r\n", true},
    };
    for (const auto& c : cases) {
        Recorder rec;
        MultipartParser parser(b, rec);
        // The result is ignored because rows differ in it; Failed() below separates a refused body
        // from one that merely lacks its end.
        parser.Feed(c.body);
        EXPECT_FALSE(parser.Complete()) << c.body.substr(0, 60);
        EXPECT_EQ(parser.Failed(), c.failed) << c.body.substr(0, 60);
    }
}

// Found by fuzzing: a continuation line of only spaces.
TEST(Multipart, BlankContinuationLineIsHarmless) {
    Recorder rec;
    MultipartParser parser("b", rec);
    // The line holding one space continues the header above it; only the empty line after it ends
    // the headers.
    ASSERT_TRUE(parser.Feed("--b\r\nContent-Disposition: form-data; name=\"a\"\r\n \r\n\r\nv\r\n--b--"));
    ASSERT_TRUE(parser.Complete());
    ASSERT_EQ(rec.parts.size(), 1u);
    EXPECT_EQ(rec.parts[0].header.name, "a");
    EXPECT_EQ(rec.parts[0].data, "v");
}

TEST(Multipart, PartCountIsBounded) {
    std::string body;
    // The <= is deliberate: it builds kMaxParts + 1 parts, one more than allowed.
    for (size_t i = 0; i <= kMaxParts; ++i) body += "--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nv\r\n";
    body += "--b--";
    Recorder rec;
    MultipartParser parser("b", rec);
    EXPECT_FALSE(parser.Feed(body));
    EXPECT_TRUE(parser.Failed());
}

TEST(Multipart, BoundaryFromContentType) {
    EXPECT_EQ(MultipartBoundary("multipart/form-data; boundary=abc"), "abc");
    EXPECT_EQ(MultipartBoundary("Multipart/Form-Data; boundary=\"a b\""), "a b");
    EXPECT_EQ(MultipartBoundary("multipart/form-data"), std::nullopt);
    EXPECT_EQ(MultipartBoundary("application/json"), std::nullopt);
    // One character over the limit gives no boundary at all, not a shortened one.
    EXPECT_EQ(MultipartBoundary("multipart/form-data; boundary=" + std::string(kMaxBoundaryLength + 1, 'a')),
              std::nullopt);
}

// Both slash kinds separate elements, and a trailing one is dropped, so "dir/" gives "dir". The
// function only cuts: ".." and an empty name come back as they are, for the caller to deal with.
TEST(Multipart, UploadFileNameKeepsLastElement) {
    const std::pair<const char*, const char*> cases[] = {
        {"a.txt", "a.txt"},       {"sub/a.txt", "a.txt"}, {"sub\\a.txt", "a.txt"},
        {"C:\\x\\y\\a.txt", "a.txt"}, {"dir/", "dir"},     {"/", ""},
        {"..", ".."},             {"a/..", ".."},         {"../../etc/passwd", "passwd"},
    };
    for (const auto& [sent, stored] : cases) EXPECT_EQ(UploadFileName(sent), stored) << sent;
}

}  // namespace
}  // namespace tolvane::web
