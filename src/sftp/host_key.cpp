#include "sftp/host_key.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "core/platform.h"

namespace tolvane::sftp {

namespace {

using core::Fail;

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

std::string openSslError() {
    unsigned long code = ERR_get_error();
    if (code == 0) return "unknown error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return text;
}

}  // namespace

core::Result<std::string> GenerateHostKeyPem() {
    std::unique_ptr<EVP_PKEY, PkeyDeleter> key(EVP_RSA_gen(kHostKeyBits));  // public exponent 65537
    if (!key) return Fail(openSslError());
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
    if (!bio) return Fail(openSslError());
    // The traditional form of an RSA key is PKCS#1: "-----BEGIN RSA PRIVATE KEY-----".
    if (PEM_write_bio_PrivateKey_traditional(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return Fail(openSslError());
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    if (size <= 0 || data == nullptr) return Fail("empty PEM output");
    return std::string(data, static_cast<size_t>(size));
}

core::Result<void> ensureHostKey(const std::string& path, core::Logger& logger) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) return {};  // other failures show when reading

    // A directory that cannot be made shows as the key file's own failure just below.
    if (auto dir = core::DirectoryOf(path); !dir.empty()) (void)core::MakeDirectories(dir, kHostKeyDirMode);
    logger.Info("Generating new SSH host key: {}", path);

    auto pem = GenerateHostKeyPem();
    if (!pem) return Fail(core::Wrap("failed to generate RSA key", pem.error()));

    // SECURITY: the private key is readable by the owner only from the moment it exists.
    if (auto written = core::WritePrivateFile(path, *pem, kHostKeyFileMode); !written)
        return Fail(core::Wrap("failed to write key file", written.error()));
    logger.Info("SSH host key generated: {}", path);
    return {};
}

core::Result<std::string> ReadHostKeyFile(const std::string& path) {
    return core::ReadSmallFile(path, kMaxHostKeyFileSize, "a host key");
}

}  // namespace tolvane::sftp
