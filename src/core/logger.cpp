#include "core/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>

#include "core/platform.h"
#include "core/text.h"

namespace tolvane::core {
namespace {

std::string timestamp() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
    return buffer;
}

std::string_view baseName(std::string_view path) {
    auto slash = path.find_last_of("/\\");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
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

Logger::~Logger() { (void)Close(); }

Result<std::unique_ptr<Logger>> Logger::NewLogger(const LogConfig& config, int consoleFd) {
    auto logger = std::make_unique<Logger>(parseLevel(config.Level), consoleFd);
    if (config.File.empty()) return logger;

    auto dir = std::filesystem::path(config.File).parent_path();
    if (!dir.empty()) {
        if (auto made = MakeDirectories(dir.string(), 0755); !made) return std::unexpected(made.error());
    }
    int fd = ::open(config.File.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return Fail(HostError("open", config.File, errno));
    logger->fileFd_.store(fd);
    return logger;
}

Result<void> Logger::Close() {
    int fd = fileFd_.exchange(-1);
    if (fd >= 0 && ::close(fd) != 0) return Fail(HostError("close", "log file", errno));
    return {};
}

void Logger::write(Level level, const std::source_location& where, fmt::string_view text, fmt::format_args args) {
    std::string message = EscapeControl(fmt::vformat(text, args));
    std::string line = fmt::format("{} [{}] {}:{} {}\n", timestamp(), LevelName(level), baseName(where.file_name()),
                                   where.line(), message);
    // Each destination is written whatever became of the other: a closed or full console
    // must not keep the line from the file, and nobody is left to tell of a failed write.
    (void)WriteAll(consoleFd_, line);
    if (int fd = fileFd_.load(); fd >= 0) (void)WriteAll(fd, line);
}

void Logger::exitFatal() { ExitNow(1); }

}  // namespace tolvane::core
