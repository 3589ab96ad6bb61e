#pragma once
// A user's file of OpenSSH public keys for SSH logins: one key a line, "type base64 [comment]";
// blank lines and lines starting with "#" are ignored.

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

struct ssh_key_struct;
typedef struct ssh_key_struct* ssh_key;

namespace tolvane::sftp {

// An authorized-keys file is a few KiB; anything far larger is not one.
inline constexpr size_t kMaxAuthorizedKeysFileSize = 1024 * 1024;

// A public key as libssh writes it: the Base64 of its SSH wire form, whatever spacing or
// encoding quirks the file had. Empty when the key cannot be written.
std::string CanonicalKey(ssh_key key);

class AuthorizedKeys {
public:
    // Reads every key the text holds. Lines that cannot be used (key options, other key
    // types, damaged keys) are skipped, each with a reason in Skipped().
    static AuthorizedKeys Parse(std::string_view text);
    // The file read and parsed; a file that cannot be read is an error.
    static core::Result<AuthorizedKeys> Load(const std::string& path);

    // Whether the public key, in canonical form (CanonicalKey), is one of these.
    bool Contains(std::string_view key) const;

    // The keys in canonical form, in file order.
    const std::vector<std::string>& Keys() const { return keys_; }
    // "line N: reason" for every line skipped.
    const std::vector<std::string>& Skipped() const { return skipped_; }

private:
    std::vector<std::string> keys_;
    std::vector<std::string> skipped_;
};

}  // namespace tolvane::sftp
