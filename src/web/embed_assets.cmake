# Turns every page under assets/ into a byte array compiled into the binary.
# Run as: cmake -DOUTPUT=<file.cpp> -DASSETS="a.html;b.html" -P embed_assets.cmake
set(body "")
set(table "")
set(index 0)
foreach(asset IN LISTS ASSETS)
  get_filename_component(name "${asset}" NAME)
  file(READ "${asset}" hex HEX)
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  string(APPEND body "constexpr unsigned char kAsset${index}[] = {\n${bytes}0x00};\n")
  string(APPEND table "    {\"${name}\", std::string_view(reinterpret_cast<const char*>(kAsset${index}), ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
set(content "// Generated from src/web/assets at build time; do not edit.
#include \"web/assets.h\"

namespace tolvane::web {
namespace {
${body}
struct Entry {
    std::string_view name;
    std::string_view bytes;
};
const Entry kEntries[] = {
${table}    {\"\", std::string_view()},
};
}  // namespace

std::optional<std::string_view> FindAsset(std::string_view name) {
    for (const auto& entry : kEntries)
        if (!entry.name.empty() && entry.name == name) return entry.bytes;
    return std::nullopt;
}

}  // namespace tolvane::web
")
# Only touch the output when it changes, so an unchanged page causes no rebuild.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${content}")
