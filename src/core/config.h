#pragma once
// The whole configuration, read once from config.ini at start-up and read-only afterwards.
// Each field names the INI key it comes from; an unusable value silently becomes the default.
// For the limits, 0 turns the limit off and a negative value is unusable.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace tolvane::core {

class IniFile;

struct ServerConfig {
    int64_t FTPPort = 2121;              // server / ftp_port
    int64_t SFTPPort = 2222;             // server / sftp_port
    int64_t WebPort = 8080;              // server / web_port
    std::string RootDir = "./data";      // server / root_dir
    int64_t MaxConnections = 100;        // server / max_connections
    int64_t Timeout = 300;               // server / timeout (seconds)
    int64_t MaxOpenFiles = 0;            // server / max_open_files (0: the hard limit)
    int64_t DescriptorReserve = 64;      // server / descriptor_reserve
};

struct FTPConfig {
    bool Enable = true;                                       // ftp / enable
    std::string PassivePorts = "30000-30010";                 // ftp / passive_ports
    std::string WelcomeMessage = "Welcome to Tolvane Server"; // ftp / welcome_message
    std::string TLS = "off";                                  // ftp / tls: off, optional or required
    std::string TLSSessionReuse = "required";                 // ftp / tls_session_reuse: required or optional
    int64_t MaxPerAddress = 32;                               // ftp / max_per_address (not logged in)
    int64_t LoginTimeout = 60;                                // ftp / login_timeout (seconds)
};

struct SFTPConfig {
    bool Enable = true;                          // sftp / enable
    std::string HostKeyFile = "./keys/host_key"; // sftp / host_key_file
    int64_t MaxPerAddress = 32;                  // sftp / max_per_address (not logged in)
    int64_t MaxUnauthenticated = 100;            // sftp / max_unauthenticated
    int64_t UnauthenticatedRandomFrom = 50;      // sftp / unauthenticated_random_from
    int64_t MaxChannels = 10;                    // sftp / max_channels (per connection)
    int64_t MaxHandles = 1024;                   // sftp / max_handles (per session)
};

struct WebConfig {
    bool Enable = true;                   // web / enable
    int64_t SessionTimeout = 3600;        // web / session_timeout (seconds)
    int64_t UploadMaxSize = 104857600;    // web / upload_max_size (bytes)
    std::string TLS = "off";              // web / tls: off or on
    int64_t MaxPerAddress = 256;          // web / max_per_address
    int64_t MaxConnections = 10000;       // web / max_connections
    int64_t MaxHeaderBytes = 16384;       // web / max_header_bytes (request line and header lines)
    int64_t HeaderTimeout = 30;           // web / header_timeout (seconds)
    int64_t KeepaliveTimeout = 75;        // web / keepalive_timeout (seconds)
    int64_t IoTimeout = 60;               // web / io_timeout (seconds without progress)
};

// Failed logins: one budget per client address for FTP, SFTP and web together, and the tries
// one connection gets.
struct LoginConfig {
    int64_t MaxFailures = 5;        // login / max_failures (0: never slowed)
    int64_t FailureWindow = 60;     // login / failure_window (seconds)
    int64_t Delay = 2;              // login / delay (seconds)
    int64_t MaxDelay = 30;          // login / max_delay (seconds)
    int64_t ForgetAfter = 600;      // login / forget_after (seconds)
    int64_t FTPMaxFailures = 3;     // login / ftp_max_failures (0: never closed)
    int64_t SFTPMaxTries = 6;       // login / sftp_max_tries
};

// The certificate and key shared by the FTP and web servers; both empty: a self-signed pair
// made beside the SSH host key.
struct TLSConfig {
    std::string CertFile;  // tls / cert_file
    std::string KeyFile;   // tls / key_file
};

// How the FTP server offers TLS.
enum class FTPTLSMode { off, optional, required };

struct LogConfig {
    std::string Level = "info";              // logging / level
    std::string File = "./logs/server.log";  // logging / file
    int64_t MaxSize = 10;                    // logging / max_size (MiB)
    int64_t MaxBackups = 5;                  // logging / max_backups
};

// User name to password, in file order; a name occurs once (a later line replaces the
// password of an earlier one).
using UserTable = std::vector<std::pair<std::string, std::string>>;

// What a user may do beyond logging in, from the optional section "user:NAME". A user without
// such a section keeps the defaults: the whole tree, read and write, passwords only.
struct UserConfig {
    std::string Home = "/";         // user:NAME / home (a virtual directory; the user's "/")
    bool ReadOnly = false;          // user:NAME / read_only
    std::string AuthorizedKeys;     // user:NAME / authorized_keys (OpenSSH public keys file)
    // The text of a read_only value that is no boolean word: refused by Validate rather than
    // read as false, which would grant writing by mistake.
    std::optional<std::string> UnreadableReadOnly;
};

// The prefix of a per-user section's name; the rest is the user name.
inline constexpr std::string_view kUserSectionPrefix = "user:";

// User name to settings, by name.
using UserConfigTable = std::vector<std::pair<std::string, UserConfig>>;

struct Config {
    ServerConfig Server;
    FTPConfig FTP;
    SFTPConfig SFTP;
    WebConfig Web;
    UserTable Users;  // every key of section users
    LogConfig Log;
    LoginConfig Login;
    TLSConfig TLS;
    UserConfigTable UserSettings;  // every section "user:NAME"

    // Checks the rules in order and returns the first one broken.
    Result<void> Validate() const;
};

// Loads config.ini from path; an empty path means config.ini beside the executable.
Result<Config> LoadConfig(const std::string& path);

// Builds the configuration from a parsed file; cannot fail.
Config parseConfig(const IniFile& file);

// Integer notation of the file: optional sign; decimal, 0x/0X hex, 0o/0O or leading-0 octal,
// 0b/0B binary; single underscores between digits. Nothing on overflow or bad syntax.
std::optional<int64_t> ParseInteger(std::string_view text);

// The boolean words of the file, matched exactly.
std::optional<bool> ParseBoolean(std::string_view text);

// The FTP server's TLS setting ("off", "optional", "required"), nothing for any other word.
std::optional<FTPTLSMode> ParseFTPTLSMode(std::string_view text);
// Whether the FTP server insists that data connections resume the control connection's TLS
// session ("required": true, "optional": false).
std::optional<bool> ParseSessionReuse(std::string_view text);
// Whether the web server speaks TLS (the boolean words, so "on" and "off").
inline std::optional<bool> ParseWebTLS(std::string_view text) { return ParseBoolean(text); }

}  // namespace tolvane::core
