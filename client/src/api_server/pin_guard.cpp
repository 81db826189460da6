#include "api_server/pin_guard.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "api_server/ukey_pin.hpp"
#include "cipher/pin_seal.hpp"
#include "codec/utf8.hpp"
#include "state/pin_cache.hpp"
#include "utils/pin_channel.hpp"

namespace talv::api_server {
namespace asio = boost::asio;
using services::ws_client::DeviceKey;
using services::ws_client::LinkState;

namespace {

PinGuardError cancelled() { return PinGuardError{PinGuardErrorKind::Cancelled, "用户取消"}; }
PinGuardError interrupted() { return PinGuardError{PinGuardErrorKind::Interrupted, "PIN 验证中断"}; }
PinGuardError device_gone() { return PinGuardError{PinGuardErrorKind::DeviceGone, "设备不存在"}; }

// How often a USB key's pending request looks whether the key is still plugged in.
constexpr auto kDeviceLookInterval = std::chrono::milliseconds(200);

// Holds the prompt lock until it goes out of scope, on every way out of a guard (a guard
// abandoned at its time limit included).
class PromptLock {
public:
    static asio::awaitable<PromptLock> take() {
        auto locking = pin_prompt_lock().lock();
        co_await std::move(locking);
        co_return PromptLock();
    }
    PromptLock(PromptLock&& other) noexcept : m_held(std::exchange(other.m_held, false)) {}
    PromptLock& operator=(PromptLock&&) = delete;
    ~PromptLock() {
        if (m_held) pin_prompt_lock().unlock();
    }

private:
    PromptLock() = default;
    bool m_held = true;
};

// The lock is not cancellable: a guard whose request already timed out may only get it later,
// and must then pass it on without asking anybody.
asio::awaitable<bool> request_abandoned() {
    const auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

// Sends one PIN request and waits for the answer, or, when `gone` is given, until it holds (it is
// asked every 200 ms). However the wait ends, the request is then withdrawn, so a window still
// showing it knows that nobody waits for it any more.
asio::awaitable<tl::expected<codec::SecretString, PinGuardError>> ask_for_pin(utils::PinRequestKind kind,
                                                                         utils::PinVerifier verifier,
                                                                         utils::PinAsker asker,
                                                                         std::function<bool()> gone = {}) {
    struct Withdraw {
        utils::PinReplyReceiver receiver;
        ~Withdraw() { receiver.close(); }
    };
    Withdraw withdraw{utils::request_pin(std::move(kind), std::move(verifier), std::move(asker))};
    std::optional<utils::PinAnswer> answered;
    while (!answered) {
        const auto look_again = gone ? std::chrono::steady_clock::now() + kDeviceLookInterval
                                     : std::chrono::steady_clock::time_point::max();
        auto waiting = utils::await_pin_answer_before(withdraw.receiver, look_again);
        answered = co_await std::move(waiting);
        if (answered) break;
        // Read here rather than through request_abandoned(): once the request is abandoned, awaiting
        // another coroutine throws.
        const auto cancellation = co_await asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != asio::cancellation_type::none) co_return tl::unexpected(interrupted());
        if (gone && gone()) co_return tl::unexpected(device_gone());
    }
    auto& answer = *answered;
    switch (answer.kind) {
        case utils::PinAnswerKind::Pin: co_return std::move(answer.pin);
        case utils::PinAnswerKind::Cancelled: co_return tl::unexpected(cancelled());
        case utils::PinAnswerKind::Interrupted: break;
    }
    co_return tl::unexpected(interrupted());
}

// What the window names: a copy of the scope's origin, made only when a window opens.
utils::PinAsker asker_of(services::ws_client::PinScope scope, utils::PinOperation operation) {
    return utils::PinAsker{scope.origin ? std::optional<std::string>(*scope.origin) : std::nullopt, operation};
}

std::string_view trim_ascii(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

async::AsyncMutex& pin_prompt_lock() {
    // Never destroyed: a guard may still be unwinding while the process ends.
    static auto* const lock = new async::AsyncMutex();
    return *lock;
}

std::string_view trim_pin(std::string_view pin) {
    if (codec::check_utf8(pin)) return trim_ascii(pin);
    return codec::trim_whitespace(pin);
}

asio::awaitable<tl::expected<codec::SecretString, PinGuardError>> obtain_pin(LinkState& link, std::string name,
                                                                        std::string alg,
                                                                        std::optional<std::string> sealed_key,
                                                                        services::ws_client::PinScope scope,
                                                                        utils::PinOperation operation) {
    if (auto cached = state::get_cached_pin(link, name, alg, scope)) co_return std::move(*cached);

    auto taking = PromptLock::take();
    const auto lock = co_await std::move(taking);
    auto abandoned = request_abandoned();
    if (co_await std::move(abandoned)) co_return tl::unexpected(interrupted());
    // Another request of the same scope for this identity may have got the PIN while this one waited.
    if (auto cached = state::get_cached_pin(link, name, alg, scope)) co_return std::move(*cached);

    const bool sealed = sealed_key && !sealed_key->empty();
    auto label = fmt::format("{} ({})", name, alg);
    auto kind = sealed ? utils::PinRequestKind(utils::pin_kind::Verify{std::move(label)})
                       : utils::PinRequestKind(utils::pin_kind::SetPin{std::move(label)});
    utils::PinVerifier verifier = [sealed_key = sealed ? sealed_key : std::nullopt](std::string_view pin) {
        return verify_soft_pin(sealed_key, pin);
    };
    auto asking = ask_for_pin(std::move(kind), std::move(verifier), asker_of(scope, operation));
    auto pin = co_await std::move(asking);
    if (!pin) co_return tl::unexpected(std::move(pin.error()));
    codec::SecretString trimmed(trim_pin(pin->view()));
    state::cache_pin(link, name, alg, codec::SecretString(trimmed.view()), scope);
    co_return std::move(trimmed);
}

asio::awaitable<tl::expected<void, PinGuardError>> ensure_pin(LinkState& link, std::string name, std::string alg,
                                                         std::optional<std::string> sealed_key,
                                                         services::ws_client::PinScope scope,
                                                         utils::PinOperation operation) {
    auto obtaining = obtain_pin(link, std::move(name), std::move(alg), std::move(sealed_key), scope, operation);
    auto pin = co_await std::move(obtaining);
    if (!pin) co_return tl::unexpected(std::move(pin.error()));
    co_return tl::expected<void, PinGuardError>{};
}

asio::awaitable<tl::expected<void, PinGuardError>> guard_with_pin(LinkState& link, std::shared_ptr<services::ws_client::AppState> app,
                                                             DeviceKey device, services::ws_client::PinScope scope,
                                                             utils::PinOperation operation) {
    if (services::ws_client::is_ukey_pin_verified(link, device, scope)) co_return tl::expected<void, PinGuardError>{};
    // A key that leaves the device list after this (pulled out while its request waits for the lock
    // or at its window) is asked for no more.
    auto gone = [&link, &device, seen = link.device_state.version()]() mutable {
        const auto version = link.device_state.version();
        if (version == seen) return false;
        seen = version;
        const auto ready = services::ws_client::read_device_state(link).ready_devices;
        return std::find(ready.begin(), ready.end(), device) == ready.end();
    };

    auto taking = PromptLock::take();
    const auto lock = co_await std::move(taking);
    auto abandoned = request_abandoned();
    if (co_await std::move(abandoned)) co_return tl::unexpected(interrupted());
    if (services::ws_client::is_ukey_pin_verified(link, device, scope)) co_return tl::expected<void, PinGuardError>{};
    if (gone()) co_return tl::unexpected(device_gone());

    // A key verified for another scope is verified again: the verifier sends verify_pin itself.
    const auto runtime = co_await asio::this_coro::executor;
    utils::PinVerifier verifier = [runtime, app, vendor = device.vendor,
                                   device_name = device.device_name](std::string_view pin) {
        return verify_ukey_pin(runtime, app, vendor, device_name, pin);
    };
    auto asking = ask_for_pin(utils::pin_kind::Ukey{device.vendor, device.device_name}, std::move(verifier),
                              asker_of(scope, operation), gone);
    auto pin = co_await std::move(asking);
    if (!pin) co_return tl::unexpected(std::move(pin.error()));
    // The PIN itself is not kept: the sidecar holds the verification.
    services::ws_client::set_ukey_pin_verified(link, device, scope);
    co_return tl::expected<void, PinGuardError>{};
}

tl::expected<void, std::string> verify_soft_pin(const std::optional<std::string>& sealed_key, std::string_view pin) {
    const auto trimmed = trim_pin(pin);
    if (trimmed.empty()) return tl::unexpected(std::string("PIN 码不能为空"));
    if (!sealed_key || sealed_key->empty()) return {};
    auto opened = cipher::open_private_key(*sealed_key, trimmed);
    if (!opened) return tl::unexpected(std::move(opened.error()));
    return {};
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
