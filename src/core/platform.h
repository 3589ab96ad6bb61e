#pragma once
// Everything here touches the host system directly; a port to another platform changes
// this file's implementation only.

#include <string>
#include <string_view>

#include "core/error.h"

namespace tolvane::core {

// The full path of the running executable.
Result<std::string> ExecutablePath();

// Creates the directory and every missing parent with the given permission bits; an existing
// directory is fine. Fails with the host's error ("mkdir /a/b: not a directory").
Result<void> MakeDirectories(const std::string& path, unsigned mode);

// Closes the descriptor on every way out.
struct FdCloser {
    explicit FdCloser(int descriptor) : fd(descriptor) {}
    ~FdCloser();
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;

    int fd;
};

// The directory part of a path: "" for a bare name, "/" for a name in the root.
std::string DirectoryOf(const std::string& path);

// Reads a whole file that holds at most maxBytes; a larger one fails, naming what it was
// expected to be ("a host key").
Result<std::string> ReadSmallFile(const std::string& path, size_t maxBytes, std::string_view what);

// Writes text to a new file beside path and renames it into place, so that a reader never
// finds half a file; the file has `mode` from the moment it exists (a private key's 0600).
Result<void> WritePrivateFile(const std::string& path, std::string_view text, unsigned mode);

// Writes all of data to a file descriptor with one write call where the host allows it
// (retrying only on interruption or a short write). Returns false on failure.
bool WriteAll(int fd, std::string_view data);

// Writing to a connection the peer has reset (sendfile, splice, a plain write) must fail
// with an error on that connection, not end the process with SIGPIPE.
void IgnoreBrokenPipe();

// Ends the process at once with the given status: no destructors, no clean-up.
[[noreturn]] void ExitNow(int status);

}  // namespace tolvane::core
