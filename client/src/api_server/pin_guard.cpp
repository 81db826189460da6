#include "api_server/pin_guard.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "api_server/ukey_pin.hpp"
#include "cipher/pin_seal.hpp"
#include "codec/utf8.hpp"
#include "utils/origin_text.hpp"
#include "utils/pin_channel.hpp"

namespace talv::api_server {
namespace asio = boost::asio;
using services::ws_client::DeviceKey;
using services::ws_client::LinkState;

namespace {

PinGuardError cancelled() { return PinGuardError{PinGuardErrorKind::Cancelled, "用户取消"}; }
PinGuardError interrupted() { return PinGuardError{PinGuardErrorKind::Interrupted, "PIN 验证中断"}; }
PinGuardError device_gone() { return PinGuardError{PinGuardErrorKind::DeviceGone, "设备不存在"}; }

// Whose turn a request waits for at the window: its page's site (whatever its subdomain or port,
// so that one site is one party however many names it sends from); the pages of no origin, the
// programs on this machine and the client's own test are one party each.
std::string turn_of(state::PinScope scope) {
    if (scope.is_client_test()) return "client test";
    const auto origin = scope.origin();
    if (!origin) return "local programs";
    const auto site = utils::site_of(*origin);
    return site ? "site " + *site : "no site";
}

// A window takes no key for its first second: a request with less time than that left before its
// limit could not be answered in one, and is shown none.
constexpr auto kShortestAsk = std::chrono::seconds(1);

// Waits until the request's time limit abandons it (the wait is cancelled then), or a while after
// `deadline` should that never come.
asio::awaitable<void> until_abandoned(std::chrono::steady_clock::time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline + kShortestAsk);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Holds the prompt lock until it goes out of scope, on every way out of a guard (a guard
// abandoned at its time limit included).
class PromptLock {
public:
    // The lock, in `scope`'s turn, for a request whose limit ends it at `deadline`. Interrupted when
    // the request was abandoned, whether while it waited (it has left the queue) or once the lock
    // was handed to it (it passes the lock on at once), and when too little of its time is left for
    // a window (it passes the lock on, and its limit answers it); Cancelled when the person said no
    // to its site while it waited.
    static asio::awaitable<tl::expected<PromptLock, PinGuardError>> take(async::TurnMutex& prompt_lock,
                                                                      state::PinScope scope,
                                                                      std::chrono::steady_clock::time_point deadline) {
        auto party = turn_of(scope);
        auto locking = prompt_lock.lock(party);
        const auto turn = co_await std::move(locking);
        if (turn.outcome == async::TurnMutex::Outcome::Dismissed) co_return tl::unexpected(cancelled());
        if (!turn) co_return tl::unexpected(interrupted());
        {
            PromptLock lock(prompt_lock, std::move(party));
            // Read rather than awaited through a coroutine: once the request is abandoned, awaiting
            // another coroutine throws.
            const auto cancellation = co_await asio::this_coro::cancellation_state;
            if (cancellation.cancelled() != asio::cancellation_type::none) co_return tl::unexpected(interrupted());
            if (deadline - std::chrono::steady_clock::now() >= kShortestAsk) co_return std::move(lock);
        }
        // Requests whose limits pass together would otherwise each flash a window in turn.
        auto waiting = until_abandoned(deadline);
        co_await std::move(waiting);
        co_return tl::unexpected(interrupted());
    }
    PromptLock(PromptLock&& other) noexcept
        : m_lock(other.m_lock), m_party(std::move(other.m_party)), m_held(std::exchange(other.m_held, false)) {}
    PromptLock& operator=(PromptLock&&) = delete;
    ~PromptLock() {
        if (m_held) m_lock.unlock();
    }

    // The person said no to this request's site: the site's requests waiting for the window now
    // hear the same ("用户取消"), before the lock passes on. Later ones ask again.
    void refuse_waiting_of_site() const { m_lock.dismiss(m_party); }

private:
    PromptLock(async::TurnMutex& lock, std::string party) : m_lock(lock), m_party(std::move(party)) {}
    async::TurnMutex& m_lock;
    std::string m_party;
    bool m_held = true;
};

// The USB key a request asks for: `gone` tells whether it has left the device list, which is looked
// at whenever the list changes.
struct KeyWatch {
    services::ws_client::Watched<services::ws_client::UkeyDeviceState>* devices;
    std::function<bool()> gone;
};

// Sends one PIN request, in the turn `lock` holds, and waits for the answer, or, when `key` is
// given, until that key is gone. However the wait ends, the request is then withdrawn, so a window
// still showing it knows that nobody waits for it any more.
asio::awaitable<tl::expected<codec::SecretString, PinGuardError>> ask_for_pin(const PromptLock& lock,
                                                                         utils::PinRequestKind kind,
                                                                         utils::PinVerifier verifier,
                                                                         utils::PinAsker asker,
                                                                         std::optional<KeyWatch> key = std::nullopt) {
    struct Withdraw {
        utils::PinReplyReceiver receiver;
        ~Withdraw() { receiver.close(); }
    };
    Withdraw withdraw{utils::request_pin(std::move(kind), std::move(verifier), std::move(asker))};
    // A change of the device list ends the wait for the answer at once, to look at the key again.
    async::Notices::Handle devices_changed;
    if (key) devices_changed = key->devices->on_change([receiver = withdraw.receiver] { receiver.interrupt(); });
    std::optional<utils::PinAnswer> answered;
    while (true) {
        if (key && key->gone()) co_return tl::unexpected(device_gone());
        auto waiting = utils::await_pin_answer_before(withdraw.receiver, std::chrono::steady_clock::time_point::max());
        answered = co_await std::move(waiting);
        if (answered) break;
        // Read, not awaited through a coroutine: once the request is abandoned, that throws.
        const auto cancellation = co_await asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != asio::cancellation_type::none) co_return tl::unexpected(interrupted());
    }
    auto& answer = *answered;
    switch (answer.kind) {
        case utils::PinAnswerKind::Pin: co_return std::move(answer.pin);
        case utils::PinAnswerKind::Cancelled:
            lock.refuse_waiting_of_site();
            co_return tl::unexpected(cancelled());
        case utils::PinAnswerKind::Interrupted: break;
    }
    co_return tl::unexpected(interrupted());
}

// Where the window's soft verifier leaves the key it opened, with the PIN that opened it, for the
// guard that waits for that window: the guard then hands the key on instead of its caller deriving
// it again. The verifier runs on the blocking pool, maybe after the guard has gone.
class KeyOpenedByWindow {
public:
    void keep(codec::SecretString pin, codec::SecretString key) {
        std::lock_guard lock(m_mutex);
        if (!m_wanted) return;
        m_pin = std::move(pin);
        m_key = std::move(key);
    }
    // The key opened by `pin`, the PIN the window answered with; nothing once taken or forgotten.
    std::optional<codec::SecretString> take(const codec::SecretString& pin) {
        std::lock_guard lock(m_mutex);
        if (!m_key || !(m_pin == pin)) return std::nullopt;
        m_pin = codec::SecretString();
        return std::exchange(m_key, std::nullopt);
    }
    // Nobody waits for it any more: nothing is kept from now on, and what was kept is wiped.
    void forget() {
        std::lock_guard lock(m_mutex);
        m_wanted = false;
        m_pin = codec::SecretString();
        m_key.reset();
    }

private:
    std::mutex m_mutex;
    bool m_wanted = true;
    codec::SecretString m_pin;
    std::optional<codec::SecretString> m_key;
};

// However the guard ends, the key in the clear does not stay behind with a window.
struct ForgetOpenedKey {
    std::shared_ptr<KeyOpenedByWindow> opened;
    ~ForgetOpenedKey() { opened->forget(); }
};

// What the window names: a copy of the scope's origin, made only when a window opens, or the
// client's own test.
utils::PinAsker asker_of(state::PinScope scope, utils::PinOperation operation,
                         std::optional<utils::PinPosition> position) {
    const auto origin = scope.origin();
    return utils::PinAsker{
        origin ? std::optional<std::string>(*origin) : std::nullopt, operation, position,
        scope.is_client_test() ? utils::PinAskerKind::ClientPinTest : utils::PinAskerKind::ApiCaller};
}

std::string_view trim_ascii(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

std::string_view trim_pin(std::string_view pin) {
    if (codec::check_utf8(pin)) return trim_ascii(pin);
    return codec::trim_whitespace(pin);
}

asio::awaitable<tl::expected<GuardedPin, PinGuardError>> obtain_pin_and_key(state::PinState& pins, std::string name,
                                                                            std::string alg,
                                                                            std::optional<std::string> sealed_key,
                                                                            state::PinScope scope,
                                                                            utils::PinOperation operation,
                                                                            std::optional<utils::PinPosition> position,
                                                                            std::chrono::steady_clock::time_point deadline) {
    if (auto cached = pins.cache.pin(scope, name, alg)) co_return GuardedPin{std::move(*cached), std::nullopt};

    auto taking = PromptLock::take(pins.prompt_lock, scope, deadline);
    const auto lock = co_await std::move(taking);
    if (!lock) co_return tl::unexpected(lock.error());
    // Another request of the same scope for this identity may have got the PIN while this one waited.
    if (auto cached = pins.cache.pin(scope, name, alg)) co_return GuardedPin{std::move(*cached), std::nullopt};

    const bool sealed = sealed_key && !sealed_key->empty();
    auto label = fmt::format("{} ({})", name, alg);
    auto kind = sealed ? utils::PinRequestKind(utils::pin_kind::Verify{std::move(label)})
                       : utils::PinRequestKind(utils::pin_kind::SetPin{std::move(label)});
    const auto opened = std::make_shared<KeyOpenedByWindow>();
    const ForgetOpenedKey forget{opened};
    utils::PinVerifier verifier = [sealed_key = sealed ? sealed_key : std::nullopt,
                                   opened](std::string_view pin) -> tl::expected<void, std::string> {
        auto key = open_with_soft_pin(sealed_key, pin);
        if (!key) return tl::unexpected(std::move(key.error()));
        if (*key) opened->keep(codec::SecretString(trim_pin(pin)), std::move(**key));
        return {};
    };
    auto asking = ask_for_pin(*lock, std::move(kind), std::move(verifier), asker_of(scope, operation, position));
    auto pin = co_await std::move(asking);
    if (!pin) co_return tl::unexpected(std::move(pin.error()));
    codec::SecretString trimmed(trim_pin(pin->view()));
    pins.cache.keep_pin(scope, name, alg, codec::SecretString(trimmed.view()));
    auto key = opened->take(trimmed);
    co_return GuardedPin{std::move(trimmed), std::move(key)};
}

asio::awaitable<tl::expected<codec::SecretString, PinGuardError>> obtain_pin(state::PinState& pins, std::string name,
                                                                             std::string alg,
                                                                             std::optional<std::string> sealed_key,
                                                                             state::PinScope scope,
                                                                             utils::PinOperation operation,
                                                                             std::optional<utils::PinPosition> position,
                                                                             std::chrono::steady_clock::time_point deadline) {
    auto obtaining = obtain_pin_and_key(pins, std::move(name), std::move(alg), std::move(sealed_key), scope, operation,
                                        position, deadline);
    auto guarded = co_await std::move(obtaining);
    if (!guarded) co_return tl::unexpected(std::move(guarded.error()));
    co_return std::move(guarded->pin);
}

asio::awaitable<tl::expected<void, PinGuardError>> ensure_pin(state::PinState& pins, std::string name, std::string alg,
                                                              std::optional<std::string> sealed_key,
                                                              state::PinScope scope, utils::PinOperation operation,
                                                              std::optional<utils::PinPosition> position,
                                                              std::chrono::steady_clock::time_point deadline) {
    auto obtaining = obtain_pin_and_key(pins, std::move(name), std::move(alg), std::move(sealed_key), scope, operation,
                                        position, deadline);
    auto guarded = co_await std::move(obtaining);
    if (!guarded) co_return tl::unexpected(std::move(guarded.error()));
    co_return tl::expected<void, PinGuardError>{};
}

asio::awaitable<tl::expected<void, PinGuardError>> guard_with_pin(LinkState& link, state::PinState& pins,
                                                                  std::shared_ptr<services::ws_client::AppState> app,
                                                                  DeviceKey device, state::PinScope scope,
                                                                  utils::PinOperation operation,
                                                                  std::chrono::steady_clock::time_point deadline) {
    if (link.ukey_pin_verified.contains(device, scope)) co_return tl::expected<void, PinGuardError>{};
    // A key that leaves the device list after this (pulled out while its request waits for the lock
    // or at its window) is asked for no more.
    auto gone = [&link, &device, seen = link.device_state.version()]() mutable {
        const auto version = link.device_state.version();
        if (version == seen) return false;
        seen = version;
        const auto ready = services::ws_client::read_device_state(link).ready_devices;
        return std::find(ready.begin(), ready.end(), device) == ready.end();
    };

    auto taking = PromptLock::take(pins.prompt_lock, scope, deadline);
    const auto lock = co_await std::move(taking);
    if (!lock) co_return tl::unexpected(lock.error());
    if (link.ukey_pin_verified.contains(device, scope)) co_return tl::expected<void, PinGuardError>{};
    if (gone()) co_return tl::unexpected(device_gone());

    // A key verified for another scope is verified again: the verifier sends verify_pin itself.
    const auto runtime = co_await asio::this_coro::executor;
    utils::PinVerifier verifier = [runtime, app, vendor = device.vendor,
                                   device_name = device.device_name](std::string_view pin) {
        return verify_ukey_pin(runtime, app, vendor, device_name, pin);
    };
    auto asking = ask_for_pin(*lock, utils::pin_kind::Ukey{device.vendor, device.device_name}, std::move(verifier),
                              asker_of(scope, operation, std::nullopt), KeyWatch{&link.device_state, gone});
    auto pin = co_await std::move(asking);
    if (!pin) co_return tl::unexpected(std::move(pin.error()));
    // The PIN itself is not kept: the sidecar holds the verification.
    link.ukey_pin_verified.insert(device, scope);
    co_return tl::expected<void, PinGuardError>{};
}

tl::expected<std::optional<codec::SecretString>, std::string> open_with_soft_pin(
    const std::optional<std::string>& sealed_key, std::string_view pin) {
    const auto trimmed = trim_pin(pin);
    if (trimmed.empty()) return tl::unexpected(std::string("PIN 码不能为空"));
    if (!sealed_key || sealed_key->empty()) return std::optional<codec::SecretString>();
    auto opened = cipher::open_private_key(*sealed_key, trimmed);
    if (!opened) return tl::unexpected(std::move(opened.error()));
    return std::optional<codec::SecretString>(std::move(*opened));
}

tl::expected<void, std::string> verify_ukey_pin(const asio::any_io_executor& runtime, std::shared_ptr<services::ws_client::AppState> app,
                                                const std::string& vendor, const std::string& device_name,
                                                std::string_view pin) {
    const auto trimmed = trim_pin(pin);
    if (trimmed.empty()) return tl::unexpected(std::string("PIN 码不能为空"));
    if (!app) return tl::unexpected(std::string("WS 客户端未就绪"));
    auto answer = asio::co_spawn(runtime, request_verify_pin(*app, vendor, device_name, codec::SecretString(trimmed)),
                                 asio::use_future);
    try {
        return answer.get();
    } catch (const std::exception& error) {
        return tl::unexpected(fmt::format("发送 WS 请求失败: {}", error.what()));
    }
}

}  // namespace talv::api_server
