/*
 * Keeps the FTP commands in one table and derives the command lookup and the HELP and FEAT texts
 * from it, so a change to a row reaches all of them. findCommand leads from a word to its row,
 * which holds the answer (a handler of Server or a fixed reply) and the flags. The two texts walk
 * the same rows in table order and leave out the TLS ones when asked for a server without TLS.
 * Table and texts are built at first use and do not change afterwards.
 */
#include "ftp/command_table.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "ftp/replies.h"

namespace tolvane::ftp {

namespace {

// A field left out keeps its default, and the designated initializers must follow the order in
// which CommandRow declares its fields. Each row with data or writes also has login. AUTH, PBSZ
// and PROT have no login, so a client can secure the connection before it sends a password. A
// feature is free text and need not be the row's word: OPTS announces UTF8 and CWD announces TVFS,
// so removing such a row also takes that line out of FEAT.
std::vector<CommandRow> buildTable() {
    // Grouped as HELP shows them; the rows with a feature keep the order FEAT has always had.
    return {
        // The session.
        {.word = "USER", .answer = &Server::handleUSER, .credentials = true, .help = "Specify user name"},
        {.word = "PASS", .answer = &Server::handlePASS, .credentials = true, .help = "Specify password"},
        {.word = "ACCT", .answer = &Server::handleACCT, .login = true, .help = "Account (not implemented)"},
        {.word = "REIN", .answer = &Server::handleREIN, .login = true, .help = "Reinitialize"},
        {.word = "QUIT", .answer = &Server::handleQUIT, .help = "Quit"},
        // Data connections and how bytes travel on them.
        {.word = "PASV", .answer = &Server::handlePASV, .login = true, .help = "Passive mode", .feature = "PASV"},
        {.word = "PORT", .answer = &Server::handlePORT, .login = true, .help = "Active mode", .feature = "PORT"},
        {.word = "EPSV", .answer = &Server::handleEPSV, .login = true, .help = "Extended passive mode", .feature = "EPSV"},
        {.word = "EPRT", .answer = &Server::handleEPRT, .login = true, .help = "Extended active mode", .feature = "EPRT"},
        {.word = "TYPE", .answer = &Server::handleTYPE, .login = true, .help = "Set transfer type"},
        {.word = "STRU", .answer = &Server::handleSTRU, .login = true, .help = "Set file structure"},
        {.word = "MODE", .answer = &Server::handleMODE, .login = true, .help = "Set transfer mode"},
        // Facts of one entry.
        {.word = "SIZE", .answer = &Server::handleSIZE, .login = true, .help = "Get file size", .feature = "SIZE"},
        {.word = "MDTM", .answer = &Server::handleMDTM, .login = true, .help = "File modification time", .feature = "MDTM"},
        {.word = "MFMT", .answer = &Server::handleMFMT, .login = true, .writes = true,
         .help = "Set file modification time", .feature = "MFMT"},
        {.word = "MLST", .answer = &Server::handleMLST, .login = true, .help = "Show entry facts",
         .feature = fmt::format("MLST {}", kMachineFacts)},
        // Transfers.
        {.word = "REST", .answer = &Server::handleREST, .login = true, .help = "Restart transfer position",
         .feature = "REST STREAM"},
        {.word = "RETR", .answer = &Server::handleRETR, .login = true, .data = true, .help = "Retrieve file"},
        {.word = "STOR", .answer = &Server::handleSTOR, .login = true, .data = true, .writes = true, .help = "Store file"},
        {.word = "APPE", .answer = &Server::handleAPPE, .login = true, .data = true, .writes = true,
         .help = "Append to file", .feature = "APPE"},
        {.word = "ABOR", .answer = &Server::handleABOR, .login = true, .help = "Abort transfer"},
        {.word = "ALLO", .answer = &Server::handleALLO, .login = true, .help = "Allocate storage (not needed)"},
        // Changes of the tree.
        {.word = "DELE", .answer = &Server::handleDELE, .login = true, .writes = true, .help = "Delete file"},
        {.word = "MKD", .answer = &Server::handleMKD, .login = true, .writes = true, .help = "Make directory"},
        {.word = "RMD", .answer = &Server::handleRMD, .login = true, .writes = true, .help = "Remove directory"},
        {.word = "RNFR", .answer = &Server::handleRNFR, .login = true, .writes = true, .help = "Rename from",
         .feature = "RNFR"},
        {.word = "RNTO", .answer = &Server::handleRNTO, .login = true, .writes = true, .help = "Rename to",
         .feature = "RNTO"},
        // The server.
        {.word = "SYST", .answer = reply::kSystemType, .help = "Get system type"},
        {.word = "NOOP", .answer = reply::kNoopOk, .help = "No operation"},
        {.word = "STAT", .answer = &Server::handleSTAT, .login = true, .help = "Server status"},
        {.word = "FEAT", .answer = &Server::handleFEAT, .help = "Get features"},
        {.word = "HELP", .answer = &Server::handleHELP, .help = "List commands"},
        {.word = "OPTS", .answer = &Server::handleOPTS, .login = true, .help = "Set options", .feature = "UTF8"},
        {.word = "SITE", .answer = &Server::handleSITE, .login = true, .help = "Site commands"},
        // Directories. Paths are plain slash-separated names from one root (TVFS).
        {.word = "PWD", .answer = &Server::handlePWD, .login = true, .help = "Print working directory"},
        {.word = "CWD", .answer = &Server::handleCWD, .login = true, .help = "Change working directory",
         .feature = "TVFS"},
        {.word = "CDUP", .answer = &Server::handleCDUP, .login = true, .help = "Change to parent directory"},
        {.word = "SMNT", .answer = &Server::handleSMNT, .login = true, .help = "Mount file structure (not implemented)"},
        {.word = "LIST", .answer = &Server::handleLIST, .login = true, .data = true, .help = "List directory contents"},
        {.word = "NLST", .answer = &Server::handleNLST, .login = true, .data = true, .help = "List names"},
        {.word = "MLSD", .answer = &Server::handleMLSD, .login = true, .data = true, .help = "List directory facts"},
        // Encryption.
        {.word = "AUTH", .answer = &Server::handleAUTH, .tls = true, .help = "Secure the control connection",
         .feature = "AUTH TLS"},
        {.word = "PBSZ", .answer = &Server::handlePBSZ, .tls = true, .help = "Protection buffer size", .feature = "PBSZ"},
        {.word = "PROT", .answer = &Server::handlePROT, .tls = true, .help = "Data channel protection level",
         .feature = "PROT"},
    };
}

// The rows a server shows: those of TLS only when it offers TLS.
template <typename Each>
void forEachShown(bool tls, Each each) {
    // With tls false this skips AUTH, PBSZ and PROT. It only hides them from the texts:
    // findCommand searches the whole table and still returns them.
    for (const auto& row : commandTable())
        if (tls || !row.tls) each(row);
}

// Clients parse HELP and FEAT (FEAT's lines above all): change their bytes only with the tests.
std::string buildHelp(bool tls) {
    std::string text = fmt::format("{}-Commands:\r\n", Reply::Help);
    // The word is padded to 12 columns so that the dashes line up: "PWD" gets nine spaces before
    // its dash. A word longer than 12 would not be cut but would push its dash to the right.
    forEachShown(tls, [&](const CommandRow& row) { text += fmt::format(" {:<12}- {}\r\n", row.word, row.help); });
    // The code followed by a space ends a multi-line FTP reply, where the hyphen in the first line
    // opened it. This last line has no line break of its own, unlike those before it.
    return text + fmt::format("{} End", Reply::Help);
}

// Built like the HELP text, but a row without a feature, such as RETR, adds no line, so the result
// is not a full list of commands.
std::string buildFeatures(bool tls) {
    std::string text = fmt::format("{}-Features:\r\n", Reply::SystemStatus);
    forEachShown(tls, [&](const CommandRow& row) {
        // The FEAT standard asks for exactly one space before each feature, and clients match the
        // text after it.
        if (!row.feature.empty()) text += fmt::format(" {}\r\n", row.feature);
    });
    return text + fmt::format("{} End", Reply::SystemStatus);
}

}  // namespace

// The span covers a static vector that is never resized, so it and pointers to its rows stay valid
// while the program runs. If several threads make the first call together, the language still lets
// just one of them build the table.
std::span<const CommandRow> commandTable() {
    static const std::vector<CommandRow> table = buildTable();
    return table;
}

// Compares the whole word, case included: "RETR" is found, while "retr" or an empty word gives
// nullptr. A linear search is enough for a table this small.
const CommandRow* findCommand(std::string_view word) {
    auto table = commandTable();
    auto row = std::ranges::find(table, word, &CommandRow::word);
    // The pointer leads into the static table, not into the local span, so it outlives this call.
    return row == table.end() ? nullptr : &*row;
}

// The first call builds both texts, whichever one it asks for; later calls only choose between
// them and return a reference without copying.
const std::string& helpReply(bool tls) {
    static const std::string plain = buildHelp(false), withTls = buildHelp(true);
    return tls ? withTls : plain;
}

// The two texts differ just in the lines AUTH TLS, PBSZ and PROT, which come last in the table and
// are missing when tls is false.
const std::string& featureReply(bool tls) {
    // A plain server names nothing of TLS: clients that switch to it by themselves when
    // offered would otherwise meet a certificate they do not trust.
    static const std::string plain = buildFeatures(false), withTls = buildFeatures(true);
    return tls ? withTls : plain;
}

}  // namespace tolvane::ftp
