// Commands that answer questions about the server: FEAT, HELP, OPTS, SITE and STAT.

#include <fmt/format.h>

#include "ftp/command_table.h"
#include "ftp/replies.h"
#include "ftp/server.h"

namespace tolvane::ftp {

namespace {

// The first word of the argument, split at runs of white space.
std::string firstWord(std::string_view text) {
    text = TrimSpace(text);
    size_t end = 0;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '\v' && text[end] != '\f' &&
           text[end] != '\r' && text[end] != '\n')
        ++end;
    return std::string(text.substr(0, end));
}

}  // namespace

std::string Server::handleFEAT(Conn&, const std::string&) { return featureReply(tls_ != nullptr); }

std::string Server::handleHELP(Conn&, const std::string&) { return helpReply(tls_ != nullptr); }

std::string Server::handleOPTS(Conn& c, const std::string& param) {
    std::string word = firstWord(param);
    if (word.empty()) return reply::kSyntaxError;
    std::string option = ToUpper(word);
    if (option == "UTF8") return reply::kUtf8Enabled;
    if (option == "MLST") {
        // The facts listed (none without a list) are what MLSD and MLST send from now on.
        c.machineFacts = ParseMachineFacts(TrimSpace(TrimSpace(param).substr(word.size())));
        std::string facts = MachineFactsText(c.machineFacts);
        return facts.empty() ? fmt::format("{} MLST OPTS", Reply::Ok) : fmt::format("{} MLST OPTS {}", Reply::Ok, facts);
    }
    return reply::kOptionNotSupported;
}

std::string Server::handleSITE(Conn& c, const std::string& param) {
    std::string word = firstWord(param);
    if (word.empty()) return reply::kSyntaxError;
    std::string upper = ToUpper(word);
    if (upper == "HELP") return fmt::format("{0}-SITE commands:\r\n CHMOD\r\n{0} End", Reply::Help);
    if (upper == "CHMOD") return siteCHMOD(c, TrimSpace(TrimSpace(param).substr(word.size())));
    return reply::kNotImplemented;
}

// SITE CHMOD mode path: the mode in octal; only the nine permission bits are applied.
std::string Server::siteCHMOD(Conn& c, std::string_view args) {
    auto space = args.find_first_of(" \t");
    if (space == std::string_view::npos) return reply::kSyntaxError;
    auto mode = ParseOctalMode(args.substr(0, space));
    std::string_view name = TrimSpace(args.substr(space + 1));
    if (!mode || name.empty()) return reply::kSyntaxError;
    // SECURITY: a change of mode is a change of the tree, refused without the right to write.
    if (!c.account->CanWrite()) return reply::kPermissionDenied;
    std::string path = resolvePath(c.currentDir, name);
    if (auto changed = c.files->Chmod(path, *mode); !changed) {
        logger.Log(core::LevelOf(changed.error().kind), "Failed to change mode: {}", changed.error().message);
        return reply::FailureReply(reply::kChangeModeFailures, changed.error().kind);
    }
    logger.Info("Mode changed: {} {:o}", path, *mode & fs::kPermissionBits);
    return reply::kChmodOk;
}

std::string Server::handleSTAT(Conn&, const std::string& param) {
    if (!param.empty()) return reply::kStatusOk;
    auto uptime = std::chrono::steady_clock::now() - startMono_;
    return fmt::format("{0}-Status:\r\n Connected users: {1}\r\n Uptime: {2}\r\n{0} End", Reply::SystemStatus, ConnCount(),
                       FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(uptime)));
}

}  // namespace tolvane::ftp
