#include "net/event_loops.h"

#include <algorithm>

namespace tolvane::net {

EventLoops::EventLoops(unsigned count) {
    count = std::max(count, 1u);
    for (unsigned i = 0; i < count; ++i) {
        // One thread runs each loop: the hint lets it skip waking other threads.
        loops_.push_back(std::make_unique<asio::io_context>(1));
        guards_.push_back(asio::make_work_guard(*loops_.back()));
    }
    for (auto& loop : loops_) threads_.emplace_back([&io = *loop] { io.run(); });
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
        (void)loops_[i].release();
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
