/*
 * Runs the SQL for identity records and turns each outcome into a value or an error text. Changes
 * go through run_change, which prepares a statement for the one call; reads go through collect or
 * query_one, which borrow a statement kept on the connection and fall back to a new one if it has
 * gone stale. Values from callers are bound by position, so each parameter list must follow the
 * order of the placeholders in its statement. Reordering and deleting rows as seen group their
 * statements in a transaction; the other functions leave that to the caller.
 */
#include "db/identity_repo.hpp"

#include <initializer_list>
#include <limits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "db/identity_rows.hpp"

namespace talv::db {

namespace {

using cert::Identity;
using cert::IdentityStatus;

// A value bound by position: NULL, an integer or a text. No value is ever spliced into SQL.
using Param = std::variant<std::nullptr_t, std::int64_t, std::string_view>;

// An absent text becomes NULL, while a present but empty one stays a text. The result is a view
// into the caller's string, which must outlive the binding.
Param optional_text(const std::optional<std::string>& text) {
    return text ? Param{std::string_view{*text}} : Param{nullptr};
}
Param flag(bool value) { return std::int64_t{value ? 1 : 0}; }
// The enumerator's number is what the table stores, so renumbering IdentityStatus would change the
// meaning of rows already written.
Param status_code(IdentityStatus status) { return static_cast<std::int64_t>(status); }

// Binds in list order and stops at the first failure. SQLite counts parameters from 1, so {name,
// cert_type} fills the first and second placeholder.
tl::expected<void, DbError> bind_all(Statement& stmt, std::initializer_list<Param> params) {
    int position = 1;
    for (const Param& param : params) {
        auto bound = std::visit(
            [&](const auto& value) -> tl::expected<void, DbError> {
                using T = std::decay_t<decltype(value)>;
                // The branch is chosen at compile time for each alternative of Param; whatever is
                // neither NULL nor an integer is bound as text.
                if constexpr (std::is_same_v<T, std::nullptr_t>) return stmt.bind_null(position);
                else if constexpr (std::is_same_v<T, std::int64_t>) return stmt.bind_int64(position, value);
                else return stmt.bind_text(position, value);
            },
            param);
        if (!bound) return bound;
        ++position;
    }
    return {};
}

// Only the message survives here, so anything that must be judged from the DbError itself, such as
// staleness, has to be tested before wrapping.
std::string wrap(std::string_view prefix, const DbError& error) { return fmt::format("{}{}", prefix, error.message); }

// A statement that yields no rows: the rows it changed; every failure under one prefix.
RepoResult<std::int64_t> run_change(Connection& conn, std::string_view sql, std::string_view prefix,
                                    std::initializer_list<Param> params) {
    // Changes do not use the kept statements: this one is destroyed on return, and a failure is
    // reported at once without a second attempt.
    auto stmt = conn.prepare(sql);
    if (!stmt) return tl::unexpected(wrap(prefix, stmt.error()));
    if (auto bound = bind_all(*stmt, params); !bound) return tl::unexpected(wrap(prefix, bound.error()));
    auto changed = stmt->execute();
    if (!changed) return tl::unexpected(wrap(prefix, changed.error()));
    return *changed;
}

// With the count dropped, a statement that matches no row is a success. Callers that need to know
// whether a row existed must use run_change or look first.
RepoResult<void> run_void(Connection& conn, std::string_view sql, std::string_view prefix,
                          std::initializer_list<Param> params) {
    return run_change(conn, sql, prefix, params).map([](std::int64_t) {});
}

// Reads run on statements kept prepared on the connection. `run(statement, stale)` binds, steps
// and reads; it sets `stale` when its first step fails as a kept statement whose text no longer
// compiles would. Then the read runs once more on a statement prepared now, so every error is the
// one it was before statements were kept.
template <class Result, class Run>
Result read_kept(Connection& conn, std::string_view sql, std::string_view prepare_prefix, Run run) {
    {
        // The inner scope ends the life of the borrowed statement before drop_kept() below
        // discards it. A failure to get one is not reported here; the fresh prepare below meets
        // the same problem and words the error.
        auto kept = conn.prepare_kept(sql);
        if (kept) {
            bool stale = false;
            Result result = run(*kept, stale);
            // Success and ordinary errors both leave here; only a stale statement goes on to the
            // second attempt.
            if (!stale) return result;
        }
    }
    conn.drop_kept(sql);
    auto stmt = conn.prepare(sql);
    if (!stmt) return tl::unexpected(wrap(prepare_prefix, stmt.error()));
    // The flag is required by the signature of run but not looked at again, so there is at most
    // one retry.
    bool stale = false;
    return run(*stmt, stale);
}

// All rows of a query: preparing, binding and starting it, and collecting its rows fail apart.
template <class Read>
auto collect(Connection& conn, std::string_view sql, std::initializer_list<Param> params, Read read)
    -> RepoResult<std::vector<typename std::invoke_result_t<Read, const Statement&>::value_type>> {
    using Item = typename std::invoke_result_t<Read, const Statement&>::value_type;
    using Result = RepoResult<std::vector<Item>>;
    // This body may run twice, so the collected items live inside it and start empty each time.
    return read_kept<Result>(conn, sql, "准备查询失败: ", [&](Statement& stmt, bool& stale) -> Result {
        if (auto bound = bind_all(stmt, params); !bound) return tl::unexpected(wrap("查询失败: ", bound.error()));
        std::vector<Item> items;
        for (bool first = true;; first = false) {
            auto row = stmt.step();
            if (!row) {
                // Only the first step can report staleness. At that point read has not been
                // called, so a reader that carries state, like the one in
                // find_normal_identity_by_name, still begins fresh on the retry.
                stale = first && may_be_stale_statement(row.error());
                return tl::unexpected(wrap(first ? "查询失败: " : "收集结果失败: ", row.error()));
            }
            if (!*row) break;
            auto item = read(stmt);
            // One unreadable row fails the whole query; the items gathered before it are
            // discarded.
            if (!item) return tl::unexpected(wrap("收集结果失败: ", item.error()));
            items.push_back(std::move(*item));
        }
        return items;
    });
}

// At most one row; no row is not a failure.
template <class Read>
auto query_one(Connection& conn, std::string_view sql, std::string_view prepare_prefix, std::string_view prefix,
               std::initializer_list<Param> params, Read read)
    -> RepoResult<std::optional<typename std::invoke_result_t<Read, const Statement&>::value_type>> {
    using Item = typename std::invoke_result_t<Read, const Statement&>::value_type;
    using Result = RepoResult<std::optional<Item>>;
    // Steps once and ignores further rows, so a query that can match several returns whichever
    // SQLite yields first.
    return read_kept<Result>(conn, sql, prepare_prefix, [&](Statement& stmt, bool& stale) -> Result {
        if (auto bound = bind_all(stmt, params); !bound) return tl::unexpected(wrap(prefix, bound.error()));
        auto row = stmt.step();
        if (!row) {
            stale = may_be_stale_statement(row.error());
            return tl::unexpected(wrap(prefix, row.error()));
        }
        // An empty optional inside a successful result means no row matched, which callers must
        // tell apart from an error.
        if (!*row) return std::optional<Item>{};
        auto item = read(stmt);
        if (!item) return tl::unexpected(wrap(prefix, item.error()));
        return std::optional<Item>{std::move(*item)};
    });
}

RepoResult<std::optional<Identity>> find_one_identity(Connection& conn, std::string_view sql, std::string_view key) {
    return query_one(conn, sql, "准备查询失败: ", "查询失败: ", {key}, identity_from_row);
}

// Meant for queries whose first column is an integer and that yield a row, such as COUNT or MAX
// without GROUP BY; no row at all is turned into an error. Both prefixes are the same, so a failed
// prepare and a failed step read alike.
RepoResult<std::int64_t> query_count(Connection& conn, std::string_view sql, std::initializer_list<Param> params) {
    auto value = query_one(conn, sql, "查询失败: ", "查询失败: ", params,
                           [](const Statement& row) { return row.column_int64(0); });
    if (!value) return tl::unexpected(value.error());
    if (!*value) return tl::unexpected(std::string{"查询失败: Query returned no rows"});
    return **value;
}

}  // namespace

// Seventeen columns and seventeen placeholders, in the order write_identity binds them. deleted_at
// is not listed, so a new row gets that column's default.
const std::string_view kInsertIdentitySql =
    "INSERT INTO identities (id, uuid, name, cn, is_registered, status, sort_order, reg_info, ca_identity,\n"
    "                                ca_cert, public_key, private_key, api_url, cert_type, csr, created_at, updated_at)\n"
    "         VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Takes the same parameters as the insert, but SQLite first deletes rows that clash on a unique
// key. The new row does not inherit their values, so a deleted_at they carried is lost.
const std::string_view kReplaceIdentitySql =
    "REPLACE INTO identities (id, uuid, name, cn, is_registered, status, sort_order, reg_info, ca_identity,\n"
    "                                ca_cert, public_key, private_key, api_url, cert_type, csr, created_at, updated_at)\n"
    "         VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

RepoResult<std::vector<cert::IdentityKeyRow>> find_identity_key_by_name(Connection& conn, std::string_view name,
                                                                        std::optional<std::string_view> cert_type) {
    // Without a cert_type the result can hold rows of several algorithms under one name. Neither
    // query filters on status, so identities in the recycle bin are included.
    if (cert_type) {
        return collect(conn, "SELECT cert_type, private_key FROM identities WHERE name = ? AND cert_type = ?",
                       {name, *cert_type}, identity_key_row_from_row);
    }
    return collect(conn, "SELECT cert_type, private_key FROM identities WHERE name = ?", {name},
                   identity_key_row_from_row);
}

RepoResult<std::vector<cert::IdentityListItem>> list_identities(Connection& conn, IdentityStatus status,
                                                                std::optional<bool> is_registered) {
    // The order clause is one of two fixed texts; nothing a caller passes enters the statement.
    const std::string_view order =
        status == IdentityStatus::Deleted ? "deleted_at DESC" : "sort_order ASC, created_at DESC";
    // The two orders, each with or without the registration filter, give four possible texts, so
    // this function keeps at most four statements on the connection.
    constexpr std::string_view kSelect =
        "SELECT id, name, cn, cert_type, is_registered, status, sort_order, created_at, updated_at FROM identities \n"
        "                 WHERE status = ? ";
    // An absent filter lists registered and unregistered identities together; a given one is bound
    // second, after the status.
    if (is_registered) {
        const std::string sql = fmt::format("{}AND is_registered = ?\n                 ORDER BY {}", kSelect, order);
        return collect(conn, sql, {status_code(status), flag(*is_registered)}, identity_list_item_from_row);
    }
    const std::string sql = fmt::format("{}\n                 ORDER BY {}", kSelect, order);
    return collect(conn, sql, {status_code(status)}, identity_list_item_from_row);
}

// The list's nine columns first, at the list's positions, then the rest at the positions the
// lookup by id gives them where those are free: a damaged row names the same column index in its
// error as the two reads this statement replaces. `+status` keeps the planner off the status
// index, which would walk every normal row; the last two ORDER BY terms give rows equal in sort
// order and creation time the order the list has them in (it walks the status, sort order and
// update time index).
constexpr std::string_view kSelectNormalByName =
    "SELECT id, name, cn, cert_type, is_registered, status, sort_order, created_at, updated_at,\n"
    "       public_key, private_key, api_url, reg_info, csr, ca_identity, ca_cert, deleted_at, uuid\n"
    "  FROM identities WHERE name = ? AND +status = ?\n"
    " ORDER BY sort_order ASC, created_at DESC, updated_at ASC, rowid ASC";
// Both selects feed the same reader, so their column lists and order clauses must change together.
// The type filter sits between name and status, and the parameters are bound in that order.
constexpr std::string_view kSelectNormalByNameAndType =
    "SELECT id, name, cn, cert_type, is_registered, status, sort_order, created_at, updated_at,\n"
    "       public_key, private_key, api_url, reg_info, csr, ca_identity, ca_cert, deleted_at, uuid\n"
    "  FROM identities WHERE name = ? AND cert_type = ? AND +status = ?\n"
    " ORDER BY sort_order ASC, created_at DESC, updated_at ASC, rowid ASC";

// Counts the normal identities of a name and returns the first in full. For three matches the rows
// collected are one full record and two empty optionals, giving matches = 3. With none, matches is
// 0 and first is left as constructed.
RepoResult<NamedIdentityMatch> find_normal_identity_by_name(Connection& conn, std::string_view name,
                                                            std::optional<std::string_view> cert_type) {
    // Every match is read as a list item; the first also in full, judged once all are read (as
    // the list came before the read by id).
    using FullRead = tl::expected<Identity, DbError>;
    auto read = [first = true](const Statement& row) mutable -> tl::expected<std::optional<FullRead>, DbError> {
        if (auto item = identity_list_item_from_row(row); !item) return tl::unexpected(std::move(item.error()));
        // exchange returns true for the first row only and clears the flag in the same step; later
        // rows are checked as list items and then reduced to an empty optional.
        if (!std::exchange(first, false)) return std::optional<FullRead>{};
        // A failure to read the full record is stored as a value instead of ending the query. If
        // the first row is bad only in its full columns and the second is bad as a list item, the
        // second row's error is the one returned.
        return std::optional<FullRead>{identity_from_row(row)};
    };
    const auto normal = status_code(IdentityStatus::Normal);
    auto rows = cert_type ? collect(conn, kSelectNormalByNameAndType, {name, *cert_type, normal}, read)
                          : collect(conn, kSelectNormalByName, {name, normal}, read);
    if (!rows) return tl::unexpected(std::move(rows.error()));
    NamedIdentityMatch match;
    match.matches = rows->size();
    if (rows->empty()) return match;
    // The first row was given a full read, so the front optional holds a value whenever rows is
    // not empty.
    auto& full = *rows->front();
    if (!full) return tl::unexpected(wrap("查询失败: ", full.error()));
    match.first = std::move(*full);
    return match;
}

// Looks in every status, so an identity in the recycle bin is found as well. The column order
// differs from kSelectFullRecord although both go through identity_from_row.
RepoResult<std::optional<Identity>> get_identity_by_id(Connection& conn, std::string_view id) {
    return find_one_identity(conn,
                             "SELECT id, name, cn, is_registered, status, sort_order, reg_info, ca_identity,\n"
                             "                    ca_cert, public_key, private_key, api_url, cert_type, csr, "
                             "created_at, updated_at, deleted_at, uuid\n"
                             "             FROM identities WHERE id = ?",
                             id);
}

// The full record in the column order of the lookups by request and by public key.
constexpr std::string_view kSelectFullRecord =
    "SELECT id, name, cn, is_registered, status, sort_order, public_key, private_key, cert_type,\n"
    "                    ca_cert, api_url,  reg_info, ca_identity, csr, created_at, updated_at, deleted_at, uuid\n"
    "             FROM identities WHERE ";

// Finds only an identity not yet registered. The status is written into the text as 0 rather than
// bound through status_code, so a renumbering of IdentityStatus must reach this line too.
RepoResult<std::optional<Identity>> find_identity_by_uuid(Connection& conn, std::string_view uuid) {
    const std::string sql = fmt::format("{}uuid = ? AND is_registered = 0 AND status = 0", kSelectFullRecord);
    return find_one_identity(conn, sql, uuid);
}

// There is no filter on status or registration, so the match may be a deleted identity; if several
// rows share the key, one of them is returned.
RepoResult<std::optional<Identity>> find_identity_by_public_key(Connection& conn, std::string_view public_key) {
    const std::string sql = fmt::format("{}public_key = ?", kSelectFullRecord);
    return find_one_identity(conn, sql, public_key);
}

// Serves both the insert and the replace text, so the seventeen values must fit both. The texts
// are bound as views into r, which outlives the call.
RepoResult<void> write_identity(Connection& conn, std::string_view sql, const Identity& r) {
    return run_void(conn, sql, "写入身份失败: ",
                    {r.id, optional_text(r.uuid), r.name, r.cn, flag(r.is_registered), status_code(r.status),
                     r.sort_order, r.reg_info, r.ca_identity, r.ca_cert, r.public_key, r.private_key, r.api_url,
                     r.cert_type, r.csr, r.created_at, r.updated_at});
}

RepoResult<void> insert_identity(Connection& conn, const Identity& identity) {
    return write_identity(conn, kInsertIdentitySql, identity);
}

RepoResult<void> replace_identity(Connection& conn, const Identity& identity) {
    return write_identity(conn, kReplaceIdentitySql, identity);
}

// Leaves created_at and deleted_at alone, so writing a record back cannot move its creation time
// or clear its deletion time. The id is bound last, for the WHERE clause, and is itself not
// changed. A result of 0 means no row has that id.
RepoResult<std::int64_t> update_identity_row(Connection& conn, const Identity& r) {
    return run_change(conn,
                      "UPDATE identities SET\n"
                      "            uuid = ?,\n"
                      "            name = ?,\n"
                      "            cn = ?,\n"
                      "            is_registered = ?,\n"
                      "            status = ?,\n"
                      "            sort_order = ?,\n"
                      "            reg_info = ?,\n"
                      "            ca_identity = ?,\n"
                      "            ca_cert = ?,\n"
                      "            public_key = ?,\n"
                      "            private_key = ?,\n"
                      "            api_url = ?,\n"
                      "            cert_type = ?,\n"
                      "            csr = ?,\n"
                      "            updated_at = ?\n"
                      "         WHERE id = ?",
                      "更新身份失败: ",
                      {optional_text(r.uuid), r.name, r.cn, flag(r.is_registered), status_code(r.status), r.sort_order,
                       r.reg_info, r.ca_identity, r.ca_cert, r.public_key, r.private_key, r.api_url, r.cert_type,
                       r.csr, r.updated_at, r.id});
}

// The deletion time comes from the clock at this call. It orders the recycle bin listing and
// decides when the purge takes the row.
RepoResult<void> mark_identity_deleted(Connection& conn, std::string_view id) {
    return run_void(conn, "UPDATE identities SET status = ?, deleted_at = ? WHERE id = ?", "删除身份失败: ",
                    {status_code(IdentityStatus::Deleted), cert::unix_now_secs(), id});
}

// Does not look for another identity with the same name; restore_identity does that before
// calling. Clearing deleted_at removes the mark the purge compares.
RepoResult<void> restore_identity_row(Connection& conn, std::string_view id) {
    return run_void(conn, "UPDATE identities SET status = ?, deleted_at = NULL, updated_at = ? WHERE id = ?",
                    "恢复身份失败: ", {status_code(IdentityStatus::Normal), cert::unix_now_secs(), id});
}

RepoResult<void> delete_identity_by_id(Connection& conn, std::string_view id) {
    return run_void(conn, "DELETE FROM identities WHERE id = ?", "永久删除身份失败: ", {id});
}

// Without a cert_type, rows of all algorithms under the name go. Status is not tested, so the
// recycle bin is emptied of that name too.
RepoResult<std::int64_t> delete_identities_by_name(Connection& conn, std::string_view name,
                                                   std::optional<std::string_view> cert_type) {
    if (cert_type) {
        return run_change(conn, "DELETE FROM identities WHERE name = ? AND cert_type = ?", "永久删除身份失败: ",
                          {name, *cert_type});
    }
    return run_change(conn, "DELETE FROM identities WHERE name = ?", "永久删除身份失败: ", {name});
}

// Deletes only rows that still carry the type and private key the caller read, so one whose key
// has changed since then stays. If two rows were seen and one has a new key, the result is 1. A
// row listed twice counts once, since the second delete finds nothing.
RepoResult<std::int64_t> delete_identities_as_seen(Connection& conn, std::string_view name,
                                                   std::span<const cert::IdentityKeyRow> seen) {
    auto tx = Transaction::begin(conn);
    if (!tx) return tl::unexpected(wrap("开始事务失败: ", tx.error()));
    std::int64_t removed = 0;
    for (const auto& row : seen) {
        auto changed =
            run_change(conn, "DELETE FROM identities WHERE name = ? AND cert_type = ? AND private_key = ?",
                       "永久删除身份失败: ", {name, row.cert_type, row.private_key});
        // Returning before commit() means none of the deletions is committed unless all of them
        // ran.
        if (!changed) return changed;
        removed += *changed;
    }
    if (auto committed = tx->commit(); !committed) return tl::unexpected(wrap("提交事务失败: ", committed.error()));
    return removed;
}

// The comparison is strict: a row deleted exactly at the cutoff stays. A NULL deleted_at compares
// as unknown in SQL, so a deleted row without a time is kept as well.
RepoResult<std::int64_t> purge_deleted_identities(Connection& conn, std::int64_t cutoff) {
    return run_change(conn, "DELETE FROM identities WHERE status = ? AND deleted_at < ?", "清理过期身份失败: ",
                      {status_code(IdentityStatus::Deleted), cutoff});
}

// Turns days into a cutoff in seconds. For 30 days the span is 2592000, so at second 1700000000
// rows deleted before 1697408000 are removed. Zero days puts the cutoff at the present second, and
// a negative count puts it in the future.
RepoResult<std::int64_t> purge_deleted_identities_older_than(Connection& conn, std::int64_t days) {
    // A span beyond the clock's range reaches back to the first second there is: nothing is older.
    std::int64_t span = 0;
    std::int64_t cutoff = 0;
    // The built-ins report overflow where plain signed arithmetic would be undefined. If the
    // multiplication overflows, the subtraction is skipped and cutoff is set below.
    if (__builtin_mul_overflow(days, std::int64_t{86400}, &span) ||
        __builtin_sub_overflow(cert::unix_now_secs(), span, &cutoff)) {
        // No deletion time is less than the smallest integer, so a huge positive span purges
        // nothing. A huge negative one gives the largest integer, which takes in deleted rows of
        // practically any time.
        cutoff = days > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    }
    return purge_deleted_identities(conn, cutoff);
}

RepoResult<void> set_identity_sort_order(Connection& conn, std::string_view id, std::int64_t sort_order) {
    return run_void(conn, "UPDATE identities SET sort_order = ?, updated_at = ? WHERE id = ?", "更新排序序号失败: ",
                    {sort_order, cert::unix_now_secs(), id});
}

// MAX over an empty table is NULL, which COALESCE turns into 0. Rows in the recycle bin count too,
// so a new identity does not share its order number with a deleted one.
RepoResult<std::int64_t> max_sort_order(Connection& conn) {
    return query_count(conn, "SELECT COALESCE(MAX(sort_order), 0) as max_order FROM identities", {});
}

// A name is taken per algorithm: the same name with another cert_type is free. Deleted rows count
// as well, so a name in the recycle bin still blocks. Pass except_id when checking an existing
// identity, or it would clash with itself.
RepoResult<bool> identity_name_taken(Connection& conn, std::string_view name, std::string_view cert_type,
                                     std::optional<std::string_view> except_id) {
    auto count = except_id ? query_count(conn,
                                         "SELECT COUNT(*) FROM identities WHERE name = ? AND cert_type = ? AND id != ?",
                                         {name, cert_type, *except_id})
                           : query_count(conn, "SELECT COUNT(*) FROM identities WHERE name = ? AND cert_type = ?",
                                         {name, cert_type});
    return count.map([](std::int64_t n) { return n > 0; });
}

// Gives each id its index in the list: {b, a} sets b to 0 and a to 1. Identities not listed keep
// their old number, and an id listed twice ends with its later position. An empty list commits
// without changes.
RepoResult<void> reorder_identities(Connection& conn, std::span<const std::string> ids) {
    auto tx = Transaction::begin(conn);
    if (!tx) return tl::unexpected(wrap("开始事务失败: ", tx.error()));
    std::int64_t position = 0;
    for (const auto& id : ids) {
        // The lookup is needed because set_identity_sort_order succeeds even when no row has the
        // id. An unknown id ends the call before the commit, so a partly applied order is not
        // committed.
        auto found = get_identity_by_id(conn, id);
        if (!found) return tl::unexpected(found.error());
        if (!*found) return tl::unexpected(fmt::format("身份不存在: {}", id));
        if (auto set = set_identity_sort_order(conn, id, position); !set) return set;
        ++position;
    }
    if (auto committed = tx->commit(); !committed) return tl::unexpected(wrap("提交事务失败: ", committed.error()));
    return {};
}

}  // namespace talv::db
