#pragma once
// What the PIN guards of the routes and the main window's PIN test share: the soft-identity PIN
// cache and the lock that lets one PIN window ask at a time. One per process, made at start-up and
// handed to the API server and the GUI; tests and benches make their own.

#include <memory>

#include "async/turn_mutex.hpp"
#include "state/pin_cache.hpp"

namespace talv::state {

struct PinState {
    PinCache cache;
    // Held by a guard from its decision to ask until the answer is handled, so at most one PIN
    // request is outstanding; the guards say whose turn a request waits in.
    async::TurnMutex prompt_lock;
};

// An empty cache and a free lock. Cannot fail.
inline std::shared_ptr<PinState> new_pin_state() { return std::make_shared<PinState>(); }

}  // namespace talv::state
