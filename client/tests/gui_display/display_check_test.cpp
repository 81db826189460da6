// The display check on an X server that resets once its last client leaves, as a bare server does.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <xcb/xcb.h>

#include "../support/x_display.hpp"
#include "gui/display_check.hpp"
#include "testing/temp_env.hpp"

namespace talv::gui {
namespace {

using namespace std::chrono_literals;
using Connection = std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)>;

constexpr std::string_view kMark = "TALV_DISPLAY_CHECK_MARK";

// A connection to `DISPLAY`; a server still resetting refuses it for a while, so it is asked again.
Connection connect_when_served() {
    Connection connection(xcb_connect(nullptr, nullptr), &xcb_disconnect);
    for (int tries = 0; xcb_connection_has_error(connection.get()) != 0 && tries < 500; ++tries) {
        std::this_thread::sleep_for(10ms);
        connection.reset(xcb_connect(nullptr, nullptr));
    }
    return connection;
}

xcb_window_t root_of(xcb_connection_t* connection) { return xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root; }

xcb_atom_t mark_atom(xcb_connection_t* connection) {
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, kMark.size(), kMark.data()), nullptr), &std::free);
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// The text of the mark on the root window; empty once the server has reset, which clears it.
std::string read_mark(xcb_connection_t* connection) {
    const auto cookie = xcb_get_property(connection, 0, root_of(connection), mark_atom(connection), XCB_ATOM_STRING, 0, 64);
    std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(xcb_get_property_reply(connection, cookie, nullptr),
                                                                          &std::free);
    if (!reply) return {};
    return {static_cast<const char*>(xcb_get_property_value(reply.get())),
            static_cast<std::size_t>(xcb_get_property_value_length(reply.get()))};
}

// The check's connection stays until the toolkit has its own: had it left first, it would have
// been the last client, and the server would have reset and might have refused the toolkit's
// connection, which ends the client.
TEST(DisplayCheck, HoldsItsConnectionUntilTheToolkitHasConnected) {
    if (!talv::test::have_program("Xvfb")) GTEST_SKIP() << "Xvfb missing";
    const talv::test::TempDir temp;
    talv::test::XDisplay xvfb(temp.path() / "xvfb.log", talv::test::XDisplay::Reset::WhenLastClientLeaves);
    ASSERT_FALSE(xvfb.display().empty()) << "no X display could be started";
    const talv::test::ScopedEnv display("DISPLAY", xvfb.display());
    const talv::test::ScopedEnv platform("QT_QPA_PLATFORM", "xcb");

    // A client that marks the root window and leaves once the check is done: a mark lasts until a reset.
    auto marker = connect_when_served();
    ASSERT_EQ(xcb_connection_has_error(marker.get()), 0);
    xcb_change_property(marker.get(), XCB_PROP_MODE_REPLACE, root_of(marker.get()), mark_atom(marker.get()),
                        XCB_ATOM_STRING, 8, 4, "mark");
    ASSERT_EQ(read_mark(marker.get()), "mark");
    auto held = check_display();
    ASSERT_TRUE(held) << held.error();
    marker.reset();
    // Time for the server to see the marker leave: a server left with no client resets at once. A
    // slower server only hides a fault here, it never invents one.
    std::this_thread::sleep_for(300ms);

    auto toolkit = connect_when_served();
    ASSERT_EQ(xcb_connection_has_error(toolkit.get()), 0);
    EXPECT_EQ(read_mark(toolkit.get()), "mark");
}

}  // namespace
}  // namespace talv::gui
