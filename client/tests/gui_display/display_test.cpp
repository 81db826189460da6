// The GUI on a real X display (a private Xvfb): PIN windows typed into with xdotool, the main
// window opened by the tray's Wake, screenshots into the build folder, and the quit through the tray.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QPixmap>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QWidget>
#include <spdlog/sinks/base_sink.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "../gui/gui_test_requests.hpp"
#include "../support/fake_sidecar.hpp"
#include "../support/x_display.hpp"
#include "testing/tools.hpp"
#include "api_server/pin_guard.hpp"
#include "async/runtime.hpp"
#include "cipher/pin_seal.hpp"
#include "gui/run_gui.hpp"
#include "logging/log.hpp"
#include "state/pin_state.hpp"
#include "tray/tray.hpp"
#include "tray/tray_icon.hpp"
#include "utils/tray_channel.hpp"

namespace talv::gui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using state::PinScope;

// Collects log lines so the test can check what happened in which order.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return m_lines;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& m) override {
        m_lines.emplace_back(m.payload.begin(), m.payload.end());
    }
    void flush_() override {}

private:
    std::vector<std::string> m_lines;
};

// Keeps the runtime entered on the main thread, as start-up does.
struct Entered {
    explicit Entered(async::Runtime& runtime) : guard(runtime.enter()) {}
    async::Runtime::EnterGuard guard;
};

// One display, one Qt application, one runtime and one GUI for the whole binary, as in the client.
struct World {
    std::optional<talv::test::XDisplay> xvfb;
    std::unique_ptr<QApplication> qt;
    std::unique_ptr<async::Runtime> runtime;
    std::optional<Entered> entered;
    std::shared_ptr<LinkState> link;
    std::shared_ptr<state::PinState> pins;
    std::shared_ptr<AppState> app;
    utils::TraySender tray_sender;
    tray::TrayProxy tray_proxy;
    std::unique_ptr<GuiSession> session;
    std::shared_ptr<CaptureSink> log = std::make_shared<CaptureSink>();
    // Every banner text as it appeared, with the main window as it looked at that moment: a banner
    // lasts three seconds, which a loaded machine can miss between two looks.
    struct BannerSeen {
        std::string text;
        bool label_visible = false;
        QPixmap shot;
    };
    std::vector<BannerSeen> banners;
    std::string last_banner;
    std::string skip_reason;
    fs::path shots = fs::current_path() / "gui_screenshots";

    bool start_display() {
        if (!talv::test::have_program("Xvfb") || !talv::test::have_program("xdotool")) {
            skip_reason = "Xvfb or xdotool missing";
            return false;
        }
        xvfb.emplace(fs::current_path() / "gui_display_xvfb.log");
        if (xvfb->display().empty()) return false;  // installed but not starting: the tests fail
        setenv("DISPLAY", xvfb->display().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        return true;
    }

    void start() {
        logging::install_pipeline({log}, logging::LevelFilter{});
        static int argc = 1;
        static char name[] = "client_gui_display_tests";
        static char* argv[] = {name, nullptr};
        qt = std::make_unique<QApplication>(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        runtime = std::move(*async::Runtime::create(2, 2));
        entered.emplace(*runtime);
        link = services::ws_client::new_link_state();
        pins = state::new_pin_state();
        app = services::ws_client::new_app_state();
        auto [sender, receiver] = utils::make_tray_channel();
        tray_sender = sender;
        auto tray_model = *tray::start_tray(std::move(sender));
        tray_proxy = tray_model.proxy;
        session = std::move(*GuiSession::create(
            startup::GuiStart{link, pins, app, std::move(receiver), utils::init_pin_channel()}, std::move(tray_model)));
        session->host().on_update([this](const GuiApp& state) { record_banner(state); });
        fs::create_directories(shots);
    }

    void record_banner(const GuiApp& state);

    void stop() {
        session.reset();
        qt.reset();
        entered.reset();
        if (runtime) runtime->shutdown_now();
        xvfb.reset();
    }
};

World* world = nullptr;

class DisplayEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        world = new World();
        if (world->start_display()) world->start();
    }
    void TearDown() override {
        world->stop();
        // Qt's and the runtime's process-wide pieces stay reachable to the end of the process.
    }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new DisplayEnvironment());

// Runs the Qt loop until `done` holds or the time is up (generous: sanitizer builds on a loaded machine are slow).
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

QWidget* pin_window();

// Runs xdotool `args` while the Qt loop keeps running (xdotool waits for windows); its exit status.
int run_xdotool(const std::string& args) {
    const std::string command = talv::test::xdotool_command(world->xvfb->display(), args);
    auto done = std::async(std::launch::async, [command] { return std::system(command.c_str()); });
    if (!pump_until([&] { return done.wait_for(0ms) == std::future_status::ready; }, 30s)) {
        ADD_FAILURE() << command << " did not end";
        return -1;
    }
    return done.get();
}

// A click where `window` shows nothing but its background, left of its first line, as a person
// clicks a window to give it the keyboard.
void click_in(QWidget* window) {
    EXPECT_EQ(run_xdotool("mousemove --window " + std::to_string(window->winId()) + " 10 10 click 1"), 0);
}

// The person gives `window` the keyboard with a click in it.
void give_keyboard(QWidget* window) {
    click_in(window);
    ASSERT_TRUE(pump_until([window] { return window->isActiveWindow(); })) << "a click did not give the window the keyboard";
}

// Runs xdotool `actions` in `window` (`type` takes every word after it as text: one action per
// call). Into the PIN window only once it takes keys, as a person types once the window has shown
// its request, or its error, for a moment, and once the person has given it the keyboard; the keys
// go where the keyboard is, as a keyboard's do. Another window is focused as a window manager does.
void xdotool(QWidget* window, const std::string& actions) {
    if (window == pin_window()) {
        ASSERT_TRUE(pump_until([] { return world->session->host().state().taking_input; })) << "the PIN window takes no keys";
        if (!window->isActiveWindow()) {
            ASSERT_NO_FATAL_FAILURE(give_keyboard(window));
        }
        EXPECT_EQ(run_xdotool(actions), 0) << actions;
    } else {
        EXPECT_EQ(run_xdotool("windowfocus --sync " + std::to_string(window->winId()) + " " + actions), 0) << actions;
    }
    // Let the typed keys reach the update.
    pump_until([] { return false; }, 300ms);
}

void save_shot(const QPixmap& shot, const std::string& file) {
    ASSERT_TRUE(shot.save(QString::fromStdString((world->shots / file).string()), "PNG")) << file;
}

void screenshot(QWidget* w, const std::string& file) {
    QApplication::processEvents();
    ASSERT_TRUE(w->grab().save(QString::fromStdString((world->shots / file).string()), "PNG")) << file;
}

QWidget* pin_window() {
    auto& s = world->session->host().state();
    return s.pin_window ? world->session->host().window(*s.pin_window) : nullptr;
}

