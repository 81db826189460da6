#include "db/connection.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "codec/utf8.hpp"
#include "logging/log.hpp"
#include "platform/folders.hpp"
#include "utils/data_dir.hpp"

namespace talv::db {

namespace {

const std::shared_ptr<spdlog::logger>& connection_log() {
    static const auto log = logging::logger("talv_client::db::connection");
    return log;
}

}  // namespace

// kInitialSchemaSql is generated at build time from scripts/sql/001_initial_schema.sql.

namespace {

std::int64_t unix_millis_now() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

bool exists_at(const std::filesystem::path& file) {
    std::error_code ec;
    return std::filesystem::symlink_status(file, ec).type() != std::filesystem::file_type::not_found;
}

// SQLite creates its file with the umask's mode (usually 0644); the key store must be private to
// the user, so the empty file is made here first. Its journal files take the same mode from it.
tl::expected<void, std::string> create_private_file(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return {};  // made by someone else meanwhile: theirs, keep its mode
        return tl::unexpected(fmt::format("打开数据库失败: {}", std::error_code(errno, std::generic_category()).message()));
    }
    ::close(fd);
    return {};
}

// Whether the file holds the `identities` table. A probe that cannot run (a file that is no
// database, a folder it may not write, a lock held past the time-out) is an error with its cause:
// only a probe that ran and found no table means the file is not initialised.
tl::expected<bool, DbError> has_identities_table(Connection& conn) {
    auto stmt = conn.prepare("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='identities'");
    if (!stmt) return tl::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return tl::unexpected(row.error());
    if (!*row) return tl::unexpected(DbError{0, "Query returned no rows"});
    auto count = stmt->column_int64(0);
    if (!count) return tl::unexpected(count.error());
    return *count > 0;
}

tl::expected<void, std::string> initialise_schema(Connection& conn, bool file_existed) {
    if (file_existed) connection_log()->warn("数据库文件存在但缺少 identities 表，将重新初始化...");
    connection_log()->debug("检测到新数据库，执行初始化脚本...");
    auto tx = Transaction::begin(conn);
    if (!tx) return tl::unexpected(fmt::format("开始事务失败: {}", tx.error().message));
    if (auto ran = conn.execute_batch(kInitialSchemaSql); !ran) {
        return tl::unexpected(fmt::format("执行数据库初始化脚本失败: {}", ran.error().message));
    }
    auto recorded = conn.prepare("INSERT INTO schema_migrations (version, applied_at) VALUES (?, ?)")
                        .and_then([](Statement stmt) {
                            return stmt.bind_int64(1, 1)
                                .and_then([&] { return stmt.bind_int64(2, unix_millis_now()); })
                                .and_then([&] { return stmt.execute(); });
                        });
    if (!recorded) return tl::unexpected(fmt::format("记录初始迁移版本失败: {}", recorded.error().message));
    if (auto committed = tx->commit(); !committed) {
        return tl::unexpected(fmt::format("提交事务失败: {}", committed.error().message));
    }
    connection_log()->debug("数据库初始化完成，已记录迁移版本 {}", 1);
    return {};
}

}  // namespace

tl::expected<Connection, std::string> open_database_at(const std::filesystem::path& file, const OpenOptions& options) {
    if (file.has_parent_path()) {
        if (auto made = platform::create_private_dir(file.parent_path()); !made) {
            return tl::unexpected(fmt::format("创建数据库目录失败: {}", made.error().message()));
        }
    }
    // Checked at start too; a folder that appeared since (made by someone else) is caught here.
    if (auto safe = utils::check_data_private(file); !safe) return tl::unexpected(fmt::format("数据目录或数据库不安全: {}", safe.error()));
    const bool file_existed = exists_at(file);
    if (!file_existed) {
        if (auto made = create_private_file(file); !made) return tl::unexpected(made.error());
    }
    auto conn = Connection::open(file);
    if (!conn) return tl::unexpected(fmt::format("打开数据库失败: {}", conn.error().message));

    // Set before the first statement, so the first request waits for another process's lock as
    // every later one does.
    if (auto set = conn->set_busy_timeout(std::chrono::seconds{options.busy_timeout_secs}); !set) {
        return tl::unexpected(fmt::format("设置连接超时失败: {}", set.error().message));
    }
    bool initialised = false;
    if (file_existed) {
        auto found = has_identities_table(*conn);
        if (!found) return tl::unexpected(fmt::format("读取数据库表结构失败: {}", found.error().message));
        initialised = *found;
    }
    if (!initialised) {
        if (auto ready = initialise_schema(*conn, file_existed); !ready) return tl::unexpected(ready.error());
    }
    if (options.enable_wal) {
        auto mode = conn->prepare("PRAGMA journal_mode = WAL").and_then([](Statement stmt) {
            return stmt.step().and_then([&](bool row) -> tl::expected<std::string, DbError> {
                if (!row) return tl::unexpected(DbError{0, "Query returned no rows"});
                return stmt.column_text(0);
            });
        });
        if (!mode) return tl::unexpected(fmt::format("启用 WAL 模式失败: {}", mode.error().message));
        connection_log()->debug("WAL 模式已启用: {}", *mode);
    }
    connection_log()->debug("数据库连接已建立: {}", codec::quote_escaped(file.string()));
    return std::move(*conn);
}

tl::expected<Connection, std::string> open_database(const OpenOptions& options) {
    auto file = utils::resolve_database_path();
    if (!file) return tl::unexpected(file.error());
    return open_database_at(*file, options);
}

tl::expected<Connection, std::string> open_database_with_defaults() { return open_database(OpenOptions{}); }

}  // namespace talv::db
