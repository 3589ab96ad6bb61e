#pragma once
// Zero-copy transfer of a file's bytes to a TCP socket.

#include <cstdint>

#include "core/error.h"
#include "net/asio.h"

namespace tolvane::net {

// Sends up to `count` bytes of the file from `offset` (count < 0: to the end of the file)
// with sendfile, waiting for the socket to become writable in between. Returns the number of
// bytes sent; a file shorter than asked ends the send early without an error.
asio::awaitable<core::Result<int64_t>> SendFile(tcp::socket& socket, int fileFd, int64_t offset, int64_t count);

}  // namespace tolvane::net
