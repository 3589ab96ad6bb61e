// Request targets and their query strings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "web/codec.h"

using namespace tolvane::web;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto target = ParseRequestTarget(text)) {
        if (target->rawPath.empty() || target->rawPath.front() != '/') std::abort();
        (void)QueryValue(target->rawQuery, "path");
        std::string logged = QuoteForLog(target->rawPath + "?" + target->rawQuery);
        for (char c : logged)
            if (static_cast<unsigned char>(c) < 0x20) std::abort();
    }
    (void)QueryValue(text, "path");
    if (auto decoded = PercentDecode(text, true)) {
        auto again = PercentDecode(PercentEncode(*decoded), false);
        if (!again || *again != *decoded) std::abort();
    }
    return 0;
}
