#pragma once
// Small pieces the handlers share.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/status.hpp>
#include <nlohmann/json.hpp>

#include "core/error.h"

namespace tolvane::web {

// Reads the named text keys of a JSON object body the way a struct decoder would: keys match
// without regard to ASCII case, a later key wins, null leaves the value alone, other keys are
// ignored. Nothing when the body is not JSON, not an object (or null), or a key holds a
// value that is not text.
std::optional<std::vector<std::string>> DecodeTextFields(std::string_view body,
                                                         const std::vector<std::string_view>& keys);

// {"message": text}, and with one more text key. Built here rather than with brace lists in
// the coroutines that send them, which g++ 12 miscompiles.
nlohmann::json Message(std::string text);
nlohmann::json Message(std::string text, std::string key, std::string value);

// An error answer of the file API: its status and text, followed by ": " and the error's own
// text when withCause.
struct FailureAnswer {
    boost::beast::http::status status;
    std::string_view text;
    bool withCause = false;
};

// How one file route answers when its file-system operation fails.
struct FileFailures {
    FailureAnswer missing;  // the path names no entry: missing, a file on the way, a NUL byte, or a link leading out
    FailureAnswer failed;   // every other error
    std::optional<FailureAnswer> existing = {};   // already_exists, when it has an answer of its own
    std::optional<FailureAnswer> directory = {};  // is_directory, when it has an answer of its own
    std::optional<FailureAnswer> invalid = {};    // invalid_argument (a NUL byte in a path), likewise
};

inline constexpr FailureAnswer kNoWriteRight{boost::beast::http::status::forbidden, "该用户没有写入权限"};

// The answer of a file route whose operation failed with an error of this kind. A change the
// account may not make is refused in the same words as a route it may not use.
constexpr FailureAnswer FailureFor(const FileFailures& route, core::ErrorKind kind) {
    switch (kind) {
        case core::ErrorKind::not_permitted: return kNoWriteRight;
        case core::ErrorKind::already_exists: return route.existing.value_or(route.failed);
        case core::ErrorKind::is_directory: return route.directory.value_or(route.failed);
        case core::ErrorKind::invalid_argument: return route.invalid.value_or(route.missing);
        case core::ErrorKind::not_found:
        case core::ErrorKind::not_directory:
        case core::ErrorKind::permission_denied: return route.missing;
        default: return route.failed;
    }
}

}  // namespace tolvane::web
