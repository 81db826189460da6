#pragma once
// Operations on a whole identity record: each changes the record and runs one or two repository
// statements on a connection the caller has locked.

#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "cert/identity.hpp"
#include "db/sqlite.hpp"

namespace talv::db {

// sort_order = largest + 1, created_at = updated_at = now, then INSERT (a clash fails).
tl::expected<void, std::string> create_identity(Connection& conn, cert::Identity& identity);
// updated_at = now, then the row rewritten; the number of rows changed (0: the row is gone).
// Error: "更新身份失败: {}".
tl::expected<std::int64_t, std::string> update_identity(Connection& conn, cert::Identity& identity);
// To the recycle bin: status Deleted, deleted_at = updated_at = now. Error: "删除身份失败: {}".
tl::expected<void, std::string> soft_delete_identity(Connection& conn, cert::Identity& identity);
// Back from the recycle bin unless another identity took the name meanwhile.
// Errors: "身份不在回收站中", "已存在名为 '{}' 且算法为 {} 的身份，请先修改名称后再恢复".
tl::expected<void, std::string> restore_identity(Connection& conn, const cert::Identity& identity);
// New name, also written into reg_info's keyName. The record keeps the new name even on failure.
// Errors: "已存在名为 '{}' 且算法为 {} 的身份", "解析reg_info失败: {}", "序列化reg_info失败: {}".
tl::expected<void, std::string> rename_identity(Connection& conn, cert::Identity& identity, std::string_view new_name);
// Removes the row for good. Error: "永久删除身份失败: {}".
tl::expected<void, std::string> delete_identity(Connection& conn, const cert::Identity& identity);

}  // namespace talv::db
