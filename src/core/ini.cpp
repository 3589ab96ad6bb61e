/*
 * Parses INI text into sections of raw values and expands %(name)s references only when a value is
 * asked for. Parse takes lines from a LineReader, has readKeyName split off the key, then hands
 * the same reader to readValue, which may use up further lines for a long value. Get and Entries
 * pass what was stored through resolve, which works on a copy, so reading leaves the sections
 * unchanged.
 */
#include "core/ini.h"

#include <cerrno>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/text.h"

namespace tolvane::core {
namespace {

// Ends references that lead back to each other: with c = %(a)s, a = %(b)s and b = %(a)s, resolving
// c would swap %(a)s and %(b)s forever.
constexpr int kMaxReferenceRounds = 99;
// References can double a value each round; past this size expansion stops.
constexpr size_t kMaxResolvedSize = 1 << 20;
constexpr std::string_view kTripleQuote = R"(""")";

// Splits the text into lines, each keeping its line feed so that multi-line values keep
// their line ends exactly.
class LineReader {
public:
    explicit LineReader(std::string_view text) : text_(text) {}
    bool done() const { return pos_ >= text_.size(); }
    // Returns a view into the text given to the constructor, which must outlive it; a last line
    // without a line feed runs to the end of the text.
    std::string_view next() {
        auto end = text_.find('\n', pos_);
        end = end == std::string_view::npos ? text_.size() : end + 1;
        auto line = text_.substr(pos_, end - pos_);
        pos_ = end;
        return line;
    }

private:
    std::string_view text_;
    size_t pos_ = 0;
};

// The line as shown in an error message: without its line end.
std::string shown(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return std::string(line);
}

// True only when the next quote after the opening one is the last character: "a" matches, while
// "a" or "b" does not and keeps its quotes.
bool hasSurroundingQuote(std::string_view s, char quote) {
    return s.size() >= 2 && s.front() == quote && s.back() == quote &&
           s.substr(1).find(quote) == s.size() - 2;
}

struct KeyName {
    std::string name;
    size_t valueOffset;  // where the text after the delimiter starts
};

// Needs a non-empty line without leading space, as Parse passes it. Inside quotes = and : belong
// to the name, so "a:b" = 1 gives the key a:b; unquoted, whichever comes first splits, so a:b=1
// gives the key a and the value b=1.
Result<KeyName> readKeyName(std::string_view line) {
    std::string_view quote;
    if (line.starts_with(kTripleQuote)) quote = kTripleQuote;
    else if (line.front() == '"') quote = "\"";
    else if (line.front() == '`') quote = "`";

    if (!quote.empty()) {
        auto close = line.find(quote, quote.size());
        if (close == std::string_view::npos) return Fail(fmt::format("missing closing key quote: {}", shown(line)));
        std::string name(line.substr(quote.size(), close - quote.size()));
        auto rest = close + quote.size();
        auto delim = line.find_first_of("=:", rest);
        if (delim == std::string_view::npos)
            return Fail(fmt::format("key-value delimiter not found: {}", shown(line)));
        return KeyName{std::move(name), delim + 1};
    }

    auto delim = line.find_first_of("=:");
    if (delim == std::string_view::npos) return Fail(fmt::format("key-value delimiter not found: {}", shown(line)));
    if (delim == 0) return Fail(fmt::format("empty key name: {}", shown(line)));
    return KeyName{std::string(Trim(line.substr(0, delim))), delim + 1};
}

Result<std::string> readValue(std::string_view rest, LineReader& lines) {
    auto line = TrimStart(rest);
    if (line.empty()) return std::string{};

    std::string_view quote;
    // The line still has its line feed, so opening quotes alone on it make size 4 and start a
    // multi-line value; three quotes that end the whole text do not.
    if (line.size() > 3 && line.starts_with(kTripleQuote)) quote = kTripleQuote;
    else if (line.front() == '`') quote = "`";

    if (!quote.empty()) {
        // Runs to the last matching quote, across lines when needed, taken exactly.
        auto body = line.substr(quote.size());
        auto close = body.rfind(quote);
        if (close != std::string_view::npos) return std::string(body.substr(0, close));
        std::string value(body);
        // Lines taken here never reach the loop in Parse, so a # or [ at their start is plain
        // value text.
        while (!lines.done()) {
            auto next = lines.next();
            close = next.rfind(quote);
            if (close != std::string_view::npos) return value + std::string(next.substr(0, close));
            value += next;
        }
        return Fail(fmt::format("missing closing value quote: {}", shown(line)));
    }

    auto value = Trim(line);
    // Tested before comments and quotes are handled, so a continued value keeps both. The lines "a
    // \" and "b" give "a b"; a blank line, or one without a final backslash, ends the value.
    if (value.ends_with('\\')) {
        std::string joined(value.substr(0, value.size() - 1));
        while (!lines.done()) {
            auto next = Trim(lines.next());
            if (next.empty()) break;
            joined += next;
            if (joined.back() != '\\') break;
            joined.pop_back();
        }
        return joined;
    }

    // Comments are cut before quotes are stripped, so # or ; ends a value even between ordinary
    // quotes; text that holds them needs backquotes or triple quotes.
    auto comment = value.find_first_of("#;");
    if (comment != std::string_view::npos) value = Trim(value.substr(0, comment));
    if (hasSurroundingQuote(value, '"') || hasSurroundingQuote(value, '\''))
        value = value.substr(1, value.size() - 2);
    return std::string(value);
}

}  // namespace