// Waits until the PIN window is shown (and has been told so: its level is set, its input to be
// focused once it has the keyboard).
QWidget* wait_for_pin_window() {
    bool ok = pump_until([] {
        QWidget* w = pin_window();
        if (!w || !w->isVisible() || !w->testAttribute(Qt::WA_Mapped)) return false;
        const auto lines = world->log->lines();
        const auto opened = "PIN 窗口创建成功 id=" + window_debug(*world->session->host().state().pin_window);
        return std::find(lines.begin(), lines.end(), opened) != lines.end();
    });
    return ok ? pin_window() : nullptr;
}

bool label_visible_with(QWidget* w, const QString& text) {
    for (auto* label : w->findChildren<QLabel*>())
        if (label->isVisible() && label->text() == text) return true;
    return false;
}

QWidget* main_window() {
    auto& s = world->session->host().state();
    return s.main_window ? world->session->host().window(*s.main_window) : nullptr;
}

void World::record_banner(const GuiApp& state) {
    std::string text = state.status ? state.status->text : std::string{};
    if (text == last_banner) return;
    last_banner = text;
    if (text.empty()) return;
    BannerSeen seen{text};
    if (QWidget* w = main_window()) {
        seen.label_visible = label_visible_with(w, QString::fromStdString(text));
        if (w->layout()) w->layout()->activate();
        seen.shot = w->grab();
    }
    banners.push_back(std::move(seen));
}

// Waits for a banner with `text` shown after the first `from` banners.
std::optional<World::BannerSeen> wait_for_banner(const std::string& text, std::size_t from) {
    std::optional<World::BannerSeen> found;
    pump_until([&] {
        for (std::size_t i = from; i < world->banners.size(); ++i)
            if (world->banners[i].text == text) found = world->banners[i];
        return found.has_value();
    });
    return found;
}

// A PIN guard running on the runtime, as an HTTP route runs it; it can be abandoned like a route
// whose time limit has passed.
class GuardRun : public std::enable_shared_from_this<GuardRun> {
public:
    using Result = tl::expected<void, api_server::PinGuardError>;
    static std::shared_ptr<GuardRun> start(boost::asio::awaitable<Result> guard) {
        auto run = std::make_shared<GuardRun>();
        boost::asio::co_spawn(world->runtime->executor(), std::move(guard),
                              boost::asio::bind_cancellation_slot(run->m_stop.slot(), [run](std::exception_ptr, Result r) {
                                  std::lock_guard lock(run->m_mutex);
                                  run->m_result = std::move(r);
                              }));
        return run;
    }
    std::optional<Result> result() {
        std::lock_guard lock(m_mutex);
        return m_result;
    }
    bool finished() { return result().has_value(); }
    void abandon() {
        boost::asio::post(world->runtime->executor(), [self = shared_from_this()] {
#pragma push_macro("emit")
#undef emit
            self->m_stop.emit(boost::asio::cancellation_type::terminal);
#pragma pop_macro("emit")
        });
    }

private:
    std::mutex m_mutex;
    std::optional<Result> m_result;
    boost::asio::cancellation_signal m_stop;
};

std::shared_ptr<GuardRun> start_guard(boost::asio::awaitable<GuardRun::Result> guard) {
    return GuardRun::start(std::move(guard));
}

std::optional<std::string> cached_pin(const std::string& name, const std::string& alg) {
    auto pin = world->pins->cache.pin(PinScope::local_programs(), name, alg);
    if (!pin) return std::nullopt;
    return std::string(pin->view());
}

class Display : public ::testing::Test {
protected:
    void SetUp() override {
        if (!world->skip_reason.empty()) GTEST_SKIP() << world->skip_reason;
        ASSERT_TRUE(world->session);
    }
};

TEST_F(Display, VerifyModeRejectsThenAcceptsTypedPin) {
    // A soft identity whose key is sealed under 123456; the guard's own verifier opens it.
    auto sealed = cipher::seal_private_key("-----BEGIN PRIVATE KEY-----", "123456");
    ASSERT_TRUE(sealed);
    auto guard = start_guard(api_server::ensure_pin(*world->pins, "demo", "sm2", *sealed, PinScope::local_programs()));
    QWidget* w = wait_for_pin_window();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->windowTitle(), "TALV 客户端");
    // Its final size from the start: the error below does not change it or move the buttons.
    const QSize opened = w->size();
    EXPECT_EQ(opened.width(), 400);
    const QPoint ok_at = w->findChildren<QPushButton*>().back()->pos();
    EXPECT_LE((w->frameGeometry().center() - QApplication::primaryScreen()->availableGeometry().center())
                  .manhattanLength(),
              2);  // centred
    EXPECT_TRUE(w->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(label_visible_with(w, "PIN 码验证"));
    EXPECT_TRUE(label_visible_with(w, "请输入 PIN 码"));
    EXPECT_FALSE(w->findChild<QLineEdit*>(kPinConfirmInputId)->isVisible());
    auto* ok = w->findChildren<QPushButton*>().back();
    EXPECT_FALSE(ok->isEnabled());
    screenshot(w, "pin_verify.png");

    xdotool(w, "type --delay 20 000000");
    EXPECT_TRUE(ok->isEnabled());
    xdotool(w, "key Return");
    ASSERT_TRUE(pump_until([] { return world->session->host().state().error_text.has_value(); }));
    EXPECT_EQ(*world->session->host().state().error_text, "PIN 码错误或私钥已损坏");
    EXPECT_TRUE(pump_until([w] { return label_visible_with(w, "PIN 码错误或私钥已损坏"); }));
    EXPECT_TRUE(w->findChild<QLineEdit*>(kPinInputId)->text().isEmpty());
    EXPECT_FALSE(guard->finished());
    EXPECT_EQ(w->size(), opened);
    EXPECT_EQ(w->findChildren<QPushButton*>().back()->pos(), ok_at);
    screenshot(w, "pin_error.png");

    // Leading and trailing spaces are the guard's to trim.
    const auto banners_before = world->banners.size();
    xdotool(w, "type --delay 20 ' 123456 '");
    xdotool(w, "key Return");
    ASSERT_TRUE(pump_until([&] { return guard->finished(); }, 30s));
    EXPECT_TRUE(*guard->result());
    EXPECT_EQ(cached_pin("demo", "sm2"), "123456");
    EXPECT_TRUE(pump_until([] { return pin_window() == nullptr; }));
    EXPECT_TRUE(wait_for_banner("PIN 验证成功", banners_before));
}

