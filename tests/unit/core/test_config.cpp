#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "core/config.h"
#include "core/ini.h"

using namespace tolvane::core;

namespace {

Result<Config> load(const std::string& text) {
    auto file = IniFile::Parse(text);
    EXPECT_TRUE(file.has_value()) << file.error().message;
    return ParseConfig(*file);
}

Config parse(const std::string& text) {
    auto cfg = load(text);
    EXPECT_TRUE(cfg.has_value()) << text << ": " << cfg.error().message;
    return cfg.value_or(Config{});
}

TEST(Config, OnlyUsersGivesEveryDefault) {
    Config cfg = parse("[users]\nadmin = pw\n");
    EXPECT_EQ(cfg.Server.FTPPort, 2121);
    EXPECT_EQ(cfg.Server.SFTPPort, 2222);
    EXPECT_EQ(cfg.Server.WebPort, 8080);
    EXPECT_EQ(cfg.Server.RootDir, "./data");
    EXPECT_EQ(cfg.Server.MaxConnections, 100);
    EXPECT_EQ(cfg.Server.Timeout, Seconds(300));
    EXPECT_TRUE(cfg.FTP.Enable);
    EXPECT_TRUE(cfg.SFTP.Enable);
    EXPECT_TRUE(cfg.Web.Enable);
    EXPECT_EQ(cfg.FTP.PassivePorts, (PortRange{30000, 30010}));
    EXPECT_EQ(cfg.FTP.LoginTimeout, Seconds(60));
    EXPECT_EQ(cfg.FTP.WelcomeMessage, "Welcome to Tolvane Server");
    EXPECT_EQ(cfg.SFTP.HostKeyFile, "./keys/host_key");
    EXPECT_EQ(cfg.Web.SessionTimeout, Seconds(3600));
    EXPECT_EQ(cfg.Web.UploadMaxSize, 104857600);
    EXPECT_EQ(cfg.Log.Level, "info");
    EXPECT_EQ(cfg.Log.File, "./logs/server.log");
    EXPECT_EQ(cfg.Log.Format, LogFileFormat::text);
    EXPECT_EQ(cfg.Login.MaxFailures, 5);
    EXPECT_EQ(cfg.Login.FailureWindow, Seconds(60));
    EXPECT_EQ(cfg.Login.Delay, Seconds(2));
    EXPECT_EQ(cfg.Login.MaxDelay, Seconds(30));
    EXPECT_EQ(cfg.Login.ForgetAfter, Seconds(600));
    EXPECT_EQ(cfg.Login.FTPMaxFailures, 3);
    EXPECT_EQ(cfg.Login.SFTPMaxTries, 6);
    EXPECT_EQ(cfg.FTP.TLS, FTPTLSMode::off);
    EXPECT_TRUE(cfg.FTP.RequireSessionReuse);
    EXPECT_FALSE(cfg.Web.TLS);
    EXPECT_FALSE(cfg.NeedsTls());
    EXPECT_EQ(cfg.TLS.CertFile, "");
    EXPECT_EQ(cfg.TLS.KeyFile, "");
    ASSERT_EQ(cfg.Users.size(), 1u);
    EXPECT_EQ(cfg.Users[0].second, "pw");
}

TEST(Config, TlsKeysAreRead) {
    Config cfg = parse("[ftp]\ntls = required\ntls_session_reuse = optional\n"
                       "[web]\ntls = on\n[tls]\ncert_file = ./certs/a.pem\nkey_file = ./certs/a.key\n"
                       "[users]\nadmin = pw\n");
    EXPECT_EQ(cfg.FTP.TLS, FTPTLSMode::required);
    EXPECT_FALSE(cfg.FTP.RequireSessionReuse);
    EXPECT_TRUE(cfg.Web.TLS);
    EXPECT_EQ(cfg.TLS.CertFile, "./certs/a.pem");
    EXPECT_EQ(cfg.TLS.KeyFile, "./certs/a.key");
}

TEST(Config, LogFormatWordsAreRead) {
    EXPECT_EQ(parse("[logging]\nformat = json\n[users]\nadmin = pw\n").Log.Format, LogFileFormat::json);
    EXPECT_EQ(parse("[logging]\nformat = text\n[users]\nadmin = pw\n").Log.Format, LogFileFormat::text);
}

TEST(Config, MetricsListenIsHostAndPortOrOff) {
    struct Case {
        const char* listen;
        bool valid;
        const char* host;
        uint16_t port;
    };
    const Case cases[] = {
        {"", true, "", 0},
        {"127.0.0.1:9464", true, "127.0.0.1", 9464},
        {"[::1]:9464", true, "::1", 9464},
        {"localhost:0", true, "localhost", 0},
        {"127.0.0.1", false, "", 0},
        {":9464", false, "", 0},
        {"127.0.0.1:", false, "", 0},
        {"127.0.0.1:65536", false, "", 0},
        {"127.0.0.1:-1", false, "", 0},
        {"127.0.0.1:http", false, "", 0},
        {"[]:80", false, "", 0},
    };
    for (const auto& c : cases) {
        auto cfg = load(fmt::format("[metrics]\nlisten = {}\n[users]\nadmin = pw\n", c.listen));
        ASSERT_EQ(cfg.has_value(), c.valid) << c.listen;
        if (!c.valid) {
            EXPECT_EQ(cfg.error().message, fmt::format("invalid metrics listen: {} (host:port expected)", c.listen));
            continue;
        }
        EXPECT_EQ(cfg->Metrics.Host, c.host) << c.listen;
        EXPECT_EQ(cfg->Metrics.Port, c.port) << c.listen;
    }
}

TEST(Config, NeedsTlsOnlyForAnEnabledServerThatSpeaksIt) {
    const std::pair<const char*, bool> cases[] = {
        {"[ftp]\ntls = optional\n", true},
        {"[ftp]\ntls = required\nenable = false\n", false},
        {"[web]\ntls = on\n", true},
        {"[web]\ntls = on\nenable = off\n", false},
        {"[ftp]\ntls = off\n[web]\ntls = off\n", false},
    };
    for (const auto& [text, needed] : cases)
        EXPECT_EQ(parse(std::string(text) + "[users]\nadmin = pw\n").NeedsTls(), needed) << text;
}

TEST(Config, LimitsTakeZeroAsOffAndKeepTheirDefaultForNegatives) {
    struct Case {
        const char* section;
        const char* key;
        int64_t (*get)(const Config&);
        int64_t byDefault;
    };
    const Case cases[] = {
        {"server", "max_connections", [](const Config& c) { return c.Server.MaxConnections; }, 100},
        {"server", "timeout", [](const Config& c) { return int64_t{c.Server.Timeout.count()}; }, 300},
        {"web", "upload_max_size", [](const Config& c) { return c.Web.UploadMaxSize; }, 104857600},
        {"server", "max_open_files", [](const Config& c) { return c.Server.MaxOpenFiles; }, 0},
        {"server", "descriptor_reserve", [](const Config& c) { return c.Server.DescriptorReserve; }, 64},
        {"ftp", "max_per_address", [](const Config& c) { return c.FTP.MaxPerAddress; }, 32},
        {"ftp", "login_timeout", [](const Config& c) { return int64_t{c.FTP.LoginTimeout.count()}; }, 60},
        {"sftp", "max_per_address", [](const Config& c) { return c.SFTP.MaxPerAddress; }, 32},
        {"sftp", "max_unauthenticated", [](const Config& c) { return c.SFTP.MaxUnauthenticated; }, 100},
        {"sftp", "unauthenticated_random_from", [](const Config& c) { return c.SFTP.UnauthenticatedRandomFrom; }, 50},
        {"sftp", "max_channels", [](const Config& c) { return c.SFTP.MaxChannels; }, 10},
        {"sftp", "max_handles", [](const Config& c) { return c.SFTP.MaxHandles; }, 1024},
        {"web", "max_per_address", [](const Config& c) { return c.Web.MaxPerAddress; }, 256},
        {"web", "max_connections", [](const Config& c) { return c.Web.MaxConnections; }, 10000},
        {"web", "max_header_bytes", [](const Config& c) { return c.Web.MaxHeaderBytes; }, 16384},
        {"web", "header_timeout", [](const Config& c) { return int64_t{c.Web.HeaderTimeout.count()}; }, 30},
        {"web", "keepalive_timeout", [](const Config& c) { return int64_t{c.Web.KeepaliveTimeout.count()}; }, 75},
        {"web", "io_timeout", [](const Config& c) { return int64_t{c.Web.IoTimeout.count()}; }, 60},
        {"logging", "max_size", [](const Config& c) { return c.Log.MaxSize; }, 10},
        {"logging", "max_backups", [](const Config& c) { return c.Log.MaxBackups; }, 5},
    };
    for (const auto& c : cases) {
        auto with = [&](const std::string& value) {
            return c.get(parse(fmt::format("[{}]\n{} = {}\n[users]\nadmin = pw\n", c.section, c.key, value)));
        };
        EXPECT_EQ(c.get(parse("[users]\nadmin = pw\n")), c.byDefault) << c.key;
        EXPECT_EQ(with("0"), 0) << c.key;
        EXPECT_EQ(with("0x10"), 16) << c.key;
        EXPECT_EQ(with("-1"), c.byDefault) << c.key;
        EXPECT_EQ(with("lots"), c.byDefault) << c.key;
    }
}

TEST(Config, DurationsBeyondAnyClockAreHeldAtAHundredYears) {
    constexpr int64_t kHundredYears = int64_t{100} * 365 * 24 * 3600;
    Config cfg = parse("[server]\ntimeout = 9223372036854775807\n[web]\nsession_timeout = 0x7fffffffffffffff\n"
                       "[login]\nforget_after = 9223372036854775807\n[users]\nadmin = pw\n");
    EXPECT_EQ(cfg.Server.Timeout, Seconds(kHundredYears));
    EXPECT_EQ(cfg.Web.SessionTimeout, Seconds(kHundredYears));
    EXPECT_EQ(cfg.Login.ForgetAfter, Seconds(kHundredYears));
    // Still countable in nanoseconds from now.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::nanoseconds>(cfg.Server.Timeout).count(), INT64_MAX / 2);
}

TEST(Config, PassivePorts) {
    const std::pair<const char*, std::optional<PortRange>> cases[] = {
        {"50000-50100", PortRange{50000, 50100}}, {"50000- 50100", PortRange{50000, 50100}},
        {" 50000-50100 tail", PortRange{50000, 50100}}, {"40000-40000", PortRange{40000, 40000}},
        {"+1024-65535", PortRange{1024, 65535}},  {"50000 -50100", std::nullopt},
        {"1000-2000", std::nullopt},               {"6000-5000", std::nullopt},
        {"50000-70000", std::nullopt},             {"abc", std::nullopt},
        {"", std::nullopt},                        {"50000", std::nullopt},
        {"-1-5", std::nullopt},                    {"99999999999999999999-1", std::nullopt},
    };
    for (const auto& [text, range] : cases) {
        EXPECT_EQ(ParsePassivePorts(text), range) << text;
        // An unreadable range is the default one, the same as no setting at all.
        Config cfg = parse(fmt::format("[ftp]\npassive_ports = {}\n[users]\nadmin = pw\n", text));
        EXPECT_EQ(cfg.FTP.PassivePorts, range.value_or(PortRange{30000, 30010})) << text;
    }
}

TEST(Config, StateStoreIsMemoryOrARedisURL) {
    struct Case {
        const char* text;
        const char* host;     // nullptr: memory
        uint16_t port = 0;
        const char* password = "";
        int64_t database = 0;
    };
    const Case good[] = {
        {"memory", nullptr},
        {"redis://127.0.0.1:6379", "127.0.0.1", 6379},
        {"redis://cache.internal:6380/2", "cache.internal", 6380, "", 2},
        {"redis://:s3cret@localhost:6379/0", "localhost", 6379, "s3cret"},
        {"redis://:p@ss/w:rd@host:1/15", "host", 1, "p@ss/w:rd", 15},  // the last @ ends the password
        {"redis://[::1]:65535", "::1", 65535},
    };
    for (const auto& c : good) {
        auto parsed = ParseStateStore(c.text);
        ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().message;
        ASSERT_EQ(parsed->Redis.has_value(), c.host != nullptr) << c.text;
        if (!c.host) continue;
        EXPECT_EQ(parsed->Redis->Host, c.host) << c.text;
        EXPECT_EQ(parsed->Redis->Port, c.port) << c.text;
        EXPECT_EQ(parsed->Redis->Password, c.password) << c.text;
        EXPECT_EQ(parsed->Redis->Database, c.database) << c.text;
    }
    // Each refused with a reason that never repeats the password ("hunter2").
    const char* bad[] = {
        "Memory", "redis", "redis://", "rediss://h:1", "http://h:1", "redis://host", "redis://host:",
        "redis://host:0", "redis://host:65536", "redis://host:6379x", "redis://:6379", "redis://ho st:1",
        "redis://host:1/", "redis://host:1/x", "redis://host:1/-1", "redis://host:1/99999999999",
        "redis://host:1?db=2", "redis://user:hunter2@host:1", "redis://:@host:1", "redis://hunter2@host:1",
        "redis://:hunter2@host", "redis://[::1:1", "redis://[zz]:1",
    };
    for (const char* text : bad) {
        auto parsed = ParseStateStore(text);
        ASSERT_FALSE(parsed.has_value()) << text;
        EXPECT_EQ(parsed.error().kind, ErrorKind::invalid_argument) << text;
        EXPECT_TRUE(parsed.error().message.starts_with("invalid state store: ")) << parsed.error().message;
        EXPECT_EQ(parsed.error().message.find("hunter2"), std::string::npos) << parsed.error().message;
        EXPECT_EQ(parsed.error().message.find('\n'), std::string::npos) << text;
    }
}

TEST(Config, StateStoreSetting) {
    EXPECT_FALSE(parse("[users]\nadmin = pw\n").State.Redis);
    Config cfg = parse("[state]\nstore = redis://:pw@10.0.0.5:6379/3\n[users]\nadmin = pw\n");
    ASSERT_TRUE(cfg.State.Redis);
    // What logs show of the store leaves the password out.
    EXPECT_EQ(cfg.State.Redis->Display(), "redis://10.0.0.5:6379/3");
    EXPECT_EQ((RedisAddress{"::1", 6379, "pw", 0}).Display(), "redis://[::1]:6379/0");
    auto refused = load("[state]\nstore = redis://:pw@10.0.0.5\n[users]\nadmin = pw\n");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message,
              "invalid state store: the port is missing (memory or redis://[:password@]host:port[/db])");
}

