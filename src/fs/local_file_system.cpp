#include "fs/local_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "core/platform.h"
#include "fs/virtual_path.h"

namespace tolvane::fs {

using core::ErrorKind;
using core::Fail;
using core::HostError;

namespace {

constexpr unsigned kDirMode = 0755;
constexpr unsigned kCreateMode = 0666;
constexpr unsigned kAppendMode = 0644;

std::string parentOf(const std::string& hostPath) {
    auto slash = hostPath.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : hostPath.substr(0, slash);
}

std::string baseOf(const std::string& hostPath) {
    if (hostPath == "/") return "/";
    auto slash = hostPath.find_last_of('/');
    return slash == std::string::npos ? hostPath : hostPath.substr(slash + 1);
}

Result<std::string> currentDirectory() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return Fail(HostError("getwd", "", ec.value()));
    return cwd.string();
}

Result<std::string> absoluteHostPath(std::string_view path) {
    if (!path.empty() && path.front() == '/') return CleanHostPath(path);
    auto cwd = currentDirectory();
    if (!cwd) return cwd;
    return CleanHostPath(*cwd + "/" + std::string(path));
}

}  // namespace

Result<std::unique_ptr<LocalFileSystem>> LocalFileSystem::NewLocalFileSystem(std::string_view rootDir) {
    auto root = absoluteHostPath(rootDir);
    if (!root) return std::unexpected(root.error());
    if (auto made = core::MakeDirectories(*root, kDirMode); !made) return std::unexpected(made.error());
    return std::unique_ptr<LocalFileSystem>(new LocalFileSystem(*root));
}

Result<std::string> LocalFileSystem::fullPath(std::string_view path) const {
    // A NUL byte would cut the host path short at the system call, so "\0" would name the
    // root itself and "a\0b" the entry "a": such a path names nothing.
    if (path.find('\0') != std::string_view::npos) return Fail(ErrorKind::invalid_argument, "invalid argument");
    // Backslashes separate like slashes, as they do for every protocol's own cleaning.
    std::string slashed(path);
    std::ranges::replace(slashed, '\\', '/');
    std::string joined = CleanHostPath(root_ + "/" + CleanHostPath(slashed));

    // SECURITY: only the root itself and paths strictly beneath it are served; the test is on
    // the relative path's text, so anything that starts with ".." is refused.
    std::string_view relative;
    if (joined == root_) relative = ".";
    else if (root_ == "/") relative = std::string_view(joined).substr(1);
    else if (joined.starts_with(root_) && joined.size() > root_.size() && joined[root_.size()] == '/')
        relative = std::string_view(joined).substr(root_.size() + 1);
    else return Fail(core::PermissionDenied());
    if (relative.starts_with("..")) return Fail(core::PermissionDenied());
    return joined;
}

Result<std::string> LocalFileSystem::Abs(std::string_view hostPath) const { return absoluteHostPath(hostPath); }

bool LocalFileSystem::IsAbs(std::string_view hostPath) const { return !hostPath.empty() && hostPath.front() == '/'; }

std::string LocalFileSystem::Join(const std::vector<std::string>& elements) const {
    std::string joined;
    for (const auto& e : elements) {
        if (e.empty()) continue;
        if (!joined.empty()) joined += '/';
        joined += e;
    }
    return joined.empty() ? joined : CleanHostPath(joined);
}

