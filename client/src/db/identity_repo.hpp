#pragma once
// Every statement the client runs on table `identities`: one operation per statement, each on a
// connection its caller has locked (global_db), each returning its result or an error text.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "cert/identity.hpp"
#include "db/sqlite.hpp"

namespace talv::db {

template <class T>
using RepoResult = tl::expected<T, std::string>;

// The two statement texts write_identity accepts.
extern const std::string_view kInsertIdentitySql;
extern const std::string_view kReplaceIdentitySql;

// Rows of that name (and algorithm), whatever their state, in SQLite's order; possibly empty.
// Errors: "准备查询失败: {}", "查询失败: {}", "收集结果失败: {}".
RepoResult<std::vector<cert::IdentityKeyRow>> find_identity_key_by_name(Connection& conn, std::string_view name,
                                                                        std::optional<std::string_view> cert_type);

// Identities of one state, optionally only (un)registered ones: normal ones by "sort_order ASC,
// created_at DESC", deleted ones by "deleted_at DESC". Errors as find_identity_key_by_name.
RepoResult<std::vector<cert::IdentityListItem>> list_identities(Connection& conn, cert::IdentityStatus status,
                                                                std::optional<bool> is_registered);

// What a lookup by name finds among the normal identities: the first in the order of the normal
// list, and how many match.
struct NamedIdentityMatch {
    std::optional<cert::Identity> first;
    std::size_t matches = 0;
};

// The normal identities of that name (and algorithm), both compared byte for byte, in one
// statement on the (name, cert_type) index, whatever else the table holds. They come in the
// normal list's order, ties included; each is read as the list reads its rows, the first also in
// full. Errors: "准备查询失败: {}", "查询失败: {}" (the full read included), "收集结果失败: {}".
RepoResult<NamedIdentityMatch> find_normal_identity_by_name(Connection& conn, std::string_view name,
                                                            std::optional<std::string_view> cert_type);

// One identity, or nothing when no row matches. Errors: "准备查询失败: {}", "查询失败: {}".
RepoResult<std::optional<cert::Identity>> get_identity_by_id(Connection& conn, std::string_view id);
// An unregistered normal identity created by that request.
RepoResult<std::optional<cert::Identity>> find_identity_by_uuid(Connection& conn, std::string_view uuid);
RepoResult<std::optional<cert::Identity>> find_identity_by_public_key(Connection& conn, std::string_view public_key);

// Runs kInsertIdentitySql or kReplaceIdentitySql with the record's 17 columns (not `deleted_at`).
// Error: "写入身份失败: {}". REPLACE drops any row that clashes on id or (name, cert_type).
RepoResult<void> write_identity(Connection& conn, std::string_view sql, const cert::Identity& identity);
RepoResult<void> insert_identity(Connection& conn, const cert::Identity& identity);
RepoResult<void> replace_identity(Connection& conn, const cert::Identity& identity);

// Rewrites every column but `id`, `created_at` and `deleted_at` of the row with the record's id;
// the number of rows changed (0 when the row is gone). Error: "更新身份失败: {}".
RepoResult<std::int64_t> update_identity_row(Connection& conn, const cert::Identity& identity);

// Status deleted, deleted_at now. Error: "删除身份失败: {}".
RepoResult<void> mark_identity_deleted(Connection& conn, std::string_view id);
// Status normal, deleted_at NULL, updated_at now. Error: "恢复身份失败: {}".
RepoResult<void> restore_identity_row(Connection& conn, std::string_view id);
// Error: "永久删除身份失败: {}".
RepoResult<void> delete_identity_by_id(Connection& conn, std::string_view id);
// Every row of that name (and algorithm); the number removed. Error: "永久删除身份失败: {}".
RepoResult<std::int64_t> delete_identities_by_name(Connection& conn, std::string_view name,
                                                   std::optional<std::string_view> cert_type);
// Removes, in one transaction, only the rows of `name` that still hold exactly the algorithm and
// sealed key of one of `seen` (as find_identity_key_by_name returned them): a row replaced in the
// meantime, with another key and PIN, stays. The number removed. Errors: "开始事务失败: {}",
// "永久删除身份失败: {}", "提交事务失败: {}".
RepoResult<std::int64_t> delete_identities_as_seen(Connection& conn, std::string_view name,
                                                   std::span<const cert::IdentityKeyRow> seen);
// Deleted identities whose deleted_at lies before the cut-off (Unix seconds); the number removed.
// Error: "清理过期身份失败: {}".
RepoResult<std::int64_t> purge_deleted_identities(Connection& conn, std::int64_t cutoff);
RepoResult<std::int64_t> purge_deleted_identities_older_than(Connection& conn, std::int64_t days);

// Error: "更新排序序号失败: {}".
RepoResult<void> set_identity_sort_order(Connection& conn, std::string_view id, std::int64_t sort_order);
// The largest sort order, 0 for an empty table. Error: "查询失败: {}".
RepoResult<std::int64_t> max_sort_order(Connection& conn);
// Whether a row (of either state) other than `except_id` holds that name and algorithm.
// Error: "查询失败: {}".
RepoResult<bool> identity_name_taken(Connection& conn, std::string_view name, std::string_view cert_type,
                                     std::optional<std::string_view> except_id);
// Gives the listed identities the sort orders 0, 1, 2, ... in one transaction: all or none.
// Errors: "开始事务失败: {}", "身份不存在: {}" (the id), "提交事务失败: {}", and those of the reads.
RepoResult<void> reorder_identities(Connection& conn, std::span<const std::string> ids);

}  // namespace talv::db
