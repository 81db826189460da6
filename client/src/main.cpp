#include "api_server/api_server.hpp"
#include "startup/run_client.hpp"
#include "tray/startup_tray.hpp"

int main() {
    auto hooks = talv::tray::desktop_hooks();
    hooks.spawn_background = [](const talv::startup::ClientContext& context) {
        talv::api_server::spawn_api_server(context.runtime.executor(), context.link_state, context.app_state);
    };
    talv::startup::run_client(hooks);
    return 0;
}
