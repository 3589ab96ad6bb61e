// Commands that change the tree without a data connection (DELE, MKD, RMD, RNFR/RNTO) and
// report on single entries (SIZE, MDTM), and MFMT, which sets an entry's modification time.

#include <fmt/format.h>

#include "ftp/replies.h"
#include "ftp/server.h"

namespace tolvane::ftp {

// Resolves the argument against the session's current directory and has the session's files object
// remove the entry. On failure the error's kind does two jobs: it sets the log level and picks the
// client's reply from this command's failure table, so the detailed message goes to the log and is
// not passed to the reply. The other handlers that change the tree follow the same pattern.
std::string Server::handleDELE(Conn& c, const std::string& param) {
    if (param.empty()) return reply::kSyntaxError;
    std::string path = resolvePath(c.currentDir, param);
    if (auto removed = c.files->Remove(path); !removed) {
        logger.Log(core::LevelOf(removed.error().kind), "Failed to delete file: {}", removed.error().message);
        return reply::FailureReply(reply::kDeleteFailures, removed.error().kind);
    }
    logger.Info("File deleted: {}", path);
    return reply::kFileDeleted;
}

std::string Server::handleMKD(Conn& c, const std::string& param) {
    if (param.empty()) return reply::kSyntaxError;
    std::string path = resolvePath(c.currentDir, param);
    if (auto made = c.files->Mkdir(path); !made) {
        logger.Log(core::LevelOf(made.error().kind), "Failed to create directory: {}", made.error().message);
        return reply::FailureReply(reply::kMakeDirectoryFailures, made.error().kind);
    }
    logger.Info("Directory created: {}", path);
    // Names the resolved path rather than the argument, so the client learns where a relative name
    // ended up.
    return fmt::format("{} \"{}\" created", Reply::PathCreated, path);
}

std::string Server::handleRMD(Conn& c, const std::string& param) {
    if (param.empty()) return reply::kSyntaxError;
    std::string path = resolvePath(c.currentDir, param);
    // Only an empty directory goes: a client's rmdir never takes content with it.
    if (auto removed = c.files->Rmdir(path); !removed) {
        logger.Log(core::LevelOf(removed.error().kind), "Failed to remove directory: {}", removed.error().message);
        return reply::FailureReply(reply::kRemoveDirectoryFailures, removed.error().kind);
    }
    logger.Info("Directory removed: {}", path);
    return reply::kDirectoryRemoved;
}

std::string Server::handleRNFR(Conn& c, const std::string& param) {
    if (param.empty()) return reply::kSyntaxError;
    std::string path = resolvePath(c.currentDir, param);
    // RNFR only notes the name; whether the entry is there is all it can answer now.
    auto exists = c.files->Exists(path);
    // The result has two layers: the outer one fails when the check itself could not be made, the
    // inner bool says whether the entry is there. Testing only the outer one would accept a
    // missing entry.
    if (!exists) {
        logger.Log(core::LevelOf(exists.error().kind), "Failed to check file: {}", exists.error().message);
        return reply::FailureReply(reply::kRenameFromFailures, exists.error().kind);
    }
    if (!*exists) return reply::kFileNotFound;
    // Stored already resolved, so a change of the current directory before RNTO does not alter the
    // source.
    c.rnfrOldPath = std::move(path);
    return reply::kReadyForDestination;
}

// Second half of a rename, working on the path RNFR stored. An empty argument is refused before
// that path is touched, so the client can repeat RNTO alone; past that check the attempt uses the
// path up.
std::string Server::handleRNTO(Conn& c, const std::string& param) {
    if (param.empty()) return reply::kSyntaxError;
    if (c.rnfrOldPath.empty()) return reply::kRnfrRequired;
    std::string source = std::move(c.rnfrOldPath);
    // A moved-from string has no guaranteed content, while the emptiness test above relies on an
    // empty one. Clearing before the rename means that a failed rename also needs a new RNFR.
    c.rnfrOldPath.clear();
    // The target is resolved from the current directory, like every other path argument.
    std::string target = resolvePath(c.currentDir, param);
    if (auto renamed = c.files->Rename(source, target); !renamed) {
        logger.Log(core::LevelOf(renamed.error().kind), "Failed to rename file: {}", renamed.error().message);
        return reply::FailureReply(reply::kRenameToFailures, renamed.error().kind);
    }
    logger.Info("File renamed: {} -> {}", source, target);
    return reply::kFileRenamed;
}

std::string Server::handleSIZE(Conn& c, const std::string& param) {
    if (param.empty()) return reply::kSyntaxError;
    auto info = c.files->Stat(resolvePath(c.currentDir, param));
    if (!info) {
        logger.Log(core::LevelOf(info.error().kind), "Failed to get file info: {}", info.error().message);
        return reply::FailureReply(reply::kEntryInfoFailures, info.error().kind);
    }
    return fmt::format("{} {}", Reply::FileStatus, info->Size);
}

// Works as SIZE does, except that a failed Stat is answered without a log entry.
std::string Server::handleMDTM(Conn& c, const std::string& param) {
    if (param.empty()) return reply::kSyntaxError;
    auto info = c.files->Stat(resolvePath(c.currentDir, param));
    if (!info) return reply::FailureReply(reply::kEntryInfoFailures, info.error().kind);
    return fmt::format("{} {}", Reply::FileStatus, FormatModTime(info->ModTime));
}

// MFMT YYYYMMDDHHMMSS[.sss] path: the time is UTC; the reply repeats it and the path as sent.
std::string Server::handleMFMT(Conn& c, const std::string& param) {
    // Only the first space separates, so the path may hold spaces itself: a stamp followed by "a
    // b.txt" gives the name "a b.txt", not "a".
    auto space = param.find(' ');
    if (space == std::string::npos) return reply::kSyntaxError;
    std::string_view stamp = std::string_view(param).substr(0, space);
    std::string_view name = TrimSpace(std::string_view(param).substr(space + 1));
    auto time = ParseModTime(stamp);
    if (!time || name.empty()) return reply::kSyntaxError;
    std::string path = resolvePath(c.currentDir, name);
    // Only the modification time is given a value; the access time is passed empty.
    if (auto set = c.files->SetTimes(path, {.AccessTime = {}, .ModTime = *time}); !set) {
        logger.Log(core::LevelOf(set.error().kind), "Failed to set modification time: {}", set.error().message);
        return reply::FailureReply(reply::kSetModTimeFailures, set.error().kind);
    }
    logger.Info("Modification time set: {} {}", path, stamp);
    return fmt::format("{} Modify={}; {}", Reply::FileStatus, stamp, name);
}

}  // namespace tolvane::ftp
