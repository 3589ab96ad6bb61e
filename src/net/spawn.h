#pragma once
// Starting a coroutine whose failure is reported: an exception that escapes it is logged with
// what the coroutine was doing, never dropped.

#include <exception>
#include <string>
#include <utility>

#include "core/logger.h"
#include "net/asio.h"

namespace tolvane::net {

template <class Executor>
void Spawn(const Executor& executor, asio::awaitable<void> work, core::Logger& log, std::string what) {
    asio::co_spawn(executor, std::move(work), [&log, what = std::move(what)](std::exception_ptr failure) {
        if (!failure) return;
        try {
            std::rethrow_exception(failure);
        } catch (...) {
            log.Error("{} failed: {}", what, core::CurrentExceptionText());
        }
    });
}

}  // namespace tolvane::net
