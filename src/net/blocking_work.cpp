#include "net/blocking_work.h"

namespace tolvane::net {

namespace {
// Two threads keep a burst of logins from queueing behind one slow hash, without taking
// more of the machine than the network threads leave.
constexpr int kBlockingThreads = 2;
}  // namespace

asio::thread_pool& BlockingPool() {
    static asio::thread_pool pool(kBlockingThreads);
    return pool;
}

}  // namespace tolvane::net