TEST_F(Display, SetModeShowsMismatchThenAccepts) {
    // A new identity: no sealed key, so the guard asks for a new PIN, twice.
    auto guard = start_guard(
        api_server::ensure_pin(*world->pins, "demo <b>", "sm2", std::nullopt, PinScope::local_programs()));
    QWidget* w = wait_for_pin_window();
    ASSERT_TRUE(w);
    EXPECT_TRUE(label_visible_with(w, "设置 PIN 码"));
    // The caller's label is shown as typed, markup and all.
    EXPECT_TRUE(label_visible_with(w, "为身份 「demo <b>」 (sm2) 设置 PIN 码（用于加密保护私钥，请妥善保管）"));
    for (auto* label : w->findChildren<QLabel*>()) EXPECT_EQ(label->textFormat(), Qt::PlainText);
    auto* confirm = w->findChild<QLineEdit*>(kPinConfirmInputId);
    ASSERT_TRUE(confirm->isVisible());
    EXPECT_EQ(confirm->placeholderText(), "请再次输入 PIN 码");
    EXPECT_EQ(confirm->echoMode(), QLineEdit::Password);
    screenshot(w, "pin_set.png");

    // Enter in the PIN input moves on to the confirmation.
    xdotool(w, "type --delay 20 1111");
    xdotool(w, "key Return");
    xdotool(w, "type --delay 20 2222");
    xdotool(w, "key Return");
    ASSERT_TRUE(pump_until([] { return world->session->host().state().error_text.has_value(); }));
    EXPECT_EQ(*world->session->host().state().error_text, "两次输入的 PIN 不一致");
    EXPECT_TRUE(confirm->text().isEmpty());
    EXPECT_EQ(w->findChild<QLineEdit*>(kPinInputId)->text(), "1111");
    EXPECT_TRUE(pump_until([] { return QApplication::focusWidget() &&
                                       QApplication::focusWidget()->objectName() == kPinConfirmInputId; }));
    screenshot(w, "pin_set_mismatch.png");

    xdotool(w, "type --delay 20 1111");
    xdotool(w, "key Return");
    ASSERT_TRUE(pump_until([&] { return guard->finished(); }));
    EXPECT_TRUE(*guard->result());
    EXPECT_EQ(cached_pin("demo <b>", "sm2"), "1111");
    EXPECT_TRUE(pump_until([] { return pin_window() == nullptr; }));
}

// GCC 12 takes the cleanup of a half-built table of cases for a read of an optional it never made
// (-Wmaybe-uninitialized, its bug 80635): a false positive of that compiler's.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// Under the title, in both modes, the window names who asks and for what: the page's origin as it
// sent it (or a program on this machine), the operation and the identity or the USB key; a
// long name is shortened like the set window's name, an origin shows whole. Verify windows of short
// lines without a warning are all of one size.
TEST_F(Display, PinWindowNamesWhoAsksAndForWhat) {
    using utils::PinOperation;
    struct Case {
        const char* shot;
        utils::PinRequestKind kind;
        utils::PinAsker asker;
        std::string origin_line;
        std::string operation_line;
    };
    const std::string long_origin = "https://" + std::string(80, 'a') + ".example";
    const Case cases[] = {
        {"pin_asker_sign.png", utils::pin_kind::Verify{"demo (sm2)"}, {"https://bank.example", PinOperation::Sign},
         "来自 https://bank.example 的请求", "签名：身份 「demo」 (sm2)"},
        {"pin_asker_genkey.png", utils::pin_kind::SetPin{"新身份 (rsa)"}, {std::nullopt, PinOperation::GenerateKey},
         "来自本机程序的请求", "生成密钥：身份 「新身份」 (rsa)"},
        {"pin_asker_ukey.png", utils::pin_kind::Ukey{"softskf", "SoftSKF Demo"},
         {"http://127.0.0.1:8080", PinOperation::Decrypt}, "来自 http://127.0.0.1:8080 的请求",
         "解密：USB Key SoftSKF Demo"},
        {"pin_asker_delete.png", utils::pin_kind::Verify{"demo (rsa)"}, {"null", PinOperation::DeleteIdentity},
         "来自无法识别来源的网页（null）", "删除身份：「demo」 (rsa)"},
        {"pin_asker_long.png", utils::pin_kind::Verify{std::string(70, 'n') + " (sm2)"},
         {long_origin, PinOperation::CertRequest}, "来自 " + long_origin + " 的请求",
         "生成证书请求：身份 「" + std::string(64, 'n') + "…」 (sm2)"},
    };
    QSize verify_size;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shot);
        const bool set_mode = std::holds_alternative<utils::pin_kind::SetPin>(c.kind);
        test::Requester r(utils::request_pin(c.kind, {}, c.asker));
        QWidget* w = wait_for_pin_window();
        ASSERT_TRUE(w);
        const bool deleting = c.asker.operation == PinOperation::DeleteIdentity;
        EXPECT_TRUE(label_visible_with(w, deleting ? "删除身份" : set_mode ? "设置 PIN 码" : "PIN 码验证"));
        EXPECT_TRUE(label_visible_with(w, QString::fromStdString(c.origin_line)));
        EXPECT_TRUE(label_visible_with(w, QString::fromStdString(c.operation_line)));
        // Just under the title: origin, then operation, then the prompt.
        auto* title = w->findChildren<QLabel*>().front();
        auto* origin = w->findChild<QLabel*>("pin-origin");
        auto* operation = w->findChild<QLabel*>("pin-operation");
        ASSERT_TRUE(origin && operation);
        EXPECT_LT(title->geometry().bottom(), origin->geometry().top());
        EXPECT_LT(origin->geometry().bottom(), operation->geometry().top());
        if (!set_mode && c.origin_line.size() < 64 && c.asker.operation != PinOperation::DeleteIdentity) {
            if (verify_size.isEmpty()) verify_size = w->size();
            EXPECT_EQ(w->size(), verify_size);
        }
        screenshot(w, c.shot);
        w->close();
        ASSERT_TRUE(pump_until([&] { return r.outcome() == test::Outcome::Cancelled; }));
        ASSERT_TRUE(pump_until([] { return pin_window() == nullptr; }));
    }
}
#pragma GCC diagnostic pop

