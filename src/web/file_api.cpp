// The JSON file API behind the session check: list, download, upload, delete, rename, mkdir.

#include <algorithm>
#include <array>
#include <ctime>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/metrics.h"
#include "core/text.h"
#include "fs/virtual_path.h"
#include "net/blocking_work.h"
#include "web/exchange.h"
#include "web/handler_util.h"
#include "web/media_types.h"
#include "web/multipart.h"
#include "web/server.h"

namespace tolvane::web {
namespace {

using core::ErrorKind;
using core::Result;

// The answers of each file route when its operation fails.
constexpr FileFailures kListFailures{.missing = {http::status::internal_server_error, "无法列出目录", true},
                                     .failed = {http::status::internal_server_error, "无法列出目录", true}};
constexpr FileFailures kDownloadFailures{.missing = {http::status::not_found, "文件不存在"},
                                         .failed = {http::status::internal_server_error, "无法打开文件"},
                                         .directory = FailureAnswer{http::status::bad_request, "不能下载目录"}};
constexpr FailureAnswer kUploadExists{http::status::conflict, "文件已存在"};
constexpr FileFailures kUploadCreateFailures{.missing = {http::status::internal_server_error, "无法创建文件"},
                                             .failed = {http::status::internal_server_error, "无法创建文件"},
                                             .existing = kUploadExists,
                                             .directory = kUploadExists};
constexpr FileFailures kUploadWriteFailures{.missing = {http::status::internal_server_error, "文件写入失败"},
                                            .failed = {http::status::internal_server_error, "文件写入失败"},
                                            .existing = kUploadExists};
constexpr FileFailures kDeleteFailures{.missing = {http::status::not_found, "文件或目录不存在"},
                                       .failed = {http::status::internal_server_error, "删除失败", true}};
constexpr FileFailures kRenameFailures{.missing = {http::status::internal_server_error, "重命名失败", true},
                                       .failed = {http::status::internal_server_error, "重命名失败", true},
                                       .existing = FailureAnswer{http::status::conflict, "目标文件或目录已存在"}};
constexpr FailureAnswer kRenameSourceMissing{http::status::not_found, "原文件或目录不存在"};
constexpr FileFailures kMkdirFailures{.missing = {http::status::internal_server_error, "创建目录失败", true},
                                      .failed = {http::status::internal_server_error, "创建目录失败", true},
                                      .existing = FailureAnswer{http::status::conflict, "目录已存在"}};
// The file system refuses to remove or rename the published root; these are its words here.
constexpr FailureAnswer kDeleteRoot{http::status::bad_request, "不能删除根目录"};
constexpr FailureAnswer kRenameRoot{http::status::bad_request, "不能重命名根目录"};

// A failed rename names one of two paths; which one failed is looked at only now.
FailureAnswer renameFailure(const fs::FileSystem& files, const std::string& oldPath, const std::string& newPath,
                            ErrorKind kind) {
    if (oldPath == "/") return kRenameRoot;
    if (auto source = files.Exists(oldPath); !source || !*source) return kRenameSourceMissing;
    if (auto target = files.Exists(newPath); target && *target) return *kRenameFailures.existing;
    return FailureFor(kRenameFailures, kind);
}

asio::awaitable<void> sendFailure(Exchange& ex, FailureAnswer answer, const core::Error& error) {
    std::string text(answer.text);
    if (answer.withCause) text += ": " + error.message;
    co_await ex.SendError(answer.status, text);
}

// A modification time as "2006-01-02 15:04:05" in local time, appended in place.
void appendModTime(std::string& out, std::chrono::system_clock::time_point time) {
    std::time_t t = std::chrono::system_clock::to_time_t(time);
    std::tm local{};
    localtime_r(&t, &local);
    std::array<char, 64> text;
    auto written = fmt::format_to_n(text.data(), text.size(), "{:%Y-%m-%d %H:%M:%S}", local);
    out.append(text.data(), std::min(written.size, text.size()));
}

// {"files": [...], "is_root": ..., "path": ...}; each entry keeps the key order name, size,
// is_dir, mod_time.
// Written straight into the answer's text: a large folder would otherwise be built as a
// tree of JSON values first, several allocations per entry.
std::string listingJSON(const std::string& path, const std::vector<fs::FileInfo>& entries) {
    constexpr size_t kBytesPerEntry = 96;
    std::string out;
    out.reserve(64 + path.size() + entries.size() * kBytesPerEntry);
    out += "{\"files\":[";
    for (size_t i = 0; i < entries.size(); ++i) {
        const auto& info = entries[i];
        out += i == 0 ? "{\"name\":" : ",{\"name\":";
        AppendJsonString(out, info.Name);
        out += ",\"size\":";
        fmt::format_int size(info.Size);
        out.append(size.data(), size.size());
        out += info.IsDir ? ",\"is_dir\":true,\"mod_time\":\"" : ",\"is_dir\":false,\"mod_time\":\"";
        appendModTime(out, info.ModTime);
        out += "\"}";
    }
    out += path == "/" ? "],\"is_root\":true,\"path\":" : "],\"is_root\":false,\"path\":";
    AppendJsonString(out, path);
    out += '}';
    return out;
}

nlohmann::json uploadAnswer(const std::string& fileName, int64_t size, const std::string& path) {
    nlohmann::json out = nlohmann::json::object();
    out["message"] = "上传成功";
    out["filename"] = fileName;
    out["size"] = size;
    out["path"] = path;
    return out;
}

// What a download needs of an opened regular file: the size its opening saw (one system
// call less per download), else what the descriptor tells now.
Result<fs::FileInfo> openedInfo(const fs::File& file) {
    if (file.SizeAtOpen() < 0) return file.Stat();
    fs::FileInfo info;
    info.Size = file.SizeAtOpen();
    return info;
}

// How a download is named to the browser: an attachment, unless the page asks to show the
// file and its type is on the safe list: then inline under that type, sandboxed and never
// sniffed into something else.
struct DownloadNaming {
    std::string disposition;  // Content-Disposition
    std::string_view type;    // Content-Type
};

DownloadNaming downloadNaming(Exchange& ex, const std::string& name, bool inlineWanted) {
    auto inlineType = inlineWanted ? InlineMediaType(name) : std::nullopt;
    if (!inlineType) return {ContentDisposition(name), "application/octet-stream"};
    // SECURITY: even a file shown inline runs no script and gets no origin of its own.
    ex.AddHeader("Content-Security-Policy", "sandbox");
    return {"inline" + ContentDisposition(name).substr(std::string_view("attachment").size()), *inlineType};
}

// Receives the upload's form: the first file of field "file" goes into an unnamed file in
// its destination's directory; everything else is dropped as it passes.
class UploadSink final : public MultipartHandler {
public:
    UploadSink(const fs::FileSystem& fs, std::string target) : fs_(fs), target_(std::move(target)) {}
    ~UploadSink() override { discard(); }

