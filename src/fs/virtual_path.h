#pragma once
// Virtual paths as the protocols see them: "/" is the published root.

#include <string>
#include <string_view>

namespace tolvane::fs {

// The canonical absolute form of a client's path: "\" separates like "/", "." and empty
// elements are dropped, ".." removes the element before it and stops at the root.
// The result always starts with "/" and never ends with one (except "/" itself).
std::string CleanVirtualPath(std::string_view path);

// Lexical cleaning by the host's rules ("/" separates): repeated separators collapse, "."
// is dropped, ".." removes the element before it; a rooted path stops at its start, an
// unrooted one keeps leading "..". An empty path becomes ".".
std::string CleanHostPath(std::string_view path);

}  // namespace tolvane::fs
