#include "web/exchange.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <tuple>

#include <fmt/format.h>

#include <boost/beast/http/buffer_body.hpp>

#include "core/text.h"
#include "net/send_file.h"

namespace tolvane::web {
namespace {

// Files up to this size are read into the answer instead of copied by the kernel afterwards.
constexpr int64_t kInlineFileBytes = 64 * 1024;

// Most bytes taken by one read of a head (and of what the client sent behind it).
constexpr size_t kHeadReadBytes = 64 * 1024;

// Room for an answer's status line and usual fields.
constexpr size_t kHeadReserve = 384;

// An answer to these never has a body, nor a length.
bool bodylessStatus(http::status status) {
    unsigned code = static_cast<unsigned>(status);
    return code / 100 == 1 || status == http::status::no_content || status == http::status::not_modified;
}

}  // namespace

// The head of an answer, written field by field straight into the string that carries it
// out (the connection's, reused from one answer to the next): the bytes the library's own
// writer gives for the same fields, without building its table of fields first.
class HeadText {
public:
    // `extra`: room for bytes that follow the head in the same string.
    HeadText(std::string& out, unsigned version, http::status status, size_t extra = 0) : text_(out) {
        text_.clear();
        text_.reserve(kHeadReserve + extra);
        text_ += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
        Number(static_cast<unsigned>(status));
        text_ += ' ';
        text_ += std::string_view(http::obsolete_reason(status));
        text_ += "\r\n";
    }
    void Field(std::string_view name, std::string_view value) {
        text_ += name;
        text_ += ": ";
        text_ += value;
        text_ += "\r\n";
    }
    void Field(http::field name, std::string_view value) { Field(std::string_view(http::to_string(name)), value); }
    void Field(http::field name, uint64_t value) {
        text_ += std::string_view(http::to_string(name));
        text_ += ": ";
        Number(value);
        text_ += "\r\n";
    }
    // Lines already in the "Name: value\r\n" form.
    void Lines(std::string_view lines) { text_ += lines; }
    std::string& Finish() && {
        text_ += "\r\n";
        return text_;
    }

private:
    void Number(uint64_t value) {
        std::array<char, 24> digits;
        auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
        text_.append(digits.data(), static_cast<size_t>(end - digits.data()));
    }

    std::string& text_;
};

Exchange::Exchange(net::Stream& socket, beast::flat_buffer& buffer, std::unique_ptr<HeaderParser> parser,
                   RequestTarget target, std::string clientAddress, ConnectionScratch& scratch)
    : socket_(socket),
      buffer_(buffer),
      headerParser_(std::move(parser)),
      fields_(&headerParser_->get()),
      target_(std::move(target)),
      client_(std::move(clientAddress)),
      scratch_(scratch) {
    scratch_.fields.clear();
    const auto& req = headerParser_->get();
    method_ = std::string(req.method_string());
    verb_ = req.method();
    version_ = req.version();
    keepAlive_ = req.keep_alive();
    bodyPending_ = !headerParser_->is_done();
    if (auto cl = headerParser_->content_length()) contentLength_ = *cl;
    expectContinue_ = bodyPending_ && core::EqualsIgnoreCase(req[http::field::expect], "100-continue");
}

std::string_view Exchange::Header(http::field name) const {
    auto it = fields().find(name);
    return it == fields().end() ? std::string_view() : std::string_view(it->value());
}

std::optional<std::string> Exchange::Cookie(std::string_view name) const {
    auto [it, end] = fields().equal_range(http::field::cookie);
    for (; it != end; ++it)
        if (auto value = FindCookie(it->value(), name)) return value;
    return std::nullopt;
}

namespace {

// The parser's grammar and limits without the fields it would keep: checks a head that is not
// whole, or is too large, at no cost in memory.
class HeadChecker final : public http::basic_parser<true> {
    void on_request_impl(http::verb, beast::string_view, beast::string_view, int, beast::error_code&) override {}
    void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
    void on_field_impl(http::field, beast::string_view, beast::string_view, beast::error_code&) override {}
    void on_header_impl(beast::error_code&) override {}
    void on_body_init_impl(const boost::optional<uint64_t>&, beast::error_code&) override {}
    size_t on_body_impl(beast::string_view, beast::error_code&) override { return 0; }
    void on_chunk_header_impl(uint64_t, beast::string_view, beast::error_code&) override {}
    size_t on_chunk_body_impl(uint64_t, beast::string_view, beast::error_code&) override { return 0; }
    void on_finish_impl(beast::error_code&) override {}
};

}  // namespace

asio::awaitable<RequestHead> ReadRequestHead(net::Stream& stream, beast::flat_buffer& buffer, uint32_t limit) {
    // SECURITY: only a whole head within its limit is parsed into fields (see HeadGate): the
    // limit counts all its lines, and a client that never ends its head holds at most its bytes.
    HeadGate gate(limit);
    for (;;) {
        const std::string_view buffered(static_cast<const char*>(buffer.data().data()), buffer.size());
        const HeadStep step = buffered.empty() ? HeadStep::wait : gate.Next(buffered);
        if (step == HeadStep::parse) {
            auto parser = std::make_unique<Exchange::HeaderParser>();
            parser->header_limit(limit);
            parser->body_limit(std::numeric_limits<uint64_t>::max());  // each route sets its own
            beast::error_code ec;
            size_t used = parser->put(buffer.data(), ec);
            if (ec) co_return RequestHead{ec, nullptr};
            buffer.consume(used);
            co_return RequestHead{{}, std::move(parser)};
        }
        if (step == HeadStep::check) {
            HeadChecker checker;
            checker.header_limit(limit);
            beast::error_code ec;
            // Only the bytes within the limit are checked: past them, the limit is the answer.
            checker.put(asio::buffer(buffered.data(), std::min<size_t>(buffered.size(), limit)), ec);
            if (ec != http::error::need_more) co_return RequestHead{ec ? ec : http::error::header_limit, nullptr};
            if (buffered.size() >= limit) co_return RequestHead{http::error::header_limit, nullptr};
        }
        // Never more than the limit in the buffer while the head is not whole: its capacity
        // stays near the limit however the head arrives.
        const size_t room = std::min<size_t>(beast::read_size(buffer, kHeadReadBytes), limit - buffered.size());
        auto [ec, n] = co_await stream.async_read_some(buffer.prepare(room), asio::as_tuple(asio::use_awaitable));
        buffer.commit(n);
        if (ec == asio::error::eof) {
            co_return RequestHead{buffer.size() == 0 ? http::error::end_of_stream : http::error::partial_message, nullptr};
        }
        if (ec) co_return RequestHead{ec, nullptr};
    }
}

asio::awaitable<bool> Exchange::sendContinue() {
    if (!expectContinue_ || continueSent_) co_return true;
    continueSent_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) closeAfter_ = true;
    co_return !ec;
}

