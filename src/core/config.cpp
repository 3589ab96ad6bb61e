/*
 * Turns an INI file into a checked Config. LoadConfig picks the file and loads it, ParseConfig
 * passes one Reader and one Config through the section readers in a fixed order, and relative
 * paths are resolved last, only for a file named by the caller. A bad value meets one of two
 * fates: plain reads and limits leave the field at its default, while a refusal is remembered in
 * the Reader and fails the whole parse at the end. The order matters, because later readers use
 * the enable flags and the user list that earlier steps filled in. The parsers of single values
 * (numbers, booleans, networks, state store) keep no state and report failure through their return
 * value.
 */
#include "core/config.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>

#include <fmt/format.h>

#include "core/ini.h"
#include "core/platform.h"
#include "core/text.h"

namespace tolvane::core {
namespace {

// Whether a virtual path goes above "/" with "..", read the way the file system reads it
// (slashes and backslashes separate, "." and empty elements are nothing).
bool climbsAboveRoot(std::string_view path) {
    // The depth is tested at each step, not just at the end: "../a" finishes level with the root
    // but has left it on the way. "/a/../.." goes 1, 0 and then meets ".." at depth 0, so it
    // climbs.
    int depth = 0;
    size_t start = 0;
    // With "<=" the last element is read too; start then becomes size + 1 and the loop ends. An
    // empty path is one empty element and does not climb.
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

// The longest wait before a failed login is answered; clients give up on longer ones.
constexpr Seconds kMaxLoginDelay{300};
// The longest duration a setting can hold: a hundred years keeps the nanosecond count of
// any clock in range, and is "never" to everyone.
constexpr int64_t kLongestSeconds = int64_t{100} * 365 * 24 * 3600;
// The lowest start of a passive range. Binding ports under 1024 takes extra privileges on Linux by
// default.
constexpr int64_t kLowestPassivePort = 1024;

// 99 is above every base ParseInteger uses, so its test `d >= base` rejects characters that are no
// digits at all along with digits too large for the base, such as "9" in octal.
int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

// Only the upper end is bounded: callers must rule out negative numbers first, as LoginCount does.
int clampToInt(int64_t n) { return static_cast<int>(std::min<int64_t>(n, INT32_MAX)); }

// Reads the typed values of one file and keeps the first rule they break. A value that
// cannot be read as its type leaves the field at its default.
class Reader {
public:
    explicit Reader(const IniFile& file) : file_(file) {}

    // The first rule broken, if any.
    const std::optional<Error>& Problem() const { return problem_; }
    // Later calls change nothing, so a reader may carry on after a refusal; ParseConfig looks at
    // Problem() once, when all of them have run.
    void Refuse(std::string message) {
        if (!problem_) problem_ = Error{ErrorKind::invalid_argument, std::move(message)};
    }

    // A missing key and text that is no number look the same to callers. A port of "abc" therefore
    // keeps the default, while 70000 reaches the range check and is refused.
    std::optional<int64_t> Integer(std::string_view section, std::string_view key) const {
        auto raw = file_.Get(section, key);
        return raw ? ParseInteger(*raw) : std::nullopt;
    }
    // Text that is neither missing nor empty.
    std::optional<std::string> Text(std::string_view section, std::string_view key) const {
        auto raw = file_.Get(section, key);
        if (!raw || raw->empty()) return std::nullopt;
        return raw;
    }

    // An empty value counts as missing, so it cannot clear a default.
    void Read(std::string_view section, std::string_view key, std::string& field) const {
        if (auto text = Text(section, key)) field = std::move(*text);
    }
    // An unknown word silently keeps the default. Settings where that would be dangerous go
    // through Word, or through Text and ParseBoolean, which let the caller refuse.
    void Read(std::string_view section, std::string_view key, bool& field) const {
        if (auto raw = file_.Get(section, key))
            if (auto value = ParseBoolean(*raw)) field = *value;
    }
    // A limit: 0 turns it off, a negative number keeps the default.
    void Limit(std::string_view section, std::string_view key, int64_t& field) const {
        if (auto value = Integer(section, key); value && *value >= 0) field = *value;
    }
    // A time limit in seconds, with the rule of limits.
    void Limit(std::string_view section, std::string_view key, Seconds& field) const {
        // The cap is 3,153,600,000 seconds, about 3.15e18 nanoseconds, which still fits the
        // 9.22e18 of a signed 64-bit count.
        if (auto value = Integer(section, key); value && *value >= 0) field = Seconds(std::min(*value, kLongestSeconds));
    }
    // 0 is refused, so a service is switched off by its enable flag and not by its port. The range
    // is tested before the cast, which would otherwise turn 65537 into port 1.
    void Port(std::string_view key, std::string_view name, uint16_t& field) {
        auto value = Integer("server", key);
        if (!value) return;
        if (*value < 1 || *value > kMaxPort) return Refuse(fmt::format("invalid {} port: {}", name, *value));
        field = static_cast<uint16_t>(*value);
    }
    // A login number: never negative.
    std::optional<int64_t> LoginNumber(std::string_view key) {
        // A negative number is still returned after the refusal, which is why LoginCount and
        // LoginSeconds test the sign again before they store anything.
        auto value = Integer("login", key);
        if (value && *value < 0) Refuse(fmt::format("{} cannot be negative: {}", key, *value));
        return value;
    }
    void LoginCount(std::string_view key, int& field) {
        if (auto value = LoginNumber(key); value && *value >= 0) field = clampToInt(*value);
    }
    void LoginSeconds(std::string_view key, Seconds& field) {
        if (auto value = LoginNumber(key); value && *value >= 0) field = Seconds(std::min(*value, kLongestSeconds));
    }
    // One word of a fixed set; SECURITY: a mistyped one stops the start rather than quietly
    // turning encryption off.
    template <typename T, typename Parse>
    void Word(std::string_view section, std::string_view key, T& field, Parse parse, std::string_view what,
              std::string_view choices) {
        // A missing or empty word keeps the default; only text that is present and unknown is
        // refused.
        auto text = Text(section, key);
        if (!text) return;
        if (auto value = parse(*text)) field = *value;
        else Refuse(fmt::format("invalid {}: {} ({})", what, *text, choices));
    }

    // A list of addresses and networks; SECURITY: one element that is neither stops the start.
    void Networks(std::string_view section, std::string_view key, AddressNetworks& field) {
        // A readable list replaces the field as a whole. Text made of nothing but commas is
        // readable and gives an empty list.
        auto text = Text(section, key);
        if (!text) return;
        if (auto networks = ParseAddressNetworks(*text)) field = std::move(*networks);
        else Refuse(fmt::format("invalid {}: {} (addresses or networks apart by commas)", key, *text));
    }

private:
    // Only a reference: the IniFile must outlive the Reader, as it does within ParseConfig.
    const IniFile& file_;
    std::optional<Error> problem_;
};

// The match is exact, so "Required" yields nothing and Word turns that into a refusal.
std::optional<FTPTLSMode> parseFTPTLSMode(std::string_view text) {
    if (text == "off") return FTPTLSMode::off;
    if (text == "optional") return FTPTLSMode::optional;
    if (text == "required") return FTPTLSMode::required;
    return std::nullopt;
}

std::optional<LogFileFormat> parseLogFileFormat(std::string_view text) {
    if (text == "text") return LogFileFormat::text;
    if (text == "json") return LogFileFormat::json;
    return std::nullopt;
}

// Whether data connections must resume the control connection's TLS session.
std::optional<bool> parseSessionReuse(std::string_view text) {
    if (text == "required") return true;
    if (text == "optional") return false;
    return std::nullopt;
}

// Must run before readWeb and readProxies, which consult the enable flags set here.
void readServer(Reader& in, Config& cfg) {
    ServerConfig& server = cfg.Server;
    in.Port("ftp_port", "FTP", server.FTPPort);
    in.Port("sftp_port", "SFTP", server.SFTPPort);
    in.Port("web_port", "Web", server.WebPort);
    in.Read("ftp", "enable", cfg.FTP.Enable);
    in.Read("sftp", "enable", cfg.SFTP.Enable);
    in.Read("web", "enable", cfg.Web.Enable);
    // The ports are compared after reading, so a configured port can also clash with another
    // service's default. Disabled services do not take part: their ports may coincide with
    // anyone's.
    if (cfg.FTP.Enable) {
        if (cfg.SFTP.Enable && server.FTPPort == server.SFTPPort)
            in.Refuse(fmt::format("FTP and SFTP cannot use the same port: {}", server.FTPPort));
        if (cfg.Web.Enable && server.FTPPort == server.WebPort)
            in.Refuse(fmt::format("FTP and Web cannot use the same port: {}", server.FTPPort));
    }
    if (cfg.SFTP.Enable && cfg.Web.Enable && server.SFTPPort == server.WebPort)
        in.Refuse(fmt::format("SFTP and Web cannot use the same port: {}", server.SFTPPort));
    in.Read("server", "root_dir", server.RootDir);
    in.Limit("server", "max_connections", server.MaxConnections);
    in.Limit("server", "timeout", server.Timeout);
    in.Limit("server", "max_open_files", server.MaxOpenFiles);
    in.Limit("server", "descriptor_reserve", server.DescriptorReserve);
}

void readFTP(Reader& in, FTPConfig& ftp) {
    // A range that does not parse leaves the default in place instead of refusing the file.
    if (auto text = in.Text("ftp", "passive_ports"))
        if (auto range = ParsePassivePorts(*text)) ftp.PassivePorts = *range;
    in.Read("ftp", "welcome_message", ftp.WelcomeMessage);
    in.Limit("ftp", "max_per_address", ftp.MaxPerAddress);
    in.Limit("ftp", "login_timeout", ftp.LoginTimeout);
    // Copied into a string within the same expression, since the temporary made by value_or is
    // gone once it ends. A missing key leaves the address empty.
    ftp.PassiveAddress = std::string(Trim(in.Text("ftp", "passive_address").value_or("")));
    // A PASV reply carries four numbers: an IPv6 address cannot be announced in it.
    boost::system::error_code notAnAddress;
    // The error_code overload does not throw on a host name; it just sets the code. Names and the
    // empty text thus pass untouched, and only a literal IPv6 address is refused.
    auto literal = boost::asio::ip::make_address(ftp.PassiveAddress, notAnAddress);
    if (!notAnAddress && !literal.is_v4())
        in.Refuse(fmt::format("invalid passive_address: {} (an IPv4 address or a host name)", ftp.PassiveAddress));
    in.Networks("ftp", "passive_address_exempt", ftp.PassiveAddressExempt);
}

// SECURITY: a PROXY header is believed only from the listed balancers, and only where the
// protocol expects one; a mistyped list or word stops the start rather than trusting anyone
// else or serving the balancer as the client.
void readProxies(Reader& in, Config& cfg) {
    in.Networks("server", "trusted_proxies", cfg.Server.TrustedProxies);
    in.Word("ftp", "proxy_protocol", cfg.FTP.ProxyProtocol, ParseBoolean, "FTP proxy_protocol", "off or on");
    in.Word("sftp", "proxy_protocol", cfg.SFTP.ProxyProtocol, ParseBoolean, "SFTP proxy_protocol", "off or on");
    in.Word("web", "proxy_protocol", cfg.Web.ProxyProtocol, ParseBoolean, "Web proxy_protocol", "off or on");
    // With nobody trusted no header would ever be read: the balancer would be served as the client.
    bool expected = (cfg.FTP.Enable && cfg.FTP.ProxyProtocol) || (cfg.SFTP.Enable && cfg.SFTP.ProxyProtocol) ||
                    (cfg.Web.Enable && cfg.Web.ProxyProtocol);
    // Only enabled services count: proxy_protocol may be on for a disabled one while the list is
    // empty.
    if (expected && cfg.Server.TrustedProxies.empty()) in.Refuse("proxy_protocol is on but trusted_proxies is empty");
}

// Nothing in here can refuse the file: a negative or unreadable limit keeps its default.
void readSFTP(Reader& in, SFTPConfig& sftp) {
    in.Read("sftp", "host_key_file", sftp.HostKeyFile);
    in.Limit("sftp", "max_per_address", sftp.MaxPerAddress);
    in.Limit("sftp", "max_unauthenticated", sftp.MaxUnauthenticated);
    in.Limit("sftp", "unauthenticated_random_from", sftp.UnauthenticatedRandomFrom);
    in.Limit("sftp", "max_channels", sftp.MaxChannels);
    in.Limit("sftp", "max_handles", sftp.MaxHandles);
}

void readWeb(Reader& in, WebConfig& web) {
    // A browser login that ends the moment it is made is no setting anyone means.
    if (auto value = in.Integer("web", "session_timeout")) {
        // For a disabled web service a value of 0 or less is passed over and the default stays, so
        // it does not block the start of the other services.
        if (*value <= 0 && web.Enable) in.Refuse(fmt::format("session_timeout must be greater than 0, got: {}", *value));
        else if (*value > 0) web.SessionTimeout = Seconds(std::min(*value, kLongestSeconds));
    }
    in.Limit("web", "upload_max_size", web.UploadMaxSize);
    in.Limit("web", "max_per_address", web.MaxPerAddress);
    in.Limit("web", "max_connections", web.MaxConnections);
    in.Limit("web", "max_header_bytes", web.MaxHeaderBytes);
    in.Limit("web", "header_timeout", web.HeaderTimeout);
    in.Limit("web", "keepalive_timeout", web.KeepaliveTimeout);
    in.Limit("web", "io_timeout", web.IoTimeout);
}

// Login numbers: none negative, the waits short enough that a login still ends in time.
void readLogin(Reader& in, LoginConfig& login) {
    in.LoginCount("max_failures", login.MaxFailures);
    in.LoginSeconds("failure_window", login.FailureWindow);
    in.LoginSeconds("delay", login.Delay);
    in.LoginSeconds("max_delay", login.MaxDelay);
    in.LoginSeconds("forget_after", login.ForgetAfter);
    in.LoginCount("ftp_max_failures", login.FTPMaxFailures);
    in.LoginCount("sftp_max_tries", login.SFTPMaxTries);
    // Checked on the final values, defaults included: 300 passes and 301 is refused.
    if (login.MaxDelay > kMaxLoginDelay)
        in.Refuse(fmt::format("max_delay must be at most {}, got: {}", kMaxLoginDelay.count(), login.MaxDelay.count()));
    // Negative counts were already refused by LoginNumber, so zero is the one remaining value to
    // rule out.
    if (login.SFTPMaxTries == 0) in.Refuse("sftp_max_tries must be greater than 0, got: 0");
}

void readState(Reader& in, StateConfig& state) {
    auto text = in.Text("state", "store");
    if (!text) return;
    // The parser's message is passed on as it is; the raw setting must not be added to it, because
    // it can contain the store's password.
    if (auto parsed = ParseStateStore(*text)) state = std::move(*parsed);
    else in.Refuse(parsed.error().message);
}

void readTls(Reader& in, Config& cfg) {
    in.Word("ftp", "tls", cfg.FTP.TLS, parseFTPTLSMode, "FTP tls", "off, optional or required");
    in.Word("ftp", "tls_session_reuse", cfg.FTP.RequireSessionReuse, parseSessionReuse, "FTP tls_session_reuse",
            "required or optional");
    in.Word("web", "tls", cfg.Web.TLS, ParseBoolean, "Web tls", "off or on");
    // The paths are only stored here. NeedsTls tells whether an enabled service has a use for
    // them.
    in.Read("tls", "cert_file", cfg.TLS.CertFile);
    in.Read("tls", "key_file", cfg.TLS.KeyFile);
}

void readMetrics(Reader& in, MetricsConfig& metrics) {
    in.Read("metrics", "listen", metrics.Listen);
    if (metrics.Listen.empty()) return;
    // The host view below points into Listen, so Listen must stay unchanged until Host has been
    // copied from it.
    std::string_view text = metrics.Listen;
    // The last colon separates the port, which leaves the colons inside a bracketed IPv6 address
    // alone; the brackets themselves are taken off afterwards. "localhost:9100" gives host
    // "localhost" and port 9100.
    size_t colon = text.rfind(':');
    std::string_view host = colon == std::string_view::npos ? std::string_view() : text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::optional<int64_t> port;
    if (colon != std::string_view::npos && colon + 1 < text.size()) port = ParseInteger(text.substr(colon + 1));
    // Port 0 is allowed here, unlike in Reader::Port; binding to it lets the system choose a free
    // port. Host and Port are written only when both parts are good.
    if (host.empty() || !port || *port < 0 || *port > kMaxPort) {
        in.Refuse(fmt::format("invalid metrics listen: {} (host:port expected)", metrics.Listen));
        return;
    }
    metrics.Host = std::string(host);
    metrics.Port = static_cast<uint16_t>(*port);
}

void readLog(Reader& in, LogConfig& log) {
    in.Read("logging", "level", log.Level);
    in.Read("logging", "file", log.File);
    in.Limit("logging", "max_size", log.MaxSize);
    in.Limit("logging", "max_backups", log.MaxBackups);
    in.Word("logging", "format", log.Format, parseLogFileFormat, "logging format", "text or json");
}

// SECURITY: a section whose settings would not apply (a misspelt name, a read_only that is no
// boolean word, a home above the root) stops the start instead of leaving that user with
// other rights than meant.
void readUserSections(Reader& in, const IniFile& file, Config& cfg) {
    // Needs cfg.Users to be filled already, since each section is matched against it. A refused
    // section is still appended, which has no effect because ParseConfig then returns the error
    // and drops the Config.
    for (const auto& section : file.SectionNames()) {
        if (!section.starts_with(kUserSectionPrefix)) continue;
        std::string name = section.substr(kUserSectionPrefix.size());
        UserConfig user;
        in.Read(section, "home", user.Home);
        in.Read(section, "authorized_keys", user.AuthorizedKeys);
        bool known = std::ranges::any_of(cfg.Users, [&](const auto& entry) { return entry.first == name; });
        if (!known) in.Refuse(fmt::format("section [{}] names no user of [users]", section));
        // Read would keep the default on a mistyped word and so leave the user able to write;
        // reading the text first makes the mistake visible.
        if (auto text = in.Text(section, "read_only")) {
            if (auto value = ParseBoolean(*text)) user.ReadOnly = *value;
            else in.Refuse(fmt::format("invalid read_only for user {}: {}", name, *text));
        }
        // An empty home passes, and ConfiguredUser later makes it "/".
        if (climbsAboveRoot(user.Home))
            in.Refuse(fmt::format("invalid home for user {}: {} (it leaves the root)", name, user.Home));
        // The moves come last because the messages above still use the name and the home.
        cfg.UserSettings.emplace_back(std::move(name), std::move(user));
    }
}

}  // namespace

// Accepts an optional sign, the prefixes 0x, 0o and 0b, a plain leading zero for octal, and single
// underscores: "0x1F" is 31, "1_000" is 1000, "-5" is -5. Spaces are not skipped, so callers must
// trim. Whatever does not fit int64_t gives nothing rather than a clipped value.
std::optional<int64_t> ParseInteger(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;

    int base = 10;
    bool prefixed = false;  // an underscore may follow a base prefix directly
    // A leading zero changes the base: "010" is 8, and "08" is no number because 8 is not an octal
    // digit. A single "0" is too short for this branch and is read as decimal.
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
    // Starting as true after a prefix allows "0x_1F"; starting as false otherwise rejects "_5".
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
        // Tests magnitude * base + d against the maximum without computing it, as unsigned
        // arithmetic would wrap silently. In base 10, 1844674407370955161 may still take the digit
        // 5 but not 6.
        if (magnitude > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return std::nullopt;
        magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
        lastWasDigit = true;
        sawDigit = true;
    }
    // Catches a trailing underscore, as in "5_"; a doubled one was already stopped in the loop.
    if (!lastWasDigit) return std::nullopt;
    if (!sawDigit && base != 8) return std::nullopt;

    constexpr uint64_t kMaxPositive = static_cast<uint64_t>(INT64_MAX);
    if (negative) {
        if (magnitude > kMaxPositive + 1) return std::nullopt;
        // The magnitude of INT64_MIN is one more than INT64_MAX, so it cannot be cast first and
        // negated afterwards like the others.
        return magnitude == kMaxPositive + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
    }
    if (magnitude > kMaxPositive) return std::nullopt;
    return static_cast<int64_t>(magnitude);
}

// Matches whole words from fixed lists without trimming or folding case: "on" and "ON" are true,
// "oN" is nothing. Callers decide whether nothing means the default or a refusal.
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

std::optional<PortRange> ParsePassivePorts(std::string_view text) {
    size_t used = 0;
    // `used` is where the first number stopped, and a "-" has to stand there: in "50000-50100"
    // that is index 5.
    auto first = ScanInteger(text, &used);
    if (!first || used >= text.size() || text[used] != '-') return std::nullopt;
    auto last = ScanInteger(text.substr(used + 1));
    // The first port needs no upper test of its own: it is at most the last one, which is at most
    // kMaxPort, so both casts fit. Equal ends give a range of one port.
    if (!last || *first < kLowestPassivePort || *last > kMaxPort || *last < *first) return std::nullopt;
    return PortRange{static_cast<uint16_t>(*first), static_cast<uint16_t>(*last)};
}

namespace {

// Bits of the address past the prefix set to zero.
boost::asio::ip::address clearedPast(const boost::asio::ip::address& address, unsigned prefix) {
    // Generic so that the same code serves the 4 bytes of IPv4 and the 16 of IPv6.
    auto clear = [prefix](auto bytes) {
        for (size_t i = 0; i < bytes.size(); ++i) {
            // With prefix 20 the bytes keep 8, 8, 4 and 0 bits. The comparison comes before the
            // subtraction because an unsigned difference below zero would wrap to a huge number.
            unsigned kept = prefix > i * 8 ? std::min(8u, prefix - static_cast<unsigned>(i * 8)) : 0;
            // The low byte of the shifted value is the mask: for 4 kept bits 0xFF00 becomes
            // 0x0FF0, whose low byte is 0xF0. Eight kept bits give 0xFF and none give 0x00.
            bytes[i] &= static_cast<unsigned char>(0xFF00u >> kept);
        }
        return bytes;
    };
    if (address.is_v4()) return boost::asio::ip::address_v4(clear(address.to_v4().to_bytes()));
    // Built from the bytes alone, so the scope of a link-local address is dropped and plays no
    // part in comparisons.
    return boost::asio::ip::address_v6(clear(address.to_v6().to_bytes()));
}

// A socket that serves both families shows IPv4 peers as mapped IPv6 addresses. Turning them back
// lets them match networks written in IPv4 form.
boost::asio::ip::address unmapped(const boost::asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    return address;
}

std::optional<AddressNetwork> parseNetwork(std::string_view text) {
    size_t slash = text.find('/');
    std::string addressText(text.substr(0, slash));
    boost::system::error_code ec;
    auto address = unmapped(boost::asio::ip::make_address(addressText, ec));
    if (ec) return std::nullopt;
    // Taken after unmapping, so a mapped address is limited to a prefix of 32 like any other IPv4
    // address. Without a slash the prefix is the full width: a single host.
    const unsigned bits = address.is_v4() ? 32 : 128;
    unsigned prefix = bits;
    if (slash != std::string_view::npos) {
        std::string_view digits = text.substr(slash + 1);
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
        // from_chars stops at the first character it cannot use, so the end has to be compared to
        // reject text such as "24x".
        if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size() || prefix > bits)
            return std::nullopt;
    }
    // The host bits are cleared here once, which Contains relies on: it compares a cleared address
    // with Base directly.
    return AddressNetwork{clearedPast(address, prefix), prefix};
}

}  // namespace

bool AddressNetwork::Contains(const boost::asio::ip::address& address) const {
    auto plain = unmapped(address);
    // Both sides must be of one family, since the same prefix length covers different bits in
    // each. Prefix 0 matches every address of its family.
    return plain.is_v4() == Base.is_v4() && clearedPast(plain, PrefixLength) == Base;
}

// An empty list contains nobody.
bool AnyContains(const AddressNetworks& networks, const boost::asio::ip::address& address) {
    return std::ranges::any_of(networks, [&](const AddressNetwork& network) { return network.Contains(address); });
}

std::optional<AddressNetworks> ParseAddressNetworks(std::string_view text) {
    AddressNetworks networks;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        std::string_view element = Trim(text.substr(start, comma - start));
        // Advanced before the empty-element test, since its `continue` would otherwise repeat the
        // same element forever.
        start = comma + 1;
        // Stray commas are harmless: "a,,b," counts as two elements, and empty text is an empty
        // list, not a failure.
        if (element.empty()) continue;
        auto network = parseNetwork(element);
        if (!network) return std::nullopt;
        networks.push_back(*network);
    }
    return networks;
}

