#pragma once
// Telling a service manager how the process is doing: ready once every port listens, stopping
// at shutdown, and alive at half the watchdog period it asks for. Without NOTIFY_SOCKET in the
// environment each call does nothing.

#include "net/asio.h"

namespace tolvane::net {

void NotifyReady();
void NotifyStopping();
// When the manager set a watchdog period, sends WATCHDOG=1 every half of it from a timer on
// the loop until it stops.
void StartWatchdog(const asio::any_io_executor& loop);

}  // namespace tolvane::net
