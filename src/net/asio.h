#pragma once
// One place that pulls in Asio with the project's settings.

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

namespace tolvane::net {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
}  // namespace tolvane::net
