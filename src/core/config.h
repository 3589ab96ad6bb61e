#pragma once
// The whole configuration, read and checked once from config.ini at start-up: every value has
// its type (ports, durations, modes) and its default here, in the member initialisers, and
// nowhere else. A loaded configuration is an immutable value (held as shared_ptr<const Config>).
// An unreadable value silently becomes the default; for the limits, 0 turns the limit off and
// a negative value takes the default.

#include <filesystem>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/error.h"

namespace tolvane::core {

class IniFile;

using Seconds = std::chrono::seconds;

// The highest TCP port.
inline constexpr int64_t kMaxPort = 65535;

// Ports from First to Last, both included.
struct PortRange {
    uint16_t First = 0;
    uint16_t Last = 0;
    bool operator==(const PortRange&) const = default;
};

// A block of addresses: "10.0.0.0/8", "2001:db8::/32", or one address alone.
struct AddressNetwork {
    boost::asio::ip::address Base;  // the bits past the prefix cleared
    unsigned PrefixLength = 0;
    // An IPv4-mapped IPv6 address counts as the IPv4 address it carries.
    bool Contains(const boost::asio::ip::address& address) const;
    bool operator==(const AddressNetwork&) const = default;
};
using AddressNetworks = std::vector<AddressNetwork>;

// Whether any of the networks holds the address.
bool AnyContains(const AddressNetworks& networks, const boost::asio::ip::address& address);

struct ServerConfig {
    uint16_t FTPPort = 2121;              // server / ftp_port
    uint16_t SFTPPort = 2222;             // server / sftp_port
    uint16_t WebPort = 8080;              // server / web_port
    std::string RootDir = "./data";       // server / root_dir
    int64_t MaxConnections = 100;         // server / max_connections (FTP control connections)
    Seconds Timeout{300};                 // server / timeout (FTP idle and stalled data)
    int64_t MaxOpenFiles = 0;             // server / max_open_files (0: the hard limit)
    int64_t DescriptorReserve = 64;       // server / descriptor_reserve
    // The load balancers whose PROXY protocol headers are believed (where a protocol has it on).
    AddressNetworks TrustedProxies;       // server / trusted_proxies: addresses and networks, comma separated
};

// How the FTP server offers TLS.
enum class FTPTLSMode { off, optional, required };

struct FTPConfig {
    bool Enable = true;                                       // ftp / enable
    PortRange PassivePorts{30000, 30010};                     // ftp / passive_ports: first-last
    std::string WelcomeMessage = "Welcome to Tolvane Server"; // ftp / welcome_message
    FTPTLSMode TLS = FTPTLSMode::off;                         // ftp / tls: off, optional or required
    bool RequireSessionReuse = true;                          // ftp / tls_session_reuse: required or optional
    int64_t MaxPerAddress = 32;                               // ftp / max_per_address (not logged in)
    Seconds LoginTimeout{60};                                 // ftp / login_timeout
    // The address PASV announces instead of the control connection's own (behind NAT): an
    // IPv4 address or a host name, resolved at start. Empty: the connection's own.
    std::string PassiveAddress;                               // ftp / passive_address
    AddressNetworks PassiveAddressExempt;                     // ftp / passive_address_exempt (clients told the local address)
    bool ProxyProtocol = false;                               // ftp / proxy_protocol: off or on
};

struct SFTPConfig {
    bool Enable = true;                          // sftp / enable
    std::string HostKeyFile = "./keys/host_key"; // sftp / host_key_file
    int64_t MaxPerAddress = 32;                  // sftp / max_per_address (not logged in)
    int64_t MaxUnauthenticated = 100;            // sftp / max_unauthenticated
    int64_t UnauthenticatedRandomFrom = 50;      // sftp / unauthenticated_random_from
    int64_t MaxChannels = 10;                    // sftp / max_channels (per connection)
    int64_t MaxHandles = 1024;                   // sftp / max_handles (per session)
    bool ProxyProtocol = false;                  // sftp / proxy_protocol: off or on
};

struct WebConfig {
    bool Enable = true;                   // web / enable
    Seconds SessionTimeout{3600};         // web / session_timeout (above 0)
    int64_t UploadMaxSize = 104857600;    // web / upload_max_size (bytes)
    bool TLS = false;                     // web / tls: off or on
    int64_t MaxPerAddress = 256;          // web / max_per_address
    int64_t MaxConnections = 10000;       // web / max_connections
    int64_t MaxHeaderBytes = 16384;       // web / max_header_bytes (request line and header lines)
    Seconds HeaderTimeout{30};            // web / header_timeout
    Seconds KeepaliveTimeout{75};         // web / keepalive_timeout
    Seconds IoTimeout{60};                // web / io_timeout (without progress)
    bool ProxyProtocol = false;           // web / proxy_protocol: off or on
};

// Failed logins: one budget per client address for FTP, SFTP and web together, and the tries
// one connection gets.
struct LoginConfig {
    int MaxFailures = 5;            // login / max_failures (0: never slowed)
    Seconds FailureWindow{60};      // login / failure_window
    Seconds Delay{2};               // login / delay
    Seconds MaxDelay{30};           // login / max_delay
    Seconds ForgetAfter{600};       // login / forget_after
    int FTPMaxFailures = 3;         // login / ftp_max_failures (0: never closed)
    int SFTPMaxTries = 6;           // login / sftp_max_tries (above 0)
};

// The certificate and key shared by the FTP and web servers; both empty: a self-signed pair
// made beside the SSH host key.
struct TLSConfig {
    std::string CertFile;  // tls / cert_file
    std::string KeyFile;   // tls / key_file
};

// How lines are written to the log file; the console always gets text.
enum class LogFileFormat { text, json };

// The plain HTTP port that serves /metrics and /healthz; off unless listen names host:port.
struct MetricsConfig {
    std::string Listen;  // metrics / listen: host:port ([v6]:port), empty: off
    std::string Host;    // the host part of Listen, without brackets
    uint16_t Port = 0;   // its port (0: a free one)
};

struct LogConfig {
    std::string Level = "info";              // logging / level
    std::string File = "./logs/server.log";  // logging / file
    int64_t MaxSize = 10;                    // logging / max_size (MiB a file reaches before it is rotated; 0: never)
    int64_t MaxBackups = 5;                  // logging / max_backups (rotated files kept)
    LogFileFormat Format = LogFileFormat::text;  // logging / format: text or json
};

// A Redis server that holds the state shared between instances.
struct RedisAddress {
    std::string Host;
    uint16_t Port = 0;
    std::string Password;  // a secret: never logged or shown (empty: no AUTH)
    int64_t Database = 0;

