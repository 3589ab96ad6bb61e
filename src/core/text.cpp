/*
 * Small text helpers that work on bytes and ASCII rules, independent of the locale. The escaping
 * and hex functions build new strings, while the trimming and base name functions return views
 * into the caller's text, which must outlive them. ScanInteger reads a leading number and can
 * report where it stopped, so that a caller can go on from there.
 */
#include "core/text.h"

#include <algorithm>
#include <limits>

namespace tolvane::core {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string EscapeControl(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        // The unsigned value keeps bytes from 0x80 up, and so UTF-8 text, unchanged. A backslash
        // passes as it is too, so the result cannot be decoded back unambiguously.
        if (c >= 0x20 && c != 0x7f) {
            out += ch;
            continue;
        }
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\x";
                // High half first: 0x1b gives 1 and b, so \x1b.
                out += kHex[c >> 4];
                out += kHex[c & 0xf];
        }
    }
    return out;
}

std::string HexEncode(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char ch : bytes) {
        auto c = static_cast<unsigned char>(ch);
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
    return out;
}

std::string_view Trim(std::string_view text, std::string_view chars) {
    text = TrimStart(text, chars);
    auto end = text.find_last_not_of(chars);
    // Text made up only of chars is already empty here and gives an empty view.
    return end == std::string_view::npos ? std::string_view{} : text.substr(0, end + 1);
}

std::string_view TrimStart(std::string_view text, std::string_view chars) {
    auto start = text.find_first_not_of(chars);
    return start == std::string_view::npos ? std::string_view{} : text.substr(start);
}

std::string_view BaseName(std::string_view path, std::string_view separators) {
    auto last = path.find_last_of(separators);
    // A path ending in a separator gives an empty name.
    return last == std::string_view::npos ? path : path.substr(last + 1);
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

// For "  -12abc" the value runs 0, -1, -12 and consumed becomes 5, the index of "a". A newline is
// not skipped as leading space. On nullopt, consumed is left untouched.
std::optional<int64_t> ScanInteger(std::string_view text, size_t* consumed) {
    size_t i = 0;
    while (i < text.size() && isSpace(text[i]) && text[i] != '\n') ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i >= text.size() || !isDigit(text[i])) return std::nullopt;
    // Accumulate as a negative number so that the most negative value fits too.
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    int64_t value = 0;
    for (; i < text.size() && isDigit(text[i]); ++i) {
        int digit = text[i] - '0';
        // Tests before multiplying, since signed overflow is undefined. At -922337203685477580 a
        // digit 8 still fits and gives kMin exactly; for a 9 the bound is -922337203685477579, so
        // the number is refused.
        if (value < (kMin + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // kMin has no positive counterpart, so negating it would overflow.
        if (value == kMin) return std::nullopt;
        value = -value;
    }
    if (consumed) *consumed = i;
    return value;
}

}  // namespace tolvane::core
