#pragma once

#include <chrono>

#include "net/asio.h"

namespace tolvane::net {

// Turns on TCP keep-alive with the given probe period; failures are ignored (the connection
// works without it).
void SetKeepAlive(tcp::socket& socket, std::chrono::seconds period);

}  // namespace tolvane::net
