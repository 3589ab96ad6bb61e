#pragma once

#include <chrono>

#include "net/asio.h"

namespace tolvane::net {

// Turns on TCP keep-alive with the given probe period; failures are ignored (the connection
// works without it).
void SetKeepAlive(tcp::socket& socket, std::chrono::seconds period);

// Reads what has already arrived into `into`, without waiting. 0 when nothing has: no bytes
// yet, the end of the stream or an error alike (a wait for readiness then tells which).
size_t ReceiveArrived(tcp::socket& socket, asio::mutable_buffer into);

}  // namespace tolvane::net
