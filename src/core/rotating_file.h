#pragma once
// A file that is only appended to, one whole record (a line) per write, that moves itself
// aside when it grows too large and can be reopened at its path after an outside tool (such
// as logrotate) renamed it. Backups are "path.1" (the newest) to "path.N" (the oldest).
// Safe for many threads: one lock covers each write together with the rotation before it,
// so no record is lost, split or written twice across a rotation or a reopen.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tolvane::core {

struct RotationLimits {
    uint64_t MaxBytes = 0;    // a file never grows past this by a record (0: never rotated)
    int64_t MaxBackups = 0;   // rotated files kept (0: a full file is removed)
};

class RotatingFile {
public:
    // Opens the file for appending, creating it and its directory when missing.
    static Result<std::unique_ptr<RotatingFile>> Open(std::string path, RotationLimits limits);
    ~RotatingFile();
    RotatingFile(const RotatingFile&) = delete;
    RotatingFile& operator=(const RotatingFile&) = delete;

    // Appends the record with one write call. When it would carry a non-empty file past
    // MaxBytes, the file is rotated first and the record starts the new one; a record larger
    // than MaxBytes still goes whole into a file of its own. After Close, does nothing.
    Result<void> Append(std::string_view record);

    // Opens the path again and writes there from now on; the file held until now is closed
    // wherever it was moved. On failure the old file is kept.
    Result<void> Reopen();

    // Closes the file; later records are dropped.
    Result<void> Close();

    const std::string& Path() const { return path_; }

private:
    struct OpenedToken {};  // only Open makes one

public:
    RotatingFile(OpenedToken, std::string path, RotationLimits limits, int fd, uint64_t size);

private:
    // Moves the backups one number up and the file to "path.1", then starts a new file.
    // Caller holds mutex_.
    Result<void> rotate();
    // Takes fd as the file written from now on, closing the one before. Caller holds mutex_.
    Result<void> replaceFd(int fd, uint64_t size);

    const std::string path_;
    const RotationLimits limits_;
    std::mutex mutex_;
    int fd_;          // -1 once closed
    uint64_t size_;   // bytes in the file written to, as far as this process knows
};

}  // namespace tolvane::core
