/*
 * Builds Error values and their texts from errno values, other errors and exceptions. HostError
 * takes the kind from KindOfErrno and the reason from ErrnoText for the same errno, so the two
 * agree. None of it keeps state between calls.
 */
#include "core/error.h"

#include <exception>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tolvane::core {

Error Wrap(std::string_view prefix, const Error& cause) {
    return Error{cause.kind, fmt::format("{}: {}", prefix, cause.message)};
}

ErrorKind KindOfErrno(int errnum) {
    switch (errnum) {
        case ENOENT: return ErrorKind::not_found;
        case EACCES:
        case EPERM: return ErrorKind::permission_denied;
        case EEXIST: return ErrorKind::already_exists;
        case ENOTDIR: return ErrorKind::not_directory;
        case EISDIR: return ErrorKind::is_directory;
        case ENOTEMPTY: return ErrorKind::not_empty;
        case EINVAL: return ErrorKind::invalid_argument;
        default: return ErrorKind::other;
    }
}

std::string ErrnoText(int errnum) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not live in buffer.
    std::string text = strerror_r(errnum, buffer, sizeof buffer);
    // Lowers the first letter only; the cast matters because tolower is undefined for a negative
    // char.
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

Error HostError(std::string_view op, std::string_view path, int errnum) {
    return Error{KindOfErrno(errnum), fmt::format("{} {}: {}", op, path, ErrnoText(errnum))};
}

Error PermissionDenied() { return Error{ErrorKind::permission_denied, "permission denied"}; }

std::string CurrentExceptionText() {
    try {
        // Rethrows the current exception so that the handlers below can sort it by type; with none
        // being handled, this ends the process through std::terminate.
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace tolvane::core
