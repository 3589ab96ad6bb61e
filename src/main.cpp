// Entry and lifecycle: banner, configuration, shared services, the enabled servers, and the
// wait for the stop signal.

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/auth.h"
#include "core/config.h"
#include "core/logger.h"
#include "core/platform.h"
#include "fs/local_file_system.h"
#include "ftp/passive_ports.h"
#include "ftp/server.h"
#include "net/asio.h"
#include "sftp/ssh_server.h"
#include "web/server.h"

namespace {

using namespace tolvane;
namespace asio = net::asio;

constexpr const char* kDisplayName = "Tolvane Server";
constexpr const char* kVersion = "1.0.0";

// What every server is built from; owned by main for the life of the process.
struct Shared {
    const core::Config& cfg;
    core::Logger& log;
    fs::FileSystem& fs;
    core::AuthManager& auth;
    asio::io_context& io;
    std::stop_source& stop;
    std::vector<std::shared_ptr<void>>& keepAlive;  // server objects live as long as main
};

void printConsole(const std::string& text) { core::WriteAll(1, text); }

void printBanner() { printConsole(fmt::format("{} v{}\n\n", kDisplayName, kVersion)); }

[[noreturn]] void failStartup(std::string_view what, const core::Error& error) {
    printConsole(fmt::format("{}: {}\n", what, error.message));
    core::ExitNow(1);
}

// The first interrupt or termination signal prints the notice and fires the stop context.
// The registration stays, so a second signal is swallowed instead of killing the process.
void setupSignalHandler(asio::io_context& io, std::stop_source& stop) {
    auto signals = std::make_shared<asio::signal_set>(io, SIGINT, SIGTERM);
    signals->async_wait([signals, &stop](const boost::system::error_code& ec, int) {
        if (ec) return;
        printConsole("\nShutting down...\n");
        stop.request_stop();
        // Keep listening and ignore whatever arrives next.
        auto ignore = std::make_shared<std::function<void(const boost::system::error_code&, int)>>();
        *ignore = [signals, ignore](const boost::system::error_code& e, int) {
            if (!e) signals->async_wait(*ignore);
        };
        signals->async_wait(*ignore);
    });
}

// Each returns whether its server counts as started.
bool startFTP(Shared& shared) {
    const auto& server = shared.cfg.Server;
    auto ftpServer = ftp::Server::NewServer(shared.io, &shared.cfg.FTP, &shared.auth, &shared.fs, &shared.log);
    if (server.MaxConnections > 0) ftpServer->SetMaxConnections(static_cast<int>(std::min<int64_t>(server.MaxConnections, INT32_MAX)));
    constexpr int64_t kLongestTimeout = int64_t{100} * 365 * 24 * 3600;  // keeps the nanosecond count in range
    if (server.Timeout > 0) ftpServer->SetReadTimeout(std::chrono::seconds(std::min(server.Timeout, kLongestTimeout)));
    if (!shared.cfg.FTP.PassivePorts.empty()) {
        auto [first, last] = ftp::parsePassivePorts(shared.cfg.FTP.PassivePorts);
        if (first > 0 && last >= first) ftpServer->SetPassivePortRange(first, last);
    }
    if (auto started = ftpServer->Start(shared.stop.get_token(), server.FTPPort); !started) {
        shared.log.Error("Failed to start FTP server: {}", started.error().message);
        return false;
    }
    shared.log.Info("FTP server started on port {} (max connections: {})", server.FTPPort, server.MaxConnections);
    shared.keepAlive.push_back(ftpServer);
    return true;
}

bool startSFTP(Shared& shared) {
    auto server = sftp::Server::NewServer(&shared.cfg.SFTP, &shared.auth, &shared.fs, &shared.log, shared.io);
    if (!server) return false;
    shared.keepAlive.push_back(server);
    const int64_t port = shared.cfg.Server.SFTPPort;
    // Start blocks until the stop signal, so it runs on a thread of its own.
    std::thread([server, port, &log = shared.log, token = shared.stop.get_token()] {
        if (auto started = server->Start(token, port); !started) log.Error("SFTP server error: {}", started.error().message);
    }).detach();
    shared.log.Info("SFTP server started on port {}", port);
    return true;
}

// The web server counts as started once its task is under way, whatever that task reports.
bool startWeb(Shared& shared) {
    auto server = web::Server::NewServer(shared.cfg.Web, shared.auth, shared.fs, shared.log);
    int64_t port = shared.cfg.Server.WebPort;
    auto serving = server->Start(shared.io, shared.stop.get_token(), port);
    asio::co_spawn(
        server->ListenerStrand(),
        [server, serving = std::move(serving), &shared]() mutable -> asio::awaitable<void> {
            auto served = co_await std::move(serving);
            if (!served) shared.log.Error("Web server error: {}", served.error().message);
        },
        asio::detached);
    shared.log.Info("Web server started on port {}", port);
    shared.keepAlive.push_back(server);
    return true;
}

void waitForStop(const std::stop_source& stop) {
    std::mutex mu;
    std::condition_variable cv;
    std::stop_callback wake(stop.get_token(), [&] {
        std::lock_guard lock(mu);
        cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stop.stop_requested(); });
}

}  // namespace

int main() {
    printBanner();

    auto cfg = core::LoadConfig("");
    if (!cfg) failStartup("Failed to load config", cfg.error());
    if (auto valid = cfg->Validate(); !valid) failStartup("Config validation failed", valid.error());

    auto logger = core::Logger::NewLogger(cfg->Log);
    if (!logger) failStartup("Failed to init logger", logger.error());
    core::Logger& log = **logger;
    log.Info("Configuration loaded successfully");

    auto fileSystem = fs::LocalFileSystem::NewLocalFileSystem(cfg->Server.RootDir);
    if (!fileSystem) log.Fatal("Failed to init filesystem: {}", fileSystem.error().message);
    log.Info("Filesystem initialized: {}", cfg->Server.RootDir);

    core::AuthManager auth;
    auth.LoadFromConfig(cfg->Users);
    log.Info("Loaded {} users from config", cfg->Users.size());

    core::IgnoreBrokenPipe();
    std::stop_source stop;
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    setupSignalHandler(io, stop);
    std::vector<std::jthread> ioThreads;
    for (unsigned i = 0, n = std::max(2u, std::thread::hardware_concurrency()); i < n; ++i)
        ioThreads.emplace_back([&io] { io.run(); });

    log.Info("Starting servers...");
    std::vector<std::shared_ptr<void>> keepAlive;
    Shared shared{*cfg, log, **fileSystem, auth, io, stop, keepAlive};
    int serversStarted = 0;
    if (cfg->FTP.Enable && startFTP(shared)) ++serversStarted;
    if (cfg->SFTP.Enable && startSFTP(shared)) ++serversStarted;
    if (cfg->Web.Enable && startWeb(shared)) ++serversStarted;
    log.Info("{} server(s) started successfully", serversStarted);

    waitForStop(stop);

    log.Info("Server shutdown complete");
    (void)log.Close();
    // Nothing waits for sessions or transfers: ending the process closes what is still open.
    core::ExitNow(0);
}