Result<IniFile> IniFile::Parse(std::string_view text) {
    // Drops a UTF-8 byte order mark, which would otherwise hide a [ or # that starts the first
    // line.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);

    IniFile file;
    std::string current(kDefaultSection);
    // Creates the default section even for empty text, so HasSection and SectionNames report it
    // for every parsed file.
    file.sections_[current];
    LineReader lines(text);
    while (!lines.done()) {
        auto raw = lines.next();
        auto line = TrimStart(raw);
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;

        if (line.front() == '[') {
            // The last ] closes the header, so [a]b] names the section a]b.
            auto close = line.rfind(']');
            if (close == std::string_view::npos) return Fail(fmt::format("unclosed section: {}", shown(line)));
            current = std::string(line.substr(1, close - 1));
            // Makes a section exist even without keys; a repeated header finds the earlier section
            // again, and its keys are merged there.
            file.sections_[current];
            continue;
        }

        auto key = readKeyName(line);
        if (!key) return std::unexpected(key.error());
        auto value = readValue(line.substr(key->valueOffset), lines);
        if (!value) return std::unexpected(value.error());

        auto& section = file.sections_[current];
        // A repeated key takes the new value but keeps its first place: a=1, b=2, a=3 is listed as
        // a=3, then b=2.
        auto [it, inserted] = section.values.insert_or_assign(key->name, std::move(*value));
        if (inserted) section.order.push_back(it->first);
    }
    return file;
}

Result<IniFile> IniFile::Load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Fail(HostError("open", path, errno));
    std::ostringstream content;
    // An empty file sets failbit on content, not on in, so it parses as a file without keys.
    content << in.rdbuf();
    if (in.bad()) return Fail(HostError("read", path, errno));
    return Parse(content.view());
}

const IniFile::Section* IniFile::find(std::string_view section) const {
    auto it = sections_.find(section);
    return it == sections_.end() ? nullptr : &it->second;
}

bool IniFile::HasSection(std::string_view section) const { return find(section) != nullptr; }

std::vector<std::string> IniFile::SectionNames() const {
    std::vector<std::string> names;
    for (const auto& [name, section] : sections_) names.push_back(name);
    return names;
}

// Inserts raw values, whose own references are expanded in later rounds and looked up from the
// section being read, not from the one that defined them.
std::string IniFile::resolve(std::string_view section, std::string_view key, std::string value) const {
    const Section* own = find(section);
    const Section* fallback = find(kDefaultSection);
    auto lookup = [&](std::string_view name) -> const std::string* {
        // Skips the key's own entry, so that outside DEFAULT a key can extend the default of the
        // same name: root = %(root)s/web with /srv in DEFAULT gives /srv/web.
        if (own && name != key) {
            if (auto it = own->values.find(name); it != own->values.end()) return &it->second;
        }
        if (fallback) {
            if (auto it = fallback->values.find(name); it != fallback->values.end()) return &it->second;
        }
        return nullptr;
    };

    // Each round replaces every occurrence of the first reference that names a key;
    // references to unknown keys stay as they are.
    for (int round = 0; round < kMaxReferenceRounds; ++round) {
        bool replaced = false;
        for (size_t at = value.find("%("); at != std::string::npos; at = value.find("%(", at + 1)) {
            auto close = value.find(")s", at + 2);
            if (close == std::string::npos) break;
            auto name = std::string_view(value).substr(at + 2, close - at - 2);
            // Rejects a match that runs past an earlier bracket: in "%(a) %(b)s" the first try
            // yields "a) %(b", and the search moves on to find b.
            if (name.empty() || name.find(')') != std::string_view::npos) continue;
            const std::string* target = lookup(name);
            if (!target) continue;
            std::string reference = value.substr(at, close + 2 - at);
            std::string replacement = *target;
            std::string out;
            size_t from = 0;
            // Searches the old value while out is built, so inserted text is not scanned until the
            // next round.
            for (auto hit = value.find(reference); hit != std::string::npos; hit = value.find(reference, from)) {
                out.append(value, from, hit - from);
                out += replacement;
                from = hit + reference.size();
                // Gives back the value from before this round, with the reference still in it,
                // rather than a cut-off text.
                if (out.size() > kMaxResolvedSize) return value;
            }
            out.append(value, from);
            if (out.size() > kMaxResolvedSize) return value;
            value = std::move(out);
            replaced = true;
            break;
        }
        if (!replaced) break;
    }
    return value;
}

// Does not fall back to DEFAULT, which only supplies references: a key absent from the named
// section gives nothing even if DEFAULT has it.
std::optional<std::string> IniFile::Get(std::string_view section, std::string_view key) const {
    const Section* s = find(section);
    if (!s) return std::nullopt;
    auto it = s->values.find(key);
    if (it == s->values.end()) return std::nullopt;
    return resolve(section, key, it->second);
}

std::vector<std::pair<std::string, std::string>> IniFile::Entries(std::string_view section) const {
    std::vector<std::pair<std::string, std::string>> out;
    if (const Section* s = find(section)) {
        // The at call finds every key, because Parse adds a name to order only after storing it in
        // values.
        for (const auto& key : s->order) out.emplace_back(key, resolve(section, key, s->values.at(key)));
    }
    return out;
}

}  // namespace tolvane::core