TEST(Config, UnusableValuesFallBackToDefaults) {
    Config cfg = parse(
        "[server]\nftp_port = 21x\nsftp_port = 0x50\nweb_port = 010\nroot_dir =\ntimeout = abc\n"
        "max_connections = many\n[ftp]\nenable = disabled\nwelcome_message =\n"
        "[sftp]\nenable = off\n[logging]\nfile =\n[users]\nalice = pa#ss\nbob = `pa#ss`\n"
        "carol = \"two words\"\nalice = second\n");
    EXPECT_EQ(cfg.Server.FTPPort, 2121);
    EXPECT_EQ(cfg.Server.SFTPPort, 80);
    EXPECT_EQ(cfg.Server.WebPort, 8);
    EXPECT_EQ(cfg.Server.RootDir, "./data");
    EXPECT_EQ(cfg.Server.Timeout, Seconds(300));
    EXPECT_EQ(cfg.Server.MaxConnections, 100);
    EXPECT_TRUE(cfg.FTP.Enable);  // "disabled" is not a boolean word
    EXPECT_EQ(cfg.FTP.WelcomeMessage, "Welcome to Tolvane Server");
    EXPECT_FALSE(cfg.SFTP.Enable);
    EXPECT_EQ(cfg.Log.File, "./logs/server.log");
    UserTable expected{{"alice", "second"}, {"bob", "pa#ss"}, {"carol", "two words"}};
    EXPECT_EQ(cfg.Users, expected);
}

