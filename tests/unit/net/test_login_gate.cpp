/*
 * Logs users in through a gate built over a real directory tree, a user table, a throttle and a
 * log file, then compares the result, the view of the tree, the log and the throttle's records
 * with what a table row or test expects. The fixture builds these parts anew for each test and
 * hands the gate references to them, so they must outlive it. Password rows run through both the
 * coroutine entry and the blocking one, which must agree. Offered keys and resumed logins go
 * straight to the gate, with no event loop.
 */
#include "net/login_gate.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/auth.h"
#include "core/logger.h"
#include "fs/local_file_system.h"
#include "state/login_throttle.h"
#include "test_support.h"

namespace tolvane::net {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// The expected log lines spell this address out, so a change here has to be made in the tables
// too.
constexpr const char* kClient = "192.0.2.7";
constexpr auto kDelay = 100ms;

// Each outcome has its own wording, so a logged line shows which one the gate chose. The first
// placeholder takes the user name and the second the client's address.
const LoginWords kWords{.succeeded = "IN {} from {}",
                        .failed = "NO {} from {}",
                        .succeededWithKey = "KEY {} from {}",
                        .keyRefused = "KEYNO {} from {}"};

enum class Outcome { in, credentials, not_permitted, home_unavailable };

// Turns an expected outcome into the error the gate should return. Nothing means the user should
// be let in, which is what the tests branch on.
std::optional<LoginRefusal> refusalOf(Outcome outcome) {
    switch (outcome) {
        case Outcome::in: return std::nullopt;
        case Outcome::credentials: return LoginRefusal::credentials;
        case Outcome::not_permitted: return LoginRefusal::not_permitted;
        case Outcome::home_unavailable: return LoginRefusal::home_unavailable;
    }
    // Reached only by a value outside the enumerators; without it the function could run off its
    // end.
    return std::nullopt;
}

// The shared tree, the user table, a throttle that slows an address after one failure, and
// a log written to a file the test reads back.
//   root/top.txt, root/plain.txt, root/homes/homer/mine.txt
//   alice (every right), reader (read-only), homer (home /homes/homer), blocked (home is a
//   file), keyed (has a keys file)
class LoginGateFixture {
protected:
    // Builds the parts in the order they depend on each other, the gate last. A failed ASSERT
    // leaves only this function, with the later pointers still null; GoogleTest then skips the
    // test body but still runs the teardown.
    void setUpGate() {
        stdfs::create_directories(base_ / "root" / "homes" / "homer");
        std::ofstream(base_ / "root" / "top.txt") << "top";
        std::ofstream(base_ / "root" / "plain.txt") << "plain";
        std::ofstream(base_ / "root" / "homes" / "homer" / "mine.txt") << "mine";
        // Only `root` is shared, so the log and the keys path beside it stay outside every user's
        // view.
        auto made = fs::LocalFileSystem::NewLocalFileSystem((base_ / "root").string());
        ASSERT_TRUE(made.has_value());
        shared_ = std::move(*made);

        core::UserConfig readOnly, withHome, homeIsAFile, withKeys;
        readOnly.ReadOnly = true;
        withHome.Home = "/homes/homer";
        // A path that exists but is no directory: the password is right, and only opening the home
        // can fail.
        homeIsAFile.Home = "/plain.txt";
        // Only the path is set here. Whether a key fits is decided by the callback each key test
        // passes in.
        withKeys.AuthorizedKeys = (base_ / "keys").string();
        // alice has no entry in the second map, so she keeps the default rights and the shared
        // root as her view.
        auth_.LoadFromConfig({{"alice", "secret"}, {"reader", "secret"}, {"homer", "secret"},
                              {"blocked", "secret"}, {"keyed", "secret"}},
                             {{"reader", readOnly}, {"homer", withHome}, {"blocked", homeIsAFile}, {"keyed", withKeys}});

        logFd_ = ::open((base_ / "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(logFd_, 0);
        logger_ = std::make_unique<core::Logger>(core::Level::INFO, logFd_);
        throttle_ = std::make_unique<state::LoginThrottle>(state::LoginThrottleSettings{1, 60s, kDelay, kDelay, 600s});
        gate_ = std::make_unique<LoginGate>(auth_, *shared_, *logger_, kWords);
        // The gate gets a plain pointer; the fixture keeps ownership of the throttle, and the
        // tests also use it directly to prepare and inspect records.
        gate_->SetThrottle(throttle_.get());
    }

    void tearDownGate() {
        // The descriptor is still -1 if setup stopped before opening the log. The logger was given
        // this descriptor, so nothing may be logged after this.
        if (logFd_ >= 0) ::close(logFd_);
    }

    // Opens the file afresh on each call and returns everything logged since setup, not just what
    // is new since the last call.
    std::vector<std::string> logLines() const {
        std::ifstream in(base_ / "log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // The one line logged, which must contain `expected`; none when `expected` is empty.
    void expectLogged(std::string_view expected) const {
        auto lines = logLines();
        if (expected.empty()) {
            // The message is evaluated only when the check fails, so front() is never called on an
            // empty list.
            EXPECT_TRUE(lines.empty()) << lines.front();
            return;
        }
        // Here a failure can also mean no lines at all, hence the check before front().
        ASSERT_EQ(lines.size(), 1u) << (lines.empty() ? "" : lines.front());
        // A partial match, so a row may give just the start of the message, such as "IN reader".
        EXPECT_NE(lines[0].find(expected), std::string::npos) << lines[0];
    }

    // What a user let in sees at "/", and whether it may change it.
    static void expectView(const Login& login, const char* sees, bool writes) {
        ASSERT_TRUE(login.account && login.files);
        EXPECT_TRUE(login.files->Stat(std::string("/") + sees).has_value()) << sees;
        // This changes the tree: a successful call leaves /made behind in that view. In the resume
        // test alice's lands in root and homer's in root/homes/homer, so the two do not meet.
        EXPECT_EQ(login.files->Mkdir("/made").has_value(), writes);
    }

    // Members are destroyed in reverse order: the gate goes before the throttle, logger, user
    // table and tree it was given, and the scratch directory goes last. `base_` is initialised
    // from `scratch_` and must stay below it.
    test::ScratchDir scratch_{"login-gate"};
    const stdfs::path base_ = scratch_.Path();
    std::unique_ptr<fs::LocalFileSystem> shared_;
    core::AuthManager auth_;
    int logFd_ = -1;
    std::unique_ptr<core::Logger> logger_;
    std::unique_ptr<state::LoginThrottle> throttle_;
    std::unique_ptr<LoginGate> gate_;
};

enum class Form { coroutine, blocking };

// Rows fill the fields by position and leave the tail to the defaults, so a new field belongs at
// the end.
struct PasswordCase {
    const char* name;
    const char* user;
    std::optional<std::string> password;  // nothing: none given
    Outcome outcome;
    const char* logged;  // the line logged ("" : none)
    const char* sees = "";  // a file at the user's "/" (when let in)
    bool writes = true;
    int failuresBefore = 0;  // failed attempts already recorded from the address
    int turnsTaken = 0;      // attempts from it already given their turn
    std::string_view permission = {};
};

// GoogleTest finds this through the namespace of the type; otherwise it would print the raw bytes
// of the struct in failure messages.
void PrintTo(const PasswordCase& c, std::ostream* os) { *os << c.name; }

// The last two rows differ only in the turn already taken. With one failure and no turn taken, the
// right password waits and gets in; with the turn gone, the same password is refused, so the
// refusal can come only from the throttle.
const PasswordCase kPasswordCases[] = {
    {"RightPassword", "alice", "secret", Outcome::in, "IN alice from 192.0.2.7", "top.txt"},
    {"WrongPassword", "alice", "Secret", Outcome::credentials, "NO alice from 192.0.2.7"},
    {"UnknownUser", "nobody", "secret", Outcome::credentials, "NO nobody from 192.0.2.7"},
    {"NoPasswordGivenIsRefusedUnlogged", "alice", std::nullopt, Outcome::credentials, ""},
    {"ReadOnlyUserCannotChangeTheTree", "reader", "secret", Outcome::in, "IN reader", "top.txt", false},
    {"UserWithHomeSeesItAsRoot", "homer", "secret", Outcome::in, "IN homer", "mine.txt"},
    {"HomeThatIsAFileRefusesRightPassword", "blocked", "secret", Outcome::home_unavailable,
     "Cannot open the home of user blocked: "},
    {"AccountWithoutThePermissionAskedFor", "reader", "secret", Outcome::not_permitted, "", "", false, 0, 0, "upload"},
    {"ThrottledAddressWaitsItsTurn", "alice", "secret", Outcome::in, "IN alice", "top.txt", true, 1},
    {"ThrottledAddressWithoutTurnRefusedUnchecked", "alice", "secret", Outcome::credentials, "NO alice", "", true, 1, 1},
};

// The shared fixture is not itself a GoogleTest class, so it can be combined with a parameterised
// base here and a plain one further down.
class LoginGatePasswords : public LoginGateFixture, public testing::TestWithParam<std::tuple<PasswordCase, Form>> {
protected:
    void SetUp() override { setUpGate(); }
    void TearDown() override { tearDownGate(); }

    // Runs one attempt through the chosen entry and returns its result in the same form for both.
    LoginResult enter(Form form, LoginAttempt attempt) {
        if (form == Form::blocking) return gate_->EnterBlocking(attempt);
        asio::io_context io;
        std::optional<LoginResult> result;
        asio::co_spawn(io, gate_->Enter(std::move(attempt)), [&](std::exception_ptr e, LoginResult r) {
            EXPECT_FALSE(e);
            result = std::move(r);
        });
        // Returns as soon as the coroutine is done; the 10 seconds only bound a hang.
        io.run_for(10s);
        EXPECT_TRUE(result.has_value()) << "the coroutine did not finish";
        // If nothing arrived, the check above has already failed the test; this refusal merely
        // gives the function something to return.
        return result.value_or(std::unexpected(LoginRefusal::credentials));
    }
};

// A missing password is not logged but still leaves a throttle record. The not_permitted and
// home_unavailable rows leave none, because their password was right.
TEST_P(LoginGatePasswords, LetsInOrRefuses) {
    const auto& [c, form] = GetParam();
    auto client = asio::ip::make_address(kClient);
    for (int i = 0; i < c.failuresBefore; ++i) throttle_->Failed(client);
    for (int i = 0; i < c.turnsTaken; ++i) (void)throttle_->Admit(client);  // another connection's turn

    // Taken after the throttle is prepared, so only the attempt itself is measured.
    auto started = std::chrono::steady_clock::now();
    auto login = enter(form, {.client = client, .remote = kClient, .username = c.user, .password = c.password,
                              .permission = c.permission});
    auto took = std::chrono::steady_clock::now() - started;

    if (auto refusal = refusalOf(c.outcome)) {
        ASSERT_FALSE(login.has_value());
        EXPECT_EQ(login.error(), *refusal);
    } else {
        ASSERT_TRUE(login.has_value());
        EXPECT_EQ(login->account->Username, c.user);
        expectView(*login, c.sees, c.writes);
    }
    expectLogged(c.logged);
    // Every attempt's outcome reaches the throttle: a refused one leaves a record, a right
    // password clears the address's.
    EXPECT_EQ(throttle_->Tracked(), c.outcome == Outcome::credentials ? 1u : 0u);
    // Holds for the refused row as well: without a turn, the refusal also takes at least the
    // delay.
    if (c.failuresBefore > 0) {
        EXPECT_GE(took, kDelay);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LoginGatePasswords,
                         testing::Combine(testing::ValuesIn(kPasswordCases), testing::Values(Form::coroutine, Form::blocking)),
                         [](const auto& info) {
                             // Test names must be unique, so the form is appended, as in
                             // RightPasswordBlocking. Ten rows in two forms make twenty tests.
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == Form::coroutine ? "Coroutine" : "Blocking");
                         });

// `keyFits` is the answer the callback gives if asked. For the unknown user it is true, yet the
// login is refused, because no account is found to ask about.
struct KeyCase {
    const char* name;
    const char* user;
    bool keyFits;
    Outcome outcome;
    const char* logged;
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class LoginGateKeys : public LoginGateFixture, public testing::TestWithParam<KeyCase> {
protected:
    void SetUp() override { setUpGate(); }
    void TearDown() override { tearDownGate(); }
};

TEST_P(LoginGateKeys, LetsInOnlyWithAKeyOfTheAccount) {
    const KeyCase& c = GetParam();
    std::vector<std::string> asked;
    // Stands in for the protocol's own key check and records the accounts it is asked about, so
    // the test can see both the answer's effect and who was looked up.
    KeyAttempt attempt{kClient, c.user, [&](const core::User& account) {
                           asked.push_back(account.Username);
                           return c.keyFits;
                       }};
    auto login = gate_->EnterWithKey(attempt);
    if (auto refusal = refusalOf(c.outcome)) {
        ASSERT_FALSE(login.has_value());
        EXPECT_EQ(login.error(), *refusal);
    } else {
        ASSERT_TRUE(login.has_value());
        expectView(*login, "top.txt", true);
    }
    expectLogged(c.logged);
    // The protocol is asked about the account of that name only; an unknown name never.
    EXPECT_EQ(asked, std::string_view(c.user) == "nobody" ? std::vector<std::string>{} : std::vector<std::string>{c.user});
    EXPECT_EQ(throttle_->Tracked(), 0u) << "keys are not throttled";
}

INSTANTIATE_TEST_SUITE_P(Cases, LoginGateKeys,
                         testing::Values(KeyCase{"KeyOfTheAccount", "keyed", true, Outcome::in, "KEY keyed from 192.0.2.7"},
                                         KeyCase{"KeyOfAnotherAccount", "keyed", false, Outcome::credentials,
                                                 "KEYNO keyed from 192.0.2.7"},
                                         KeyCase{"KeyForUnknownUser", "nobody", true, Outcome::credentials,
                                                 "KEYNO nobody from 192.0.2.7"}),
                         [](const auto& info) { return std::string(info.param.name); });

class LoginGateOther : public LoginGateFixture, public testing::Test {
protected:
    void SetUp() override { setUpGate(); }
    void TearDown() override { tearDownGate(); }
};

// An accepted offer logs nothing, while a refused one does. The accepted offer has to come first,
// since the log is read from its start each time.
TEST_F(LoginGateOther, KeyOfferedIsAcceptedWithoutLoggingIn) {
    KeyAttempt fits{kClient, "keyed", [](const core::User&) { return true; }};
    KeyAttempt other{kClient, "keyed", [](const core::User&) { return false; }};
    EXPECT_TRUE(gate_->KeyAccepted(fits));
    expectLogged("");
    EXPECT_FALSE(gate_->KeyAccepted(other));
    expectLogged("KEYNO keyed from 192.0.2.7");
}

// Resuming takes a name and no password, and gives the same view a login would.
TEST_F(LoginGateOther, ResumeOpensTheViewOfAnEarlierLogin) {
    auto alice = gate_->Resume("alice");
    ASSERT_TRUE(alice.has_value());
    expectView(*alice, "top.txt", true);
    auto homer = gate_->Resume("homer");
    ASSERT_TRUE(homer.has_value());
    expectView(*homer, "mine.txt", true);
    expectLogged("");  // not a new login

    // An account that no longer exists is reported as an unavailable home. Expecting exactly one
    // line here also shows that the two earlier resumes logged nothing.
    auto gone = gate_->Resume("gone");
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error(), LoginRefusal::home_unavailable);
    expectLogged("Cannot open the home of user gone: no such account");
}

}  // namespace
}  // namespace tolvane::net
