#pragma once
// One connection to Redis, served by a thread of its own with hiredis's blocking API, so no
// event loop ever waits on Redis. Commands queue up and go out together (pipelined); each
// answer comes back to whoever asked: a coroutine on its own executor, a thread that waits,
// or nobody.
//
// Every call is bounded in time: connecting and each read or write give up after kCallTime.
// A link that fails is down: what is asked meanwhile is answered "not reached" at once, and
// the link connects again in the background after a wait that doubles up to kLongestRetry.
// While it is down, one warning a minute says so.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "core/config.h"
#include "core/logger.h"

struct redisContext;

namespace tolvane::state {

namespace asio = boost::asio;

// What one command got back.
struct RedisAnswer {
    bool reached = false;  // false: not sent, or no answer in time; nothing else is set
    bool nil = false;
    bool error = false;    // an error reply; its text in `text`
    std::string text;      // a string or status reply
    long long integer = 0;
    std::vector<long long> integers;  // an array reply's integer elements
};

class RedisLink {
public:
    using Command = std::vector<std::string>;
    using Done = std::move_only_function<void(RedisAnswer)>;

    static constexpr auto kCallTime = std::chrono::seconds(1);
    static constexpr auto kFirstRetry = std::chrono::milliseconds(100);
    static constexpr auto kLongestRetry = std::chrono::seconds(2);
    static constexpr auto kWarnEvery = std::chrono::minutes(1);
    // Commands waiting at most; beyond, a command is answered "not reached" at once.
    static constexpr size_t kMaxQueued = 10000;
    // Commands sent together at most.
    static constexpr size_t kMaxBatch = 256;

    RedisLink(core::RedisAddress address, core::Logger& logger);
    ~RedisLink();
    RedisLink(const RedisLink&) = delete;
    RedisLink& operator=(const RedisLink&) = delete;

    // Queues the command; `done` (may be empty) runs on the link's thread with the answer.
    void Send(Command command, Done done);
    // The answer, resuming the calling coroutine on its own executor.
    asio::awaitable<RedisAnswer> Ask(Command command);
    // The answer, blocking the calling thread: never call it on an event loop.
    RedisAnswer AskBlocking(Command command);

private:
    struct Job {
        Command command;
        Done done;
    };
    using Clock = std::chrono::steady_clock;

    void run(std::stop_token stop);
    // Answers the jobs, connecting first when it is time to.
    void serve(std::vector<Job>& batch);
    // Connects (AUTH, SELECT and a PING included); false, the link down, when it cannot.
    bool connect();
    // One command of the connection's setup; why it failed, if it did.
    std::optional<std::string> setUp(const Command& command);
    void disconnect();
    // Sends the jobs from `from` on together and answers them in order; the index of the
    // first left unanswered when the connection failed (then closed, the reason in
    // problem_), else the count.
    size_t exchange(std::vector<Job>& jobs, size_t from);
    void wentDown(const std::string& reason);
    void cameBack();

    const core::RedisAddress address_;
    core::Logger& logger_;

    std::mutex mu_;
    std::condition_variable_any wake_;
    std::deque<Job> queue_;

    // The link's thread alone touches these.
    std::unique_ptr<redisContext, void (*)(redisContext*)> context_;
    Clock::time_point nextAttempt_{};
    Clock::duration retry_ = kFirstRetry;
    bool down_ = false;
    std::string problem_;  // why the last exchange failed
    std::optional<Clock::time_point> lastWarning_;

    std::jthread thread_;  // last: it starts once the rest is whole
};

}  // namespace tolvane::state
