/*
 * Applies the rules of an identity's life, such as timestamps, sort order and unique names, to the
 * record in memory and then has the repository write the row. The record changes before the write,
 * so after a failure it can differ from the database. No transaction is opened here: a check and
 * the write after it are separate statements, held together only by the caller's lock on the
 * connection.
 */
#include "db/identity_ops.hpp"

#include <fmt/format.h>

#include "db/identity_repo.hpp"
#include "logging/log.hpp"

namespace talv::db {

using cert::Identity;
using cert::IdentityStatus;
using cert::RegInfo;
using cert::parse_reg_info;
using cert::reg_info_to_json;
using cert::unix_now_secs;

tl::expected<void, std::string> create_identity(Connection& conn, Identity& identity) {
    auto max = max_sort_order(conn);
    if (!max) return tl::unexpected(max.error());
    // With a largest order of 4 the new identity gets 5; in an empty table the maximum reads as 0
    // and the first identity gets 1.
    identity.sort_order = *max + 1;
    identity.created_at = unix_now_secs();
    identity.updated_at = identity.created_at;
    return insert_identity(conn, identity);
}

tl::expected<std::int64_t, std::string> update_identity(Connection& conn, Identity& identity) {
    identity.updated_at = unix_now_secs();
    return update_identity_row(conn, identity);
}

tl::expected<void, std::string> soft_delete_identity(Connection& conn, Identity& identity) {
    const auto now = unix_now_secs();
    identity.status = IdentityStatus::Deleted;
    identity.deleted_at = now;
    identity.updated_at = now;
    return mark_identity_deleted(conn, identity.id);
}

tl::expected<void, std::string> restore_identity(Connection& conn, const Identity& identity) {
    // The status tested is that of the record passed in, not of the stored row.
    if (identity.status != IdentityStatus::Deleted) return tl::unexpected(std::string{"身份不在回收站中"});
    auto taken = identity_name_taken(conn, identity.name, identity.cert_type, identity.id);
    if (!taken) return tl::unexpected(taken.error());
    if (*taken) {
        return tl::unexpected(fmt::format("已存在名为 '{}' 且算法为 {} 的身份，请先修改名称后再恢复", identity.name,
                                          identity.cert_type));
    }
    return restore_identity_row(conn, identity.id);
}

tl::expected<void, std::string> rename_identity(Connection& conn, Identity& identity, std::string_view new_name) {
    identity.name = std::string{new_name};
    // The identity's own id is left out of the search, so giving it the name it already has is no
    // clash.
    auto taken = identity_name_taken(conn, identity.name, identity.cert_type, identity.id);
    if (!taken) return tl::unexpected(taken.error());
    if (*taken) {
        return tl::unexpected(fmt::format("已存在名为 '{}' 且算法为 {} 的身份", identity.name, identity.cert_type));
    }
    // Parsing and writing the JSON fail into one result, so both are logged in one place below. An
    // empty reg_info is not parsed: it starts from a default RegInfo that then gets the key name.
    auto json = [&]() -> tl::expected<std::string, std::string> {
        RegInfo info;
        if (!identity.reg_info.empty()) {
            auto parsed = parse_reg_info(identity.reg_info);
            if (!parsed) return tl::unexpected(fmt::format("解析reg_info失败: {}", parsed.error()));
            info = std::move(*parsed);
        }
        info.key_name = identity.name;
        auto written = reg_info_to_json(info);
        if (!written) return tl::unexpected(fmt::format("序列化reg_info失败: {}", written.error()));
        return written;
    }();
    if (!json) {
        logging::logger("talv_client::identity_repo")->error("更新reg_info中的keyName失败: {}", json.error());
        return tl::unexpected(json.error());
    }
    identity.reg_info = std::move(*json);
    // The row count is dropped, so only a database error makes this fail.
    return update_identity_row(conn, identity).map([](std::int64_t) {});
}

tl::expected<void, std::string> delete_identity(Connection& conn, const Identity& identity) {
    return delete_identity_by_id(conn, identity.id);
}

}  // namespace talv::db
