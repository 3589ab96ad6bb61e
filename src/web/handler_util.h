#pragma once
// Small pieces the handlers share.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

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

}  // namespace tolvane::web
