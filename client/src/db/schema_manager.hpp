#pragma once
// Schema changes after the first run: numbered SQL scripts applied once each, in version order.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "db/sqlite.hpp"

namespace talv::db {

// Where the installed program keeps its scripts: "scripts/sql" beside the executable (never the
// working directory, which others may be able to write). Error: "读取 SQL 目录失败: {}".
tl::expected<std::filesystem::path, std::string> default_scripts_dir();

// The version of a script from its file stem: the text before the first "_" (or the whole stem)
// as a signed 64-bit decimal; the error is the parser's description ("invalid digit found in string").
tl::expected<std::int64_t, std::string> parse_script_version(std::string_view stem);

// Applies every "*.sql" script of `scripts_dir` whose version `schema_migrations` does not hold,
// in ascending version order. Each script runs together with its record in one transaction, so a
// script that fails half-way leaves nothing behind. A missing folder is not an error.
tl::expected<void, std::string> run_migrations(Connection& conn, const std::filesystem::path& scripts_dir);

}  // namespace talv::db
