#include "core/logger.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/platform.h"
#include "core/text.h"

namespace tolvane::core {
namespace {

using Clock = std::chrono::system_clock;

constexpr int kMiBShift = 20;

std::tm localTime(Clock::time_point at) {
    std::time_t seconds = Clock::to_time_t(at);
    std::tm local{};
    localtime_r(&seconds, &local);
    return local;
}

// "2024-05-01 13:45:02", local time: the text lines.
std::string timestamp(const std::tm& local) {
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
    return buffer;
}

// "2024-05-01T13:45:02.123+02:00" (RFC 3339, local time with its offset): the JSON lines.
std::string isoTimestamp(const std::tm& local, Clock::time_point at) {
    char seconds[32];
    std::strftime(seconds, sizeof seconds, "%Y-%m-%dT%H:%M:%S", &local);
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count() % 1000;
    long offsetMinutes = local.tm_gmtoff / 60;
    return fmt::format("{}.{:03}{}{:02}:{:02}", seconds, millis, offsetMinutes < 0 ? '-' : '+',
                       std::labs(offsetMinutes) / 60, std::labs(offsetMinutes) % 60);
}

// The text as a JSON string, quoted and escaped by the library; bytes that are not UTF-8
// become U+FFFD rather than making the line unreadable.
std::string jsonString(std::string_view text) {
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

uint64_t mebibytesToBytes(int64_t mebibytes) {
    if (mebibytes <= 0) return 0;
    constexpr auto kMost = std::numeric_limits<uint64_t>::max() >> kMiBShift;
    return static_cast<uint64_t>(mebibytes) > kMost ? std::numeric_limits<uint64_t>::max()
                                                    : static_cast<uint64_t>(mebibytes) << kMiBShift;
}

}  // namespace

Level parseLevel(std::string_view word) {
    if (word == "debug") return Level::DEBUG;
    if (word == "info") return Level::INFO;
    if (word == "warn") return Level::WARN;
    if (word == "error") return Level::ERROR;
    if (word == "fatal") return Level::FATAL;
    return Level::INFO;
}

std::string_view LevelName(Level level) {
    switch (level) {
        case Level::DEBUG: return "DEBUG";
        case Level::INFO: return "INFO";
        case Level::WARN: return "WARN";
        case Level::ERROR: return "ERROR";
        case Level::FATAL: return "FATAL";
    }
    return "";
}

Logger::Logger(Level level, int consoleFd) : level_(level), consoleFd_(consoleFd) {}

Logger::~Logger() { (void)Close(); }  // nowhere left to report a failed close

Result<std::unique_ptr<Logger>> Logger::NewLogger(const LogConfig& config, int consoleFd) {
    auto logger = std::make_unique<Logger>(parseLevel(config.Level), consoleFd);
    if (config.File.empty()) return logger;

    RotationLimits limits{mebibytesToBytes(config.MaxSize), std::max<int64_t>(config.MaxBackups, 0)};
    auto file = RotatingFile::Open(config.File, limits);
    if (!file) return std::unexpected(file.error());
    logger->file_ = std::move(*file);
    logger->fileFormat_ = config.Format;
    return logger;
}

Result<void> Logger::Reopen() { return file_ ? file_->Reopen() : Result<void>{}; }

Result<void> Logger::Close() { return file_ ? file_->Close() : Result<void>{}; }

void Logger::write(Level level, const std::source_location& where, fmt::string_view text, fmt::format_args args) {
    auto now = Clock::now();
    std::tm local = localTime(now);
    std::string message = fmt::vformat(text, args);
    std::string source = fmt::format("{}:{}", BaseName(where.file_name(), "/\\"), where.line());
    std::string line =
        fmt::format("{} [{}] {} {}\n", timestamp(local), LevelName(level), source, EscapeControl(message));
    // Each destination is written whatever became of the other: a closed or full console
    // must not keep the line from the file, and nobody is left to tell of a failed write.
    (void)WriteAll(consoleFd_, line);  // see above
    if (!file_) return;
    if (fileFormat_ == LogFileFormat::json) {
        line = fmt::format("{{\"time\":{},\"level\":{},\"source\":{},\"message\":{}}}\n",
                           jsonString(isoTimestamp(local, now)), jsonString(LevelName(level)), jsonString(source),
                           jsonString(message));
    }
    (void)file_->Append(line);  // see above
}

void Logger::exitFatal() { ExitNow(1); }

}  // namespace tolvane::core
