#pragma once
// A reader for the INI dialect of config.ini: comments, merged sections, quoted keys,
// backquote and triple-quote values across lines, continuation lines, inline comments,
// quote stripping and %(name)s references.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace tolvane::core {

class IniFile {
public:
    // The name of the section that holds the keys before the first section header.
    static constexpr std::string_view kDefaultSection = "DEFAULT";

    // Parses the whole file. Fails on the first malformed line.
    static Result<IniFile> Parse(std::string_view text);
    // Reads and parses a file; a failure to read is returned as the host's error.
    static Result<IniFile> Load(const std::string& path);

    // The value of a key with its %(name)s references resolved, or nothing when the
    // section or the key is missing.
    std::optional<std::string> Get(std::string_view section, std::string_view key) const;

    // The keys of a section in the order they first appeared, with their resolved values.
    std::vector<std::pair<std::string, std::string>> Entries(std::string_view section) const;

    bool HasSection(std::string_view section) const;

    // The names of every section, in byte order.
    std::vector<std::string> SectionNames() const;

private:
    struct Section {
        std::vector<std::string> order;                    // keys in file order
        std::map<std::string, std::string, std::less<>> values;  // raw values, last one wins
    };

    const Section* find(std::string_view section) const;
    std::string resolve(std::string_view section, std::string_view key, std::string value) const;

    std::map<std::string, Section, std::less<>> sections_;
};

}  // namespace tolvane::core
