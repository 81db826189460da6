/*
 * Claims the tray selection on one X connection, announces it, and then leaves that connection to
 * a background thread that answers dock requests. The thread hands the latest docked icon to the
 * test through a field guarded by a mutex, so a test polls for it after starting its client.
 * Listing the visible windows uses a separate short-lived connection and needs no host.
 */
#pragma once
// A desktop's system tray for tests on a private Xvfb: a small tray host of our own (the
// freedesktop system-tray protocol: own the tray selection, take dock requests), and the windows a
// person would see on the display.

#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace talv::test {

// Compared with data32[1] of a tray opcode message; data32[2] then carries the icon window.
inline constexpr std::uint32_t kRequestDock = 0;

// The 0 asks the server to create the atom if it does not exist yet, so XCB_ATOM_NONE comes back
// only when the request failed.
inline xcb_atom_t intern(xcb_connection_t* c, const char* name) {
    auto cookie = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookie, nullptr);
    if (reply == nullptr) return XCB_ATOM_NONE;
    xcb_atom_t atom = reply->atom;
    std::free(reply);
    return atom;
}

// Owns the tray selection of screen 0 with a small panel window, and embeds every icon window
// that asks to be docked into it.
class TrayHost {
public:
    // A failed connection returns before the thread starts, which is what ready() reports.
    explicit TrayHost(const std::string& display) {
        int screen_number = 0;
        m_conn = xcb_connect(display.c_str(), &screen_number);
        if (xcb_connection_has_error(m_conn)) return;
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_conn)).data;
        m_root = screen->root;
        m_panel = xcb_generate_id(m_conn);
        // The values must follow the bit order of the mask: background pixel first, then event
        // mask.
        const std::uint32_t values[] = {screen->white_pixel,
                                        XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY};
        xcb_create_window(m_conn, XCB_COPY_FROM_PARENT, m_panel, m_root, 0, 0, 200, 48, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK,
                          values);
        xcb_map_window(m_conn, m_panel);
        m_opcode = intern(m_conn, "_NET_SYSTEM_TRAY_OPCODE");
        const xcb_atom_t selection = intern(m_conn, ("_NET_SYSTEM_TRAY_S" + std::to_string(screen_number)).c_str());
        const xcb_atom_t manager = intern(m_conn, "MANAGER");
        // Ownership is requested before the announcement, because a client that hears of the tray
        // looks up the selection's owner to find where to send its dock request.
        xcb_set_selection_owner(m_conn, m_panel, selection, XCB_CURRENT_TIME);

        // Tell clients already running that a tray has appeared.
        xcb_client_message_event_t announce{};
        announce.response_type = XCB_CLIENT_MESSAGE;
        announce.format = 32;
        announce.window = m_root;
        announce.type = manager;
        announce.data.data32[0] = XCB_CURRENT_TIME;
        announce.data.data32[1] = selection;
        announce.data.data32[2] = m_panel;
        xcb_send_event(m_conn, 0, m_root, XCB_EVENT_MASK_STRUCTURE_NOTIFY, reinterpret_cast<const char*>(&announce));
        xcb_flush(m_conn);
        // Started last, so run() can read m_panel and m_opcode without a lock: neither changes
        // afterwards.
        m_thread = std::thread([this] { run(); });
    }
    // The thread uses the connection, so it must be joined before the disconnect. It notices
    // m_stop after at most one 10 ms sleep once the queue is empty.
    ~TrayHost() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_conn != nullptr) xcb_disconnect(m_conn);
    }
    TrayHost(const TrayHost&) = delete;
    TrayHost& operator=(const TrayHost&) = delete;

    bool ready() const { return m_thread.joinable(); }
    xcb_window_t panel() const { return m_panel; }
    // Empty until run() has handled a dock request; locked because that happens on the other
    // thread.
    std::optional<xcb_window_t> docked() {
        std::lock_guard lock(m_mutex);
        return m_docked;
    }

private:
    // Polls instead of blocking for an event, since a blocked wait would not see m_stop and the
    // destructor's join would hang.
    void run() {
        while (!m_stop) {
            xcb_generic_event_t* event = xcb_poll_for_event(m_conn);
            if (event == nullptr) {
                if (xcb_connection_has_error(m_conn)) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            // The top bit marks events sent by another client, as dock requests are: 161 & 0x7f
            // gives 33, XCB_CLIENT_MESSAGE.
            if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
                if (message->type == m_opcode && message->data.data32[1] == kRequestDock) {
                    const xcb_window_t icon = message->data.data32[2];
                    xcb_reparent_window(m_conn, icon, m_panel, 0, 0);
                    const std::uint32_t size[] = {24, 24};
                    xcb_configure_window(m_conn, icon, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
                    xcb_map_window(m_conn, icon);
                    // Flushed before m_docked is set, so a test that sees the icon knows the
                    // embedding requests have already gone out.
                    xcb_flush(m_conn);
                    std::lock_guard lock(m_mutex);
                    // A later dock request replaces the earlier icon here.
                    m_docked = icon;
                }
            }
            std::free(event);
        }
    }

    xcb_connection_t* m_conn = nullptr;
    xcb_window_t m_root = 0;
    xcb_window_t m_panel = 0;
    xcb_atom_t m_opcode = XCB_ATOM_NONE;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::optional<xcb_window_t> m_docked;
    std::thread m_thread;
};

// The viewable windows directly below the root, on a connection of the test's own.
inline std::vector<xcb_window_t> viewable_top_levels(const std::string& display) {
    std::vector<xcb_window_t> out;
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c)) {
        // xcb_connect returns an object even on failure, and it still has to be released.
        xcb_disconnect(c);
        return out;
    }
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    if (xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr)) {
        // Children come in stacking order, bottom to top, so two results are equal only if the
        // same windows are stacked the same way.
        xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            auto* attributes =
                xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr);
            // A window may vanish between the two queries; its reply is then null and it is
            // skipped.
            if (attributes != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE) out.push_back(children[i]);
            std::free(attributes);
        }
        std::free(tree);
    }
    xcb_disconnect(c);
    return out;
}

}  // namespace talv::test
