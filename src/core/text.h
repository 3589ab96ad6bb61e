#pragma once
// Small text helpers shared by every module.

#include <string>
#include <string_view>

namespace tolvane::core {

// Control characters written as escapes (\n, \r, \t, \x1b, \x7f ...), so that text sent by a
// client can never split or forge a log line. Other bytes, UTF-8 included, stay as they are.
std::string EscapeControl(std::string_view text);

// Lower-case hexadecimal form of the bytes.
std::string HexEncode(std::string_view bytes);

}  // namespace tolvane::core