asio::awaitable<std::pair<BodyError, std::string>> Exchange::ReadBody(size_t limit) {
    if (!bodyPending_) co_return std::pair{BodyError::none, std::string()};
    if (contentLength_ && *contentLength_ > limit) {
        closeAfter_ = true;
        co_return std::pair{BodyError::too_large, std::string()};
    }
    if (!co_await sendContinue()) co_return std::pair{BodyError::io, std::string()};
    auto parser = std::make_unique<http::request_parser<http::string_body>>(std::move(*headerParser_));
    fields_ = &parser->get();
    stringParser_ = std::move(parser);
    stringParser_->body_limit(limit);
    auto [ec, n] = co_await http::async_read(socket_, buffer_, *stringParser_, asio::as_tuple(asio::use_awaitable));
    if (ec) {
        closeAfter_ = true;
        co_return std::pair{ec == http::error::body_limit ? BodyError::too_large : BodyError::io, std::string()};
    }
    bodyPending_ = false;
    co_return std::pair{BodyError::none, std::move(stringParser_->get().body())};
}

asio::awaitable<BodyError> Exchange::StreamBody(uint64_t limit, const std::function<bool(std::string_view)>& sink) {
    if (!bodyPending_) co_return BodyError::none;
    if (contentLength_ && *contentLength_ > limit) {
        closeAfter_ = true;
        co_return BodyError::too_large;
    }
    if (!co_await sendContinue()) co_return BodyError::io;
    std::unique_ptr<char[]> chunk(new char[kBodyChunk]);
    if (contentLength_ && !headerParser_->chunked()) {
        // A body of announced length goes straight from the socket into the chunk buffer, in
        // reads as large as the buffer, after what the head's reads already took in.
        uint64_t remaining = *contentLength_;
        while (remaining > 0 && buffer_.size() > 0) {
            size_t take = static_cast<size_t>(std::min<uint64_t>({remaining, buffer_.size(), kBodyChunk}));
            std::memcpy(chunk.get(), buffer_.data().data(), take);
            buffer_.consume(take);
            remaining -= take;
            if (!sink(std::string_view(chunk.get(), take))) {
                closeAfter_ = true;
                co_return BodyError::stopped;
            }
        }
        while (remaining > 0) {
            size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, kBodyChunk));
            auto [ec, n] = co_await socket_.async_read_some(asio::buffer(chunk.get(), want),
                                                             asio::as_tuple(asio::use_awaitable));
            if (ec) {
                closeAfter_ = true;
                co_return BodyError::io;
            }
            remaining -= n;
            if (!sink(std::string_view(chunk.get(), n))) {
                closeAfter_ = true;
                co_return BodyError::stopped;
            }
        }
        bodyPending_ = false;
        co_return BodyError::none;
    }
    buffer_.reserve(kBodyChunk);
    // The body parser takes over the head, which stays readable through it.
    bufferParser_ = std::make_unique<http::request_parser<http::buffer_body>>(std::move(*headerParser_));
    fields_ = &bufferParser_->get();
    auto& body = *bufferParser_;
    body.body_limit(limit);
    while (!body.is_done()) {
        body.get().body().data = chunk.get();
        body.get().body().size = kBodyChunk;
        auto [ec, n] = co_await http::async_read_some(socket_, buffer_, body, asio::as_tuple(asio::use_awaitable));
        if (ec == http::error::need_buffer) ec = {};
        if (ec) {
            closeAfter_ = true;
            co_return ec == http::error::body_limit ? BodyError::too_large : BodyError::io;
        }
        size_t got = kBodyChunk - body.get().body().size;
        if (got > 0 && !sink(std::string_view(chunk.get(), got))) {
            closeAfter_ = true;
            co_return BodyError::stopped;
        }
    }
    bodyPending_ = false;
    co_return BodyError::none;
}

