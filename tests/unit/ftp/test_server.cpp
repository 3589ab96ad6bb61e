// The server object on its own: construction defaults, port checks and the greeting.

#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fs/local_file_system.h"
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
    asio::io_context io_;
    core::Logger log_{core::Level::FATAL};
};

TEST_F(ServerTest, NoFileSystemGivesNoServer) {
    EXPECT_EQ(Server::NewServer(io_, nullptr, nullptr, nullptr, &log_), nullptr);
}

TEST_F(ServerTest, RefusesPortsOutOfRange) {
    auto server = Server::NewServer(io_, nullptr, nullptr, fs_.get(), &log_);
    ASSERT_NE(server, nullptr);
    std::stop_source stop;
    for (int64_t port : {int64_t{0}, int64_t{-1}, int64_t{70000}}) {
        auto started = server->Start(stop.get_token(), port);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().message, "invalid port: " + std::to_string(port));
    }
}

TEST_F(ServerTest, GreetsWithWelcomeWithoutConfigurationAndRefusesTakenPort) {
    auto server = Server::NewServer(io_, nullptr, nullptr, fs_.get(), &log_);
    std::stop_source stop;
    // Take a free port from the kernel first, then let the server listen on it.
    tcp::acceptor probe(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto port = probe.local_endpoint().port();
    probe.close();
    ASSERT_TRUE(server->Start(stop.get_token(), port));
    std::jthread runner([this] { io_.run_for(std::chrono::seconds(10)); });

    tcp::socket client(io_);
    client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    std::string greeting;
    asio::read_until(client, asio::dynamic_buffer(greeting), "\r\n");
    EXPECT_EQ(greeting, "220 Welcome\r\n");

    auto second = Server::NewServer(io_, nullptr, nullptr, fs_.get(), &log_);
    auto taken = second->Start(stop.get_token(), port);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().message,
              "failed to start FTP server: listen tcp :" + std::to_string(port) + ": address already in use");
    client.close();
    io_.stop();
}

}  // namespace
}  // namespace tolvane::ftp