// Names and origins a page chose to turn the window's own text around, to break its lines or to
// run past its edge: the window shows them without their bidirectional controls and with their
// line breaks as spaces, breaks a run without break opportunities anywhere so that all of it, the
// "…" included, stays inside the window, and stays on the screen with its inputs and buttons.
TEST_F(Display, PinWindowShowsAnyNameOrOriginInsideItsOwnSize) {
    struct Case {
        const char* name;
        utils::PinRequestKind kind;
        std::optional<std::string> origin;
        QString shown;  // a line the window shows whole, when the case names one
    };
    const std::string w64(64, 'W');
    std::string chinese;
    for (int i = 0; i < 64; ++i) chinese += "张";
    const std::string email = "firstname.lastname.example@averylongdomainnameexample.com";
    const Case cases[] = {
        {"an ordinary name of 64 characters", utils::pin_kind::SetPin{chinese + " (sm2)"}, "https://bank.example",
         QString::fromStdString("为身份 「" + chinese + "」 (sm2) 设置 PIN 码（用于加密保护私钥，请妥善保管）")},
        {"right-to-left override in a name", utils::pin_kind::SetPin{"ab\u202Ecd (sm2)"}, std::nullopt,
         "为身份 「abcd」 (sm2) 设置 PIN 码（用于加密保护私钥，请妥善保管）"},
        {"every bidirectional control in an origin", utils::pin_kind::Verify{"demo (sm2)"},
         "https://a\u202Ab\u202Bc\u202Cd\u202De\u202Ef\u2066g\u2067h\u2068i\u2069j\u200Ek\u200Fl\u061Cm.example",
         "来自 https://abcdefghijklm.example 的请求"},
        {"line breaks in a device name", utils::pin_kind::Ukey{"softskf", "dev\nice\u2028key"}, std::nullopt,
         "读取：USB Key dev ice key"},
        {"64 W and more in a name", utils::pin_kind::SetPin{w64 + "X (sm2)"}, std::nullopt,
         QString::fromStdString("为身份 「" + w64 + "…」 (sm2) 设置 PIN 码（用于加密保护私钥，请妥善保管）")},
        {"an origin without a break", utils::pin_kind::Verify{"demo (sm2)"}, "https://" + w64,
         QString::fromStdString("来自 https://" + w64 + " 的请求")},
        {"an e-mail address", utils::pin_kind::Verify{email + " (rsa)"}, std::nullopt,
         QString::fromStdString("读取：身份 「" + email + "」 (rsa)")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::Requester r(utils::request_pin(c.kind, {}, utils::PinAsker{c.origin, utils::PinOperation::Read}));
        QWidget* w = wait_for_pin_window();
        ASSERT_TRUE(w);
        EXPECT_TRUE(label_visible_with(w, c.shown));
        // No part of any text is wider than its label: nothing is cut off at the window's edge.
        for (auto* label : w->findChildren<QLabel*>()) {
            if (!label->isVisible()) continue;
            SCOPED_TRACE(label->text().toStdString());
            EXPECT_LE(label->minimumSizeHint().width(), label->width());
            EXPECT_GE(label->height(), label->heightForWidth(label->width()));
        }
        EXPECT_EQ(w->width(), 400);
        EXPECT_TRUE(QApplication::primaryScreen()->availableGeometry().contains(w->frameGeometry()));
        for (QWidget* control : w->findChildren<QWidget*>()) {
            if ((qobject_cast<QLineEdit*>(control) || qobject_cast<QPushButton*>(control)) && control->isVisible()) {
                EXPECT_TRUE(w->rect().contains(control->geometry())) << control->objectName().toStdString();
            }
        }
        screenshot(w, std::string("pin_name_") + std::to_string(&c - cases) + ".png");
        w->close();
        ASSERT_TRUE(pump_until([&] { return r.outcome() == test::Outcome::Cancelled; }));
        ASSERT_TRUE(pump_until([] { return pin_window() == nullptr; }));
    }
}

std::string describe_pin_state();

// The origin the window names is shown whole, its registrable domain in bold, in a box and type
// of its own above the texts a page chooses; only a host too long for its lines is shortened, from
// its left, keeping the registrable domain and the port.
TEST_F(Display, TheOriginIsShownWholeWithItsRegistrableDomainApart) {
    struct Case {
        const char* shot;
        std::string origin;
        QString line;        // the origin line as shown
        QString emphasised;  // the part in bold
    };
    std::string many_labels;
    for (int i = 0; i < 30; ++i) many_labels += "label" + std::to_string(i) + ".";
    const Case cases[] = {
        {"pin_origin_lookalike.png", "https://portal.example.com.secure-login.session-verify.evil-attacker.test",
         "来自 https://portal.example.com.secure-login.session-verify.evil-attacker.test 的请求", "evil-attacker.test"},
        {"pin_origin_suffix.png", "https://www.bank.example.co.uk:8443", "来自 https://www.bank.example.co.uk:8443 的请求",
         "example.co.uk"},
        {"pin_origin_private_suffix.png", "https://someone.github.io", "来自 https://someone.github.io 的请求",
         "someone.github.io"},
        {"pin_origin_ipv4.png", "http://127.0.0.1:8080", "来自 http://127.0.0.1:8080 的请求", "127.0.0.1"},
        {"pin_origin_ipv6.png", "http://[::1]:8080", "来自 http://[::1]:8080 的请求", "[::1]"},
        {"pin_origin_localhost.png", "http://localhost:3000", "来自 http://localhost:3000 的请求", "localhost"},
        // An opaque origin (a sandboxed frame, a file page) names nobody: the window says so.
        {"pin_origin_null.png", "null", "来自无法识别来源的网页（null）", ""},
        {"pin_origin_long_host.png", "https://" + many_labels + "evil-attacker.test:8443", {}, "evil-attacker.test"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shot);
        test::Requester r(utils::request_pin(utils::pin_kind::Verify{"demo (sm2)"}, {},
                                             utils::PinAsker{c.origin, utils::PinOperation::Sign}));
        QWidget* w = wait_for_pin_window();
        ASSERT_TRUE(w);
        auto* origin = w->findChild<QLabel*>("pin-origin");
        auto* operation = w->findChild<QLabel*>("pin-operation");
        ASSERT_TRUE(origin && operation);
        const QString shown = origin->text();
        if (!c.line.isEmpty()) {
            EXPECT_EQ(shown, c.line);
        } else {
            // Shortened from the left of the host only.
            EXPECT_TRUE(shown.startsWith("来自 https://…")) << shown.toStdString();
            EXPECT_TRUE(shown.endsWith(".evil-attacker.test:8443 的请求")) << shown.toStdString();
        }
        EXPECT_EQ(origin->property("emphasised").toString(), c.emphasised);
        // Larger and darker than the page's texts, in a box of its own.
        EXPECT_GT(origin->font().pixelSize(), operation->font().pixelSize());
        EXPECT_NE(origin->palette().color(QPalette::WindowText), operation->palette().color(QPalette::WindowText));
        QApplication::processEvents();
        const QImage shot = w->grab().toImage();
        EXPECT_EQ(shot.pixelColor(origin->geometry().left() + 3, origin->geometry().center().y()), QColor(240, 245, 255));
        EXPECT_EQ(shot.pixelColor(operation->geometry().right() - 3, operation->geometry().center().y()),
                  QColor(255, 255, 255));
        EXPECT_TRUE(w->rect().contains(origin->geometry()));
        screenshot(w, c.shot);
        w->close();
        ASSERT_TRUE(pump_until([&] { return r.outcome() == test::Outcome::Cancelled; }));
        ASSERT_TRUE(pump_until([] { return pin_window() == nullptr; }));
    }
}

// A name cannot plant a second origin line: its run of spaces is one space, and it keeps the
// small grey type of the line it is in.
TEST_F(Display, ANameCannotPlantAnOriginLineOfItsOwn) {
    const std::string name = std::string(22, ' ') + "来自https://bank.example.com的请求";
    test::Requester r(utils::request_pin(utils::pin_kind::Verify{name + " (sm2)"}, {},
                                         utils::PinAsker{"https://evil.example", utils::PinOperation::Sign}));
    QWidget* w = wait_for_pin_window();
    ASSERT_TRUE(w);
    auto origins = 0;
    for (auto* label : w->findChildren<QLabel*>()) origins += label->text().startsWith("来自") ? 1 : 0;
    EXPECT_EQ(origins, 1);
    EXPECT_TRUE(label_visible_with(w, "来自 https://evil.example 的请求"));
    EXPECT_TRUE(label_visible_with(w, "签名：身份 「 来自https://bank.example.com的请求」 (sm2)"));
    EXPECT_EQ(w->findChild<QLabel*>("pin-operation")->font().pixelSize(), 12);
    screenshot(w, "pin_planted_origin.png");
    w->close();
    ASSERT_TRUE(pump_until([&] { return r.outcome() == test::Outcome::Cancelled; }));
    ASSERT_TRUE(pump_until([] { return pin_window() == nullptr; }));
}

// GCC 12 takes the cleanup of a half-built table of cases for a read of an optional it never made
// (-Wmaybe-uninitialized, its bug 80635): a false positive of that compiler's.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// What the next Enter destroys is said where the eye goes: in the title and on the confirm button,
// and in red under the operation: a key replaced, an identity deleted (which of several, too).
TEST_F(Display, ReplacingAndDeletingSayWhatGoes) {
    using utils::PinOperation;
    struct Case {
        const char* shot;
        utils::PinAsker asker;
        QString title;
        QString confirm;
        QString operation_line;
        QString warning_line;
    };
    const Case cases[] = {
        {"pin_replace.png", {"https://bank.example", PinOperation::ReplaceKey}, "替换密钥", "替换",
         "替换密钥：身份 「doomed」 (sm2)", "原有密钥与证书将被永久删除"},
        {"pin_delete_first.png", {"https://bank.example", PinOperation::DeleteIdentity, utils::PinPosition{1, 2}},
         "删除身份", "删除", "删除身份：「doomed」 (sm2)（第 1 个，共 2 个）", "删除后无法恢复"},
        {"pin_delete_one.png", {"https://bank.example", PinOperation::DeleteIdentity, utils::PinPosition{1, 1}},
         "删除身份", "删除", "删除身份：「doomed」 (sm2)", "删除后无法恢复"},
    };
    auto sealed = cipher::seal_private_key("-----BEGIN PRIVATE KEY-----", "123456");
    ASSERT_TRUE(sealed);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shot);
        auto guard = start_guard(api_server::ensure_pin(*world->pins, "doomed", "sm2", *sealed,
                                                        PinScope::local_programs(), c.asker.operation,
                                                        c.asker.position));
        QWidget* w = wait_for_pin_window();
        ASSERT_TRUE(w);
        EXPECT_EQ(w->findChildren<QLabel*>().front()->text(), c.title);
        EXPECT_EQ(w->findChildren<QPushButton*>().back()->text(), c.confirm);
        EXPECT_TRUE(label_visible_with(w, c.operation_line));
        EXPECT_TRUE(label_visible_with(w, c.warning_line));
        auto* operation = w->findChild<QLabel*>("pin-operation");
        auto* warning = w->findChild<QLabel*>("pin-warning");
        EXPECT_LT(operation->geometry().bottom(), warning->geometry().top());
        screenshot(w, c.shot);
        w->close();
        ASSERT_TRUE(pump_until([&] { return guard->finished(); }));
        ASSERT_TRUE(pump_until([] { return pin_window() == nullptr; }));
    }
}
#pragma GCC diagnostic pop

