// GET /api/zip: a folder, or a selection of entries of one folder, as one zip archive streamed
// while it is made: no temporary file, and memory bounded by one read buffer whatever the size.

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"
#include "fs/virtual_path.h"
#include "net/blocking_work.h"
#include "web/exchange.h"
#include "web/handler_util.h"
#include "web/server.h"
#include "web/zip_stream.h"

namespace tolvane::web {
namespace {

// Size of the reads that move a file into the archive.
constexpr size_t kZipReadChunk = 256 * 1024;

// Appended piece by piece: g++ 12 at -O3 misreads "/" + std::string as an overlapping copy.
std::string joinVirtual(std::string_view dir, std::string_view name) {
    std::string path(dir == "/" ? std::string_view() : dir);
    path += '/';
    path += name;
    return path;
}

// SECURITY: a selected name is one plain entry of the folder; anything that could name
// another place ("..", separators) is refused before the file system sees it.
bool plainName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string_view::npos;
}

// What a named entry that cannot be looked at is answered with; a NUL byte makes a bad request.
constexpr FileFailures kZipEntryFailures{.missing = {http::status::not_found, "文件或目录不存在"},
                                         .failed = {http::status::not_found, "文件或目录不存在"},
                                         .invalid = FailureAnswer{http::status::bad_request, "无效的请求参数"}};

struct ZipItem {
    std::string path;         // virtual path
    std::string archivePath;  // name inside the archive
    fs::FileInfo info;        // links followed
};

class ZipJob {
public:
    ZipJob(const fs::FileSystem& fs, Exchange& ex, core::Logger& logger, ZipStream& zip)
        : fs_(fs), ex_(ex), logger_(logger), zip_(zip), buffer_(new char[kZipReadChunk]) {}

    // Adds an item and, for a folder, everything beneath it. False once the answer is broken
    // off (the client left, or a file could not be read to its announced end).
    asio::awaitable<bool> Add(ZipItem top) {
        std::vector<ZipItem> pending;
        pending.push_back(std::move(top));
        while (!pending.empty()) {
            ZipItem item = std::move(pending.back());
            pending.pop_back();
            if (item.info.IsDir) {
                if (!co_await entry(item, 0)) co_return false;
                // Folders are read on the blocking pool, as are the files below: storage may be
                // slow, and the connection's event loop serves other clients meanwhile.
                auto listing = net::RunBlocking([this, path = item.path] { return fs_.ListDir(path); });
                auto children = co_await std::move(listing);
                if (!children) {
                    // An unreadable folder stays in the archive, empty.
                    logger_.Log(core::LevelOf(children.error().kind), "Failed to list directory {}: {}", item.path,
                                children.error().message);
                    continue;
                }
                // Reversed onto the stack, so the archive follows the listing's order.
                for (auto it = children->rbegin(); it != children->rend(); ++it) {
                    ZipItem child{joinVirtual(item.path, it->Name), item.archivePath + "/" + it->Name, *it};
                    if (child.info.IsSymlink()) {
                        // A link to a file is packed as that file; a link to a folder is left
                        // out, so no loop of links can make the walk endless.
                        auto target = fs_.Stat(child.path);
                        if (!target || !target->IsRegular()) continue;
                        child.info = *target;
                        child.info.Name = it->Name;
                    }
                    if (child.info.IsDir || child.info.IsRegular()) pending.push_back(std::move(child));
                }
            } else if (item.info.IsRegular()) {
                if (!co_await file(item)) co_return false;
            }
        }
        co_return true;
    }

    asio::awaitable<bool> Finish() {
        if (auto done = zip_.Finish(); !done) {
            logger_.Error("Failed to zip: {}", done.error().message);
            co_return false;
        }
        co_return co_await flush();
    }

private:
    asio::awaitable<bool> flush() {
        std::string& out = zip_.Output();
        bool ok = co_await ex_.StreamData(out);
        out.clear();
        co_return ok;
    }

    asio::awaitable<bool> entry(const ZipItem& item, int64_t size) {
        auto modTime = std::chrono::system_clock::to_time_t(item.info.ModTime);
        if (auto begun = zip_.BeginEntry(item.archivePath, item.info.IsDir, size, modTime, item.info.Mode); !begun) {
            logger_.Error("Failed to zip {}: {}", item.path, begun.error().message);
            co_return false;
        }
        co_return co_await flush();
    }

    // One piece of a file read and packed; the log line's text when that failed.
    struct Piece {
        size_t size = 0;
        std::string failure;
    };

