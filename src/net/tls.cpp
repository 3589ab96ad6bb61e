/*
 * Turns a certificate and key in PEM files into a TLS server context, making a self-signed pair
 * first when no files are configured. LoadServerTls drives the steps in order: choose the paths,
 * generate what is missing, read the certificate back for its fingerprint, build the context from
 * the same paths, then log the fingerprint. Each step returns a Result, and the first failure ends
 * the load. OpenSSL objects sit in unique_ptr types that call the matching free function, and
 * openSslError turns the thread's error queue into text while emptying it.
 */
#include "net/tls.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <climits>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/platform.h"

namespace tolvane::net {
namespace {

using core::Fail;

// The free function is part of the type, so no function pointer has to be stored or passed when
// one of these pointers is made.
template <auto FreeFn>
struct Deleter {
    template <class T>
    void operator()(T* p) const { FreeFn(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

// The reason of the newest queued OpenSSL error (the queue is emptied).
std::string openSslError() {
    unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0) return "unknown error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

core::Error sslFailure(std::string_view what) { return core::Error{core::ErrorKind::other, fmt::format("{}: {}", what, openSslError())}; }

// A DNS name that can stand in a subjectAltName list as it is.
bool plainHostName(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    // The name is joined into a comma-separated list of kind:value entries that OpenSSL parses, so
    // a ',' or ':' inside it would change the list. A name such as my_host is turned down too.
    for (char ch : name) {
        bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                  ch == '.';
        if (!ok) return false;
    }
    return name.front() != '.' && name.front() != '-';
}

bool plainAddress(std::string_view text) {
    boost::system::error_code ec;
    (void)boost::asio::ip::make_address(std::string(text), ec);  // only the check matters
    return !ec;
}

// Runs `write` on a memory BIO and returns the text it produced; `write` follows OpenSSL's
// convention of returning 1 for success.
core::Result<std::string> pemOf(auto write) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get()) != 1) return Fail(sslFailure("failed to encode PEM"));
    // The BIO keeps ownership of the memory this will point to, so the bytes are copied into the
    // string before the BIO is freed on return.
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    if (size <= 0 || data == nullptr) return Fail("failed to encode PEM: empty output");
    return std::string(data, static_cast<size_t>(size));
}

// Builds one extension from OpenSSL's configuration text, such as "critical,CA:FALSE". The
// certificate stands as both issuer and subject because it signs itself. X509_add_ext stores a
// copy, so `ext` is still freed here.
bool addExtension(X509* cert, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// Only ENOENT counts as absent. After another stat error, such as a directory that may not be
// searched, the file is taken to be there, so that error alone does not set off generating a new
// pair.
bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

core::Result<std::string> readPemFile(const std::string& path) {
    constexpr size_t kMaxPemFile = 1024 * 1024;
    return core::ReadSmallFile(path, kMaxPemFile, "a certificate");
}

}  // namespace

core::Result<TlsFiles> ChooseTlsFiles(const std::string& certFile, const std::string& keyFile,
                                      const std::string& keyDir) {
    // The two sides differ when exactly one path is set; going on would silently ignore the path
    // that was given.
    if (certFile.empty() != keyFile.empty()) return Fail("tls cert_file and key_file must be set together");
    // The last field is true only for generated paths, which makes EnsureGeneratedCertificate
    // leave configured files alone even when they are missing.
    if (!certFile.empty()) return TlsFiles{certFile, keyFile, false};
    std::string dir = keyDir.empty() ? "." : keyDir;
    return TlsFiles{dir + "/" + kGeneratedCertName, dir + "/" + kGeneratedKeyName, true};
}

std::vector<std::string> LocalHostNames() {
    std::vector<std::string> names;
    std::array<char, HOST_NAME_MAX + 1> host{};
    // The call is told of one byte less than the zeroed array holds, so the name ends in a zero
    // even if gethostname cuts it short without adding one.
    if (::gethostname(host.data(), host.size() - 1) == 0 && host[0] != '\0') {
        std::string name(host.data());
        // The machine's own name goes first because the first usable name becomes the
        // certificate's common name; skipping "localhost" here keeps it from being listed twice.
        if (name != "localhost") names.push_back(name);
    }
    names.emplace_back("localhost");
    return names;
}

core::Result<CertificatePem> MakeSelfSignedCertificate(const std::vector<std::string>& dnsNames,
                                                       const std::vector<std::string>& ipAddresses) {
    PkeyPtr key(EVP_EC_gen("P-256"));
    if (!key) return Fail(sslFailure("failed to generate key"));
    X509Ptr cert(X509_new());
    if (!cert) return Fail(sslFailure("failed to make certificate"));

    // A random 127-bit serial, as certificate authorities use, so two made certificates of one
    // host never share a serial.
    std::array<unsigned char, 16> serialBytes{};
    if (RAND_bytes(serialBytes.data(), static_cast<int>(serialBytes.size())) != 1)
        return Fail(sslFailure("failed to make serial"));
    // The bytes are read as a big-endian number, so clearing the top bit of the first (0xff
    // becomes 0x7f) keeps the serial below 2^127, and its signed DER form needs no extra leading
    // zero byte.
    serialBytes[0] &= 0x7f;
    BnPtr serial(BN_bin2bn(serialBytes.data(), static_cast<int>(serialBytes.size()), nullptr));
    if (!serial || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())))
        return Fail(sslFailure("failed to set serial"));