bool Exchange::Reusable() const {
    if (!keepAlive_ || closeAfter_) return false;
    if (!bodyPending_) return true;
    // An unread body is dropped when it is small and the client has been told to send it
    // (or was never asked to wait).
    if (expectContinue_ && !continueSent_) return false;
    return contentLength_ && *contentLength_ <= kMaxDiscardBody;
}

void Exchange::AddHeader(std::string_view name, std::string_view value) {
    std::string& lines = scratch_.fields;
    lines += name;
    lines += ": ";
    lines += value;
    lines += "\r\n";
}

void Exchange::commonFields(HeadText& head) const {
    head.Lines(scratch_.fields);
    // SECURITY: no answer is ever read as another type than it names.
    head.Field("X-Content-Type-Options", "nosniff");
    // HTTP/1.1 stays open unless told otherwise, HTTP/1.0 closes unless told otherwise.
    const bool reuse = Reusable();
    if (version_ != 10 && !reuse) head.Field(http::field::connection, "close");
    if (version_ == 10 && reuse) head.Field(http::field::connection, "keep-alive");
}

asio::awaitable<void> Exchange::Send(http::status status, std::string_view contentType, std::string body) {
    responded_ = true;
    status_ = static_cast<unsigned>(status);
    if (bodylessStatus(status)) body.clear();
    HeadText head(scratch_.head, version_, status);
    if (!contentType.empty()) head.Field(http::field::content_type, contentType);
    commonFields(head);
    if (!bodylessStatus(status)) head.Field(http::field::content_length, static_cast<uint64_t>(body.size()));
    const std::string& headText = std::move(head).Finish();
    std::array<asio::const_buffer, 2> parts{asio::buffer(headText), asio::buffer(body)};
    auto [ec, n] = co_await asio::async_write(socket_, parts, asio::as_tuple(asio::use_awaitable));
    if (ec) closeAfter_ = true;
}

asio::awaitable<void> Exchange::SendJSON(http::status status, const nlohmann::json& value) {
    // Names on disk need not be UTF-8: invalid bytes become U+FFFD instead of failing.
    std::string body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    co_await Send(status, "application/json; charset=utf-8", std::move(body));
}

asio::awaitable<void> Exchange::SendError(http::status status, std::string_view text) {
    nlohmann::json answer = nlohmann::json::object();
    answer["error"] = std::string(text);
    co_await SendJSON(status, answer);
}

asio::awaitable<void> Exchange::Redirect(http::status status, std::string location) {
    std::string body;
    if (verb_ == http::verb::get) {
        body = "<a href=\"" + location + "\">" + std::string(http::obsolete_reason(status)) + "</a>.\n\n";
    }
    AddHeader(http::field::location, std::move(location));
    co_await Send(status, body.empty() ? "" : "text/html; charset=utf-8", std::move(body));
}