// The wrong PIN that uses a USB key's last retry says at once that the key is locked.
TEST_F(Display, TheWrongUkeyPinThatLocksTheKeySaysSo) {
    struct Token {
        std::mutex mutex;
        int remaining = 2;
    };
    auto token = std::make_shared<Token>();
    // As the sidecar answers for the software token: a wrong PIN costs a retry and tells what is
    // left, 0 included; a locked PIN is refused.
    auto sidecar = std::make_shared<talv::test::FakeSidecar>(*world->app, [token](const nlohmann::json&) {
        std::lock_guard lock(token->mutex);
        services::ws_client::WsResponse reply{"", "verify_pin", false, std::nullopt, std::nullopt};
        if (token->remaining == 0) {
            reply.error = services::ws_client::WsErrorDetail{"PIN_LOCKED", "PIN 已锁定", nlohmann::json{{"remaining_retries", 0}}};
        } else {
            --token->remaining;
            reply.error = services::ws_client::WsErrorDetail{"PIN_INCORRECT", "PIN 不正确",
                                                             nlohmann::json{{"remaining_retries", token->remaining}}};
        }
        return std::optional(reply);
    });
    ASSERT_TRUE(talv::test::FakeSidecar::connect(*world->app, sidecar));
    const services::ws_client::DeviceKey key{"vendor", "dev"};
    auto guard = start_guard(api_server::guard_with_pin(*world->link, *world->pins, world->app, key,
                                                        PinScope::local_programs(), utils::PinOperation::Read));
    QWidget* w = wait_for_pin_window();
    ASSERT_TRUE(w);
    for (const char* shown : {"PIN 码错误，剩余重试次数：1", "PIN 已锁定，请联系管理员解锁", "PIN 已锁定，请联系管理员解锁"}) {
        SCOPED_TRACE(shown);
        const auto frames = sidecar->frames().size();
        xdotool(w, "type --delay 20 000000");
        xdotool(w, "key Return");
        ASSERT_TRUE(pump_until([&] { return sidecar->frames().size() > frames && label_visible_with(w, shown); }))
            << describe_pin_state();
    }
    screenshot(w, "pin_ukey_locked.png");
    w->close();
    ASSERT_TRUE(pump_until([&] { return guard->finished(); }));
    ASSERT_TRUE(talv::test::FakeSidecar::connect(*world->app, nullptr));
}

// The colour in the middle of a widget's left edge, where buttons show their background.
QColor background_of(QWidget* w) {
    QApplication::processEvents();
    return w->grab().toImage().pixelColor(3, w->height() / 2);
}

// The root window's id, where the keyboard goes back when no window has it.
std::string root_window() {
    const auto info = talv::test::run_tool(talv::test::x_command(world->xvfb->display(), "xwininfo -root")).output;
    const auto at = info.find("Window id: ");
    return at == std::string::npos ? std::string() : info.substr(at + 11, info.find(' ', at + 11) - at - 11);
}

