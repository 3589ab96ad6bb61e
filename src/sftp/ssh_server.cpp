#include "sftp/ssh_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

#include <algorithm>
#include <list>
#include <vector>

#include <fmt/format.h>

#include "net/address.h"
#include "net/deadline.h"
#include "net/socket_options.h"
#include "net/thread.h"
#include "sftp/authorized_keys.h"
#include "sftp/handler.h"
#include "sftp/host_key.h"
#include "sftp/request_server.h"

namespace tolvane::sftp {

namespace asio = net::asio;
using net::tcp;
using core::Fail;

namespace {

// Bytes taken from a channel per read, and the size at which replies are sent.
constexpr uint32_t kChannelReadSize = 2 * 1024 * 1024;
constexpr size_t kReplyFlushSize = 256 * 1024;
// Upper bound of one wait for socket activity; the loop re-checks its state after it.
constexpr int kPollTimeoutMs = 10000;
// Each connection's thread: libssh and the request server need little stack, and a small
// one keeps many connections cheap.
constexpr size_t kConnectionStack = 256 * 1024;
// What a channel without an SFTP session may hold unread: more than libssh's receive window
// (1.28 MB) lets a well-behaved client send.
constexpr size_t kMaxUnservedChannelBytes = 4 * 1024 * 1024;

struct SessionDeleter {
    void operator()(ssh_session s) const { ssh_free(s); }
};
struct EventDeleter {
    void operator()(ssh_event e) const { ssh_event_free(e); }
};
struct KeyDeleter {
    void operator()(ssh_key k) const { ssh_key_free(k); }
};
using SessionPtr = std::unique_ptr<ssh_session_struct, SessionDeleter>;
using EventPtr = std::unique_ptr<ssh_event_struct, EventDeleter>;
using KeyPtr = std::unique_ptr<ssh_key_struct, KeyDeleter>;

// libssh asks this when a key needs a pass phrase: we have none, so it is refused.
int refusePassphrase(const char*, char*, size_t, int, int, void* userdata) {
    *static_cast<bool*>(userdata) = true;
    return -1;
}

core::Result<KeyPtr> parseHostKey(const std::string& text) {
    bool wantedPassphrase = false;
    ssh_key key = nullptr;
    int rc = ssh_pki_import_privkey_base64(text.c_str(), nullptr, refusePassphrase, &wantedPassphrase, &key);
    if (rc == SSH_OK && key != nullptr) return KeyPtr(key);
    if (wantedPassphrase || text.find("ENCRYPTED") != std::string::npos)
        return Fail("private key is protected by a pass phrase");
    if (text.find("-----BEGIN ") == std::string::npos) return Fail("no PEM block found");
    return Fail("unsupported or malformed private key");
}

}  // namespace

// The libssh server configuration: the host key and nothing else.
class SshBind {
public:
    SshBind() : bind_(ssh_bind_new()) {}
    ~SshBind() {
        if (bind_) ssh_bind_free(bind_);
    }
    SshBind(const SshBind&) = delete;
    SshBind& operator=(const SshBind&) = delete;
    ssh_bind get() const { return bind_; }

private:
    ssh_bind bind_;
};

// One TCP connection: its libssh session, login state and channels. Lives on the
// connection's thread; the login watchdog shares only `guard`.
struct Server::Connection {
    struct Guard {
        std::mutex mu;
        int fd = -1;
        bool closed = false;
        bool authenticated = false;
        bool timedOut = false;
    };
    struct Channel {
        ssh_channel channel = nullptr;
        std::unique_ptr<sftpHandler> handler;
        std::unique_ptr<RequestServer> server;  // set once the "sftp" subsystem is granted
        bool done = false;
    };

