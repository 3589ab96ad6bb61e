#pragma once
// The pages built into the program from src/web/assets/ (see embed_assets.cmake).

#include <optional>
#include <string_view>

namespace tolvane::web {

// The bytes of the page with this file name ("login.html"), or nothing.
std::optional<std::string_view> FindAsset(std::string_view name);

}  // namespace tolvane::web