// A window comes up on top without the keyboard: what is typed meanwhile reaches nothing of it, not
// with the pointer over it where the keyboard follows the pointer (no window has it), nor sent to
// it by another program; its PIN input says to click it. A click gives it the keyboard and its PIN
// input the focus.
TEST_F(Display, AWindowTakesTheKeyboardOnlyWhenThePersonGivesIt) {
    test::Requester r(utils::request_pin(utils::pin_kind::Verify{"demo (sm2)"}, {},
                                         utils::PinAsker{"https://bank.example", utils::PinOperation::Sign}));
    QWidget* w = wait_for_pin_window();
    ASSERT_TRUE(w);
    auto* input = w->findChild<QLineEdit*>(kPinInputId);
    // Past its first second, when it would take what it got.
    ASSERT_TRUE(pump_until([] { return world->session->host().state().taking_input; }));
    EXPECT_FALSE(w->isActiveWindow());
    EXPECT_EQ(input->placeholderText(), "点击此处输入 PIN");
    screenshot(w, "pin_without_keyboard.png");

    const std::string root = root_window();
    ASSERT_FALSE(root.empty());
    const std::string window = std::to_string(w->winId());
    EXPECT_EQ(run_xdotool("windowfocus --sync " + root + " mousemove --window " + window + " 200 120"), 0);
    EXPECT_EQ(run_xdotool("type --delay 20 1234"), 0);
    EXPECT_EQ(run_xdotool("type --window " + window + " --delay 20 5678"), 0);
    EXPECT_EQ(run_xdotool("key --window " + window + " Return"), 0);
    // Nothing to see comes of them, so the keys are given time to arrive first.
    pump_until([] { return false; }, 500ms);
    EXPECT_TRUE(input->text().isEmpty());
    EXPECT_TRUE(world->session->host().state().pin_input.empty());
    EXPECT_FALSE(world->session->host().state().verifying);
    EXPECT_FALSE(w->isActiveWindow());

    ASSERT_NO_FATAL_FAILURE(give_keyboard(w));
    EXPECT_TRUE(pump_until([] { return QApplication::focusWidget() && QApplication::focusWidget()->objectName() == kPinInputId; }));
    EXPECT_EQ(input->placeholderText(), "请输入 PIN 码");
    xdotool(w, "type --delay 20 1234");
    EXPECT_EQ(world->session->host().state().pin_input.view(), "1234");
    xdotool(w, "key Escape");
    EXPECT_TRUE(pump_until([&] { return r.outcome() == test::Outcome::Cancelled; }));
    EXPECT_TRUE(pump_until([] { return pin_window() == nullptr; }));
}

// For its first second a window takes no keys or clicks, and shows it: inputs and buttons greyed,
// 取消 too. A key typed then, into a window the person has given the keyboard at once, starts that
// second again and the window says why; nothing of what was typed is kept, so no PIN of which a key
// was lost is ever confirmed. Afterwards Escape cancels as 取消 does.
TEST_F(Display, AWindowTakesNoKeysForItsFirstSecondAndEscapeCancels) {
    test::Requester r(utils::request_pin(utils::pin_kind::Verify{"demo (sm2)"}, {}));
    ASSERT_TRUE(pump_until([] { return pin_window() && pin_window()->isVisible() && pin_window()->testAttribute(Qt::WA_Mapped); }));
    QWidget* w = pin_window();
    // The person clicks it as it comes up and types at once, in one xdotool run, so that a loaded
    // machine still lands the keys in the window's first second.
    auto typed = std::async(std::launch::async, [command = talv::test::xdotool_command(
                                                     world->xvfb->display(), "mousemove --window " +
                                                                                       std::to_string(w->winId()) +
                                                                                       " 10 10 click 1 sleep 0.2 type --delay 150 12345678")] {
        return std::system(command.c_str());
    });
    auto* input = w->findChild<QLineEdit*>(kPinInputId);
    auto buttons = w->findChildren<QPushButton*>();
    EXPECT_FALSE(input->isEnabled());
    for (auto* button : buttons) EXPECT_FALSE(button->isEnabled());
    EXPECT_EQ(background_of(buttons.front()), QColor(230, 230, 230)) << "取消 looks as if it took a click";
    screenshot(w, "pin_first_second.png");
    // Seen while the keys still come, so a loaded machine cannot end the quiet time before the look.
    std::optional<bool> quiet_when_given;
    bool noticed = false;
    ASSERT_TRUE(pump_until([&] {
        if (!quiet_when_given && w->isActiveWindow()) quiet_when_given = !world->session->host().state().taking_input;
        if (!noticed && input->placeholderText() == "窗口刚刚打开，请稍候再输入 PIN") {
            noticed = true;
            screenshot(w, "pin_typed_too_early.png");
        }
        return typed.wait_for(0ms) == std::future_status::ready;
    }));
    EXPECT_EQ(typed.get(), 0);
    ASSERT_EQ(quiet_when_given, std::optional<bool>(true)) << "given the keyboard too late to tell";
    EXPECT_TRUE(noticed) << "no word of why the keys were not taken";
    ASSERT_TRUE(pump_until([] { return world->session->host().state().taking_input; }));
    EXPECT_TRUE(input->isEnabled());
    EXPECT_TRUE(input->text().isEmpty()) << "keys typed after the first second were taken";
    EXPECT_TRUE(world->session->host().state().pin_input.empty());
    EXPECT_EQ(input->placeholderText(), "请输入 PIN 码");
    EXPECT_EQ(background_of(buttons.front()), QColor(255, 255, 255));
    EXPECT_EQ(r.outcome(), test::Outcome::Waiting);

    xdotool(w, "key Escape");
    EXPECT_TRUE(pump_until([&] { return r.outcome() == test::Outcome::Cancelled; }));
    EXPECT_TRUE(pump_until([] { return pin_window() == nullptr; }));
}

TEST_F(Display, ClosedWindowCancelsAndAbandonedRequestClosesItsWindow) {
    test::Requester closed(utils::request_pin(utils::pin_kind::Verify{}, {}));
    QWidget* w = wait_for_pin_window();
    ASSERT_TRUE(w);
    w->close();  // the window's own close button
    ASSERT_TRUE(pump_until([&] { return closed.outcome() != test::Outcome::Waiting; }));
    EXPECT_EQ(closed.outcome(), test::Outcome::Cancelled);

    // A guard whose HTTP request timed out withdraws its request: the window goes with it.
    auto abandoned = start_guard(
        api_server::ensure_pin(*world->pins, "late", "rsa", std::nullopt, PinScope::local_programs()));
    ASSERT_TRUE(wait_for_pin_window());
    abandoned->abandon();
    ASSERT_TRUE(pump_until([&] { return abandoned->finished(); }));
    EXPECT_EQ(abandoned->result()->error().message, "PIN 验证中断");
    EXPECT_TRUE(pump_until([] { return pin_window() == nullptr; }));

    // The next request gets its window instead of an empty answer.
    test::Requester next(utils::request_pin(utils::pin_kind::Verify{}, {}));
    ASSERT_TRUE(wait_for_pin_window());
    EXPECT_EQ(next.outcome(), test::Outcome::Waiting);
    pin_window()->close();
    EXPECT_TRUE(pump_until([&] { return next.outcome() == test::Outcome::Cancelled; }));
}

