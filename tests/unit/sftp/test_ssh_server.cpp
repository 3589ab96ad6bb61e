#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "core/logger.h"
#include "fs/local_file_system.h"
#include "net/asio.h"
#include "sftp/host_key.h"
#include "sftp/ssh_server.h"
#include "test_support.h"

using namespace tolvane;
namespace stdfs = std::filesystem;

namespace {

class SshServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        logFd_ = ::open((base_ / "log.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        logger_ = std::make_unique<core::Logger>(core::Level::INFO, logFd_);
        auto made = fs::LocalFileSystem::NewLocalFileSystem((base_ / "root").string());
        ASSERT_TRUE(made.has_value());
        fs_ = std::move(*made);
    }
    void TearDown() override {
        stop_.request_stop();
        if (running_.valid()) running_.wait_for(std::chrono::seconds(10));
        ::close(logFd_);
    }

    std::string log() { return test::ReadFile(base_ / "log.txt"); }
    std::shared_ptr<sftp::Server> makeServer(std::string keyFile) {
        config_.HostKeyFile = std::move(keyFile);
        return sftp::Server::NewServer(&config_, &auth_, fs_.get(), logger_.get(), loops_);
    }
    // Runs Start on a thread of its own; returns its result when it fails at once.
    void startInBackground(std::shared_ptr<sftp::Server> server, int port) {
        running_ = std::async(std::launch::async, [server, port, token = stop_.get_token()] { return server->Start(token, port); });
    }
    bool waitForLog(std::string_view text) {
        return test::Eventually([&] { return log().find(text) != std::string::npos; });
    }

    test::ScratchDir scratch_{"sftp-ssh"};
    const stdfs::path base_ = scratch_.Path();
    int logFd_ = -1;
    std::unique_ptr<core::Logger> logger_;
    std::unique_ptr<fs::LocalFileSystem> fs_;
    core::AuthManager auth_;
    core::SFTPConfig config_;
    net::EventLoops loops_{2};
    std::stop_source stop_;
    std::future<core::Result<void>> running_;
};

TEST_F(SshServerTest, HostKeyIsCreatedOnceAsPkcs1Rsa2048) {
    auto path = (base_ / "keys/sub/host_key").string();
    ASSERT_TRUE(sftp::ensureHostKey(path, *logger_));
    EXPECT_EQ(stdfs::status(base_ / "keys/sub").permissions() & stdfs::perms::all, stdfs::perms::owner_all);
    EXPECT_EQ(stdfs::status(path).permissions() & stdfs::perms::all, stdfs::perms::owner_read | stdfs::perms::owner_write);

    auto text = sftp::ReadHostKeyFile(path);
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
    EXPECT_NE(text->find("-----END RSA PRIVATE KEY-----"), std::string::npos);
    // Base64 lines of 64 characters.
    std::istringstream lines(*text);
    std::string line;
    std::getline(lines, line);
    std::getline(lines, line);
    EXPECT_EQ(line.size(), 64u);

    BIO* bio = BIO_new_mem_buf(text->data(), static_cast<int>(text->size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
    BIGNUM* e = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e), 1);
    EXPECT_EQ(BN_get_word(e), 65537u);
    BN_free(e);
    EVP_PKEY_free(key);

    auto log1 = log();
    EXPECT_NE(log1.find("Generating new SSH host key: " + path), std::string::npos);
    EXPECT_NE(log1.find("SSH host key generated: " + path), std::string::npos);

    // A second call keeps the file and logs nothing.
    ASSERT_TRUE(sftp::ensureHostKey(path, *logger_));
    EXPECT_EQ(sftp::ReadHostKeyFile(path).value(), *text);
    EXPECT_EQ(log(), log1);
}

TEST_F(SshServerTest, StartFailuresCarryTheirNestedText) {
    auto keyPath = (base_ / "keys/host_key").string();
    for (int port : {65536, -1}) {
        auto server = makeServer(keyPath);
        auto r = server->Start(stop_.get_token(), port);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, fmt::format("invalid port: {}", port));
    }
    EXPECT_FALSE(stdfs::exists(keyPath));  // the port is checked before the key

