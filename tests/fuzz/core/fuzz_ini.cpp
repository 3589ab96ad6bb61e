// Feeds arbitrary bytes to the INI reader and the configuration built from it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/config.h"
#include "core/ini.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto file = tolvane::core::IniFile::Parse(text);
    if (!file) return 0;
    auto cfg = tolvane::core::parseConfig(*file);
    (void)cfg.Validate();
    for (const char* section : {"DEFAULT", "server", "users", "x"}) (void)file->Entries(section);
    (void)tolvane::core::ParseInteger(text.substr(0, 64));
    return 0;
}