Result<Config> ParseConfig(const IniFile& file) {
    Config cfg;
    Reader in(file);
    // In the order the rules are checked, so the first one broken is reported.
    readServer(in, cfg);
    readWeb(in, cfg.Web);
    readLogin(in, cfg.Login);
    // Has to come before readUserSections, which would otherwise find every section to name an
    // unknown user.
    cfg.Users = file.Entries("users");
    if (cfg.Users.empty()) in.Refuse("at least one user must be configured");
    readTls(in, cfg);
    readUserSections(in, file, cfg);
    readFTP(in, cfg.FTP);
    readSFTP(in, cfg.SFTP);
    readProxies(in, cfg);
    readLog(in, cfg.Log);
    readState(in, cfg.State);
    readMetrics(in, cfg.Metrics);
    // Every reader has run by now, even after an early refusal; the partly filled Config is
    // discarded.
    if (in.Problem()) return Fail(*in.Problem());
    return cfg;
}

void ResolveRelativePaths(Config& cfg, const std::filesystem::path& base) {
    // Every setting that names a host file or directory; an empty one stays empty (off).
    std::vector<std::string*> paths = {&cfg.Server.RootDir, &cfg.SFTP.HostKeyFile, &cfg.TLS.CertFile,
                                       &cfg.TLS.KeyFile, &cfg.Log.File};
    // The pointers lead into cfg itself, so UserSettings must not grow or shrink until the loop
    // below is done.
    for (auto& [name, user] : cfg.UserSettings) paths.push_back(&user.AuthorizedKeys);
    // Absolute paths are left alone. The rest are joined and tidied as text only, without looking
    // at the disk: "../data" under "/etc/app" becomes "/etc/data".
    for (std::string* path : paths)
        if (!path->empty() && std::filesystem::path(*path).is_relative())
            *path = (base / *path).lexically_normal().string();
}

