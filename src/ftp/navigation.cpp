// Navigation: CWD and CDUP. Every path argument is resolved from the current directory into
// its canonical absolute form before the file system sees it.

#include "ftp/replies.h"
#include "ftp/server.h"

namespace tolvane::ftp {

std::string Server::handleCWD(Conn& c, const std::string& param) {
    if (param.empty()) return reply::kSyntaxError;
    std::string path = resolvePath(c.currentDir, param);
    auto info = c.files->Stat(path);
    if (!info) {
        logger.Log(core::LevelOf(info.error().kind), "Failed to check directory: {}", info.error().message);
        return reply::FailureReply(reply::kChangeDirectoryFailures, info.error().kind);
    }
    if (!info->IsDir) return reply::kNotADirectory;
    c.currentDir = std::move(path);
    return reply::kDirectoryChanged;
}

std::string Server::handleCDUP(Conn& c, const std::string&) {
    std::string path = cleanPath(c.currentDir + "/..");
    auto exists = c.files->Exists(path);
    if (!exists) return reply::FailureReply(reply::kChangeToParentFailures, exists.error().kind);
    if (!*exists) return reply::kParentNotFound;
    c.currentDir = std::move(path);
    return reply::kDirectoryChangedToParent;
}

}  // namespace tolvane::ftp
