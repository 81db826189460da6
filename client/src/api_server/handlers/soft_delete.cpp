// DELETE /soft/delete: removes soft identities for good, once the user has proved each one's PIN.

#include <fmt/format.h>

#include "api_server/handlers/soft.hpp"
#include "api_server/handlers/soft_common.hpp"
#include "api_server/pin_guard.hpp"
#include "db/identity_repo.hpp"
#include "logging/log.hpp"
#include "logging/outside_text.hpp"

namespace talv::api_server::handlers {
namespace asio = boost::asio;

namespace {

const std::shared_ptr<spdlog::logger>& delete_log() {
    static const auto log = logging::logger("talv_client::api_server::handlers::soft_delete");
    return log;
}

// Reads the rows a delete request covers. No match is a success with an empty vector, which
// soft_delete turns into the not-found answer; an error here means that the store failed.
asio::awaitable<tl::expected<std::vector<cert::IdentityKeyRow>, ApiError>> key_rows(std::string name,
                                                                                     std::optional<std::string> alg) {
    auto reading = with_store([name = std::move(name), alg = std::move(alg)](
                                  db::Connection& conn) -> tl::expected<std::vector<cert::IdentityKeyRow>, ApiError> {
        // The view points into the `alg` string owned by this lambda, so it holds for the query
        // below. Without an algorithm it stays empty and the lookup goes by name alone.
        std::optional<std::string_view> narrowed;
        if (alg) narrowed = *alg;
        auto rows = db::find_identity_key_by_name(conn, name, narrowed);
        if (!rows) return tl::unexpected(ApiError::internal(std::move(rows.error())));
        return std::move(*rows);
    });
    co_return co_await std::move(reading);
}

// Deletes against the rows as they were read before the PIN checks and returns how many went. That
// count can be lower than the size of `seen`, even zero.
asio::awaitable<tl::expected<std::int64_t, ApiError>> delete_rows(std::string name,
                                                                  std::vector<cert::IdentityKeyRow> seen) {
    auto deleting = with_store([name = std::move(name), seen = std::move(seen)](
                                   db::Connection& conn) -> tl::expected<std::int64_t, ApiError> {
        auto removed = db::delete_identities_as_seen(conn, name, seen);
        if (!removed) return tl::unexpected(ApiError::internal(std::move(removed.error())));
        return *removed;
    });
    co_return co_await std::move(deleting);
}

}  // namespace

// Works in three steps: read the rows, have the PIN of each one proved, then delete them together.
// A refusal at the second of two windows therefore leaves both rows in place. The store's lock is
// held only inside each with_store job, not while a window waits for the user, so rows can change
// between the steps.
asio::awaitable<ApiResult> soft_delete(RouterState shared, DeleteQuery query) {
    auto reading = key_rows(query.name, query.alg);
    auto rows = co_await std::move(reading);
    if (!rows) co_return tl::unexpected(std::move(rows.error()));
    if (rows->empty()) co_return tl::unexpected(ApiError::identity_not_found());
    // One window per identity, each saying which of them it is.
    for (std::size_t i = 0; i < rows->size(); ++i) {
        // The reference stays good across the co_await below because `rows` lives in this
        // coroutine's frame and is not changed by the loop.
        const auto& row = (*rows)[i];
        // Positions count from 1: two matching rows give {1, 2} and then {2, 2}. The one request
        // deadline covers all the windows together, not each one anew.
        auto guarding = ensure_pin(*shared.pins, query.name, row.cert_type, row.private_key,
                                   pin_scope(shared), utils::PinOperation::DeleteIdentity,
                                   utils::PinPosition{i + 1, rows->size()}, shared.deadline);
        if (auto guarded = co_await std::move(guarding); !guarded) co_return tl::unexpected(guard_refusal(guarded.error()));
    }
    // Only the rows whose PIN was just checked go: one replaced meanwhile (new key, maybe a new
    // PIN) stays.
    auto deleting = delete_rows(query.name, *rows);
    auto removed = co_await std::move(deleting);
    if (!removed) co_return tl::unexpected(std::move(removed.error()));
    // Zero means that none of the rows read earlier was still there unchanged, so the answer is
    // the same as for a name that matched nothing.
    if (*removed == 0) co_return tl::unexpected(ApiError::identity_not_found());
    // Goes through the rows read at the start, not just those removed. Entries are dropped by name
    // and algorithm, so a row replaced meanwhile loses its cached PIN too and the next use asks
    // again.
    for (const auto& row : *rows) shared.pins->cache.forget_identity(query.name, row.cert_type);
    delete_log()->info("delete: 已永久删除身份 '{}'（{} 条记录）", logging::bounded(query.name), *removed);
    co_return api_success(SuccessData{true});
}

}  // namespace talv::api_server::handlers
