#include "net/send_file.h"

#include <sys/sendfile.h>

#include <cerrno>

#include <fmt/format.h>

namespace tolvane::net {
namespace {
// sendfile moves at most about 2 GiB per call; ask for less so each call returns promptly.
constexpr int64_t kChunk = 1 << 30;
}  // namespace

asio::awaitable<core::Result<int64_t>> SendFile(tcp::socket& socket, int fileFd, int64_t offset, int64_t count) {
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
    if (ec) co_return core::Fail(fmt::format("sendfile: {}", ec.message()));

    int64_t sent = 0;
    off_t position = offset;
    while (count < 0 || sent < count) {
        int64_t want = count < 0 ? kChunk : std::min(kChunk, count - sent);
        ssize_t n = ::sendfile(socket.native_handle(), fileFd, &position, static_cast<size_t>(want));
        if (n > 0) {
            sent += n;
            continue;
        }
        if (n == 0) break;  // end of file
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
            auto [waitError] = co_await socket.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
            if (waitError) co_return core::Fail(fmt::format("sendfile: {}", waitError.message()));
            continue;
        }
        co_return core::Fail(core::Error{core::KindOfErrno(errno), fmt::format("sendfile: {}", core::ErrnoText(errno))});
    }
    co_return sent;
}

}  // namespace tolvane::net