    std::vector<std::string> names;
    for (const auto& n : dnsNames)
        if (plainHostName(n)) names.push_back(n);
    std::string commonName = names.empty() ? "localhost" : names.front();
    std::string altNames;
    auto addAltName = [&altNames](std::string_view kind, std::string_view value) {
        if (!altNames.empty()) altNames += ',';
        altNames.append(kind).append(value);
    };
    for (const auto& n : names) addAltName("DNS:", n);
    for (const auto& ip : ipAddresses)
        if (plainAddress(ip)) addAltName("IP:", ip);

    X509_NAME* subject = X509_get_subject_name(cert.get());
    const auto* cn = reinterpret_cast<const unsigned char*>(commonName.c_str());
    const auto* org = reinterpret_cast<const unsigned char*>("Tolvane Server");
    // The chain stops at the first failure, and its order matters: the subject is filled before it
    // is copied as the issuer, and the public key is set before the subject key identifier, whose
    // "hash" is computed from that key.
    bool ok = X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
              X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&  // tolerate a slow clock
              X509_time_adj_ex(X509_getm_notAfter(cert.get()), kGeneratedCertDays, 0, nullptr) != nullptr &&
              X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8, org, -1, -1, 0) == 1 &&
              X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, cn, -1, -1, 0) == 1 &&
              X509_set_issuer_name(cert.get(), subject) == 1 && X509_set_pubkey(cert.get(), key.get()) == 1 &&
              addExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") &&
              addExtension(cert.get(), NID_key_usage, "critical,digitalSignature") &&
              addExtension(cert.get(), NID_ext_key_usage, "serverAuth") &&
              addExtension(cert.get(), NID_subject_key_identifier, "hash") &&
              (altNames.empty() || addExtension(cert.get(), NID_subject_alt_name, altNames));
    if (!ok) return Fail(sslFailure("failed to fill certificate"));
    // Signing comes last because the signature covers every field set above. X509_sign returns the
    // signature's size, so success is a positive number rather than 1.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return Fail(sslFailure("failed to sign certificate"));

    auto certPem = pemOf([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); });
    if (!certPem) return Fail(certPem.error());
    // No cipher or passphrase is given, so the key is encoded unencrypted and loads without a
    // prompt; the mode of its file is what restricts access.
    auto keyPem = pemOf([&](BIO* bio) {
        return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    if (!keyPem) return Fail(keyPem.error());
    return CertificatePem{std::move(*certPem), std::move(*keyPem)};
}

core::Result<void> EnsureGeneratedCertificate(const TlsFiles& files, core::Logger& logger) {
    // The pair is only useful whole: when either file is missing, both are made anew, since a new
    // key cannot match an old certificate.
    if (!files.generated || (exists(files.certFile) && exists(files.keyFile))) return {};
    // Generated files share one directory, so creating the certificate's covers the key as well.
    if (auto dir = core::DirectoryOf(files.certFile); !dir.empty()) {
        if (auto made = core::MakeDirectories(dir, kTlsDirMode); !made)
            return Fail(core::Wrap("failed to create certificate directory", made.error()));
    }
    logger.Info("Generating self-signed TLS certificate: {}", files.certFile);
    auto pair = MakeSelfSignedCertificate(LocalHostNames(), {"127.0.0.1", "::1"});
    if (!pair) return Fail(core::Wrap("failed to generate certificate", pair.error()));
    // The key first: a certificate on disk always has its key beside it.
    if (auto written = core::WritePrivateFile(files.keyFile, pair->key, kTlsKeyFileMode); !written)
        return Fail(core::Wrap("failed to write key", written.error()));
    if (auto written = core::WritePrivateFile(files.certFile, pair->cert, kTlsKeyFileMode); !written)
        return Fail(core::Wrap("failed to write certificate", written.error()));
    return {};
}

core::Result<std::string> CertificateFingerprint(const std::string& certPem) {
    // OpenSSL takes the length as an int, hence the cap. The BIO reads certPem's bytes in place,
    // so the string must stay unchanged while it is in use.
    BioPtr bio(BIO_new_mem_buf(certPem.data(), static_cast<int>(std::min<size_t>(certPem.size(), INT_MAX))));
    if (!bio) return Fail(sslFailure("failed to read certificate"));
    // Reads only the first certificate in the text, so for a chain file the fingerprint is that of
    // the server's own certificate, which has to come first there.
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) return Fail(sslFailure("failed to read certificate"));
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (X509_digest(cert.get(), EVP_sha256(), digest.data(), &length) != 1)
        return Fail(sslFailure("failed to hash certificate"));
    std::string text;
    // SHA-256 gives 32 bytes, so the text has 32 hex pairs and 31 colons, 95 characters; bytes
    // 0x0a and 0xff appear as "0A:FF".
    for (unsigned i = 0; i < length; ++i) text += fmt::format("{}{:02X}", i == 0 ? "" : ":", digest[i]);
    return text;
}