asio::awaitable<void> Exchange::SendFileBody(http::status status,
                                             std::span<const std::pair<http::field, std::string_view>> headers,
                                             fs::File& file, int64_t offset, int64_t length) {
    responded_ = true;
    status_ = static_cast<unsigned>(status);
    const bool inlineBody = length <= kInlineFileBytes;
    HeadText head(scratch_.head, version_, status, inlineBody ? static_cast<size_t>(length) : 0);
    for (auto& [name, value] : headers) head.Field(name, value);
    head.Field(http::field::content_length, static_cast<uint64_t>(length));
    commonFields(head);
    std::string& headText = std::move(head).Finish();
    if (inlineBody) {
        // A small file is read into the answer, so head and body leave in one write.
        const size_t headSize = headText.size();
        int64_t got = 0;
        headText.resize_and_overwrite(headSize + static_cast<size_t>(length), [&](char* data, size_t) {
            while (got < length) {
                auto n = file.ReadAt(std::span<char>(data + headSize + got, static_cast<size_t>(length - got)), offset + got);
                if (!n || *n == 0) break;
                got += static_cast<int64_t>(*n);
            }
            return headSize + static_cast<size_t>(got);
        });
        auto [writeError, written] =
            co_await asio::async_write(socket_, asio::buffer(headText), asio::as_tuple(asio::use_awaitable));
        // A failed or short read leaves the answer unfinished: the connection cannot go on.
        if (writeError || got < length) closeAfter_ = true;
        co_return;
    }
    if (socket_.Secure()) {
        if (!co_await sendFileOverTls(headText, file, offset, length)) closeAfter_ = true;
        co_return;
    }
    // The head goes out with "more to come", so it shares its segment with the file's start.
    size_t sentHead = 0;
    while (sentHead < headText.size()) {
        auto [sendError, count] = co_await socket_.Socket().async_send(
            asio::buffer(headText.data() + sentHead, headText.size() - sentHead), MSG_MORE,
            asio::as_tuple(asio::use_awaitable));
        if (sendError) {
            closeAfter_ = true;
            co_return;
        }
        sentHead += count;
    }
    auto sent = co_await net::SendFile(socket_.Socket(), file.fd(), offset, length);
    // A failed or short copy leaves the answer unfinished: the connection cannot go on.
    if (!sent || *sent < length) closeAfter_ = true;
}

// TLS must see every byte, so the file passes through one large buffer; the head goes out
// in the same write as the file's first piece.
asio::awaitable<bool> Exchange::sendFileOverTls(std::string_view head, fs::File& file, int64_t offset, int64_t length) {
    auto chunk = std::make_unique_for_overwrite<char[]>(kFileChunk);
    std::string_view pendingHead = head;
    int64_t remaining = length;
    while (remaining > 0 || !pendingHead.empty()) {
        size_t got = 0;
        if (remaining > 0) {
            size_t want = static_cast<size_t>(std::min<int64_t>(remaining, static_cast<int64_t>(kFileChunk)));
            auto n = file.ReadAt(std::span<char>(chunk.get(), want), offset);
            if (!n || *n == 0) co_return false;  // failed, or the file shrank under the answer
            got = *n;
            offset += static_cast<int64_t>(got);
            remaining -= static_cast<int64_t>(got);
        }
        std::array<asio::const_buffer, 2> parts{asio::buffer(pendingHead.data(), pendingHead.size()),
                                                asio::buffer(chunk.get(), got)};
        auto [ec, n] = co_await asio::async_write(socket_, parts, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return false;
        pendingHead = {};
    }
    co_return true;
}

asio::awaitable<bool> Exchange::BeginStream(std::vector<std::pair<http::field, std::string>> headers) {
    responded_ = true;
    status_ = 200;
    HeadText head(scratch_.head, version_, http::status::ok);
    for (auto& [name, value] : headers) head.Field(name, value);
    // An HTTP/1.0 client learns the end from the close.
    if (version_ == 10) closeAfter_ = true;
    commonFields(head);
    chunked_ = version_ != 10;
    if (chunked_) head.Field(http::field::transfer_encoding, "chunked");
    const std::string& headText = std::move(head).Finish();
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(headText), asio::as_tuple(asio::use_awaitable));
    if (ec) closeAfter_ = true;
    co_return !ec;
}

asio::awaitable<bool> Exchange::StreamData(std::string_view data) {
    if (data.empty()) co_return true;
    boost::system::error_code ec;
    if (chunked_) {
        std::string size = fmt::format("{:x}\r\n", data.size());
        std::array<asio::const_buffer, 3> parts{asio::buffer(size), asio::buffer(data.data(), data.size()),
                                                asio::buffer("\r\n", 2)};
        std::tie(ec, std::ignore) = co_await asio::async_write(socket_, parts, asio::as_tuple(asio::use_awaitable));
    } else {
        std::tie(ec, std::ignore) = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()),
                                                               asio::as_tuple(asio::use_awaitable));
    }
    if (ec) closeAfter_ = true;
    co_return !ec;
}

asio::awaitable<bool> Exchange::EndStream() {
    if (!chunked_) co_return true;
    static constexpr std::string_view kLastChunk = "0\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(kLastChunk.data(), kLastChunk.size()),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) closeAfter_ = true;
    co_return !ec;
}

}  // namespace tolvane::web
