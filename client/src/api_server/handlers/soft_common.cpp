#include "api_server/handlers/soft_common.hpp"

#include <fmt/format.h>

#include "api_server/handlers/handler.hpp"
#include "api_server/pin_guard.hpp"
#include "async/runtime.hpp"
#include "cipher/pin_seal.hpp"
#include "db/identity_repo.hpp"
#include "logging/log.hpp"
#include "logging/outside_text.hpp"

namespace talv::api_server::handlers {
namespace asio = boost::asio;

namespace {

const std::shared_ptr<spdlog::logger>& soft_log() {
    static const auto log = logging::logger("talv_client::api_server::handlers::soft_common");
    return log;
}

}  // namespace

tl::expected<db::LockedConnection, ApiError> get_db_connection() {
    auto conn = db::global_db();
    if (!conn) return tl::unexpected(ApiError::internal(conn.error()));
    return std::move(*conn);
}

tl::expected<std::optional<cert::Identity>, std::string> resolve_identity(db::Connection& conn, std::string_view name,
                                                                          const std::optional<std::string>& alg) {
    auto found = db::find_normal_identity_by_name(conn, name, alg);
    if (!found) return tl::unexpected(std::move(found.error()));
    if (!found->first) return std::optional<cert::Identity>{};
    if (found->matches > 1 && !alg) {
        soft_log()->warn("存在多个名为 '{}' 的身份，未指定 alg，默认使用最新创建的一条（算法 {}）", logging::bounded(name),
                         found->first->cert_type);
    }
    return std::move(found->first);
}

namespace {

tl::expected<cert::Identity, ApiError> resolved(tl::expected<std::optional<cert::Identity>, std::string> found) {
    if (!found) return tl::unexpected(ApiError::internal(std::move(found.error())));
    if (!*found) return tl::unexpected(ApiError::identity_not_found());
    return std::move(**found);
}

}  // namespace

asio::awaitable<tl::expected<cert::Identity, ApiError>> find_identity(std::string name, std::optional<std::string> alg) {
    // The lookup is one indexed read of pages SQLite already holds: on the request's own thread it
    // costs less than the two thread hand-offs to the pool and back. Only while nothing can make it
    // wait: the store open, its lock free, and another process's lock failing the read at once
    // instead of being waited for. Any failure there is left to the pool, whose answer stands.
    if (auto conn = db::try_global_db()) {
        const db::NoBusyWait no_wait(**conn);
        if (auto found = resolve_identity(**conn, name, alg)) co_return resolved(std::move(found));
    }
    auto finding = with_store([name = std::move(name), alg = std::move(alg)](db::Connection& conn) {
        return resolved(resolve_identity(conn, name, alg));
    });
    co_return co_await std::move(finding);
}

asio::awaitable<tl::expected<UnlockedKey, ApiError>> unlock_private_key(state::PinState& pins,
                                                                        const cert::Identity& identity,
                                                                        state::PinScope scope,
                                                                        utils::PinOperation operation,
                                                                        std::chrono::steady_clock::time_point deadline) {
    auto guarding = obtain_pin_and_key(pins, identity.name, identity.cert_type, identity.private_key, scope, operation,
                                       std::nullopt, deadline);
    auto guarded = co_await std::move(guarding);
    if (!guarded) co_return tl::unexpected(guard_refusal(guarded.error()));
    const auto& pin = guarded->pin;
    const auto entry = pins.cache.entry(scope, identity.name, identity.cert_type, identity.id, identity.private_key);
    // The window that took the PIN opened this very sealed text with it already.
    if (auto& opened = guarded->opened_key) {
        entry.keep_opened_key(pin, codec::SecretString(opened->view()));
        co_return UnlockedKey{std::move(*opened), entry};
    }
    // The key this PIN already opened from this very row and sealed text gives the same bytes.
    if (auto kept = entry.opened_key()) co_return UnlockedKey{std::move(*kept), entry};
    // Key derivation takes tens of milliseconds: it must not hold up an event thread.
    auto opening = async::run_blocking([sealed = identity.private_key, pin = codec::SecretString(pin.view())] {
        return cipher::open_private_key(sealed, pin.view());
    });
    auto opened = co_await std::move(opening);
    if (!opened) {
        // Only forget the PIN that failed: another request may have cached a good one meanwhile.
        pins.cache.forget_pin_if(scope, identity.name, identity.cert_type, pin);
        co_return tl::unexpected(ApiError::internal(fmt::format("解密私钥失败: {}", opened.error())));
    }
    entry.keep_opened_key(pin, codec::SecretString(opened->view()));
    co_return UnlockedKey{std::move(*opened), entry};
}

}  // namespace talv::api_server::handlers
