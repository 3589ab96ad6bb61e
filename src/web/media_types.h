#pragma once
// Which files the download route may answer for display in the browser rather than as an
// attachment, and with which media type.

#include <optional>
#include <string_view>

namespace tolvane::web {

// The media type under which a file of this name may be shown inline: pictures, sound,
// video, PDF and plain text, chosen by the lower-cased extension. Nothing for every other
// name; HTML, SVG and anything else that can carry script are never on the list.
std::optional<std::string_view> InlineMediaType(std::string_view fileName);

}  // namespace tolvane::web
