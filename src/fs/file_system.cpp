/*
 * Implements the open file and open directory handles over host descriptors, with the conversions
 * between the host's structs and this module's types. A File keeps one descriptor, and its calls
 * turn a host failure into an error that carries the virtual path. A pending upload also carries a
 * PendingName and ends in one of two ways: Publish links or renames it into place, or Close
 * discards it. Both take the descriptor and the pending name out of the object, so a later Close
 * does nothing and a later Publish is refused. A Directory reads its stream forward and pairs each
 * entry with its metadata.
 */
#include "fs/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include <fmt/format.h>

#include "core/text.h"

namespace tolvane::fs {

using core::Fail;
using core::HostError;

namespace {

// How many hidden names a replacing publish tries before it gives up.
constexpr int kPublishAttempts = 8;

// The generator is per thread, so no lock is needed. The number is padded to 16 digits: 42 gives
// ".tolvane-publish-000000000000002a". Nothing here checks that the name is free; the link call
// does, by failing with EEXIST.
std::string hiddenPublishName() {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    return fmt::format(".tolvane-publish-{:016x}", random());
}

// Links an unnamed file into a directory. The descriptor form needs a privilege that a server
// running as a plain user lacks; the /proc form does the same without it.
int linkDescriptor(int fd, int dir, const std::string& name) {
    if (::linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
    // ENOENT is also how the kernel reports the missing privilege. Any other error, EEXIST above
    // all, goes back with errno untouched, because Publish decides by it whether to try another
    // name.
    if (errno != ENOENT && errno != EPERM) return -1;
    std::string self = fmt::format("/proc/self/fd/{}", fd);
    // The /proc entry is itself a symbolic link, so it must be followed to reach the open file.
    return ::linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW);
}

}  // namespace

bool FileInfo::IsSymlink() const { return S_ISLNK(Mode); }
bool FileInfo::IsRegular() const { return S_ISREG(Mode); }

// Reports whatever the caller's stat saw: for a link to a directory read without following,
// IsSymlink is true and IsDir false.
FileInfo InfoFromStat(std::string name, const struct stat& st) {
    FileInfo info;
    info.Name = std::move(name);
    info.Size = st.st_size;
    info.Mode = st.st_mode;
    info.ModTime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    info.IsDir = S_ISDIR(st.st_mode);
    return info;
}

FileSystemStats StatsFromStatvfs(const struct statvfs& sv) {
    FileSystemStats stats;
    stats.BlockSize = sv.f_bsize;
    stats.FragmentSize = sv.f_frsize;
    stats.Blocks = sv.f_blocks;
    stats.FreeBlocks = sv.f_bfree;
    stats.AvailBlocks = sv.f_bavail;
    stats.Files = sv.f_files;
    stats.FreeFiles = sv.f_ffree;
    stats.AvailFiles = sv.f_favail;
    stats.FileSystemID = sv.f_fsid;
    // Only these two flags are carried over; a read-only, no-setuid file system gives 3.
    stats.Flags = ((sv.f_flag & ST_RDONLY) ? 1u : 0u) | ((sv.f_flag & ST_NOSUID) ? 2u : 0u);
    stats.NameMax = sv.f_namemax;
    return stats;
}

void TimespecsFor(const FileTimes& times, struct timespec (&out)[2]) {
    auto convert = [](const std::optional<std::chrono::system_clock::time_point>& t) {
        struct timespec ts {};
        if (!t) {
            ts.tv_nsec = UTIME_OMIT;
            return ts;
        }
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count();
        // Division truncates towards zero, so a quarter second before 1970 gives 0 seconds and
        // -250,000,000 ns. The host takes no negative nanoseconds; the step below makes it -1
        // second and 750,000,000 ns.
        ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        if (ts.tv_nsec < 0) {  // times before 1970 round towards the past
            ts.tv_nsec += 1'000'000'000;
            ts.tv_sec -= 1;
        }
        return ts;
    };
    // The host fixes this order: access time first, then modification time.
    out[0] = convert(times.AccessTime);
    out[1] = convert(times.ModTime);
}

File::File(int fd, std::string path, bool appendOnly, int64_t sizeAtOpen)
    : fd_(fd), path_(std::move(path)), appendOnly_(appendOnly), sizeAtOpen_(sizeAtOpen) {}

File::File(int fd, std::string path, PendingName pending)
    : fd_(fd), path_(std::move(path)), pending_(std::make_unique<PendingName>(std::move(pending))) {}

// A holder that cares how the close went calls Close itself; here nobody is left to tell.
File::~File() { (void)Close(); }

// The source is left with -1 and no pending name, so its destructor neither closes the descriptor
// nor removes the hidden file that now belong to this object.
File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      appendOnly_(other.appendOnly_),
      sizeAtOpen_(other.sizeAtOpen_),
      pending_(std::move(other.pending_)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        (void)Close();  // as in the destructor
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
        appendOnly_ = other.appendOnly_;
        sizeAtOpen_ = other.sizeAtOpen_;
        pending_ = std::move(other.pending_);
    }
    return *this;
}

