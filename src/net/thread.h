#pragma once
// Threads with a chosen stack size, for work that blocks (one SSH connection each).

#include <cstddef>
#include <functional>

#include "core/error.h"

namespace tolvane::net {

// Starts a detached thread running `work` on a stack of `stackBytes`. Fails (and `work` is
// dropped without running) when the system refuses another thread.
core::Result<void> StartThread(std::size_t stackBytes, std::function<void()> work);

}  // namespace tolvane::net
