#pragma once
// The main window's USB-key status follows the link's device list: a key listed, or none.

#include <memory>

#include "async/notices.hpp"
#include "gui/host.hpp"
#include "services/ws_client/link_state.hpp"

namespace talv::gui {

// Tells the GUI through `port` whether a key is listed, at once and after every change of the
// device list that changes the answer, until it goes; from any thread the list is written on.
class UkeyStatusFeed {
public:
    UkeyStatusFeed(const std::shared_ptr<services::ws_client::LinkState>& link, std::shared_ptr<GuiPort> port);

private:
    struct Told;
    std::shared_ptr<Told> m_told;
    async::Notices::Handle m_changes;
};

}  // namespace talv::gui