// What the PIN window holds, for failure messages (lengths only: never the PINs).
std::string describe_pin_state() {
    const auto& s = world->session->host().state();
    return "pin " + std::to_string(s.pin_input.view().size()) + " chars, confirm " +
           std::to_string(s.confirm_input.view().size()) + " chars, error " + s.error_text.value_or("-") +
           ", verifying " + std::to_string(s.verifying) + ", status " + (s.status ? s.status->text : "-") +
           ", pin window " + std::to_string(s.pin_window.has_value()) + ", focus " +
           (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "-") +
           "\nlast log lines:\n" + [] {
               std::string out;
               auto lines = world->log->lines();
               for (size_t i = lines.size() > 20 ? lines.size() - 20 : 0; i < lines.size(); ++i) out += lines[i] + "\n";
               return out;
           }();
}


TEST_F(Display, WakeOpensMainWindowWithItsThreeTabs) {
    EXPECT_EQ(main_window(), nullptr);  // no window at start
    ASSERT_TRUE(world->tray_sender.try_send(utils::TrayEvent::Wake));
    ASSERT_TRUE(pump_until([] { return main_window() && main_window()->isVisible(); }));
    QWidget* w = main_window();
    EXPECT_EQ(w->windowTitle(), "TALV 客户端");
    EXPECT_EQ(w->size(), QSize(1000, 680));
    pump_until([] { return false; }, 300ms);
    screenshot(w, "main_identities.png");
    EXPECT_TRUE(label_visible_with(w, "（待实现：身份列表 + 详情 + 凭证详情页）"));

    // Tabs by mouse: the second tab sits below the first in the sidebar.
    auto* tab1 = w->findChild<QWidget*>("tab-1");
    QPoint at = tab1->mapTo(w, tab1->rect().center());
    xdotool(w, "mousemove --window " + std::to_string(w->winId()) + " " + std::to_string(at.x()) + " " +
                   std::to_string(at.y()) + " click 1");
    ASSERT_TRUE(pump_until([] { return world->session->host().state().selected_tab == 1; }));
    EXPECT_TRUE(label_visible_with(w, "UKey 安全身份"));
    EXPECT_TRUE(label_visible_with(w, "UKey 未插入\n（待实现：设备列表 + 证书详情 + 修改 PIN）"));
    screenshot(w, "main_ukey.png");
    // The dot and the status text follow `ukey_inserted`: red and "未插入", green and "已插入".
    auto* dot = w->findChild<QWidget*>("ukey-dot");
    ASSERT_TRUE(dot);
    auto dot_colour = [dot] {
        QApplication::processEvents();
        return dot->grab().toImage().pixelColor(dot->width() / 2, dot->height() / 2);
    };
    EXPECT_EQ(dot_colour(), QColor(255, 77, 79));
    world->session->host().dispatch(msg::UkeyStatusChanged{true});
    EXPECT_TRUE(label_visible_with(w, "UKey 已插入\n（待实现：设备列表 + 证书详情 + 修改 PIN）"));
    EXPECT_EQ(dot_colour(), QColor(82, 196, 26));
    world->session->host().dispatch(msg::UkeyStatusChanged{false});
    EXPECT_EQ(dot_colour(), QColor(255, 77, 79));

    world->session->host().dispatch(msg::TabSelected{2});
    EXPECT_TRUE(label_visible_with(w, "TALV 客户端 v1.0.1"));
    {
        // Title and body form one column, centred in the panel as a whole; both start at its left edge.
        auto* panel = w->findChild<QWidget*>("content-panel");
        ASSERT_TRUE(panel);
        auto labels = panel->findChildren<QLabel*>();
        ASSERT_EQ(labels.size(), 2);
        QRect title = labels[0]->geometry(), body = labels[1]->geometry();
        EXPECT_EQ(title.left(), body.left());
        QRect column = title.united(body);
        EXPECT_LE(std::abs(column.center().x() - panel->rect().center().x()), 2);
        EXPECT_EQ(title.top(), 24);
    }
    screenshot(w, "main_about.png");

    // A second Wake only focuses the window: a maximised one stays maximised, a minimised one comes back.
    WindowId id = *world->session->host().state().main_window;
    w->showMaximized();
    ASSERT_TRUE(world->tray_sender.try_send(utils::TrayEvent::Wake));
    pump_until([] { return false; }, 300ms);
    EXPECT_EQ(world->session->host().state().main_window, id);
    EXPECT_TRUE(w->isMaximized());
    w->showMinimized();
    ASSERT_TRUE(world->tray_sender.try_send(utils::TrayEvent::Wake));
    EXPECT_TRUE(pump_until([w] { return !w->isMinimized(); }, 3s));
    w->showNormal();
    ASSERT_TRUE(pump_until([w] { return w->size() == QSize(1000, 680); }, 3s));

    // The PIN test with no UKey: set mode for the test identity, named as the client's own request;
    // closing it shows the failure banner.
    auto* test_button = w->findChild<QPushButton*>("test-pin-button");
    const auto click_test_button = [&] {
        const QPoint button_at = test_button->mapTo(w, test_button->rect().center());
        EXPECT_EQ(run_xdotool("mousemove --window " + std::to_string(w->winId()) + " " + std::to_string(button_at.x()) +
                              " " + std::to_string(button_at.y()) + " click 1"),
                  0);
    };
    click_test_button();
    QWidget* pin = wait_for_pin_window();
    ASSERT_TRUE(pin);
    EXPECT_TRUE(label_visible_with(pin, "为身份 「__gui_test__」 (__gui_test__) 设置 PIN 码（用于加密保护私钥，请妥善保管）"));
    EXPECT_TRUE(label_visible_with(pin, "来自本客户端的 PIN 测试"));
    auto banners_before = world->banners.size();
    pin->close();
    auto banner = wait_for_banner("PIN 验证失败：用户取消", banners_before);
    ASSERT_TRUE(banner) << describe_pin_state();
    EXPECT_TRUE(banner->label_visible);
    save_shot(banner->shot, "main_banner_failure.png");

    // Run again: it asks again (the test forgets its PIN first), and two equal texts succeed. Asked
    // for in the main window, it takes the keyboard from there: what is typed next goes into it.
    click_test_button();
    pin = wait_for_pin_window();
    ASSERT_TRUE(pin);
    EXPECT_TRUE(pump_until([pin] { return pin->isActiveWindow(); })) << "the PIN test's window left the keyboard in the main window";
    banners_before = world->banners.size();
    xdotool(pin, "type --delay 20 abcd");
    xdotool(pin, "key Return");
    xdotool(pin, "type --delay 20 abcd");
    xdotool(pin, "key Return");
    banner = wait_for_banner("PIN 验证成功", banners_before);
    ASSERT_TRUE(banner) << describe_pin_state();
    EXPECT_TRUE(banner->label_visible);
    save_shot(banner->shot, "main_banner_success.png");
    EXPECT_TRUE(pump_until([] { return pin_window() == nullptr; }));
    // The test keeps its PIN for nobody: not for the programs on this machine either.
    EXPECT_FALSE(cached_pin("__gui_test__", "__gui_test__"));

    // Closing the main window leaves the client running; a later Wake opens a new one on the same tab.
    w->close();
    ASSERT_TRUE(pump_until([] { return main_window() == nullptr; }));
    ASSERT_TRUE(world->tray_sender.try_send(utils::TrayEvent::Wake));
    ASSERT_TRUE(pump_until([] { return main_window() && main_window()->isVisible(); }));
    EXPECT_NE(world->session->host().state().main_window, id);
    EXPECT_TRUE(label_visible_with(main_window(), "TALV 客户端 v1.0.1"));
}

