// The control-channel reader: bytes in arbitrary pieces are framed into lines within the
// bound, then trimmed and split as the command loop does.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ftp/protocol.h"

using namespace tolvane::ftp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the size of the pieces the bytes arrive in.
    size_t piece = 1 + data[0] % 64;
    std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    LineBuffer reader;
    std::string line;
    while (!input.empty()) {
        size_t take = std::min({piece, input.size(), reader.Room()});
        reader.Feed(input.substr(0, take));
        input.remove_prefix(take);
        for (;;) {
            auto status = reader.Next(line);
            if (reader.Buffered() > kMaxCommandLine + 3) std::abort();
            if (status == LineBuffer::Status::need_more) break;
            if (status != LineBuffer::Status::line) continue;
            if (line.size() > kMaxCommandLine || line.find('\n') != std::string::npos) std::abort();
            auto trimmed = TrimCommandLine(line);
            auto command = SplitCommand(trimmed);
            if (command.word.find(' ') != std::string::npos) std::abort();
            if (command.word.size() + command.param.size() > trimmed.size()) std::abort();
            auto path = resolvePath("/a/b", command.param);
            if (path.empty() || path.front() != '/' || path.find("/../") != std::string::npos) std::abort();
            (void)ScanInteger(command.param);
        }
    }
    return 0;
}
