#include "core/config.h"

#include <algorithm>
#include <array>
#include <filesystem>

#include <fmt/format.h>

#include "core/ini.h"
#include "core/platform.h"

namespace tolvane::core {
namespace {

// Whether a virtual path goes above "/" with "..", read the way the file system reads it
// (slashes and backslashes separate, "." and empty elements are nothing).
bool climbsAboveRoot(std::string_view path) {
    int depth = 0;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view element = path.substr(start, end - start);
        if (element == "..") {
            if (depth == 0) return true;
            --depth;
        } else if (!element.empty() && element != ".") {
            ++depth;
        }
        start = end + 1;
    }
    return false;
}

constexpr int64_t kMaxPort = 65535;
// The longest wait before a failed login is answered; clients give up on longer ones.
constexpr int64_t kMaxLoginDelay = 300;

int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

void readInteger(const IniFile& file, std::string_view section, std::string_view key, int64_t& field) {
    if (auto raw = file.Get(section, key)) {
        if (auto value = ParseInteger(*raw)) field = *value;
    }
}

// A limit: 0 turns it off, a negative number keeps the default.
void readLimit(const IniFile& file, std::string_view section, std::string_view key, int64_t& field) {
    if (auto raw = file.Get(section, key)) {
        if (auto value = ParseInteger(*raw); value && *value >= 0) field = *value;
    }
}

void readBoolean(const IniFile& file, std::string_view section, std::string_view key, bool& field) {
    if (auto raw = file.Get(section, key)) {
        if (auto value = ParseBoolean(*raw)) field = *value;
    }
}

void readText(const IniFile& file, std::string_view section, std::string_view key, std::string& field) {
    if (auto raw = file.Get(section, key); raw && !raw->empty()) field = std::move(*raw);
}

bool validPort(int64_t port) { return port >= 1 && port <= kMaxPort; }

// Login numbers: none negative, the waits short enough that a login still ends in time.
Result<void> validateLogin(const LoginConfig& login) {
    const std::pair<std::string_view, int64_t> counts[] = {
        {"max_failures", login.MaxFailures}, {"failure_window", login.FailureWindow},
        {"delay", login.Delay}, {"max_delay", login.MaxDelay}, {"forget_after", login.ForgetAfter},
        {"ftp_max_failures", login.FTPMaxFailures}, {"sftp_max_tries", login.SFTPMaxTries}};
    for (auto [key, value] : counts)
        if (value < 0) return Fail(fmt::format("{} cannot be negative: {}", key, value));
    if (login.MaxDelay > kMaxLoginDelay)
        return Fail(fmt::format("max_delay must be at most {}, got: {}", kMaxLoginDelay, login.MaxDelay));
    if (login.SFTPMaxTries == 0) return Fail("sftp_max_tries must be greater than 0, got: 0");
    return {};
}

}  // namespace

