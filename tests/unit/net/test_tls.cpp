#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "net/tls.h"
#include "test_support.h"

namespace tolvane::net {
namespace {

namespace fsys = std::filesystem;

using test::ReadFile;
using test::ScratchDir;
using test::WriteFile;

unsigned modeOf(const fsys::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The subjectAltName entries of a PEM certificate, as "DNS:name" and "IP:address".
std::vector<std::string> altNames(const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
    EXPECT_TRUE(cert);
    std::vector<std::string> out;
    if (!cert) return out;
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
        GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        if (name->type == GEN_DNS) {
            out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                                               static_cast<size_t>(ASN1_STRING_length(name->d.dNSName))));
        } else if (name->type == GEN_IPADD) {
            out.push_back("IP:" + std::to_string(ASN1_STRING_length(name->d.iPAddress)) + "bytes");
        }
    }
    GENERAL_NAMES_free(names);
    return out;
}

TEST(Tls, ChooseFilesNeedsBothOrNeither) {
    struct Case {
        const char* cert;
        const char* key;
        bool ok;
        const char* wantCert;
        bool generated;
    };
    const Case cases[] = {
        {"", "", true, "./keys/tls_cert.pem", true},
        {"/etc/own.pem", "/etc/own.key", true, "/etc/own.pem", false},
        {"/etc/own.pem", "", false, nullptr, false},
        {"", "/etc/own.key", false, nullptr, false},
    };
    for (const auto& c : cases) {
        auto files = ChooseTlsFiles(c.cert, c.key, "./keys");
        ASSERT_EQ(files.has_value(), c.ok) << c.cert << "|" << c.key;
        if (!c.ok) {
            EXPECT_EQ(files.error().message, "tls cert_file and key_file must be set together");
            continue;
        }
        EXPECT_EQ(files->certFile, c.wantCert);
        EXPECT_EQ(files->generated, c.generated);
    }
}

TEST(Tls, MadeCertificateNamesTheHostAndLoopbackOnly) {
    auto pair = MakeSelfSignedCertificate({"files.example", "bad,name", "-x", "DNS:evil", "localhost"},
                                          {"127.0.0.1", "::1", "not-an-ip", "1.2.3.4,DNS:evil"});
    ASSERT_TRUE(pair) << pair.error().message;
    // Names that could smuggle further entries into the list are left out.
    std::vector<std::string> want = {"DNS:files.example", "DNS:localhost", "IP:4bytes", "IP:16bytes"};
    EXPECT_EQ(altNames(pair->cert), want);
    EXPECT_NE(pair->key.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
}

TEST(Tls, FingerprintIsSha256InColonHex) {
    auto pair = MakeSelfSignedCertificate({"localhost"}, {});
    ASSERT_TRUE(pair);
    auto first = CertificateFingerprint(pair->cert);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->size(), 32u * 3 - 1);
    for (size_t i = 0; i < first->size(); ++i) {
        char ch = (*first)[i];
        if (i % 3 == 2) EXPECT_EQ(ch, ':');
        else EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F')) << *first;
    }
    auto other = MakeSelfSignedCertificate({"localhost"}, {});
    ASSERT_TRUE(other);
    EXPECT_NE(*CertificateFingerprint(other->cert), *first);
    EXPECT_FALSE(CertificateFingerprint("not a certificate"));
}

TEST(Tls, GeneratedPairIsPrivateAndKeptAcrossStarts) {
    ScratchDir tmp("tls-test");
    core::Logger logger(core::Level::FATAL, -1);
    auto dir = tmp / "keys";
    auto files = ChooseTlsFiles("", "", dir.string());
    ASSERT_TRUE(files);
    ASSERT_TRUE(EnsureGeneratedCertificate(*files, logger));
    EXPECT_EQ(modeOf(dir), 0700u);
    EXPECT_EQ(modeOf(files->certFile), 0600u);
    EXPECT_EQ(modeOf(files->keyFile), 0600u);
    std::string cert = ReadFile(files->certFile);
    ASSERT_TRUE(LoadServerTls("", "", dir.string(), logger));
    EXPECT_EQ(ReadFile(files->certFile), cert);  // a second start keeps the pair

    // A pair with one half lost is made anew as a whole.
    fsys::remove(files->keyFile);
    ASSERT_TRUE(LoadServerTls("", "", dir.string(), logger));
    EXPECT_NE(ReadFile(files->certFile), cert);
}