    Piece packPiece(fs::File& file, const ZipItem& item, int64_t left) {
        auto got = file.Read(std::span<char>(buffer_.get(), static_cast<size_t>(std::min<int64_t>(left, kZipReadChunk))));
        if (!got || *got == 0) {
            // Shrunk or failing while being read: the archive cannot be finished honestly.
            return {0, fmt::format("Failed to read file {}: {}", item.path,
                                   got ? std::string("file shrank while being read") : got.error().message)};
        }
        if (auto written = zip_.Write(std::string_view(buffer_.get(), *got)); !written)
            return {0, fmt::format("Failed to zip {}: {}", item.path, written.error().message)};
        return {*got, {}};
    }

    asio::awaitable<bool> file(const ZipItem& item) {
        auto opening = net::RunBlocking([this, path = item.path] { return fs_.Open(path); });
        auto opened = co_await std::move(opening);
        if (!opened) {
            // Gone or unreadable since it was listed: left out rather than breaking the archive.
            logger_.Log(core::LevelOf(opened.error().kind), "Failed to open file {}: {}", item.path,
                        opened.error().message);
            co_return true;
        }
        // The size is taken from the open file, so the entry announces what is read from it.
        auto info = opened->Stat();
        int64_t size = info ? info->Size : item.info.Size;
        if (!co_await entry(item, size)) co_return false;
        int64_t left = size;
        while (left > 0) {
            // The coroutine waits while the pool works, so the file, buffer and archive are
            // never touched from two threads at once.
            auto packing = net::RunBlocking([this, &source = *opened, &item, left] { return packPiece(source, item, left); });
            Piece piece = co_await std::move(packing);
            if (!piece.failure.empty()) {
                logger_.Error("{}", piece.failure);
                co_return false;
            }
            left -= static_cast<int64_t>(piece.size);
            if (!co_await flush()) co_return false;
        }
        co_return true;
    }

    const fs::FileSystem& fs_;
    Exchange& ex_;
    core::Logger& logger_;
    ZipStream& zip_;
    std::unique_ptr<char[]> buffer_;
};

}  // namespace

asio::awaitable<void> Server::handleZip(Exchange& ex) {
    auto params = ParseUrlEncoded(ex.Target().rawQuery);
    if (!params) {
        co_await ex.SendError(http::status::bad_request, "无效的请求参数");
        co_return;
    }
    std::string dir = "/";
    std::vector<std::string> names;
    for (const auto& [key, value] : *params) {
        if (key == "path") dir = value;
        if (key != "name") continue;
        if (!plainName(value)) {
            co_await ex.SendError(http::status::bad_request, "无效的请求参数");
            co_return;
        }
        if (std::ranges::find(names, value) == names.end()) names.push_back(value);
    }
    dir = fs::CleanVirtualPath(dir);

    // Everything named is checked before the answer starts: afterwards no error can be told.
    std::vector<ZipItem> items;
    std::string folderName = dir == "/" ? "根目录" : std::string(core::BaseName(dir));
    if (names.empty()) {
        auto info = ex.files->Stat(dir);
        if (!info) {
            auto answer = FailureFor(kZipEntryFailures, info.error().kind);
            co_await ex.SendError(answer.status, answer.text);
            co_return;
        }
        if (!info->IsDir) {
            co_await ex.SendError(http::status::not_found, "文件或目录不存在");
            co_return;
        }
        if (dir == "/") {
            // The root's entries go to the top of the archive.
            auto children = ex.files->ListDir(dir);
            if (!children) {
                co_await ex.SendError(http::status::internal_server_error, "无法列出目录: " + children.error().message);
                co_return;
            }
            for (const auto& child : *children) names.push_back(child.Name);
        } else {
            items.push_back(ZipItem{dir, folderName, *info});
        }
    }
    for (const auto& name : names) {
        std::string path = joinVirtual(dir, name);
        auto info = ex.files->Stat(path);
        if (!info) {
            auto answer = FailureFor(kZipEntryFailures, info.error().kind);
            co_await ex.SendError(answer.status, answer.text);
            co_return;
        }
        if (!info->IsDir && !info->IsRegular()) continue;
        items.push_back(ZipItem{path, name, *info});
    }
    std::string archiveName = (items.size() == 1 ? items.front().archivePath : folderName) + ".zip";

    auto zip = ZipStream::Open();
    if (!zip) {
        logger_.Error("Failed to zip {}: {}", dir, zip.error().message);
        co_await ex.SendError(http::status::internal_server_error, "打包失败");
        co_return;
    }
    std::vector<std::pair<http::field, std::string>> headers;
    headers.emplace_back(http::field::content_disposition, ContentDisposition(archiveName));
    headers.emplace_back(http::field::content_type, "application/zip");
    if (!co_await ex.BeginStream(std::move(headers))) co_return;
    ZipJob job(*ex.files, ex, logger_, **zip);
    for (auto& item : items) {
        if (!co_await job.Add(std::move(item))) {
            ex.CloseAfter();
            co_return;
        }
    }
    if (!co_await job.Finish() || !co_await ex.EndStream()) ex.CloseAfter();
}

}  // namespace tolvane::web
