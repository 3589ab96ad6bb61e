#include "fs/local_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "core/platform.h"
#include "core/text.h"
#include "fs/virtual_path.h"

namespace tolvane::fs {

using core::ErrorKind;
using core::Fail;
using core::HostError;

namespace {

constexpr unsigned kDirMode = 0755;
constexpr unsigned kCreateMode = 0666;
constexpr unsigned kAppendMode = 0644;
// The kernel asks for a new attempt when a rename raced with a resolution beneath the root.
constexpr int kResolveAttempts = 16;
// Directory levels a recursive removal descends before it gives up.
constexpr int kMaxRemoveDepth = 1024;
// Hidden names an upload tries where the host has no unnamed files.
constexpr int kHiddenNameAttempts = 8;

std::string parentOf(const std::string& relative) {
    auto slash = relative.find_last_of('/');
    return slash == std::string::npos ? "." : relative.substr(0, slash);
}

// SECURITY: the published root itself is never removed or renamed, whatever a client asks;
// every protocol gets this one refusal from here.
std::unexpected<core::Error> rootRefused() { return Fail(core::PermissionDenied()); }

// The client's name for a relative path.
std::string virtualOf(const std::string& relative) { return relative == "." ? "/" : "/" + relative; }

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

// The name under which the kernel reopens exactly the inode a path descriptor holds; calls
// that take no path descriptor (chmod, utimensat) reach that inode and nothing else by it.
std::string descriptorPath(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

std::string hiddenUploadName() {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    return fmt::format(".tolvane-upload-{:016x}", random());
}

// Removes the directory `name` in `parent` and everything beneath it, never following a
// link: each level is opened from its parent's descriptor with O_NOFOLLOW. Returns 0 or errno.
int removeTree(int parent, const std::string& name, int depth) {
    if (depth > kMaxRemoveDepth) return ELOOP;
    int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? 0 : errno;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), ::closedir);
    if (!dir) {
        int err = errno;
        ::close(fd);
        return err;
    }
    std::vector<std::string> names;
    errno = 0;
    while (dirent* e = ::readdir(dir.get())) {
        std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    if (errno != 0) return errno;
    for (const auto& child : names) {
        struct stat st {};
        if (::fstatat(::dirfd(dir.get()), child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return errno;
        }
        if (S_ISDIR(st.st_mode)) {
            if (int err = removeTree(::dirfd(dir.get()), child, depth + 1); err != 0) return err;
        } else if (::unlinkat(::dirfd(dir.get()), child.c_str(), 0) != 0 && errno != ENOENT) {
            return errno;
        }
    }
    dir.reset();
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
    return 0;
}

// Entries read at a time while a whole directory is listed.
constexpr size_t kListDirPage = 4096;

using DirStream = std::unique_ptr<DIR, int (*)(DIR*)>;

// A directory stream that owns the directory's descriptor.
Result<DirStream> dirStream(Result<Descriptor> fd, const std::string& where) {
    if (!fd) return std::unexpected(fd.error());
    DirStream dir(::fdopendir(fd->get()), ::closedir);
    if (!dir) return Fail(HostError("open", where, errno));
    (void)fd->release();  // owned by the stream now
    return dir;
}

}  // namespace

struct LocalFileSystem::Entry {
    Descriptor dir;        // the directory that holds the entry (a path descriptor)
    std::string name;      // the entry's name in it; empty for the root itself
    std::string relative;  // the whole path relative to the root
};

Result<std::unique_ptr<LocalFileSystem>> LocalFileSystem::NewLocalFileSystem(std::string_view rootDir) {
    auto root = absoluteHostPath(rootDir);
    if (!root) return std::unexpected(root.error());
    if (auto made = core::MakeDirectories(*root, kDirMode); !made) return std::unexpected(made.error());
    int fd = ::open(root->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Fail(HostError("open", *root, errno));
    return std::unique_ptr<LocalFileSystem>(new LocalFileSystem(*root, Descriptor(fd)));
}

Result<std::unique_ptr<LocalFileSystem>> LocalFileSystem::Beneath(std::string_view path) const {
    auto relative = RelativePath(path);
    if (!relative) return std::unexpected(relative.error());
    auto dir = resolve(*relative, O_PATH | O_DIRECTORY, "open");
    if (!dir) return std::unexpected(dir.error());
    std::string root = *relative == "." ? root_ : CleanHostPath(root_ + "/" + *relative);
    return std::unique_ptr<LocalFileSystem>(new LocalFileSystem(std::move(root), std::move(*dir)));
}

Result<std::string> LocalFileSystem::RelativePath(std::string_view path) {
    // A NUL byte would cut the path short at the system call, so "\0" would name the root
    // itself and "a\0b" the entry "a": such a path names nothing.
    if (path.find('\0') != std::string_view::npos) return Fail(ErrorKind::invalid_argument, "invalid argument");
    // Backslashes separate like slashes, as they do for every protocol's own cleaning.
    std::string slashed(path);
    std::ranges::replace(slashed, '\\', '/');
    std::string relative = CleanHostPath(slashed);
    if (relative.starts_with('/')) relative.erase(0, 1);
    if (relative.empty()) relative = ".";
    // SECURITY: a path that climbs above the root is refused before the host is touched; the
    // kernel refuses the rest (links that lead out) at every resolution beneath the root.
    if (relative == ".." || relative.starts_with("../")) return Fail(core::PermissionDenied());
    return relative;
}

Result<Descriptor> LocalFileSystem::resolve(const std::string& relative, int flags, std::string_view op,
                                            const std::string& shown, unsigned mode) const {
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) how.mode = mode;
    // SECURITY: the kernel resolves beneath the root descriptor and refuses (EXDEV) any step
    // that would leave it, ".." and symbolic links included; /proc's magic links are refused too.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    int err = EAGAIN;
    for (int attempt = 0; attempt < kResolveAttempts && (err == EAGAIN || err == EINTR); ++attempt) {
        long fd = ::syscall(SYS_openat2, rootFd_.get(), relative.c_str(), &how, sizeof how);
        if (fd >= 0) return Descriptor(static_cast<int>(fd));
        err = errno;
    }
    if (err == EXDEV) return Fail(core::PermissionDenied());
    return Fail(HostError(op, shown.empty() ? virtualOf(relative) : shown, err));
}

Result<LocalFileSystem::Entry> LocalFileSystem::entry(std::string_view path, std::string_view op) const {
    auto relative = RelativePath(path);
    if (!relative) return std::unexpected(relative.error());
    Entry e;
    e.relative = *relative;
    if (e.relative == ".") return e;
    auto dir = resolve(parentOf(e.relative), O_PATH | O_DIRECTORY, op, virtualOf(e.relative));
    if (!dir) return std::unexpected(dir.error());
    e.dir = std::move(*dir);
    e.name = core::BaseName(e.relative);
    // SECURITY: the entry itself may be a link that leads out of the root; acting on the
    // link would be harmless, but such links are refused by every operation alike.
    if (auto target = resolve(e.relative, O_PATH, op); !target && target.error().kind == ErrorKind::permission_denied)
        return std::unexpected(target.error());
    return e;
}

Result<Descriptor> LocalFileSystem::makeDirectories(const std::string& relative) const {
    auto current = resolve(".", O_PATH | O_DIRECTORY, "mkdir");
    if (!current || relative == ".") return current;
    std::string prefix;
    size_t start = 0;
    while (start <= relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        std::string element = relative.substr(start, end - start);
        start = end + 1;
        prefix += prefix.empty() ? element : "/" + element;
        auto next = resolve(prefix, O_PATH | O_DIRECTORY, "mkdir");
        if (!next && next.error().kind == ErrorKind::not_found) {
            if (::mkdirat(current->get(), element.c_str(), kDirMode) != 0 && errno != EEXIST)
                return Fail(HostError("mkdir", virtualOf(prefix), errno));
            next = resolve(prefix, O_PATH | O_DIRECTORY, "mkdir");
        }
        if (!next) return next;
        current = std::move(next);
    }
    return current;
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
    auto relative = RelativePath(path);
    if (!relative) return std::unexpected(relative.error());
    if (makeParents && *relative != ".") {
        if (auto made = makeDirectories(parentOf(*relative)); !made) return std::unexpected(made.error());
    }
    // Opening never waits: a named pipe without a writer, or a device, would hold the
    // thread. Whatever is not a regular file is refused once opened.
    auto fd = resolve(*relative, flags | O_NONBLOCK | O_NOCTTY, "open", {}, mode);
    if (!fd) return std::unexpected(fd.error());
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return Fail(HostError("open", virtualOf(*relative), errno));
    if (S_ISDIR(st.st_mode)) return Fail(HostError("open", virtualOf(*relative), EISDIR));
    if (!S_ISREG(st.st_mode))
        return Fail(ErrorKind::invalid_argument, fmt::format("open {}: not a regular file", virtualOf(*relative)));
    // Reads of a regular file never heed O_NONBLOCK, so a descriptor opened for reading keeps
    // it and spares every download a system call; one that writes gets its usual flags back.
    const bool readOnly = (flags & O_ACCMODE) == O_RDONLY && (flags & O_APPEND) == 0;
    if (!readOnly && ::fcntl(fd->get(), F_SETFL, flags & O_APPEND) != 0)
        return Fail(HostError("open", virtualOf(*relative), errno));
    return File(fd->release(), virtualOf(*relative), (flags & O_APPEND) != 0, static_cast<int64_t>(st.st_size));
}

Result<File> LocalFileSystem::Append(std::string_view path) const {
    return openFile(path, O_WRONLY | O_CREAT | O_APPEND, kAppendMode, true);
}

Result<File> LocalFileSystem::Create(std::string_view path) const {
    return openFile(path, O_RDWR | O_CREAT | O_TRUNC, kCreateMode, true);
}

Result<File> LocalFileSystem::CreateUnpublished(std::string_view path) const {
    auto relative = RelativePath(path);
    if (!relative) return std::unexpected(relative.error());
    const std::string where = virtualOf(*relative);
    if (*relative == ".") return Fail(HostError("create", where, EISDIR));
    auto dir = makeDirectories(parentOf(*relative));
    if (!dir) return std::unexpected(dir.error());
    const std::string name(core::BaseName(*relative));
    // What the upload will replace must be a regular file (or nothing): never a directory, a
    // named pipe or a device, nor a link that leads out of the root.
    struct stat st {};
    if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        auto target = resolve(*relative, O_PATH, "create");
        if (!target && target.error().kind != ErrorKind::not_found) return std::unexpected(target.error());
        if (target && ::fstat(target->get(), &st) != 0) return Fail(HostError("create", where, errno));
        if (target && S_ISDIR(st.st_mode)) return Fail(HostError("create", where, EISDIR));
        if (target && !S_ISREG(st.st_mode))
            return Fail(ErrorKind::invalid_argument, fmt::format("create {}: not a regular file", where));
    }
    int fd = ::openat(dir->get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, kCreateMode);
    if (fd >= 0) return File(fd, where, PendingName{std::move(*dir), name, {}});
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return Fail(HostError("create", where, errno));
    // A host without unnamed files: a hidden name that Publish renames and Close removes.
    int err = EEXIST;
    for (int attempt = 0; attempt < kHiddenNameAttempts && err == EEXIST; ++attempt) {
        std::string hidden = hiddenUploadName();
        fd = ::openat(dir->get(), hidden.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kCreateMode);
        if (fd >= 0) return File(fd, where, PendingName{std::move(*dir), name, std::move(hidden)});
        err = errno;
    }
    return Fail(HostError("create", where, err));
}

Result<File> LocalFileSystem::Open(std::string_view path) const { return openFile(path, O_RDONLY, 0, false); }

Result<File> LocalFileSystem::OpenWrite(std::string_view path, WriteOpenFlags flags) const {
    int mode = O_RDWR;
    if (flags.create) mode |= O_CREAT;
    if (flags.create && flags.exclusive) mode |= O_EXCL;
    return openFile(path, mode, kCreateMode, flags.create);
}

Result<bool> LocalFileSystem::Exists(std::string_view path) const {
    auto relative = RelativePath(path);
    if (!relative) return std::unexpected(relative.error());
    auto fd = resolve(*relative, O_PATH, "stat");
    if (fd) return true;
    if (fd.error().kind == ErrorKind::not_found) return false;
    return std::unexpected(fd.error());
}

Result<std::vector<FileInfo>> LocalFileSystem::ListDir(std::string_view path) const {
    auto dir = OpenDir(path);
    if (!dir) return std::unexpected(dir.error());
    std::vector<FileInfo> entries;
    for (;;) {
        auto page = dir->Next(kListDirPage);
        if (!page) return std::unexpected(page.error());
        const bool end = page->size() < kListDirPage;
        std::ranges::move(*page, std::back_inserter(entries));
        if (end) break;
    }
    std::ranges::sort(entries, {}, &FileInfo::Name);
    return entries;
}

Result<Directory> LocalFileSystem::OpenDir(std::string_view path) const {
    auto relative = RelativePath(path);
    if (!relative) return std::unexpected(relative.error());
    auto dir = dirStream(resolve(*relative, O_RDONLY | O_DIRECTORY, "open"), virtualOf(*relative));
    if (!dir) return std::unexpected(dir.error());
    return Directory(dir->release(), virtualOf(*relative));
}

Result<void> LocalFileSystem::Mkdir(std::string_view path) const {
    auto relative = RelativePath(path);
    if (!relative) return std::unexpected(relative.error());
    auto made = makeDirectories(*relative);
    if (!made) return std::unexpected(made.error());
    return {};
}

Result<void> LocalFileSystem::MkdirExclusive(std::string_view path) const {
    auto relative = RelativePath(path);
    if (!relative) return std::unexpected(relative.error());
    if (*relative == ".") return Fail(HostError("mkdir", "/", EEXIST));
    auto parent = makeDirectories(parentOf(*relative));
    if (!parent) return std::unexpected(parent.error());
    if (::mkdirat(parent->get(), std::string(core::BaseName(*relative)).c_str(), kDirMode) != 0)
        return Fail(HostError("mkdir", virtualOf(*relative), errno));
    return {};
}

Result<void> LocalFileSystem::Remove(std::string_view path) const {
    auto e = entry(path, "remove");
    if (!e) return std::unexpected(e.error());
    if (e->name.empty()) return rootRefused();
    if (::unlinkat(e->dir.get(), e->name.c_str(), 0) == 0) return {};
    int unlinkErr = errno;
    if (::unlinkat(e->dir.get(), e->name.c_str(), AT_REMOVEDIR) == 0) return {};
    int rmdirErr = errno;
    // The rmdir error tells more unless the entry was not a directory at all.
    return Fail(HostError("remove", virtualOf(e->relative), rmdirErr == ENOTDIR ? unlinkErr : rmdirErr));
}

Result<void> LocalFileSystem::Rmdir(std::string_view path) const {
    auto e = entry(path, "rmdir");
    if (!e) return std::unexpected(e.error());
    if (e->name.empty()) return rootRefused();
    if (::unlinkat(e->dir.get(), e->name.c_str(), AT_REMOVEDIR) != 0) return Fail(HostError("rmdir", virtualOf(e->relative), errno));
    return {};
}

Result<void> LocalFileSystem::RemoveDir(std::string_view path) const {
    auto e = entry(path, "unlinkat");
    if (!e) {
        if (e.error().kind == ErrorKind::not_found) return {};
        return std::unexpected(e.error());
    }
    if (e->name.empty()) return rootRefused();
    struct stat st {};
    if (::fstatat(e->dir.get(), e->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? Result<void>() : Fail(HostError("unlinkat", virtualOf(e->relative), errno));
    int err = 0;
    if (!S_ISDIR(st.st_mode)) err = ::unlinkat(e->dir.get(), e->name.c_str(), 0) == 0 || errno == ENOENT ? 0 : errno;
    else err = removeTree(e->dir.get(), e->name, 0);
    if (err != 0) return Fail(HostError("unlinkat", virtualOf(e->relative), err));
    return {};
}

Result<void> LocalFileSystem::rename(std::string_view oldPath, std::string_view newPath, bool replace) const {
    auto from = entry(oldPath, "rename");
    if (!from) return std::unexpected(from.error());
    auto to = entry(newPath, "rename");
    if (!to) return std::unexpected(to.error());
    if (from->name.empty() || to->name.empty()) return rootRefused();
    int done = -1;
    if (replace) done = ::renameat(from->dir.get(), from->name.c_str(), to->dir.get(), to->name.c_str());
    else {
        done = ::renameat2(from->dir.get(), from->name.c_str(), to->dir.get(), to->name.c_str(), RENAME_NOREPLACE);
        if (done != 0 && errno == EINVAL) {
            // A host without the flag: a hard link fails just the same on an existing name.
            done = ::linkat(from->dir.get(), from->name.c_str(), to->dir.get(), to->name.c_str(), 0);
            if (done == 0) (void)::unlinkat(from->dir.get(), from->name.c_str(), 0);  // the old name only; the file is safe
        }
    }
    if (done != 0) {
        int err = errno;
        return Fail(core::Error{core::KindOfErrno(err), fmt::format("rename {} {}: {}", virtualOf(from->relative),
                                                                    virtualOf(to->relative), core::ErrnoText(err))});
    }
    return {};
}

Result<void> LocalFileSystem::Rename(std::string_view oldPath, std::string_view newPath) const {
    return rename(oldPath, newPath, true);
}

Result<void> LocalFileSystem::RenameNoReplace(std::string_view oldPath, std::string_view newPath) const {
    return rename(oldPath, newPath, false);
}

Result<FileInfo> LocalFileSystem::Stat(std::string_view path) const {
    auto relative = RelativePath(path);
    if (!relative) return std::unexpected(relative.error());
    auto fd = resolve(*relative, O_PATH, "stat");
    if (!fd) return std::unexpected(fd.error());
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return Fail(HostError("stat", virtualOf(*relative), errno));
    return InfoFromStat(std::string(core::BaseName(*relative == "." ? root_ : *relative)), st);
}

Result<void> LocalFileSystem::SetTimes(std::string_view path, const FileTimes& times) const {
    auto relative = RelativePath(path);
    if (!relative) return std::unexpected(relative.error());
    auto fd = resolve(*relative, O_PATH, "utimes");
    if (!fd) return std::unexpected(fd.error());
    struct timespec ts[2];
    TimespecsFor(times, ts);
    if (::utimensat(AT_FDCWD, descriptorPath(fd->get()).c_str(), ts, 0) != 0)
        return Fail(HostError("utimes", virtualOf(*relative), errno));
    return {};
}

Result<void> LocalFileSystem::Chmod(std::string_view path, uint32_t mode) const {
    auto relative = RelativePath(path);
    if (!relative) return std::unexpected(relative.error());
    auto fd = resolve(*relative, O_PATH, "chmod");
    if (!fd) return std::unexpected(fd.error());
    // SECURITY: setuid, setgid and sticky are never set for a client.
    if (::chmod(descriptorPath(fd->get()).c_str(), static_cast<mode_t>(mode & kPermissionBits)) != 0)
        return Fail(HostError("chmod", virtualOf(*relative), errno));
    return {};
}

Result<void> LocalFileSystem::Truncate(std::string_view path, int64_t size) const {
    auto relative = RelativePath(path);
    if (!relative) return std::unexpected(relative.error());
    if (size < 0) return Fail(ErrorKind::invalid_argument, "truncate " + virtualOf(*relative) + ": negative size");
    auto file = openFile(path, O_WRONLY, 0, false);
    if (!file) return std::unexpected(file.error());
    if (auto cut = file->Truncate(size); !cut) return cut;
    return file->Close();
}

Result<FileSystemStats> LocalFileSystem::StatFS(std::string_view path) const {
    auto relative = RelativePath(path);
    if (!relative) return std::unexpected(relative.error());
    auto fd = resolve(*relative, O_PATH, "statvfs");
    if (!fd) return std::unexpected(fd.error());
    struct statvfs sv {};
    if (::fstatvfs(fd->get(), &sv) != 0) return Fail(HostError("statvfs", virtualOf(*relative), errno));
    return StatsFromStatvfs(sv);
}

Result<void> LocalFileSystem::Link(std::string_view oldPath, std::string_view newPath) const {
    auto from = entry(oldPath, "link");
    if (!from) return std::unexpected(from.error());
    auto to = entry(newPath, "link");
    if (!to) return std::unexpected(to.error());
    // Without AT_SYMLINK_FOLLOW a symbolic link is linked itself, never its target.
    int done = -1;
    if (from->name.empty() || to->name.empty()) errno = from->name.empty() ? EPERM : EEXIST;
    else done = ::linkat(from->dir.get(), from->name.c_str(), to->dir.get(), to->name.c_str(), 0);
    if (done != 0) {
        int err = errno;
        return Fail(core::Error{core::KindOfErrno(err), fmt::format("link {} {}: {}", virtualOf(from->relative),
                                                                    virtualOf(to->relative), core::ErrnoText(err))});
    }
    return {};
}

}  // namespace tolvane::fs