Result<File> LocalFileSystem::openFile(std::string_view path, int flags, unsigned mode, bool makeParents) const {
    auto full = fullPath(path);
    if (!full) return std::unexpected(full.error());
    if (makeParents) {
        if (auto made = core::MakeDirectories(parentOf(*full), kDirMode); !made) return std::unexpected(made.error());
    }
    int fd = ::open(full->c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return Fail(HostError("open", *full, errno));
    return File(fd, *full, (flags & O_APPEND) != 0);
}

Result<File> LocalFileSystem::Append(std::string_view path) const {
    return openFile(path, O_WRONLY | O_CREAT | O_APPEND, kAppendMode, true);
}

Result<File> LocalFileSystem::Create(std::string_view path) const {
    return openFile(path, O_RDWR | O_CREAT | O_TRUNC, kCreateMode, true);
}

Result<File> LocalFileSystem::Open(std::string_view path) const { return openFile(path, O_RDONLY, 0, false); }

Result<File> LocalFileSystem::OpenWrite(std::string_view path, WriteOpenFlags flags) const {
    int mode = O_RDWR;
    if (flags.create) mode |= O_CREAT;
    if (flags.create && flags.exclusive) mode |= O_EXCL;
    return openFile(path, mode, kCreateMode, flags.create);
}

Result<bool> LocalFileSystem::Exists(std::string_view path) const {
    auto full = fullPath(path);
    if (!full) return std::unexpected(full.error());
    struct stat st {};
    if (::stat(full->c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return Fail(HostError("stat", *full, errno));
}

Result<std::vector<FileInfo>> LocalFileSystem::ListDir(std::string_view path) const {
    auto full = fullPath(path);
    if (!full) return std::unexpected(full.error());

    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(full->c_str()), ::closedir);
    if (!dir) return Fail(HostError("open", *full, errno));
    std::vector<std::string> names;
    errno = 0;
    while (dirent* entry = ::readdir(dir.get())) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    if (errno != 0) return Fail(HostError("readdirent", *full, errno));
    std::ranges::sort(names);

    std::vector<FileInfo> infos;
    infos.reserve(names.size());
    for (auto& name : names) {
        struct stat st {};
        if (::fstatat(::dirfd(dir.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        infos.push_back(InfoFromStat(std::move(name), st));
    }
    return infos;
}

Result<void> LocalFileSystem::Mkdir(std::string_view path) const {
    auto full = fullPath(path);
    if (!full) return std::unexpected(full.error());
    return core::MakeDirectories(*full, kDirMode);
}

Result<void> LocalFileSystem::Remove(std::string_view path) const {
    auto full = fullPath(path);
    if (!full) return std::unexpected(full.error());
    if (::unlink(full->c_str()) == 0) return {};
    int unlinkErr = errno;
    if (::rmdir(full->c_str()) == 0) return {};
    int rmdirErr = errno;
    // The rmdir error tells more unless the entry was not a directory at all.
    return Fail(HostError("remove", *full, rmdirErr == ENOTDIR ? unlinkErr : rmdirErr));
}

Result<void> LocalFileSystem::Rmdir(std::string_view path) const {
    auto full = fullPath(path);
    if (!full) return std::unexpected(full.error());
    if (::rmdir(full->c_str()) != 0) return Fail(HostError("rmdir", *full, errno));
    return {};
}

Result<void> LocalFileSystem::RemoveDir(std::string_view path) const {
    auto full = fullPath(path);
    if (!full) return std::unexpected(full.error());
    std::error_code ec;
    std::filesystem::remove_all(*full, ec);  // does not follow symbolic links
    if (ec && ec.value() != ENOENT) return Fail(HostError("unlinkat", *full, ec.value()));
    return {};
}

Result<void> LocalFileSystem::Rename(std::string_view oldPath, std::string_view newPath) const {
    auto from = fullPath(oldPath);
    if (!from) return std::unexpected(from.error());
    auto to = fullPath(newPath);
    if (!to) return std::unexpected(to.error());
    if (::rename(from->c_str(), to->c_str()) != 0) {
        int err = errno;
        return Fail(core::Error{core::KindOfErrno(err), fmt::format("rename {} {}: {}", *from, *to, core::ErrnoText(err))});
    }
    return {};
}

Result<FileInfo> LocalFileSystem::Stat(std::string_view path) const {
    auto full = fullPath(path);
    if (!full) return std::unexpected(full.error());
    struct stat st {};
    if (::stat(full->c_str(), &st) != 0) return Fail(HostError("stat", *full, errno));
    return InfoFromStat(baseOf(*full), st);
}

Result<void> LocalFileSystem::SetTimes(std::string_view path, const FileTimes& times) const {
    auto full = fullPath(path);
    if (!full) return std::unexpected(full.error());
    struct timespec ts[2];
    TimespecsFor(times, ts);
    if (::utimensat(AT_FDCWD, full->c_str(), ts, 0) != 0) return Fail(HostError("utimes", *full, errno));
    return {};
}

Result<void> LocalFileSystem::Chmod(std::string_view path, uint32_t mode) const {
    auto full = fullPath(path);
    if (!full) return std::unexpected(full.error());
    // SECURITY: setuid, setgid and sticky are never set for a client.
    if (::chmod(full->c_str(), static_cast<mode_t>(mode & kPermissionBits)) != 0) return Fail(HostError("chmod", *full, errno));
    return {};
}

Result<void> LocalFileSystem::Truncate(std::string_view path, int64_t size) const {
    auto full = fullPath(path);
    if (!full) return std::unexpected(full.error());
    if (size < 0) return Fail(ErrorKind::invalid_argument, "truncate " + *full + ": negative size");
    if (::truncate(full->c_str(), size) != 0) return Fail(HostError("truncate", *full, errno));
    return {};
}

Result<FileSystemStats> LocalFileSystem::StatFS(std::string_view path) const {
    auto full = fullPath(path);
    if (!full) return std::unexpected(full.error());
    struct statvfs sv {};
    if (::statvfs(full->c_str(), &sv) != 0) return Fail(HostError("statvfs", *full, errno));
    return StatsFromStatvfs(sv);
}

Result<void> LocalFileSystem::Link(std::string_view oldPath, std::string_view newPath) const {
    auto from = fullPath(oldPath);
    if (!from) return std::unexpected(from.error());
    auto to = fullPath(newPath);
    if (!to) return std::unexpected(to.error());
    if (::linkat(AT_FDCWD, from->c_str(), AT_FDCWD, to->c_str(), 0) != 0) {
        int err = errno;
        return Fail(core::Error{core::KindOfErrno(err), fmt::format("link {} {}: {}", *from, *to, core::ErrnoText(err))});
    }
    return {};
}

}  // namespace tolvane::fs
