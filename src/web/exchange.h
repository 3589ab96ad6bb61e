#pragma once
// One HTTP request and its answer on a connection: the parsed head, body readers that enforce
// their limits, and the answer writers. Handlers see only this.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "core/auth.h"
#include "core/error.h"
#include "fs/file_system.h"
#include "net/asio.h"
#include "net/stream.h"
#include "web/codec.h"

namespace tolvane::web {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace asio = net::asio;
using net::tcp;

// Request line plus header fields.
inline constexpr uint32_t kMaxHeaderBytes = 16 * 1024;
// Body of the small routes (login, delete, rename, mkdir).
inline constexpr size_t kMaxSmallBody = 64 * 1024;
// Largest unread request body that is read and dropped so the connection can serve on.
inline constexpr uint64_t kMaxDiscardBody = 256 * 1024;
// Size of the buffer an upload's body passes through.
inline constexpr size_t kBodyChunk = 256 * 1024;
// Size of the buffer a download passes through where it cannot go by sendfile (over TLS).
inline constexpr size_t kFileChunk = 512 * 1024;

enum class BodyError { none, too_large, stopped, io };

class HeadText;

// What a connection keeps from one exchange to the next, so that answering a request takes
// no allocations once these have grown.
struct ConnectionScratch {
    std::string head;    // the answer's head, and a small file's body behind it
    std::string fields;  // header fields the handlers added, as "Name: value\r\n" lines
    // The Set-Cookie value last given on this connection, and the session it renews.
    std::string cookieSession;
    std::string cookieText;

    // Lets go of a buffer that a large answer grew, so that an idle connection holds little.
    void Trim() {
        constexpr size_t kKeptBytes = 16 * 1024;
        if (head.capacity() > kKeptBytes) std::string().swap(head);
        if (fields.capacity() > kKeptBytes) std::string().swap(fields);
    }
};

class Exchange {
public:
    using HeaderParser = http::request_parser<http::empty_body>;

    Exchange(net::Stream& socket, beast::flat_buffer& buffer, std::unique_ptr<HeaderParser> parser,
             RequestTarget target, std::string clientAddress, ConnectionScratch& scratch);

    // -- request -----------------------------------------------------------------------
    const RequestTarget& Target() const { return target_; }
    std::string_view Method() const { return method_; }
    http::verb Verb() const { return verb_; }
    const std::string& ClientAddress() const { return client_; }
    std::string_view Header(http::field name) const;
    std::optional<std::string> Cookie(std::string_view name) const;
    std::optional<std::string> Query(std::string_view name) const { return QueryValue(target_.rawQuery, name); }
    std::optional<uint64_t> ContentLength() const { return contentLength_; }
    bool BodyPending() const { return bodyPending_; }

    // Reads the whole body, refusing one larger than limit.
    asio::awaitable<std::pair<BodyError, std::string>> ReadBody(size_t limit);
    // Passes the body to sink in pieces of at most kBodyChunk bytes, refusing a body larger
    // than limit (before reading, when its length is announced). A sink that returns false
    // stops the reading.
    asio::awaitable<BodyError> StreamBody(uint64_t limit, const std::function<bool(std::string_view)>& sink);

    // -- answer ------------------------------------------------------------------------
    // Fields go out in the order they were added, after the answer's own.
    void AddHeader(http::field name, std::string_view value) { AddHeader(http::to_string(name), value); }
    // For fields the library has no name of its own for.
    void AddHeader(std::string_view name, std::string_view value);
    asio::awaitable<void> Send(http::status status, std::string_view contentType, std::string body);
    asio::awaitable<void> SendJSON(http::status status, const nlohmann::json& value);
    asio::awaitable<void> SendError(http::status status, std::string_view text);
    asio::awaitable<void> Redirect(http::status status, std::string location);
    // Headers, then `length` bytes of the file from `offset` on, straight from the file to the
    // socket (200 for a whole file, 206 for a part with its Content-Range among the headers).
    asio::awaitable<void> SendFileBody(http::status status, std::span<const std::pair<http::field, std::string_view>> headers,
                                       fs::File& file, int64_t offset, int64_t length);

    // An answer whose length is not known at its start: chunked for HTTP/1.1, ended by the
    // close for HTTP/1.0. Each returns false once the connection failed; an answer never
    // ended leaves the client with a visibly cut download.
    asio::awaitable<bool> BeginStream(std::vector<std::pair<http::field, std::string>> headers);
    asio::awaitable<bool> StreamData(std::string_view data);
    asio::awaitable<bool> EndStream();

    bool Responded() const { return responded_; }
    unsigned Status() const { return status_; }
    // Whether the connection can carry another request after this one.
    bool Reusable() const;
    // Forbids reuse of the connection after this exchange.
    void CloseAfter() { closeAfter_ = true; }
    // Whether the connection ends after this answer (an answer left unfinished does).
    bool ClosesAfter() const { return closeAfter_; }
    bool ExpectsContinue() const { return expectContinue_; }
    bool ContinueSent() const { return continueSent_; }

    // Set by the route: the session's user, its account and view of the tree, the download
    // wildcard.
    std::string username;
    std::shared_ptr<const core::User> account;
    std::shared_ptr<const fs::FileSystem> files;
    std::string wildcard;
    ConnectionScratch& Scratch() { return scratch_; }

private:
    const http::fields& fields() const { return *fields_; }
    asio::awaitable<bool> sendContinue();
    asio::awaitable<bool> sendFileOverTls(std::string_view head, fs::File& file, int64_t offset, int64_t length);
    // The fields every answer carries after its own: added headers, nosniff, and whether the
    // connection stays open.
    void commonFields(HeadText& head) const;

    net::Stream& socket_;
    beast::flat_buffer& buffer_;
    std::unique_ptr<HeaderParser> headerParser_;
    std::unique_ptr<http::request_parser<http::string_body>> stringParser_;
    std::unique_ptr<http::request_parser<http::buffer_body>> bufferParser_;
    const http::fields* fields_;
    RequestTarget target_;
    std::string client_;
    std::string method_;
    http::verb verb_;
    unsigned version_;
    bool keepAlive_;
    bool bodyPending_;
    bool expectContinue_ = false;
    bool continueSent_ = false;
    std::optional<uint64_t> contentLength_;
    bool responded_ = false;
    bool closeAfter_ = false;
    bool chunked_ = false;
    unsigned status_ = 0;
    ConnectionScratch& scratch_;
};

// A request head read from the connection, or why there is none: end_of_stream when the
// client closed between requests, partial_message when it closed inside a head,
// header_limit when the head outgrew its limit, another parse error for a malformed head, or
// the socket's own error.
struct RequestHead {
    boost::system::error_code error;
    std::unique_ptr<Exchange::HeaderParser> parser;
};
// Reads the next head, starting with what the buffer holds already; what follows the head
// stays in the buffer. `limit` bounds the request line and all header lines together.
asio::awaitable<RequestHead> ReadRequestHead(net::Stream& stream, beast::flat_buffer& buffer, uint32_t limit);

}  // namespace tolvane::web
