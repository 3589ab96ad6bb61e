/*
 * Sets keep-alive timing and reads without waiting, both through system calls on the socket's own
 * descriptor.
 */
#include "net/socket_options.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

namespace tolvane::net {

void SetKeepAlive(tcp::socket& socket, std::chrono::seconds period) {
    boost::system::error_code ec;
    socket.set_option(asio::socket_base::keep_alive(true), ec);
    // One value serves as the idle time before the first probe and as the gap between probes: 30 s
    // means probes after 30, 60 and 90 s of silence.
    int seconds = static_cast<int>(period.count());
    int fd = socket.native_handle();
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

size_t ReceiveArrived(tcp::socket& socket, asio::mutable_buffer into) {
    ssize_t n;
    do {
        n = ::recv(socket.native_handle(), into.data(), into.size(), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

}  // namespace tolvane::net
