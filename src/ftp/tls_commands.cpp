// Encryption of the control and data connections: AUTH TLS, PBSZ, PROT, and the TLS side of
// data connections and transfers.

#include <openssl/ssl.h>

#include <fmt/format.h>

#include "ftp/replies.h"
#include "ftp/server.h"

namespace tolvane::ftp {

namespace {

using namespace std::chrono_literals;

// Time a client gets for a TLS handshake, on the control and on a data connection.
constexpr auto kTlsHandshakeTime = 30s;

// Whether the connection resumed a session that was issued under `name`.
bool resumedOwnSession(SSL* ssl, std::string_view name) {
    if (ssl == nullptr || name.empty() || SSL_session_reused(ssl) != 1) return false;
    const SSL_SESSION* session = SSL_get_session(ssl);
    if (session == nullptr) return false;
    unsigned int length = 0;
    const unsigned char* issuedUnder = SSL_SESSION_get0_id_context(session, &length);
    return std::string_view(reinterpret_cast<const char*>(issuedUnder), length) == name;
}

}  // namespace

void Server::SetTls(std::shared_ptr<net::ssl::context> context, core::FTPTLSMode mode, bool requireReuse) {
    std::unique_lock lock(mu);
    if (mode == core::FTPTLSMode::off) context.reset();
    tls_ = std::move(context);
    tlsMode_ = tls_ ? mode : core::FTPTLSMode::off;
    requireSessionReuse_ = requireReuse;
}

asio::awaitable<std::string> Server::handleAUTH(std::shared_ptr<Conn> c, std::string param) {
    std::string mechanism = ToUpper(TrimSpace(param));
    if (mechanism != "TLS" && mechanism != "SSL" && mechanism != "TLS-C" && mechanism != "TLS-P")
        co_return reply::kAuthTypeNotSupported;
    if (c->conn.Secure()) co_return reply::kAlreadyTls;
    if (!co_await c->writeResponse(reply::kAuthTlsOk)) co_return "";
    // SECURITY: bytes that arrived in clear text behind AUTH are dropped, never run as
    // commands of the protected session (they could have been injected on the way).
    c->reader = LineBuffer{};
    c->heldLines.clear();
    // A new security context starts a new login.
    c->user.clear();
    c->authenticated = false;
    // Each control connection issues its sessions under a name of its own; its data
    // connections can resume them, another client's cannot.
    c->tlsSessionContext = fmt::format("ftp-{}", tlsSessionCount_.fetch_add(1) + 1);
    auto failed = co_await c->conn.AcceptTls(*tls_, kTlsHandshakeTime, c->tlsSessionContext);
    if (failed) {
        logger.Debug("TLS handshake failed: {}", failed.message());
        c->conn.Close();
        co_return "";
    }
    // TLS-P and SSL ask for protected data connections from the start (RFC 2228 practice).
    if (mechanism == "TLS-P" || mechanism == "SSL") {
        c->pbszSet = true;
        c->protectData = true;
    }
    logger.Debug("TLS established on control connection ({})", SSL_get_version(c->conn.Tls()));
    co_return "";
}

std::string Server::handlePBSZ(Conn& c, const std::string& param) {
    if (!c.conn.Secure()) return reply::kPbszNeedsTls;
    std::string size(TrimSpace(param));
    if (size.empty() || size.find_first_not_of("0123456789") != std::string::npos) return reply::kSyntaxError;
    // A stream over TLS needs no buffer: whatever size is asked, the answer is 0.
    c.pbszSet = true;
    return reply::kPbszOk;
}

std::string Server::handlePROT(Conn& c, const std::string& param) {
    if (!c.conn.Secure()) return reply::kPbszNeedsTls;
    if (!c.pbszSet) return reply::kProtNeedsPbsz;
    std::string level = ToUpper(TrimSpace(param));
    if (level == "P") {
        c.protectData = true;
        return reply::kProtPrivate;
    }
    if (level == "C") {
        // SECURITY: a server that requires TLS keeps file contents encrypted too.
        if (tlsMode_ == core::FTPTLSMode::required) return reply::kProtClearRefused;
        c.protectData = false;
        return reply::kProtClear;
    }
    if (level == "S" || level == "E") return reply::kProtLevelNotSupported;
    return reply::kSyntaxError;
}

const char* Server::dataProtectionRefusal(Conn& c) {
    if (tlsMode_ != core::FTPTLSMode::required || c.protectData) return nullptr;
    // The refused transfer uses up its data connection setup, like any transfer: the passive
    // listener closes and a connection the client made is dropped, whether it was accepted
    // already or would be only after this reply. The next transfer needs its own PASV.
    c.closeDataListener();
    return reply::kProtPrivateRequired;
}

asio::awaitable<std::variant<net::Stream, const char*>> Server::secureDataConnection(std::shared_ptr<Conn> c,
                                                                                    tcp::socket socket) {
    net::Stream stream(std::move(socket));
    if (!c->protectData || !tls_ || !c->conn.Secure()) co_return std::move(stream);
    // A data connection resumes the control connection's session: it needs no tickets.
    auto failed = co_await stream.AcceptTls(*tls_, kTlsHandshakeTime, c->tlsSessionContext, net::Stream::Tickets::none);
    if (failed) {
        logger.Error("Failed to establish data connection: TLS handshake: {}", failed.message());
        stream.Close();
        co_return reply::kDataTlsFailed;
    }
    // SECURITY: a data connection must prove it comes from the client of this session by
    // resuming this control connection's TLS session; anyone else who reaches the passive
    // port first is refused, a client of another control connection too. The library resumes
    // only sessions issued under the connection's own name; the name is checked here as well.
    if (requireSessionReuse_ && !resumedOwnSession(stream.Tls(), c->tlsSessionContext)) {
        logger.Error("Failed to establish data connection: {}", "TLS session of the control connection not reused");
        co_await stream.ShutdownTls(std::chrono::duration_cast<std::chrono::milliseconds>(1s));
        stream.Close();
        co_return reply::kDataTlsNotResumed;
    }
    co_return std::move(stream);
}

}  // namespace tolvane::ftp
