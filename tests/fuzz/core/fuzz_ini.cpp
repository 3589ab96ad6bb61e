// Feeds arbitrary bytes to the INI reader, the configuration built from it and the readers
// of single values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/config.h"
#include "core/ini.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto file = tolvane::core::IniFile::Parse(text);
    if (!file) return 0;
    (void)tolvane::core::ParseConfig(*file);
    for (const char* section : {"DEFAULT", "server", "users", "x"}) (void)file->Entries(section);
    (void)tolvane::core::ParseInteger(text.substr(0, 64));
    if (auto range = tolvane::core::ParsePassivePorts(text.substr(0, 64)))
        if (range->First < 1024 || range->Last < range->First) std::abort();
    return 0;
}