    Server& server;
    ssh_session session = nullptr;
    std::string remote;
    std::optional<net::asio::ip::address> peer;  // the client's address, for the login throttle
    std::shared_ptr<Guard> guard = std::make_shared<Guard>();
    int authFailures = 0;
    bool authenticated = false;
    // The logged-in account and the tree as it may see it; set together at login.
    std::shared_ptr<const core::User> account;
    std::shared_ptr<const fs::FileSystem> files;
    std::list<Channel> channels;  // stable addresses: callbacks may add while the loop runs
    ssh_server_callbacks_struct callbacks{};

    Connection(Server& s, std::string r) : server(s), remote(std::move(r)) {}

    Channel* find(ssh_channel channel) {
        for (auto& c : channels)
            if (c.channel == channel) return &c;
        return nullptr;
    }

    static int onPassword(ssh_session, const char* user, const char* password, void* userdata) {
        auto& conn = *static_cast<Connection*>(userdata);
        net::LoginAttempt attempt{.client = conn.peer.value_or(net::asio::ip::address()), .remote = conn.remote,
                                  .username = user ? user : "", .password = password ? password : ""};
        return conn.enter(conn.server.gate_.EnterBlocking(attempt));
    }

    // A public key offered (state none: may this key be used?) or signed (valid: libssh has
    // checked the signature). Only keys in the account's authorized-keys file are accepted.
    static int onPublicKey(ssh_session, const char* user, ssh_key key, char state, void* userdata) {
        auto& conn = *static_cast<Connection*>(userdata);
        const bool offer = state == SSH_PUBLICKEY_STATE_NONE;
        net::KeyAttempt attempt{conn.remote, user ? user : "", [&](const core::User& account) {
                                    // SECURITY: only a signature libssh has verified logs in; an
                                    // offer alone never does.
                                    return conn.keyAuthorized(account, key) && (offer || state == SSH_PUBLICKEY_STATE_VALID);
                                }};
        if (!offer) return conn.enter(conn.server.gate_.EnterWithKey(attempt));
        if (conn.server.gate_.KeyAccepted(attempt)) return SSH_AUTH_SUCCESS;
        // Every refused key counts against the connection's attempts, offers included.
        ++conn.authFailures;
        return SSH_AUTH_DENIED;
    }

    bool keyAuthorized(const core::User& user, ssh_key key) {
        if (user.AuthorizedKeys.empty() || key == nullptr) return false;
        auto keys = AuthorizedKeys::Load(user.AuthorizedKeys);
        if (!keys) {
            server.logger_.Error("Cannot read authorized keys of user {}: {}", user.Username, keys.error().message);
            return false;
        }
        for (const auto& why : keys->Skipped())
            server.logger_.Warn("Authorized key of user {} skipped: {}: {}", user.Username, user.AuthorizedKeys, why);
        return keys->Contains(CanonicalKey(key));
    }

    // Takes the gate's answer: a login lets the account in with its view of the tree; any
    // refusal counts against the connection's attempts.
    int enter(net::LoginResult login) {
        if (!login) {
            ++authFailures;
            return SSH_AUTH_DENIED;
        }
        account = std::move(login->account);
        files = std::move(login->files);
        authenticated = true;
        std::lock_guard lock(guard->mu);
        guard->authenticated = true;
        return SSH_AUTH_SUCCESS;
    }

    // Every message libssh does not handle itself: other login methods, channel opens,
    // channel requests, global requests. Returns 0 when answered, 1 for libssh's refusal.
    static int onMessage(ssh_session, ssh_message msg, void* userdata) {
        auto& conn = *static_cast<Connection*>(userdata);
        switch (ssh_message_type(msg)) {
            case SSH_REQUEST_AUTH:
                // SECURITY: only passwords (and keys, when configured) are accepted; every other
                // method fails and, except for the client's initial "none" probe, counts as a
                // failed attempt.
                if (ssh_message_subtype(msg) != SSH_AUTH_METHOD_NONE) ++conn.authFailures;
                ssh_message_auth_set_methods(msg, conn.server.authMethods());
                return 1;
            case SSH_REQUEST_CHANNEL_OPEN:
                return conn.onChannelOpen(msg);
            case SSH_REQUEST_CHANNEL:
                return conn.onChannelRequest(msg);
            default:
                return 1;  // global requests are refused; service requests accepted by libssh
        }
    }

