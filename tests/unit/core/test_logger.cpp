/*
 * Runs real Logger objects against a scratch directory and reads the log file back to check line
 * format, level filtering, escaping, JSON output, rotation and exit on fatal. The fixture's make()
 * builds a logger that writes to logs/server.log, and fileText() returns what has reached that
 * file. Tests read the file while the logger is still open, so a line has to be readable there
 * once the log call returns. The last test sets four writing threads against rotation and
 * reopening.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/logger.h"
#include "test_support.h"

using namespace tolvane::core;
namespace stdfs = std::filesystem;
using tolvane::test::ReadFile;

namespace {

class LoggerTest : public ::testing::Test {
protected:
    // Level and File in cfg are overwritten, so only the other fields, such as Format or MaxSize,
    // are worth setting in it. Console output goes to descriptor 1, standard output, unless the
    // test passes another.
    std::unique_ptr<Logger> make(const std::string& level, int consoleFd = 1, LogConfig cfg = {}) {
        cfg.Level = level;
        cfg.File = (dir_ / "logs" / "server.log").string();
        auto logger = Logger::NewLogger(cfg, consoleFd);
        EXPECT_TRUE(logger.has_value()) << logger.error().message;
        return std::move(*logger);
    }
    std::string fileText() { return ReadFile(dir_ / "logs" / "server.log"); }

    // scratch_ has to stay above dir_: members are initialised in declaration order, and dir_ is
    // built from scratch_.Path().
    tolvane::test::ScratchDir scratch_{"logger-test"};
    const stdfs::path dir_ = scratch_.Path();
};

TEST_F(LoggerTest, LineFormatNamesTheCaller) {
    auto log = make("info");
    // The log call must stay on the line directly after this one, because its number is compared
    // with the one in the log line.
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
    // The single newline is the logger's own. The CR, LF, escape and delete bytes in the argument
    // come out as visible text such as \r and \x1b, so the forged entry stays inside the first
    // line.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find("eve\\r\\n2024-01-01 00:00:00 [INFO] main.cpp:1 forged\\x1b[31m\\x7f logged in"), std::string::npos)
        << text;
    log->Info("{}", "名前 ok");  // UTF-8 stays readable
    EXPECT_NE(fileText().find("名前 ok"), std::string::npos);
}

TEST_F(LoggerTest, AppendsAcrossRestartsAndCloseStopsTheFile) {
    // The temporary logger is destroyed at the end of this statement, so the next make() opens a
    // file that already has content and has to append to it.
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
    // A write to a descriptor opened read-only fails, which makes the console refuse output. The
    // second Info call shows that one failed console write does not stop later lines either.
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
    // EXPECT_EXIT runs the statement in a child process, so the exit ends only the child. The line
    // it wrote is in the same log file, where the parent reads it afterwards. The empty pattern
    // accepts any stderr output.
    EXPECT_EXIT(log->Fatal("Failed to init filesystem: {}", "boom"), ::testing::ExitedWithCode(1), "");
    std::string text = fileText();
    EXPECT_EQ(text.find("dropped error"), std::string::npos);
    EXPECT_NE(text.find("[FATAL] test_logger.cpp:"), std::string::npos);
    EXPECT_NE(text.find("Failed to init filesystem: boom"), std::string::npos);
}

TEST_F(LoggerTest, JsonLinesCarryTheFieldsAndTheConsoleStaysText) {
    struct Case {
        const char* name;
        std::string text;
        std::string message;  // as a JSON reader gets it back
    };
    const Case cases[] = {
        {"plain", "User alice authenticated", "User alice authenticated"},
        {"quotes and backslashes", R"(a "quoted" \path\)", R"(a "quoted" \path\)"},
        {"a forged second line", "eve\r\n{\"level\":\"ERROR\"}", "eve\r\n{\"level\":\"ERROR\"}"},
        {"control characters", "\x1b[31m\x7f\t\x01", "\x1b[31m\x7f\t\x01"},
        {"UTF-8", "名前 ok", "名前 ok"},
        {"bytes that are not UTF-8", "bad \xff", "bad \xef\xbf\xbd"},
    };
    stdfs::create_directories(dir_);
    int console = ::open((dir_ / "console").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(console, 0);
    LogConfig cfg;
    cfg.Format = LogFileFormat::json;
    auto log = make("info", console, cfg);
    int line = 0;
    for (const auto& c : cases) {
        // The number is the same in each pass, since the Warn call sits on one source line, so the
        // value left after the loop fits all records.
        line = __LINE__ + 1;
        log->Warn("{}", c.text);
    }
    ::close(console);

    std::istringstream file(fileText());
    std::string text;
    const std::regex rfc3339(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}[+-]\d{2}:\d{2}$)");
    for (const auto& c : cases) {
        ASSERT_TRUE(std::getline(file, text)) << c.name;
        // With exceptions turned off, bad JSON yields a discarded value that the next check
        // reports along with the text. ordered_json keeps the keys in file order, which the
        // comparison of keys depends on.
        auto json = nlohmann::ordered_json::parse(text, nullptr, false);
        ASSERT_FALSE(json.is_discarded()) << c.name << ": " << text;
        std::vector<std::string> keys;
        for (const auto& item : json.items()) keys.push_back(item.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "source", "message"})) << c.name;
        EXPECT_TRUE(std::regex_match(json.value("time", ""), rfc3339)) << text;
        EXPECT_EQ(json.value("level", ""), "WARN") << c.name;
        EXPECT_EQ(json.value("source", ""), "test_logger.cpp:" + std::to_string(line)) << c.name;
        EXPECT_EQ(json.value("message", ""), c.message) << c.name;
    }
    EXPECT_FALSE(std::getline(file, text)) << "one line per call, got more: " << text;

    std::string consoleText = ReadFile(dir_ / "console");
    EXPECT_EQ(std::count(consoleText.begin(), consoleText.end(), '\n'), std::ssize(cases)) << consoleText;
    EXPECT_NE(consoleText.find("[WARN] test_logger.cpp:" + std::to_string(line) + " eve\\r\\n{\"level\""),
              std::string::npos)
        << consoleText;
}

// Four threads log numbered lines while the file rotates at 1 MiB several times and is moved
// away and reopened as logrotate does: every line turns up once, whole, and in each file a
// thread's lines follow each other without a gap.
TEST_F(LoggerTest, LinesFromManyThreadsSurviveRotationsAndReopensWhole) {
    constexpr int kThreads = 4;
    constexpr int kLines = 4000;
    constexpr int kReopens = 3;
    constexpr uint64_t kMiB = 1 << 20;
    const std::string padding(300, 'p');
    int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(devNull, 0);
    LogConfig cfg;
    cfg.MaxSize = 1;
    cfg.MaxBackups = 100;
    auto log = make("info", devNull, cfg);
    const stdfs::path logs = dir_ / "logs";

    std::atomic<int> written{0};
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int n = 0; n < kLines; ++n) {
                log->Info("thread {} line {} {}", t, n, padding);
                written.fetch_add(1);
            }
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int k = 1; k <= kReopens; ++k) {
        // With 16,000 lines and three reopens, the moves are due at 4,000, 8,000 and 12,000
        // written lines, which spreads them over the run. The deadline keeps a stuck writer from
        // holding this loop forever.
        const int due = k * kThreads * kLines / (kReopens + 1);
        while (written.load() < due && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        std::error_code ec;  // the file may be mid-rotation: then the new one is moved
        stdfs::rename(logs / "server.log", logs / ("moved-" + std::to_string(k)), ec);
        EXPECT_TRUE(log->Reopen().has_value());
    }
    // Destroying the jthreads joins them, so no line is still being written when the console is
    // closed and the files are read.
    writers.clear();
    ::close(devNull);

    const std::regex format(
        R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \[INFO\] test_logger\.cpp:\d+ thread (\d) line (\d+) p{300}$)");
    std::vector<std::vector<int>> seen(kThreads, std::vector<int>(kLines, 0));
    int backups = 0;
    int moved = 0;
    for (const auto& entry : stdfs::directory_iterator(logs)) {
        std::string name = entry.path().filename().string();
        if (name.starts_with("server.log.")) {
            ++backups;
            EXPECT_LE(entry.file_size(), kMiB) << name;
            // Rotation happens only when the next line would pass 1 MiB, so a backup is less than
            // one line short of it. A line is 300 bytes of padding plus a short prefix, well under
            // the 600 bytes allowed.
            EXPECT_GT(entry.file_size(), kMiB - 2 * padding.size()) << name;
        }
        if (name.starts_with("moved-")) ++moved;
        std::istringstream in(ReadFile(entry.path()));
        // Line order is checked per file, as the directory listing has no fixed order. -1 marks a
        // thread not yet met in this file, whose first line may have any number.
        std::vector<int> last(kThreads, -1);
        std::string text;
        std::smatch m;
        while (std::getline(in, text)) {
            ASSERT_TRUE(std::regex_match(text, m, format)) << name << ": " << text.substr(0, 120);
            int t = std::stoi(m[1]);
            int n = std::stoi(m[2]);
            ASSERT_TRUE(t < kThreads && n < kLines) << text.substr(0, 120);
            if (last[t] >= 0) {
                EXPECT_EQ(n, last[t] + 1) << name << " thread " << t;
            }
            last[t] = n;
            // Counts across all files: 0 at the end means a lost line, 2 a line written twice.
            ++seen[t][n];
        }
    }
    for (int t = 0; t < kThreads; ++t)
        for (int n = 0; n < kLines; ++n) ASSERT_EQ(seen[t][n], 1) << "thread " << t << " line " << n;
    EXPECT_GE(backups, 3);
    EXPECT_EQ(moved, kReopens);
}

}  // namespace
