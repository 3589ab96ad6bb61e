// The control channel of one session: the command loop, the dispatch through the command
// table, login and the commands with fixed replies.

#include <array>
#include <tuple>

#include <fmt/format.h>

#include "ftp/command_table.h"
#include "ftp/replies.h"
#include "ftp/server.h"
#include "net/deadline.h"

namespace tolvane::ftp {

namespace {

using namespace std::chrono_literals;

// Bytes taken from the control connection per read.
constexpr size_t kReadChunk = 4096;
// Lines a client may send ahead while a transfer runs; beyond them the control connection is
// not read until the transfer has ended.
constexpr size_t kMaxHeldLines = 64;

std::string disconnectReason(const boost::system::error_code& ec) {
    if (ec == asio::error::eof) return "EOF";
    return ec.message();
}

using SteadyClock = std::chrono::steady_clock;

// When a limit counted from now passes; never for a limit of 0 (turned off).
SteadyClock::time_point dueIn(std::chrono::nanoseconds limit) {
    return limit > 0ns ? SteadyClock::now() + limit : SteadyClock::time_point::max();
}

// The time limits of the command loop.
struct CommandLimits {
    std::chrono::nanoseconds idle;    // for each whole command line; 0: none
    SteadyClock::time_point loginBy;  // max(): no login limit

