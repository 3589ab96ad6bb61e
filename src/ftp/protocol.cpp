/*
 * Turns the bytes of the control connection into lines, lines into commands and checked arguments,
 * and file data into the text of listings. LineBuffer keeps state between calls: its user feeds it
 * bytes, then calls Next until it asks for more. The line it yields suits TrimCommandLine and then
 * SplitCommand, whose parameter the argument parsers take. A parser that refuses its input returns
 * no value, and for PORT and EPRT also the kind of error. The formatting functions at the end
 * depend on their arguments, and the long listing also on the local time zone.
 */
#include "ftp/protocol.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "fs/virtual_path.h"

namespace tolvane::ftp {

namespace {

// Room for the line end after the longest accepted line.
constexpr size_t kMaxBuffered = kMaxCommandLine + 2;
// Telnet command bytes run from 0xF0 (SE) to 0xFF (IAC).
constexpr unsigned char kTelnetFirstCommand = 0xF0;
constexpr int64_t kMaxTcpPort = 65535;

bool isSpace(char c) { return core::kWhitespace.find(c) != std::string_view::npos; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Inside an over-long line everything up to its line feed is dropped and only the bytes after it
// are kept, so the tail of a refused line is never read as a command. Nothing here limits the size
// of `bytes`; the caller does that with Room().
void LineBuffer::Feed(std::string_view bytes) {
    if (discarding_) {
        auto lf = bytes.find('\n');
        if (lf == std::string_view::npos) return;
        discarding_ = false;
        bytes.remove_prefix(lf + 1);
    }
    compact();
    buffer_.append(bytes);
}

// Erasing moves the remaining bytes, so views into the buffer are void afterwards. Next calls this
// only when it has finished with its own view.
void LineBuffer::compact() {
    if (start_ == 0) return;
    buffer_.erase(0, start_);
    start_ = 0;
}

LineBuffer::Status LineBuffer::Next(std::string& line) {
    std::string_view pending(buffer_.data() + start_, buffer_.size() - start_);
    auto lf = pending.find('\n');
    if (lf == std::string_view::npos) {
        // The longest legal line holds 8192 bytes of text and a CR before its line feed arrives,
        // 8193 in all. With more than 8194 pending and no line feed, the line can't become legal
        // any more.
        if (pending.size() <= kMaxBuffered) {
            compact();
            return Status::need_more;
        }
        // An over-long line: forget it and drop the rest of it as it arrives.
        buffer_.clear();
        start_ = 0;
        discarding_ = true;
        return Status::too_long;
    }
    auto text = pending.substr(0, lf);
    // The line is consumed before its length is judged. A too-long line whose line feed has
    // already arrived is thus skipped whole, and the next call goes on right after it without
    // entering the discarding state.
    start_ += lf + 1;
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (text.size() > kMaxCommandLine) return Status::too_long;
    line.assign(text);
    return Status::line;
}

std::string TrimCommandLine(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    line = TrimSpace(line);
    // Telnet "interrupt process" and "synch" arrive before an ABOR; the urgent byte itself may
    // or may not be in the stream, so every such byte at the start is dropped.
    while (!line.empty() && static_cast<unsigned char>(line.front()) >= kTelnetFirstCommand) line.remove_prefix(1);
    // White space may stand between the dropped Telnet bytes and the command word, hence a second
    // trim.
    return std::string(TrimSpace(line));
}

// Changes only ASCII a to z, whatever the locale, so the bytes of UTF-8 text pass through intact.
std::string ToUpper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// "retr  a b" gives the word "RETR" and the parameter "a b": later spaces belong to the parameter.
// Without a space the whole line is the word.
Command SplitCommand(std::string_view line) {
    auto space = line.find(' ');
    if (space == std::string_view::npos) return {ToUpper(line), {}};
    return {ToUpper(line.substr(0, space)), std::string(TrimSpace(line.substr(space + 1)))};
}

// Cuts the text at its commas, reads the six numbers, then checks their ranges. An early return of
// {} means a syntax error, the default of PortParse.
PortParse ParsePortArgument(std::string_view argument) {
    constexpr size_t kFields = 6;
    std::array<std::string_view, kFields> pieces;
    size_t count = 0;
    size_t start = 0;
    for (;;) {
        auto comma = argument.find(',', start);
        auto piece = argument.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        // Checked before the piece is stored, so that a seventh one can't be written past the
        // array. It makes the whole argument a syntax error.
        if (count == kFields) return {};
        pieces[count++] = piece;
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    if (count != kFields) return {};

    std::array<int64_t, kFields> numbers{};
    for (size_t i = 0; i < kFields; ++i) {
        size_t used = 0;
        auto number = ScanInteger(pieces[i], &used);
        if (!number) return {};
        // Only the last number may be followed by other text; the others end at their comma.
        if (i + 1 < kFields && used != pieces[i].size()) return {};
        numbers[i] = *number;
    }
    PortParse result;
    // The address is checked before the port, so an argument with both wrong reports bad_address.
    for (size_t i = 0; i < 4; ++i) {
        if (numbers[i] < 0 || numbers[i] > 255) {
            result.error = PortError::bad_address;
            return result;
        }
    }
    // The port is p1 * 256 + p2: 195,80 means 195 * 256 + 80 = 50000. With each half held to one
    // byte the sum can't exceed 65535, which leaves only zero to refuse.
    if (numbers[4] < 0 || numbers[4] > 255 || numbers[5] < 0 || numbers[5] > 255 ||
        numbers[4] * 256 + numbers[5] == 0) {
        result.error = PortError::bad_port;
        return result;
    }
    PortArgument value;
    for (size_t i = 0; i < 4; ++i) value.h[i] = numbers[i];
    value.p1 = numbers[4];
    value.p2 = numbers[5];
    result.value = value;
    return result;
}

EprtParse ParseEprtArgument(std::string_view argument) {
    EprtParse result;
    // RFC 2428: the first character, any printable ASCII one, delimits the three fields.
    if (argument.size() < 4) return result;
    char delimiter = argument.front();
    if (delimiter < 33 || delimiter > 126) return result;
    std::array<std::string_view, 3> fields;
    size_t start = 1;
    // Each field must be closed by the delimiter, so a missing last one is a syntax error; so is
    // text after it, which the size check below catches.
    for (auto& field : fields) {
        auto end = argument.find(delimiter, start);
        if (end == std::string_view::npos) return result;
        field = argument.substr(start, end - start);
        start = end + 1;
    }
    if (start != argument.size()) return result;
    // Compared as text, so "01" or " 1" is not protocol 1. An empty field counts as a syntax
    // error, any other text as an unsupported protocol.
    int protocol = fields[0] == "1" ? 1 : fields[0] == "2" ? 2 : 0;
    if (protocol == 0) {
        result.error = fields[0].empty() ? EprtError::syntax : EprtError::bad_protocol;
        return result;
    }
    boost::system::error_code ec;
    std::string address(fields[1]);
    auto parsed = boost::asio::ip::make_address(address, ec);
    // make_address accepts both families, so the result is compared with the protocol: an IPv6
    // address under protocol 1 is refused, as is an IPv4 one under protocol 2.
    if (ec || (protocol == 1) != parsed.is_v4()) {
        result.error = EprtError::bad_address;
        return result;
    }
    int64_t port = 0;
    // At most five digits keep the number at 99999 or below, so the sum can't overflow before the
    // range check. Leading zeros within that length pass: "00021" is port 21.
    if (fields[2].empty() || fields[2].size() > 5) {
        result.error = EprtError::bad_port;
        return result;
    }
    for (char c : fields[2]) {
        if (!isDigit(c)) {
            result.error = EprtError::bad_port;
            return result;
        }
        port = port * 10 + (c - '0');
    }
    if (port < 1 || port > kMaxTcpPort) {
        result.error = EprtError::bad_port;
        return result;
    }
    // The address is passed on as Asio writes it, not in the client's spelling.
    result.value = EprtArgument{protocol, parsed.to_string(), port};
    return result;
}

// "-a -l /pub" gives "/pub" and "-la" gives an empty text. A path that itself starts with "-" is
// taken for options; written as "./-x" it is kept.
std::string_view StripListOptions(std::string_view argument) {
    argument = TrimSpace(argument);
    while (!argument.empty() && argument.front() == '-') {
        size_t end = 0;
        while (end < argument.size() && !isSpace(argument[end])) ++end;
        argument = TrimSpace(argument.substr(end));
    }
    return argument;
}

bool HasWildcard(std::string_view pattern) { return pattern.find_first_of("*?[") != std::string_view::npos; }

std::string cleanPath(std::string_view path) { return fs::CleanVirtualPath(path); }

// From "/pub", the target "a/../b" becomes "/pub/b", and an empty target gives the current
// directory itself.
std::string resolvePath(std::string_view current, std::string_view target) {
    if (!target.empty() && target.front() == '/') return cleanPath(target);
    std::string joined(current);
    if (joined.empty() || joined.back() != '/') joined += '/';
    joined += target;
    return cleanPath(joined);
}

// The rights, link count, owner and group are the same for every entry; only the type letter,
// size, time and name come from `info`. The month names are spelled out here so that the locale
// can't change them.
std::string formatFileEntry(const fs::FileInfo& info) {
    static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t seconds = std::chrono::system_clock::to_time_t(info.ModTime);
    struct tm local {};
    localtime_r(&seconds, &local);
    return fmt::format("{}rwxr-xr-x 1 user group {:>8} {} {:02} {:02}:{:02} {}\r\n", info.IsDir ? 'd' : '-',
                       info.Size, kMonths[static_cast<size_t>(local.tm_mon) % 12], local.tm_mday, local.tm_hour,
                       local.tm_min, info.Name);
}

namespace {

// The facts of a machine-readable entry in the order they are written, with their names.
constexpr std::array<std::pair<unsigned, std::string_view>, 4> kFactNames = {{
    {MachineFact::type, "type"}, {MachineFact::size, "size"}, {MachineFact::modify, "modify"}, {MachineFact::perm, "perm"}}};

}  // namespace

// The facts follow the order of kFactNames, which MachineFactsText uses too; keep both in step.
// The space before the name is written even when no fact is selected, since it marks where the
// name starts.
std::string FormatMachineEntry(const fs::FileInfo& info, std::string_view name, MachineFacts facts) {
    // The rights are those of the account, the same for every entry: with the right to write,
    // files can be appended, deleted, renamed, read and written, and directories can take
    // files, be deleted, entered, renamed, listed, take directories and be purged; without it,
    // files can only be read and directories entered and listed.
    const char* perm = info.IsDir ? (facts.mayChange ? "cdeflmp" : "el") : (facts.mayChange ? "adfrw" : "r");
    std::string out;
    if (facts.selected & MachineFact::type) fmt::format_to(std::back_inserter(out), "type={};", info.IsDir ? "dir" : "file");
    if (facts.selected & MachineFact::size) fmt::format_to(std::back_inserter(out), "size={};", info.Size);
    if (facts.selected & MachineFact::modify) fmt::format_to(std::back_inserter(out), "modify={};", FormatModTime(info.ModTime));
    if (facts.selected & MachineFact::perm) fmt::format_to(std::back_inserter(out), "perm={};", perm);
    out += ' ';
    out += name;
    return out;
}

// "Type;size" gives 1 | 2 = 3. The last name needs no semicolon, and an empty or unknown one adds
// no bit, so the result may be 0.
unsigned ParseMachineFacts(std::string_view list) {
    unsigned selected = 0;
    while (!list.empty()) {
        auto end = list.find(';');
        std::string word = ToUpper(list.substr(0, end));
        for (const auto& [fact, factName] : kFactNames)
            if (word == ToUpper(factName)) selected |= fact;
        list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    }
    return selected;
}

// A set of 5 (type and modify) gives "type;modify;", which ParseMachineFacts turns back into 5.
std::string MachineFactsText(unsigned selected) {
    std::string text;
    for (const auto& [fact, factName] : kFactNames) {
        if (!(selected & fact)) continue;
        text += factName;
        text += ';';
    }
    return text;
}

// struct tm counts years from 1900 and months from 0, hence the two additions. Parts of a second
// are not written.
std::string FormatModTime(std::chrono::system_clock::time_point time) {
    time_t seconds = std::chrono::system_clock::to_time_t(time);
    struct tm utc {};
    gmtime_r(&seconds, &utc);
    return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                       utc.tm_hour, utc.tm_min, utc.tm_sec);
}

// Checks the shape first, then the calendar, and only then adds the parts up to a time.
std::optional<std::chrono::system_clock::time_point> ParseModTime(std::string_view text) {
    using namespace std::chrono;
    constexpr size_t kDigits = 14;
    constexpr size_t kMaxFraction = 9;
    auto allDigits = [](std::string_view s) {
        return !s.empty() && std::ranges::all_of(s, [](char ch) { return ch >= '0' && ch <= '9'; });
    };
    // Reads digits without checking them, so it may be called only after the test of the first
    // fourteen characters below.
    auto number = [&](size_t at, size_t count) {
        int v = 0;
        for (size_t i = at; i < at + count; ++i) v = v * 10 + (text[i] - '0');
        return v;
    };
    if (text.size() < kDigits || !allDigits(text.substr(0, kDigits))) return std::nullopt;
    nanoseconds fraction{0};
    if (text.size() > kDigits) {
        std::string_view rest = text.substr(kDigits);
        // Since allDigits refuses an empty text, a lone "." after the seconds is refused as well.
        if (rest.front() != '.' || rest.size() > kMaxFraction + 1 || !allDigits(rest.substr(1))) return std::nullopt;
        int64_t ns = 0;
        // Missing digits count as zeros on the right, so the result is always in nanoseconds: ".5"
        // becomes 500000000 and ".05" becomes 50000000.
        for (size_t i = 1; i <= kMaxFraction; ++i) ns = ns * 10 + (i < rest.size() ? rest[i] - '0' : 0);
        fraction = nanoseconds(ns);
    }
    year_month_day date{year{number(0, 4)}, month{static_cast<unsigned>(number(4, 2))},
                        day{static_cast<unsigned>(number(6, 2))}};
    int hour = number(8, 2), minute = number(10, 2), second = number(12, 2);
    // date.ok() knows the length of each month and leap years. The digits can't form a negative
    // number, so only upper limits are tested for the time of day.
    if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    auto at = sys_days(date) + hours(hour) + minutes(minute) + seconds(second) + fraction;
    return time_point_cast<system_clock::duration>(at);
}

// "644" gives 6 * 64 + 4 * 8 + 4 = 420. Four digits at most keep the result within 07777.
std::optional<uint32_t> ParseOctalMode(std::string_view text) {
    constexpr size_t kMaxDigits = 4;
    if (text.empty() || text.size() > kMaxDigits) return std::nullopt;
    uint32_t mode = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '7') return std::nullopt;
        mode = mode * 8 + static_cast<uint32_t>(ch - '0');
    }
    return mode;
}

namespace {

// Builds a text from its end towards its start in a fixed buffer.
class BackwardText {
public:
    // Moves the start down and then writes, with no bounds check: what is put in total must fit in
    // buf_.
    void put(char c) { buf_[--pos_] = c; }
    void put(std::string_view text) {
        for (size_t i = text.size(); i > 0; --i) put(text[i - 1]);
    }
    void putInt(uint64_t v) {
        // The do loop runs at least once, so that zero is written as "0".
        do {
            put(static_cast<char>('0' + v % 10));
            v /= 10;
        } while (v > 0);
    }
    // The lowest `precision` digits of v as a fraction, trailing zeros left out; returns v
    // without those digits.
    uint64_t putFraction(uint64_t v, int precision) {
        // Digits come lowest first, and `print` turns on at the first one that isn't zero. For
        // 187250000000 and precision 9 this writes ".25" and returns 187; if all nine were zero,
        // not even the point would be written.
        bool print = false;
        for (int i = 0; i < precision; ++i) {
            auto digit = static_cast<char>('0' + v % 10);
            print = print || digit != '0';
            if (print) put(digit);
            v /= 10;
        }
        if (print) put('.');
        return v;
    }
    std::string str() const { return std::string(buf_.data() + pos_, buf_.size() - pos_); }

private:
    // The longest text FormatDuration builds, "-2562047h47m16.854775808s", takes 25 characters.
    std::array<char, 40> buf_{};
    size_t pos_ = buf_.size();
};

}  // namespace

// Writes from the smallest unit to the largest, so the unit letter goes in before its number.
// 187250000000 ns puts "s", ".25", "7", "m" and "3", which reads "3m7.25s".
std::string FormatDuration(std::chrono::nanoseconds duration) {
    int64_t count = duration.count();
    bool negative = count < 0;
    // Negating in unsigned arithmetic also works for the lowest int64_t value, whose magnitude
    // doesn't fit in an int64_t.
    uint64_t u = negative ? 0 - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);
    constexpr uint64_t kMicro = 1000, kMilli = 1000 * kMicro, kSecond = 1000 * kMilli;
    BackwardText out;
    if (u < kSecond) {
        if (u == 0) return "0s";
        int precision;
        if (u < kMicro) {
            precision = 0;
            out.put("ns");
        } else if (u < kMilli) {
            precision = 3;
            out.put("\xC2\xB5s");  // µs
        } else {
            precision = 6;
            out.put("ms");
        }
        // The inner call writes the fraction and returns the whole part, which then goes in front
        // of it: 1500000 ns gives "1.5ms". With precision 0 the value passes through unchanged.
        out.putInt(out.putFraction(u, precision));
    } else {
        out.put('s');
        u = out.putFraction(u, 9);
        out.putInt(u % 60);
        u /= 60;
        // Larger units appear only when needed, but the smaller ones stay once a larger one is
        // there: 3600 seconds give "1h0m0s". Hours are not split into days.
        if (u > 0) {
            out.put('m');
            out.putInt(u % 60);
            u /= 60;
            if (u > 0) {
                out.put('h');
                out.putInt(u);
            }
        }
    }
    // The sign goes in last because the text grows towards its start.
    if (negative) out.put('-');
    return out.str();
}

}  // namespace tolvane::ftp
