#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "core/command_line.h"

using namespace tolvane::core;

namespace {

std::variant<CommandLine, CommandLineError> parse(std::vector<std::string> words) {
    words.insert(words.begin(), "tolvane-server");
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    return ParseCommandLine(static_cast<int>(words.size()), argv.data());
}

TEST(CommandLine, ReadsEachOptionInBothForms) {
    struct Case {
        std::vector<std::string> words;
        std::string config;
        bool check, version, help;
    };
    const Case cases[] = {
        {{}, "", false, false, false},
        {{"--config", "/etc/t/config.ini"}, "/etc/t/config.ini", false, false, false},
        {{"--config=rel/c.ini", "--check-config"}, "rel/c.ini", true, false, false},
        {{"--version"}, "", false, true, false},
        {{"--help", "--version"}, "", false, true, true},
        {{"--check"}, "", true, false, false},  // an unambiguous prefix, as getopt allows
    };
    for (const auto& c : cases) {
        auto got = parse(c.words);
        ASSERT_TRUE(std::holds_alternative<CommandLine>(got)) << std::get<CommandLineError>(got).reason;
        const auto& line = std::get<CommandLine>(got);
        EXPECT_EQ(line.configPath, c.config);
        EXPECT_EQ(line.checkConfig, c.check);
        EXPECT_EQ(line.version, c.version);
        EXPECT_EQ(line.help, c.help);
    }
}

TEST(CommandLine, RefusesWhatItDoesNotKnowWithTheReason) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--verbose"}, "unknown option --verbose"},
        {{"-x"}, "unknown option -x"},
        {{"--config"}, "--config needs a value"},
        {{"--config="}, "--config needs a file"},
        {{"config.ini"}, "unexpected argument config.ini"},
        {{"--version=2"}, "unknown option --version=2"},
    };
    for (const auto& [words, reason] : cases) {
        auto got = parse(words);
        ASSERT_TRUE(std::holds_alternative<CommandLineError>(got)) << words[0];
        EXPECT_EQ(std::get<CommandLineError>(got).reason, reason) << words[0];
    }
}

}  // namespace
