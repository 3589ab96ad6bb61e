#include "core/command_line.h"

#include <getopt.h>

#include <fmt/format.h>

namespace tolvane::core {

std::variant<CommandLine, CommandLineError> ParseCommandLine(int argc, char* const argv[]) {
    enum : int { kConfig = 1000, kCheckConfig, kVersion, kHelp };
    static const option kOptions[] = {
        {"config", required_argument, nullptr, kConfig},
        {"check-config", no_argument, nullptr, kCheckConfig},
        {"version", no_argument, nullptr, kVersion},
        {"help", no_argument, nullptr, kHelp},
        {nullptr, 0, nullptr, 0},
    };
    CommandLine line;
    // getopt keeps its place in globals: start afresh and keep its own messages off stderr.
    optind = 0;
    opterr = 0;
    for (;;) {
        int index = -1;
        int got = ::getopt_long(argc, argv, ":", kOptions, &index);
        if (got == -1) break;
        switch (got) {
            case kConfig:
                if (*optarg == '\0') return CommandLineError{"--config needs a file"};
                line.configPath = optarg;
                break;
            case kCheckConfig: line.checkConfig = true; break;
            case kVersion: line.version = true; break;
            case kHelp: line.help = true; break;
            case ':': return CommandLineError{fmt::format("{} needs a value", argv[optind - 1])};
            default:
                // A short option names itself in optopt; a long one is the word just passed.
                if (optopt > 0 && optopt < 256) return CommandLineError{fmt::format("unknown option -{}", static_cast<char>(optopt))};
                return CommandLineError{fmt::format("unknown option {}", argv[optind - 1])};
        }
    }
    if (optind < argc) return CommandLineError{fmt::format("unexpected argument {}", argv[optind])};
    return line;
}

}  // namespace tolvane::core
