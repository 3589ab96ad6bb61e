#include "net/send_file.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <cerrno>

#include <fmt/format.h>

namespace tolvane::net {
namespace {
// sendfile moves at most about 2 GiB per call; ask for less so each call returns promptly.
constexpr int64_t kChunk = 1 << 30;

// Holds back partial segments while the file goes out, so that every segment leaves full
// (the kernel spends far less per byte than when each call's tail is pushed at once), and
// lets the last one go when the copy ends, however it ends.
class Cork {
public:
    explicit Cork(tcp::socket& socket) : socket_(socket) { set(1); }
    ~Cork() { set(0); }
    Cork(const Cork&) = delete;
    Cork& operator=(const Cork&) = delete;

private:
    void set(int on) {
        if (socket_.is_open()) ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    }
    tcp::socket& socket_;
};
}  // namespace

asio::awaitable<core::Result<int64_t>> SendFile(tcp::socket& socket, int fileFd, int64_t offset, int64_t count) {
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
    if (ec) co_return core::Fail(fmt::format("sendfile: {}", ec.message()));

    Cork cork(socket);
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
