#include "net/systemd.h"

#include <systemd/sd-daemon.h>

#include <chrono>
#include <memory>

namespace tolvane::net {

namespace {

// The return value only says whether a manager listens; with none, nothing is to be done.
void notify(const char* state) { (void)sd_notify(0, state); }

void keepAlive(std::shared_ptr<asio::steady_timer> timer, std::chrono::microseconds period) {
    timer->expires_after(period);
    timer->async_wait([timer, period](const boost::system::error_code& ec) {
        if (ec) return;
        notify("WATCHDOG=1");
        keepAlive(timer, period);
    });
}

}  // namespace

void NotifyReady() { notify("READY=1"); }

void NotifyStopping() { notify("STOPPING=1"); }

void StartWatchdog(const asio::any_io_executor& loop) {
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return;
    auto half = std::chrono::microseconds(usec / 2);
    notify("WATCHDOG=1");
    keepAlive(std::make_shared<asio::steady_timer>(loop), half);
}

}  // namespace tolvane::net
