#pragma once
// Errors are values: every operation that can fail returns Result<T>, and nothing throws
// across a module boundary.

#include <expected>
#include <string>
#include <string_view>

namespace tolvane::core {

enum class ErrorKind {
    not_found,          // the entry (or a directory on the way) does not exist
    permission_denied,  // refused by the host, or a path that would leave the root
    not_permitted,      // a change the logged-in account has no right to make
    already_exists,
    not_directory,
    is_directory,
    not_empty,
    invalid_argument,
    other,
};

struct Error {
    ErrorKind kind = ErrorKind::other;
    std::string message;
};

// The outcome of an operation that can fail. A caller that drops one has forgotten a
// failure: the compiler says so, and a drop that is meant says why with (void).
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
public:
    using std::expected<T, Error>::expected;
    Result(std::expected<T, Error> other) : std::expected<T, Error>(std::move(other)) {}
};

inline std::unexpected<Error> Fail(ErrorKind kind, std::string message) {
    return std::unexpected(Error{kind, std::move(message)});
}
inline std::unexpected<Error> Fail(std::string message) {
    return Fail(ErrorKind::other, std::move(message));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected(std::move(error)); }

// "prefix: cause", keeping the cause's kind, so a wrapping layer can add its own words.
Error Wrap(std::string_view prefix, const Error& cause);

// The host's error for a system call on a path: "op /host/path: reason", reason in lower case.
Error HostError(std::string_view op, std::string_view path, int errnum);

// The kind that errno value stands for.
ErrorKind KindOfErrno(int errnum);

// The host's reason text for errno, in lower case ("no such file or directory").
std::string ErrnoText(int errnum);

// The standard refusal for a path that would leave the published root.
Error PermissionDenied();

// What the exception being handled says; call only inside a catch block.
std::string CurrentExceptionText();

}  // namespace tolvane::core
