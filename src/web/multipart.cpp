/*
 * Splits a multipart body into parts as its bytes arrive and reports them to a handler as begin,
 * data and end. Feed joins new bytes to what the last call left in carry_, process walks them
 * through the preamble, headers and body states, and beginPart turns one header block into the
 * PartHeader the handler gets. Bytes that process does not consume come round again with the next
 * call, so it must not count data as consumed before it is dealt with. The done and failed states
 * are final. Two free functions find the boundary in a Content-Type and cut a sent file name down
 * to its last element.
 */
#include "web/multipart.h"

#include <string.h>

#include <algorithm>

#include "core/text.h"
#include "web/codec.h"

namespace tolvane::web {
namespace {

// Searches by length, so NUL bytes in file data do not end the search. The result counts from the
// start of haystack, not from the position where the search began.
size_t findBytes(std::string_view haystack, std::string_view needle, size_t from) {
    if (from > haystack.size()) return std::string_view::npos;
    const void* hit = ::memmem(haystack.data() + from, haystack.size() - from, needle.data(), needle.size());
    return hit ? static_cast<size_t>(static_cast<const char*>(hit) - haystack.data()) : std::string_view::npos;
}

// Length of the longest tail of data that could be the start of the delimiter.
size_t partialDelimiterTail(std::string_view data, std::string_view delimiter) {
    // A tail as long as the delimiter would have been a full match, so at most one byte less is
    // tried, longest first. With delimiter "\r\n--X" and data "ab\r\n-", start is 1, the match is
    // at 2 and the result is 3.
    size_t start = data.size() >= delimiter.size() ? data.size() - delimiter.size() + 1 : 0;
    for (size_t j = start; j < data.size(); ++j)
        if (data[j] == '\r' && delimiter.starts_with(data.substr(j))) return data.size() - j;
    return 0;
}

}  // namespace

// carry_ starts with a line break because the delimiter includes one: a body that opens directly
// with its boundary line then matches like any later boundary. The handler is kept by reference
// and must outlive the parser.
MultipartParser::MultipartParser(std::string_view boundary, MultipartHandler& handler)
    : delimiter_("\r\n--" + std::string(boundary)), handler_(handler), carry_("\r\n") {}

// Returns false so that beginPart can pass the failure on in one statement. A part that is open at
// this point gets no OnPartEnd.
bool MultipartParser::fail(std::string message) {
    state_ = State::failed;
    error_ = std::move(message);
    carry_.clear();
    return false;
}

bool MultipartParser::Feed(std::string_view data) {
    if (state_ == State::failed) return false;
    if (state_ == State::done) return true;
    if (carry_.empty()) {
        // With nothing carried over, the caller's bytes are parsed in place and only the
        // unconsumed tail is copied.
        size_t used = process(data);
        if (state_ != State::failed && state_ != State::done) carry_.assign(data.substr(used));
    } else {
        carry_.append(data);
        size_t used = process(carry_);
        if (state_ == State::failed || state_ == State::done) carry_.clear();
        else carry_.erase(0, used);
    }
    return state_ != State::failed;
}

size_t MultipartParser::process(std::string_view data) {
    size_t pos = 0;
    while (pos < data.size() && state_ != State::failed && state_ != State::done) {
        std::string_view rest = data.substr(pos);
        if (state_ == State::headers) {
            size_t end;
            size_t skip;
            // A part without headers has its blank line right after the boundary line, whose own
            // line break is already consumed, so only two bytes are left to skip.
            if (rest.starts_with("\r\n")) {
                end = 0;
                skip = 2;
            } else {
                end = findBytes(rest, "\r\n\r\n", 0);
                skip = 4;
            }
            if (end == std::string_view::npos) {
                // Once the bound plus its ending would fit, the ending cannot come in bounds.
                if (rest.size() >= kMaxPartHeaderBytes + 4) fail("part header too large");
                return pos;
            }
            if (end > kMaxPartHeaderBytes) {
                fail("part header too large");
                return pos;
            }
            if (!beginPart(rest.substr(0, end))) return pos;
            pos += end + skip;
            state_ = State::body;
            continue;
        }

        // preamble or body: look for the next delimiter.
        size_t searchFrom = 0;
        while (true) {
            size_t hit = findBytes(rest, delimiter_, searchFrom);
            if (hit == std::string_view::npos) {
                size_t keep = partialDelimiterTail(rest, delimiter_);
                size_t safe = rest.size() - keep;
                // Preamble bytes are dropped here. The view points into the caller's buffer or
                // carry_, so a handler has to use or copy it during the call.
                if (state_ == State::body && safe > 0) handler_.OnPartData(rest.substr(0, safe));
                return pos + safe;
            }
            std::string_view after = rest.substr(hit + delimiter_.size());
            if (after.size() < 2) {
                // The data before the boundary goes out now and the delimiter stays unconsumed. On
                // the next call it sits at offset 0, so hit is 0 and nothing is sent twice.
                if (state_ == State::body && hit > 0) handler_.OnPartData(rest.substr(0, hit));
                return pos + hit;  // wait for the bytes that tell what this boundary is
            }
            if (after.starts_with("--")) {
                if (state_ == State::body) {
                    if (hit > 0) handler_.OnPartData(rest.substr(0, hit));
                    handler_.OnPartEnd();
                }
                state_ = State::done;
                // Counting everything as consumed discards whatever follows the closing boundary.
                return data.size();
            }
            size_t padding = 0;
            while (padding < after.size() && (after[padding] == ' ' || after[padding] == '\t')) ++padding;
            // This limit also bounds carry_, which would otherwise grow with an endless run of
            // blanks while the line end is awaited.
            if (padding > kMaxBoundaryPadding) {
                fail("malformed boundary line");
                return pos;
            }
            if (padding + 2 > after.size()) {
                if (state_ == State::body && hit > 0) handler_.OnPartData(rest.substr(0, hit));
                return pos + hit;
            }
            if (after.substr(padding, 2) == "\r\n") {
                if (state_ == State::body) {
                    if (hit > 0) handler_.OnPartData(rest.substr(0, hit));
                    handler_.OnPartEnd();
                }
                state_ = State::headers;
                // With hit 5, a five-byte delimiter and no padding, pos moves on by 12, to the
                // first header byte.
                pos += hit + delimiter_.size() + padding + 2;
                break;
            }
            // The boundary text followed by something else is data, not a boundary.
            searchFrom = hit + 1;
        }
    }
    return pos;
}

// Parses one header block, given without its closing blank line. OnPartBegin is called only when
// the whole block is well formed.
bool MultipartParser::beginPart(std::string_view block) {
    if (++parts_ > kMaxParts) return fail("too many parts");
    PartHeader header;
    std::string name;
    std::string value;
    // A header is interpreted only once the next header line or the end of the block shows that no
    // continuation follows. Names other than the two tested are ignored, and a repeated
    // Content-Type replaces the earlier one.
    auto flush = [&]() -> bool {
        if (name.empty()) return true;
        if (core::EqualsIgnoreCase(name, "Content-Disposition")) {
            auto disposition = ParseMediaType(value);
            if (!disposition) return fail("malformed Content-Disposition");
            header.isFormData = disposition->type == "form-data";
            if (auto* n = disposition->Param("name")) header.name = *n;
            if (auto* f = disposition->Param("filename")) header.fileName = *f;
        } else if (core::EqualsIgnoreCase(name, "Content-Type")) {
            header.contentType = value;
        }
        name.clear();
        value.clear();
        return true;
    };
    while (!block.empty()) {
        auto eol = block.find("\r\n");
        std::string_view line = block.substr(0, eol);
        block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 2);
        if (line.empty()) continue;
        if (line.front() == ' ' || line.front() == '\t') {
            // A continuation line needs a header before it. Its leading blanks shrink to one
            // space, so "a" followed by "  b" gives "a b".
            if (name.empty()) return fail("malformed part header");
            auto text = line.find_first_not_of(" \t");
            if (text != std::string_view::npos) {
                value += ' ';
                value += line.substr(text);
            }
            continue;
        }
        if (!flush()) return false;
        auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return fail("malformed part header");
        name = std::string(line.substr(0, colon));
        if (name.find_first_of(" \t") != std::string::npos) return fail("malformed part header");
        std::string_view v = line.substr(colon + 1);
        auto first = v.find_first_not_of(" \t");
        value = first == std::string_view::npos ? std::string() : std::string(v.substr(first));
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    }
    if (!flush()) return false;
    handler_.OnPartBegin(header);
    return true;
}

std::optional<std::string> MultipartBoundary(std::string_view contentType) {
    auto media = ParseMediaType(contentType);
    if (!media || media->type != "multipart/form-data") return std::nullopt;
    const std::string* boundary = media->Param("boundary");
    // The length limit matters beyond this check: the delimiter's length determines how much of a
    // body Feed may have to hold back.
    if (!boundary || boundary->empty() || boundary->size() > kMaxBoundaryLength) return std::nullopt;
    return *boundary;
}

// Both "dir/a.txt" and "C:\dir\a.txt" give "a.txt", and "a/b/" gives "b". The result can be empty,
// as for "/" or "dir\", since only trailing forward slashes are stripped.
std::string UploadFileName(std::string_view sent) {
    // Last element by "/" first (trailing slashes ignored), then by "\" as well.
    std::string_view name = sent;
    while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
    if (name != "/") {
        auto slash = name.find_last_of('/');
        if (slash != std::string_view::npos) name = name.substr(slash + 1);
    }
    auto sep = name.find_last_of("/\\");
    if (sep != std::string_view::npos) name = name.substr(sep + 1);
    return std::string(name);
}

}  // namespace tolvane::web
