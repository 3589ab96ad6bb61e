#include "fs/user_file_system.h"

#include <fmt/format.h>

#include "fs/local_file_system.h"

namespace tolvane::fs {

namespace {

// SECURITY: the one answer to every change a read-only user asks for.
std::unexpected<core::Error> refused() { return core::Fail(core::ErrorKind::not_permitted, "permission denied"); }

}  // namespace

Result<std::string> ReadOnlyFileSystem::Abs(std::string_view hostPath) const { return inner_->Abs(hostPath); }
Result<File> ReadOnlyFileSystem::Append(std::string_view) const { return refused(); }
Result<File> ReadOnlyFileSystem::Create(std::string_view) const { return refused(); }
Result<File> ReadOnlyFileSystem::CreateUnpublished(std::string_view) const { return refused(); }
Result<bool> ReadOnlyFileSystem::Exists(std::string_view path) const { return inner_->Exists(path); }
bool ReadOnlyFileSystem::IsAbs(std::string_view hostPath) const { return inner_->IsAbs(hostPath); }
std::string ReadOnlyFileSystem::Join(const std::vector<std::string>& elements) const { return inner_->Join(elements); }
Result<std::vector<FileInfo>> ReadOnlyFileSystem::ListDir(std::string_view path) const { return inner_->ListDir(path); }
Result<Directory> ReadOnlyFileSystem::OpenDir(std::string_view path) const { return inner_->OpenDir(path); }
Result<void> ReadOnlyFileSystem::Mkdir(std::string_view) const { return refused(); }
Result<void> ReadOnlyFileSystem::MkdirExclusive(std::string_view) const { return refused(); }
Result<File> ReadOnlyFileSystem::Open(std::string_view path) const { return inner_->Open(path); }
Result<File> ReadOnlyFileSystem::OpenWrite(std::string_view, WriteOpenFlags) const { return refused(); }
Result<void> ReadOnlyFileSystem::Remove(std::string_view) const { return refused(); }
Result<void> ReadOnlyFileSystem::RemoveDir(std::string_view) const { return refused(); }
Result<void> ReadOnlyFileSystem::Rmdir(std::string_view) const { return refused(); }
Result<void> ReadOnlyFileSystem::Rename(std::string_view, std::string_view) const { return refused(); }
Result<void> ReadOnlyFileSystem::RenameNoReplace(std::string_view, std::string_view) const { return refused(); }
Result<FileInfo> ReadOnlyFileSystem::Stat(std::string_view path) const { return inner_->Stat(path); }
Result<void> ReadOnlyFileSystem::SetTimes(std::string_view, const FileTimes&) const { return refused(); }
Result<void> ReadOnlyFileSystem::Chmod(std::string_view, uint32_t) const { return refused(); }
Result<void> ReadOnlyFileSystem::Truncate(std::string_view, int64_t) const { return refused(); }
Result<FileSystemStats> ReadOnlyFileSystem::StatFS(std::string_view path) const { return inner_->StatFS(path); }
Result<void> ReadOnlyFileSystem::Link(std::string_view, std::string_view) const { return refused(); }

Result<std::shared_ptr<const FileSystem>> FileSystemFor(const FileSystem& shared, const core::User& user) {
    // The shared file system outlives every session: borrowed, not owned.
    std::shared_ptr<const FileSystem> view(std::shared_ptr<const FileSystem>{}, &shared);
    auto home = LocalFileSystem::RelativePath(user.HomeDir);
    if (!home) return core::Fail(home.error().kind, fmt::format("home {}: {}", user.HomeDir, home.error().message));
    if (*home != ".") {
        // SECURITY: the home becomes a root of its own, resolved beneath by the kernel like the
        // shared one, so nothing outside it can be reached, not even through a link that leads
        // from the home into another part of the tree. A file system that cannot make such a
        // root refuses the account rather than showing it the whole tree.
        const auto* local = dynamic_cast<const LocalFileSystem*>(&shared);
        if (local == nullptr) return core::Fail(core::ErrorKind::permission_denied, "home directories are not supported");
        auto confined = local->Beneath(*home);
        if (!confined && confined.error().kind == core::ErrorKind::not_found) {
            // A missing home is made (with its parents) at the first login.
            if (auto made = local->Mkdir(*home); !made) return std::unexpected(made.error());
            confined = local->Beneath(*home);
        }
        if (!confined) return std::unexpected(confined.error());
        view = std::move(*confined);
    }
    if (!user.CanWrite()) view = std::make_shared<ReadOnlyFileSystem>(std::move(view));
    return view;
}

}  // namespace tolvane::fs
