/*
 * Carries commands to Redis over one connection owned by a single worker thread. Send queues a job
 * under the lock; run takes jobs out in batches and serve exchanges them, connecting first when
 * needed. Ask and AskBlocking are wrappers over Send that wait for the callback. Every job's
 * callback is run once, with a default RedisAnswer when the link is down, the queue is full or the
 * object is being destroyed. The connection and retry state are touched by the worker alone, so
 * they need no lock.
 */
#include "state/redis_link.h"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <future>

namespace tolvane::state {
namespace {

// Splits the time into whole seconds and the remaining microseconds: 1,500,000 becomes 1 and
// 500,000.
timeval toTimeval(std::chrono::microseconds d) {
    return timeval{static_cast<time_t>(d.count() / 1'000'000), static_cast<suseconds_t>(d.count() % 1'000'000)};
}

// Copies what is needed out of the reply, which the caller frees afterwards. An error reply still
// counts as reached, since Redis did answer.
RedisAnswer answerOf(const redisReply& reply) {
    RedisAnswer answer;
    answer.reached = true;
    switch (reply.type) {
        case REDIS_REPLY_NIL: answer.nil = true; break;
        case REDIS_REPLY_INTEGER: answer.integer = reply.integer; break;
        case REDIS_REPLY_ERROR:
            answer.error = true;
            answer.text.assign(reply.str, reply.len);
            break;
        case REDIS_REPLY_STRING:
        case REDIS_REPLY_STATUS: answer.text.assign(reply.str, reply.len); break;
        case REDIS_REPLY_ARRAY:
            // Elements of other types are skipped, so positions in integers match the reply only
            // when all its elements are integers.
            for (size_t i = 0; i < reply.elements; ++i)
                if (reply.element[i]->type == REDIS_REPLY_INTEGER) answer.integers.push_back(reply.element[i]->integer);
            break;
        default: break;
    }
    return answer;
}

void finish(RedisLink::Done& done, RedisAnswer answer) {
    if (done) done(std::move(answer));
}

}  // namespace

// The worker starts in the last initializer, so each member that run uses must be declared before
// thread_.
RedisLink::RedisLink(core::RedisAddress address, core::Logger& logger)
    : address_(std::move(address)),
      logger_(logger),
      context_(nullptr, redisFree),
      thread_([this](std::stop_token stop) { run(stop); }) {}

RedisLink::~RedisLink() {
    thread_.request_stop();
    thread_.join();
    // After the join nobody else takes jobs, so the ones left are answered here and their waiters
    // wake up.
    for (auto& job : queue_) finish(job.done, RedisAnswer{});
}

void RedisLink::Send(Command command, Done done) {
    {
        std::lock_guard lock(mu_);
        if (queue_.size() < kMaxQueued) {
            // The callback is moved only on this branch, so it is still whole for the refusal
            // below, which runs after the lock is released.
            queue_.push_back(Job{std::move(command), std::move(done)});
            wake_.notify_one();
            return;
        }
    }
    // SECURITY: a store that cannot keep up must not grow the queue without bound.
    finish(done, RedisAnswer{});
}

asio::awaitable<RedisAnswer> RedisLink::Ask(Command command) {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(RedisAnswer)>(
        [this](auto handler, Command command) {
            // Keeps the caller's executor from running out of work while the command is with the
            // worker thread.
            auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
            Send(std::move(command), [handler = std::move(handler), guard = std::move(guard)](RedisAnswer answer) mutable {
                auto home = guard.get_executor();
                // The callback may run on the worker thread; dispatch takes the coroutine back to
                // its own executor before it resumes.
                asio::dispatch(home, [handler = std::move(handler), answer = std::move(answer)]() mutable {
                    std::move(handler)(std::move(answer));
                });
            });
        },
        asio::use_awaitable, std::move(command));
}

// Must not be called from a Done callback run by the worker: it would block the very thread that
// has to produce the answer.
RedisAnswer RedisLink::AskBlocking(Command command) {
    std::promise<RedisAnswer> promise;
    auto future = promise.get_future();
    Send(std::move(command), [&promise](RedisAnswer answer) { promise.set_value(std::move(answer)); });
    return future.get();
}

void RedisLink::run(std::stop_token stop) {
    std::vector<Job> batch;
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock(mu_);
            // Asleep until there is work, or until it is time to connect again.
            if (context_) wake_.wait(lock, stop, [&] { return !queue_.empty(); });
            else wake_.wait_until(lock, stop, nextAttempt_, [&] { return !queue_.empty(); });
            // A stop request ends either wait too. Jobs still queued are left for the destructor
            // to answer.
            if (stop.stop_requested()) return;
            while (!queue_.empty() && batch.size() < kMaxBatch) {
                batch.push_back(std::move(queue_.front()));
                queue_.pop_front();
            }
        }
        // Runs without the lock, so Send is not held up by network calls. The batch is empty when
        // the wait ended only because a retry was due; then serve just tries to connect.
        serve(batch);
        batch.clear();
    }
}

