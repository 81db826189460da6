#pragma once
// The thin Qt adapter around `update_app`, living on the main thread: it feeds messages to the
// update, carries out the returned actions on real windows, and redraws the open windows.
// Messages from other threads come in through `post`, a queued call into the main thread.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <QObject>
#include <QPointer>

#include "gui/app.hpp"

class QWidget;

namespace talv::gui {

class MainWindow;
}
namespace talv::pin_dialog {
class PinWindow;
}

namespace talv::gui {

// Where the adapter runs the work the update asks for; results are handed to `done` on any thread.
class GuiTasks {
public:
    virtual ~GuiTasks() = default;
    // Runs the verifier on `pin` on a blocking worker thread.
    virtual void verify_pin(PinVerifier verifier, codec::SecretString pin,
                            std::function<void(tl::expected<codec::SecretString, std::string>)> done) = 0;
    // Runs the main window's PIN test.
    virtual void run_pin_test(std::function<void(std::optional<std::string>)> done) = 0;
};

class GuiHost;

// The road into the main thread for other threads: a queued call into the host, refused once the
// host is gone.
class GuiPort {
public:
    explicit GuiPort(GuiHost* host) : m_host(host) {}
    // False when the GUI has ended; the message is then dropped.
    bool post(GuiMessage message);
    // Runs `job` on the main thread while the host lives; false (and `job` dropped) once the GUI has ended.
    bool run(std::function<void()> job);
    void close();

private:
    std::mutex m_mutex;
    GuiHost* m_host;
};

class GuiHost : public QObject {
public:
    GuiHost(GuiApp app, std::shared_ptr<GuiTasks> tasks);
    ~GuiHost() override;

    // Main thread only.
    void dispatch(GuiMessage message);
    // Queues the message behind the ones already waiting (main thread).
    void post(GuiMessage message);
    // For other threads.
    std::shared_ptr<GuiPort> port() const { return m_port; }
    // The display is gone: the windows are forgotten without a word to them (nothing reaches them
    // any more), nothing from other threads comes in, and the update hears DisplayLost (main thread).
    void lose_display();

    // Called once when the update ends the GUI.
    void on_exit(std::function<void()> f) { m_on_exit = std::move(f); }
    // Called after every update with the new state (main thread); lets a watcher see states that
    // do not last, such as a banner that goes after a few seconds.
    void on_update(std::function<void(const GuiApp&)> f) { m_on_update = std::move(f); }

    const GuiApp& state() const { return m_app; }
    QWidget* window(WindowId id) const;

private:
    void run(GuiAction action);
    void open_window(act::OpenWindow& a);
    void refresh();

    GuiApp m_app;
    std::shared_ptr<GuiTasks> m_tasks;
    std::function<void()> m_on_exit;
    std::function<void(const GuiApp&)> m_on_update;
    std::map<WindowId, QPointer<MainWindow>> m_main_windows;
    std::map<WindowId, QPointer<pin_dialog::PinWindow>> m_pin_windows;
    std::shared_ptr<GuiPort> m_port;
};

}  // namespace talv::gui
