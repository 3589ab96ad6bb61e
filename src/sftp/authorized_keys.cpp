#include "sftp/authorized_keys.h"

#include <fcntl.h>
#include <unistd.h>

#include <libssh/libssh.h>

#include <algorithm>
#include <array>
#include <memory>

#include <fmt/format.h>


namespace tolvane::sftp {

namespace {

// The key types accepted for logins (no DSA, no certificates, no hardware-backed keys).
constexpr std::array<std::string_view, 5> kAcceptedTypes = {
    "ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521", "ssh-rsa"};

struct KeyDeleter {
    void operator()(ssh_key k) const { ssh_key_free(k); }
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The next white-space separated word of line, taken off its front.
std::string_view nextWord(std::string_view& line) {
    size_t start = 0;
    while (start < line.size() && isSpace(line[start])) ++start;
    size_t end = start;
    while (end < line.size() && !isSpace(line[end])) ++end;
    std::string_view word = line.substr(start, end - start);
    line.remove_prefix(end);
    return word;
}

// The key of one line in its canonical form, or the reason it cannot be used.
core::Result<std::string> keyOfLine(std::string_view line) {
    std::string_view type = nextWord(line);
    if (std::ranges::find(kAcceptedTypes, type) == kAcceptedTypes.end()) {
        // SECURITY: a line with options (from=, command=, restrict...) would promise limits
        // this server does not enforce, so it grants nothing.
        if (type.find('=') != std::string_view::npos || type.find(',') != std::string_view::npos ||
            type == "restrict" || type == "no-pty")
            return core::Fail("key options are not supported");
        return core::Fail(fmt::format("key type not accepted: {}", type));
    }
    std::string base64(nextWord(line));
    if (base64.empty()) return core::Fail("no key after the type");
    ssh_key raw = nullptr;
    enum ssh_keytypes_e keyType = ssh_key_type_from_name(std::string(type).c_str());
    if (ssh_pki_import_pubkey_base64(base64.c_str(), keyType, &raw) != SSH_OK || raw == nullptr)
        return core::Fail("damaged key");
    std::unique_ptr<ssh_key_struct, KeyDeleter> key(raw);
    // The blob names its own type: it must be the one the line states.
    if (ssh_key_type(key.get()) != keyType) return core::Fail("key does not match its type");
    auto canonical = CanonicalKey(key.get());
    if (canonical.empty()) return core::Fail("damaged key");
    return canonical;
}

}  // namespace

std::string CanonicalKey(ssh_key key) {
    char* base64 = nullptr;
    if (key == nullptr || ssh_pki_export_pubkey_base64(key, &base64) != SSH_OK || base64 == nullptr) return {};
    std::string text(base64);
    ssh_string_free_char(base64);
    return text;
}

AuthorizedKeys AuthorizedKeys::Parse(std::string_view text) {
    AuthorizedKeys keys;
    size_t number = 0;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++number;
        while (!line.empty() && isSpace(line.front())) line.remove_prefix(1);
        while (!line.empty() && isSpace(line.back())) line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        auto key = keyOfLine(line);
        if (key) keys.keys_.push_back(std::move(*key));
        else keys.skipped_.push_back(fmt::format("line {}: {}", number, key.error().message));
    }
    return keys;
}

core::Result<AuthorizedKeys> AuthorizedKeys::Load(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return core::Fail(core::HostError("open", path, errno));
    std::string text;
    char buffer[16 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return core::Fail(core::HostError("read", path, err));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
        if (text.size() > kMaxAuthorizedKeysFileSize) {
            ::close(fd);
            return core::Fail(fmt::format("read {}: file too large", path));
        }
    }
    ::close(fd);  // read-only: nothing to lose if closing fails
    return Parse(text);
}

bool AuthorizedKeys::Contains(std::string_view key) const {
    return !key.empty() && std::ranges::any_of(keys_, [&](const std::string& own) { return own == key; });
}

}  // namespace tolvane::sftp
