#pragma once
// The fixed reply texts of the control channel, named after what they say, the codes of the
// replies whose text is built when they are sent, and the one place a failed file-system
// operation becomes a reply. CR LF is added when a reply is written.

#include <cstdint>
#include <initializer_list>

#include <fmt/format.h>

#include "core/error.h"

namespace tolvane::ftp {

// Codes of the replies built at run time (the fixed texts below carry theirs).
enum class Reply : int {
    Ok = 200,
    SystemStatus = 211,
    FileStatus = 213,
    Help = 214,
    ServiceReady = 220,
    EnteringPassive = 227,
    EnteringExtendedPassive = 229,
    FileActionOk = 250,
    PathCreated = 257,
    PendingFurtherInformation = 350,
};

}  // namespace tolvane::ftp

// A code is written as its number.
template <>
struct fmt::formatter<tolvane::ftp::Reply> : fmt::formatter<int> {
    auto format(tolvane::ftp::Reply code, format_context& ctx) const {
        return fmt::formatter<int>::format(static_cast<int>(code), ctx);
    }
};

// Clients and tests match these texts byte for byte: change them only with the tests.
namespace tolvane::ftp::reply {

inline constexpr const char* kServiceReadyForNewUser = "220 Service ready for new user";
inline constexpr const char* kGoodbye = "221 Goodbye";
inline constexpr const char* kTooManyFromAddress = "421 Too many connections from your address";
inline constexpr const char* kTooManyConnections = "421 Too many connections";
inline constexpr const char* kLoginTimeout = "421 Login timeout";
inline constexpr const char* kSystemType = "215 Windows NT";
inline constexpr const char* kNoopOk = "200 NOOP ok";
inline constexpr const char* kOk = "200 OK";
inline constexpr const char* kPortOk = "200 PORT command successful";
inline constexpr const char* kUtf8Enabled = "200 OK, UTF-8 enabled";
inline constexpr const char* kAlloOk = "202 Command not implemented, but OK";
inline constexpr const char* kStatusOk = "213 Status ok";
inline constexpr const char* kDataConnectionOpening = "150 Opening data connection";
inline constexpr const char* kTransferComplete = "226 Transfer complete";
inline constexpr const char* kAbortSuccessful = "226 Abort successful";
inline constexpr const char* kNoTransferToAbort = "225 No transfer to abort";
inline constexpr const char* kEpsvAllOk = "200 EPSV ALL ok";
inline constexpr const char* kLoggedIn = "230 User logged in";
inline constexpr const char* kDirectoryChanged = "250 Directory changed successfully";
inline constexpr const char* kDirectoryChangedToParent = "250 Directory changed to parent";
inline constexpr const char* kFileDeleted = "250 File deleted successfully";
inline constexpr const char* kDirectoryRemoved = "250 Directory removed successfully";
inline constexpr const char* kFileRenamed = "250 File renamed successfully";
inline constexpr const char* kPasswordRequired = "331 Password required";
inline constexpr const char* kReadyForDestination = "350 Ready for destination";
inline constexpr const char* kCantOpenPassive = "425 Can't open passive connection";
inline constexpr const char* kCantOpenDataConnection = "425 Can't open data connection";
inline constexpr const char* kDataTlsFailed = "425 Can't open data connection: TLS handshake failed";
inline constexpr const char* kDataTlsNotResumed = "425 Can't open data connection: TLS session of the control connection not reused";
inline constexpr const char* kTransferAborted = "426 Transfer aborted";
inline constexpr const char* kListingAborted = "426 Connection closed; transfer aborted";
inline constexpr const char* kLineTooLong = "500 Command line too long";
inline constexpr const char* kIllegalPort = "500 Illegal PORT command";
inline constexpr const char* kIllegalEprt = "500 Illegal EPRT command";
inline constexpr const char* kUseEpsvWithIPv6 = "425 Use EPSV with IPv6";
inline constexpr const char* kOnlyEpsvAllowed = "503 Only EPSV is allowed after EPSV ALL";
inline constexpr const char* kProtocolNotSupported = "522 Network protocol not supported, use (1,2)";
inline constexpr const char* kSyntaxError = "501 Syntax error in parameters";
inline constexpr const char* kInvalidIPAddress = "501 Invalid IP address";
inline constexpr const char* kInvalidPort = "501 Invalid port";
inline constexpr const char* kBadOffset = "501 Syntax error in parameters (offset must be >= 0)";
inline constexpr const char* kNotImplemented = "502 Command not implemented";
inline constexpr const char* kLoginWithUserFirst = "503 Login with USER first";
inline constexpr const char* kRnfrRequired = "503 Bad sequence of commands (RNFR required first)";
inline constexpr const char* kStructureNotSupported = "504 Structure not supported";
inline constexpr const char* kModeNotSupported = "504 Mode not supported";
inline constexpr const char* kTypeNotSupported = "504 Type not supported";
inline constexpr const char* kOptionNotSupported = "504 Option not supported";
inline constexpr const char* kNotLoggedIn = "530 Not logged in";
inline constexpr const char* kTlsRequired = "530 TLS is required: send AUTH TLS first";
inline constexpr const char* kAuthTlsOk = "234 AUTH TLS successful";
inline constexpr const char* kAuthTypeNotSupported = "504 AUTH type not supported";
inline constexpr const char* kAlreadyTls = "503 TLS already active";
inline constexpr const char* kPbszOk = "200 PBSZ=0";
inline constexpr const char* kPbszNeedsTls = "503 PBSZ needs AUTH TLS first";
inline constexpr const char* kProtNeedsPbsz = "503 PROT needs PBSZ first";
inline constexpr const char* kProtPrivate = "200 PROT now Private";
inline constexpr const char* kProtClear = "200 PROT now Clear";
inline constexpr const char* kProtLevelNotSupported = "536 PROT level not supported";
inline constexpr const char* kProtClearRefused = "536 PROT C not allowed: TLS is required";
inline constexpr const char* kProtPrivateRequired = "521 Data connections must be protected: send PROT P";
inline constexpr const char* kInvalidLogin = "530 Invalid username or password";
inline constexpr const char* kDirectoryNotFound = "550 Directory not found";
inline constexpr const char* kNotADirectory = "550 Not a directory";
inline constexpr const char* kParentNotFound = "550 Parent directory not found";
inline constexpr const char* kListFailed = "550 Failed to list directory";
inline constexpr const char* kFileNotFound = "550 File not found";
inline constexpr const char* kCannotOpenFile = "550 Cannot open file";
inline constexpr const char* kCannotSeek = "550 Cannot seek to offset";
inline constexpr const char* kCannotCreateFile = "550 Cannot create file";
inline constexpr const char* kCannotDeleteFile = "550 Cannot delete file";
inline constexpr const char* kCannotCreateDirectory = "550 Cannot create directory";
inline constexpr const char* kCannotRemoveDirectory = "550 Cannot remove directory";
inline constexpr const char* kCannotRenameFile = "550 Cannot rename file";
inline constexpr const char* kCannotSetModTime = "550 Cannot set modification time";
inline constexpr const char* kChmodOk = "200 SITE CHMOD command ok";
inline constexpr const char* kChmodFailed = "550 SITE CHMOD command failed";
inline constexpr const char* kPermissionDenied = "550 Permission denied";

// A set of error kinds.
constexpr uint32_t Kinds(std::initializer_list<core::ErrorKind> kinds) {
    uint32_t bits = 0;
    for (auto kind : kinds) bits |= 1u << static_cast<unsigned>(kind);
    return bits;
}

// How one file command answers when its file-system operation fails.
struct FileFailures {
    const char* missing;  // the error says the path names no entry (a kind in missingKinds)
    const char* failed;   // the entry is there but the operation was refused or failed
    uint32_t missingKinds = Kinds({core::ErrorKind::not_found});
    // A failure of the host (ErrorKind::other) rather than a refusal; nothing: `failed`.
    const char* hostFailed = nullptr;
};

// The answers of each file command. A NUL byte or a file on the way names no entry either for
// DELE; RETR of a named pipe or a device is a file that will not open.
inline constexpr FileFailures kDeleteFailures{
    kFileNotFound, kCannotDeleteFile,
    Kinds({core::ErrorKind::not_found, core::ErrorKind::not_directory, core::ErrorKind::invalid_argument})};
inline constexpr FileFailures kRetrieveFailures{kFileNotFound, kCannotOpenFile,
                                                Kinds({core::ErrorKind::not_found, core::ErrorKind::not_directory})};
inline constexpr FileFailures kRemoveDirectoryFailures{kCannotRemoveDirectory, kCannotRemoveDirectory};
inline constexpr FileFailures kMakeDirectoryFailures{kCannotCreateDirectory, kCannotCreateDirectory};
inline constexpr FileFailures kRenameFromFailures{kFileNotFound, kFileNotFound};
inline constexpr FileFailures kRenameToFailures{kCannotRenameFile, kCannotRenameFile};
inline constexpr FileFailures kEntryInfoFailures{kFileNotFound, kFileNotFound};  // SIZE, MDTM, MLST
inline constexpr FileFailures kSetModTimeFailures{kFileNotFound, kCannotSetModTime};
inline constexpr FileFailures kChangeModeFailures{kFileNotFound, kChmodFailed};
inline constexpr FileFailures kChangeDirectoryFailures{kDirectoryNotFound, kDirectoryNotFound};
inline constexpr FileFailures kChangeToParentFailures{kParentNotFound, kParentNotFound};
inline constexpr FileFailures kListFailures{kListFailed, kListFailed};
inline constexpr FileFailures kStoreFailures{kCannotCreateFile, kCannotCreateFile};
inline constexpr FileFailures kAppendFailures{kCannotOpenFile, kCannotOpenFile};
// An upload whose bytes arrived but cannot take its name. A refusal (an immutable file, a
// directory that may no longer be written) meets a retry just the same, so it is final (5xx);
// a directory removed meanwhile or a failure of the host may pass, so the client may retry.
inline constexpr FileFailures kPublishFailures{kTransferAborted, kCannotCreateFile, Kinds({core::ErrorKind::not_found}),
                                               kTransferAborted};

// The reply to a file command whose operation failed with an error of this kind. A change the
// account may not make is refused in the same words by every command.
constexpr const char* FailureReply(const FileFailures& command, core::ErrorKind kind) {
    if (kind == core::ErrorKind::not_permitted) return kPermissionDenied;
    if (command.missingKinds & Kinds({kind})) return command.missing;
    if (kind == core::ErrorKind::other && command.hostFailed) return command.hostFailed;
    return command.failed;
}

}  // namespace tolvane::ftp::reply
