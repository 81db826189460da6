#pragma once
// What the soft-identity routes share: the database connection for one route at a time, finding
// the identity a request names, and unlocking its sealed private key behind the PIN guard.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "api_server/api_error.hpp"
#include "cert/identity.hpp"
#include "codec/secret.hpp"
#include "db/global_db.hpp"
#include "services/ws_client/link_state.hpp"

namespace talv::api_server::handlers {

// The process-wide connection, locked until the result goes. It must never be held across a
// co_await: the lock belongs to the thread that took it. A store that cannot be opened answers
// INTERNAL with the store's text.
tl::expected<db::LockedConnection, ApiError> get_db_connection();

// The normal identity of that name (and algorithm, both byte for byte), the first in list order
// when several match; nothing when none does; the store's text on failure.
tl::expected<std::optional<cert::Identity>, std::string> resolve_identity(db::Connection& conn, std::string_view name,
                                                                          const std::optional<std::string>& alg);

// Takes the connection, resolves, releases: INTERNAL with the store's text, or IDENTITY_NOT_FOUND.
tl::expected<cert::Identity, ApiError> find_identity(std::string_view name, const std::optional<std::string>& alg);

// Passes the PIN guard for the identity and opens its sealed key with the cached PIN on the
// blocking pool. A cached PIN that does not open the key is evicted, so the next request asks
// again. The key opened is kept beside the PIN: the next request for the same row and sealed text
// takes it from there without deriving again. Errors: the guard's, INTERNAL "PIN 未缓存，请重新验证", INTERNAL "解密私钥失败: {}".
boost::asio::awaitable<tl::expected<codec::SecretString, ApiError>> unlock_private_key(
    services::ws_client::LinkState& link, const cert::Identity& identity);

}  // namespace talv::api_server::handlers
