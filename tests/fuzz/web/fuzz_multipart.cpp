// The multipart parser must give the same parts however the body is split into reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "web/multipart.h"

namespace {

using namespace tolvane::web;

struct Recorded {
    std::vector<std::string> events;  // "B name|file", data runs merged, "E"
};

class Recorder final : public MultipartHandler {
public:
    Recorded out;
    void OnPartBegin(const PartHeader& h) override {
        out.events.push_back("B" + h.name + "|" + h.fileName + "|" + h.contentType);
        out.events.emplace_back("D");
    }
    void OnPartData(std::string_view data) override {
        if (out.events.empty() || out.events.back()[0] != 'D') std::abort();  // data outside a part
        out.events.back().append(data);
    }
    void OnPartEnd() override { out.events.emplace_back("E"); }
};

struct Result {
    Recorded recorded;
    bool complete;
    bool failed;
};

Result run(std::string_view boundary, std::string_view body, size_t slice) {
    Recorder rec;
    MultipartParser parser(boundary, rec);
    for (size_t at = 0; at < body.size(); at += slice)
        if (!parser.Feed(body.substr(at, slice))) break;
    return {rec.out, parser.Complete(), parser.Failed()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    size_t boundaryLength = 1 + data[0] % 16;
    size_t slice = 1 + data[1] % 64;
    std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
    if (rest.size() < boundaryLength) return 0;
    std::string_view boundary = rest.substr(0, boundaryLength);
    std::string_view body = rest.substr(boundaryLength);

    Result whole = run(boundary, body, body.size() + 1);
    Result sliced = run(boundary, body, slice);
    if (whole.complete != sliced.complete) std::abort();
    // A failure may be found at a different point, but a complete parse must agree exactly.
    if (whole.complete && whole.recorded.events != sliced.recorded.events) std::abort();
    return 0;
}
