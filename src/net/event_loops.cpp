#include "net/event_loops.h"

#include <algorithm>

#include "core/error.h"

namespace tolvane::net {

namespace {

// A handler that throws must not end its thread, and with it the process: the failure is
// reported and the loop runs on (a loop may be run again after a handler threw).
void runLoop(asio::io_context& io, const LoopFailureReport& report) {
    for (;;) {
        try {
            io.run();
            return;
        } catch (...) {
            if (report) report(core::CurrentExceptionText());
        }
    }
}

}  // namespace

EventLoops::EventLoops(unsigned count, LoopFailureReport report) {
    count = std::max(count, 1u);
    for (unsigned i = 0; i < count; ++i) {
        // One thread runs each loop: the hint lets it skip waking other threads.
        loops_.push_back(std::make_unique<asio::io_context>(1));
        guards_.push_back(asio::make_work_guard(*loops_.back()));
    }
    for (auto& loop : loops_) threads_.emplace_back([&io = *loop, report] { runLoop(io, report); });
}

EventLoops::~EventLoops() {
    for (auto& loop : loops_) loop->stop();
    guards_.clear();
    for (size_t i = 0; i < threads_.size(); ++i) {
        if (threads_[i].get_id() != std::this_thread::get_id()) {
            threads_[i].join();
            continue;
        }
        // Destroyed from one of its own handlers: that thread cannot wait for itself, and its
        // loop must outlive the handler; the thread leaves the stopped loop when it returns.
        threads_[i].detach();
        (void)loops_[i].release();  // left to the detached thread, on purpose
    }
    // The loops go (and with them whatever was pending on them) once no thread runs them.
    loops_.clear();
}

unsigned ServingThreads() { return std::max(2u, std::thread::hardware_concurrency()); }

asio::any_io_executor EventLoops::Next() {
    unsigned index = next_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
    return loops_[index]->get_executor();
}

}  // namespace tolvane::net
