// The PORT and EPRT argument parsers, the listing options and the other numeric arguments
// read from clients.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ftp/protocol.h"

using namespace tolvane::ftp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto parsed = ParsePortArgument(input);
    // A refused argument carries no value and passes; only accepted ones are held to the ranges.
    if (parsed.value) {
        const auto& v = *parsed.value;
        for (auto h : v.h)
            if (h < 0 || h > 255) std::abort();
        // Bytes 4 and 1 give 4 * 256 + 1 = 1025. The port needs its own check because 0 and 0 are
        // both valid bytes yet make port 0, which the parser must refuse.
        int64_t port = v.p1 * 256 + v.p2;
        if (v.p1 < 0 || v.p1 > 255 || v.p2 < 0 || v.p2 > 255 || port < 1 || port > 65535) std::abort();
    }
    auto eprt = ParseEprtArgument(input);
    if (eprt.value && (eprt.value->port < 1 || eprt.value->port > 65535 || eprt.value->address.empty() ||
                       (eprt.value->protocol != 1 && eprt.value->protocol != 2)))
        std::abort();
    (void)StripListOptions(input);
    (void)ScanInteger(input);
    return 0;
}