Result<size_t> File::Read(std::span<char> buffer) {
    for (;;) {
        ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return Fail(HostError("read", path_, errno));
    }
}

Result<size_t> File::ReadAt(std::span<char> buffer, int64_t offset) {
    if (offset < 0) return Fail(core::ErrorKind::invalid_argument, "readat " + path_ + ": negative offset");
    for (;;) {
        ssize_t n = ::pread(fd_, buffer.data(), buffer.size(), offset);
        // A positioned read leaves the handle's own position alone, so it does not disturb a
        // sequence of Read calls.
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return Fail(HostError("read", path_, errno));
    }
}

Result<void> File::Write(std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd_, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail(HostError("write", path_, errno));
        }
        // The host may take only part: if 4 of 10 bytes are written, the next round offers the
        // other 6. After an error, what was already written stays in the file.
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

Result<void> File::WriteAt(std::string_view data, int64_t offset) {
    // On Linux, pwrite on an O_APPEND descriptor ignores the offset and writes at the end, so the
    // call is refused instead.
    if (appendOnly_) return Fail(core::ErrorKind::invalid_argument, "write " + path_ + ": invalid use of WriteAt on file opened with O_APPEND");
    if (offset < 0) return Fail(core::ErrorKind::invalid_argument, "writeat " + path_ + ": negative offset");
    while (!data.empty()) {
        ssize_t n = ::pwrite(fd_, data.data(), data.size(), offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail(HostError("write", path_, errno));
        }
        data.remove_prefix(static_cast<size_t>(n));
        // Offset and data advance together: 4 of 10 bytes written at 100 leave 6 to write at 104.
        offset += n;
    }
    return {};
}

Result<int64_t> File::Seek(int64_t offset) {
    off_t at = ::lseek(fd_, offset, SEEK_SET);
    if (at < 0) return Fail(HostError("seek", path_, errno));
    return static_cast<int64_t>(at);
}

Result<int64_t> File::Position() const {
    off_t at = ::lseek(fd_, 0, SEEK_CUR);
    if (at < 0) return Fail(HostError("seek", path_, errno));
    return static_cast<int64_t>(at);
}

Result<void> File::Truncate(int64_t length) {
    if (length < 0) return Fail(core::ErrorKind::invalid_argument, "truncate " + path_ + ": negative length");
    for (;;) {
        if (::ftruncate(fd_, length) == 0) return {};
        if (errno != EINTR) return Fail(HostError("truncate", path_, errno));
    }
}

Result<FileInfo> File::Stat() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return Fail(HostError("stat", path_, errno));
    // The host's stat carries no name, so it comes from the path; for a pending upload that is the
    // name it is still to take.
    return InfoFromStat(std::string(core::BaseName(path_)), st);
}

