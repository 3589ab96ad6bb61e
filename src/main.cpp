// Entry and lifecycle: banner, configuration, shared services, the enabled servers, and the
// wait for the stop signal.

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/auth.h"
#include "core/command_line.h"
#include "core/config.h"
#include "core/logger.h"
#include "core/metrics.h"
#include "core/platform.h"
#include "fs/local_file_system.h"
#include "ftp/server.h"
#include "net/address.h"
#include "net/asio.h"
#include "net/descriptors.h"
#include "net/event_loops.h"
#include "net/tls.h"
#include "net/metrics_server.h"
#include "net/service.h"
#include "net/systemd.h"
#include "sftp/ssh_server.h"
#include "state/shared_state.h"
#include "web/server.h"

namespace {

using namespace tolvane;
namespace asio = net::asio;

constexpr const char* kDisplayName = "Tolvane Server";
constexpr const char* kVersion = "1.0.0";

void printConsole(const std::string& text) { core::WriteAll(1, text); }

// What --help prints after the usage line.
constexpr const char* kOptionsHelp =
    "  --config PATH    read this file; relative paths in it are taken from its directory\n"
    "                   (default: config.ini beside the executable, paths from the working directory)\n"
    "  --check-config   check the configuration and exit: 0 when it is ok, 1 with the reason\n"
    "  --version        print the version and exit\n"
    "  --help           print this text and exit\n";

void printBanner() { printConsole(fmt::format("{} v{}\n\n", kDisplayName, kVersion)); }

[[noreturn]] void failStartup(std::string_view what, const core::Error& error) {
    printConsole(fmt::format("{}: {}\n", what, error.message));
    core::ExitNow(1);
}

std::string_view configFailure(const core::Error& error) {
    return error.kind == core::ErrorKind::invalid_argument ? "Config validation failed" : "Failed to load config";
}

// The FTP passive address, a name looked up once here (nothing: none set, or FTP is off).
core::Result<std::optional<asio::ip::address_v4>> passiveAddressOf(const core::Config& config) {
    if (!config.FTP.Enable || config.FTP.PassiveAddress.empty()) return std::nullopt;
    auto resolved = net::ResolveIPv4(config.FTP.PassiveAddress);
    if (!resolved) return std::unexpected(core::Wrap("invalid passive_address", resolved.error()));
    return *resolved;
}

// --check-config: the rules of the start, binding and creating nothing (no root, host key or
// certificate is made); an operator's certificate and key are read and must match.
[[noreturn]] void checkConfigAndExit(const std::string& path) {
    auto checked = [&]() -> core::Result<void> {
        auto cfg = core::LoadConfig(path);
        if (!cfg) return std::unexpected(cfg.error());
        if (auto passive = passiveAddressOf(*cfg); !passive) return std::unexpected(passive.error());
        if (!cfg->NeedsTls() || cfg->TLS.CertFile.empty() || cfg->TLS.KeyFile.empty()) return {};
        auto context = net::NewServerTlsContext(net::TlsFiles{cfg->TLS.CertFile, cfg->TLS.KeyFile, false});
        if (!context) return std::unexpected(context.error());
        return {};
    }();
    if (!checked) {
        core::WriteAll(2, fmt::format("{}: {}\n", configFailure(checked.error()), checked.error().message));
        core::ExitNow(1);
    }
    printConsole("configuration ok\n");
    core::ExitNow(0);
}

// The first interrupt or termination signal prints the notice and fires the stop context.
// The registration stays, so a second signal is swallowed instead of killing the process.
void setupSignalHandler(const asio::any_io_executor& loop, std::stop_source& stop) {
    auto signals = std::make_shared<asio::signal_set>(loop, SIGINT, SIGTERM);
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

// SIGUSR1 opens the log file again at its path: logrotate's postrotate sends it after moving
// the file away. The registration is renewed after each signal.
void setupReopenSignal(const asio::any_io_executor& loop, core::Logger& log) {
    auto signals = std::make_shared<asio::signal_set>(loop, SIGUSR1);
    auto reopen = std::make_shared<std::function<void(const boost::system::error_code&, int)>>();
    *reopen = [signals, reopen, &log](const boost::system::error_code& ec, int) {
        if (ec) return;
        if (auto done = log.Reopen(); done) log.Info("Log file reopened");
        else log.Error("Failed to reopen log file: {}", done.error().message);
        signals->async_wait(*reopen);
    };
    signals->async_wait(*reopen);
}

// One enabled server: how it is built, and the lines the start-up writes for it.
struct ServerEntry {
    bool enabled;
    int64_t port;
    std::function<std::shared_ptr<net::Service>()> make;
    // The line once it listens, given the port bound.
    std::function<std::string(uint16_t)> startedLine;
    std::string_view failurePrefix;
};

// Starts one server; returns whether it counts as started, which it does only once its port
// listens (a failure is logged and the rest of the program runs on). The server object lives
// as long as main.
bool startServer(const ServerEntry& entry, core::Logger& log, state::LoginFailures& throttle, std::stop_token stop,
                 std::vector<std::shared_ptr<net::Service>>& keepAlive) {
    auto server = entry.make();
    if (!server) return false;
    keepAlive.push_back(server);
    server->SetLoginThrottle(&throttle);
    auto started = server->Start(stop, entry.port);
    if (!started) {
        log.Error("{}: {}", entry.failurePrefix, started.error().message);
        return false;
    }
    log.Info("{}", entry.startedLine(server->Port()));
    return true;
}

state::LoginThrottleSettings throttleSettings(const core::LoginConfig& login) {
    return state::LoginThrottleSettings{login.MaxFailures, login.FailureWindow, login.Delay, login.MaxDelay,
                                        login.ForgetAfter};
}

// The one TLS context of the FTP and web servers, made when an enabled server speaks TLS.
net::ServerTls loadTls(const core::Config& config, core::Logger& log) {
    if (!config.NeedsTls()) return std::shared_ptr<net::ssl::context>();
    return net::LoadServerTls(config.TLS.CertFile, config.TLS.KeyFile, net::KeyDirectoryOf(config.SFTP.HostKeyFile), log);
}

// The scrape port, when one is configured; a port that cannot be bound stops the start.
std::shared_ptr<net::MetricsServer> startMetrics(const asio::any_io_executor& loop, const core::MetricsConfig& metrics,
                                                 core::Logger& log, std::stop_token stop) {
    core::ServerMetrics::Process().SetVersion(kVersion);
    if (metrics.Listen.empty()) return nullptr;
    auto server = net::MetricsServer::Start(loop, metrics.Host, metrics.Port,
                                            [] { return core::ServerMetrics::Process().Render(); }, log, stop);
    if (!server) log.Fatal("Failed to start metrics server: {}", server.error().message);
    log.Info("Metrics server started on {}:{}", metrics.Host, (*server)->Port());
    return *server;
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

int main(int argc, char* argv[]) {
    auto parsed = core::ParseCommandLine(argc, argv);
    if (auto* refused = std::get_if<core::CommandLineError>(&parsed)) {
        core::WriteAll(2, fmt::format("{}\n{}\n", refused->reason, core::kUsage));
        core::ExitNow(2);
    }
    const core::CommandLine& commandLine = std::get<core::CommandLine>(parsed);
    if (commandLine.help) {
        printConsole(fmt::format("{}\n\n{}", core::kUsage, kOptionsHelp));
        core::ExitNow(0);
    }
    if (commandLine.version) {
        printConsole(fmt::format("{} v{}\n", kDisplayName, kVersion));
        core::ExitNow(0);
    }
    if (commandLine.checkConfig) checkConfigAndExit(commandLine.configPath);

    printBanner();
    auto loaded = core::LoadConfig(commandLine.configPath);
    if (!loaded) failStartup(configFailure(loaded.error()), loaded.error());
    // The running configuration: one immutable snapshot every part reads.
    const std::shared_ptr<const core::Config> cfg = std::make_shared<const core::Config>(std::move(*loaded));
    const auto passiveAddress = passiveAddressOf(*cfg);
    if (!passiveAddress) failStartup(configFailure(passiveAddress.error()), passiveAddress.error());

    auto logger = core::Logger::NewLogger(cfg->Log);
    if (!logger) failStartup("Failed to init logger", logger.error());
    core::Logger& log = **logger;
    log.Info("Configuration loaded successfully");

    auto fileSystem = fs::LocalFileSystem::NewLocalFileSystem(cfg->Server.RootDir);
    if (!fileSystem) log.Fatal("Failed to init filesystem: {}", fileSystem.error().message);
    log.Info("Filesystem initialized: {}", cfg->Server.RootDir);

    core::AuthManager auth;
    auth.LoadFromConfig(cfg->Users, cfg->UserSettings);
    log.Info("Loaded {} users from config", cfg->Users.size());
    // Web sessions and failed-login counts: in this process, or shared through Redis.
    auto shared = state::Open(cfg->State, cfg->Web.SessionTimeout, throttleSettings(cfg->Login), log);
    if (cfg->State.Redis) log.Info("Web sessions and failed logins shared through {}", shared->Describe());

    core::IgnoreBrokenPipe();
    std::stop_source stop;
    // The event loops, one thread each, that every server's accept loop, FTP and web
    // connections and timers run on. SFTP connections block in libssh, so each has a thread of
    // its own besides; long file work and password checks go to the blocking pool.
    net::EventLoops loops(net::ServingThreads(),
                          [&log](const std::string& what) { log.Error("Event loop handler failed: {}", what); });
    setupSignalHandler(loops.Next(), stop);
    setupReopenSignal(loops.Next(), log);

    // SECURITY: every listener works within the process's descriptor limit, minus a reserve
    // that keeps the log file, uploads in progress and the other ports going under a flood.
    uint64_t openFiles = net::SetDescriptorLimit(static_cast<uint64_t>(cfg->Server.MaxOpenFiles));
    net::DescriptorBudget::Process().Configure(openFiles, static_cast<uint64_t>(cfg->Server.DescriptorReserve));

    log.Info("Starting servers...");
    const core::Config& config = *cfg;
    fs::FileSystem& files = **fileSystem;
    const net::ServerTls tls = loadTls(config, log);
    const ServerEntry entries[] = {
        {config.FTP.Enable, config.Server.FTPPort,
         [&] { return ftp::Server::FromConfig(loops, config, auth, files, log, tls, *passiveAddress); },
         [&](uint16_t port) {
             return fmt::format("FTP server started on port {} (max connections: {})", port, config.Server.MaxConnections);
         },
         "Failed to start FTP server"},
        {config.SFTP.Enable, config.Server.SFTPPort,
         [&] { return sftp::Server::FromConfig(loops, config, auth, files, log); },
         [](uint16_t port) { return fmt::format("SFTP server started on port {}", port); }, "SFTP server error"},
        {config.Web.Enable, config.Server.WebPort,
         [&] {
             auto web = web::Server::FromConfig(loops, config, auth, files, log, tls);
             web->SetSessionStore(shared->Sessions());
             return web;
         },
         [](uint16_t port) { return fmt::format("Web server started on port {}", port); }, "Web server error"},
    };
    std::vector<std::shared_ptr<net::Service>> keepAlive;
    int serversStarted = 0;
    for (const auto& entry : entries)
        if (entry.enabled && startServer(entry, log, shared->Failures(), stop.get_token(), keepAlive)) ++serversStarted;
    std::shared_ptr<net::MetricsServer> metrics = startMetrics(loops.Next(), config.Metrics, log, stop.get_token());
    log.Info("{} server(s) started successfully", serversStarted);
    net::NotifyReady();
    net::StartWatchdog(loops.Next());

    waitForStop(stop);
    net::NotifyStopping();

    log.Info("Server shutdown complete");
    (void)log.Close();  // the log was the last place to report to
    // Nothing waits for sessions or transfers: ending the process closes what is still open.
    core::ExitNow(0);
}
