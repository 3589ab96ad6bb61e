// Cookie headers and the media-type / form / range parsers that read the same kind of text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "web/codec.h"
#include "web/multipart.h"

using namespace tolvane::web;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto value = FindCookie(text, "session_id")) {
        // A value found is always one the cookie grammar allows.
        for (char c : *value)
            if (static_cast<unsigned char>(c) < 0x20 || c == ';' || c == '"' || c == '\\' ||
                static_cast<unsigned char>(c) >= 0x7f)
                std::abort();
    }
    if (auto media = ParseMediaType(text)) {
        if (media->params.size() > kMaxParams) std::abort();
    }
    (void)MultipartBoundary(text);
    (void)ParseUrlEncoded(text);
    (void)BareMediaType(text);
    // A served range always lies inside the file.
    for (uint64_t size : {uint64_t{0}, uint64_t{1}, uint64_t{1000}}) {
        ByteRange range = ParseRange(text, size);
        if (range.kind == ByteRange::Kind::partial && (range.first > range.last || range.last >= size)) std::abort();
    }
    std::string name = UploadFileName(text);
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) std::abort();
    std::string header = ContentDisposition(text);
    for (char c : header)
        if (c == '\r' || c == '\n') std::abort();
    return 0;
}
