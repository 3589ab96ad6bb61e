#pragma once
// The pure parts of the FTP control protocol: line framing, command splitting, argument
// parsers, path resolution and the texts that listings and status replies are made of.
// Nothing here touches a socket or the disk, so every parser can be fed bytes directly.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/text.h"
#include "fs/file_system.h"

namespace tolvane::ftp {

// Longest command line accepted, line end not counted. Far above any path the system accepts;
// a longer line is refused whole and nothing of it is executed.
inline constexpr size_t kMaxCommandLine = 8192;

// Collects the bytes of the control connection and cuts them into lines. It never holds more
// than kMaxCommandLine plus a line end: past that, the line is reported as too long once and
// its remaining bytes are dropped up to and including the next line feed.
class LineBuffer {
public:
    enum class Status { need_more, line, too_long };

    // Appends received bytes. Call Next() until it returns need_more before feeding more.
    void Feed(std::string_view bytes);
    // The next event: a complete line (its text, line feed removed, in `line`), a line that
    // was too long (reported once per such line), or the need for more bytes.
    Status Next(std::string& line);
    // Bytes held and not yet handed out.
    size_t Buffered() const { return buffer_.size() - start_; }
    // How many bytes the next read may take so that the buffer stays within its bound.
    size_t Room() const { return kMaxCommandLine + 3 - std::min(Buffered(), kMaxCommandLine + 2); }

private:
    void compact();

    std::string buffer_;
    size_t start_ = 0;          // first byte not yet handed out
    bool discarding_ = false;   // inside an over-long line: drop bytes up to its line feed
};

// A command line split into its upper-cased word and its trimmed parameter.
struct Command {
    std::string word;
    std::string param;
};

// Removes CR and LF at the end, then white space at both ends, then the Telnet control bytes
// (0xF0-0xFF) that clients put in front of an urgent ABOR; empty when nothing is left.
std::string TrimCommandLine(std::string_view line);
// Splits a trimmed line at its first space (0x20): the word in upper case and the rest with
// white space removed at both ends. A tab does not separate.
Command SplitCommand(std::string_view trimmedLine);
std::string ToUpper(std::string_view text);
// The text without white space at either end.
inline std::string_view TrimSpace(std::string_view text) { return core::Trim(text); }

// A PORT argument "h1,h2,h3,h4,p1,p2".
struct PortArgument {
    int64_t h[4] = {};
    int64_t p1 = 0;
    int64_t p2 = 0;
};
enum class PortError { syntax, bad_address, bad_port };
struct PortParse {
    std::optional<PortArgument> value;
    PortError error = PortError::syntax;
};
// Parses the six comma-separated decimal numbers (spaces and a sign before each number,
// anything after the sixth ignored) and checks their ranges: an address byte outside 0-255
// is bad_address; a port byte outside 0-255, or port 0, is bad_port.
PortParse ParsePortArgument(std::string_view argument);

// An EPRT argument "<d><proto><d><address><d><port><d>" (any printable delimiter d).
struct EprtArgument {
    int protocol = 0;  // 1: IPv4, 2: IPv6
    std::string address;
    int64_t port = 0;
};
enum class EprtError { syntax, bad_protocol, bad_address, bad_port };
struct EprtParse {
    std::optional<EprtArgument> value;
    EprtError error = EprtError::syntax;
};
// Parses and checks the argument: the protocol 1 or 2, an address of that family in its
// textual form, a port from 1 to 65535.
EprtParse ParseEprtArgument(std::string_view argument);

// The option words ("-a", "-la", ...) at the start of a LIST or NLST argument, and the path
// after them (empty when none).
std::string_view StripListOptions(std::string_view argument);
// Whether a name pattern holds a wildcard (*, ? or [).
bool HasWildcard(std::string_view pattern);

using core::ScanInteger;

// The canonical absolute form of a path: separators "/" or "\", no empty, "." or ".."
// components, ".." stopping at the root.
std::string cleanPath(std::string_view path);
// The target seen from the current directory; only a leading "/" makes the target absolute.
std::string resolvePath(std::string_view current, std::string_view target);

// One LIST line in the style of a Unix long listing, CR LF included, date in local time.
std::string formatFileEntry(const fs::FileInfo& info);
// The facts a machine-readable entry can carry, as bits of a set.
namespace MachineFact {
inline constexpr unsigned type = 1, size = 2, modify = 4, perm = 8;
inline constexpr unsigned all = type | size | modify | perm;
}  // namespace MachineFact
// What a machine-readable entry shows: the facts selected (OPTS MLST) and whether the
// account may change the tree, which its perm fact tells.
struct MachineFacts {
    unsigned selected = MachineFact::all;
    bool mayChange = true;
};
// One machine-readable entry (the selected facts of type, size, modify and perm, in that
// order) followed by a space and the name, without a line end.
std::string FormatMachineEntry(const fs::FileInfo& info, std::string_view name, MachineFacts facts = {});
// The facts that an OPTS MLST list ("type;size;") selects: names in any case, unknown ones
// ignored.
unsigned ParseMachineFacts(std::string_view list);
// The selected facts as a list ("type;size;"), in the order entries carry them.
std::string MachineFactsText(unsigned selected);
// The facts a machine-readable entry carries, as the feature list announces them.
inline constexpr const char* kMachineFacts = "type*;size*;modify*;perm*;";
// The modification time as fourteen UTC digits, YYYYMMDDHHMMSS.
std::string FormatModTime(std::chrono::system_clock::time_point time);
// A UTC time written as YYYYMMDDHHMMSS, optionally followed by "." and one to nine digits of
// a second; nothing when the text has another shape or names no real moment (month 13, 30
// February, hour 24, second 60).
std::optional<std::chrono::system_clock::time_point> ParseModTime(std::string_view text);
// Permission bits written as one to four octal digits ("644", "0755").
std::optional<uint32_t> ParseOctalMode(std::string_view text);
// A duration written as hours, minutes and seconds ("3m7.25s", "26h3m12.000000041s"), or
// with ms, µs or ns below one second.
std::string FormatDuration(std::chrono::nanoseconds duration);

}  // namespace tolvane::ftp