void RedisLink::serve(std::vector<Job>& batch) {
    if (!context_ && Clock::now() >= nextAttempt_) connect();
    size_t answered = 0;
    if (context_ && !batch.empty()) {
        answered = exchange(batch, 0);
        // A connection found broken may be an old one to a Redis that has restarted since:
        // one fresh try before the rest is given up. (A command whose answer was lost on the
        // way goes out again.)
        if (answered < batch.size() && connect()) {
            // Resumes at the first unanswered job: if two of five were answered before the break,
            // the third to fifth are sent again.
            answered = exchange(batch, answered);
            // connect records its own failures; this covers a connection that was made and then
            // broke again.
            if (answered < batch.size()) wentDown(problem_);
        }
    }
    // While the link is down, nothing waits for it.
    for (size_t i = answered; i < batch.size(); ++i) finish(batch[i].done, RedisAnswer{});
}

bool RedisLink::connect() {
    disconnect();
    auto limit = toTimeval(kCallTime);
    context_.reset(redisConnectWithTimeout(address_.Host.c_str(), address_.Port, limit));
    std::optional<std::string> problem;
    if (!context_) problem = "out of memory";
    else if (context_->err || redisSetTimeout(context_.get(), limit) != REDIS_OK) problem = context_->errstr;
    // A PING last: a Redis that accepts connections but does not answer is down too.
    if (!problem && !address_.Password.empty()) problem = setUp({"AUTH", address_.Password});
    // A new connection starts in database 0, so that one needs no SELECT.
    if (!problem && address_.Database != 0) problem = setUp({"SELECT", std::to_string(address_.Database)});
    if (!problem) problem = setUp({"PING"});
    if (problem) {
        // The reason is already copied into a string, because freeing the context frees its error
        // text.
        disconnect();
        wentDown(*problem);
        return false;
    }
    cameBack();
    return true;
}

// Runs one command and waits for its reply; an empty result means success. Words go with explicit
// lengths, so they may hold any bytes.
std::optional<std::string> RedisLink::setUp(const Command& command) {
    std::vector<const char*> argv;
    std::vector<size_t> lengths;
    for (const auto& word : command) {
        argv.push_back(word.data());
        lengths.push_back(word.size());
    }
    void* raw = redisCommandArgv(context_.get(), static_cast<int>(argv.size()), argv.data(), lengths.data());
    if (raw == nullptr) return std::string(context_->errstr);
    std::unique_ptr<redisReply, void (*)(void*)> reply(static_cast<redisReply*>(raw), freeReplyObject);
    // The reply names the command only (an AUTH refusal never repeats the password).
    if (reply->type == REDIS_REPLY_ERROR) return command[0] + " refused: " + std::string(reply->str, reply->len);
    return std::nullopt;
}

void RedisLink::disconnect() { context_.reset(); }

// Pipelines the jobs: all commands are buffered first, then the replies are read in the same
// order, so the reply at each step belongs to that job. Returns the index of the first unanswered
// job, or the batch size when all were answered.
size_t RedisLink::exchange(std::vector<Job>& jobs, size_t from) {
    std::vector<const char*> argv;
    std::vector<size_t> lengths;
    for (size_t i = from; i < jobs.size(); ++i) {
        argv.clear();
        lengths.clear();
        for (const auto& word : jobs[i].command) {
            argv.push_back(word.data());
            lengths.push_back(word.size());
        }
        if (redisAppendCommandArgv(context_.get(), static_cast<int>(argv.size()), argv.data(), lengths.data()) !=
            REDIS_OK) {
            problem_ = context_->errstr;
            disconnect();
            // Appending only fills the output buffer and no reply has been read, so every job from
            // here on is still unanswered.
            return from;
        }
    }
    for (size_t i = from; i < jobs.size(); ++i) {
        void* raw = nullptr;
        if (redisGetReply(context_.get(), &raw) != REDIS_OK || raw == nullptr) {
            problem_ = context_->err ? context_->errstr : "no reply";
            disconnect();
            // Callbacks of earlier jobs have already run; returning i keeps them from being sent
            // or answered twice.
            return i;
        }
        std::unique_ptr<redisReply, void (*)(void*)> reply(static_cast<redisReply*>(raw), freeReplyObject);
        finish(jobs[i].done, answerOf(*reply));
    }
    return jobs.size();
}

void RedisLink::wentDown(const std::string& reason) {
    auto now = Clock::now();
    // The first failure waits kFirstRetry, the second in a row twice that, the third four times,
    // up to kLongestRetry.
    retry_ = down_ ? std::min<Clock::duration>(retry_ * 2, kLongestRetry) : Clock::duration(kFirstRetry);
    nextAttempt_ = now + retry_;
    down_ = true;
    // The time of the last warning survives a reconnect, so a link that keeps dropping does not
    // flood the log.
    if (!lastWarning_ || now - *lastWarning_ >= kWarnEvery) {
        lastWarning_ = now;
        logger_.Warn("Shared state store {} unreachable: {}; web sessions answer 503 and logins are throttled by "
                     "this instance alone until it returns",
                     address_.Display(), reason);
    }
}

void RedisLink::cameBack() {
    retry_ = kFirstRetry;
    // A broken connection replaced at the first try was never marked down, so nothing is logged
    // for it.
    if (!down_) return;
    down_ = false;
    logger_.Info("Shared state store {} reachable again", address_.Display());
}

}  // namespace tolvane::state
