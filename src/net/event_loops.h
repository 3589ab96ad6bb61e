#pragma once
// Event loops with one thread each. A connection handed to a loop is served by that thread
// alone: its handlers need no strand, and the loop's queue is not shared with other threads
// that would contend for it. Work may still be posted to a loop from any thread.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/asio.h"

namespace tolvane::net {

// How many threads serve connections: one per core, and at least two, so that one thread held
// up by slow storage never stops all of them.
unsigned ServingThreads();

// Told what a handler threw; the loop goes on with its next handler.
using LoopFailureReport = std::function<void(const std::string& what)>;

class EventLoops {
public:
    // Starts `count` loops (at least one), each running until the set is destroyed.
    explicit EventLoops(unsigned count, LoopFailureReport report = {});
    // Stops the loops, waits for their threads and drops what was still pending on them.
    ~EventLoops();
    EventLoops(const EventLoops&) = delete;
    EventLoops& operator=(const EventLoops&) = delete;

    // The loop for the next connection, taken in turn.
    asio::any_io_executor Next();
    unsigned Size() const { return static_cast<unsigned>(loops_.size()); }

private:
    using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;
    std::vector<std::unique_ptr<asio::io_context>> loops_;
    std::vector<WorkGuard> guards_;
    std::vector<std::thread> threads_;
    std::atomic<unsigned> next_{0};
};

}  // namespace tolvane::net
