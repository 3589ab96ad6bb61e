#include "sftp/handler.h"

#include <algorithm>
#include <chrono>
#include <climits>

#include <fmt/format.h>

#include "core/metrics.h"
#include "net/descriptors.h"

namespace tolvane::sftp {

namespace {

using core::ErrorKind;
using core::Fail;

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
    // Attributes are set through the descriptor, whatever it was opened for: an account that
    // may not change the tree never gets here (the request server refuses FSETSTAT).
    explicit fileHandle(fs::File file) : file_(std::move(file)) {}
    Result<void> Close() override { return file_.Close(); }
    Result<void> Setstat(const Attributes& attrs) override { return applyAttributes(file_, attrs); }
    Result<void> Sync() override { return file_.Sync(); }
    Result<fs::FileSystemStats> StatVFS() override {
        auto stats = file_.StatFS();
        if (!stats) return Fail(stats.error());
        return stats;
    }

protected:
    fs::File file_;
};

// Reads at any offset straight from the host file.
class readerAtCloser final : public fileHandle<ReaderAt> {
public:
    using fileHandle::fileHandle;
    Result<size_t> ReadAt(std::span<char> buffer, int64_t offset) override {
        auto n = file_.ReadAt(buffer, offset);
        if (!n) return Fail(n.error());
        sent_ += *n;
        return n;
    }
    Result<void> Close() override {
        core::ServerMetrics::Process().TransferEnded(core::Protocol::sftp, core::Direction::download,
                                                     core::TransferResult::complete, sent_);
        return fileHandle::Close();
    }

private:
    uint64_t sent_ = 0;  // file bytes read for the client
};

// Writes at the client's offsets, or at the end of the file for an append open. A new upload
// (an unnamed file) takes its name at Close, also when the session ends without one, so an
// interrupted upload leaves what arrived; after a failed write it is dropped instead and the
// old content stays.
class writerAtCloser final : public fileHandle<WriterAt> {
public:
    writerAtCloser(fs::File file, bool appendOnly, std::shared_ptr<PendingUploads> pending)
        : fileHandle(std::move(file)), appendOnly_(appendOnly), pending_(std::move(pending)) {
        if (file_.isPending()) (*pending_)[file_.path()] = &file_;
    }
    ~writerAtCloser() override { forget(); }
    writerAtCloser(const writerAtCloser&) = delete;
    writerAtCloser& operator=(const writerAtCloser&) = delete;
    Result<void> WriteAt(std::string_view data, int64_t offset) override {
        auto written = appendOnly_ ? file_.Write(data) : file_.WriteAt(data, offset);
        if (!written) {
            failed_ = true;
            return Fail(written.error());
        }
        received_ += data.size();
        return {};
    }
    Result<void> Close() override {
        forget();
        auto closed = failed_ && file_.isPending() ? dropFailed() : (file_.isPending() ? file_.Publish(true) : file_.Close());
        core::ServerMetrics::Process().TransferEnded(core::Protocol::sftp, core::Direction::upload,
                                                     closed && !failed_ ? core::TransferResult::complete
                                                                        : core::TransferResult::failed,
                                                     received_);
        return closed;
    }

private:
    Result<void> dropFailed() {
        (void)file_.Close();  // dropped: its bytes were never going to be published
        return Fail(fmt::format("write {}: upload failed, nothing stored", file_.path()));
    }
    void forget() {
        auto it = pending_->find(file_.path());
        if (it != pending_->end() && it->second == &file_) pending_->erase(it);
    }

    bool appendOnly_;
    bool failed_ = false;
    uint64_t received_ = 0;  // file bytes written for the client
    std::shared_ptr<PendingUploads> pending_;
};

}  // namespace

Result<ListPage> listerAt::ListAt(std::span<fs::FileInfo> page, int64_t offset) {
    if (offset < 0 || static_cast<uint64_t>(offset) >= entries_.size()) return ListPage{0, true};
    size_t from = static_cast<size_t>(offset);
    size_t count = std::min(page.size(), entries_.size() - from);
    std::copy_n(entries_.begin() + static_cast<std::ptrdiff_t>(from), count, page.begin());
    // A page filled exactly to the last entry reports the end with the next call.
    bool end = from + count == entries_.size() && count < page.size();
    return ListPage{count, end};
}

