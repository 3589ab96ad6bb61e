// The pure pieces of the FTP control protocol: framing, splitting, argument parsers, paths,
// listing lines and duration texts.

#include <time.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ftp/protocol.h"

namespace tolvane::ftp {
namespace {

using Status = LineBuffer::Status;

// Takes lines until the buffer asks for more input, and puts a marker in place of each overlong
// line so that tests can compare plain string lists.
std::vector<std::string> drain(LineBuffer& buffer, std::vector<Status>* statuses = nullptr) {
    std::vector<std::string> lines;
    std::string line;
    // The bound ends the loop even if Next never reports need_more, so a broken buffer fails a
    // test instead of hanging it.
    for (int guard = 0; guard < 1000; ++guard) {
        auto status = buffer.Next(line);
        if (status == Status::need_more) break;
        if (statuses) statuses->push_back(status);
        lines.push_back(status == Status::line ? line : "<too long>");
    }
    return lines;
}

TEST(LineBuffer, SplitsPipelinedLinesWithEitherLineEnd) {
    LineBuffer buffer;
    // A bare LF ends the PASS line as well as CR LF would. "PW" has no line end yet, so it stays
    // buffered until the next feed completes it to "PWD".
    buffer.Feed("USER bob\r\nPASS x\nPW");
    EXPECT_EQ(drain(buffer), (std::vector<std::string>{"USER bob", "PASS x"}));
    buffer.Feed("D\r\n");
    EXPECT_EQ(drain(buffer), (std::vector<std::string>{"PWD"}));
    EXPECT_EQ(buffer.Buffered(), 0u);
}

// The limit is inclusive: a line of exactly kMaxCommandLine characters passes, and one more
// character makes it too long.
TEST(LineBuffer, RefusesLongLineAndResumesAfterItsEnd) {
    const std::string exact(kMaxCommandLine, 'a');
    const std::string over(kMaxCommandLine + 1, 'b');
    struct Case {
        std::vector<std::string> chunks;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {{exact + "\r\nNOOP\r\n"}, {exact, "NOOP"}},
        {{over + "\r\nNOOP\r\n"}, {"<too long>", "NOOP"}},
        // A long line arriving in pieces is reported once and its tail is dropped.
        {{std::string(5000, 'c'), std::string(5000, 'c'), std::string(100000, 'c'), "c\r\nNOOP\r\n"},
         {"<too long>", "NOOP"}},
    };
    for (const auto& c : cases) {
        LineBuffer buffer;
        std::vector<std::string> got;
        for (const auto& chunk : c.chunks) {
            // Feed as a reader would: never more than the room left.
            std::string_view rest = chunk;
            // Draining after each piece is what makes room for the next. If Room() stayed at 0,
            // take would be 0 and this loop would never end.
            while (!rest.empty()) {
                size_t take = std::min(rest.size(), buffer.Room());
                buffer.Feed(rest.substr(0, take));
                rest.remove_prefix(take);
                for (auto& l : drain(buffer)) got.push_back(l);
                // What stays buffered is bounded even in the middle of the 110001-character line,
                // so memory does not grow with what a client sends.
                EXPECT_LE(buffer.Buffered(), kMaxCommandLine + 3);
            }
        }
        EXPECT_EQ(got, c.expected);
    }
}

TEST(CommandLine, TrimAndSplit) {
    struct Case {
        std::string line, word, param;
    };
    // The word ends at the first space and is put in upper case. The parameter keeps its case and
    // inner spaces but loses those around it, so "  RETR   My File.txt  " gives "RETR" and "My
    // File.txt".
    const std::vector<Case> cases = {
        {"user bob\r\n", "USER", "bob"},
        {"  RETR   My File.txt  \r\n", "RETR", "My File.txt"},
        {"PWD", "PWD", ""},
        {"USER\tbob", "USER\tBOB", ""},  // a tab does not separate
        {"quit now", "QUIT", "now"},
    };
    for (const auto& c : cases) {
        auto command = SplitCommand(TrimCommandLine(c.line));
        EXPECT_EQ(command.word, c.word) << c.line;
        EXPECT_EQ(command.param, c.param) << c.line;
    }
    EXPECT_EQ(TrimCommandLine(" \t \r\n"), "");
    // Telnet interrupt and synch bytes in front of an urgent ABOR.
    EXPECT_EQ(TrimCommandLine("\xff\xf4\xff\xf2" "ABOR\r\n"), "ABOR");
    // The last 0xff is followed directly by the command and must not take the "A" with it. The
    // literal is split because a hex escape runs on through hex digits, and would otherwise
    // include "AB".
    EXPECT_EQ(TrimCommandLine("\xff\xf4\xff" "ABOR"), "ABOR");
}

TEST(PortArgument, AcceptsAndRejects) {
    struct Case {
        std::string arg;
        bool ok;
        PortError error;
        int port;
    };
    // The port is p1 * 256 + p2, so "4,1" is 4 * 256 + 1 = 1025. Spaces or a plus before a number
    // and text after the last one are accepted, but a space before a comma is a syntax error.
    // Values outside 0 to 255 are reported by position, as address or port; one too large to scan
    // at all is a syntax error. The error in accepted rows is only a filler and is not compared.
    const std::vector<Case> cases = {
        {"10,0,0,5,4,1", true, PortError::syntax, 1025},
        {"10, 0, +0, 5, 4, 1xyz", true, PortError::syntax, 1025},
        {"10,0,0,5,0,0", false, PortError::bad_port, 0},
        {"10,0,0,5,256,1", false, PortError::bad_port, 0},
        {"10,0,0,5,4,-1", false, PortError::bad_port, 0},
        {"10,0,0,256,4,1", false, PortError::bad_address, 0},
        {"10,0,0,-1,4,1", false, PortError::bad_address, 0},
        {"10,0,0,5,4", false, PortError::syntax, 0},
        {"10,0,0,5,4,1,7", false, PortError::syntax, 0},
        {"10,0,0 ,5,4,1", false, PortError::syntax, 0},
        {"a,b,c,d,e,f", false, PortError::syntax, 0},
        {"", false, PortError::syntax, 0},
        {"1,2,3,4,5,99999999999999999999", false, PortError::syntax, 0},
    };
    for (const auto& c : cases) {
        auto parsed = ParsePortArgument(c.arg);
        ASSERT_EQ(parsed.value.has_value(), c.ok) << c.arg;
        if (c.ok) EXPECT_EQ(parsed.value->p1 * 256 + parsed.value->p2, c.port) << c.arg;
        else EXPECT_EQ(parsed.error, c.error) << c.arg;
    }
}

TEST(EprtArgument, AcceptsAndRejects) {
    struct Case {
        std::string arg;
        bool ok;
        EprtError error;
        std::string address;
        int64_t port;
    };
    // The first character serves as the delimiter, so "!" works like "|", and a leading space is
    // not skipped. The protocol number must match the address family: 1 takes IPv4 and 2 takes
    // IPv6. IPv6 text comes back in lower case. An empty protocol is a syntax error, whereas an
    // empty port is a bad port, as are 0, 65536 and a signed number.
    const std::vector<Case> cases = {
        {"|1|132.235.1.2|6275|", true, EprtError::syntax, "132.235.1.2", 6275},
        {"|2|1080::8:800:200C:417A|5282|", true, EprtError::syntax, "1080::8:800:200c:417a", 5282},
        {"!2!::1!65535!", true, EprtError::syntax, "::1", 65535},
        {"|3|1.2.3.4|1025|", false, EprtError::bad_protocol, "", 0},
        {"|1|::1|1025|", false, EprtError::bad_address, "", 0},
        {"|2|1.2.3.4|1025|", false, EprtError::bad_address, "", 0},
        {"|1|1.2.3|1025|", false, EprtError::bad_address, "", 0},
        {"|1|1.2.3.4|0|", false, EprtError::bad_port, "", 0},
        {"|1|1.2.3.4|65536|", false, EprtError::bad_port, "", 0},
        {"|1|1.2.3.4|+80|", false, EprtError::bad_port, "", 0},
        {"|1|1.2.3.4||", false, EprtError::bad_port, "", 0},
        {"|1|1.2.3.4|1025", false, EprtError::syntax, "", 0},
        {"|1|1.2.3.4|1025|x", false, EprtError::syntax, "", 0},
        {"||1.2.3.4|1025|", false, EprtError::syntax, "", 0},
        {" |1|1.2.3.4|1025|", false, EprtError::syntax, "", 0},
        {"", false, EprtError::syntax, "", 0},
    };
    for (const auto& c : cases) {
        auto parsed = ParseEprtArgument(c.arg);
        ASSERT_EQ(parsed.value.has_value(), c.ok) << c.arg;
        if (c.ok) {
            EXPECT_EQ(parsed.value->address, c.address) << c.arg;
            EXPECT_EQ(parsed.value->port, c.port) << c.arg;
        } else {
            EXPECT_EQ(parsed.error, c.error) << c.arg;
        }
    }
}

TEST(ListOptions, LeadingOptionWordsAreDropped) {
    // Only words at the front that start with "-" count as options, a lone "-" included. Once a
    // path has begun the rest belongs to it, so "dir -la" stays whole, and "-a -l  my dir " leaves
    // "my dir" without the outer spaces.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"-la", ""}, {"-a", ""}, {"-al dir", "dir"}, {"-a -l  my dir ", "my dir"}, {"dir", "dir"},
        {"dir -la", "dir -la"}, {"", ""}, {"-", ""},
    };
    for (const auto& [argument, path] : cases) EXPECT_EQ(StripListOptions(argument), path) << argument;
}

TEST(ScanInteger, RestOffsets) {
    EXPECT_EQ(ScanInteger("100"), 100);
    // Scanning stops at the first character that is not a digit, so the tail is ignored.
    EXPECT_EQ(ScanInteger("+7 tail"), 7);
    EXPECT_EQ(ScanInteger("-1"), -1);
    EXPECT_EQ(ScanInteger("9223372036854775807"), INT64_MAX);
    EXPECT_EQ(ScanInteger("-9223372036854775808"), INT64_MIN);
    // One past INT64_MAX yields no value, rather than a wrapped or clamped number.
    EXPECT_FALSE(ScanInteger("9223372036854775808"));
    EXPECT_FALSE(ScanInteger("abc"));
    EXPECT_FALSE(ScanInteger(""));
    EXPECT_FALSE(ScanInteger("-"));
}

TEST(Paths, ResolveTable) {
    struct Case {
        std::string current, arg, result;
    };
    // A relative argument is joined to the current directory, and one starting with "/" or a
    // backslash replaces it. From "/a/b", four ".." climb past the top and stop at "/". An empty
    // argument means the current directory.
    const std::vector<Case> cases = {
        {"/", "docs", "/docs"},       {"/a/b", "../c", "/a/c"},     {"/a/b", "../../../..", "/"},
        {"/a", "/x//y/", "/x/y"},     {"/a", "./b/./c/", "/a/b/c"}, {"/a", "b\\c", "/a/b/c"},
        {"/a", "\\b", "/a/b"},        {"/a", "..\\..\\etc", "/etc"}, {"/a", "...", "/a/..."},
        {"/a", "My Files", "/a/My Files"}, {"/a", "", "/a"},       {"/", "..", "/"},
    };
    for (const auto& c : cases) EXPECT_EQ(resolvePath(c.current, c.arg), c.result) << c.current << " " << c.arg;
    EXPECT_EQ(cleanPath("/a/b/.."), "/a");
    EXPECT_EQ(cleanPath("/"), "/");
}

// Builds a time from local wall-clock parts, so that the listing tests expect the same text in any
// time zone.
std::chrono::system_clock::time_point localTime(int year, int month, int day, int hour, int minute) {
    struct tm t {};
    // struct tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    // A negative value lets mktime work out whether daylight saving time applies on that date; 0
    // would shift summer times by an hour.
    t.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(mktime(&t));
}

TEST(Listing, LineFormat) {
    fs::FileInfo file{"notes.txt", 1234, 0100644, localTime(2024, 3, 5, 14, 7), false};
    // The permissions are fixed text: mode 0100644 still prints as rwxr-xr-x, and only the leading
    // "-" or "d" varies. The size is right-aligned in 8 columns, so 1234 gets four spaces of
    // padding, while the nine digits of 123456789 overflow and push the rest along. The year is
    // not shown, even for old dates.
    EXPECT_EQ(formatFileEntry(file), "-rwxr-xr-x 1 user group     1234 Mar 05 14:07 notes.txt\r\n");
    fs::FileInfo big{"big file", 123456789, 0100644, localTime(2019, 12, 31, 23, 59), false};
    EXPECT_EQ(formatFileEntry(big), "-rwxr-xr-x 1 user group 123456789 Dec 31 23:59 big file\r\n");
    fs::FileInfo dir{"sub", 0, 040755, localTime(2024, 1, 9, 0, 0), true};
    EXPECT_EQ(formatFileEntry(dir), "drwxr-xr-x 1 user group        0 Jan 09 00:00 sub\r\n");
}

TEST(Listing, MachineEntry) {
    fs::FileInfo file{"a b.txt", 5, 0100644, std::chrono::system_clock::from_time_t(1709647629), false};
    // The modify fact is in UTC, unlike the local time of the listing line, so a fixed count of
    // seconds can be used here. The name is passed separately from the info, which lets the entry
    // for "sub" show "/x/sub".
    EXPECT_EQ(FormatMachineEntry(file, file.Name), "type=file;size=5;modify=20240305140709;perm=adfrw; a b.txt");
    fs::FileInfo dir{"sub", 4096, 040755, std::chrono::system_clock::from_time_t(0), true};
    EXPECT_EQ(FormatMachineEntry(dir, "/x/sub"), "type=dir;size=4096;modify=19700101000000;perm=cdeflmp; /x/sub");
}

TEST(Listing, MachineEntryShowsTheSelectedFactsAndTheAccountsRights) {
    fs::FileInfo file{"a.txt", 5, 0100644, std::chrono::system_clock::from_time_t(1709647629), false};
    fs::FileInfo dir{"sub", 4096, 040755, std::chrono::system_clock::from_time_t(0), true};
    using namespace MachineFact;
    struct Case {
        // A reference, so file and dir must outlive the table.
        const fs::FileInfo& info;
        // The first member selects the facts and the second tells whether the account may write.
        // Without that right perm shrinks to "r" for a file and "el" for a directory. Facts appear
        // in a fixed order whatever the order of the flags, and with none selected the space
        // before the name remains.
        MachineFacts facts;
        const char* entry;
    };
    const Case cases[] = {
        {file, {all, false}, "type=file;size=5;modify=20240305140709;perm=r; a.txt"},
        {dir, {all, false}, "type=dir;size=4096;modify=19700101000000;perm=el; sub"},
        {file, {type | size, true}, "type=file;size=5; a.txt"},
        {dir, {perm | type, false}, "type=dir;perm=el; sub"},
        {file, {0, true}, " a.txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatMachineEntry(c.info, c.info.Name, c.facts), c.entry) << c.entry;
}

TEST(Listing, MachineFactsAnOptsListSelects) {
    const std::pair<const char*, const char*> cases[] = {
        {"type;size;", "type;size;"},
        {"SIZE;Type", "type;size;"},  // any case, the last ";" optional, written in entry order
        {"perm;unknown;;modify;", "modify;perm;"},
        {"type;type;", "type;"},
        {"", ""},
        {"nothing;known", ""},
        {"type;size;modify;perm;", "type;size;modify;perm;"},
    };
    // Parsing and writing back gives the normalized selection: unknown and empty names vanish,
    // duplicates merge, and the order becomes that of the entry, so "perm;unknown;;modify;" turns
    // into "modify;perm;".
    for (const auto& [list, selected] : cases) EXPECT_EQ(MachineFactsText(ParseMachineFacts(list)), selected) << list;
}

TEST(ModTime, FourteenUtcDigits) {
    struct tm t {};
    t.tm_year = 2024 - 1900;
    t.tm_mon = 2;
    t.tm_mday = 5;
    t.tm_hour = 13;
    t.tm_min = 7;
    t.tm_sec = 9;
    // timegm reads the fields as UTC, where mktime would make the result depend on the machine's
    // time zone.
    EXPECT_EQ(FormatModTime(std::chrono::system_clock::from_time_t(timegm(&t))), "20240305130709");
}

TEST(ModTime, ParseAcceptsWholeAndFractionalSecondsOnly) {
    using namespace std::chrono;
    const sys_seconds base = sys_days(2024y / March / 5) + 13h + 7min + 9s;
    // Fractions must survive to the nanosecond. The implicit conversion to time_point compiles
    // only where the system clock ticks at least that finely.
    const std::pair<const char*, system_clock::time_point> good[] = {
        {"20240305130709", base},
        {"20240305130709.5", base + 500ms},
        {"20240305130709.123456789", base + 123456789ns},
        {"19700101000000", system_clock::time_point{}},
        {"19691231235959", system_clock::time_point{} - 1s},
        {"20240229235959", sys_days(2024y / February / 29) + 23h + 59min + 59s},
    };
    for (const auto& [text, expected] : good) {
        auto parsed = ParseModTime(text);
        ASSERT_TRUE(parsed.has_value()) << text;
        EXPECT_EQ(*parsed, expected) << text;
        // Only whole seconds from 1970 onwards are checked for a round trip, since the formatted
        // text has just fourteen digits and no fraction.
        if (!std::string_view(text).contains('.') && expected >= system_clock::time_point{}) {
            EXPECT_EQ(FormatModTime(*parsed), text);
        }
    }
    // Apart from wrong lengths and stray characters, the list holds values just out of range:
    // month 13, February 29 in a common year, day 0, hour 24, minute 60 and second 60. A dot needs
    // one to nine digits after it, so a bare dot and ten digits both fail.
    const char* bad[] = {"", "2024030513070", "202403051307099", "2024030513070a", "20241305130709", "20230229130709",
                         "20240300130709", "20240305240000", "20240305136000", "20240305130760", "20240305130709.",
                         "20240305130709.1234567890", "20240305130709,5", "+0240305130709", " 20240305130709"};
    for (const char* text : bad) EXPECT_FALSE(ParseModTime(text).has_value()) << text;
}

TEST(OctalMode, OneToFourOctalDigits) {
    // The length limit counts leading zeros: "0755" passes, but "00644" has five digits and is
    // refused although its value would fit.
    const std::pair<const char*, std::optional<uint32_t>> cases[] = {
        {"644", 0644}, {"0755", 0755}, {"7", 07}, {"4755", 04755}, {"", std::nullopt}, {"8", std::nullopt},
        {"64a", std::nullopt}, {"00644", std::nullopt}, {"-644", std::nullopt}, {"u+x", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(ParseOctalMode(text), expected) << text;
}

TEST(Duration, Text) {
    using namespace std::chrono;
    struct Case {
        nanoseconds d;
        std::string text;
    };
    // Below one second a single unit is chosen, so 1500ns reads "1.5µs", with the micro sign as
    // two UTF-8 bytes. From one second up the text uses hours, minutes and seconds, and keeps zero
    // units after the first, as in "1h0m0s". Hours do not roll over into days, and trailing zeros
    // of a fraction are dropped: 7250ms over three minutes gives "3m7.25s".
    const std::vector<Case> cases = {
        {0ns, "0s"},
        {1ns, "1ns"},
        {1500ns, "1.5\xC2\xB5s"},
        {2500000ns, "2.5ms"},
        {1s, "1s"},
        {42500ms, "42.5s"},
        {3min + 7250ms, "3m7.25s"},
        {1h, "1h0m0s"},
        {26h + 3min + 12s + 41ns, "26h3m12.000000041s"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.text);
}

}  // namespace
}  // namespace tolvane::ftp