    struct Case {
        const char* what;
        std::string content;
        std::string message;
    };
    std::vector<Case> cases = {
        {"no PEM block", "just some text\n", "failed to setup SSH config: failed to parse host key: no PEM block found"},
        {"broken PEM", "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n",
         "failed to setup SSH config: failed to parse host key: unsupported or malformed private key"},
    };
    // A key with a pass phrase.
    {
        EVP_PKEY* key = EVP_RSA_gen(2048);
        BIO* bio = BIO_new(BIO_s_mem());
        ASSERT_EQ(PEM_write_bio_PrivateKey(bio, key, EVP_aes_128_cbc(), nullptr, 0, nullptr, const_cast<char*>("pass")), 1);
        char* data = nullptr;
        long n = BIO_get_mem_data(bio, &data);
        cases.push_back({"pass phrase", std::string(data, static_cast<size_t>(n)),
                         "failed to setup SSH config: failed to parse host key: private key is protected by a pass phrase"});
        BIO_free(bio);
        EVP_PKEY_free(key);
    }
    for (const auto& c : cases) {
        auto path = base_ / "bad_key";
        std::ofstream(path) << c.content;
        auto r = makeServer(path.string())->Start(stop_.get_token(), 0);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().message, c.message) << c.what;
    }
    // A directory where the key file should be cannot be read.
    stdfs::create_directories(base_ / "dirkey");
    auto r = makeServer((base_ / "dirkey").string())->Start(stop_.get_token(), 0);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("failed to setup SSH config: failed to read host key: read ")) << r.error().message;

    // A port in use.
    net::asio::io_context io;
    net::tcp::acceptor busy(io, net::tcp::endpoint(net::tcp::v4(), 0));
    int port = busy.local_endpoint().port();
    auto inUse = makeServer(keyPath)->Start(stop_.get_token(), port);
    ASSERT_FALSE(inUse);
    EXPECT_EQ(inUse.error().message, fmt::format("failed to start SFTP server: listen tcp :{}: address already in use", port));
}

TEST_F(SshServerTest, SilentClientIsClosedAfterLoginGraceTime) {
    auto server = makeServer((base_ / "keys/host_key").string());
    server->SetLoginGraceTime(std::chrono::milliseconds(300));
    // Port 0: the kernel picks a free port, and the server reports it.
    startInBackground(server, 0);
    ASSERT_TRUE(waitForLog("SFTP server started on port "));
    int port = server->Port();
    ASSERT_NE(port, 0);
    EXPECT_TRUE(waitForLog(fmt::format("SFTP server started on port {}\n", port))) << log();

    for (bool sendsBanner : {false, true}) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        if (sendsBanner) {
            std::string banner = "SSH-2.0-silent\r\n";
            ASSERT_EQ(::write(fd, banner.data(), banner.size()), static_cast<ssize_t>(banner.size()));
        }
        // The server speaks first and then, once the grace time is over, hangs up.
        char buf[4096];
        bool closed = test::Eventually([&] {
            pollfd p{fd, POLLIN, 0};
            return ::poll(&p, 1, 0) > 0 && ::read(fd, buf, sizeof buf) <= 0;
        });
        ::close(fd);
        EXPECT_TRUE(closed) << (sendsBanner ? "after banner" : "silent");
    }
    EXPECT_TRUE(waitForLog("login grace time exceeded")) << log();

    // Stop closes the listener at once and returns once no connection is left.
    stop_.request_stop();
    ASSERT_EQ(running_.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(running_.get());
    EXPECT_TRUE(waitForLog("SFTP server shutting down"));
    EXPECT_TRUE(waitForLog("SFTP server stopped"));
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
}

}  // namespace