    void OnPartBegin(const PartHeader& header) override {
        if (sawFile_ || !header.isFormData || header.name != "file" || header.fileName.empty()) return;
        sawFile_ = true;
        inFile_ = true;
        fileName = UploadFileName(header.fileName);
        destination = fs::CleanVirtualPath(fs_.Join({target_, fileName}));
        // An existing name is found out when the upload takes it (Commit), never before: a
        // look now could be outdated by then.
        auto file = fs_.CreateUnpublished(destination);
        if (!file) {
            createError = file.error();
            return;
        }
        file_ = std::move(*file);
    }

    void OnPartData(std::string_view data) override {
        if (!inFile_ || !file_.isOpen() || writeError) return;
        if (auto written = file_.Write(data); !written) writeError = written.error();
        else size += static_cast<int64_t>(data.size());
    }

    void OnPartEnd() override { inFile_ = false; }

    bool SawFile() const { return sawFile_; }

    // Gives the complete file its name in one step; a name taken meanwhile fails with
    // already_exists and keeps its file.
    Result<void> Commit() { return file_.Publish(false); }

    // Drops the unnamed file, if any: nothing of it stays behind.
    void discard() {
        if (file_.isOpen()) (void)file_.Close();  // an unpublished upload: its bytes are dropped anyway
    }