Result<ListPage> pagedLister::ListAt(std::span<fs::FileInfo> page, int64_t) {
    if (ended_) return ListPage{0, true};
    auto got = dir_.Next(page.size());
    if (!got) return Fail(got.error());
    std::ranges::move(*got, page.begin());
    // A page filled exactly to the last entry reports the end with the next call.
    ended_ = got->size() < page.size();
    return ListPage{got->size(), ended_};
}

namespace {

// SECURITY: a handle holds a descriptor for as long as the client likes; one that would eat
// into the process's reserve is refused (and closed), so that a session opening handles
// cannot take the descriptors every other client and server needs.
Result<void> withinDescriptorBudget(int fd) {
    if (net::DescriptorBudget::Process().LeavesReserve(fd)) return {};
    return Fail("too many open files");
}

}  // namespace

Result<std::unique_ptr<ReaderAt>> sftpHandler::OpenRead(const std::string& path) {
    auto file = fs_->Open(path);
    if (!file) return Fail(file.error());
    if (auto room = withinDescriptorBudget(file->fd()); !room) return Fail(room.error());
    return std::make_unique<readerAtCloser>(std::move(*file));
}

Result<fs::File> sftpHandler::openForWriting(const std::string& path, uint32_t flags, bool& appendOnly) const {
    const bool create = flags & OpenFlag::Creat;
    appendOnly = false;
    if (flags & OpenFlag::Trunc) {
        // Truncation of a file that must already exist: prove it exists first.
        if (!create) {
            auto existing = fs_->OpenWrite(path, {.create = false, .exclusive = false});
            if (!existing) return existing;
        }
        if (create && (flags & OpenFlag::Excl)) return fs_->OpenWrite(path, {.create = true, .exclusive = true});
        // The new content replaces the old one whole when the handle closes.
        return fs_->CreateUnpublished(path);
    }
    if (flags & OpenFlag::Append) {
        if (!create || (flags & OpenFlag::Excl)) {
            // The file must exist (or, exclusively, must not): check before opening to append.
            auto checked = fs_->OpenWrite(path, {.create = create, .exclusive = create});
            if (!checked) return checked;
        }
        appendOnly = true;
        return fs_->Append(path);
    }
    // Without truncation the content stays: resumed uploads write on at their offsets.
    return fs_->OpenWrite(path, {.create = create, .exclusive = create && (flags & OpenFlag::Excl)});
}

Result<std::unique_ptr<WriterAt>> sftpHandler::OpenWrite(const std::string& path, uint32_t flags) {
    bool appendOnly = false;
    auto file = openForWriting(path, flags, appendOnly);
    if (!file) return Fail(file.error());
    if (auto room = withinDescriptorBudget(file->fd()); !room) return Fail(room.error());
    return std::make_unique<writerAtCloser>(std::move(*file), appendOnly, pending_);
}

Result<std::unique_ptr<ListerAt>> sftpHandler::OpenDir(const std::string& path) {
    // A directory that cannot be read fails the open itself.
    auto dir = fs_->OpenDir(path);
    if (!dir) return Fail(dir.error());
    if (auto room = withinDescriptorBudget(dir->fd()); !room) return Fail(room.error());
    return std::make_unique<pagedLister>(std::move(*dir));
}

Result<fs::FileInfo> sftpHandler::Stat(const std::string& path) {
    auto info = [&] {
        if (auto it = pending_->find(path); it != pending_->end()) return it->second->Stat();
        return fs_->Stat(path);
    }();
    if (!info) return Fail(info.error());
    return info;
}

Result<void> sftpHandler::Mkdir(const std::string& path) { return fs_->Mkdir(path); }

Result<void> sftpHandler::Rmdir(const std::string& path) {
    // Only an empty directory, as every client expects of it.
    return fs_->Rmdir(path);
}

Result<void> sftpHandler::Remove(const std::string& path) {
    return fs_->Remove(path);
}

Result<void> sftpHandler::Rename(const std::string& from, const std::string& to) {
    if (to.empty()) return Fail("empty target");
    return fs_->Rename(from, to);
}

Result<void> sftpHandler::Link(const std::string& from, const std::string& to) {
    if (to.empty()) return Fail("empty target");
    return fs_->Link(from, to);
}

Result<void> sftpHandler::Setstat(const std::string& path, const Attributes& attrs) {
    pathTarget target{*fs_, path};
    return applyAttributes(target, attrs);
}

Result<fs::FileSystemStats> sftpHandler::StatVFS(const std::string& path) {
    auto stats = fs_->StatFS(path);
    if (!stats) return Fail(stats.error());
    return stats;
}

}  // namespace tolvane::sftp
