#pragma once
// The life of every server: built from the configuration, Start binds its port and returns;
// its accept loop and connections then run on the process's event loops until the stop token
// fires.

#include <cstdint>
#include <stop_token>

#include "core/error.h"

namespace tolvane::state {
class LoginFailures;
}

namespace tolvane::net {

class Service {
public:
    virtual ~Service() = default;
    // Binds and returns; fails at once when the server cannot serve on the port. Port 0 takes
    // a free port.
    virtual core::Result<void> Start(std::stop_token stop, int64_t port) = 0;
    // The port bound by Start (the one chosen for port 0); 0 before.
    virtual uint16_t Port() const = 0;
    // The budget of failed logins per client address that every server shares; handed over
    // before Start, and outlives the server.
    virtual void SetLoginThrottle(state::LoginFailures* throttle) = 0;
};

}  // namespace tolvane::net
