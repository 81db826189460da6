/*
 * Holds one AppState for the whole process behind a mutex: the first state published stays, and
 * later publishers get that one back instead of their own.
 */
#include "utils/app_state.hpp"

#include <mutex>

namespace talv::utils {
namespace {

struct AppStateSlot {
    std::mutex mutex;
    std::shared_ptr<AppState> state;
};

AppStateSlot& slot() {
    // Never deleted, so it stays usable while other statics are destroyed at exit.
    static auto* const instance = new AppStateSlot();
    return *instance;
}

}  // namespace

std::shared_ptr<AppState> new_app_state() {
    return std::make_shared<AppState>(services::ws_client::new_ws_client());
}

std::shared_ptr<AppState> publish_app_state(std::shared_ptr<AppState> state) {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    if (!s.state) s.state = std::move(state);
    return s.state;
}

std::shared_ptr<AppState> published_app_state() {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    return s.state;
}

}  // namespace talv::utils
