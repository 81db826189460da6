/*
 * Asks a person for a PIN and turns the answer into the guards' result: no value for success, an
 * error text otherwise. Both guards build a request with a checker for the typed text, suspend
 * until the answer comes, record a success in the shared link state and map the answer's kind to
 * the result. The soft guard stores the PIN under a name and algorithm key, the same key by which
 * an entry is later erased.
 */
#include "pin_dialog/pin_guards_link.hpp"

#include <fmt/format.h>

namespace talv::pin_dialog {
namespace {

std::string cache_key(std::string_view name, std::string_view alg) {
    // The separator keeps pairs apart: "a" with "bc" and "ab" with "c" would both give "abc"
    // without it.
    return fmt::format("{}\x1f{}", name, alg);
}

std::optional<std::string> guard_error(utils::PinAnswerKind kind) {
    switch (kind) {
        case utils::PinAnswerKind::Pin:
            return std::nullopt;
        case utils::PinAnswerKind::Cancelled:
            return "用户取消";
        case utils::PinAnswerKind::Interrupted:
            break;
    }
    return "PIN 验证中断";
}

// An empty PIN counts as blank too, since the search then finds nothing; " 1 " does not.
bool blank(std::string_view pin) { return pin.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

}  // namespace

// Until the HTTP API's guards are linked in, the PIN test asks through the channel itself, the
// way those guards do.
void clear_all_ukey_verifications(gui::LinkState& link) { services::ws_client::clear_ukey_pin_verified(link); }

boost::asio::awaitable<std::optional<std::string>> guard_ukey_pin(std::shared_ptr<gui::LinkState> link,
                                                                  std::shared_ptr<gui::AppState>,
                                                                  gui::DeviceKey device) {
    auto reply = utils::request_pin(utils::pin_kind::Ukey{device.vendor, device.device_name},
                                    [](std::string_view) -> tl::expected<void, std::string> {
                                        return tl::unexpected(std::string("UKey PIN 验证失败"));
                                    });
    auto answer = co_await utils::await_pin_answer(std::move(reply));
    if (answer.kind == utils::PinAnswerKind::Pin) services::ws_client::set_ukey_pin_verified(*link, true);
    co_return guard_error(answer.kind);
}

// The views and the link are used after the wait for the lock, so the caller must keep them alive
// until this completes.
boost::asio::awaitable<void> forget_cached_pin(gui::LinkState& link, std::string_view name, std::string_view alg) {
    auto cache = co_await link.pin_cache.lock();
    cache->erase(cache_key(name, alg));
}

boost::asio::awaitable<std::optional<std::string>> ensure_soft_pin(std::shared_ptr<gui::LinkState> link,
                                                                   std::string_view name, std::string_view alg) {
    // Built before the first suspension, so the views are not read again after the wait for the
    // person.
    std::string key = cache_key(name, alg);
    auto reply = utils::request_pin(utils::pin_kind::SetPin{fmt::format("{} ({})", name, alg)},
                                    [](std::string_view pin) -> tl::expected<void, std::string> {
                                        if (blank(pin)) return tl::unexpected(std::string("PIN 码不能为空"));
                                        return {};
                                    });
    auto answer = co_await utils::await_pin_answer(std::move(reply));
    if (answer.kind == utils::PinAnswerKind::Pin) {
        // Locked only once the answer is in, so the cache is not held while the person types; an
        // older PIN under this key is replaced.
        auto cache = co_await link->pin_cache.lock();
        (*cache)[key] = std::move(answer.pin);
    }
    co_return guard_error(answer.kind);
}

}  // namespace talv::pin_dialog
