#pragma once
// Small text helpers shared by every module.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::core {

// Control characters written as escapes (\n, \r, \t, \x1b, \x7f ...), so that text sent by a
// client can never split or forge a log line. Other bytes, UTF-8 included, stay as they are.
std::string EscapeControl(std::string_view text);

// Lower-case hexadecimal form of the bytes.
std::string HexEncode(std::string_view bytes);

// The white-space characters of the C locale.
inline constexpr std::string_view kWhitespace = " \t\r\n\v\f";

// The text without any of `chars` at its start and end.
std::string_view Trim(std::string_view text, std::string_view chars = kWhitespace);
// The text without any of `chars` at its start.
std::string_view TrimStart(std::string_view text, std::string_view chars = kWhitespace);

// The last element of a path: what follows its last separator (all of it without one).
std::string_view BaseName(std::string_view path, std::string_view separators = "/");

// Whether the texts are equal with ASCII letters compared without case.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// One decimal integer at the start of the text (spaces other than a line feed and a sign
// before it, anything after it ignored); nothing when no digits are there or the value leaves
// the 64-bit range. `consumed` receives the length read.
std::optional<int64_t> ScanInteger(std::string_view text, size_t* consumed = nullptr);

}  // namespace tolvane::core
