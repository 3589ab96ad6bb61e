// Checks the invariants of virtual-path cleaning and root containment on arbitrary paths.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "fs/local_file_system.h"
#include "fs/virtual_path.h"

using namespace tolvane::fs;

namespace {
const LocalFileSystem& rootedAt() {
    static std::unique_ptr<LocalFileSystem> fs = [] {
        auto made = LocalFileSystem::NewLocalFileSystem("/tmp/tolvane-fuzz-root/data");
        if (!made) std::abort();
        return std::move(*made);
    }();
    return *fs;
}
void check(bool ok) {
    if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view path(reinterpret_cast<const char*>(data), size);

    std::string clean = CleanVirtualPath(path);
    check(clean.starts_with('/'));
    check(clean == "/" || !clean.ends_with('/'));
    check(clean.find("//") == std::string::npos);
    check(clean.find('\\') == std::string::npos);
    check(clean.find("/../") == std::string::npos && !clean.ends_with("/..") && clean.find("/./") == std::string::npos);
    check(CleanVirtualPath(clean) == clean);
    check(ResolveVirtualPath("/a/b", path).starts_with('/'));

    const auto& fs = rootedAt();
    const std::string& root = fs.GetRoot();
    auto full = fs.fullPath(path);
    if (full) check(*full == root || full->starts_with(root + "/"));
    // A canonical path never leaves the root, whatever it names.
    auto canonical = fs.fullPath(clean);
    if (canonical) check(*canonical == root || canonical->starts_with(root + "/"));
    return 0;
}
