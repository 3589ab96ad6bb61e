#pragma once
// The kernel's byte counters of a TCP connection (kept apart: the kernel's header of them
// cannot be included together with the C library's).

#include <cstdint>

namespace tolvane::net {

// Bytes received from the peer plus bytes the peer has acknowledged; 0 when unknown.
uint64_t TcpBytesMoved(int fd);

}  // namespace tolvane::net
