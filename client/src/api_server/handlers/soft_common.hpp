#pragma once
// What the soft-identity routes share: the database connection for one route at a time, finding
// the identity a request names, and unlocking its sealed private key behind the PIN guard.

#include <chrono>
#include <optional>
#include <type_traits>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "api_server/api_error.hpp"
#include "async/runtime.hpp"
#include "cert/identity.hpp"
#include "codec/secret.hpp"
#include "db/global_db.hpp"
#include "state/pin_cache.hpp"
#include "state/pin_scope.hpp"
#include "state/pin_state.hpp"
#include "utils/pin_channel.hpp"

namespace talv::api_server::handlers {

// The process-wide connection, locked until the result goes. Blocking: only for the pool. A store
// that cannot be opened answers INTERNAL with the store's text.
tl::expected<db::LockedConnection, ApiError> get_db_connection();

// Runs `work(db::Connection&)`, which returns tl::expected<T, ApiError>, on the blocking pool with
// the process-wide connection locked: opening the store, its migration and every statement wait
// there, never on an event thread. The connection's errors as get_db_connection's.
template <class Work>
auto with_store(Work work) -> boost::asio::awaitable<std::invoke_result_t<Work&, db::Connection&>> {
    using Result = std::invoke_result_t<Work&, db::Connection&>;
    auto running = async::run_blocking([work = std::move(work)]() mutable -> Result {
        auto conn = get_db_connection();
        if (!conn) return tl::unexpected(std::move(conn.error()));
        return work(**conn);
    });
    co_return co_await std::move(running);
}

// The normal identity of that name (and algorithm, both byte for byte), the first in list order
// when several match; nothing when none does; the store's text on failure.
tl::expected<std::optional<cert::Identity>, std::string> resolve_identity(db::Connection& conn, std::string_view name,
                                                                          const std::optional<std::string>& alg);

// Resolves on the pool: INTERNAL with the store's text, or IDENTITY_NOT_FOUND.
boost::asio::awaitable<tl::expected<cert::Identity, ApiError>> find_identity(std::string name,
                                                                             std::optional<std::string> alg);

// An unlocked identity: its private key in the clear, and its place in the PIN cache (the scope, its
// name and algorithm, the row and sealed text the key came from), where what is read from the key
// is kept beside it. The place views the identity record: valid while it is.
struct UnlockedKey {
    codec::SecretString key;
    state::PinCache::Entry entry;
};

// Passes the PIN guard for the identity in `scope` (for `operation`, by the request's `deadline`) and opens its sealed key with
// the scope's PIN on the blocking pool, unless the window that took the PIN just now opened it
// already (its verifier did, to check the PIN). A cached PIN that does not open the key is evicted, so the
// next request asks again. The key opened is kept beside the PIN: the next request of that scope
// for the same row and sealed text takes it from there without deriving again.
// Errors: the guard's, INTERNAL "解密私钥失败: {}".
boost::asio::awaitable<tl::expected<UnlockedKey, ApiError>> unlock_private_key(state::PinState& pins,
                                                                               const cert::Identity& identity,
                                                                               state::PinScope scope,
                                                                               utils::PinOperation operation,
                                                                               std::chrono::steady_clock::time_point deadline);

}  // namespace talv::api_server::handlers
