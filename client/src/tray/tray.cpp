/*
 * Runs the tray's logic on a detached thread fed by a locked queue. start_tray launches the thread
 * and blocks until it hands back a model with a proxy; posts through that proxy are then handled
 * one at a time, in order. Choosing quit in the menu only tells the GUI, and the loop goes on
 * until an ExitEvent or end_loop stops it.
 */
#include "tray/tray.hpp"

#include <thread>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "tray/icon_png.hpp"

namespace talv::tray {
namespace {

const std::shared_ptr<spdlog::logger>& tray_log() {
    static const auto log = logging::logger("talv_client::tray::windows_backend");
    return log;
}
void log_tray_info(std::string_view line) { tray_log()->info("{}", line); }

}  // namespace

// A default-made proxy has no loop and answers false, as an ended loop does.
bool TrayProxy::post(TrayUserEvent event) const { return m_loop && m_loop->post(std::move(event)); }

void TrayProxy::end_loop() const {
    if (m_loop) m_loop->end();
}

bool TrayLoop::post(TrayUserEvent event) {
    {
        std::lock_guard lock(m_mutex);
        if (m_ended) return false;
        m_events.push_back(std::move(event));
    }
    // Notified after the lock is released, so the woken thread need not wait for it.
    m_ready.notify_one();
    return true;
}

// May run twice, as when end_loop stops the loop and run() then calls this again on its way out;
// the second call changes nothing.
void TrayLoop::end() {
    {
        std::lock_guard lock(m_mutex);
        m_ended = true;
        m_events.clear();
    }
    m_ready.notify_all();
}

std::optional<TrayUserEvent> TrayLoop::next() {
    std::unique_lock lock(m_mutex);
    // The condition is tested before sleeping and after each wake-up, so an event posted early is
    // not missed and a spurious wake-up does no harm.
    m_ready.wait(lock, [this] { return m_ended || !m_events.empty(); });
    if (m_ended) return std::nullopt;
    TrayUserEvent event = std::move(m_events.front());
    m_events.pop_front();
    return event;
}

tl::expected<QImage, std::string> load_tray_icon() {
    QImage image;
    if (!image.loadFromData(kTrayIconPng.data(), static_cast<int>(kTrayIconPng.size()), "PNG"))
        return tl::unexpected(fmt::format("加载托盘图标失败: {}", "invalid PNG data"));
    QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
    if (rgba.isNull() || rgba.width() != 64 || rgba.height() != 64)
        return tl::unexpected(fmt::format("创建托盘图标失败: {}", "expected a 64x64 RGBA image"));
    return rgba;
}

std::vector<TrayMenuItem> tray_menu() {
    using Kind = TrayMenuItem::Kind;
    // Two separators in a row, as the menu has always looked.
    return {{Kind::Text, "title", "TALV 客户端", false},
            {Kind::Separator, {}, {}, false},
            {Kind::Separator, {}, {}, false},
            {Kind::Text, kQuitItemId, "退出应用", true}};
}

ControlFlow handle_tray_event(const TrayUserEvent& event, std::string_view quit_id, const TraySender& sender) {
    if (auto* menu = std::get_if<MenuEvent>(&event)) {
        if (menu->id == quit_id) {
            log_tray_info("托盘菜单：退出应用");
            // A closed channel means the GUI is already gone: nothing to tell.
            (void)sender.blocking_send(TrayEvent::Quit);
        }
        return ControlFlow::Wait;
    }
    if (std::holds_alternative<ExitEvent>(event)) {
        log_tray_info("收到退出事件，托盘退出");
        return ControlFlow::Exit;
    }
    // Clicks on the icon do nothing; the menu opens by itself.
    return ControlFlow::Wait;
}

void run_tray_thread(std::promise<TrayModel> handback, TraySender sender) {
    // Shared with the proxies, so a post made after this thread has returned still reaches a live
    // object and gets false.
    auto loop = std::make_shared<TrayLoop>();
    // Handed back before the loop runs; events posted in between wait in the queue.
    handback.set_value(TrayModel{kTrayId, kTrayTooltip, tray_menu(), TrayProxy(loop)});
    log_tray_info("系统托盘已启动");
    loop->run([&](const TrayUserEvent& event) { return handle_tray_event(event, kQuitItemId, sender); });
}

tl::expected<TrayModel, std::string> start_tray(TraySender sender) {
    std::promise<TrayModel> handback;
    std::future<TrayModel> model = handback.get_future();
    std::thread(run_tray_thread, std::move(handback), std::move(sender)).detach();
    try {
        // Throws future_error if the promise is destroyed without a value, which ends the wait
        // instead of blocking forever.
        return model.get();
    } catch (const std::future_error&) {
        return tl::unexpected(fmt::format("等待托盘 proxy 失败: {}", "receiving on a closed channel"));
    }
}

}  // namespace talv::tray