TEST_F(Display, VerifyingShowsItsLineAndGreysTheConfirmButton) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    utils::PinVerifier waits = [released](std::string_view) {
        released.wait();
        return tl::expected<void, std::string>{};
    };
    test::Requester r(utils::request_pin(utils::pin_kind::Ukey{"vendor", "dev"}, waits));
    QWidget* w = wait_for_pin_window();
    ASSERT_TRUE(w);
    auto* ok = w->findChildren<QPushButton*>().back();
    auto* cancel = w->findChildren<QPushButton*>().front();
    EXPECT_EQ(background_of(ok), QColor(230, 230, 230));
    xdotool(w, "type --delay 20 1234");
    EXPECT_EQ(background_of(ok), QColor(24, 144, 255));
    EXPECT_EQ(background_of(cancel), QColor(255, 255, 255));
    EXPECT_FALSE(label_visible_with(w, "正在验证..."));

    xdotool(w, "key Return");
    ASSERT_TRUE(pump_until([w] { return label_visible_with(w, "正在验证..."); }));
    EXPECT_FALSE(ok->isEnabled());
    EXPECT_TRUE(cancel->isEnabled());
    EXPECT_EQ(background_of(ok), QColor(230, 230, 230));
    screenshot(w, "pin_verifying.png");

    release.set_value();
    ASSERT_TRUE(pump_until([&] { return r.outcome() == test::Outcome::Pin; }));
    EXPECT_EQ(r.pin(), "1234");
    EXPECT_TRUE(pump_until([] { return pin_window() == nullptr; }));
}

// With a USB key selected the test asks for its PIN in verify mode, and forgets the key's
// verification first: after a cancelled test the next UKey route asks again. A test that the sidecar
// passes verifies the key for nobody: a program on this machine is still asked for its PIN.
TEST_F(Display, PinTestWithSelectedUkeyForgetsItsVerification) {
    const services::ws_client::DeviceKey key{"vendor", "dev"};
    services::ws_client::store_device_list(*world->link, {key}, true);
    world->link->ukey_pin_verified.insert(key, PinScope::local_programs());
    if (!main_window()) {
        ASSERT_TRUE(world->tray_sender.try_send(utils::TrayEvent::Wake));
    }
    ASSERT_TRUE(pump_until([] { return main_window() && main_window()->isVisible(); }));

    main_window()->findChild<QPushButton*>("test-pin-button")->click();
    QWidget* pin = wait_for_pin_window();
    ASSERT_TRUE(pin);
    EXPECT_TRUE(label_visible_with(pin, "PIN 码验证"));
    EXPECT_FALSE(pin->findChild<QLineEdit*>(kPinConfirmInputId)->isVisible());
    EXPECT_FALSE(world->link->ukey_pin_verified.contains(key, PinScope::local_programs()));
    const auto banners_before = world->banners.size();
    pin->close();
    EXPECT_TRUE(wait_for_banner("PIN 验证失败：用户取消", banners_before));
    EXPECT_FALSE(world->link->ukey_pin_verified.contains(key, PinScope::local_programs()));

    auto sidecar = std::make_shared<talv::test::FakeSidecar>(*world->app, [](const nlohmann::json&) {
        return services::ws_client::WsResponse{"", "verify_pin", true, nlohmann::json::object(), std::nullopt};
    });
    ASSERT_TRUE(talv::test::FakeSidecar::connect(*world->app, sidecar));
    main_window()->findChild<QPushButton*>("test-pin-button")->click();
    pin = wait_for_pin_window();
    ASSERT_TRUE(pin);
    EXPECT_TRUE(label_visible_with(pin, "来自本客户端的 PIN 测试"));
    const auto banners_before_success = world->banners.size();
    xdotool(pin, "type --delay 20 1234");
    xdotool(pin, "key Return");
    EXPECT_TRUE(wait_for_banner("PIN 验证成功", banners_before_success));
    EXPECT_EQ(sidecar->last_frame()["op"], "verify_pin");
    auto local = start_guard(api_server::guard_with_pin(*world->link, *world->pins, world->app, key,
                                                        PinScope::local_programs(), utils::PinOperation::Sign));
    pin = wait_for_pin_window();
    ASSERT_TRUE(pin) << "a program on this machine passed on the test's PIN";
    EXPECT_TRUE(label_visible_with(pin, "来自本机程序的请求"));
    pin->close();
    ASSERT_TRUE(pump_until([&] { return local->finished(); }));
    EXPECT_EQ(local->result()->error().message, "用户取消");
    ASSERT_TRUE(talv::test::FakeSidecar::connect(*world->app, nullptr));
    services::ws_client::store_device_list(*world->link, {}, false);
}

TEST_F(Display, QuitThroughTheTrayMenuEndsTheGuiThenTheTray) {
    ASSERT_TRUE(pump_until([] { return world->session->tray() != nullptr; }));
    QMenu* menu = world->session->tray()->menu();
    auto actions = menu->actions();
    ASSERT_EQ(actions.size(), 4);
    EXPECT_EQ(actions[0]->text(), "TALV 客户端");
    EXPECT_FALSE(actions[0]->isEnabled());
    EXPECT_TRUE(actions[1]->isSeparator());
    EXPECT_TRUE(actions[2]->isSeparator());
    EXPECT_EQ(actions[3]->text(), "退出应用");

    actions[3]->trigger();
    ASSERT_TRUE(pump_until([] { return world->session->ended(); }));
    // The shutdown's last word to the tray thread.
    EXPECT_TRUE(world->tray_proxy.post(tray::ExitEvent{}));
    ASSERT_TRUE(pump_until([] { return !world->tray_proxy.post(tray::TrayIconEvent{tray::TrayIconEventKind::Click}); }));

    auto lines = world->log->lines();
    auto at = [&](const std::string& text) { return std::find(lines.begin(), lines.end(), text) - lines.begin(); };
    auto quit_line = at("托盘菜单：退出应用");
    auto exit_line = at("收到退出事件，托盘退出");
    ASSERT_LT(quit_line, static_cast<long>(lines.size()));
    ASSERT_LT(exit_line, static_cast<long>(lines.size()));
    EXPECT_LT(quit_line, exit_line);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "托盘菜单：退出应用"), 1);
}

}  // namespace
}  // namespace talv::gui