Result<Config> LoadConfig(const std::string& path) {
    std::string file = path;
    if (file.empty()) {
        auto exe = ExecutablePath();
        if (!exe) return std::unexpected(exe.error());
        file = (std::filesystem::path(*exe).parent_path() / "config.ini").string();
    }
    std::error_code ec;
    // The error_code form does not throw; a path whose status cannot be read also counts as not
    // found.
    if (!std::filesystem::exists(file, ec)) return Fail(ErrorKind::not_found, fmt::format("config file not found: {}", file));
    auto ini = IniFile::Load(file);
    if (!ini) return std::unexpected(ini.error());
    auto cfg = ParseConfig(*ini);
    // A file named on the command line carries its paths with it; the one beside the
    // executable keeps them relative to the working directory, as they always were.
    if (cfg && !path.empty()) ResolveRelativePaths(*cfg, std::filesystem::absolute(file, ec).parent_path());
    return cfg;
}

namespace {

constexpr std::string_view kRedisScheme = "redis://";
constexpr int64_t kMaxRedisDatabase = INT32_MAX;

// `why` ends up in the message, so pass fixed wording and no piece of the setting.
Error badStore(std::string_view why) {
    // SECURITY: the value itself is not repeated, since it may hold the password.
    return Error{ErrorKind::invalid_argument,
                 fmt::format("invalid state store: {} (memory or redis://[:password@]host:port[/db])", why)};
}

// Checks characters only. IPv4 addresses pass as well, but no colon or bracket does, so an IPv6
// address needs its brackets. The empty test is required because all_of is true for empty text.
bool isHostName(std::string_view host) {
    return !host.empty() && std::ranges::all_of(host, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == '_';
    });
}

