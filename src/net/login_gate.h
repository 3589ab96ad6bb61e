#pragma once
// The one way in for every protocol: the failed-login throttle, the credential check off the
// serving threads, the record of the outcome, the user's view of the tree and the log lines.
//
// A protocol builds one gate with its own words for the log and calls it for every attempt:
// from a coroutine with Enter, from a thread that may block (an SSH connection's) with
// EnterBlocking, with a key the protocol has verified with EnterWithKey. What comes back is
// the account with the tree as it may see it, or why it is refused, for the protocol to
// answer in its own terms.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/auth.h"
#include "core/logger.h"
#include "core/metrics.h"
#include "fs/file_system.h"
#include "net/asio.h"
#include "state/shared_state.h"

namespace tolvane::net {

// One log line of a protocol's logins: {0} is the user name as sent, {1} the client as the
// attempt names it. Checked when it is compiled.
using LoginLine = fmt::format_string<std::string_view, std::string_view>;

// Operators and tests match each protocol's login lines: change them only with the tests.
struct LoginWords {
    LoginLine succeeded;  // INFO
    LoginLine failed;     // WARN: a wrong name or password, or an attempt refused by the throttle
    LoginLine succeededWithKey = "User {} authenticated with a public key";  // INFO
    LoginLine keyRefused = "Public key refused for {} from {}";             // WARN
    std::optional<core::Protocol> protocol{};  // the protocol its logins are counted under
};

struct LoginAttempt {
    // The client's address; an unspecified one is unknown and not throttled.
    asio::ip::address client{};
    std::string remote{};  // the client as the log lines name it
    std::string username{};
    // Nothing when the client gave none: refused after the throttle's wait without a check,
    // and without a log line.
    std::optional<std::string> password{};
    // A permission the account must hold to be let in (empty: none).
    std::string_view permission{};
};

// A login proved by a public key instead of a password. The protocol knows keys: `authorizes`
// says whether the key it holds belongs to the account (and, for a login, that the client's
// signature was verified).
struct KeyAttempt {
    std::string remote;
    std::string username;
    std::function<bool(const core::User&)> authorizes;
};

// Why a login was refused.
enum class LoginRefusal {
    credentials,       // wrong name, password or key; no password; or no turn from the throttle
    not_permitted,     // the account lacks the permission the attempt asked for
    home_unavailable,  // the account's view of the tree cannot be opened (logged)
};

// A user let in: the account and the tree as it may see it (beneath its home, read-only for a
// read-only account).
struct Login {
    std::shared_ptr<const core::User> account;
    std::shared_ptr<const fs::FileSystem> files;
};

using LoginResult = std::expected<Login, LoginRefusal>;

class LoginGate {
public:
    LoginGate(const core::AuthManager& auth, const fs::FileSystem& shared, core::Logger& logger, LoginWords words);

    // The budget of failed logins per address, shared with the other protocols (and with
    // other instances when the state is shared); set before the first attempt. Without one
    // nothing is throttled.
    void SetThrottle(state::LoginFailures* throttle) { throttle_ = throttle; }

    // For coroutines: the throttle's wait on a timer of the caller's executor and the check
    // on the blocking pool, so the serving thread goes on with other connections meanwhile.
    [[nodiscard]] asio::awaitable<LoginResult> Enter(LoginAttempt attempt);
    // For threads that serve one connection and may block: the wait sleeps and the check
    // runs on the calling thread.
    [[nodiscard]] LoginResult EnterBlocking(const LoginAttempt& attempt);

    // Whether the key would let the user in, without logging in (SSH asks before the client
    // signs); a refusal is logged. Keys are not throttled: they cannot be guessed, and
    // clients routinely offer several before the one that fits.
    [[nodiscard]] bool KeyAccepted(const KeyAttempt& attempt) const;
    // Lets the user in with a key whose signature the protocol has verified.
    [[nodiscard]] LoginResult EnterWithKey(const KeyAttempt& attempt) const;

    // The account of a login made earlier (a web session) with its view opened again; an
    // account no longer in the table counts as a home that cannot be opened.
    [[nodiscard]] LoginResult Resume(std::string_view username) const;

private:
    void count(core::LoginOutcome outcome) const;
    state::LoginFailures* throttleFor(const LoginAttempt& attempt) const;
    // The account whose password the attempt gave; nothing when it gave none or a wrong one.
    std::shared_ptr<const core::User> check(const LoginAttempt& attempt) const;
    // The throttle's record of the outcome, the failure's log line, then the view.
    // `checked`: the password was looked at (not refused by the throttle alone).
    LoginResult settle(const LoginAttempt& attempt, std::shared_ptr<const core::User> account, bool checked) const;
    std::shared_ptr<const core::User> keyAccount(const KeyAttempt& attempt) const;
    // The account with its view of the tree; nothing (logged) when there is no such account
    // or its home cannot be opened.
    std::optional<Login> view(std::shared_ptr<const core::User> account, std::string_view username) const;
    // The permission check, the view and the line that the user logged in; or why not.
    LoginResult open(std::shared_ptr<const core::User> account, std::string_view permission, LoginLine succeeded,
                     std::string_view remote) const;

    const core::AuthManager& auth_;
    const fs::FileSystem& shared_;
    core::Logger& logger_;
    LoginWords words_;
    state::LoginFailures* throttle_ = nullptr;
};

}  // namespace tolvane::net
