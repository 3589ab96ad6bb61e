/*
 * Wraps the host calls for paths, small files, descriptors, signals and process exit, turning most
 * failures into a Result that names the call and the path. ReadSmallFile and WritePrivateFile hold
 * their file in a Descriptor, so an early return still closes it. WriteAll reports only true or
 * false and leaves the cause in errno, which the caller must read before another call changes it.
 */
#include "core/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

namespace tolvane::core {

Result<std::string> ExecutablePath() {
    std::vector<char> buffer(4096);
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return Fail(HostError("readlink", "/proc/self/exe", errno));
        // readlink cuts a long path without an error, so a completely filled buffer may hold only
        // part of it; the loop then retries with 8192 bytes, and so on.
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
    // Position 0 is the root's own slash, where the recursion stops.
    if (slash != std::string::npos && slash > 0) {
        auto parent = MakeDirectories(path.substr(0, slash), mode);
        if (!parent) return parent;
    }
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
        int err = errno;
        // This also accepts a trailing slash: for "a/b/" the recursion has already made "a/b". The
        // error was saved first because stat may overwrite errno.
        if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return Fail(HostError("mkdir", path, err));
    }
    return {};
}

void Descriptor::reset() {
    if (fd_ >= 0) (void)::close(std::exchange(fd_, -1));  // the descriptor is gone either way
}

std::string DirectoryOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return {};
    return slash == 0 ? "/" : path.substr(0, slash);
}

Result<std::string> ReadSmallFile(const std::string& path, size_t maxBytes, std::string_view what) {
    Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (!file) return Fail(HostError("open", path, errno));
    std::string text;
    std::array<char, 8192> buffer;
    for (;;) {
        ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail(HostError("read", path, errno));
        }
        if (n == 0) break;
        text.append(buffer.data(), static_cast<size_t>(n));
        // Checked after each chunk, so a file of exactly maxBytes passes and an oversized one is
        // given up early instead of being read to its end.
        if (text.size() > maxBytes) return Fail(fmt::format("read {}: file too large for {}", path, what));
    }
    return text;
}

Result<void> WritePrivateFile(const std::string& path, std::string_view text, unsigned mode) {
    std::string temporary = path + ".new";
    (void)::unlink(temporary.c_str());  // a leftover of an interrupted start; absence is fine
    {
        // O_EXCL insists on a new file, because an existing one would keep its old permission
        // bits.
        Descriptor file{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode))};
        if (!file) return Fail(HostError("open", temporary, errno));
        if (!WriteAll(file.get(), text)) return Fail(HostError("write", temporary, errno));
        // The data must reach the disk before the rename, or a crash could leave the final name on
        // an incomplete file.
        if (::fsync(file.get()) != 0) return Fail(HostError("fsync", temporary, errno));
        // release gives up ownership first, so the destructor does not close the same number
        // again.
        if (::close(file.release()) != 0) return Fail(HostError("close", temporary, errno));
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) return Fail(HostError("rename", path, errno));
    return {};
}

// On false, part of the data may already be written. Empty data succeeds without a write call.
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
    // _Exit need not flush stdio buffers, so pending output would otherwise be lost.
    std::fflush(stdout);
    std::_Exit(status);
}

}  // namespace tolvane::core
