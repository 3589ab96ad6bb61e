#include "sftp/handler.h"

#include <algorithm>
#include <chrono>
#include <climits>

#include <fmt/format.h>

namespace tolvane::sftp {

namespace {

using core::ErrorKind;
using core::Fail;

// Reads in a row that may find only vanished entries before a page is given up as empty.
constexpr int kMaxEmptyReads = 16;

// Applies what the attributes carry, in this order: size, permissions, times. Owner ids are
// not applied: the server has no owners of its own to give.
template <class Target>
Result<void> applyAttributes(Target& target, const Attributes& a) {
    if (a.flags & AttrFlag::Size) {
        if (a.size > static_cast<uint64_t>(INT64_MAX)) return Fail(ErrorKind::invalid_argument, "size out of range");
        if (auto cut = target.Truncate(static_cast<int64_t>(a.size)); !cut) return cut;
    }
    if (a.flags & AttrFlag::Permissions) {
        if (auto changed = target.Chmod(a.permissions); !changed) return changed;
    }
    if (a.flags & AttrFlag::AcModTime) {
        auto at = [](uint32_t seconds) { return std::chrono::system_clock::time_point(std::chrono::seconds(seconds)); };
        if (auto set = target.SetTimes({.AccessTime = at(a.atime), .ModTime = at(a.mtime)}); !set) return set;
    }
    return {};
}

// A path seen through the operations an open file has.
struct pathTarget {
    const fs::FileSystem& fs;
    const std::string& path;
    Result<void> Truncate(int64_t size) const { return fs.Truncate(path, size); }
    Result<void> Chmod(uint32_t mode) const { return fs.Chmod(path, mode); }
    Result<void> SetTimes(const fs::FileTimes& times) const { return fs.SetTimes(path, times); }
};

// The operations every handle over a host file shares; the file is closed by Close.
template <class Base>
class fileHandle : public Base {
public:
    // mayChange false: the account may not change the tree, so attributes are never set
    // through this handle (a read handle's descriptor could still change mode and times).
    fileHandle(fs::File file, bool mayChange) : file_(std::move(file)), mayChange_(mayChange) {}
    Result<void> Close() override { return mapped(file_.Close()); }
    Result<void> Setstat(const Attributes& attrs) override {
        if (!mayChange_) return Fail(ErrorKind::not_permitted, "permission denied");
        return mapped(applyAttributes(file_, attrs));
    }
    Result<void> Sync() override { return mapped(file_.Sync()); }
    Result<fs::FileSystemStats> StatVFS() override {
        auto stats = file_.StatFS();
        if (!stats) return Fail(mapError(stats.error()));
        return stats;
    }

protected:
    static Result<void> mapped(Result<void> result) {
        if (!result) return Fail(mapError(result.error()));
        return {};
    }
    fs::File file_;
    bool mayChange_;
};

// Reads at any offset straight from the host file.
class readerAtCloser final : public fileHandle<ReaderAt> {
public:
    using fileHandle::fileHandle;
    Result<size_t> ReadAt(std::span<char> buffer, int64_t offset) override {
        auto n = file_.ReadAt(buffer, offset);
        if (!n) return Fail(mapError(n.error()));
        return n;
    }
};

// Writes at the client's offsets, or at the end of the file for an append open. A new upload
// (an unnamed file) takes its name at Close, also when the session ends without one, so an
// interrupted upload leaves what arrived; after a failed write it is dropped instead and the
// old content stays.
class writerAtCloser final : public fileHandle<WriterAt> {
public:
    writerAtCloser(fs::File file, bool appendOnly, std::shared_ptr<PendingUploads> pending)
        : fileHandle(std::move(file), true), appendOnly_(appendOnly), pending_(std::move(pending)) {
        if (file_.isPending()) (*pending_)[file_.path()] = &file_;
    }
    ~writerAtCloser() override { forget(); }
    writerAtCloser(const writerAtCloser&) = delete;
    writerAtCloser& operator=(const writerAtCloser&) = delete;
    Result<void> WriteAt(std::string_view data, int64_t offset) override {
        auto written = appendOnly_ ? file_.Write(data) : file_.WriteAt(data, offset);
        if (!written) {
            failed_ = true;
            return Fail(mapError(written.error()));
        }
        return {};
    }
    Result<void> Close() override {
        forget();
        if (failed_ && file_.isPending()) {
            (void)file_.Close();  // dropped: its bytes were never going to be published
            return Fail(fmt::format("write {}: upload failed, nothing stored", file_.path()));
        }
        return mapped(file_.isPending() ? file_.Publish(true) : file_.Close());
    }

private:
    void forget() {
        auto it = pending_->find(file_.path());
        if (it != pending_->end() && it->second == &file_) pending_->erase(it);
    }

