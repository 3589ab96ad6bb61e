#pragma once
// The file system every protocol works through. Paths are virtual: slash-separated and
// relative to the published root ("/" is the root itself). The one implementation,
// LocalFileSystem, resolves every path beneath a descriptor of the root, so nothing outside
// it is ever reached, through symbolic links neither.

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/platform.h"

namespace tolvane::fs {

using core::Result;

struct FileInfo {
    std::string Name;  // last path element as the host reports it
    int64_t Size = 0;
    uint32_t Mode = 0;  // the host's st_mode: type bits, setuid/setgid/sticky and permissions
    std::chrono::system_clock::time_point ModTime;
    bool IsDir = false;

    bool IsSymlink() const;
    bool IsRegular() const;
};

FileInfo InfoFromStat(std::string name, const struct stat& st);

// Figures of the file system that holds an entry, as the host reports them.
struct FileSystemStats {
    uint64_t BlockSize = 0;      // preferred block size for I/O
    uint64_t FragmentSize = 0;   // the unit that Blocks, FreeBlocks and AvailBlocks count in
    uint64_t Blocks = 0;
    uint64_t FreeBlocks = 0;
    uint64_t AvailBlocks = 0;    // free blocks that an unprivileged user may use
    uint64_t Files = 0;
    uint64_t FreeFiles = 0;
    uint64_t AvailFiles = 0;
    uint64_t FileSystemID = 0;
    uint64_t Flags = 0;          // read-only (1) and no-setuid (2), as the host's statvfs
    uint64_t NameMax = 0;
};

// Times to set on an entry; a missing one is left as it is.
struct FileTimes {
    std::optional<std::chrono::system_clock::time_point> AccessTime;
    std::optional<std::chrono::system_clock::time_point> ModTime;
};

// Only the nine permission bits are ever set on an entry: setuid, setgid and sticky are
// dropped from any mode a client asks for.
constexpr uint32_t kPermissionBits = 0777;

FileSystemStats StatsFromStatvfs(const struct statvfs& sv);
// The pair utimensat and futimens take: a missing time becomes UTIME_OMIT.
void TimespecsFor(const FileTimes& times, struct timespec (&out)[2]);

using core::Descriptor;

// Where an upload that is not yet visible will appear: its directory and its name there.
// A File carrying one was written into an unnamed file (or, where the host has none, a
// hidden one) and takes the name only through Publish.
struct PendingName {
    Descriptor dir;
    std::string name;
    std::string hiddenName;  // empty for an unnamed file
};

// An open file owned by its holder; closed on destruction if not closed before. An
// unpublished upload is discarded when closed.
class File {
public:
    File() = default;
    // path names the file in the client's terms (a virtual path); it goes into error texts.
    File(int fd, std::string path, bool appendOnly, int64_t sizeAtOpen = -1);
    File(int fd, std::string path, PendingName pending);
    ~File();
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    // The host descriptor, for zero-copy sends; stays owned by this File.
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    // True for an upload that has not taken its name yet.
    bool isPending() const { return pending_ != nullptr; }

    // Reads up to buffer.size() bytes; 0 means end of file.
    Result<size_t> Read(std::span<char> buffer);
    Result<size_t> ReadAt(std::span<char> buffer, int64_t offset);
    // Writes all of data at the current position (at the end for an append handle).
    Result<void> Write(std::string_view data);
    // Writes all of data at offset; refused on a handle opened for appending.
    Result<void> WriteAt(std::string_view data, int64_t offset);
    Result<int64_t> Seek(int64_t offset);
    // The current position of a handle that reads or writes in sequence.
    Result<int64_t> Position() const;
    // Cuts the file (or extends it with zeros) to length bytes.
    Result<void> Truncate(int64_t length);
    Result<FileInfo> Stat() const;
    // The size the file had when it was opened, as its opener saw it; -1 when unknown.
    // Saves a Stat for a reader that only needs the size it will send.
    int64_t SizeAtOpen() const { return sizeAtOpen_; }
    // Gives a pending upload its name in one step and closes it. With replace, an existing
    // file of that name is replaced; without, an existing name fails with already_exists
    // and nothing changes. Either way the file is closed afterwards.
    Result<void> Publish(bool replace);
    // Closes; a pending upload is discarded and leaves nothing behind.
    Result<void> Close();

    // Flushes the file's data and metadata to the storage device.
    Result<void> Sync();
    Result<void> SetTimes(const FileTimes& times);
    // Sets the permission bits (kPermissionBits) of the file; other bits of mode are ignored.
    Result<void> Chmod(uint32_t mode);
    Result<FileSystemStats> StatFS() const;

private:
    int fd_ = -1;
    std::string path_;
    bool appendOnly_ = false;
    int64_t sizeAtOpen_ = -1;
    std::unique_ptr<PendingName> pending_;
};

// An open directory read forward a page at a time, in the order the host keeps its entries
// (not sorted): each page goes on where the last one ended, so reading a directory of N
// entries costs O(N) whatever the page size, and memory stays within one page. Entries added
// or removed while it is read may or may not appear; none appears twice.
class Directory {
public:
    Directory() = default;
    // Takes ownership of the stream; path names it in the client's terms, for error texts.
    Directory(DIR* stream, std::string path);
    Directory(Directory&&) noexcept = default;
    Directory& operator=(Directory&&) noexcept = default;

