#pragma once
// Everything here touches the host system directly; a port to another platform changes
// this file's implementation only.

#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace tolvane::core {

// The full path of the running executable.
Result<std::string> ExecutablePath();

// Creates the directory and every missing parent with the given permission bits; an existing
// directory is fine. Fails with the host's error ("mkdir /a/b: not a directory").
Result<void> MakeDirectories(const std::string& path, unsigned mode);

// An owned host descriptor, closed on destruction (-1: none).
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes the descriptor, ignoring a failure: callers that must know of a failed close
    // (a written file) close it themselves first.
    void reset();

private:
    int fd_ = -1;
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