TEST(Tls, ContextRefusesUnusableFiles) {
    ScratchDir tmp("tls-test");
    auto a = MakeSelfSignedCertificate({"localhost"}, {});
    auto b = MakeSelfSignedCertificate({"localhost"}, {});
    ASSERT_TRUE(a && b);
    WriteFile(tmp / "a.pem", a->cert);
    WriteFile(tmp / "a.key", a->key);
    WriteFile(tmp / "b.key", b->key);
    WriteFile(tmp / "junk.pem", "junk");
    auto p = [&](const char* name) { return (tmp / name).string(); };
    struct Case {
        std::string cert, key;
        const char* want;  // part of the message; nullptr: loads
    };
    const Case cases[] = {
        {p("a.pem"), p("a.key"), nullptr},
        {p("a.pem"), p("b.key"), "failed to load key"},  // a key of another certificate
        {p("missing.pem"), p("a.key"), "failed to load certificate"},
        {p("junk.pem"), p("a.key"), "failed to load certificate"},
        {p("a.pem"), p("junk.pem"), "failed to load key"},
    };
    for (const auto& c : cases) {
        auto context = NewServerTlsContext(TlsFiles{c.cert, c.key, false});
        if (!c.want) {
            EXPECT_TRUE(context) << context.error().message;
            continue;
        }
        ASSERT_FALSE(context) << c.cert;
        EXPECT_NE(context.error().message.find(c.want), std::string::npos) << context.error().message;
    }
}

// Runs a handshake between the server context and a client limited to one protocol version,
// in memory; returns whether it succeeded.
bool handshakeWithVersion(ssl::context& server, int version) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> clientCtx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_set_security_level(clientCtx.get(), 0);  // let the client offer old versions
    SSL_CTX_set_min_proto_version(clientCtx.get(), version);
    SSL_CTX_set_max_proto_version(clientCtx.get(), version);
    std::unique_ptr<SSL, decltype(&SSL_free)> client(SSL_new(clientCtx.get()), SSL_free);
    std::unique_ptr<SSL, decltype(&SSL_free)> srv(SSL_new(server.native_handle()), SSL_free);
    BIO *clientSide = nullptr, *serverSide = nullptr;
    BIO_new_bio_pair(&clientSide, 0, &serverSide, 0);
    SSL_set_bio(client.get(), clientSide, clientSide);
    SSL_set_bio(srv.get(), serverSide, serverSide);
    SSL_set_connect_state(client.get());
    SSL_set_accept_state(srv.get());
    for (int round = 0; round < 20; ++round) {
        int c = SSL_do_handshake(client.get());
        int s = SSL_do_handshake(srv.get());
        if (c == 1 && s == 1) return true;
        bool clientWaits = c == 1 || SSL_get_error(client.get(), c) == SSL_ERROR_WANT_READ;
        bool serverWaits = s == 1 || SSL_get_error(srv.get(), s) == SSL_ERROR_WANT_READ;
        if (!clientWaits || !serverWaits) return false;
    }
    return false;
}

TEST(Tls, OnlyVersionsOnePointTwoAndOnePointThree) {
    auto pair = MakeSelfSignedCertificate({"localhost"}, {});
    ASSERT_TRUE(pair);
    ScratchDir tmp("tls-test");
    WriteFile(tmp / "c.pem", pair->cert);
    WriteFile(tmp / "c.key", pair->key);
    auto context = NewServerTlsContext(TlsFiles{(tmp / "c.pem").string(), (tmp / "c.key").string(), false});
    ASSERT_TRUE(context);
    const std::pair<int, bool> cases[] = {
        {TLS1_VERSION, false}, {TLS1_1_VERSION, false}, {TLS1_2_VERSION, true}, {TLS1_3_VERSION, true}};
    for (auto [version, accepted] : cases) EXPECT_EQ(handshakeWithVersion(**context, version), accepted) << version;
}

}  // namespace
}  // namespace tolvane::net
