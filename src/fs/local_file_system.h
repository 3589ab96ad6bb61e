#pragma once

#include "fs/file_system.h"

namespace tolvane::fs {

class LocalFileSystem final : public FileSystem {
public:
    // Makes the root absolute (from the working directory), cleans it and creates it (0755).
    static Result<std::unique_ptr<LocalFileSystem>> NewLocalFileSystem(std::string_view rootDir);

    const std::string& GetRoot() const { return root_; }

    Result<std::string> Abs(std::string_view hostPath) const override;
    Result<File> Append(std::string_view path) const override;
    Result<File> Create(std::string_view path) const override;
    Result<bool> Exists(std::string_view path) const override;
    bool IsAbs(std::string_view hostPath) const override;
    std::string Join(const std::vector<std::string>& elements) const override;
    Result<std::vector<FileInfo>> ListDir(std::string_view path) const override;
    Result<void> Mkdir(std::string_view path) const override;
    Result<File> Open(std::string_view path) const override;
    Result<File> OpenWrite(std::string_view path, WriteOpenFlags flags) const override;
    Result<void> Remove(std::string_view path) const override;
    Result<void> Rmdir(std::string_view path) const override;
    Result<void> RemoveDir(std::string_view path) const override;
    Result<void> Rename(std::string_view oldPath, std::string_view newPath) const override;
    Result<FileInfo> Stat(std::string_view path) const override;
    Result<void> SetTimes(std::string_view path, const FileTimes& times) const override;
    Result<void> Chmod(std::string_view path, uint32_t mode) const override;
    Result<void> Truncate(std::string_view path, int64_t size) const override;
    Result<FileSystemStats> StatFS(std::string_view path) const override;
    Result<void> Link(std::string_view oldPath, std::string_view newPath) const override;

    // Maps a virtual path to its host path under the root, or refuses it with
    // "permission denied" before the host is touched.
    Result<std::string> fullPath(std::string_view path) const;

private:
    explicit LocalFileSystem(std::string root) : root_(std::move(root)) {}
    Result<File> openFile(std::string_view path, int flags, unsigned mode, bool makeParents) const;

    std::string root_;  // absolute and clean; never changes
};

}  // namespace tolvane::fs
