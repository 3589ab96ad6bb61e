#pragma once
// TLS for the FTP and web servers: the one server context main builds at start, and the
// self-signed certificate made on first start when no certificate of one's own is configured.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ssl.hpp>

#include "core/error.h"
#include "core/logger.h"

namespace tolvane::net {

namespace ssl = boost::asio::ssl;

inline constexpr unsigned kTlsKeyFileMode = 0600;
inline constexpr unsigned kTlsDirMode = 0700;
// Names of the made certificate and its key, in the directory of the SSH host key.
inline constexpr const char* kGeneratedCertName = "tls_cert.pem";
inline constexpr const char* kGeneratedKeyName = "tls_key.pem";
// Validity of a made certificate.
inline constexpr long kGeneratedCertDays = 3650;

// Where the certificate and its key are read from.
struct TlsFiles {
    std::string certFile;
    std::string keyFile;
    bool generated = false;  // made by this program (self-signed), not the operator's own
};

// The files to use: the configured pair, or, when neither is set, the made pair in `keyDir`.
// One of the two set without the other is an error.
core::Result<TlsFiles> ChooseTlsFiles(const std::string& certFile, const std::string& keyFile,
                                      const std::string& keyDir);

// A self-signed certificate and its private key (PEM) for the given DNS names and IP
// addresses (text form); names that are not plain host names are left out.
struct CertificatePem {
    std::string cert;
    std::string key;
};
core::Result<CertificatePem> MakeSelfSignedCertificate(const std::vector<std::string>& dnsNames,
                                                       const std::vector<std::string>& ipAddresses);

// The names a made certificate carries: this host's name and "localhost".
std::vector<std::string> LocalHostNames();

// Makes the pair when files.generated and either file is missing; an existing pair is kept.
core::Result<void> EnsureGeneratedCertificate(const TlsFiles& files, core::Logger& logger);

// SHA-256 of the first certificate in the PEM text, as colon-separated upper-case hex pairs.
core::Result<std::string> CertificateFingerprint(const std::string& certPem);

// A server context: TLS 1.2 and 1.3 only, the library's default ciphers, the certificate chain
// and key of `files`, and a session cache so that data connections can resume the control
// connection's session.
core::Result<std::shared_ptr<ssl::context>> NewServerTlsContext(const TlsFiles& files);

// The directory a made certificate goes to: that of the SSH host key file.
std::string KeyDirectoryOf(const std::string& hostKeyFile);

// The context every server that speaks TLS shares, or why it could not be made.
using ServerTls = core::Result<std::shared_ptr<ssl::context>>;

// Everything the servers need, done once at start: chooses the files, makes the pair when
// needed, logs the certificate's fingerprint at INFO, and builds the context.
ServerTls LoadServerTls(const std::string& certFile, const std::string& keyFile, const std::string& keyDir,
                        core::Logger& logger);

}  // namespace tolvane::net
