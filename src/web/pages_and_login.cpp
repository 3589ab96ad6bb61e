// The two page routes, login and logout, and the session check of the protected routes.

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "state/session_table.h"
#include "web/exchange.h"
#include "web/handler_util.h"
#include "web/multipart.h"
#include "web/server.h"

namespace tolvane::web {
namespace {

constexpr std::string_view kSessionCookie = "session_id";

// Collects the plain (non-file) fields of a multipart login form.
class FieldCollector final : public MultipartHandler {
public:
    std::vector<std::pair<std::string, std::string>> fields;

    void OnPartBegin(const PartHeader& header) override {
        collecting_ = header.isFormData && header.fileName.empty() && !header.name.empty();
        if (collecting_) fields.emplace_back(header.name, std::string());
    }
    void OnPartData(std::string_view data) override {
        if (collecting_) fields.back().second.append(data);
    }
    void OnPartEnd() override { collecting_ = false; }

private:
    bool collecting_ = false;
};

std::string firstValue(const Params& params, std::string_view key) {
    for (const auto& [k, v] : params)
        if (k == key) return v;
    return {};
}

struct Credentials {
    std::string username;
    std::string password;
};

// The body decoder follows the content type: JSON, or a URL-encoded or multipart form.
std::optional<Credentials> decodeLogin(std::string_view contentType, std::string_view body) {
    std::string type = BareMediaType(contentType);
    if (type == "application/json") {
        auto fields = DecodeTextFields(body, {"username", "password"});
        if (!fields) return std::nullopt;
        return Credentials{(*fields)[0], (*fields)[1]};
    }
    if (type == "application/x-www-form-urlencoded") {
        auto params = ParseUrlEncoded(body);
        if (!params) return std::nullopt;
        return Credentials{firstValue(*params, "username"), firstValue(*params, "password")};
    }
    if (type == "multipart/form-data") {
        auto boundary = MultipartBoundary(contentType);
        if (!boundary) return std::nullopt;
        FieldCollector collector;
        MultipartParser parser(*boundary, collector);
        if (!parser.Feed(body) || !parser.Complete()) return std::nullopt;
        return Credentials{firstValue(collector.fields, "username"), firstValue(collector.fields, "password")};
    }
    // Any other body carries no form fields.
    return Credentials{};
}

// SECURITY: over TLS the cookie is marked Secure, so the browser never sends it in clear text.
std::string sessionCookie(std::string value, int64_t maxAge, bool secure) {
    CookieSpec cookie;
    cookie.secure = secure;
    cookie.name = std::string(kSessionCookie);
    cookie.value = std::move(value);
    cookie.maxAge = maxAge;
    return FormatSetCookie(cookie);
}

std::string cookieValue(const Exchange& ex) { return ex.Cookie(kSessionCookie).value_or(std::string()); }

}  // namespace

// The cookie's lifetime slides with the session's idle rule: every answer that touched the
// session hands the browser a fresh Max-Age, so steady work never outlives the cookie.
void Server::renewSessionCookie(Exchange& ex, const std::string& id) const {
    // The same session on the same connection gets the same text: it is made once.
    ConnectionScratch& scratch = ex.Scratch();
    if (scratch.cookieText.empty() || scratch.cookieSession != id) {
        scratch.cookieText = sessionCookie(id, config_.SessionTimeout.count(), Secure());
        scratch.cookieSession = id;
    }
    ex.AddHeader(http::field::set_cookie, scratch.cookieText);
}

std::optional<std::vector<std::string>> DecodeTextFields(std::string_view body,
                                                         const std::vector<std::string_view>& keys) {
    auto parsed = nlohmann::ordered_json::parse(body, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    std::vector<std::string> values(keys.size());
    if (parsed.is_null()) return values;
    if (!parsed.is_object()) return std::nullopt;
    for (const auto& [key, value] : parsed.items()) {
        for (size_t i = 0; i < keys.size(); ++i) {
            if (!core::EqualsIgnoreCase(key, keys[i])) continue;
            if (value.is_null()) continue;
            if (!value.is_string()) return std::nullopt;
            values[i] = value.get<std::string>();
        }
    }
    return values;
}

nlohmann::json Message(std::string text) {
    nlohmann::json out = nlohmann::json::object();
    out["message"] = std::move(text);
    return out;
}

nlohmann::json Message(std::string text, std::string key, std::string value) {
    nlohmann::json out = Message(std::move(text));
    out[key] = std::move(value);
    return out;
}

asio::awaitable<void> Server::sendStoreUnavailable(Exchange& ex) {
    // Never a 401: the store did not deny the session, it could not be asked.
    co_await ex.SendError(http::status::service_unavailable, "会话服务暂时不可用，请稍后重试");
}

asio::awaitable<void> Server::handleIndex(Exchange& ex) {
    std::string id = cookieValue(ex);
    state::SessionAnswer session;
    if (!id.empty()) {
        auto known = sessions_->UseAtOnce(id);
        if (!known) {
            auto asking = sessions_->Use(id);
            known = co_await std::move(asking);
        }
        session = std::move(*known);
    }
    if (session.status == state::SessionStatus::unavailable) {
        co_await sendStoreUnavailable(ex);
        co_return;
    }
    if (session.status != state::SessionStatus::live) {
        // The folder asked for rides along, so the login page can lead back to it.
        std::string folder = ex.Query("path").value_or("");
        std::string location = "/login";
        if (!folder.empty() && folder != "/") location += "?next=" + PercentEncode(folder);
        co_await ex.Redirect(http::status::found, std::move(location));
        co_return;
    }
    renewSessionCookie(ex, id);
    // The page takes no data: it is sent as built in, whoever is logged in.
    co_await renderTemplate(ex, "browser.html");
}

asio::awaitable<void> Server::handleLogin(Exchange& ex) {
    std::string id = cookieValue(ex);
    if (!id.empty()) {
        auto session = sessions_->UseAtOnce(id);
        if (!session) {
            auto asking = sessions_->Use(id);
            session = co_await std::move(asking);
        }
        if (session->status == state::SessionStatus::live) {
            // Built before the co_await: g++ 12 destroys the temporaries of a conditional
            // expression inside an awaited call twice.
            std::string folder = ex.Query("next").value_or("");
            std::string location = folder.empty() ? std::string("/") : "/?path=" + PercentEncode(folder);
            co_await ex.Redirect(http::status::found, std::move(location));
            co_return;
        }
    }
    // Without a session confirmed, the login page (also while the store cannot be asked:
    // the login itself then says so).
    co_await renderTemplate(ex, "login.html");
}

asio::awaitable<bool> Server::authRequired(Exchange& ex) {
    std::string id = cookieValue(ex);
    if (id.empty()) {
        co_await ex.SendError(http::status::unauthorized, "未登录");
        co_return false;
    }
    // Most requests are answered at once (always by the in-process store); only a shared
    // store's confirmation waits.
    auto session = sessions_->UseAtOnce(id);
    if (!session) {
        auto asking = sessions_->Use(id);
        session = co_await std::move(asking);
    }
    if (session->status == state::SessionStatus::unavailable) {
        co_await sendStoreUnavailable(ex);
        co_return false;
    }
    if (session->status != state::SessionStatus::live) {
        co_await ex.SendError(http::status::unauthorized, "会话已过期，请重新登录");
        co_return false;
    }
    auto login = gate_.Resume(session->username);
    if (!login) {
        co_await ex.SendError(http::status::forbidden, "无法访问该用户的目录");
        co_return false;
    }
    renewSessionCookie(ex, id);
    ex.username = std::move(session->username);
    ex.account = std::move(login->account);
    ex.files = std::move(login->files);
    co_return true;
}

asio::awaitable<void> Server::handleLoginAPI(Exchange& ex) {
    auto [bodyError, body] = co_await ex.ReadBody(kMaxSmallBody);
    std::optional<Credentials> credentials;
    if (bodyError == BodyError::none) credentials = decodeLogin(ex.Header(http::field::content_type), body);
    if (!credentials) {
        co_await ex.SendError(http::status::bad_request, "无效的请求参数");
        co_return;
    }
    if (credentials->username.empty() || credentials->password.empty()) {
        co_await ex.SendError(http::status::bad_request, "用户名和密码不能为空");
        co_return;
    }
    boost::system::error_code addressError;
    auto client = asio::ip::make_address(ex.ClientAddress(), addressError);
    // An address that cannot be read stays unspecified: not throttled.
    net::LoginAttempt attempt{.client = addressError ? asio::ip::address() : client,
                              .username = credentials->username,
                              .password = credentials->password,
                              .permission = "list"};
    // (Built apart from the co_await: g++ 12 mishandles class temporaries that live across a
    // suspension.)
    auto entering = gate_.Enter(std::move(attempt));
    auto login = co_await std::move(entering);
    if (!login) {
        switch (login.error()) {
            case net::LoginRefusal::credentials:
                co_await ex.SendError(http::status::unauthorized, "用户名或密码错误");
                break;
            case net::LoginRefusal::not_permitted:
                co_await ex.SendError(http::status::forbidden, "该用户没有 Web 访问权限");
                break;
            case net::LoginRefusal::home_unavailable:
                co_await ex.SendError(http::status::forbidden, "无法访问该用户的目录");
                break;
        }
        co_return;
    }
    const std::string& username = login->account->Username;
    auto id = state::generateSessionID();
    if (!id) {
        // No session without a secure identifier.
        logger_.Error("Failed to create session: {}", id.error().message);
        co_await ex.SendError(http::status::internal_server_error, "登录失败");
        co_return;
    }
    auto creating = sessions_->Create(*id, username);
    if (!co_await std::move(creating)) {
        co_await sendStoreUnavailable(ex);
        co_return;
    }
    ex.AddHeader(http::field::set_cookie, sessionCookie(*id, config_.SessionTimeout.count(), Secure()));
    co_await ex.SendJSON(http::status::ok, Message("登录成功", "username", username));
}

asio::awaitable<void> Server::handleLogoutAPI(Exchange& ex) {
    std::string id = cookieValue(ex);
    if (!id.empty()) {
        auto ending = sessions_->Logout(id);
        if (!co_await std::move(ending)) {
            // The session lives on: the browser keeps its cookie, to log out again later.
            co_await sendStoreUnavailable(ex);
            co_return;
        }
    }
    ex.AddHeader(http::field::set_cookie, sessionCookie("", -1, Secure()));
    co_await ex.SendJSON(http::status::ok, Message("已登出"));
}

}  // namespace tolvane::web
