#pragma once
// The tray: its logic runs on a thread of its own with a small event loop, reached through a proxy;
// the visible icon and menu are Qt objects of the main thread (tray/tray_icon.hpp) that only post
// into that loop. Quit goes from here to the GUI over the tray event channel; at the end of the
// shutdown start-up posts Exit, which stops the loop.

#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <QImage>
#include <tl/expected.hpp>

#include "utils/tray_channel.hpp"

namespace talv::tray {

using utils::TrayEvent;
using utils::TraySender;

enum class TrayIconEventKind { Click, DoubleClick, PointerEnter, PointerMove, PointerLeave };
struct TrayIconEvent {
    TrayIconEventKind kind;
};
struct MenuEvent {
    std::string id;
};
struct ExitEvent {};
// The loop's user events: a click on the icon, a menu item chosen, the request to end.
using TrayUserEvent = std::variant<TrayIconEvent, MenuEvent, ExitEvent>;

class TrayLoop;

// Posts into the tray's loop from any thread; false once the loop has ended.
class TrayProxy {
public:
    TrayProxy() = default;
    explicit TrayProxy(std::shared_ptr<TrayLoop> loop) : m_loop(std::move(loop)) {}
    bool post(TrayUserEvent event) const;
    // Ends the loop without an event, as when the tray cannot show its icon: the tray thread ends
    // and releases its sender of the tray event channel, which the GUI reads as a quit.
    void end_loop() const;

private:
    std::shared_ptr<TrayLoop> m_loop;
};

enum class ControlFlow { Wait, Exit };

class TrayLoop {
public:
    bool post(TrayUserEvent event);
    // Runs `handler` for every event until it answers Exit; the loop waits, it never polls.
    template <class Handler>
    int run(Handler&& handler) {
        while (std::optional<TrayUserEvent> event = next()) {
            if (handler(*event) == ControlFlow::Exit) break;
        }
        end();
        return 0;
    }
    // Stops the loop; events still queued are dropped and later posts fail.
    void end();

private:
    // The next event; nothing once the loop has been ended.
    std::optional<TrayUserEvent> next();
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<TrayUserEvent> m_events;
    bool m_ended = false;
};

inline constexpr const char* kTrayId = "talv-client-tray";
inline constexpr const char* kTrayTooltip = "TALV 客户端";
inline constexpr const char* kQuitItemId = "quit";

struct TrayMenuItem {
    enum class Kind { Text, Separator } kind;
    std::string id;
    std::string text;
    bool enabled = false;
};

// What the main thread shows in the system tray, built by the tray thread. The icon is decoded by
// the main thread: Qt takes the first thread that touches it for its main thread.
struct TrayModel {
    std::string id;
    std::string tooltip;
    std::vector<TrayMenuItem> menu;
    TrayProxy proxy;
};

// Decodes the built-in PNG (main thread); errors carry "加载托盘图标失败: {}" / "创建托盘图标失败: {}".
tl::expected<QImage, std::string> load_tray_icon();
std::vector<TrayMenuItem> tray_menu();

// Starts the tray thread and waits for its model, which holds the proxy into its loop; fails with
// "等待托盘 proxy 失败: {}".
tl::expected<TrayModel, std::string> start_tray(TraySender sender);
// The tray thread's body; returns when the loop stops.
void run_tray_thread(std::promise<TrayModel> handback, TraySender sender);
// One event of the loop: Quit from the menu goes to the GUI (blocking while the channel is full).
ControlFlow handle_tray_event(const TrayUserEvent& event, std::string_view quit_id, const TraySender& sender);

}  // namespace talv::tray