    // SECURITY: a client has a bounded time to log in, whatever it sends meanwhile.
    bool loginExpired(const Conn& c) const { return !c.authenticated && SteadyClock::now() >= loginBy; }
    SteadyClock::time_point lineDue(const Conn& c) const {
        auto until = dueIn(idle);
        return c.authenticated ? until : std::min(until, loginBy);
    }
};

// How the wait for the next command line ended.
enum class LineWait { line, tooLong, closed, idle, loginExpired };

// The next command line: lines that arrived during a transfer first, in their order, then
// what the control connection brings within the time of a line.
asio::awaitable<LineWait> nextCommandLine(Conn& c, net::Deadline& deadline, const CommandLimits& limits, std::string& line,
                                          core::Logger& log) {
    if (!c.heldLines.empty()) {
        auto held = std::move(c.heldLines.front());
        c.heldLines.pop_front();
        if (!held) co_return LineWait::tooLong;
        line = std::move(*held);
        co_return LineWait::line;
    }
    std::array<char, kReadChunk> chunk;
    bool waiting = false;  // the line's deadline is set
    for (;;) {
        auto status = c.reader.Next(line);
        if (status != LineBuffer::Status::need_more) {
            deadline.Clear();
            co_return status == LineBuffer::Status::line ? LineWait::line : LineWait::tooLong;
        }
        if (!waiting) {
            deadline.Until(limits.lineDue(c));
            waiting = true;
        }
        boost::system::error_code ec;
        size_t n = 0;
        if (!deadline.Expired()) {
            size_t want = std::min(chunk.size(), c.reader.Room());
            std::tie(ec, n) = co_await c.conn.async_read_some(asio::buffer(chunk.data(), want), asio::as_tuple(asio::use_awaitable));
        }
        if (deadline.Expired()) co_return limits.loginExpired(c) ? LineWait::loginExpired : LineWait::idle;
        if (ec) {
            log.Debug("Client disconnected: {}", disconnectReason(ec));
            co_return LineWait::closed;
        }
        c.reader.Feed(std::string_view(chunk.data(), n));
    }
}

// A line's command and the reply to write (empty: none, or the handler wrote its replies).
struct Answer {
    std::string word;
    std::string reply;
};

asio::awaitable<Answer> answerLine(Server& server, std::shared_ptr<Conn> c, LineWait got, std::string line,
                                   core::Logger& log) {
    if (got == LineWait::tooLong) {
        // Nothing of an over-long line is executed.
        log.Debug("Received command: {}", "(line too long)");
        co_return Answer{"", reply::kLineTooLong};
    }
    std::string trimmed = TrimCommandLine(line);
    if (trimmed.empty()) co_return Answer{};
    auto command = SplitCommand(trimmed);
    // Never log a password.
    log.Debug("Received command: {}", command.word == "PASS" ? std::string("PASS") : trimmed);
    Answer answer{command.word, {}};
    answer.reply = co_await server.processCommand(c, std::move(command.word), std::move(command.param));
    // Logged in: no longer among the address's clients waiting to log in (before the reply,
    // so the client's next connection already finds the place free).
    if (c->authenticated) c->admission.StopCounting();
    co_return answer;
}

// Whether the session ends after this answer.
bool sessionEnds(const Conn& c, const Answer& answer, core::Logger& log) {
    if (answer.word == "QUIT") return true;
    if (!c.closeAfterReply) return false;
    log.Debug("Client disconnected: {}", "too many failed logins");
    return true;
}

}  // namespace

asio::awaitable<void> Server::handleCommands(std::shared_ptr<Conn> c) {
    const CommandLimits limits{readTimeout, dueIn(loginTimeout)};
    // A passed limit cancels the pending read; the connection stays open for a last reply.
    net::Deadline deadline(c->conn.Socket(), net::Deadline::Expiry::cancel);
    std::string line;
    for (;;) {
        LineWait got = co_await nextCommandLine(*c, deadline, limits, line, logger);
        if (got == LineWait::closed) co_return;
        if (got == LineWait::idle) {
            logger.Debug("Client disconnected: {}", "read tcp: i/o timeout");
            co_return;
        }
        if (got == LineWait::loginExpired || limits.loginExpired(*c)) break;
        Answer answer = co_await answerLine(*this, c, got, std::move(line), logger);
        if (!answer.reply.empty()) {
            auto written = co_await c->writeResponse(std::move(answer.reply));
            if (!written) {
                logger.Error("Failed to write response: {}", written.error().message);
                co_return;
            }
        }
        if (sessionEnds(*c, answer, logger)) co_return;
    }
    logger.Info("Login timeout for client {}", c->admission.Host());
    (void)co_await c->writeResponse(reply::kLoginTimeout);  // the connection closes either way
}

asio::awaitable<std::string> Server::processCommand(std::shared_ptr<Conn> c, std::string word, std::string param) {
    const CommandRow* row = findCommand(word);
    // A command of TLS is unknown to a server that does not offer TLS.
    if (row == nullptr || (row->tls && !tls_)) co_return reply::kNotImplemented;
    // SECURITY: with TLS required, no user name or password crosses the network in clear text.
    if (row->credentials && tlsMode_ == core::FTPTLSMode::required && !c->conn.Secure()) co_return reply::kTlsRequired;
    if (row->login && !c->authenticated) co_return reply::kNotLoggedIn;
    // SECURITY: the account's rights come from the row, before any handler runs.
    if (row->writes && !c->account->CanWrite()) co_return reply::kPermissionDenied;
    if (const auto* fixed = std::get_if<const char*>(&row->answer)) co_return *fixed;
    if (const auto* handler = std::get_if<SyncHandler>(&row->answer)) co_return (this->*(*handler))(*c, param);
    co_return co_await (this->*std::get<AsyncHandler>(row->answer))(c, std::move(param));
}

asio::awaitable<void> Server::watchForAbort(std::shared_ptr<Conn> c) {
    std::array<char, kReadChunk> chunk;
    std::string line;
    for (;;) {
        for (auto status = c->reader.Next(line); status != LineBuffer::Status::need_more; status = c->reader.Next(line)) {
            if (status == LineBuffer::Status::too_long) {
                c->heldLines.emplace_back(std::nullopt);
                continue;
            }
            std::string trimmed = TrimCommandLine(line);
            if (SplitCommand(trimmed).word == "ABOR") {
                logger.Debug("Received command: {}", trimmed);
                co_return;
            }
            c->heldLines.emplace_back(std::move(line));
        }
        if (c->heldLines.size() >= kMaxHeldLines) break;
        size_t want = std::min(chunk.size(), c->reader.Room());
        auto [ec, n] = co_await c->conn.async_read_some(asio::buffer(chunk.data(), want), asio::as_tuple(asio::use_awaitable));
        c->reader.Feed(std::string_view(chunk.data(), n));
        // A closed or failed control connection is the command loop's to notice afterwards;
        // the transfer itself goes on.
        if (ec) break;
    }
    asio::steady_timer untilCancelled(c->conn.get_executor(), asio::steady_timer::time_point::max());
    (void)co_await untilCancelled.async_wait(asio::as_tuple(asio::use_awaitable));  // ends only by cancellation
}

std::string Server::handleABOR(Conn&, const std::string&) {
    // A transfer that is running is ended by the watch over its control connection; here none is.
    return reply::kNoTransferToAbort;
}

std::string Server::handleUSER(Conn& c, const std::string& param) {
    if (param.empty()) return reply::kSyntaxError;
    c.user = param;
    c.authenticated = false;
    c.account.reset();
    c.files.reset();
    logger.Debug("USER command: {}", param);
    return reply::kPasswordRequired;
}

asio::awaitable<std::string> Server::handlePASS(std::shared_ptr<Conn> c, std::string param) {
    if (c->user.empty()) co_return reply::kLoginWithUserFirst;
    net::LoginAttempt attempt{.client = c->peerEndpoint.address(), .username = c->user};
    // A bare PASS is refused like a wrong password, after the same wait, but not logged.
    if (!param.empty()) attempt.password = std::move(param);
    // (Built apart from the co_await: g++ 12 mishandles class temporaries that live across a
    // suspension.)
    auto entering = gate_.Enter(std::move(attempt));
    auto login = co_await std::move(entering);
    if (!login) {
        // SECURITY: a connection gets a few guesses after its last login; then it is closed
        // after this reply.
        if (login.error() == net::LoginRefusal::credentials && maxLoginFailures_ > 0 &&
            ++c->loginFailures >= maxLoginFailures_)
            c->closeAfterReply = true;
        co_return reply::kInvalidLogin;
    }
    c->account = std::move(login->account);
    c->files = std::move(login->files);
    c->authenticated = true;
    c->loginFailures = 0;
    co_return reply::kLoggedIn;
}

std::string Server::handleQUIT(Conn& c, const std::string&) {
    c.closeDataListener();
    return reply::kGoodbye;
}

std::string Server::handlePWD(Conn& c, const std::string&) {
    return fmt::format("{} \"{}\" is the current directory", Reply::PathCreated, c.currentDir);
}

std::string Server::handleSTRU(Conn&, const std::string& param) {
    return ToUpper(param) == "F" ? reply::kOk : reply::kStructureNotSupported;
}

std::string Server::handleMODE(Conn&, const std::string& param) {
    return ToUpper(param) == "S" ? reply::kOk : reply::kModeNotSupported;
}

std::string Server::handleREIN(Conn& c, const std::string&) {
    // Data-connection settings and the restart offset are kept.
    c.user.clear();
    c.authenticated = false;
    c.account.reset();
    c.files.reset();
    c.currentDir = "/";
    c.rnfrOldPath.clear();
    return reply::kServiceReadyForNewUser;
}

std::string Server::handleSMNT(Conn&, const std::string&) { return reply::kNotImplemented; }
std::string Server::handleACCT(Conn&, const std::string&) { return reply::kNotImplemented; }
std::string Server::handleALLO(Conn&, const std::string&) { return reply::kAlloOk; }

}  // namespace tolvane::ftp
