#pragma once
// Reading the passive_ports setting at start-up. Only Server::FromConfig uses this; the
// server itself takes the range through Server::SetPassivePortRange.

#include <utility>
#include <string_view>

namespace tolvane::ftp {

// "first-last": two decimal integers joined by "-", spaces allowed before each number but not
// before the "-", a sign allowed, anything after the second number ignored. Returns (0, 0)
// unless first >= 1024, last <= 65535 and last >= first.
std::pair<int, int> parsePassivePorts(std::string_view text);

}  // namespace tolvane::ftp
