#pragma once
// The file work behind every SFTP request: one sftpHandler does each kind of it over the
// user's view of the rooted file system. It keeps no state between requests and writes no log lines.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/logger.h"
#include "fs/file_system.h"
#include "sftp/request_server.h"

namespace tolvane::sftp {

// Hands out a listing in pages.
class listerAt final : public ListerAt {
public:
    explicit listerAt(std::vector<fs::FileInfo> entries) : entries_(std::move(entries)) {}
    Result<ListPage> ListAt(std::span<fs::FileInfo> page, int64_t offset) override;

private:
    std::vector<fs::FileInfo> entries_;
};

// New uploads of this session that have not taken their names yet, by virtual path: a stat
// of such a path answers for the upload, as a client that just created the file expects.
using PendingUploads = std::map<std::string, const fs::File*>;

// A directory read page by page as the client asks, through one open stream: each page goes
// on where the last one ended, so a listing costs O(N) and holds one page at most, whatever
// the size of the directory.
class pagedLister final : public ListerAt {
public:
    explicit pagedLister(fs::Directory dir) : dir_(std::move(dir)) {}
    // Pages are asked for in order, so the offset is where the stream already stands.
    Result<ListPage> ListAt(std::span<fs::FileInfo> page, int64_t offset) override;

private:
    fs::Directory dir_;
    bool ended_ = false;
};

class sftpHandler final : public Handlers {
public:
    // `fs` is the logged-in user's view of the tree; `canWrite` false: the account may change nothing.
    sftpHandler(std::shared_ptr<const fs::FileSystem> fs, bool canWrite, core::Logger& logger)
        : fs_(std::move(fs)), canWrite_(canWrite), logger_(logger) {}

    bool CanWrite() const override { return canWrite_; }
    Result<std::unique_ptr<ReaderAt>> OpenRead(const std::string& path) override;
    Result<std::unique_ptr<WriterAt>> OpenWrite(const std::string& path, uint32_t flags) override;
    Result<std::unique_ptr<ListerAt>> OpenDir(const std::string& path) override;
    Result<fs::FileInfo> Stat(const std::string& path) override;
    Result<void> Mkdir(const std::string& path) override;
    Result<void> Rmdir(const std::string& path) override;
    Result<void> Remove(const std::string& path) override;
    Result<void> Rename(const std::string& from, const std::string& to) override;
    Result<void> Link(const std::string& from, const std::string& to) override;
    Result<void> Setstat(const std::string& path, const Attributes& attrs) override;
    Result<fs::FileSystemStats> StatVFS(const std::string& path) override;

private:
    Result<fs::File> openForWriting(const std::string& path, uint32_t flags, bool& appendOnly) const;

    std::shared_ptr<const fs::FileSystem> fs_;
    bool canWrite_;
    std::shared_ptr<PendingUploads> pending_ = std::make_shared<PendingUploads>();
    [[maybe_unused]] core::Logger& logger_;  // kept for the server's use; no request logs
};

}  // namespace tolvane::sftp
