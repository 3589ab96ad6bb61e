#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "core/config.h"
#include "core/ini.h"

using namespace tolvane::core;

namespace {

Config parse(const std::string& text) {
    auto file = IniFile::Parse(text);
    EXPECT_TRUE(file.has_value()) << file.error().message;
    return parseConfig(*file);
}

TEST(Config, OnlyUsersGivesEveryDefault) {
    Config cfg = parse("[users]\nadmin = pw\n");
    EXPECT_EQ(cfg.Server.FTPPort, 2121);
    EXPECT_EQ(cfg.Server.SFTPPort, 2222);
    EXPECT_EQ(cfg.Server.WebPort, 8080);
    EXPECT_EQ(cfg.Server.RootDir, "./data");
    EXPECT_EQ(cfg.Server.MaxConnections, 100);
    EXPECT_EQ(cfg.Server.Timeout, 300);
    EXPECT_TRUE(cfg.FTP.Enable);
    EXPECT_TRUE(cfg.SFTP.Enable);
    EXPECT_TRUE(cfg.Web.Enable);
    EXPECT_EQ(cfg.FTP.PassivePorts, "30000-30010");
    EXPECT_EQ(cfg.FTP.WelcomeMessage, "Welcome to Tolvane Server");
    EXPECT_EQ(cfg.SFTP.HostKeyFile, "./keys/host_key");
    EXPECT_EQ(cfg.Web.SessionTimeout, 3600);
    EXPECT_EQ(cfg.Web.UploadMaxSize, 104857600);
    EXPECT_EQ(cfg.Log.Level, "info");
    EXPECT_EQ(cfg.Log.File, "./logs/server.log");
    EXPECT_EQ(cfg.Log.MaxSize, 10);
    EXPECT_EQ(cfg.Log.MaxBackups, 5);
    EXPECT_EQ(cfg.Login.MaxFailures, 5);
    EXPECT_EQ(cfg.Login.FailureWindow, 60);
    EXPECT_EQ(cfg.Login.Delay, 2);
    EXPECT_EQ(cfg.Login.MaxDelay, 30);
    EXPECT_EQ(cfg.Login.ForgetAfter, 600);
    EXPECT_EQ(cfg.Login.FTPMaxFailures, 3);
    EXPECT_EQ(cfg.Login.SFTPMaxTries, 6);
    EXPECT_EQ(cfg.FTP.TLS, "off");
    EXPECT_EQ(cfg.FTP.TLSSessionReuse, "required");
    EXPECT_EQ(cfg.Web.TLS, "off");
    EXPECT_EQ(cfg.TLS.CertFile, "");
    EXPECT_EQ(cfg.TLS.KeyFile, "");
    ASSERT_EQ(cfg.Users.size(), 1u);
    EXPECT_EQ(cfg.Users[0].second, "pw");
}

TEST(Config, TlsKeysAreRead) {
    Config cfg = parse("[ftp]\ntls = required\ntls_session_reuse = optional\n"
                       "[web]\ntls = on\n[tls]\ncert_file = ./certs/a.pem\nkey_file = ./certs/a.key\n"
                       "[users]\nadmin = pw\n");
    EXPECT_EQ(ParseFTPTLSMode(cfg.FTP.TLS), FTPTLSMode::required);
    EXPECT_EQ(ParseSessionReuse(cfg.FTP.TLSSessionReuse), false);
    EXPECT_EQ(ParseWebTLS(cfg.Web.TLS), true);
    EXPECT_EQ(cfg.TLS.CertFile, "./certs/a.pem");
    EXPECT_EQ(cfg.TLS.KeyFile, "./certs/a.key");
}

TEST(Config, LimitsTakeZeroAsOffAndKeepTheirDefaultForNegatives) {
    struct Case {
        const char* section;
        const char* key;
        int64_t (*get)(const Config&);
        int64_t byDefault;
    };
    const Case cases[] = {
        {"server", "max_open_files", [](const Config& c) { return c.Server.MaxOpenFiles; }, 0},
        {"server", "descriptor_reserve", [](const Config& c) { return c.Server.DescriptorReserve; }, 64},
        {"ftp", "max_per_address", [](const Config& c) { return c.FTP.MaxPerAddress; }, 32},
        {"ftp", "login_timeout", [](const Config& c) { return c.FTP.LoginTimeout; }, 60},
        {"sftp", "max_per_address", [](const Config& c) { return c.SFTP.MaxPerAddress; }, 32},
        {"sftp", "max_unauthenticated", [](const Config& c) { return c.SFTP.MaxUnauthenticated; }, 100},
        {"sftp", "unauthenticated_random_from", [](const Config& c) { return c.SFTP.UnauthenticatedRandomFrom; }, 50},
        {"sftp", "max_channels", [](const Config& c) { return c.SFTP.MaxChannels; }, 10},
        {"sftp", "max_handles", [](const Config& c) { return c.SFTP.MaxHandles; }, 1024},
        {"web", "max_per_address", [](const Config& c) { return c.Web.MaxPerAddress; }, 256},
        {"web", "max_connections", [](const Config& c) { return c.Web.MaxConnections; }, 10000},
        {"web", "max_header_bytes", [](const Config& c) { return c.Web.MaxHeaderBytes; }, 16384},
        {"web", "header_timeout", [](const Config& c) { return c.Web.HeaderTimeout; }, 30},
        {"web", "keepalive_timeout", [](const Config& c) { return c.Web.KeepaliveTimeout; }, 75},
        {"web", "io_timeout", [](const Config& c) { return c.Web.IoTimeout; }, 60},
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
    EXPECT_EQ(cfg.Server.Timeout, 300);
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

TEST(Config, ValidateReportsTheFirstRuleBroken) {
    struct Case {
        const char* name;
        void (*edit)(Config&);
        const char* message;  // nullptr: valid
    };
    const Case cases[] = {
        {"defaults", [](Config&) {}, nullptr},
        {"ftp port 0", [](Config& c) { c.Server.FTPPort = 0; }, "invalid FTP port: 0"},
        {"ftp port checked when disabled", [](Config& c) { c.FTP.Enable = false; c.Server.FTPPort = 70000; }, "invalid FTP port: 70000"},
        {"sftp port", [](Config& c) { c.Server.SFTPPort = -1; }, "invalid SFTP port: -1"},
        {"web port", [](Config& c) { c.Server.WebPort = 65536; }, "invalid Web port: 65536"},
        {"ftp sftp clash", [](Config& c) { c.Server.SFTPPort = 2121; }, "FTP and SFTP cannot use the same port: 2121"},
        {"ftp web clash", [](Config& c) { c.Server.WebPort = 2121; }, "FTP and Web cannot use the same port: 2121"},
        {"sftp web clash", [](Config& c) { c.Server.WebPort = 2222; }, "SFTP and Web cannot use the same port: 2222"},
        {"clash with ftp disabled", [](Config& c) { c.FTP.Enable = false; c.Server.SFTPPort = 2121; }, nullptr},
        {"clash with web disabled", [](Config& c) { c.Web.Enable = false; c.Server.WebPort = 2222; }, nullptr},
        {"all three clash", [](Config& c) { c.Server.SFTPPort = c.Server.WebPort = 2121; }, "FTP and SFTP cannot use the same port: 2121"},
        {"empty root", [](Config& c) { c.Server.RootDir.clear(); }, "root directory is required"},
        {"max connections 0", [](Config& c) { c.Server.MaxConnections = 0; }, "max_connections must be greater than 0, got: 0"},
        {"negative timeout", [](Config& c) { c.Server.Timeout = -1; }, "timeout cannot be negative: -1"},
        {"zero timeout", [](Config& c) { c.Server.Timeout = 0; }, nullptr},
        {"upload size 0", [](Config& c) { c.Web.UploadMaxSize = 0; }, "upload_max_size must be greater than 0, got: 0"},
        {"upload size 0 web off", [](Config& c) { c.Web.Enable = false; c.Web.UploadMaxSize = 0; }, nullptr},
        {"negative login delay", [](Config& c) { c.Login.Delay = -1; }, "delay cannot be negative: -1"},
        {"login delay beyond the longest", [](Config& c) { c.Login.MaxDelay = 301; }, "max_delay must be at most 300, got: 301"},
        {"no sftp tries", [](Config& c) { c.Login.SFTPMaxTries = 0; }, "sftp_max_tries must be greater than 0, got: 0"},
        {"login throttle and ftp close off", [](Config& c) { c.Login.MaxFailures = 0; c.Login.FTPMaxFailures = 0; }, nullptr},
        {"no users", [](Config& c) { c.Users.clear(); }, "at least one user must be configured"},
        {"ftp tls required", [](Config& c) { c.FTP.TLS = "required"; }, nullptr},
        {"ftp tls mistyped", [](Config& c) { c.FTP.TLS = "requried"; }, "invalid FTP tls: requried (off, optional or required)"},
        {"ftp tls is not a boolean", [](Config& c) { c.FTP.TLS = "on"; }, "invalid FTP tls: on (off, optional or required)"},
        {"session reuse optional", [](Config& c) { c.FTP.TLSSessionReuse = "optional"; }, nullptr},
        {"session reuse off", [](Config& c) { c.FTP.TLSSessionReuse = "off"; }, "invalid FTP tls_session_reuse: off (required or optional)"},
        {"web tls on", [](Config& c) { c.Web.TLS = "on"; }, nullptr},
        {"web tls mistyped", [](Config& c) { c.Web.TLS = "https"; }, "invalid Web tls: https (off or on)"},
    };
    for (const auto& c : cases) {
        Config cfg;
        cfg.Users = {{"admin", "pw"}};
        c.edit(cfg);
        auto result = cfg.Validate();
        if (c.message == nullptr) {
            EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().message;
        } else {
            ASSERT_FALSE(result.has_value()) << c.name;
            EXPECT_EQ(result.error().message, c.message) << c.name;
        }
    }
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
        "[user:Ann]\nread_only = true\n"
        "[userann]\nread_only = true\n");
    ASSERT_EQ(cfg.UserSettings.size(), 3u);  // "userann" is no user section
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
    // Names are case-sensitive: "Ann" is no user of [users], which Validate refuses.
    EXPECT_EQ(cfg.Validate().error().message, "section [user:Ann] names no user of [users]");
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
        {"[user:]\nread_only = true\n", "section [user:] names no user of [users]"},
    };
    for (const auto& c : cases) {
        Config cfg = parse(std::string("[users]\nann = 1\n") + c.sections);
        auto valid = cfg.Validate();
        if (c.error == nullptr) {
            EXPECT_TRUE(valid.has_value()) << c.sections << valid.error().message;
        } else {
            ASSERT_FALSE(valid.has_value()) << c.sections;
            EXPECT_EQ(valid.error().message, c.error);
        }
    }
}

}  // namespace
