#pragma once
// The seams of start-up: what run_client calls to start the tray and to run the GUI, and what it
// hands to background tasks. The defaults run headless (no tray icon, no window): the client
// then lives until SIGINT or SIGTERM, which take the same road as the tray's Quit item.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "async/runtime.hpp"
#include "async/stop_signal.hpp"
#include "services/ws_client/app_state.hpp"
#include "services/ws_client/link_state.hpp"
#include "state/pin_state.hpp"
#include "utils/pin_channel.hpp"
#include "utils/tray_channel.hpp"
#include "utils/user_notice.hpp"

namespace talv::startup {

// Posts into the tray's event loop from any thread.
class TrayProxy {
public:
    virtual ~TrayProxy() = default;
    // Posts the exit event; false once the loop has ended (the caller ignores it).
    virtual bool post_exit() = 0;
};

// Starts the tray with the sending end of the tray event channel and returns its proxy once the
// tray is up; blocks until then. The tray sends TrayEvent::Quit when the user quits; dropping
// every copy of the sender (the tray thread ended) reads as a quit too.
using StartTray = std::function<tl::expected<std::unique_ptr<TrayProxy>, std::string>(utils::TraySender sender)>;

// What the GUI is started with: the shared state and the receiving ends of the two channels
// that start-up made for it, and what it calls, on the main thread, when its display is gone and
// the toolkit is about to end the process: that runs the shutdown and ends the process with exit
// code 0, never returning.
struct GuiStart {
    std::shared_ptr<services::ws_client::LinkState> link;
    std::shared_ptr<state::PinState> pins;
    std::shared_ptr<services::ws_client::AppState> app;
    utils::TrayReceiver tray_events;
    utils::PinReceiver pin_requests;
    std::function<void()> display_lost;
    // What the background tasks tell the person at the desk while the client runs.
    utils::NoticeReceiver notices;
};

// Runs the GUI on the calling (main) thread until it ends, with the runtime entered on it.
// Success after a quit; an error text when the GUI could not run.
using RunGui = std::function<tl::expected<void, std::string>(GuiStart start)>;

// What background tasks get: they are spawned on the runtime and never awaited.
struct ClientContext {
    async::Runtime& runtime;
    std::shared_ptr<services::ws_client::LinkState> link_state;
    std::shared_ptr<state::PinState> pin_state;
    std::shared_ptr<services::ws_client::AppState> app_state;
    std::shared_ptr<async::StopSignal> stop;  // raised once, at the start of the shutdown
    // Ends the client as the tray's Quit does, with exit code 1; from any thread.
    std::function<void()> end_with_error;
};
using SpawnBackground = std::function<void(const ClientContext& context)>;

// The two places "server" is looked for, in this order.
struct SidecarSearch {
    std::optional<std::filesystem::path> executable_dir;  // none when the executable's path is unknown
    std::filesystem::path build_dir;                      // the folder the client was built in
};

// Says why a start is refused where the person at the desk sees it, and returns once they have
// read it; returns at once when there is no display to say it on.
using TellRefusal = std::function<void(const utils::UserNotice& notice)>;

struct ClientHooks {
    StartTray start_tray;
    RunGui run_gui;
    SpawnBackground spawn_background;  // may be empty
    std::optional<SidecarSearch> sidecar_search;  // empty: beside the executable, then the build folder
    TellRefusal tell_refusal;  // empty: only the log says it
};

// No tray icon: the proxy only holds the tray sender until the exit event.
tl::expected<std::unique_ptr<TrayProxy>, std::string> start_headless_tray(utils::TraySender sender);
// No window: waits on the tray receiver for Quit or its closing.
tl::expected<void, std::string> run_headless_gui(GuiStart start);

// Headless tray and GUI, no background tasks.
ClientHooks headless_hooks();

}  // namespace talv::startup
