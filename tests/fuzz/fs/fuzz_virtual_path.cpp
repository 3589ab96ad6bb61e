// Checks the invariants of virtual-path cleaning and of resolution beneath the root on
// arbitrary paths, over a root that holds links leading out of it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "fs/local_file_system.h"
#include "fs/virtual_path.h"

using namespace tolvane::fs;

namespace {

constexpr const char* kBase = "/tmp/tolvane-fuzz-root";

struct Fixture {
    std::unique_ptr<LocalFileSystem> fs;
    ino_t secretInode = 0;
    dev_t secretDevice = 0;
};

// The root holds a file and a directory, plus links that lead to a secret beside the root.
const Fixture& fixture() {
    static Fixture f = [] {
        namespace stdfs = std::filesystem;
        std::error_code ec;
        stdfs::create_directories(std::string(kBase) + "/data/dir", ec);
        std::ofstream(std::string(kBase) + "/secret") << "secret";
        std::ofstream(std::string(kBase) + "/data/dir/file") << "file";
        stdfs::create_symlink("../secret", std::string(kBase) + "/data/out", ec);
        stdfs::create_symlink("../../secret", std::string(kBase) + "/data/dir/up", ec);
        stdfs::create_symlink(std::string(kBase), std::string(kBase) + "/data/abs", ec);
        stdfs::create_symlink("dir", std::string(kBase) + "/data/in", ec);
        Fixture made;
        struct stat st {};
        if (::stat((std::string(kBase) + "/secret").c_str(), &st) != 0) std::abort();
        made.secretInode = st.st_ino;
        made.secretDevice = st.st_dev;
        auto opened = LocalFileSystem::NewLocalFileSystem(std::string(kBase) + "/data");
        if (!opened) std::abort();
        made.fs = std::move(*opened);
        return made;
    }();
    return f;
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

    // A relative path never climbs, and a canonical path is always accepted.
    auto relative = LocalFileSystem::RelativePath(path);
    if (relative) check(*relative != ".." && !relative->starts_with("../") && !relative->starts_with('/'));
    if (clean.find('\0') == std::string::npos) check(LocalFileSystem::RelativePath(clean).has_value());

    // Whatever the path names, resolution never reaches the secret beside the root, and an
    // error text never shows the host's path (unless the client's own path spelled it).
    const auto& f = fixture();
    for (std::string_view candidate : {path, std::string_view(clean)}) {
        const bool spelled = CleanVirtualPath(candidate).find(kBase) != std::string::npos ||
                             candidate.find(kBase) != std::string_view::npos;
        auto opened = f.fs->Open(candidate);
        if (opened) {
            struct stat st {};
            check(::fstat(opened->fd(), &st) == 0);
            check(!(st.st_ino == f.secretInode && st.st_dev == f.secretDevice));
        } else {
            check(spelled || opened.error().message.find(kBase) == std::string::npos);
        }
        auto info = f.fs->Stat(candidate);
        if (!info) check(spelled || info.error().message.find(kBase) == std::string::npos);
    }
    return 0;
}
