// Commands that answer questions about the server: FEAT, HELP, OPTS, SITE and STAT.

#include <array>
#include <utility>

#include <fmt/format.h>

#include "ftp/replies.h"
#include "ftp/server.h"

namespace tolvane::ftp {

namespace {

std::string featureList() {
    return fmt::format(
    "211-Features:\r\n"
    " PASV\r\n"
    " PORT\r\n"
    " EPSV\r\n"
    " EPRT\r\n"
    " SIZE\r\n"
    " MDTM\r\n"
    " MFMT\r\n"
    " MLST {}\r\n"
    " REST STREAM\r\n"
    " APPE\r\n"
    " RNFR\r\n"
    " RNTO\r\n"
    " UTF8\r\n"
    " TVFS\r\n"
    "211 End",
    kMachineFacts);
}

constexpr std::array<std::pair<const char*, const char*>, 33> kHelp = {{
    {"USER", "Specify user name"},     {"PASS", "Specify password"},
    {"PWD", "Print working directory"}, {"CWD", "Change working directory"},
    {"CDUP", "Change to parent directory"}, {"LIST", "List directory contents"},
    {"NLST", "List names"},            {"MLSD", "List directory facts"},
    {"MLST", "Show entry facts"},
    {"RETR", "Retrieve file"},         {"STOR", "Store file"},
    {"APPE", "Append to file"},        {"DELE", "Delete file"},
    {"MKD", "Make directory"},         {"RMD", "Remove directory"},
    {"RNFR", "Rename from"},           {"RNTO", "Rename to"},
    {"SIZE", "Get file size"},         {"REST", "Restart transfer position"},
    {"SYST", "Get system type"},       {"FEAT", "Get features"},
    {"TYPE", "Set transfer type"},     {"PASV", "Passive mode"},
    {"PORT", "Active mode"},           {"EPSV", "Extended passive mode"},
    {"EPRT", "Extended active mode"},  {"MDTM", "File modification time"},
    {"MFMT", "Set file modification time"},
    {"ABOR", "Abort transfer"},
    {"STAT", "Server status"},         {"REIN", "Reinitialize"},
    {"NOOP", "No operation"},          {"QUIT", "Quit"},
}};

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

std::string Server::handleFEAT(Conn&, const std::string&) {
    static const std::string features = featureList();
    // Plain servers list nothing of TLS: clients that switch to it by themselves when offered
    // would otherwise meet a certificate they do not trust.
    static const std::string withTls = [] {
        std::string text = featureList();
        return text.insert(text.rfind("211 End"), " AUTH TLS\r\n PBSZ\r\n PROT\r\n");
    }();
    return tls_ ? withTls : features;
}

std::string Server::handleHELP(Conn&, const std::string&) {
    std::string text = "214-Commands:\r\n";
    for (const auto& [word, description] : kHelp) text += fmt::format(" {:<12}- {}\r\n", word, description);
    text += "214 End";
    return text;
}

std::string Server::handleOPTS(Conn&, const std::string& param) {
    std::string word = firstWord(param);
    if (word.empty()) return reply::kSyntaxError;
    return ToUpper(word) == "UTF8" ? reply::kUtf8Enabled : reply::kOptionNotSupported;
}

std::string Server::handleSITE(Conn& c, const std::string& param) {
    std::string word = firstWord(param);
    if (word.empty()) return reply::kSyntaxError;
    std::string upper = ToUpper(word);
    if (upper == "HELP") return "214-SITE commands:\r\n CHMOD\r\n214 End";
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
        logger.Error("Failed to change mode: {}", changed.error().message);
        return changed.error().kind == core::ErrorKind::not_found ? reply::kFileNotFound : reply::kChmodFailed;
    }
    logger.Info("Mode changed: {} {:o}", path, *mode & fs::kPermissionBits);
    return reply::kChmodOk;
}

std::string Server::handleSTAT(Conn&, const std::string& param) {
    if (!param.empty()) return reply::kStatusOk;
    auto uptime = std::chrono::steady_clock::now() - startMono_;
    return fmt::format("211-Status:\r\n Connected users: {}\r\n Uptime: {}\r\n211 End", ConnCount(),
                       FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(uptime)));
}

}  // namespace tolvane::ftp
