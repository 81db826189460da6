#pragma once
// Opening the identity database: the data directory, the file, the first-run schema, the busy
// time-out and the write-ahead journal.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "db/sqlite.hpp"

namespace talv::db {

struct OpenOptions {
    std::int64_t busy_timeout_secs = 30;
    bool enable_wal = true;
};

// The first-run schema, built into the program and recorded as version 1.
extern const std::string_view kInitialSchemaSql;

// Opens the database at resolve_database_path(), creating its folder (0700) and file (0600) when
// missing and running the first-run schema when the file has no `identities` table yet. Errors
// are texts such as "打开数据库失败: {}" or "执行数据库初始化脚本失败: {}".
tl::expected<Connection, std::string> open_database(const OpenOptions& options);
tl::expected<Connection, std::string> open_database_with_defaults();

// The same for an explicit file path.
tl::expected<Connection, std::string> open_database_at(const std::filesystem::path& file, const OpenOptions& options);

}  // namespace talv::db