Result<void> File::Publish(bool replace) {
    if (fd_ < 0 || !pending_) return Fail(core::ErrorKind::invalid_argument, "publish " + path_ + ": not a pending upload");
    // Taken out first, so that on every way out the File is no longer pending. The local keeps the
    // directory descriptor open until the return.
    auto pending = std::move(pending_);
    const int dir = pending->dir.get();
    const std::string& name = pending->name;
    // Takes the error by value, since the close and unlink here may overwrite errno. An unnamed
    // file needs no unlink: it vanishes with its last descriptor.
    auto failed = [&](int err) {
        int fd = std::exchange(fd_, -1);
        (void)::close(fd);  // the upload is discarded: its bytes no longer matter
        if (!pending->hiddenName.empty()) (void)::unlinkat(dir, pending->hiddenName.c_str(), 0);  // best effort
        return Fail(HostError("publish", path_, err));
    };

    if (!pending->hiddenName.empty()) {
        // A hidden named file: one rename gives it its name.
        int done = replace ? ::renameat(dir, pending->hiddenName.c_str(), dir, name.c_str())
                           : ::renameat2(dir, pending->hiddenName.c_str(), dir, name.c_str(), RENAME_NOREPLACE);
        if (done != 0) return failed(errno);
    } else if (!replace) {
        // linkat never replaces: an existing name fails and keeps its file.
        if (linkDescriptor(fd_, dir, name) != 0) return failed(errno);
    } else {
        // linkat cannot replace, so the file takes a hidden name first and one rename then
        // swaps it in; a rename failure takes the hidden name away again.
        std::string hidden;
        // Starting at EEXIST lets the loop begin, and only EEXIST keeps it going. If every attempt
        // collides, EEXIST is what gets reported.
        int err = EEXIST;
        for (int attempt = 0; attempt < kPublishAttempts && err == EEXIST; ++attempt) {
            hidden = hiddenPublishName();
            err = linkDescriptor(fd_, dir, hidden) == 0 ? 0 : errno;
        }
        if (err != 0) return failed(err);
        // Both names are in the same directory, so the rename stays within one file system and
        // others see either the old file or the new one, never a gap.
        if (::renameat(dir, hidden.c_str(), dir, name.c_str()) != 0) {
            err = errno;
            (void)::unlinkat(dir, hidden.c_str(), 0);  // best effort; the rename already failed
            return failed(err);
        }
    }
    int fd = std::exchange(fd_, -1);
    // The file already has its name here; a close error is reported but does not undo that.
    if (::close(fd) != 0) return Fail(HostError("close", path_, errno));
    return {};
}

Result<void> File::Close() {
    if (fd_ < 0) return {};
    // Forgotten before the close and never retried: Linux frees the number even when close fails,
    // and another thread may already have reused it.
    int fd = std::exchange(fd_, -1);
    int closed = ::close(fd);
    // Saved now because the unlink below may change errno.
    int err = errno;
    if (auto pending = std::move(pending_); pending && !pending->hiddenName.empty())
        (void)::unlinkat(pending->dir.get(), pending->hiddenName.c_str(), 0);  // discarded; nothing to keep
    if (closed != 0) return Fail(HostError("close", path_, err));
    return {};
}

Result<void> File::Sync() {
    if (::fsync(fd_) != 0) return Fail(HostError("fsync", path_, errno));
    return {};
}

Result<void> File::SetTimes(const FileTimes& times) {
    struct timespec ts[2];
    TimespecsFor(times, ts);
    if (::futimens(fd_, ts) != 0) return Fail(HostError("utimes", path_, errno));
    return {};
}

Result<void> File::Chmod(uint32_t mode) {
    // For example, 04755 is applied as 0755.
    if (::fchmod(fd_, static_cast<mode_t>(mode & kPermissionBits)) != 0) return Fail(HostError("chmod", path_, errno));
    return {};
}

Result<FileSystemStats> File::StatFS() const {
    struct statvfs sv {};
    if (::fstatvfs(fd_, &sv) != 0) return Fail(HostError("statvfs", path_, errno));
    return StatsFromStatvfs(sv);
}

Directory::Directory(DIR* stream, std::string path) : stream_(stream), path_(std::move(path)) {}

void Directory::CloseStream::operator()(DIR* stream) const { ::closedir(stream); }

// Gives -1 for a directory that was never opened or has been moved from.
int Directory::fd() const { return stream_ ? ::dirfd(stream_.get()) : -1; }

Result<std::vector<FileInfo>> Directory::Next(size_t count) {
    std::vector<FileInfo> page;
    if (!stream_) return page;
    page.reserve(count);
    while (page.size() < count) {
        // readdir returns null both at the end and on failure, and only errno tells them apart. It
        // must be cleared each round, as a failed fstatat below may have left it set.
        errno = 0;
        dirent* entry = ::readdir(stream_.get());
        if (!entry) {
            if (errno != 0) return Fail(HostError("readdirent", path_, errno));
            break;
        }
        std::string_view name = entry->d_name;
        // Skipped entries do not count towards the page, so the loop reads on until it is full.
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(::dirfd(stream_.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // The name is copied because the entry's buffer may be overwritten by the next readdir.
        page.push_back(InfoFromStat(std::string(name), st));
    }
    // ListDir takes a page shorter than it asked for as the end of the directory.
    return page;
}

}  // namespace tolvane::fs