core::Result<std::shared_ptr<ssl::context>> NewServerTlsContext(const TlsFiles& files) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX* ctx = context->native_handle();
    boost::system::error_code ec;
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 || SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1)
        return Fail(sslFailure("failed to set TLS versions"));
    context->use_certificate_chain_file(files.certFile, ec);
    if (ec) return Fail(fmt::format("failed to load certificate {}: {}", files.certFile, ec.message()));
    context->use_private_key_file(files.keyFile, ssl::context::pem, ec);
    if (ec) return Fail(fmt::format("failed to load key {}: {}", files.keyFile, ec.message()));
    // Compares the key and certificate now held by the context, so both files have to be loaded
    // before this.
    if (SSL_CTX_check_private_key(ctx) != 1)
        return Fail(fmt::format("key {} does not match certificate {}", files.keyFile, files.certFile));
    // Sessions are cached (and tickets issued) under one name per context, so a later
    // connection of the same client can resume the session of an earlier one.
    static constexpr unsigned char kSessionContext[] = "tolvane";
    // The length leaves out the terminating zero, which makes the name 7 bytes. Stream::AcceptTls
    // can replace it for a single connection.
    if (SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1) != 1)
        return Fail(sslFailure("failed to set the TLS session context"));
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
    return context;
}

// A bare file name has no directory part and gives ".", the same fallback ChooseTlsFiles uses for
// an empty keyDir.
std::string KeyDirectoryOf(const std::string& hostKeyFile) {
    std::string dir = core::DirectoryOf(hostKeyFile);
    return dir.empty() ? "." : dir;
}

ServerTls LoadServerTls(const std::string& certFile, const std::string& keyFile, const std::string& keyDir,
                        core::Logger& logger) {
    auto files = ChooseTlsFiles(certFile, keyFile, keyDir);
    if (!files) return Fail(files.error());
    // This has to come before the read below: on a first start with generated paths, the files do
    // not exist until now.
    if (auto ensured = EnsureGeneratedCertificate(*files, logger); !ensured) return Fail(ensured.error());
    auto pem = readPemFile(files->certFile);
    if (!pem) return Fail(core::Wrap("failed to load certificate", pem.error()));
    // Computing the fingerprint parses the certificate, so a file without a readable one fails
    // here, before a context is built.
    auto fingerprint = CertificateFingerprint(*pem);
    if (!fingerprint) return Fail(core::Wrap(fmt::format("failed to load certificate {}", files->certFile), fingerprint.error()));
    auto context = NewServerTlsContext(*files);
    if (!context) return Fail(context.error());
    // Logged only after the context accepted both files, so the fingerprint shown belongs to a
    // certificate that loaded with its key; a client's user can compare it with what the client
    // displays.
    logger.Info("TLS certificate {} SHA-256 fingerprint: {}", files->certFile, *fingerprint);
    return context;
}

}  // namespace tolvane::net
