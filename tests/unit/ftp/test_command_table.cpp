// The command table and the HELP and FEAT replies made from it.

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ftp/command_table.h"

namespace tolvane::ftp {
namespace {

// The lines of a reply, split at CR LF.
std::vector<std::string> replyLines(const std::string& reply) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = reply.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(reply.substr(start, end - start));
    lines.push_back(reply.substr(start));
    return lines;
}

// Every command the server answers, whatever the table says.
const std::set<std::string> kServed = {
    "ABOR", "ACCT", "ALLO", "APPE", "CDUP", "CWD",  "DELE", "EPRT", "EPSV", "FEAT", "HELP",
    "LIST", "MDTM", "MFMT", "MKD",  "MLSD", "MLST", "MODE", "NLST", "NOOP", "OPTS", "PASS",
    "PASV", "PORT", "PWD",  "QUIT", "REIN", "REST", "RETR", "RMD",  "RNFR", "RNTO", "SITE",
    "SIZE", "SMNT", "STAT", "STOR", "STRU", "SYST", "TYPE", "USER"};
const std::set<std::string> kServedWithTls = {"AUTH", "PBSZ", "PROT"};

TEST(CommandTable, FeaturesStayAsClientsKnowThem) {
    const std::string plain =
        "211-Features:\r\n PASV\r\n PORT\r\n EPSV\r\n EPRT\r\n SIZE\r\n MDTM\r\n MFMT\r\n"
        " MLST type*;size*;modify*;perm*;\r\n REST STREAM\r\n APPE\r\n RNFR\r\n RNTO\r\n UTF8\r\n TVFS\r\n211 End";
    EXPECT_EQ(featureReply(false), plain);
    std::string withTls = plain;
    withTls.insert(withTls.rfind("211 End"), " AUTH TLS\r\n PBSZ\r\n PROT\r\n");
    EXPECT_EQ(featureReply(true), withTls);
}

TEST(CommandTable, HelpListsEveryCommandServedOnce) {
    for (bool tls : {false, true}) {
        auto lines = replyLines(helpReply(tls));
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines.front(), "214-Commands:");
        EXPECT_EQ(lines.back(), "214 End");
        EXPECT_EQ(lines[1], " USER        - Specify user name");
        std::multiset<std::string> listed;
        for (size_t i = 1; i + 1 < lines.size(); ++i) {
            const auto& line = lines[i];
            // One space, the word padded to twelve, a hyphen, a space and a description.
            ASSERT_GT(line.size(), 15u) << line;
            EXPECT_EQ(line.substr(13, 2), "- ") << line;
            listed.insert(line.substr(1, line.find(' ', 1) - 1));
        }
        std::multiset<std::string> expected(kServed.begin(), kServed.end());
        if (tls) expected.insert(kServedWithTls.begin(), kServedWithTls.end());
        EXPECT_EQ(listed, expected) << (tls ? "with TLS" : "plain");
    }
}

TEST(CommandTable, RowsThatTouchFilesOrCarrySecretsAreGuarded) {
    std::set<std::string_view> words;
    for (const auto& row : commandTable()) {
        EXPECT_TRUE(words.insert(row.word).second) << row.word << " twice";
        EXPECT_EQ(findCommand(row.word), &row) << row.word;
        // The rights of an account exist only after login: a row checked for them, or one that
        // reaches the files, must refuse a session that has not logged in.
        if (row.writes || row.data) {
            EXPECT_TRUE(row.login) << row.word;
        }
        if (row.credentials) {
            EXPECT_FALSE(row.login) << row.word;
        }
        EXPECT_FALSE(row.help.empty()) << row.word;
    }
    for (const char* word : {"STOR", "APPE", "DELE", "MKD", "RMD", "RNFR", "RNTO", "MFMT"})
        EXPECT_TRUE(findCommand(word) && findCommand(word)->writes) << word;
    for (const char* word : {"RETR", "LIST", "NLST", "MLSD", "SIZE", "MLST", "CWD"})
        EXPECT_TRUE(findCommand(word) && !findCommand(word)->writes) << word;
    for (const char* word : {"user", "XPWD", "", "STORE", "USER "}) EXPECT_EQ(findCommand(word), nullptr) << word;
}

}  // namespace
}  // namespace tolvane::ftp