    int onChannelOpen(ssh_message msg) {
        // Only "session" channels of a logged-in user; port forwarding and the rest are refused.
        if (!authenticated || ssh_message_subtype(msg) != SSH_CHANNEL_SESSION) return 1;
        // SECURITY: a connection holds a bounded number of channels, each with its buffers.
        auto open = std::count_if(channels.begin(), channels.end(), [](const Channel& c) { return !c.done; });
        if (server.config_.MaxChannels > 0 && open >= server.config_.MaxChannels) {
            server.logger_.Warn("SFTP channel refused for {}: {} channels open", remote, open);
            return 1;
        }
        ssh_channel channel = ssh_message_channel_request_open_reply_accept(msg);
        if (channel == nullptr) {
            server.logger_.Error("Failed to accept channel: {}", ssh_get_error(session));
            return 0;
        }
        channels.push_back(Channel{channel, nullptr, nullptr, false});
        return 0;
    }

    int onChannelRequest(ssh_message msg) {
        Channel* c = find(ssh_message_channel_request_channel(msg));
        if (c == nullptr || c->done) return 1;
        if (ssh_message_subtype(msg) == SSH_CHANNEL_REQUEST_SUBSYSTEM && !c->server) {
            const char* name = ssh_message_channel_request_subsystem(msg);
            if (name != nullptr && std::string_view(name) == "sftp") {
                ssh_message_channel_request_reply_success(msg);
                c->handler = std::make_unique<sftpHandler>(files, account->CanWrite(), server.logger_);
                c->server = std::make_unique<RequestServer>(*c->handler);
                c->server->SetMaxHandles(static_cast<size_t>(server.config_.MaxHandles));
                return 0;
            }
        }
        // Shell, exec, pty, env, other subsystems: answered false, the channel stays open.
        return 1;
    }

    // From here on the socket may be closed: the watchdog must not touch its number.
    void markClosed() {
        std::lock_guard lock(guard->mu);
        guard->closed = true;
    }

