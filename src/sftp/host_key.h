#pragma once
// The server's SSH host key: created on first start as a PEM PKCS#1 RSA key, loaded as it is
// on every later start.

#include <string>

#include "core/error.h"
#include "core/logger.h"

namespace tolvane::sftp {

inline constexpr int kHostKeyBits = 2048;
inline constexpr unsigned kHostKeyFileMode = 0600;
inline constexpr unsigned kHostKeyDirMode = 0700;
// A host key file is a few KiB; anything far larger is not one.
inline constexpr size_t kMaxHostKeyFileSize = 1024 * 1024;

// Creates the key file when nothing exists at path; an existing file is left alone.
core::Result<void> ensureHostKey(const std::string& path, core::Logger& logger);

// A freshly generated 2048-bit RSA key (e 65537) as one PEM "RSA PRIVATE KEY" block.
core::Result<std::string> GenerateHostKeyPem();

// The whole file, or "open /path: reason" and the like.
core::Result<std::string> ReadHostKeyFile(const std::string& path);

}  // namespace tolvane::sftp
