/*
 * Picks where the state lives: a Redis address in the configuration gives RedisState, none gives
 * MemoryState, and the caller owns either one as a SharedState.
 */
#include "state/shared_state.h"

#include "state/memory_state.h"
#include "state/redis_state.h"

namespace tolvane::state {

std::unique_ptr<SharedState> Open(const core::StateConfig& config, std::chrono::seconds sessionTimeout,
                                  LoginThrottleSettings throttle, core::Logger& logger) {
    if (config.Redis) return std::make_unique<RedisState>(*config.Redis, sessionTimeout, throttle, logger);
    return std::make_unique<MemoryState>(sessionTimeout, throttle, logger);
}

}  // namespace tolvane::state
