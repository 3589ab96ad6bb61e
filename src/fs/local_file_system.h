#pragma once

#include "fs/file_system.h"

namespace tolvane::fs {

class LocalFileSystem final : public FileSystem {
public:
    // Makes the root absolute (from the working directory), cleans it, creates it (0755) and
    // opens it; every later operation works beneath that descriptor.
    static Result<std::unique_ptr<LocalFileSystem>> NewLocalFileSystem(std::string_view rootDir);

    // A file system whose root is an existing directory beneath this one (a virtual path
    // here), for a view confined to part of the tree. It holds its own descriptor, so it
    // stays valid on its own.
    Result<std::unique_ptr<LocalFileSystem>> Beneath(std::string_view path) const;

    const std::string& GetRoot() const { return root_; }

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
    Result<void> Rmdir(std::string_view path) const override;
    Result<void> RemoveDir(std::string_view path) const override;
    Result<void> Rename(std::string_view oldPath, std::string_view newPath) const override;
    Result<void> RenameNoReplace(std::string_view oldPath, std::string_view newPath) const override;
    Result<FileInfo> Stat(std::string_view path) const override;
    Result<void> SetTimes(std::string_view path, const FileTimes& times) const override;
    Result<void> Chmod(std::string_view path, uint32_t mode) const override;
    Result<void> Truncate(std::string_view path, int64_t size) const override;
    Result<FileSystemStats> StatFS(std::string_view path) const override;
    Result<void> Link(std::string_view oldPath, std::string_view newPath) const override;

    // The path relative to the root ("." for the root itself) that a virtual path names, or
    // the refusal "permission denied" for one that climbs above the root.
    static Result<std::string> RelativePath(std::string_view path);

private:
    LocalFileSystem(std::string root, Descriptor rootFd) : root_(std::move(root)), rootFd_(std::move(rootFd)) {}

    struct Entry;  // a resolved path: its directory's descriptor and its name there
    // Opens a path beneath the root; a failure names `shown` (else the path itself) after op.
    Result<Descriptor> resolve(const std::string& relative, int flags, std::string_view op,
                               const std::string& shown = {}, unsigned mode = 0) const;
    Result<Entry> entry(std::string_view path, std::string_view op) const;
    Result<Descriptor> makeDirectories(const std::string& relative) const;
    Result<File> openFile(std::string_view path, int flags, unsigned mode, bool makeParents) const;
    Result<void> rename(std::string_view oldPath, std::string_view newPath, bool replace) const;

    std::string root_;     // absolute and clean; for display only, never opened again
    Descriptor rootFd_;    // the root directory; never changes
};

}  // namespace tolvane::fs
