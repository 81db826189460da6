#include "gui/ukey_status.hpp"

#include <mutex>
#include <optional>

namespace talv::gui {

struct UkeyStatusFeed::Told {
    std::weak_ptr<services::ws_client::LinkState> link;
    std::shared_ptr<GuiPort> port;
    std::mutex mutex;
    std::optional<bool> last;

    // Read and posted under one lock: of two writers' notices, the later post carries a list no
    // older than the later write, so the GUI ends on the list as it is.
    void tell() {
        const auto state = link.lock();
        if (!state) return;
        std::lock_guard lock(mutex);
        const bool listed = !services::ws_client::read_device_state(*state).ready_devices.empty();
        if (last == listed) return;
        if (port->post(msg::UkeyStatusChanged{listed})) last = listed;
    }
};

UkeyStatusFeed::UkeyStatusFeed(const std::shared_ptr<services::ws_client::LinkState>& link, std::shared_ptr<GuiPort> port)
    : m_told(std::make_shared<Told>()) {
    m_told->link = link;
    m_told->port = std::move(port);
    m_changes = link->device_state.on_change([told = m_told] { told->tell(); });
    m_told->tell();
}

}  // namespace talv::gui
