/*
 * Brings the database schema up to date from a folder of numbered SQL scripts. run_migrations
 * creates the table of applied versions, loads all scripts into a map sorted by version, reads
 * which versions are recorded and hands each missing one to apply_script. Loading comes before any
 * script runs, so an unreadable file or a bad name stops the run with the schema still as it was.
 * Each script commits separately: after a failure the earlier ones stay, and the next run
 * continues with the one that failed.
 */
#include "db/schema_manager.hpp"

#include <chrono>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "codec/utf8.hpp"
#include "logging/log.hpp"
#include "platform/folders.hpp"

namespace talv::db {

namespace {

// The logger is obtained at the first call and then kept, so nothing depends on the initialisation
// order of static objects.
const std::shared_ptr<spdlog::logger>& schema_log() {
    static const auto log = logging::logger("talv_client::db::schema_manager");
    return log;
}

namespace fs = std::filesystem;

std::int64_t unix_seconds_now() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// Reads the file in binary mode, so the SQL reaches SQLite byte for byte, without line-end
// conversion. Text that is not valid UTF-8 is refused before any of it can run.
tl::expected<std::string, std::string> read_script(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return tl::unexpected(std::error_code(errno, std::generic_category()).message());
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return tl::unexpected(std::error_code(errno, std::generic_category()).message());
    if (codec::check_utf8(text)) return tl::unexpected(std::string{"stream did not contain valid UTF-8"});
    return text;
}

// Reads every script of the folder into version order; any bad entry fails the whole load.
tl::expected<std::map<std::int64_t, std::string>, std::string> load_scripts(const fs::path& dir) {
    std::map<std::int64_t, std::string> scripts;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return tl::unexpected(fmt::format("读取 SQL 目录失败: {}", ec.message()));
    for (; it != fs::directory_iterator{}; it.increment(ec)) {
        if (ec) return tl::unexpected(fmt::format("读取目录项失败: {}", ec.message()));
        const fs::directory_entry& entry = *it;
        std::error_code type_ec;
        // The type check follows symbolic links, so a link to a regular file counts and a folder
        // named "x.sql" does not. An entry whose type cannot be determined is skipped, not
        // reported. The extension is compared with its case, so "1.SQL" is ignored.
        if (!entry.is_regular_file(type_ec) || entry.path().extension() != ".sql") continue;
        const std::string stem = entry.path().stem().string();
        if (stem.empty() || codec::check_utf8(stem)) {
            return tl::unexpected(fmt::format("无效的文件名: {}", codec::quote_escaped(entry.path().string())));
        }
        // "0003_add_index" gives "0003", which parses to 3. Without an underscore find returns
        // npos and substr keeps the whole stem, so "12" gives 12. A stem such as "_x" gives an
        // empty prefix, which fails the load.
        const std::string prefix = stem.substr(0, stem.find('_'));
        auto version = parse_script_version(prefix);
        if (!version) return tl::unexpected(fmt::format("解析版本号失败 '{}': {}", prefix, version.error()));
        auto text = read_script(entry.path());
        if (!text) return tl::unexpected(fmt::format("读取 SQL 文件失败 {}: {}", stem, text.error()));
        scripts[*version] = std::move(*text);
        schema_log()->debug("加载 SQL 文件: {} (版本: {})", stem, *version);
    }
    // A failed increment can leave the iterator at its end, so the loop stops without reaching its
    // own check. Without this second look a partly read folder would pass as complete.
    if (ec) return tl::unexpected(fmt::format("读取目录项失败: {}", ec.message()));
    return scripts;
}

tl::expected<std::set<std::int64_t>, std::string> applied_versions(Connection& conn) {
    auto stmt = conn.prepare("SELECT version FROM schema_migrations ORDER BY version");
    if (!stmt) return tl::unexpected(fmt::format("查询迁移版本失败: {}", stmt.error().message));
    std::set<std::int64_t> versions;
    // Selects the error text only: a failure of the very first step is reported as the query
    // failing, a later one as a row that could not be read.
    bool first = true;
    while (true) {
        auto row = stmt->step();
        if (!row) {
            return tl::unexpected(fmt::format("{}{}", first ? "获取迁移版本失败: " : "解析迁移版本失败: ",
                                              row.error().message));
        }
        first = false;
        if (!*row) break;
        auto version = stmt->column_int64(0);
        if (!version) return tl::unexpected(fmt::format("解析迁移版本失败: {}", version.error().message));
        versions.insert(*version);
    }
    return versions;
}

// Runs one script and records its version inside the same transaction. Every early return destroys
// `tx` uncommitted, which rolls back whatever is still open, so the version is recorded only
// together with the script's changes.
tl::expected<void, std::string> apply_script(Connection& conn, std::int64_t version, std::string_view sql) {
    auto tx = Transaction::begin(conn);
    if (!tx) return tl::unexpected(fmt::format("开始事务失败: {}", tx.error().message));
    if (auto ran = conn.execute_batch(sql); !ran) {
        return tl::unexpected(fmt::format("执行迁移 {} 失败: {}", version, ran.error().message));
    }
    // A script that committed by itself has escaped the transaction: its record must not claim
    // the all-or-nothing run it did not have.
    if (!conn.in_transaction()) {
        return tl::unexpected(fmt::format("执行迁移 {} 失败: {}", version, "script ended the migration's transaction"));
    }
    // The lambda takes the statement by value, so it is finalized when the lambda returns, before
    // the COMMIT below. The chain stops at the first failing bind and never executes a half-bound
    // insert.
    auto recorded = conn.prepare("INSERT INTO schema_migrations (version, applied_at) VALUES (?, ?)")
                        .and_then([&](Statement stmt) {
                            return stmt.bind_int64(1, version)
                                .and_then([&] { return stmt.bind_int64(2, unix_seconds_now()); })
                                .and_then([&] { return stmt.execute(); });
                        });
    if (!recorded) return tl::unexpected(fmt::format("记录迁移版本失败: {}", recorded.error().message));
    if (auto committed = tx->commit(); !committed) {
        return tl::unexpected(fmt::format("提交事务失败: {}", committed.error().message));
    }
    return {};
}

}  // namespace

tl::expected<std::filesystem::path, std::string> default_scripts_dir() {
    auto dir = platform::executable_dir();
    if (!dir) return tl::unexpected(fmt::format("读取 SQL 目录失败: {}", dir.error().message()));
    return *dir / "scripts" / "sql";
}

// Accepts one optional sign followed by decimal digits; leading zeros are allowed, spaces are not.
// "123" is built as -1, -12, -123 and negated at the end.
tl::expected<std::int64_t, std::string> parse_script_version(std::string_view text) {
    if (text.empty()) return tl::unexpected(std::string{"cannot parse integer from empty string"});
    bool negative = false;
    std::string_view digits = text;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
        if (digits.empty()) return tl::unexpected(std::string{"invalid digit found in string"});
    }
    // Accumulated as a negative number, which reaches the one value further (INT64_MIN).
    std::int64_t value = 0;
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    for (const char c : digits) {
        if (c < '0' || c > '9') return tl::unexpected(std::string{"invalid digit found in string"});
        const int digit = c - '0';
        // The limit is the lowest value that still has room for one more digit. For digit 8 it is
        // -922337203685477580, and that value times 10 minus 8 is exactly INT64_MIN. For digit 9
        // the division truncates to -922337203685477579, so the same value is refused before the
        // multiplication could overflow.
        if (value < (kMin + digit) / 10) {
            return tl::unexpected(std::string{negative ? "number too small to fit in target type"
                                                       : "number too large to fit in target type"});
        }
        value = value * 10 - digit;
    }
    if (negative) return value;
    // INT64_MIN has no positive counterpart: "9223372036854775808" passes the loop but must fail
    // here, since negating it would overflow.
    if (value == kMin) return tl::unexpected(std::string{"number too large to fit in target type"});
    return -value;
}

