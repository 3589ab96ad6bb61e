#pragma once
// The file system one logged-in user works through: the shared tree as that account may see
// it. Every protocol picks it once per session (per request on the web) after the login.

#include <memory>

#include "core/auth.h"
#include "fs/file_system.h"

namespace tolvane::fs {

// Forwards every reading operation and refuses every change (create, append, open for
// writing, mkdir, remove, rename, times, mode, truncate, link) with "permission denied"
// before the host is touched.
class ReadOnlyFileSystem final : public FileSystem {
public:
    explicit ReadOnlyFileSystem(std::shared_ptr<const FileSystem> inner) : inner_(std::move(inner)) {}

    Result<std::string> Abs(std::string_view hostPath) const override;
    Result<File> Append(std::string_view path) const override;
    Result<File> Create(std::string_view path) const override;
    Result<File> CreateUnpublished(std::string_view path) const override;
    Result<bool> Exists(std::string_view path) const override;
    bool IsAbs(std::string_view hostPath) const override;
    std::string Join(const std::vector<std::string>& elements) const override;
    Result<std::vector<FileInfo>> ListDir(std::string_view path) const override;
    Result<Directory> OpenDir(std::string_view path) const override;
    Result<void> Mkdir(std::string_view path) const override;
    Result<void> MkdirExclusive(std::string_view path) const override;
    Result<File> Open(std::string_view path) const override;
    Result<File> OpenWrite(std::string_view path, WriteOpenFlags flags) const override;
    Result<void> Remove(std::string_view path) const override;
    Result<void> RemoveDir(std::string_view path) const override;
    Result<void> Rmdir(std::string_view path) const override;
    Result<void> Rename(std::string_view oldPath, std::string_view newPath) const override;
    Result<void> RenameNoReplace(std::string_view oldPath, std::string_view newPath) const override;
    Result<FileInfo> Stat(std::string_view path) const override;
    Result<void> SetTimes(std::string_view path, const FileTimes& times) const override;
    Result<void> Chmod(std::string_view path, uint32_t mode) const override;
    Result<void> Truncate(std::string_view path, int64_t size) const override;
    Result<FileSystemStats> StatFS(std::string_view path) const override;
    Result<void> Link(std::string_view oldPath, std::string_view newPath) const override;

private:
    std::shared_ptr<const FileSystem> inner_;
};

// The view of `shared` that `user` gets: the shared tree itself for an account with the
// defaults; for an account with a home, a file system rooted beneath that directory (made,
// with its parents, when missing); read-only for a read-only account. Fails when the home
// cannot be used (a file, a link that leads out, a host error).
Result<std::shared_ptr<const FileSystem>> FileSystemFor(const FileSystem& shared, const core::User& user);

}  // namespace tolvane::fs
