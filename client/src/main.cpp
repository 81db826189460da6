// The program: start-up's seams filled with the tray thread, the Qt GUI and the HTTP API.

#include <platform/process.hpp>
#include <platform/standard_streams.hpp>

#include "api_server/api_server.hpp"
#include "gui/run_gui.hpp"
#include "startup/run_client.hpp"
#include "tray/notice_window.hpp"
#include "tray/tray.hpp"

namespace {

class ClientTrayProxy final : public talv::startup::TrayProxy {
public:
    explicit ClientTrayProxy(talv::tray::TrayProxy proxy) : m_proxy(std::move(proxy)) {}
    bool post_exit() override { return m_proxy.post(talv::tray::ExitEvent{}); }

private:
    talv::tray::TrayProxy m_proxy;
};

}  // namespace

int main() {
    // A core of this process would hold cached PINs, opened private keys and what is typed into a
    // PIN window: none is ever written. The crash line in the log stays.
    (void)platform::make_undumpable();
    // Before the log, the instance lock or the runtime open anything in place of the console.
    platform::fill_closed_standard_streams();
    // The tray thread hands back the model of its icon; the GUI, started later on this thread,
    // shows it.
    std::optional<talv::tray::TrayModel> tray_model;
    auto hooks = talv::startup::headless_hooks();
    hooks.start_tray = [&tray_model](talv::utils::TraySender sender)
        -> tl::expected<std::unique_ptr<talv::startup::TrayProxy>, std::string> {
        auto model = talv::tray::start_tray(std::move(sender));
        if (!model) return tl::unexpected(model.error());
        tray_model = *model;
        return std::make_unique<ClientTrayProxy>(model->proxy);
    };
    hooks.run_gui = [&tray_model](talv::startup::GuiStart start) {
        return talv::gui::run_gui(std::move(start), std::move(tray_model));
    };
    hooks.spawn_background = [](const talv::startup::ClientContext& context) {
        talv::api_server::spawn_api_server(context.runtime.executor(), context.link_state, context.pin_state,
                                           context.app_state, context.end_with_error);
    };
    hooks.tell_refusal = talv::tray::show_notice_and_wait;
    return talv::startup::run_client(hooks);
}
