/*
 * Starts a detached thread through pthreads, where the stack size can be set. The callable travels
 * to the new thread as a heap pointer, whose ownership passes over only once creation succeeds.
 */
#include "net/thread.h"

#include <pthread.h>

#include <memory>

#include <fmt/format.h>

namespace tolvane::net {
namespace {

void* runWork(void* arg) {
    // Taking ownership first destroys the callable when the work returns. Nothing here catches an
    // exception, so the work must handle its own.
    std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(arg));
    (*work)();
    return nullptr;
}

}  // namespace

core::Result<void> StartThread(std::size_t stackBytes, std::function<void()> work) {
    pthread_attr_t attr;
    // The pthread calls return their error number rather than report it in errno, so rc is what
    // gets translated.
    if (int rc = pthread_attr_init(&attr); rc != 0) return core::Fail(fmt::format("start thread: {}", core::ErrnoText(rc)));
    struct AttrGuard {
        pthread_attr_t* attr;
        ~AttrGuard() { pthread_attr_destroy(attr); }
    } guard{&attr};
    if (int rc = pthread_attr_setstacksize(&attr, stackBytes); rc != 0)
        return core::Fail(fmt::format("start thread: stack size: {}", core::ErrnoText(rc)));
    if (int rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED); rc != 0)
        return core::Fail(fmt::format("start thread: {}", core::ErrnoText(rc)));
    auto owned = std::make_unique<std::function<void()>>(std::move(work));
    pthread_t thread;
    if (int rc = pthread_create(&thread, &attr, &runWork, owned.get()); rc != 0)
        return core::Fail(core::Error{core::KindOfErrno(rc), fmt::format("start thread: {}", core::ErrnoText(rc))});
    (void)owned.release();  // the thread owns it now
    return {};
}

}  // namespace tolvane::net
