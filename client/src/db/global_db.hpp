#pragma once
// The one database connection of the whole client: opened and migrated on first use, then shared
// behind a blocking mutex. Callers on coroutines reach it through the blocking pool.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include <tl/expected.hpp>

#include "db/sqlite.hpp"

namespace talv::db {

// The connection, locked for as long as this object lives.
class LockedConnection {
public:
    Connection& operator*() const { return *m_conn; }
    Connection* operator->() const { return m_conn; }

private:
    friend class SharedConnection;
    LockedConnection(std::unique_lock<std::mutex> lock, Connection& conn) : m_lock(std::move(lock)), m_conn(&conn) {}
    std::unique_lock<std::mutex> m_lock;
    Connection* m_conn;
};

// A connection cell filled once by `init`. A failed initialisation leaves the cell empty, so the
// next lock() tries again; concurrent first callers wait for the one attempt in progress.
class SharedConnection {
public:
    using Init = std::function<tl::expected<Connection, std::string>()>;
    explicit SharedConnection(Init init) : m_init(std::move(init)) {}

    tl::expected<LockedConnection, std::string> lock();
    // The connection if it is open and free, without waiting or opening it; nothing otherwise.
    std::optional<LockedConnection> try_lock();

private:
    Init m_init;
    std::mutex m_mutex;
    std::optional<Connection> m_conn;
};

// Opens the database (30 s busy time-out, WAL) and applies the scripts of `scripts_dir`, logging
// "数据库连接初始化失败: {}" or "数据库初始化失败: {}" on failure and returning that same text.
tl::expected<Connection, std::string> init_global_db(const std::filesystem::path& scripts_dir);

// The process-wide connection, locked; its scripts come from default_scripts_dir().
tl::expected<LockedConnection, std::string> global_db();
// The process-wide connection when it is open and no one holds it; never waits, never opens it.
std::optional<LockedConnection> try_global_db();

// Runs `fn(Connection&)` with the process-wide connection locked.
template <class Fn>
auto with_connection(Fn&& fn) -> tl::expected<std::invoke_result_t<Fn, Connection&>, std::string> {
    auto conn = global_db();
    if (!conn) return tl::unexpected(conn.error());
    if constexpr (std::is_void_v<std::invoke_result_t<Fn, Connection&>>) {
        std::forward<Fn>(fn)(**conn);
        return {};
    } else {
        return std::forward<Fn>(fn)(**conn);
    }
}

}  // namespace talv::db
