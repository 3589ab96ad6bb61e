// Directory listings over the data connection: LIST (Unix long-listing lines), NLST (names
// only) and MLSD (machine-readable facts); and MLST, one entry's facts on the control channel.

#include <fnmatch.h>

#include <fmt/format.h>

#include "ftp/replies.h"
#include "ftp/server.h"
#include "net/blocking_work.h"

namespace tolvane::ftp {

namespace {

// Listing lines are gathered into writes of about this size.
constexpr size_t kListingBatch = 64 * 1024;

std::string listingLine(const fs::FileInfo& entry, ListingKind kind, const std::string& prefix, MachineFacts facts) {
    switch (kind) {
        case ListingKind::long_lines: return formatFileEntry(entry);
        case ListingKind::names: return prefix + entry.Name + "\r\n";
        case ListingKind::machine: return FormatMachineEntry(entry, entry.Name, facts) + "\r\n";
    }
    return {};
}

// What the session's machine-readable entries show.
MachineFacts machineFactsOf(const Conn& c) { return {c.machineFacts, c.account && c.account->CanWrite()}; }

}  // namespace

asio::awaitable<std::string> Server::handleLIST(std::shared_ptr<Conn> c, std::string param) {
    co_return co_await sendListing(std::move(c), std::move(param), ListingKind::long_lines);
}

asio::awaitable<std::string> Server::handleNLST(std::shared_ptr<Conn> c, std::string param) {
    co_return co_await sendListing(std::move(c), std::move(param), ListingKind::names);
}

asio::awaitable<std::string> Server::handleMLSD(std::shared_ptr<Conn> c, std::string param) {
    co_return co_await sendListing(std::move(c), std::move(param), ListingKind::machine);
}

asio::awaitable<std::string> Server::sendListing(std::shared_ptr<Conn> c, std::string param, ListingKind kind) {
    // LIST and NLST take leading option words (-a, -la, ...) as options, never as a path;
    // MLSD takes a bare path.
    std::string argument(kind == ListingKind::machine ? TrimSpace(param) : StripListOptions(param));
    std::string dir = argument.empty() ? c->currentDir : resolvePath(c->currentDir, argument);
    // NLST with an argument names its entries as seen from the current directory.
    std::string prefix;
    if (kind == ListingKind::names && !argument.empty()) prefix = argument.back() == '/' ? argument : argument + "/";
    std::string pattern;
    // A big directory takes a while to read: not on the session's event loop.
    auto listDir = [files = c->files](std::string path) {
        return net::RunBlocking([files, path = std::move(path)] { return files->ListDir(path); });
    };
    auto reading = listDir(dir);
    auto entries = co_await std::move(reading);
    if (!entries && kind != ListingKind::machine) {
        // Not a directory: a wildcard in the last component selects names of its parent.
        auto slash = argument.find_last_of('/');
        std::string last = slash == std::string::npos ? argument : argument.substr(slash + 1);
        if (HasWildcard(last)) {
            std::string parent = slash == std::string::npos ? std::string() : argument.substr(0, slash + 1);
            auto readingParent = listDir(parent.empty() ? c->currentDir : resolvePath(c->currentDir, parent));
            auto matched = co_await std::move(readingParent);
            if (matched) {
                entries = std::move(matched);
                pattern = std::move(last);
                prefix = std::move(parent);
            }
        }
    }
    if (!entries) {
        logger.Log(core::LevelOf(entries.error().kind), "Failed to list directory: {}", entries.error().message);
        co_return reply::FailureReply(reply::kListFailures, entries.error().kind);
    }
    if (!pattern.empty()) {
        std::erase_if(*entries, [&](const fs::FileInfo& entry) {
            return ::fnmatch(pattern.c_str(), entry.Name.c_str(), FNM_PERIOD) != 0;
        });
    }
    auto run = co_await runTransfer(c, {}, [&](net::Stream& stream) {
        return writeListing(stream, *entries, kind, prefix, machineFactsOf(*c));
    });
    co_return co_await endTransfer(c, run, reply::kListingAborted, "write directory listing");
}

asio::awaitable<core::Result<void>> Server::writeListing(net::Stream& socket, const std::vector<fs::FileInfo>& entries,
                                                         ListingKind kind, const std::string& prefix,
                                                         MachineFacts facts) {
    std::string batch;
    size_t next = 0;
    while (next < entries.size()) {
        batch.clear();
        while (next < entries.size() && batch.size() < kListingBatch) batch += listingLine(entries[next++], kind, prefix, facts);
        [[maybe_unused]] auto [ec, n] = co_await asio::async_write(socket, asio::buffer(batch), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return core::Fail(fmt::format("write tcp: {}", ec.message()));
    }
    co_await awaitClientEnd(socket);
    co_return core::Result<void>{};
}

std::string Server::handleMLST(Conn& c, const std::string& param) {
    std::string path = param.empty() ? c.currentDir : resolvePath(c.currentDir, param);
    auto info = c.files->Stat(path);
    if (!info) {
        logger.Log(core::LevelOf(info.error().kind), "Failed to get file info: {}", info.error().message);
        return reply::FailureReply(reply::kEntryInfoFailures, info.error().kind);
    }
    return fmt::format("{0}-Listing {1}\r\n {2}\r\n{0} End", Reply::FileActionOk, path,
                       FormatMachineEntry(*info, path, machineFactsOf(c)));
}

}  // namespace tolvane::ftp
