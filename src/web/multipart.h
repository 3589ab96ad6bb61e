#pragma once
// A streaming multipart/form-data parser of our own: bytes are pushed in as they arrive and
// part data is handed on as it is found, so a file of any size passes through a buffer no
// larger than one read plus a boundary.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::web {

// Longest header block of one part ("Content-Disposition: ..." lines and their ending).
inline constexpr size_t kMaxPartHeaderBytes = 16 * 1024;
// Most parts one body may hold.
inline constexpr size_t kMaxParts = 1000;
// Longest boundary accepted (RFC 2046 allows 70; some clients go a little beyond).
inline constexpr size_t kMaxBoundaryLength = 200;
// Most spaces or tabs allowed between a boundary and its line end.
inline constexpr size_t kMaxBoundaryPadding = 64;

struct PartHeader {
    bool isFormData = false;  // Content-Disposition is form-data
    std::string name;         // the form field's name
    std::string fileName;     // as the client sent it; empty for a plain field
    std::string contentType;
};

class MultipartHandler {
public:
    virtual ~MultipartHandler() = default;
    virtual void OnPartBegin(const PartHeader& header) = 0;
    virtual void OnPartData(std::string_view data) = 0;
    virtual void OnPartEnd() = 0;
};

class MultipartParser {
public:
    MultipartParser(std::string_view boundary, MultipartHandler& handler);

    // Pushes the next bytes of the body. Returns false once the body is malformed; bytes
    // after the closing boundary are ignored.
    bool Feed(std::string_view data);
    // Whether the closing boundary has been seen and nothing was malformed.
    bool Complete() const { return state_ == State::done; }
    bool Failed() const { return state_ == State::failed; }
    const std::string& Error() const { return error_; }

private:
    enum class State { preamble, headers, body, done, failed };
    size_t process(std::string_view data);
    bool fail(std::string message);
    bool beginPart(std::string_view block);

    std::string delimiter_;  // "\r\n--" + boundary
    MultipartHandler& handler_;
    State state_ = State::preamble;
    std::string carry_;  // unconsumed bytes kept between calls (bounded)
    size_t parts_ = 0;
    std::string error_;
};

// The boundary of a multipart/form-data Content-Type, or nothing when the type is another
// one or the boundary is missing or too long.
std::optional<std::string> MultipartBoundary(std::string_view contentType);

// The stored name for an uploaded file name: its last element, whichever of "/" or "\"
// separates it.
std::string UploadFileName(std::string_view sent);

}  // namespace tolvane::web