    bool appendOnly_;
    bool failed_ = false;
    std::shared_ptr<PendingUploads> pending_;
};

bool isRoot(const std::string& path) { return path == "/"; }

}  // namespace

core::Error mapError(const core::Error& error) {
    if (error.kind == ErrorKind::not_found) return core::Error{ErrorKind::not_found, "file does not exist"};
    if (error.kind == ErrorKind::permission_denied) return core::PermissionDenied();
    return error;
}

Result<ListPage> listerAt::ListAt(std::span<fs::FileInfo> page, int64_t offset) {
    if (offset < 0 || static_cast<uint64_t>(offset) >= entries_.size()) return ListPage{0, true};
    size_t from = static_cast<size_t>(offset);
    size_t count = std::min(page.size(), entries_.size() - from);
    std::copy_n(entries_.begin() + static_cast<std::ptrdiff_t>(from), count, page.begin());
    // A page filled exactly to the last entry reports the end with the next call.
    bool end = from + count == entries_.size() && count < page.size();
    return ListPage{count, end};
}

pagedLister::pagedLister(const fs::FileSystem& fs, std::string path, fs::DirPage first)
    : fs_(fs), path_(std::move(path)), pending_(std::move(first.Entries)), last_(std::move(first.Last)), more_(first.Full) {}

Result<ListPage> pagedLister::ListAt(std::span<fs::FileInfo> page, int64_t) {
    // Pages are asked for in order, so the offset is where this lister already stands.
    // Entries that vanish between two reads leave a page empty; the next read goes on.
    for (int reads = 0; next_ == pending_.size() && more_ && reads < kMaxEmptyReads; ++reads) {
        auto got = fs_.ListDirPage(path_, last_, kReadDirPageSize);
        if (!got) return Fail(mapError(got.error()));
        pending_ = std::move(got->Entries);
        next_ = 0;
        if (!got->Last.empty()) last_ = std::move(got->Last);
        more_ = got->Full;
    }
    size_t count = std::min(page.size(), pending_.size() - next_);
    std::move(pending_.begin() + static_cast<std::ptrdiff_t>(next_),
              pending_.begin() + static_cast<std::ptrdiff_t>(next_ + count), page.begin());
    next_ += count;
    bool end = next_ == pending_.size() && !more_ && count < page.size();
    return ListPage{count, end};
}

Result<std::unique_ptr<ReaderAt>> sftpHandler::Fileread(const Request& request) {
    auto file = fs_->Open(request.Filepath);
    if (!file) return Fail(mapError(file.error()));
    return std::make_unique<readerAtCloser>(std::move(*file), canWrite_);
}

Result<fs::File> sftpHandler::openForWriting(const Request& request, bool& appendOnly) const {
    const uint32_t flags = request.Flags;
    const bool create = flags & OpenFlag::Creat;
    appendOnly = false;
    if (flags & OpenFlag::Trunc) {
        // Truncation of a file that must already exist: prove it exists first.
        if (!create) {
            auto existing = fs_->OpenWrite(request.Filepath, {.create = false, .exclusive = false});
            if (!existing) return existing;
        }
        if (create && (flags & OpenFlag::Excl))
            return fs_->OpenWrite(request.Filepath, {.create = true, .exclusive = true});
        // The new content replaces the old one whole when the handle closes.
        return fs_->CreateUnpublished(request.Filepath);
    }
    if (flags & OpenFlag::Append) {
        if (!create || (flags & OpenFlag::Excl)) {
            // The file must exist (or, exclusively, must not): check before opening to append.
            auto checked = fs_->OpenWrite(request.Filepath, {.create = create, .exclusive = create});
            if (!checked) return checked;
        }
        appendOnly = true;
        return fs_->Append(request.Filepath);
    }
    // Without truncation the content stays: resumed uploads write on at their offsets.
    return fs_->OpenWrite(request.Filepath, {.create = create, .exclusive = create && (flags & OpenFlag::Excl)});
}

Result<std::unique_ptr<WriterAt>> sftpHandler::Filewrite(const Request& request) {
    bool appendOnly = false;
    auto file = openForWriting(request, appendOnly);
    if (!file) return Fail(mapError(file.error()));
    return std::make_unique<writerAtCloser>(std::move(*file), appendOnly, pending_);
}

Result<std::unique_ptr<ListerAt>> sftpHandler::Filelist(const Request& request) {
    if (request.Method == "List") {
        // The first page now, so a directory that cannot be read fails the open itself.
        auto first = fs_->ListDirPage(request.Filepath, "", kReadDirPageSize);
        if (!first) return Fail(mapError(first.error()));
        return std::make_unique<pagedLister>(*fs_, request.Filepath, std::move(*first));
    }
    if (request.Method == "Stat" || request.Method == "Readlink") {
        // The file system knows no links: a link read answers the entry's own name.
        if (auto it = pending_->find(request.Filepath); it != pending_->end()) {
            auto info = it->second->Stat();
            if (!info) return Fail(mapError(info.error()));
            return std::make_unique<listerAt>(std::vector<fs::FileInfo>{std::move(*info)});
        }
        auto info = fs_->Stat(request.Filepath);
        if (!info) return Fail(mapError(info.error()));
        return std::make_unique<listerAt>(std::vector<fs::FileInfo>{std::move(*info)});
    }
    return Fail(fmt::format("unsupported method: {}", request.Method));
}

Result<void> sftpHandler::Filecmd(const Request& request) {
    Result<void> done;
    const std::string& method = request.Method;
    if (method == "Mkdir") {
        done = fs_->Mkdir(request.Filepath);
    } else if (method == "Rmdir" || method == "Remove") {
        // SECURITY: the published root itself is never removed, whatever a client asks.
        if (isRoot(request.Filepath)) return Fail(core::PermissionDenied());
        // Rmdir takes only an empty directory, as every client expects of it.
        done = method == "Rmdir" ? fs_->Rmdir(request.Filepath) : fs_->Remove(request.Filepath);
    } else if (method == "Rename" || method == "PosixRename") {
        // Both replace an existing file at the target.
        if (request.Target.empty()) return Fail("empty target");
        done = fs_->Rename(request.Filepath, request.Target);
    } else if (method == "Link") {
        if (request.Target.empty()) return Fail("empty target");
        done = fs_->Link(request.Filepath, request.Target);
    } else if (method == "Setstat") {
        if (!canWrite_) return Fail(core::ErrorKind::not_permitted, "permission denied");
        pathTarget target{*fs_, request.Filepath};
        done = applyAttributes(target, request.Attrs);
    } else {
        return Fail(fmt::format("unsupported method: {}", method));
    }
    if (!done) return Fail(mapError(done.error()));
    return {};
}

Result<fs::FileSystemStats> sftpHandler::Filestatvfs(const Request& request) {
    auto stats = fs_->StatFS(request.Filepath);
    if (!stats) return Fail(mapError(stats.error()));
    return stats;
}

}  // namespace tolvane::sftp
