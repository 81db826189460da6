/*
 * Asks the clipboard's owner for its text and waits for the answer, all on a connection opened and
 * closed within one call. The owner writes the text into a property on a window created here, then
 * a notify event tells that it is ready to fetch. Replies and events are held by smart pointers,
 * so each early return releases them.
 */
#pragma once
// What a window put on an X display's clipboard (as Ctrl+C does), read as another client of the
// display reads it: the CLIPBOARD selection converted to UTF-8 text.

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace talv::test {

namespace x_selection_detail {
inline xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
    const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr),
        &std::free);
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}
}  // namespace x_selection_detail

// The clipboard's text on `display`; none when nobody holds the clipboard or no answer comes
// within `limit`.
inline std::optional<std::string> clipboard_text(const std::string& display, std::chrono::milliseconds limit) {
    using x_selection_detail::atom;
    const std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection(xcb_connect(display.c_str(), nullptr), &xcb_disconnect);
    xcb_connection_t* c = connection.get();
    if (xcb_connection_has_error(c)) return std::nullopt;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    // The conversion needs a window to receive the property and the event; it is never mapped, so
    // it does not show up among the visible windows.
    const xcb_window_t window = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, screen->root_visual, 0,
                      nullptr);
    const xcb_atom_t clipboard = atom(c, "CLIPBOARD");
    const xcb_atom_t utf8 = atom(c, "UTF8_STRING");
    const xcb_atom_t into = atom(c, "TALV_TEST_SELECTION");
    xcb_convert_selection(c, window, clipboard, utf8, into, XCB_CURRENT_TIME);
    // Requests are buffered, and polling does not send them.
    xcb_flush(c);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> event(xcb_poll_for_event(c), &std::free);
        if (!event) {
            if (xcb_connection_has_error(c)) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        // Masks the sent-by-a-client bit, which is set when the owner answers: 159 & 0x7f gives
        // 31, XCB_SELECTION_NOTIFY.
        if ((event->response_type & 0x7f) != XCB_SELECTION_NOTIFY) continue;
        const auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(event.get());
        // No property means that nobody holds the clipboard or that the owner could not supply
        // UTF-8.
        if (notify->property == XCB_ATOM_NONE) return std::nullopt;
        const std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> property(
            xcb_get_property_reply(c, xcb_get_property(c, 1, window, into, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20), nullptr), &std::free);
        if (!property) return std::nullopt;
        // Built from the length because property data has no terminating null; an empty property
        // gives an empty string, not nullopt.
        return std::string(static_cast<const char*>(xcb_get_property_value(property.get())),
                           static_cast<std::size_t>(xcb_get_property_value_length(property.get())));
    }
    return std::nullopt;
}

}  // namespace talv::test