    // The address as logs may show it: redis://host:port/db, never the password.
    std::string Display() const;
};

// Where web sessions and the login throttle's counts live: in this process (store = memory),
// or in Redis (store = redis://[:password@]host:port[/db]) shared by every instance using it.
struct StateConfig {
    std::optional<RedisAddress> Redis;  // state / store (nothing: memory)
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
    MetricsConfig Metrics;
    UserConfigTable UserSettings;  // every section "user:NAME"
    StateConfig State;

    // Whether a server that is enabled speaks TLS, so that a certificate is needed.
    bool NeedsTls() const;
};

// Addresses and networks apart by commas (spaces allowed around each): "127.0.0.1, 10.0.0.0/8,
// ::1". A network's address may have bits set past its prefix (they are cleared). Nothing when
// an element is not an address or a network.
std::optional<AddressNetworks> ParseAddressNetworks(std::string_view text);

// Loads config.ini from path and checks it. An empty path means config.ini beside the
// executable, with relative paths in it left relative to the working directory; a given path
// has the relative paths in it taken from the file's own directory. A file that is missing, unreadable or malformed fails with that reason; a value
// that breaks a rule fails with kind invalid_argument and a one-line reason.
Result<Config> LoadConfig(const std::string& path);

// Makes every relative host path of the configuration (root, host key, certificate, key, log
// file, authorized keys files) relative to base instead.
void ResolveRelativePaths(Config& cfg, const std::filesystem::path& base);

// The configuration a parsed file describes, or the first rule it breaks (invalid_argument).
Result<Config> ParseConfig(const IniFile& file);

// Integer notation of the file: optional sign; decimal, 0x/0X hex, 0o/0O or leading-0 octal,
// 0b/0B binary; single underscores between digits. Nothing on overflow or bad syntax.
std::optional<int64_t> ParseInteger(std::string_view text);

// The boolean words of the file, matched exactly.
std::optional<bool> ParseBoolean(std::string_view text);

// "first-last": two decimal integers joined by "-", spaces allowed before each number but not
// before the "-", a sign allowed, anything after the second number ignored. Nothing unless
// first >= 1024, last <= 65535 and last >= first.
std::optional<PortRange> ParsePassivePorts(std::string_view text);

// The value of state / store: "memory", or a Redis URL redis://[:password@]host:port[/db]
// (host a name, an IPv4 address or an IPv6 address in brackets; db a decimal number). A
// malformed value fails with a one-line reason that never contains the password.
Result<StateConfig> ParseStateStore(std::string_view text);

}  // namespace tolvane::core
