#pragma once
// A zip archive written piece by piece into a buffer that the caller drains after each step,
// so an archive of any size passes through a bounded amount of memory. libarchive does the
// format (stored entries, zip64 where sizes or offsets need it, UTF-8 names).

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

struct archive;

namespace tolvane::web {

class ZipStream {
public:
    static core::Result<std::unique_ptr<ZipStream>> Open();
    ~ZipStream();
    ZipStream(const ZipStream&) = delete;
    ZipStream& operator=(const ZipStream&) = delete;

    // Starts an entry; a file's data of exactly `size` bytes follows through Write.
    core::Result<void> BeginEntry(std::string_view path, bool isDir, int64_t size, std::time_t modTime,
                                  mode_t permissions);
    core::Result<void> Write(std::string_view data);
    // Writes the central directory; nothing may follow.
    core::Result<void> Finish();

    // Archive bytes produced so far and not yet taken.
    std::string& Output() { return output_; }

private:
    ZipStream() = default;
    core::Error failure(std::string_view op) const;

    struct archive* archive_ = nullptr;
    std::string output_;
};

}  // namespace tolvane::web
