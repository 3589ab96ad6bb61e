#include "core/platform.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace tolvane::core {

Result<std::string> ExecutablePath() {
    std::vector<char> buffer(4096);
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return Fail(HostError("readlink", "/proc/self/exe", errno));
        if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(n));
        buffer.resize(buffer.size() * 2);
    }
}

Result<void> MakeDirectories(const std::string& path, unsigned mode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return Fail(HostError("mkdir", path, ENOTDIR));
    }
    // Create the parents first, then this one; a racing creator is not an error.
    auto slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        auto parent = MakeDirectories(path.substr(0, slash), mode);
        if (!parent) return parent;
    }
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
        int err = errno;
        if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return Fail(HostError("mkdir", path, err));
    }
    return {};
}

bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

void IgnoreBrokenPipe() { std::signal(SIGPIPE, SIG_IGN); }

void ExitNow(int status) {
    std::fflush(stdout);
    std::_Exit(status);
}

}  // namespace tolvane::core