    bool isOpen() const { return stream_ != nullptr; }
    // The host descriptor the stream holds; stays owned by this Directory.
    int fd() const;
    // The next `count` entries (without "." and ".."), links shown as links, never followed;
    // entries that vanish before their metadata is read are skipped. Fewer than `count` only
    // at the end of the directory.
    Result<std::vector<FileInfo>> Next(size_t count);

private:
    struct CloseStream {
        void operator()(DIR* stream) const;
    };
    std::unique_ptr<DIR, CloseStream> stream_;
    std::string path_;
};

struct WriteOpenFlags {
    bool create = false;     // create the file (and missing parents) when it is missing
    bool exclusive = false;  // with create: fail when the file already exists
};

class FileSystem {
public:
    virtual ~FileSystem() = default;

    // Host paths, not mapped into the root.
    virtual Result<std::string> Abs(std::string_view hostPath) const = 0;
    // Creates missing parents (0755), opens write-only for appending, creating with 0644.
    virtual Result<File> Append(std::string_view path) const = 0;
    // Creates missing parents (0755), opens read-write, creating with 0666 and truncating.
    virtual Result<File> Create(std::string_view path) const = 0;
    // Creates missing parents (0755) and opens a new file (0666) for reading and writing that
    // nobody can see until File::Publish gives it the path's name; closed unpublished, or
    // when the process dies, it leaves nothing behind. A directory at the path is refused.
    virtual Result<File> CreateUnpublished(std::string_view path) const = 0;
    // (true) when the entry's metadata can be read, (false, no error) when it does not
    // exist, (false, error) otherwise, a refused path included.
    virtual Result<bool> Exists(std::string_view path) const = 0;
    virtual bool IsAbs(std::string_view hostPath) const = 0;
    // Joins the non-empty elements with the host separator and cleans the result.
    virtual std::string Join(const std::vector<std::string>& elements) const = 0;
    // The entries of a directory in ascending byte order of name, links not followed;
    // entries whose metadata cannot be read are left out.
    virtual Result<std::vector<FileInfo>> ListDir(std::string_view path) const = 0;
    // Opens a directory to be read page by page (Directory::Next).
    virtual Result<Directory> OpenDir(std::string_view path) const = 0;
    // Creates the directory and missing parents (0755); an existing directory is fine.
    virtual Result<void> Mkdir(std::string_view path) const = 0;
    // Creates missing parents (0755) and then the directory itself, which must be new: an
    // existing entry at the path, the root included, fails with already_exists.
    virtual Result<void> MkdirExclusive(std::string_view path) const = 0;
    // Opens an existing regular file read-only.
    virtual Result<File> Open(std::string_view path) const = 0;
    // Opens a regular file read-write for positioned writing without truncating it.
    virtual Result<File> OpenWrite(std::string_view path, WriteOpenFlags flags) const = 0;
    // The root itself is refused (permission_denied) by every removal and rename below.
    // Removes one file or one empty directory.
    virtual Result<void> Remove(std::string_view path) const = 0;
    // Removes one empty directory; a file or a directory with content is refused.
    virtual Result<void> Rmdir(std::string_view path) const = 0;
    // Removes the entry and everything beneath it; a missing entry is fine.
    virtual Result<void> RemoveDir(std::string_view path) const = 0;
    // Renames, replacing an existing file at the new path; parents are not created.
    virtual Result<void> Rename(std::string_view oldPath, std::string_view newPath) const = 0;
    // Renames only onto a free name: an existing entry at the new path fails with
    // already_exists and stays as it is, however many renames race for the name.
    virtual Result<void> RenameNoReplace(std::string_view oldPath, std::string_view newPath) const = 0;
    // Metadata, following symbolic links.
    virtual Result<FileInfo> Stat(std::string_view path) const = 0;

    // The following follow symbolic links, like Stat.
    // Sets the access and/or modification time of the entry.
    virtual Result<void> SetTimes(std::string_view path, const FileTimes& times) const = 0;
    // Sets the permission bits (kPermissionBits) of the entry; other bits of mode are ignored.
    virtual Result<void> Chmod(std::string_view path, uint32_t mode) const = 0;
    // Cuts or extends an existing file to size bytes.
    virtual Result<void> Truncate(std::string_view path, int64_t size) const = 0;
    // Figures of the file system that holds the entry.
    virtual Result<FileSystemStats> StatFS(std::string_view path) const = 0;
    // Makes newPath a second name of the file at oldPath (a symbolic link at oldPath is linked
    // itself, not its target); an existing entry at newPath is an error.
    virtual Result<void> Link(std::string_view oldPath, std::string_view newPath) const = 0;
};

}  // namespace tolvane::fs
