/*
 * Asks the kernel for a connection's TCP state and adds received and acknowledged bytes; a failed
 * query gives 0.
 */
#include "net/tcp_counters.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace tolvane::net {

uint64_t TcpBytesMoved(int fd) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return 0;
    return info.tcpi_bytes_received + info.tcpi_bytes_acked;
}

}  // namespace tolvane::net
