#pragma once
// A small SFTP client for tests: builds request packets and decodes replies, and drives a
// RequestServer through its push interface.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sftp/protocol.h"
#include "sftp/request_server.h"

namespace sftptest {

using tolvane::sftp::PacketType;

class PacketBuilder {
public:
    PacketBuilder(PacketType type, uint32_t id) {
        body_.push_back(static_cast<char>(type));
        u32(id);
    }
    PacketBuilder& u32(uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) body_.push_back(static_cast<char>(v >> shift));
        return *this;
    }
    PacketBuilder& u64(uint64_t v) {
        u32(static_cast<uint32_t>(v >> 32));
        return u32(static_cast<uint32_t>(v));
    }
    PacketBuilder& str(std::string_view s) {
        u32(static_cast<uint32_t>(s.size()));
        body_.append(s);
        return *this;
    }
    PacketBuilder& noAttrs() { return u32(0); }
    std::string packet() const {
        std::string out;
        uint32_t n = static_cast<uint32_t>(body_.size());
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift));
        return out + body_;
    }

private:
    std::string body_;
};

struct NameEntry {
    std::string name;
    std::string longName;
    tolvane::sftp::Attributes attrs;
};

struct Reply {
    PacketType type{};
    uint32_t id = 0;
    uint32_t code = 0;     // STATUS
    std::string message;   // STATUS
    std::string handle;    // HANDLE
    std::string data;      // DATA
    std::vector<NameEntry> names;  // NAME
    tolvane::sftp::Attributes attrs;  // ATTRS
    uint32_t version = 0;  // VERSION
    size_t extraBytes = 0; // bytes after the fields (VERSION extensions)
    std::vector<std::pair<std::string, std::string>> extensions;  // VERSION: name and version
    std::vector<uint64_t> figures;  // EXTENDED_REPLY: its payload read as 64-bit numbers
};

class Cursor {
public:
    explicit Cursor(std::string_view s) : s_(s) {}
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s_[i]);
        s_.remove_prefix(4);
        return v;
    }
    uint64_t u64() {
        uint64_t hi = u32();
        return (hi << 32) | u32();
    }
    uint8_t u8() {
        uint8_t v = static_cast<uint8_t>(s_[0]);
        s_.remove_prefix(1);
        return v;
    }
    std::string str() {
        uint32_t n = u32();
        std::string v(s_.substr(0, n));
        s_.remove_prefix(n);
        return v;
    }
    tolvane::sftp::Attributes attrs() {
        tolvane::sftp::Attributes a;
        a.flags = u32();
        if (a.flags & 0x1) a.size = u64();
        if (a.flags & 0x2) {
            a.uid = u32();
            a.gid = u32();
        }
        if (a.flags & 0x4) a.permissions = u32();
        if (a.flags & 0x8) {
            a.atime = u32();
            a.mtime = u32();
        }
        return a;
    }
    size_t left() const { return s_.size(); }

private:
    std::string_view s_;
};

// Splits a reply stream into decoded replies.
inline std::vector<Reply> DecodeReplies(std::string_view stream) {
    std::vector<Reply> replies;
    while (stream.size() >= 4) {
        Cursor head(stream);
        uint32_t len = head.u32();
        std::string_view body = stream.substr(4, len);
        stream.remove_prefix(4 + len);
        Cursor c(body);
        Reply r;
        r.type = static_cast<PacketType>(c.u8());
        if (r.type == PacketType::Version) {
            r.version = c.u32();
            r.extraBytes = c.left();
            while (c.left() >= 8) {
                std::string name = c.str();
                r.extensions.emplace_back(std::move(name), c.str());
            }
            replies.push_back(r);
            continue;
        }
        r.id = c.u32();
        switch (r.type) {
            case PacketType::Status:
                r.code = c.u32();
                r.message = c.str();
                c.str();
                break;
            case PacketType::Handle: r.handle = c.str(); break;
            case PacketType::Data: r.data = c.str(); break;
            case PacketType::Attrs: r.attrs = c.attrs(); break;
            case PacketType::ExtendedReply:
                while (c.left() >= 8) r.figures.push_back(c.u64());
                break;
            case PacketType::Name: {
                uint32_t n = c.u32();
                for (uint32_t i = 0; i < n; ++i) {
                    NameEntry e;
                    e.name = c.str();
                    e.longName = c.str();
                    e.attrs = c.attrs();
                    r.names.push_back(std::move(e));
                }
                break;
            }
            default: break;
        }
        replies.push_back(std::move(r));
    }
    return replies;
}

// Feeds bytes to a request server and collects what it answers.
class Driver {
public:
    explicit Driver(tolvane::sftp::RequestServer& server) : server_(server) {}

    // Sends the bytes; returns the replies and whether the server could go on.
    std::vector<Reply> send(std::string_view bytes, bool* ok = nullptr) {
        auto room = server_.ReadBuffer(bytes.size());
        std::copy(bytes.begin(), bytes.end(), room.begin());
        server_.Commit(bytes.size());
        std::string out;
        auto processed = server_.Process(out);
        if (ok) *ok = processed.has_value();
        lastError_ = processed ? std::string() : processed.error().message;
        return DecodeReplies(out);
    }
    Reply one(const PacketBuilder& p) {
        auto replies = send(p.packet());
        return replies.empty() ? Reply{} : replies.front();
    }
    void init() { send(PacketBuilder(PacketType::Init, 3).packet()); }
    const std::string& lastError() const { return lastError_; }

private:
    tolvane::sftp::RequestServer& server_;
    std::string lastError_;
};

}  // namespace sftptest
