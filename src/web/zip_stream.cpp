/*
 * Drives one libarchive zip writer: after Open come BeginEntry and Write for each file, then
 * Finish once. onWrite appends whatever libarchive emits to output_, so the caller has to take and
 * clear Output between calls or the whole archive gathers in memory.
 */
#include "web/zip_stream.h"

#include <archive.h>
#include <archive_entry.h>

#include <fmt/format.h>

namespace tolvane::web {
namespace {

// libarchive's output: everything it writes lands in the stream's buffer.
la_ssize_t onWrite(struct archive*, void* self, const void* data, size_t size) {
    static_cast<ZipStream*>(self)->Output().append(static_cast<const char*>(data), size);
    return static_cast<la_ssize_t>(size);
}

}  // namespace

core::Result<std::unique_ptr<ZipStream>> ZipStream::Open() {
    // Owned from here on, so a failing step below frees the archive through the destructor.
    // libarchive keeps this object's address for onWrite; moving the unique_ptr leaves that
    // address unchanged.
    std::unique_ptr<ZipStream> zip(new ZipStream());
    zip->archive_ = archive_write_new();
    if (!zip->archive_) return core::Fail("zip: out of memory");
    // Stored, not deflated: the archive streams at disk speed and media does not shrink anyway.
    if (archive_write_set_format_zip(zip->archive_) != ARCHIVE_OK ||
        archive_write_set_options(zip->archive_, "zip:compression=store,zip:hdrcharset=UTF-8") != ARCHIVE_OK ||
        archive_write_set_bytes_per_block(zip->archive_, 0) != ARCHIVE_OK ||
        archive_write_open2(zip->archive_, zip.get(), nullptr, &onWrite, nullptr, nullptr) != ARCHIVE_OK)
        return core::Fail(zip->failure("open"));
    return zip;
}

ZipStream::~ZipStream() {
    // Freeing an archive that is still open closes it first, which may call onWrite again; output_
    // still exists while this body runs.
    if (archive_) archive_write_free(archive_);
}

core::Error ZipStream::failure(std::string_view op) const {
    const char* text = archive_ ? archive_error_string(archive_) : nullptr;
    return core::Error{core::ErrorKind::other, fmt::format("zip {}: {}", op, text ? text : "failed")};
}

core::Result<void> ZipStream::BeginEntry(std::string_view path, bool isDir, int64_t size, std::time_t modTime,
                                         mode_t permissions) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), &archive_entry_free);
    if (!entry) return core::Fail("zip: out of memory");
    std::string name(path);
    if (isDir && !name.ends_with('/')) name += '/';
    archive_entry_set_pathname_utf8(entry.get(), name.c_str());
    archive_entry_set_filetype(entry.get(), isDir ? AE_IFDIR : AE_IFREG);
    // Drops the file type bits, set separately above: 0100644 becomes 0644.
    archive_entry_set_perm(entry.get(), permissions & 07777);
    archive_entry_set_size(entry.get(), isDir ? 0 : size);
    archive_entry_set_mtime(entry.get(), modTime, 0);
    // Failure codes lie below ARCHIVE_WARN, so an entry with a mere warning is kept.
    if (archive_write_header(archive_, entry.get()) < ARCHIVE_WARN) return core::Fail(failure("header"));
    return {};
}

core::Result<void> ZipStream::Write(std::string_view data) {
    while (!data.empty()) {
        la_ssize_t n = archive_write_data(archive_, data.data(), data.size());
        // Zero counts as failure too, since the loop would otherwise never end; it occurs when
        // data exceeds the announced size.
        if (n <= 0) return core::Fail(failure("write"));
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

core::Result<void> ZipStream::Finish() {
    if (archive_write_close(archive_) != ARCHIVE_OK) return core::Fail(failure("close"));
    return {};
}

}  // namespace tolvane::web
