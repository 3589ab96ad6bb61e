// The server object on its own: construction defaults, port checks and the greeting.

#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fs/local_file_system.h"
#include "ftp/replies.h"
#include "ftp/server.h"
#include "test_support.h"

namespace tolvane::ftp {
namespace {

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto made = fs::LocalFileSystem::NewLocalFileSystem(dir_.Path().string());
        ASSERT_TRUE(made);
        fs_ = std::move(*made);
    }

    test::ScratchDir dir_{"ftp-server-test"};
    std::unique_ptr<fs::LocalFileSystem> fs_;
    net::EventLoops loops_{1};
    core::Logger log_{core::Level::FATAL};
};

TEST_F(ServerTest, NoFileSystemGivesNoServer) {
    EXPECT_EQ(Server::NewServer(loops_, nullptr, nullptr, nullptr, &log_), nullptr);
}

TEST_F(ServerTest, RefusesPortsOutOfRange) {
    auto server = Server::NewServer(loops_, nullptr, nullptr, fs_.get(), &log_);
    ASSERT_NE(server, nullptr);
    std::stop_source stop;
    for (int64_t port : {int64_t{-1}, int64_t{70000}}) {
        auto started = server->Start(stop.get_token(), port);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().message, "invalid port: " + std::to_string(port));
    }
}

TEST_F(ServerTest, GreetsWithWelcomeWithoutConfigurationAndRefusesTakenPort) {
    auto server = Server::NewServer(loops_, nullptr, nullptr, fs_.get(), &log_);
    std::stop_source stop;
    // Port 0: the kernel picks a free port, and the server reports it.
    ASSERT_TRUE(server->Start(stop.get_token(), 0));
    auto port = server->Port();
    ASSERT_NE(port, 0);

    asio::io_context io;
    tcp::socket client(io);
    client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    std::string greeting;
    asio::read_until(client, asio::dynamic_buffer(greeting), "\r\n");
    EXPECT_EQ(greeting, "220 Welcome\r\n");

    auto second = Server::NewServer(loops_, nullptr, nullptr, fs_.get(), &log_);
    auto taken = second->Start(stop.get_token(), port);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().message,
              "failed to start FTP server: listen tcp :" + std::to_string(port) + ": address already in use");
    client.close();
    stop.request_stop();
}

// The decisions the table of failure replies stands for: an upload whose name may not be taken
// is refused for good (a retry meets the same refusal) while a failure of the moment may be
// retried; a change the account may not make reads the same everywhere.
TEST(FailureReply, KindsOfErrorBecomeTheCommandsReplies) {
    using core::ErrorKind;
    struct Case {
        const reply::FileFailures& command;
        ErrorKind kind;
        std::string_view reply;
    };
    const Case cases[] = {
        {reply::kPublishFailures, ErrorKind::permission_denied, "550 Cannot create file"},
        {reply::kPublishFailures, ErrorKind::is_directory, "550 Cannot create file"},
        {reply::kPublishFailures, ErrorKind::other, "426 Transfer aborted"},
        {reply::kPublishFailures, ErrorKind::not_found, "426 Transfer aborted"},
        {reply::kPublishFailures, ErrorKind::not_permitted, "550 Permission denied"},
        {reply::kDeleteFailures, ErrorKind::invalid_argument, "550 File not found"},
        {reply::kDeleteFailures, ErrorKind::permission_denied, "550 Cannot delete file"},
        {reply::kDeleteFailures, ErrorKind::not_empty, "550 Cannot delete file"},
        {reply::kRetrieveFailures, ErrorKind::not_directory, "550 File not found"},
        {reply::kRetrieveFailures, ErrorKind::invalid_argument, "550 Cannot open file"},
        {reply::kSetModTimeFailures, ErrorKind::not_found, "550 File not found"},
        {reply::kSetModTimeFailures, ErrorKind::permission_denied, "550 Cannot set modification time"},
        {reply::kStoreFailures, ErrorKind::other, "550 Cannot create file"},
        {reply::kListFailures, ErrorKind::not_permitted, "550 Permission denied"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(reply::FailureReply(c.command, c.kind), c.reply) << c.reply << " for kind " << static_cast<int>(c.kind);
}

}  // namespace
}  // namespace tolvane::ftp
