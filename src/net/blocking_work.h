#pragma once
// Work that may take milliseconds or block (checking a hashed password, slow storage) runs on
// a small pool of its own, so the threads that serve connections never stall on it.

#include <type_traits>
#include <utility>

#include "net/asio.h"

namespace tolvane::net {

// The pool, created on first use and joined at exit.
asio::thread_pool& BlockingPool();

// Runs fn on the pool and resumes the calling coroutine on its own executor with the result.
// fn must not throw.
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> RunBlocking(F fn) {
    using R = std::invoke_result_t<F&>;
    // A plain completion handler rather than a coroutine lambda: the work and its captures
    // live in one place, moved once onto the pool and the result moved once back.
    return asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(
        [](auto handler, F work) {
            auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
            asio::post(BlockingPool(), [handler = std::move(handler), work = std::move(work),
                                        guard = std::move(guard)]() mutable {
                R result = work();
                auto home = guard.get_executor();
                asio::dispatch(home, [handler = std::move(handler), result = std::move(result)]() mutable {
                    std::move(handler)(std::move(result));
                });
            });
        },
        asio::use_awaitable, std::move(fn));
}

}  // namespace tolvane::net
