#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "core/logger.h"

using namespace tolvane::core;
namespace stdfs = std::filesystem;

namespace {

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = stdfs::temp_directory_path() / ("logger-test-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        stdfs::remove_all(dir_);
    }
    void TearDown() override { stdfs::remove_all(dir_); }

    std::unique_ptr<Logger> make(const std::string& level, int consoleFd = 1) {
        LogConfig cfg;
        cfg.Level = level;
        cfg.File = (dir_ / "logs" / "server.log").string();
        auto logger = Logger::NewLogger(cfg, consoleFd);
        EXPECT_TRUE(logger.has_value()) << logger.error().message;
        return std::move(*logger);
    }
    std::string fileText() {
        std::ifstream in(dir_ / "logs" / "server.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    stdfs::path dir_;
};

TEST_F(LoggerTest, LineFormatNamesTheCaller) {
    auto log = make("info");
    int line = __LINE__ + 1;
    log->Info("Starting servers... {} {}", 3, "x");
    std::string text = fileText();
    std::regex format(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \[INFO\] test_logger\.cpp:(\d+) Starting servers\.\.\. 3 x\n$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, format)) << text;
    EXPECT_EQ(std::stoi(m[1]), line);
}

TEST_F(LoggerTest, LevelWordsAndFiltering) {
    const std::pair<const char*, Level> words[] = {
        {"debug", Level::DEBUG}, {"info", Level::INFO}, {"warn", Level::WARN}, {"error", Level::ERROR},
        {"fatal", Level::FATAL}, {"WARN", Level::INFO}, {"warning", Level::INFO}, {"", Level::INFO}};
    for (const auto& [word, level] : words) EXPECT_EQ(parseLevel(word), level) << word;

    auto log = make("WARN");  // not a level word: INFO
    log->Debug("dropped");
    log->Info("kept info");
    log->Warn("kept warn");
    log->Error("kept error");
    std::string text = fileText();
    EXPECT_EQ(text.find("dropped"), std::string::npos);
    EXPECT_NE(text.find("[INFO] "), std::string::npos);
    EXPECT_NE(text.find("[WARN] "), std::string::npos);
    EXPECT_NE(text.find("[ERROR] "), std::string::npos);
}

TEST_F(LoggerTest, ClientTextCannotSplitOrForgeALine) {
    auto log = make("info");
    log->Info("User {} logged in", "eve\r\n2024-01-01 00:00:00 [INFO] main.cpp:1 forged\x1b[31m\x7f");
    std::string text = fileText();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find("eve\\r\\n2024-01-01 00:00:00 [INFO] main.cpp:1 forged\\x1b[31m\\x7f logged in"), std::string::npos)
        << text;
    log->Info("{}", "名前 ok");  // UTF-8 stays readable
    EXPECT_NE(fileText().find("名前 ok"), std::string::npos);
}

TEST_F(LoggerTest, AppendsAcrossRestartsAndCloseStopsTheFile) {
    make("info")->Info("first run");
    auto log = make("info");
    log->Info("second run");
    ASSERT_TRUE(log->Close().has_value());
    log->Info("after close");
    std::string text = fileText();
    EXPECT_NE(text.find("first run"), std::string::npos);
    EXPECT_NE(text.find("second run"), std::string::npos);
    EXPECT_EQ(text.find("after close"), std::string::npos);
}

TEST_F(LoggerTest, AConsoleThatCannotBeWrittenStillLeavesTheLineInTheFile) {
    int readOnly = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(readOnly, 0);
    auto log = make("info", readOnly);
    log->Info("console refused");
    log->Info("again");
    ::close(readOnly);
    std::string text = fileText();
    EXPECT_NE(text.find("console refused"), std::string::npos) << text;
    EXPECT_NE(text.find("again"), std::string::npos) << text;
}

TEST_F(LoggerTest, FileThatIsADirectoryFails) {
    stdfs::create_directories(dir_ / "logs" / "server.log");
    LogConfig cfg;
    cfg.File = (dir_ / "logs" / "server.log").string();
    auto logger = Logger::NewLogger(cfg);
    ASSERT_FALSE(logger.has_value());
    EXPECT_NE(logger.error().message.find("is a directory"), std::string::npos) << logger.error().message;
}

TEST_F(LoggerTest, FatalWritesAndExitsWithOneWhateverTheLevel) {
    auto log = make("fatal");
    log->Error("dropped error");
    EXPECT_EXIT(log->Fatal("Failed to init filesystem: {}", "boom"), ::testing::ExitedWithCode(1), "");
    std::string text = fileText();
    EXPECT_EQ(text.find("dropped error"), std::string::npos);
    EXPECT_NE(text.find("[FATAL] test_logger.cpp:"), std::string::npos);
    EXPECT_NE(text.find("Failed to init filesystem: boom"), std::string::npos);
}

}  // namespace
