#pragma once
// The command line: which configuration file to read and what to do with it.

#include <string>
#include <variant>

namespace tolvane::core {

inline constexpr const char* kUsage = "usage: tolvane-server [--config PATH] [--check-config] [--version] [--help]";

struct CommandLine {
    // Empty: config.ini beside the executable, relative paths in it taken from the working
    // directory. Given: that file, relative paths in it taken from the file's directory.
    std::string configPath;
    bool checkConfig = false;  // validate the file and exit, binding and creating nothing
    bool version = false;
    bool help = false;
};

// A command line that cannot be read, with the reason to print above the usage line.
struct CommandLineError {
    std::string reason;
};

std::variant<CommandLine, CommandLineError> ParseCommandLine(int argc, char* const argv[]);

}  // namespace tolvane::core
