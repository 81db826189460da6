#pragma once
// A thin RAII layer over SQLite's C interface: a connection, prepared statements with values
// bound by position, stepping, and typed column reads that report a wrong type as an error.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

struct sqlite3;
struct sqlite3_stmt;

namespace talv::db {

// A failed SQLite call (its result code and message) or a value that does not fit the type
// asked for (code 0).
struct DbError {
    int code = 0;
    std::string message;
};

enum class ValueType { Null, Integer, Real, Text, Blob };

// A generic SQL error or a schema change: what a statement kept prepared meets at its first step
// when its text no longer compiles against the schema (a fresh one would fail to prepare).
bool may_be_stale_statement(const DbError& error);

// "Invalid column type Integer at index: 0, name: status"
DbError invalid_column_type(int index, std::string_view name, ValueType type);

class Statement {
public:
    Statement(Statement&&) noexcept = default;
    Statement& operator=(Statement&&) noexcept = default;

    // Positions start at 1, as in SQL.
    tl::expected<void, DbError> bind_text(int position, std::string_view text);
    tl::expected<void, DbError> bind_int64(int position, std::int64_t value);
    tl::expected<void, DbError> bind_null(int position);
    tl::expected<void, DbError> bind_optional_text(int position, const std::optional<std::string>& text);
    tl::expected<void, DbError> bind_optional_int64(int position, std::optional<std::int64_t> value);

    // Runs the statement to its next row: true when a row is ready, false when it is done.
    tl::expected<bool, DbError> step();
    // Runs a statement that yields no rows to its end; the number of rows it changed.
    tl::expected<std::int64_t, DbError> execute();

    // Columns of the current row, by zero-based index.
    int column_count() const;
    // Valid until the statement is stepped or finalized.
    std::string_view column_name_view(int index) const;
    std::optional<int> column_index(std::string_view name) const;
    ValueType column_type(int index) const;
    // A non-NULL UTF-8 text; anything else is an invalid-column-type (or UTF-8) error.
    tl::expected<std::string, DbError> column_text(int index) const;
    tl::expected<std::optional<std::string>, DbError> column_optional_text(int index) const;
    // A non-NULL integer.
    tl::expected<std::int64_t, DbError> column_int64(int index) const;
    tl::expected<std::optional<std::int64_t>, DbError> column_optional_int64(int index) const;
    // A non-NULL integer within 32 signed bits, else an out-of-range error.
    tl::expected<std::int32_t, DbError> column_int32(int index) const;
    // The index of the named column, or an invalid-column-name error.
    tl::expected<int, DbError> require_column(std::string_view name) const;

private:
    friend class Connection;
    Statement(sqlite3* db, sqlite3_stmt* stmt);
    DbError last_error() const;
    tl::expected<void, DbError> check_bind(int rc) const;
    std::string column_name(int index) const;

    // A statement kept on its connection is only reset when it goes, and marked free again.
    struct Finalize {
        bool* kept_in_use = nullptr;
        void operator()(sqlite3_stmt* stmt) const;
    };
    Statement(sqlite3* db, sqlite3_stmt* stmt, bool* kept_in_use);
    sqlite3* m_db;
    std::unique_ptr<sqlite3_stmt, Finalize> m_stmt;
};

class Connection {
public:
    // Opens `file` read-write, creating it when missing. File names are never read as URIs, and
    // SQLite's own connection mutex is off: callers serialise use of a connection themselves.
    static tl::expected<Connection, DbError> open(const std::filesystem::path& file);

    Connection(Connection&&) noexcept = default;
    Connection& operator=(Connection&&) noexcept = default;

    tl::expected<Statement, DbError> prepare(std::string_view sql);
    // The statement of `sql` kept prepared on this connection: prepared on its first use, reset
    // with its values unbound when the returned statement goes, and handed out again. While it is
    // out, the same text is prepared afresh. Errors as prepare's.
    tl::expected<Statement, DbError> prepare_kept(std::string_view sql);
    // Finalizes the kept statement of `sql` unless it is out, so its next use prepares it anew.
    void drop_kept(std::string_view sql);
    // Runs every statement of `sql` in turn, stopping at the first failure.
    tl::expected<void, DbError> execute_batch(std::string_view sql);
    tl::expected<void, DbError> set_busy_timeout(std::chrono::milliseconds timeout);
    // The time-out last set (none: SQLite's default, no waiting).
    std::chrono::milliseconds busy_timeout() const { return m_busy_timeout; }
    bool in_transaction() const;
    // Calls `observer` with the text of each statement as it starts to run (bound values are not
    // part of it); an empty observer stops the tracing.
    void trace_statements(std::function<void(std::string_view sql)> observer);

private:
    struct Close { void operator()(sqlite3* db) const; };
    struct KeptStatements;
    struct DropKept { void operator()(KeptStatements* kept) const; };
    explicit Connection(sqlite3* db);
    std::unique_ptr<std::function<void(std::string_view)>> m_trace;  // outlives m_db
    std::unique_ptr<sqlite3, Close> m_db;
    std::unique_ptr<KeptStatements, DropKept> m_kept;  // finalized before m_db closes
    std::chrono::milliseconds m_busy_timeout{0};
};

// A statement run while this lives fails at once as busy instead of waiting for another
// connection's lock; the connection's own time-out applies again afterwards.
class NoBusyWait {
public:
    explicit NoBusyWait(Connection& conn) : m_conn(conn), m_timeout(conn.busy_timeout()) {
        (void)m_conn.set_busy_timeout(std::chrono::milliseconds{0});
    }
    ~NoBusyWait() { (void)m_conn.set_busy_timeout(m_timeout); }
    NoBusyWait(const NoBusyWait&) = delete;
    NoBusyWait& operator=(const NoBusyWait&) = delete;

private:
    Connection& m_conn;
    std::chrono::milliseconds m_timeout;
};

// A transaction begun with "BEGIN DEFERRED"; rolled back when it ends without commit().
class Transaction {
public:
    static tl::expected<Transaction, DbError> begin(Connection& conn);
    Transaction(Transaction&& other) noexcept : m_conn(std::exchange(other.m_conn, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();

    tl::expected<void, DbError> commit();

private:
    explicit Transaction(Connection& conn) : m_conn(&conn) {}
    Connection* m_conn;
};

}  // namespace talv::db
