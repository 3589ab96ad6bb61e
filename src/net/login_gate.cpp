#include "net/login_gate.h"

#include <thread>

#include "fs/user_file_system.h"
#include "net/blocking_work.h"

namespace tolvane::net {

namespace {

std::string render(LoginLine line, std::string_view user, std::string_view remote) {
    return fmt::vformat(fmt::string_view(line), fmt::make_format_args(user, remote));
}

}  // namespace

LoginGate::LoginGate(const core::AuthManager& auth, const fs::FileSystem& shared, core::Logger& logger, LoginWords words)
    : auth_(auth), shared_(shared), logger_(logger), words_(words) {}

void LoginGate::count(core::LoginOutcome outcome) const {
    if (words_.protocol) core::ServerMetrics::Process().Login(*words_.protocol, outcome);
}

state::LoginFailures* LoginGate::throttleFor(const LoginAttempt& attempt) const {
    return attempt.client.is_unspecified() ? nullptr : throttle_;
}

std::shared_ptr<const core::User> LoginGate::check(const LoginAttempt& attempt) const {
    if (!attempt.password) return nullptr;
    auto found = auth_.Authenticate(attempt.username, *attempt.password);
    return found ? std::move(*found) : nullptr;
}

asio::awaitable<LoginResult> LoginGate::Enter(LoginAttempt attempt) {
    state::LoginFailures::Turn turn;
    if (auto* throttle = throttleFor(attempt)) {
        // A shared store is asked without holding this thread.
        auto asking = throttle->AwaitTurn(attempt.client);
        turn = co_await std::move(asking);
    }
    if (turn.wait > state::LoginFailures::Duration::zero()) {
        // A timer on the caller's executor: its thread serves everyone else meanwhile.
        asio::steady_timer pause(co_await asio::this_coro::executor, turn.wait);
        auto [cut] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        // SECURITY: a wait cut short (the caller's work cancelled) never leads to a check.
        if (cut) turn.check = false;
    }
    if (!turn.check || !attempt.password) co_return settle(attempt, nullptr, turn.check);
    // A hashed password takes milliseconds to check and a home may have to be made: not on
    // this thread. (Built apart from the co_await: g++ 12 mishandles class temporaries that
    // live across a suspension.)
    auto entered = RunBlocking([this, attempt = std::move(attempt)] { return settle(attempt, check(attempt), true); });
    co_return co_await std::move(entered);
}

LoginResult LoginGate::EnterBlocking(const LoginAttempt& attempt) {
    auto* throttle = throttleFor(attempt);
    auto turn = throttle ? throttle->TakeTurn(attempt.client) : state::LoginFailures::Turn{};
    // The calling thread serves only this client, and the wait is bounded by the throttle's
    // longest delay, so a plain sleep holds nobody else up.
    if (turn.wait > state::LoginFailures::Duration::zero()) std::this_thread::sleep_for(turn.wait);
    return settle(attempt, turn.check ? check(attempt) : nullptr, turn.check);
}

LoginResult LoginGate::settle(const LoginAttempt& attempt, std::shared_ptr<const core::User> account,
                              bool checked) const {
    count(account ? core::LoginOutcome::ok : checked ? core::LoginOutcome::failed : core::LoginOutcome::throttled);
    if (auto* throttle = throttleFor(attempt)) {
        if (account) throttle->Succeeded(attempt.client);
        else throttle->Failed(attempt.client);
    }
    if (!account) {
        // The password itself is never logged; an attempt without one is not worth a line.
        if (attempt.password) logger_.Warn("{}", render(words_.failed, attempt.username, attempt.remote));
        return std::unexpected(LoginRefusal::credentials);
    }
    return open(std::move(account), attempt.permission, words_.succeeded, attempt.remote);
}

std::shared_ptr<const core::User> LoginGate::keyAccount(const KeyAttempt& attempt) const {
    auto account = auth_.Find(attempt.username);
    if (account && attempt.authorizes && attempt.authorizes(*account)) return account;
    logger_.Warn("{}", render(words_.keyRefused, attempt.username, attempt.remote));
    return nullptr;
}

bool LoginGate::KeyAccepted(const KeyAttempt& attempt) const { return keyAccount(attempt) != nullptr; }

LoginResult LoginGate::EnterWithKey(const KeyAttempt& attempt) const {
    auto account = keyAccount(attempt);
    count(account ? core::LoginOutcome::ok : core::LoginOutcome::failed);
    if (!account) return std::unexpected(LoginRefusal::credentials);
    return open(std::move(account), {}, words_.succeededWithKey, attempt.remote);
}

std::optional<Login> LoginGate::view(std::shared_ptr<const core::User> account, std::string_view username) const {
    core::Result<std::shared_ptr<const fs::FileSystem>> files = core::Fail("no such account");
    if (account) files = fs::FileSystemFor(shared_, *account);
    if (!files) {
        logger_.Error("Cannot open the home of user {}: {}", username, files.error().message);
        return std::nullopt;
    }
    return Login{std::move(account), std::move(*files)};
}

LoginResult LoginGate::open(std::shared_ptr<const core::User> account, std::string_view permission, LoginLine succeeded,
                            std::string_view remote) const {
    if (!permission.empty() && !account->HasPermission(permission)) return std::unexpected(LoginRefusal::not_permitted);
    const std::string& name = account->Username;
    auto login = view(account, name);
    if (!login) return std::unexpected(LoginRefusal::home_unavailable);
    logger_.Info("{}", render(succeeded, name, remote));
    return std::move(*login);
}

LoginResult LoginGate::Resume(std::string_view username) const {
    auto login = view(auth_.Find(username), username);
    if (!login) return std::unexpected(LoginRefusal::home_unavailable);
    return std::move(*login);
}

}  // namespace tolvane::net
