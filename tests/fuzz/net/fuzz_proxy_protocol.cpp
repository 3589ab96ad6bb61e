// The PROXY protocol header parser: whatever the bytes, a complete header lies within them,
// within the limits, and is the same header when the bytes after it are cut off; one byte
// fewer only ever asks for more.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "net/proxy_protocol.h"

using namespace tolvane::net;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> bytes(data, size);
    auto result = ParseProxyHeader(bytes);

    if (const auto* bad = std::get_if<ProxyMalformed>(&result)) {
        if (bad->reason.empty()) std::abort();
        return 0;
    }
    if (std::holds_alternative<ProxyNeedMore>(result)) {
        // Waiting is bounded: past the limit every input is decided.
        if (size >= kProxyMaxHeaderBytes) std::abort();
        return 0;
    }

    const auto& header = std::get<ProxyHeader>(result);
    if (header.length == 0 || header.length > size || header.length > kProxyMaxHeaderBytes) std::abort();
    if (bytes[0] == 'P' && header.length > kProxyV1MaxBytes) std::abort();
    if (header.addresses &&
        header.addresses->source.address().is_v4() != header.addresses->destination.address().is_v4())
        std::abort();

    auto alone = ParseProxyHeader(bytes.first(header.length));
    const auto* same = std::get_if<ProxyHeader>(&alone);
    if (!same || same->length != header.length || same->addresses.has_value() != header.addresses.has_value() ||
        (header.addresses && (same->addresses->source != header.addresses->source ||
                              same->addresses->destination != header.addresses->destination)))
        std::abort();
    if (!std::holds_alternative<ProxyNeedMore>(ParseProxyHeader(bytes.first(header.length - 1)))) std::abort();
    return 0;
}
