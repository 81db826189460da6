/*
 * Keeps one migrated connection in a cell and lends it out as a handle that holds the mutex until
 * it is destroyed. The first global_db() finds the scripts directory, opens the file and runs the
 * migrations; try_global_db() looks at the same cell without filling it. The mutex is not
 * recursive, so a thread must let go of its handle before it asks for another.
 */
#include "db/global_db.hpp"

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/schema_manager.hpp"
#include "logging/log.hpp"

namespace talv::db {

namespace {

const std::shared_ptr<spdlog::logger>& db_log() {
    static const auto log = logging::logger("talv_client::db");
    return log;
}

}  // namespace

tl::expected<LockedConnection, std::string> SharedConnection::lock() {
    std::unique_lock lock(m_mutex);
    if (!m_conn) {
        auto conn = m_init();
        if (!conn) return tl::unexpected(conn.error());
        m_conn.emplace(std::move(*conn));
    }
    // The lock moves into the handle, so the mutex stays held after this returns; the handle
    // points into m_conn.
    return LockedConnection{std::move(lock), *m_conn};
}

std::optional<LockedConnection> SharedConnection::try_lock() {
    std::unique_lock lock(m_mutex, std::try_to_lock);
    // m_conn may be read only under the mutex, hence ownership is tested first.
    if (!lock.owns_lock() || !m_conn) return std::nullopt;
    return LockedConnection{std::move(lock), *m_conn};
}

tl::expected<Connection, std::string> init_global_db(const std::filesystem::path& scripts_dir) {
    auto conn = open_database_with_defaults();
    if (!conn) {
        auto text = fmt::format("数据库连接初始化失败: {}", conn.error());
        db_log()->error("{}", text);
        return tl::unexpected(std::move(text));
    }
    // When a script fails, the opened connection goes out of scope here and the cell stays empty.
    if (auto migrated = run_migrations(*conn, scripts_dir); !migrated) {
        auto text = fmt::format("数据库初始化失败: {}", migrated.error());
        db_log()->error("{}", text);
        return tl::unexpected(std::move(text));
    }
    return std::move(*conn);
}

namespace {

SharedConnection& process_connection() {
    static SharedConnection shared{[]() -> tl::expected<Connection, std::string> {
        auto dir = default_scripts_dir();
        if (!dir) {
            auto text = fmt::format("数据库初始化失败: {}", dir.error());
            db_log()->error("{}", text);
            return tl::unexpected(std::move(text));
        }
        return init_global_db(*dir);
    }};
    return shared;
}

}  // namespace

tl::expected<LockedConnection, std::string> global_db() { return process_connection().lock(); }

std::optional<LockedConnection> try_global_db() { return process_connection().try_lock(); }

}  // namespace talv::db
