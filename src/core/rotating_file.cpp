#include "core/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/platform.h"

namespace tolvane::core {
namespace {

struct OpenedFile {
    int fd;
    uint64_t size;
};

Result<OpenedFile> openForAppend(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return Fail(HostError("open", path, errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return Fail(HostError("stat", path, err));
    }
    return OpenedFile{fd, static_cast<uint64_t>(st.st_size)};
}

std::string backupName(const std::string& path, int64_t number) { return path + "." + std::to_string(number); }

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A rename whose source may be gone already (moved away by an outside tool) is no failure.
Result<void> renameIfPresent(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) return Fail(HostError("rename", from, errno));
    return {};
}

}  // namespace

RotatingFile::RotatingFile(OpenedToken, std::string path, RotationLimits limits, int fd, uint64_t size)
    : path_(std::move(path)), limits_(limits), fd_(fd), size_(size) {}

RotatingFile::~RotatingFile() { (void)Close(); }  // nobody is left to hear of a failed close

Result<std::unique_ptr<RotatingFile>> RotatingFile::Open(std::string path, RotationLimits limits) {
    if (auto dir = DirectoryOf(path); !dir.empty()) {
        if (auto made = MakeDirectories(dir, 0755); !made) return std::unexpected(made.error());
    }
    auto opened = openForAppend(path);
    if (!opened) return std::unexpected(opened.error());
    return std::make_unique<RotatingFile>(OpenedToken{}, std::move(path), limits, opened->fd, opened->size);
}

Result<void> RotatingFile::Append(std::string_view record) {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return {};
    Result<void> rotated;
    if (limits_.MaxBytes > 0 && size_ > 0 && size_ + record.size() > limits_.MaxBytes) {
        rotated = rotate();
        // Whatever failed, the record goes to the file still held; the next try comes after
        // another MaxBytes instead of at every record.
        if (!rotated) size_ = 0;
    }
    if (!WriteAll(fd_, record)) return Fail(HostError("write", path_, errno));
    size_ += record.size();
    return rotated;
}

Result<void> RotatingFile::rotate() {
    if (limits_.MaxBackups == 0) {
        if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return Fail(HostError("unlink", path_, errno));
    } else {
        // Only the backups up to the first missing number move; with none missing the oldest
        // is replaced by the one before it.
        int64_t top = 1;
        while (top < limits_.MaxBackups && exists(backupName(path_, top))) ++top;
        for (int64_t n = top; n > 1; --n) {
            if (auto moved = renameIfPresent(backupName(path_, n - 1), backupName(path_, n)); !moved) return moved;
        }
        if (auto moved = renameIfPresent(path_, backupName(path_, 1)); !moved) return moved;
    }
    auto opened = openForAppend(path_);
    if (!opened) return std::unexpected(opened.error());
    return replaceFd(opened->fd, opened->size);
}

Result<void> RotatingFile::Reopen() {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return {};
    auto opened = openForAppend(path_);
    if (!opened) return std::unexpected(opened.error());
    return replaceFd(opened->fd, opened->size);
}

Result<void> RotatingFile::replaceFd(int fd, uint64_t size) {
    int old = fd_;
    fd_ = fd;
    size_ = size;
    if (::close(old) != 0) return Fail(HostError("close", path_, errno));
    return {};
}

Result<void> RotatingFile::Close() {
    std::lock_guard lock(mutex_);
    int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) return Fail(HostError("close", path_, errno));
    return {};
}

}  // namespace tolvane::core