    std::string fileName;
    std::string destination;
    std::optional<core::Error> createError;
    std::optional<core::Error> writeError;
    int64_t size = 0;

private:
    const fs::FileSystem& fs_;
    std::string target_;
    bool sawFile_ = false;
    bool inFile_ = false;
    fs::File file_;
};

// The text fields of a small JSON body, or nothing after answering 400 when the body is too
// large, unreadable or not the expected JSON. The keys must outlive the call.
asio::awaitable<std::optional<std::vector<std::string>>> readTextFields(Exchange& ex,
                                                                        const std::vector<std::string_view>& keys) {
    // SECURITY: JSON only: a form or a text/plain post is what a page of another site can
    // send without the browser asking first.
    if (BareMediaType(ex.Header(http::field::content_type)) != "application/json") {
        co_await ex.SendError(http::status::unsupported_media_type, "请求内容必须是 JSON");
        co_return std::nullopt;
    }
    auto [bodyError, body] = co_await ex.ReadBody(kMaxSmallBody);
    auto fields = bodyError == BodyError::none ? DecodeTextFields(body, keys) : std::nullopt;
    if (!fields) co_await ex.SendError(http::status::bad_request, "无效的请求参数");
    co_return fields;
}

const std::vector<std::string_view> kPathField = {"path"};
const std::vector<std::string_view> kRenameFields = {"oldPath", "newPath"};

// The virtual paths named by the fields of a small JSON body, cleaned, or nothing after
// answering 400 (with `whenEmpty` when one of them is empty).
asio::awaitable<std::optional<std::vector<std::string>>> readPaths(Exchange& ex,
                                                                   const std::vector<std::string_view>& keys,
                                                                   std::string_view whenEmpty) {
    auto fields = co_await readTextFields(ex, keys);
    if (!fields) co_return std::nullopt;
    if (std::ranges::any_of(*fields, [](const std::string& field) { return field.empty(); })) {
        co_await ex.SendError(http::status::bad_request, whenEmpty);
        co_return std::nullopt;
    }
    for (auto& field : *fields) field = fs::CleanVirtualPath(field);
    co_return fields;
}

}  // namespace

asio::awaitable<void> Server::handleList(Exchange& ex) {
    std::string path = fs::CleanVirtualPath(ex.Query("path").value_or("/"));
    // A big directory takes a while to read: not on the connection's event loop.
    auto reading = net::RunBlocking([files = ex.files, path] { return files->ListDir(path); });
    auto entries = co_await std::move(reading);
    if (!entries) {
        logger_.Log(core::LevelOf(entries.error().kind), "Failed to list directory {}: {}", path, entries.error().message);
        co_await sendFailure(ex, FailureFor(kListFailures, entries.error().kind), entries.error());
        co_return;
    }
    co_await ex.Send(http::status::ok, "application/json; charset=utf-8", listingJSON(path, *entries));
}

asio::awaitable<void> Server::handleDownload(Exchange& ex) {
    std::string path = fs::CleanVirtualPath(ex.wildcard);
    // One resolution of the path: the file is opened, and its size and type come from the
    // open descriptor; why it would not open is told by the kind of the error.
    auto file = ex.files->Open(path);
    auto info = file ? openedInfo(*file) : Result<fs::FileInfo>(core::Fail(file.error()));
    if (!info) {
        const auto kind = info.error().kind;
        if (kind == ErrorKind::not_found) logger_.Info("File not found: {}", path);
        else logger_.Log(core::LevelOf(kind), "Failed to open file {}: {}", path, info.error().message);
        co_await sendFailure(ex, FailureFor(kDownloadFailures, kind), info.error());
        co_return;
    }
    const auto size = static_cast<uint64_t>(std::max<int64_t>(info->Size, 0));
    // Resumed downloads and media seeking ask for one range. An If-Range can only name a
    // validator this server never issued, so it always falls back to the whole file.
    ByteRange range;
    if (ex.Header(http::field::if_range).empty()) range = ParseRange(ex.Header(http::field::range), size);
    if (range.kind == ByteRange::Kind::unsatisfiable) {
        ex.AddHeader(http::field::accept_ranges, "bytes");
        ex.AddHeader(http::field::content_range, fmt::format("bytes */{}", size));
        co_await ex.Send(http::status::range_not_satisfiable, "", "");
        co_return;
    }
    auto naming = downloadNaming(ex, std::string(core::BaseName(path)), ex.Query("inline") == "1");
    std::array<std::pair<http::field, std::string_view>, 4> headers{{{http::field::content_disposition, naming.disposition},
                                                                     {http::field::content_type, naming.type},
                                                                     {http::field::accept_ranges, "bytes"},
                                                                     {http::field::content_range, {}}}};
    const bool partial = range.kind == ByteRange::Kind::partial;
    std::string contentRange = partial ? fmt::format("bytes {}-{}/{}", range.first, range.last, size) : std::string();
    headers[3].second = contentRange;
    const int64_t offset = partial ? static_cast<int64_t>(range.first) : 0;
    const int64_t length = static_cast<int64_t>(partial ? range.Length() : size);
    co_await ex.SendFileBody(partial ? http::status::partial_content : http::status::ok,
                             std::span(headers).first(partial ? 4 : 3), *file, offset, length);
    // An answer left unfinished closes the connection; how much of it arrived is unknown.
    core::ServerMetrics::Process().TransferEnded(
        core::Protocol::web, core::Direction::download,
        ex.ClosesAfter() ? core::TransferResult::failed : core::TransferResult::complete,
        ex.ClosesAfter() ? 0 : static_cast<uint64_t>(length));
}

asio::awaitable<void> Server::handleUpload(Exchange& ex) {
    std::string target = fs::CleanVirtualPath(ex.Query("path").value_or("/"));
    static constexpr std::string_view kBadForm = "文件太大或请求格式错误";
    auto boundary = MultipartBoundary(ex.Header(http::field::content_type));
    if (!boundary) {
        co_await ex.SendError(http::status::bad_request, kBadForm);
        co_return;
    }
    // 0: uploads of any size.
    auto limit = config_.UploadMaxSize > 0 ? static_cast<uint64_t>(config_.UploadMaxSize) : UINT64_MAX;
    UploadSink sink(*ex.files, target);
    MultipartParser parser(*boundary, sink);
    auto bodyError = co_await ex.StreamBody(limit, [&parser](std::string_view data) { return parser.Feed(data); });
    if (bodyError != BodyError::none || !parser.Complete()) {
        core::ServerMetrics::Process().Transfer(core::Protocol::web, core::Direction::upload, core::TransferResult::aborted);
        sink.discard();
        co_await ex.SendError(http::status::bad_request, kBadForm);
        co_return;
    }
    if (!sink.SawFile()) {
        co_await ex.SendError(http::status::bad_request, "未找到上传文件");
        co_return;
    }
    if (sink.createError) {
        logger_.Log(core::LevelOf(sink.createError->kind), "Failed to create file {}: {}", sink.destination,
                    sink.createError->message);
        co_await sendFailure(ex, FailureFor(kUploadCreateFailures, sink.createError->kind), *sink.createError);
        co_return;
    }
    if (sink.writeError) {
        sink.discard();
        logger_.Error("Failed to write file {}: {}", sink.destination, sink.writeError->message);
        co_await sendFailure(ex, FailureFor(kUploadWriteFailures, sink.writeError->kind), *sink.writeError);
        co_return;
    }
    // The name is taken in one step; a name that exists, or was taken meanwhile, keeps its file.
    if (auto committed = sink.Commit(); !committed) {
        sink.discard();
        logger_.Log(core::LevelOf(committed.error().kind), "Failed to write file {}: {}", sink.destination,
                    committed.error().message);
        co_await sendFailure(ex, FailureFor(kUploadWriteFailures, committed.error().kind), committed.error());
        co_return;
    }
    core::ServerMetrics::Process().TransferEnded(core::Protocol::web, core::Direction::upload,
                                                 core::TransferResult::complete, static_cast<uint64_t>(sink.size));
    logger_.Info("File uploaded: {} ({} bytes)", sink.destination, sink.size);
    co_await ex.SendJSON(http::status::ok, uploadAnswer(sink.fileName, sink.size, sink.destination));
}

asio::awaitable<void> Server::handleDelete(Exchange& ex) {
    auto paths = co_await readPaths(ex, kPathField, "路径不能为空");
    if (!paths) co_return;
    const std::string& path = (*paths)[0];
    // A file or an empty folder goes at once; a folder with content goes with all of it. A
    // recursive removal may take long: not on the connection's event loop.
    auto removing = net::RunBlocking([files = ex.files, path] {
        auto removed = files->Remove(path);
        if (!removed && removed.error().kind == ErrorKind::not_empty) removed = files->RemoveDir(path);
        return removed;
    });
    auto removed = co_await std::move(removing);
    if (!removed) {
        logger_.Log(core::LevelOf(removed.error().kind), "Failed to delete {}: {}", path, removed.error().message);
        co_await sendFailure(ex, path == "/" ? kDeleteRoot : FailureFor(kDeleteFailures, removed.error().kind),
                             removed.error());
        co_return;
    }
    logger_.Info("Deleted: {}", path);
    co_await ex.SendJSON(http::status::ok, Message("删除成功"));
}

asio::awaitable<void> Server::handleRename(Exchange& ex) {
    auto paths = co_await readPaths(ex, kRenameFields, "原路径和新路径不能为空");
    if (!paths) co_return;
    const std::string& oldPath = (*paths)[0];
    const std::string& newPath = (*paths)[1];
    // Never onto an existing name, however many renames race for it.
    auto renamed = ex.files->RenameNoReplace(oldPath, newPath);
    if (!renamed) {
        logger_.Log(core::LevelOf(renamed.error().kind), "Failed to rename {} to {}: {}", oldPath, newPath,
                    renamed.error().message);
        co_await sendFailure(ex, renameFailure(*ex.files, oldPath, newPath, renamed.error().kind), renamed.error());
        co_return;
    }
    logger_.Info("Renamed: {} -> {}", oldPath, newPath);
    co_await ex.SendJSON(http::status::ok, Message("重命名成功"));
}

asio::awaitable<void> Server::handleMkdir(Exchange& ex) {
    auto paths = co_await readPaths(ex, kPathField, "路径不能为空");
    if (!paths) co_return;
    const std::string& path = (*paths)[0];
    if (auto made = ex.files->MkdirExclusive(path); !made) {
        logger_.Log(core::LevelOf(made.error().kind), "Failed to create directory {}: {}", path, made.error().message);
        co_await sendFailure(ex, FailureFor(kMkdirFailures, made.error().kind), made.error());
        co_return;
    }
    logger_.Info("Directory created: {}", path);
    co_await ex.SendJSON(http::status::ok, Message("目录创建成功", "path", path));
}

}  // namespace tolvane::web
