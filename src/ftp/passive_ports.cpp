#include "ftp/passive_ports.h"

#include "ftp/protocol.h"

namespace tolvane::ftp {

namespace {
constexpr int64_t kLowestPassivePort = 1024;
constexpr int64_t kHighestPort = 65535;
}  // namespace

std::pair<int, int> parsePassivePorts(std::string_view text) {
    size_t used = 0;
    auto first = ScanInteger(text, &used);
    if (!first || used >= text.size() || text[used] != '-') return {0, 0};
    auto last = ScanInteger(text.substr(used + 1));
    if (!last) return {0, 0};
    if (*first < kLowestPassivePort || *last > kHighestPort || *last < *first) return {0, 0};
    return {static_cast<int>(*first), static_cast<int>(*last)};
}

}  // namespace tolvane::ftp