    bool closedOrFailed() const {
        int status = ssh_get_status(session);
        return (status & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0 || !ssh_is_connected(session);
    }

    // Waits for the login. Returns the reason when it does not happen.
    std::optional<std::string> waitForLogin(ssh_event event) {
        while (!authenticated) {
            if (authFailures >= server.maxAuthTries_) {
                ssh_session_set_disconnect_message(session, "too many authentication failures");
                return "too many authentication failures";
            }
            if (closedOrFailed() || ssh_event_dopoll(event, kPollTimeoutMs) == SSH_ERROR)
                return loginFailure("connection closed before login");
        }
        return std::nullopt;
    }

    std::string loginFailure(std::string_view fallback) {
        {
            std::lock_guard lock(guard->mu);
            if (guard->timedOut) return "login grace time exceeded";
        }
        std::string_view error = ssh_get_error(session);
        return std::string(error.empty() ? fallback : error);
    }

    // Sends replies; false when the channel cannot take them.
    bool send(ssh_channel channel, const std::string& out) {
        size_t sent = 0;
        while (sent < out.size()) {
            uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(out.size() - sent, 1u << 30));
            int n = ssh_channel_write(channel, out.data() + sent, chunk);
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    void endSession(Channel& c, const core::Error& why) {
        bool served = c.server != nullptr;
        if (served) {
            for (const auto& failed : c.server->Close())
                server.logger_.Error("SFTP handle left open at session end: {}", failed.message);
            server.logger_.Error("SFTP session error: {}", why.message);
        }
        c.done = true;
        if (ssh_channel_is_open(c.channel)) {
            // Like a subsystem process that exits: 0 after the client ended the session,
            // 1 when the session broke. Clients such as scp take a missing status as failure.
            if (served) {
                const core::Error eof = EndOfInput();
                bool normalEnd = why.kind == eof.kind && why.message == eof.message;
                ssh_channel_request_send_exit_status(c.channel, normalEnd ? 0 : 1);
            }
            ssh_channel_send_eof(c.channel);
            ssh_channel_close(c.channel);
        }
    }

    // Reads what the channel holds and answers it. Returns whether anything happened.
    bool serviceChannel(Channel& c, std::string& out) {
        if (!c.server) {
            // Nothing is served on this channel yet. Its bytes stay in libssh: the "sftp"
            // request that precedes them may be handled inside this very poll.
            int available = ssh_channel_poll(c.channel, 0);
            if (!c.server) {
                if (available == SSH_EOF || available == SSH_ERROR || ssh_channel_is_closed(c.channel)) {
                    endSession(c, EndOfInput());
                    return true;
                }
                // SECURITY: a client that floods a channel nobody reads is cut off.
                if (available > static_cast<int>(kMaxUnservedChannelBytes)) {
                    endSession(c, EndOfInput());
                    return true;
                }
                return false;
            }
        }
        bool progress = false;
        for (int rounds = 0; rounds < 16 && !c.done; ++rounds) {
            auto room = c.server->ReadBuffer(kChannelReadSize);
            // A read asking for more than the receive window holds makes libssh widen the
            // window to that size, so clients can keep more data in flight.
            int n = ssh_channel_read_timeout(c.channel, room.data(), static_cast<uint32_t>(room.size()), 0, 0);
            if (n == 0) break;
            if (n < 0) {
                endSession(c, EndOfInput());
                return true;
            }
            c.server->Commit(static_cast<size_t>(n));
            progress = true;
            do {
                out.clear();
                auto processed = c.server->Process(out, kReplyFlushSize);
                if (!out.empty() && !send(c.channel, out)) {
                    endSession(c, core::Error{core::ErrorKind::other, fmt::format("write: {}", ssh_get_error(session))});
                    return true;
                }
                if (!processed) {
                    endSession(c, processed.error());
                    return true;
                }
            } while (c.server->HasPending());
        }
        if (!c.done && (ssh_channel_is_closed(c.channel) || ssh_channel_is_eof(c.channel)) &&
            ssh_channel_poll(c.channel, 0) <= 0) {
            endSession(c, EndOfInput());
            progress = true;
        }
        return progress;
    }

    void serve(ssh_event event) {
        std::string out;
        for (;;) {
            bool progress = false;
            for (auto& c : channels)
                if (!c.done) progress |= serviceChannel(c, out);
            channels.remove_if([](const Channel& c) {
                if (!c.done) return false;
                ssh_channel_free(c.channel);
                return true;
            });
            if (closedOrFailed()) break;
            if (!progress && ssh_event_dopoll(event, kPollTimeoutMs) == SSH_ERROR) break;
        }
        // The connection is gone: every session still open ends here.
        for (auto& c : channels) {
            if (!c.done) endSession(c, EndOfInput());
            ssh_channel_free(c.channel);
        }
        channels.clear();
    }
};

// SECURITY: the login must finish within the grace time; past it the watchdog shuts the
// socket down, which ends every blocking libssh call of the connection. Its deadline lives on
// an event loop (the connection's own thread blocks in libssh), and the connection's guard
// keeps it from touching a descriptor that has been closed.
class LoginWatchdog {
public:
    LoginWatchdog(const asio::any_io_executor& loop, std::shared_ptr<Server::Connection::Guard> guard,
                  std::chrono::milliseconds grace)
        : loop_(loop), deadline_(std::make_shared<net::Deadline>(loop, [guard = std::move(guard)] {
              std::lock_guard lock(guard->mu);
              if (guard->closed || guard->authenticated) return;
              guard->timedOut = true;
              ::shutdown(guard->fd, SHUT_RDWR);
          })) {
        asio::post(loop_, [deadline = deadline_, grace] { deadline->Within(grace); });
    }
    // The deadline is used on its loop only, so it ends there too.
    ~LoginWatchdog() {
        asio::post(loop_, [deadline = std::move(deadline_)]() mutable { deadline.reset(); });
    }
    LoginWatchdog(const LoginWatchdog&) = delete;
    LoginWatchdog& operator=(const LoginWatchdog&) = delete;

private:
    asio::any_io_executor loop_;
    std::shared_ptr<net::Deadline> deadline_;
};

std::shared_ptr<Server> Server::NewServer(const core::SFTPConfig* config, const core::AuthManager* authManager,
                                          const fs::FileSystem* fs, core::Logger* logger, net::EventLoops& loops) {
    if (fs == nullptr) return nullptr;
    std::unique_ptr<core::AuthManager> ownAuth;
    std::unique_ptr<core::Logger> ownLogger;
    if (authManager == nullptr) authManager = (ownAuth = std::make_unique<core::AuthManager>()).get();
    if (logger == nullptr) logger = (ownLogger = std::make_unique<core::Logger>(core::Level::INFO)).get();
    std::shared_ptr<Server> server(new Server(config ? *config : core::SFTPConfig{}, *authManager, *fs, *logger, loops));
    server->ownAuth_ = std::move(ownAuth);
    server->ownLogger_ = std::move(ownLogger);
    return server;
}

Server::Server(const core::SFTPConfig& config, const core::AuthManager& auth, const fs::FileSystem& fs, core::Logger& logger,
               net::EventLoops& loops)
    : config_(config),
      authManager_(auth),
      sharedFs_(fs),
      logger_(logger),
      loops_(loops),
      gate_(auth, fs, logger,
            {.succeeded = "SFTP user {} authenticated",
             .failed = "SFTP auth failed for {} from {}",
             .succeededWithKey = "SFTP user {} authenticated with a public key",
             .keyRefused = "SFTP public key refused for {} from {}",
             .protocol = core::Protocol::sftp}) {}

std::shared_ptr<Server> Server::FromConfig(net::EventLoops& loops, const core::Config& config, const core::AuthManager& auth,
                                           const fs::FileSystem& fs, core::Logger& logger) {
    auto server = NewServer(&config.SFTP, &auth, &fs, &logger, loops);
    if (!server) return server;
    server->SetMaxAuthTries(config.Login.SFTPMaxTries);
    if (config.SFTP.ProxyProtocol) server->proxies_ = config.Server.TrustedProxies;
    return server;
}

Server::~Server() = default;

int Server::authMethods() const {
    // Key logins are offered only where some account has keys: otherwise clients would try
    // every key they hold first and use up their attempts before the password.
    return SSH_AUTH_METHOD_PASSWORD | (authManager_.HasKeyLogins() ? SSH_AUTH_METHOD_PUBLICKEY : 0);
}

core::Result<void> Server::setupSSHConfig() {
    const std::string& path = config_.HostKeyFile;
    if (auto ensured = ensureHostKey(path, logger_); !ensured) return Fail(core::Wrap("failed to ensure host key", ensured.error()));
    auto text = ReadHostKeyFile(path);
    if (!text) return Fail(core::Wrap("failed to read host key", text.error()));
    auto key = parseHostKey(*text);
    if (!key) return Fail(core::Wrap("failed to parse host key", key.error()));

    auto bind = std::make_unique<SshBind>();
    if (bind->get() == nullptr) return Fail("failed to create SSH server configuration");
    // Only what is set here applies: no system-wide libssh configuration is read.
    bool processConfig = false;
    if (ssh_bind_options_set(bind->get(), SSH_BIND_OPTIONS_PROCESS_CONFIG, &processConfig) != SSH_OK)
        return Fail(core::Wrap("failed to turn off the system-wide SSH configuration",
                               core::Error{core::ErrorKind::other, ssh_get_error(bind->get())}));
    if (ssh_bind_options_set(bind->get(), SSH_BIND_OPTIONS_IMPORT_KEY, key->get()) != SSH_OK)
        return Fail(core::Wrap("failed to parse host key", core::Error{core::ErrorKind::other, ssh_get_error(bind->get())}));
    (void)key->release();  // the bind owns the key now
    sshConfig_ = std::move(bind);
    return {};
}

core::Result<void> Server::Start(std::stop_token stop, int64_t port) {
    if (auto valid = net::CheckPort(port); !valid) return Fail(valid.error());
    if (auto setup = setupSSHConfig(); !setup) return Fail(core::Wrap("failed to setup SSH config", setup.error()));
    net::Listener::Options options;
    options.name = "SFTP";
    options.protocol = core::Protocol::sftp;
    // SECURITY: connections that have not logged in are bounded per address and in total,
    // refused at random as their number nears the total, so a flood of silent clients cannot
    // hold every thread while logged-in users come and go freely.
    options.limits = {config_.MaxPerAddress, config_.MaxUnauthenticated, config_.UnauthenticatedRandomFrom};
    // A balancer's PROXY header is read on the event loop, before libssh is given the socket.
    options.proxies = proxies_;
    auto opened = net::Listener::Open(loops_.Next(), port, std::move(options), logger_);
    if (!opened) return Fail(core::Wrap("failed to start SFTP server", opened.error()));
    {
        std::lock_guard lock(mu_);
        listener_ = *opened;
    }
    boundPort_ = (*opened)->Port();
    logger_.Info("SFTP server started on port {}", boundPort_.load());
    // The stop token closes the listener without waiting for the sessions, which run on until
    // their clients leave.
    onStop_.emplace(stop, std::function<void()>([weak = weak_from_this()] {
                        if (auto self = weak.lock()) self->beginStop();
                    }));
    (*opened)->Run(std::move(stop), [self = shared_from_this()](tcp::socket socket, net::Admission admission) {
        self->startConnection(std::move(socket), std::move(admission));
    });
    return {};
}

void Server::beginStop() {
    std::shared_ptr<net::Listener> listener;
    {
        std::lock_guard lock(mu_);
        listener = std::move(listener_);
    }
    if (!listener) return;
    logger_.Info("SFTP server shutting down");
    listener->Close([self = shared_from_this()] {
        std::lock_guard wg(self->wgMu_);
        self->stopping_ = true;
        if (self->running_ == 0) self->logger_.Info("SFTP server stopped");
    });
}

bool Server::beginConnection() {
    std::lock_guard lock(wgMu_);
    if (stopping_) return false;
    ++running_;
    return true;
}

void Server::endConnection() {
    std::lock_guard lock(wgMu_);
    if (--running_ == 0 && stopping_) logger_.Info("SFTP server stopped");
}

void Server::startConnection(tcp::socket socket, net::Admission admission) {
    if (!beginConnection()) return;  // stopping: the socket closes here
    net::SetKeepAlive(socket, kKeepAlivePeriod);
    // Each reply leaves in one write; holding small ones back for ACKs only adds delay
    // to every round trip (directory pages, stats).
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    std::string remote = net::EndpointText(admission.Client());
    std::string local = net::EndpointText(socket.local_endpoint(ec));
    int fd = socket.release(ec);
    if (ec) {
        endConnection();
        return;
    }
    auto entry = std::make_shared<net::Admission>(std::move(admission));
    auto started = net::StartThread(kConnectionStack, [self = shared_from_this(), fd, remote, local, entry]() mutable {
        // A failure that escapes the connection ends it, never the process.
        try {
            self->handleConn(fd, remote, std::move(local), std::move(*entry));
        } catch (...) {
            self->logger_.Error("SSH connection from {} failed: {}", remote, core::CurrentExceptionText());
        }
        self->endConnection();
    });
    if (!started) {
        // The connection cannot be served; the accept loop goes on with the next one.
        ::close(fd);
        logger_.Error("SSH connection from {} closed: {}", remote, started.error().message);
        endConnection();
    }
}

namespace {

// A libssh session over the accepted descriptor; nothing (the descriptor closed, the cause
// logged) when libssh cannot take it.
SessionPtr acceptSession(SshBind& bind, std::mutex& bindMu, int fd, const std::string& remote, core::Logger& log) {
    SessionPtr session(ssh_new());
    if (!session) {
        ::close(fd);
        log.Error("SSH handshake failed from {}: {}", remote, "out of memory");
        return nullptr;
    }
    int rc;
    {
        std::lock_guard lock(bindMu);  // libssh's bind object is used by one thread at a time
        rc = ssh_bind_accept_fd(bind.get(), session.get(), fd);
    }
    if (rc != SSH_OK) {
        if (ssh_get_fd(session.get()) != fd) ::close(fd);
        log.Error("SSH handshake failed from {}: {}", remote, ssh_get_error(bind.get()));
        return nullptr;
    }
    return session;
}

// Hands libssh the connection's callbacks: logins and every message it does not handle itself.
void installCallbacks(ssh_session session, Server::Connection& conn, int authMethods) {
    conn.callbacks.userdata = &conn;
    conn.callbacks.auth_password_function = &Server::Connection::onPassword;
    conn.callbacks.auth_pubkey_function = &Server::Connection::onPublicKey;
    ssh_callbacks_init(&conn.callbacks);
    ssh_set_server_callbacks(session, &conn.callbacks);
    ssh_set_message_callback(session, &Server::Connection::onMessage, &conn);
    ssh_set_auth_methods(session, authMethods);
}

// The socket is closed by ssh_free; from then on the watchdog must not touch the number.
struct GuardClose {
    std::shared_ptr<Server::Connection::Guard> guard;
    ~GuardClose() {
        std::lock_guard lock(guard->mu);
        guard->closed = true;
    }
};

}  // namespace

// One SSH connection on its own thread: the session over the accepted descriptor, the key
// exchange and login under the watchdog, then the channels until the client leaves.
void Server::handleConn(int fd, std::string remote, std::string local, net::Admission admission) {
    // Held until the connection ends: its places in the listener's budgets.
    net::Admission held = std::move(admission);
    SessionPtr session = acceptSession(*sshConfig_, bindMu_, fd, remote, logger_);
    if (!session) return;

    Connection conn(*this, remote);
    conn.session = session.get();
    boost::system::error_code addressError;
    auto peer = net::asio::ip::make_address(held.Host(), addressError);
    if (!addressError) conn.peer = peer;
    conn.guard->fd = fd;
    LoginWatchdog watchdog(loops_.Next(), conn.guard, loginGrace_);
    GuardClose guardClose{conn.guard};  // destroyed before `session`, so before the fd closes
    installCallbacks(session.get(), conn, authMethods());

    if (ssh_handle_key_exchange(session.get()) != SSH_OK) {
        logger_.Error("SSH handshake failed from {}: {}", remote, conn.loginFailure("key exchange failed"));
        return;
    }
    EventPtr event(ssh_event_new());
    if (!event || ssh_event_add_session(event.get(), session.get()) != SSH_OK) {
        logger_.Error("SSH handshake failed from {}: {}", remote, "cannot poll the connection");
        return;
    }
    if (auto failed = conn.waitForLogin(event.get())) {
        logger_.Error("SSH handshake failed from {}: {}", remote, *failed);
        conn.markClosed();
        ssh_disconnect(session.get());
        ssh_event_remove_session(event.get(), session.get());
        return;
    }
    // Logged in: no longer among the address's (and the server's) connections waiting to log in.
    held.StopCounting();
    logger_.Info("SSH connection established: {} -> {}", remote, local);
    conn.serve(event.get());
    ssh_event_remove_session(event.get(), session.get());
    conn.markClosed();
    ssh_disconnect(session.get());
}

}  // namespace tolvane::sftp