std::optional<int64_t> ParseInteger(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;

    int base = 10;
    bool prefixed = false;  // an underscore may follow a base prefix directly
    if (s.size() >= 2 && s[0] == '0') {
        switch (s[1]) {
            case 'x': case 'X': base = 16; s.remove_prefix(2); prefixed = true; break;
            case 'o': case 'O': base = 8; s.remove_prefix(2); prefixed = true; break;
            case 'b': case 'B': base = 2; s.remove_prefix(2); prefixed = true; break;
            default: base = 8; s.remove_prefix(1); prefixed = true; break;
        }
    }
    if (s.empty() && base != 8) return std::nullopt;  // "0x" alone; "0" alone never gets here

    // Underscores only between digits, or between the base prefix and a digit.
    uint64_t magnitude = 0;
    bool lastWasDigit = prefixed;
    bool sawDigit = false;
    for (char c : s) {
        if (c == '_') {
            if (!lastWasDigit) return std::nullopt;
            lastWasDigit = false;
            continue;
        }
        int d = digitValue(c);
        if (d >= base) return std::nullopt;
        if (magnitude > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return std::nullopt;
        magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
        lastWasDigit = true;
        sawDigit = true;
    }
    if (!lastWasDigit) return std::nullopt;
    if (!sawDigit && base != 8) return std::nullopt;

    constexpr uint64_t kMaxPositive = static_cast<uint64_t>(INT64_MAX);
    if (negative) {
        if (magnitude > kMaxPositive + 1) return std::nullopt;
        return magnitude == kMaxPositive + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
    }
    if (magnitude > kMaxPositive) return std::nullopt;
    return static_cast<int64_t>(magnitude);
}

std::optional<FTPTLSMode> ParseFTPTLSMode(std::string_view text) {
    if (text == "off") return FTPTLSMode::off;
    if (text == "optional") return FTPTLSMode::optional;
    if (text == "required") return FTPTLSMode::required;
    return std::nullopt;
}

std::optional<bool> ParseSessionReuse(std::string_view text) {
    if (text == "required") return true;
    if (text == "optional") return false;
    return std::nullopt;
}

std::optional<bool> ParseBoolean(std::string_view s) {
    static constexpr std::array<std::string_view, 13> kTrue = {
        "1", "t", "T", "true", "TRUE", "True", "y", "YES", "yes", "Yes", "ON", "on", "On"};
    static constexpr std::array<std::string_view, 13> kFalse = {
        "0", "f", "F", "false", "FALSE", "False", "n", "NO", "no", "No", "OFF", "off", "Off"};
    for (auto word : kTrue)
        if (s == word) return true;
    for (auto word : kFalse)
        if (s == word) return false;
    return std::nullopt;
}

Config parseConfig(const IniFile& file) {
    Config cfg;
    readInteger(file, "server", "ftp_port", cfg.Server.FTPPort);
    readInteger(file, "server", "sftp_port", cfg.Server.SFTPPort);
    readInteger(file, "server", "web_port", cfg.Server.WebPort);
    readText(file, "server", "root_dir", cfg.Server.RootDir);
    readInteger(file, "server", "max_connections", cfg.Server.MaxConnections);
    readInteger(file, "server", "timeout", cfg.Server.Timeout);
    readLimit(file, "server", "max_open_files", cfg.Server.MaxOpenFiles);
    readLimit(file, "server", "descriptor_reserve", cfg.Server.DescriptorReserve);

    readBoolean(file, "ftp", "enable", cfg.FTP.Enable);
    readText(file, "ftp", "passive_ports", cfg.FTP.PassivePorts);
    readText(file, "ftp", "welcome_message", cfg.FTP.WelcomeMessage);
    readText(file, "ftp", "tls", cfg.FTP.TLS);
    readText(file, "ftp", "tls_session_reuse", cfg.FTP.TLSSessionReuse);
    readLimit(file, "ftp", "max_per_address", cfg.FTP.MaxPerAddress);
    readLimit(file, "ftp", "login_timeout", cfg.FTP.LoginTimeout);

    readBoolean(file, "sftp", "enable", cfg.SFTP.Enable);
    readText(file, "sftp", "host_key_file", cfg.SFTP.HostKeyFile);
    readLimit(file, "sftp", "max_per_address", cfg.SFTP.MaxPerAddress);
    readLimit(file, "sftp", "max_unauthenticated", cfg.SFTP.MaxUnauthenticated);
    readLimit(file, "sftp", "unauthenticated_random_from", cfg.SFTP.UnauthenticatedRandomFrom);
    readLimit(file, "sftp", "max_channels", cfg.SFTP.MaxChannels);
    readLimit(file, "sftp", "max_handles", cfg.SFTP.MaxHandles);

    readBoolean(file, "web", "enable", cfg.Web.Enable);
    readInteger(file, "web", "session_timeout", cfg.Web.SessionTimeout);
    readInteger(file, "web", "upload_max_size", cfg.Web.UploadMaxSize);
    readText(file, "web", "tls", cfg.Web.TLS);
    readLimit(file, "web", "max_per_address", cfg.Web.MaxPerAddress);
    readLimit(file, "web", "max_connections", cfg.Web.MaxConnections);
    readLimit(file, "web", "max_header_bytes", cfg.Web.MaxHeaderBytes);
    readLimit(file, "web", "header_timeout", cfg.Web.HeaderTimeout);
    readLimit(file, "web", "keepalive_timeout", cfg.Web.KeepaliveTimeout);
    readLimit(file, "web", "io_timeout", cfg.Web.IoTimeout);

    readText(file, "logging", "level", cfg.Log.Level);
    readText(file, "logging", "file", cfg.Log.File);
    readInteger(file, "logging", "max_size", cfg.Log.MaxSize);
    readInteger(file, "logging", "max_backups", cfg.Log.MaxBackups);

    readInteger(file, "login", "max_failures", cfg.Login.MaxFailures);
    readInteger(file, "login", "failure_window", cfg.Login.FailureWindow);
    readInteger(file, "login", "delay", cfg.Login.Delay);
    readInteger(file, "login", "max_delay", cfg.Login.MaxDelay);
    readInteger(file, "login", "forget_after", cfg.Login.ForgetAfter);
    readInteger(file, "login", "ftp_max_failures", cfg.Login.FTPMaxFailures);
    readInteger(file, "login", "sftp_max_tries", cfg.Login.SFTPMaxTries);
    readText(file, "tls", "cert_file", cfg.TLS.CertFile);
    readText(file, "tls", "key_file", cfg.TLS.KeyFile);

    cfg.Users = file.Entries("users");

    for (const auto& section : file.SectionNames()) {
        if (!section.starts_with(kUserSectionPrefix)) continue;
        UserConfig user;
        readText(file, section, "home", user.Home);
        if (auto raw = file.Get(section, "read_only"); raw && !raw->empty()) {
            if (auto value = ParseBoolean(*raw)) user.ReadOnly = *value;
            else user.UnreadableReadOnly = *raw;
        }
        readText(file, section, "authorized_keys", user.AuthorizedKeys);
        cfg.UserSettings.emplace_back(section.substr(kUserSectionPrefix.size()), std::move(user));
    }
    return cfg;
}

Result<Config> LoadConfig(const std::string& path) {
    std::string file = path;
    if (file.empty()) {
        auto exe = ExecutablePath();
        if (!exe) return std::unexpected(exe.error());
        file = (std::filesystem::path(*exe).parent_path() / "config.ini").string();
    }
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return Fail(ErrorKind::not_found, fmt::format("config file not found: {}", file));
    auto ini = IniFile::Load(file);
    if (!ini) return std::unexpected(ini.error());
    return parseConfig(*ini);
}

Result<void> Config::Validate() const {
    if (!validPort(Server.FTPPort)) return Fail(fmt::format("invalid FTP port: {}", Server.FTPPort));
    if (!validPort(Server.SFTPPort)) return Fail(fmt::format("invalid SFTP port: {}", Server.SFTPPort));
    if (!validPort(Server.WebPort)) return Fail(fmt::format("invalid Web port: {}", Server.WebPort));
    if (FTP.Enable) {
        if (SFTP.Enable && Server.FTPPort == Server.SFTPPort)
            return Fail(fmt::format("FTP and SFTP cannot use the same port: {}", Server.FTPPort));
        if (Web.Enable && Server.FTPPort == Server.WebPort)
            return Fail(fmt::format("FTP and Web cannot use the same port: {}", Server.FTPPort));
    }
    if (SFTP.Enable && Web.Enable && Server.SFTPPort == Server.WebPort)
        return Fail(fmt::format("SFTP and Web cannot use the same port: {}", Server.SFTPPort));
    if (Server.RootDir.empty()) return Fail("root directory is required");
    if (Server.MaxConnections <= 0)
        return Fail(fmt::format("max_connections must be greater than 0, got: {}", Server.MaxConnections));
    if (Server.Timeout < 0) return Fail(fmt::format("timeout cannot be negative: {}", Server.Timeout));
    if (Web.Enable && Web.UploadMaxSize <= 0)
        return Fail(fmt::format("upload_max_size must be greater than 0, got: {}", Web.UploadMaxSize));
    if (auto login = validateLogin(Login); !login) return login;
    if (Users.empty()) return Fail("at least one user must be configured");
    // A mistyped security setting must not quietly turn encryption off.
    if (!ParseFTPTLSMode(FTP.TLS)) return Fail(fmt::format("invalid FTP tls: {} (off, optional or required)", FTP.TLS));
    if (!ParseSessionReuse(FTP.TLSSessionReuse))
        return Fail(fmt::format("invalid FTP tls_session_reuse: {} (required or optional)", FTP.TLSSessionReuse));
    if (!ParseWebTLS(Web.TLS)) return Fail(fmt::format("invalid Web tls: {} (off or on)", Web.TLS));
    // SECURITY: a section whose settings would not apply (a misspelt name, a read_only that
    // is no boolean word) stops the start instead of leaving that user with more rights.
    for (const auto& [name, user] : UserSettings) {
        bool known = std::ranges::any_of(Users, [&](const auto& entry) { return entry.first == name; });
        if (!known) return Fail(fmt::format("section [{}{}] names no user of [users]", kUserSectionPrefix, name));
        if (user.UnreadableReadOnly)
            return Fail(fmt::format("invalid read_only for user {}: {}", name, *user.UnreadableReadOnly));
        if (climbsAboveRoot(user.Home))
            return Fail(fmt::format("invalid home for user {}: {} (it leaves the root)", name, user.Home));
    }
    return {};
}

}  // namespace tolvane::core
