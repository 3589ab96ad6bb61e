#pragma once
// The SSH side of the SFTP server: an Asio listener that hands each accepted socket to
// libssh, password login against the user table, and one SFTP session per "session" channel
// that asks for the "sftp" subsystem. libssh's calls block, so each connection runs on a
// thread of its own; the listener and the login watchdogs run on the process's event loops.

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "core/auth.h"
#include "core/config.h"
#include "core/error.h"
#include "core/logger.h"
#include "fs/file_system.h"
#include "net/asio.h"
#include "net/event_loops.h"
#include "net/listener.h"
#include "net/service.h"
#include "net/login_gate.h"

namespace tolvane::sftp {

// SECURITY: a connection that has not logged in within this time is closed, so silent
// clients cannot hold a thread each for ever.
inline constexpr std::chrono::seconds kLoginGraceTime{120};
inline constexpr std::chrono::seconds kKeepAlivePeriod{60};

class SshBind;  // the libssh server configuration (host key), built by setupSSHConfig

class Server : public net::Service, public std::enable_shared_from_this<Server> {
public:
    // Missing pieces are substituted: the default configuration, an empty user table (nobody
    // can log in), a console logger at "info". Without a file system there is no server.
    static std::shared_ptr<Server> NewServer(const core::SFTPConfig* config, const core::AuthManager* authManager,
                                             const fs::FileSystem* fs, core::Logger* logger, net::EventLoops& loops);
    ~Server();

    // The server as the configuration describes it.
    static std::shared_ptr<Server> FromConfig(net::EventLoops& loops, const core::Config& config,
                                              const core::AuthManager& authManager, const fs::FileSystem& fs,
                                              core::Logger& logger);

    // Reads the host key and binds the port (0: a free one), then returns; the accept loop
    // runs on one of the event loops. When the stop token fires the listener closes; sessions
    // run on.
    core::Result<void> Start(std::stop_token stop, int64_t port) override;

    // The login grace time; tests shorten it.
    void SetLoginGraceTime(std::chrono::milliseconds grace) { loginGrace_ = grace; }
    void SetLoginThrottle(state::LoginFailures* throttle) override { gate_.SetThrottle(throttle); }
    // The login attempts one connection gets (0 or less: the configuration's default).
    void SetMaxAuthTries(int n) { maxAuthTries_ = n > 0 ? n : core::LoginConfig{}.SFTPMaxTries; }
    // The port actually bound once listening (for port 0 in tests); 0 before.
    uint16_t BoundPort() const { return boundPort_.load(); }
    uint16_t Port() const override { return BoundPort(); }

    struct Connection;  // one accepted TCP connection and its channels

private:
    Server(const core::SFTPConfig& config, const core::AuthManager& auth, const fs::FileSystem& fs, core::Logger& logger,
           net::EventLoops& loops);

    core::Result<void> setupSSHConfig();
    // Closes the listener; sessions run on.
    void beginStop();
    // Hands an accepted connection to a thread of its own.
    void startConnection(net::tcp::socket socket, net::Admission admission);
    void handleConn(int fd, std::string remote, std::string local, net::Admission admission);
    bool beginConnection();
    int authMethods() const;  // libssh's mask of the login methods offered
    void endConnection();

    friend struct Connection;

    core::SFTPConfig config_;
    core::AddressNetworks proxies_;  // balancers whose connections begin with a PROXY header
    std::unique_ptr<core::AuthManager> ownAuth_;
    std::unique_ptr<core::Logger> ownLogger_;
    const core::AuthManager& authManager_;
    const fs::FileSystem& sharedFs_;  // sessions work through their user's view of it
    core::Logger& logger_;
    net::EventLoops& loops_;

    std::unique_ptr<SshBind> sshConfig_;
    std::mutex bindMu_;  // libssh's bind object is used by one accepting thread at a time

    std::mutex mu_;  // guards listener_
    std::shared_ptr<net::Listener> listener_;
    std::optional<std::stop_callback<std::function<void()>>> onStop_;
    std::atomic<uint16_t> boundPort_{0};

    // Running connection threads; once stopping, no new one is counted.
    std::mutex wgMu_;
    int running_ = 0;
    bool stopping_ = false;

    std::chrono::milliseconds loginGrace_ = kLoginGraceTime;
    net::LoginGate gate_;  // password and key logins go through it
    int maxAuthTries_ = core::LoginConfig{}.SFTPMaxTries;
};

}  // namespace tolvane::sftp
