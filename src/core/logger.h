#pragma once
// The one logger of the process: each line goes to standard output and, when a log file is
// configured, is appended to that file. Lines are "YYYY-MM-DD HH:MM:SS [LEVEL] file:line message";
// the file may instead take JSON Lines ({"time", "level", "source", "message"}). The file is
// rotated by size and reopened on request (see RotatingFile).

#include <atomic>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "core/config.h"
#include "core/error.h"
#include "core/rotating_file.h"

namespace tolvane::core {

enum class Level { DEBUG = 0, INFO = 1, WARN = 2, ERROR = 3, FATAL = 4 };

// The level for a configuration word; anything but the five exact words gives INFO.
Level parseLevel(std::string_view word);
std::string_view LevelName(Level level);

// How loud a failed file operation is: a failure of the host (an I/O error, a full disk) is
// an ERROR; every other kind is a request the file system refused (a missing entry, a
// change the account may not make, the wrong type of entry) and only INFO.
constexpr Level LevelOf(ErrorKind kind) { return kind == ErrorKind::other ? Level::ERROR : Level::INFO; }

// A format string that also records where the logging call stands in the source.
template <class... Args>
struct LogFormat {
    fmt::format_string<Args...> text;
    std::source_location where;

    template <class S>
        requires std::is_convertible_v<const S&, std::string_view>
    consteval LogFormat(const S& s, std::source_location w = std::source_location::current())
        : text(s), where(w) {}
};

class Logger {
public:
    // Standard output only, at the given level.
    explicit Logger(Level level = Level::INFO, int consoleFd = 1);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Builds the logger from the logging section, creating the log file's directory and
    // opening the file for appending; the console is consoleFd.
    static Result<std::unique_ptr<Logger>> NewLogger(const LogConfig& config, int consoleFd = 1);

    template <class... Args>
    void Debug(LogFormat<std::type_identity_t<Args>...> f, Args&&... args) {
        if (enabled(Level::DEBUG)) write(Level::DEBUG, f.where, f.text, fmt::make_format_args(args...));
    }
    template <class... Args>
    void Info(LogFormat<std::type_identity_t<Args>...> f, Args&&... args) {
        if (enabled(Level::INFO)) write(Level::INFO, f.where, f.text, fmt::make_format_args(args...));
    }
    template <class... Args>
    void Warn(LogFormat<std::type_identity_t<Args>...> f, Args&&... args) {
        if (enabled(Level::WARN)) write(Level::WARN, f.where, f.text, fmt::make_format_args(args...));
    }
    template <class... Args>
    void Error(LogFormat<std::type_identity_t<Args>...> f, Args&&... args) {
        if (enabled(Level::ERROR)) write(Level::ERROR, f.where, f.text, fmt::make_format_args(args...));
    }
    // At a level chosen when the line is written (LevelOf).
    template <class... Args>
    void Log(Level level, LogFormat<std::type_identity_t<Args>...> f, Args&&... args) {
        if (enabled(level)) write(level, f.where, f.text, fmt::make_format_args(args...));
    }
    // Writes the line whatever the level, then ends the process with status 1 at once.
    template <class... Args>
    [[noreturn]] void Fatal(LogFormat<std::type_identity_t<Args>...> f, Args&&... args) {
        write(Level::FATAL, f.where, f.text, fmt::make_format_args(args...));
        exitFatal();
    }

    // Opens the log file again at its path (after logrotate moved it away); lines written
    // meanwhile went whole to the old file.
    Result<void> Reopen();
    // Closes the log file; later lines still reach standard output.
    Result<void> Close();
    void SetLevel(std::string_view word) { level_.store(parseLevel(word)); }
    bool enabled(Level level) const { return level >= level_.load(std::memory_order_relaxed); }

private:
    void write(Level level, const std::source_location& where, fmt::string_view text, fmt::format_args args);
    [[noreturn]] static void exitFatal();

    std::atomic<Level> level_;
    int consoleFd_;
    std::unique_ptr<RotatingFile> file_;  // none without a log file; set once, before any line
    LogFileFormat fileFormat_ = LogFileFormat::text;
};

}  // namespace tolvane::core