tl::expected<void, std::string> run_migrations(Connection& conn, const std::filesystem::path& scripts_dir) {
    if (auto made = conn.execute_batch("CREATE TABLE IF NOT EXISTS schema_migrations (\n            version INTEGER "
                                       "PRIMARY KEY,\n            applied_at INTEGER NOT NULL\n        )");
        !made) {
        return tl::unexpected(fmt::format("创建迁移表失败: {}", made.error().message));
    }
    std::error_code ec;
    // The link itself is examined, not its target: a dangling link is not "missing" and goes on to
    // load_scripts, which reports the error. The same holds for a folder whose status cannot be
    // read, because `ec` is not evaluated here.
    if (fs::symlink_status(scripts_dir, ec).type() == fs::file_type::not_found) {
        schema_log()->debug("SQL 目录不存在: {}", scripts_dir.string());
        return {};
    }
    auto scripts = load_scripts(scripts_dir);
    if (!scripts) return tl::unexpected(scripts.error());
    if (scripts->empty()) return {};
    schema_log()->info("发现 {} 个 SQL 文件", scripts->size());

    auto applied = applied_versions(conn);
    if (!applied) return tl::unexpected(applied.error());
    // The map iterates in ascending version order. Membership decides, not the highest recorded
    // version: with 1 and 3 recorded, a script 2 added later still runs.
    for (const auto& [version, sql] : *scripts) {
        if (applied->contains(version)) {
            schema_log()->debug("迁移 v{} 已执行，跳过", version);
            continue;
        }
        schema_log()->info("执行迁移 {}...", version);
        // Stops at the first failure, because later scripts may build on this one.
        if (auto done = apply_script(conn, version, sql); !done) return done;
        schema_log()->info("迁移 {} 完成", version);
    }
    schema_log()->info("数据库初始化完成");
    return {};
}

}  // namespace talv::db