TEST(Config, IntegerNotation) {
    const std::pair<const char*, std::optional<int64_t>> cases[] = {
        {"0", 0},          {"42", 42},          {"+42", 42},          {"-1", -1},
        {"0x50", 80},      {"0X50", 80},        {"-0x10", -16},       {"0o17", 15},
        {"0O17", 15},      {"010", 8},          {"00", 0},            {"0b101", 5},
        {"0B11", 3},       {"1_000", 1000},     {"0x_ff", 255},       {"0_10", 8},
        {"08080", std::nullopt}, {"21x", std::nullopt}, {"", std::nullopt}, {"-", std::nullopt},
        {"0x", std::nullopt},    {"_1", std::nullopt},  {"1_", std::nullopt}, {"1__0", std::nullopt},
        {"0b2", std::nullopt},   {" 1", std::nullopt},  {"1.5", std::nullopt},
        {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt}, {"0xffffffffffffffffff", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(ParseInteger(text), expected) << '"' << text << '"';
}

TEST(Config, BooleanWords) {
    for (const char* word : {"1", "t", "T", "true", "TRUE", "True", "y", "YES", "yes", "Yes", "ON", "on", "On"})
        EXPECT_EQ(ParseBoolean(word), true) << word;
    for (const char* word : {"0", "f", "F", "false", "FALSE", "False", "n", "NO", "no", "No", "OFF", "off", "Off"})
        EXPECT_EQ(ParseBoolean(word), false) << word;
    for (const char* word : {"", "Y", "tRUE", "disabled", "yes ", "N"}) EXPECT_EQ(ParseBoolean(word), std::nullopt) << word;
}

TEST(Config, LoadingReportsTheFirstRuleBroken) {
    struct Case {
        const char* name;
        const char* text;     // put before "[users]\nadmin = pw\n"
        const char* message;  // nullptr: valid
    };
    const Case cases[] = {
        {"defaults", "", nullptr},
        {"ftp port 0", "[server]\nftp_port = 0\n", "invalid FTP port: 0"},
        {"ftp port checked when disabled", "[ftp]\nenable = false\n[server]\nftp_port = 70000\n", "invalid FTP port: 70000"},
        {"sftp port", "[server]\nsftp_port = -1\n", "invalid SFTP port: -1"},
        {"web port", "[server]\nweb_port = 0x10000\n", "invalid Web port: 65536"},
        {"highest port", "[server]\nweb_port = 65535\n", nullptr},
        {"ftp sftp clash", "[server]\nsftp_port = 2121\n", "FTP and SFTP cannot use the same port: 2121"},
        {"ftp web clash", "[server]\nweb_port = 2121\n", "FTP and Web cannot use the same port: 2121"},
        {"sftp web clash", "[server]\nweb_port = 2222\n", "SFTP and Web cannot use the same port: 2222"},
        {"clash with ftp disabled", "[ftp]\nenable = false\n[server]\nsftp_port = 2121\n", nullptr},
        {"clash with web disabled", "[web]\nenable = false\n[server]\nweb_port = 2222\n", nullptr},
        {"all three clash", "[server]\nsftp_port = 2121\nweb_port = 2121\n", "FTP and SFTP cannot use the same port: 2121"},
        {"bad port before a clash", "[server]\nsftp_port = 2121\nweb_port = 0\n", "invalid Web port: 0"},
        {"ftp connections off", "[server]\nmax_connections = 0\n", nullptr},
        {"ftp idle time off", "[server]\ntimeout = 0\n", nullptr},
        {"upload size off", "[web]\nupload_max_size = 0\n", nullptr},
        {"session timeout 0", "[web]\nsession_timeout = 0\n", "session_timeout must be greater than 0, got: 0"},
        {"negative session timeout", "[web]\nsession_timeout = -5\n", "session_timeout must be greater than 0, got: -5"},
        {"session timeout 0 web off", "[web]\nsession_timeout = 0\nenable = false\n", nullptr},
        {"negative login delay", "[login]\ndelay = -1\n", "delay cannot be negative: -1"},
        {"negatives in key order", "[login]\nforget_after = -2\nmax_failures = -1\n", "max_failures cannot be negative: -1"},
        {"login delay beyond the longest", "[login]\nmax_delay = 301\n", "max_delay must be at most 300, got: 301"},
        {"longest login delay", "[login]\nmax_delay = 300\n", nullptr},
        {"no sftp tries", "[login]\nsftp_max_tries = 0\n", "sftp_max_tries must be greater than 0, got: 0"},
        {"login throttle and ftp close off", "[login]\nmax_failures = 0\nftp_max_failures = 0\n", nullptr},
        {"ftp tls required", "[ftp]\ntls = required\n", nullptr},
        {"ftp tls mistyped", "[ftp]\ntls = requried\n", "invalid FTP tls: requried (off, optional or required)"},
        {"ftp tls is not a boolean", "[ftp]\ntls = on\n", "invalid FTP tls: on (off, optional or required)"},
        {"session reuse optional", "[ftp]\ntls_session_reuse = optional\n", nullptr},
        {"session reuse off", "[ftp]\ntls_session_reuse = off\n", "invalid FTP tls_session_reuse: off (required or optional)"},
        {"web tls on", "[web]\ntls = on\n", nullptr},
        {"web tls mistyped", "[web]\ntls = https\n", "invalid Web tls: https (off or on)"},
        {"log format json", "[logging]\nformat = json\n", nullptr},
        {"log format mistyped", "[logging]\nformat = JSON\n", "invalid logging format: JSON (text or json)"},
        {"passive address", "[ftp]\npassive_address = 203.0.113.7\n", nullptr},
        {"passive address by name", "[ftp]\npassive_address = ftp.example.com\n", nullptr},
        {"passive address IPv6", "[ftp]\npassive_address = 2001:db8::7\n",
         "invalid passive_address: 2001:db8::7 (an IPv4 address or a host name)"},
        {"passive exempt networks", "[ftp]\npassive_address_exempt = 127.0.0.0/8, 10.0.0.0/8\n", nullptr},
        {"passive exempt mistyped", "[ftp]\npassive_address_exempt = 10.0.0.0/33\n",
         "invalid passive_address_exempt: 10.0.0.0/33 (addresses or networks apart by commas)"},
        {"trusted proxies", "[server]\ntrusted_proxies = 127.0.0.1, ::1, 10.1.0.0/16\n", nullptr},
        {"trusted proxy by name", "[server]\ntrusted_proxies = balancer.local\n",
         "invalid trusted_proxies: balancer.local (addresses or networks apart by commas)"},
        {"proxy protocol on", "[server]\ntrusted_proxies = 10.0.0.1\n[ftp]\nproxy_protocol = on\n[sftp]\nproxy_protocol = on\n"
         "[web]\nproxy_protocol = off\n", nullptr},
        {"proxy protocol without trusted proxies", "[web]\nproxy_protocol = on\n", "proxy_protocol is on but trusted_proxies is empty"},
        {"proxy protocol of a disabled server", "[web]\nproxy_protocol = on\nenable = false\n", nullptr},
        {"proxy protocol mistyped", "[sftp]\nproxy_protocol = v2\n", "invalid SFTP proxy_protocol: v2 (off or on)"},
        {"tls words checked before user sections", "[web]\ntls = https\n[user:nobody]\nhome = /x\n",
         "invalid Web tls: https (off or on)"},
    };
    for (const auto& c : cases) {
        auto result = load(std::string(c.text) + "[users]\nadmin = pw\n");
        if (c.message == nullptr) {
            EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().message;
        } else {
            ASSERT_FALSE(result.has_value()) << c.name;
            EXPECT_EQ(result.error().message, c.message) << c.name;
            EXPECT_EQ(result.error().kind, ErrorKind::invalid_argument) << c.name;
        }
    }
    for (const char* text : {"", "[users]\n", "[server]\nroot_dir = ./x\n"}) {
        auto none = load(text);
        ASSERT_FALSE(none.has_value()) << text;
        EXPECT_EQ(none.error().message, "at least one user must be configured");
    }
}

TEST(Config, ProxySettingsAreRead) {
    Config plain = parse("[users]\nadmin = pw\n");
    EXPECT_TRUE(plain.Server.TrustedProxies.empty());
    EXPECT_EQ(plain.FTP.PassiveAddress, "");
    EXPECT_TRUE(plain.FTP.PassiveAddressExempt.empty());
    EXPECT_FALSE(plain.FTP.ProxyProtocol || plain.SFTP.ProxyProtocol || plain.Web.ProxyProtocol);

    Config cfg = parse(
        "[server]\ntrusted_proxies = 192.0.2.10\n[ftp]\npassive_address = 198.51.100.4\n"
        "passive_address_exempt = 10.0.0.0/8,192.168.0.0/16\nproxy_protocol = on\n[web]\nproxy_protocol = on\n"
        "[users]\nadmin = pw\n");
    EXPECT_EQ(cfg.FTP.PassiveAddress, "198.51.100.4");
    EXPECT_EQ(cfg.FTP.PassiveAddressExempt.size(), 2u);
    EXPECT_EQ(cfg.Server.TrustedProxies.size(), 1u);
    EXPECT_TRUE(cfg.FTP.ProxyProtocol);
    EXPECT_FALSE(cfg.SFTP.ProxyProtocol);
    EXPECT_TRUE(cfg.Web.ProxyProtocol);
}

TEST(Config, AddressNetworksHoldTheirAddressesOnly) {
    namespace ip = boost::asio::ip;
    struct Case {
        const char* networks;
        const char* address;
        bool contained;
    };
    const Case cases[] = {
        {"127.0.0.0/8", "127.0.0.5", true},
        {"127.0.0.0/8", "128.0.0.1", false},
        {"127.0.0.0/8", "::ffff:127.9.9.9", true},  // an IPv4 client on a dual-stack socket
        {"10.1.2.3/16", "10.1.200.1", true},         // bits past the prefix are cleared
        {"10.1.2.3/16", "10.2.0.1", false},
        {"192.0.2.7", "192.0.2.7", true},            // an address alone: itself only
        {"192.0.2.7", "192.0.2.8", false},
        {"192.0.2.7/32", "192.0.2.7", true},
        {"0.0.0.0/0", "203.0.113.9", true},
        {"0.0.0.0/0", "2001:db8::1", false},         // no family holds the other's addresses
        {"10.0.0.0/9", "10.127.255.255", true},      // a prefix inside a byte
        {"10.0.0.0/9", "10.128.0.0", false},
        {"2001:db8::/32", "2001:db8:ffff::1", true},
        {"2001:db8::/32", "2001:db9::1", false},
        {"::1", "::1", true},
        {"::1", "127.0.0.1", false},
        {" 198.51.100.0/24 ,  ,::1 ", "198.51.100.200", true},
        {" 198.51.100.0/24 ,  ,::1 ", "::1", true},
        {"", "127.0.0.1", false},
    };
    for (const auto& c : cases) {
        auto networks = ParseAddressNetworks(c.networks);
        ASSERT_TRUE(networks.has_value()) << c.networks;
        EXPECT_EQ(AnyContains(*networks, ip::make_address(c.address)), c.contained) << c.networks << " " << c.address;
    }
    for (const char* bad : {"10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/8x", "10.0.0.0/-1", "host.example",
                            "10.0.0.1 10.0.0.2", "/8", "10.0.0.0/8,bad",
                            "::ffff:192.0.2.0/120"})  // a mapped network is read as IPv4, where 120 bits is too long
        EXPECT_FALSE(ParseAddressNetworks(bad).has_value()) << bad;
}

TEST(Config, MissingFileNamesThePath) {
    auto cfg = LoadConfig("/nonexistent/dir/config.ini");
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().message, "config file not found: /nonexistent/dir/config.ini");
}

TEST(Config, UserSectionsCarrySettings) {
    Config cfg = parse(
        "[users]\nann = 1\nbob = 2\ncy = 3\n"
        "[user:ann]\nhome = /teams/ann\nread_only = yes\nauthorized_keys = ./keys/ann.pub\n"
        "[user:bob]\nread_only = off\n"
        "[userann]\nread_only = true\n");
    ASSERT_EQ(cfg.UserSettings.size(), 2u);  // "userann" is no user section
    auto find = [&](const std::string& name) -> const UserConfig* {
        for (const auto& [n, u] : cfg.UserSettings)
            if (n == name) return &u;
        return nullptr;
    };
    ASSERT_NE(find("ann"), nullptr);
    EXPECT_EQ(find("ann")->Home, "/teams/ann");
    EXPECT_TRUE(find("ann")->ReadOnly);
    EXPECT_EQ(find("ann")->AuthorizedKeys, "./keys/ann.pub");
    ASSERT_NE(find("bob"), nullptr);
    EXPECT_EQ(find("bob")->Home, "/");
    EXPECT_FALSE(find("bob")->ReadOnly);
    EXPECT_EQ(find("bob")->AuthorizedKeys, "");
    EXPECT_EQ(find("cy"), nullptr);
}

TEST(Config, UserSectionsThatWouldNotApplyStopTheStart) {
    const struct {
        const char* sections;
        const char* error;  // nullptr: valid
    } cases[] = {
        {"[user:ann]\nread_only = true\n", nullptr},
        {"[user:ann]\nread_only =\n", nullptr},  // empty: the default, read-write
        {"[user:ann]\nhome = /x\n", nullptr},
        {"[user:ann]\nhome = x/../y/\n", nullptr},
        {"[user:ann]\nhome = ../x\n", "invalid home for user ann: ../x (it leaves the root)"},
        {"[user:ann]\nhome = /a/../..\n", "invalid home for user ann: /a/../.. (it leaves the root)"},
        {"[user:ann]\nhome = \\..\\x\n", "invalid home for user ann: \\..\\x (it leaves the root)"},
        {"[user:ann]\nread_only = ture\n", "invalid read_only for user ann: ture"},
        {"[user:ann]\nread_only = disabled\n", "invalid read_only for user ann: disabled"},
        {"[user:nobody]\nread_only = true\n", "section [user:nobody] names no user of [users]"},
        {"[user:Ann]\nread_only = true\n", "section [user:Ann] names no user of [users]"},  // names are case-sensitive
        {"[user:]\nread_only = true\n", "section [user:] names no user of [users]"},
    };
    for (const auto& c : cases) {
        auto valid = load(std::string("[users]\nann = 1\n") + c.sections);
        if (c.error == nullptr) {
            EXPECT_TRUE(valid.has_value()) << c.sections << valid.error().message;
        } else {
            ASSERT_FALSE(valid.has_value()) << c.sections;
            EXPECT_EQ(valid.error().message, c.error);
        }
    }
}

}  // namespace

namespace {

TEST(Config, RelativePathsFollowTheBaseAndAbsoluteOnesStay) {
    Config cfg = parse(
        "[users]\nann = pw\n[server]\nroot_dir = ./data\n[sftp]\nhost_key_file = /keys/host\n"
        "[tls]\ncert_file = tls/cert.pem\n"
        "[user:ann]\nauthorized_keys = keys/ann.pub\n");
    ResolveRelativePaths(cfg, "/etc/tolvane");
    EXPECT_EQ(cfg.Server.RootDir, "/etc/tolvane/data");
    EXPECT_EQ(cfg.SFTP.HostKeyFile, "/keys/host");
    EXPECT_EQ(cfg.TLS.CertFile, "/etc/tolvane/tls/cert.pem");
    EXPECT_EQ(cfg.TLS.KeyFile, "");  // not set stays not set
    EXPECT_EQ(cfg.Log.File, "/etc/tolvane/logs/server.log");  // a default moves too
    ASSERT_EQ(cfg.UserSettings.size(), 1u);
    EXPECT_EQ(cfg.UserSettings[0].second.AuthorizedKeys, "/etc/tolvane/keys/ann.pub");
}

}  // namespace
