#include "web/media_types.h"

#include <algorithm>
#include <string>

namespace tolvane::web {
namespace {

struct InlineType {
    std::string_view extension;
    std::string_view mediaType;
};

// SECURITY: only types the browser displays without running anything of the file's own.
// HTML, XHTML, SVG and XML stay off this list: shown inline they would run script with the
// page's origin.
constexpr InlineType kInlineTypes[] = {
    {"png", "image/png"},        {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},        {"webp", "image/webp"},     {"bmp", "image/bmp"},
    {"avif", "image/avif"},      {"ico", "image/x-icon"},    {"mp4", "video/mp4"},
    {"m4v", "video/mp4"},        {"webm", "video/webm"},     {"ogv", "video/ogg"},
    {"mov", "video/quicktime"},  {"mp3", "audio/mpeg"},      {"wav", "audio/wav"},
    {"flac", "audio/flac"},      {"ogg", "audio/ogg"},       {"oga", "audio/ogg"},
    {"opus", "audio/ogg"},       {"m4a", "audio/mp4"},       {"aac", "audio/aac"},
    {"pdf", "application/pdf"},  {"txt", "text/plain; charset=utf-8"},
    {"md", "text/plain; charset=utf-8"}, {"log", "text/plain; charset=utf-8"},
    {"csv", "text/plain; charset=utf-8"},
};

}  // namespace

std::optional<std::string_view> InlineMediaType(std::string_view fileName) {
    auto dot = fileName.find_last_of('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::string extension(fileName.substr(dot + 1));
    std::ranges::transform(extension, extension.begin(),
                           [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    for (const auto& entry : kInlineTypes)
        if (entry.extension == extension) return entry.mediaType;
    return std::nullopt;
}

}  // namespace tolvane::web
