/*
 * Fills start-up's hooks for a desktop run, taking the headless set as the base and replacing its
 * tray and GUI entries.
 */
#include "tray/startup_tray.hpp"

#include "gui/run_gui.hpp"
#include "tray/tray.hpp"

namespace talv::tray {
namespace {

class ClientTrayProxy final : public startup::TrayProxy {
public:
    explicit ClientTrayProxy(tray::TrayProxy proxy) : m_proxy(std::move(proxy)) {}
    // True says only that the event was queued, not that the loop has handled it; false means the
    // loop had already ended.
    bool post_exit() override { return m_proxy.post(ExitEvent{}); }

private:
    tray::TrayProxy m_proxy;
};

}  // namespace

tl::expected<std::unique_ptr<startup::TrayProxy>, std::string> start_tray_for_client(utils::TraySender sender) {
    auto proxy = start_tray(std::move(sender));
    if (!proxy) return tl::unexpected(proxy.error());
    return std::make_unique<ClientTrayProxy>(std::move(*proxy));
}

startup::ClientHooks desktop_hooks() {
    startup::ClientHooks hooks = startup::headless_hooks();
    hooks.start_tray = start_tray_for_client;
    hooks.run_gui = gui::run_gui;
    return hooks;
}

}  // namespace talv::tray