bool isIPv6Text(std::string_view host) {
    return !host.empty() && std::ranges::all_of(host, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
    });
}

// Only decimal digits, the whole text, within [low, high].
std::optional<int64_t> decimal(std::string_view text, int64_t low, int64_t high) {
    // Ten digits reach at most 9,999,999,999, so the sum below cannot overflow. Unlike
    // ParseInteger this takes no sign or base prefix: "010" is ten.
    if (text.empty() || text.size() > 10 || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    int64_t value = 0;
    for (char c : text) value = value * 10 + (c - '0');
    if (value < low || value > high) return std::nullopt;
    return value;
}

}  // namespace

Result<StateConfig> ParseStateStore(std::string_view text) {
    if (text == "memory") return StateConfig{};
    if (!text.starts_with(kRedisScheme)) return std::unexpected(badStore("unknown kind of store"));
    std::string_view rest = text.substr(kRedisScheme.size());
    RedisAddress redis;
    // The password may hold any character but "@" ends it at the last one.
    if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
        std::string_view userInfo = rest.substr(0, at);
        rest = rest.substr(at + 1);
        if (!userInfo.starts_with(':')) return std::unexpected(badStore("only a password may come before @, after a colon"));
        redis.Password = std::string(userInfo.substr(1));
        if (redis.Password.empty()) return std::unexpected(badStore("the password before @ is empty"));
    }
    std::string_view hostPort = rest;
    // Without a slash the database keeps its default; a slash with nothing after it is refused.
    if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
        hostPort = rest.substr(0, slash);
        auto db = decimal(rest.substr(slash + 1), 0, kMaxRedisDatabase);
        if (!db) return std::unexpected(badStore("the database after / must be a decimal number"));
        redis.Database = *db;
    }
    size_t colon = hostPort.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(badStore("the port is missing"));
    std::string_view host = hostPort.substr(0, colon);
    // Text passing both bracket tests has at least two characters, so the size - 2 cannot wrap.
    // Host is stored bare, and Display puts the brackets back.
    if (host.starts_with('[') && host.ends_with(']') && isIPv6Text(host.substr(1, host.size() - 2))) {
        host = host.substr(1, host.size() - 2);
    } else if (!isHostName(host)) {
        return std::unexpected(badStore("the host is missing or not a name or an address"));
    }
    auto port = decimal(hostPort.substr(colon + 1), 1, kMaxPort);
    if (!port) return std::unexpected(badStore("the port must be a number from 1 to 65535"));
    redis.Host = std::string(host);
    redis.Port = static_cast<uint16_t>(*port);
    return StateConfig{std::move(redis)};
}

// Leaves the password out, so the text can be shown. A colon in Host can only mean IPv6, as
// isHostName admits none.
std::string RedisAddress::Display() const {
    bool ipv6 = Host.find(':') != std::string::npos;
    return fmt::format("redis://{}{}{}:{}/{}", ipv6 ? "[" : "", Host, ipv6 ? "]" : "", Port, Database);
}

// Optional TLS counts as well, since a client may ask for it; a disabled service does not count
// whatever its mode.
bool Config::NeedsTls() const { return (FTP.Enable && FTP.TLS != FTPTLSMode::off) || (Web.Enable && Web.TLS); }

}  // namespace tolvane::core
