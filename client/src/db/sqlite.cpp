/*
 * Wraps SQLite's C interface in owning types whose failures come back as DbError values. A
 * Connection owns the database handle and a set of compiled statements kept by their text; it
 * hands out Statements, which are bound from position 1, stepped, and read by column from 0. A
 * Statement from prepare is finalized when it goes away, one from prepare_kept is reset and
 * returned to the set. Transaction rolls back on destruction unless commit succeeded. Statements
 * and transactions point back into their connection, so it has to outlive them.
 */
#include "db/sqlite.hpp"

#include <limits>
#include <map>
#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>

#include "codec/utf8.hpp"

namespace talv::db {

namespace {

std::string_view type_name(ValueType type) {
    switch (type) {
        case ValueType::Null: return "Null";
        case ValueType::Integer: return "Integer";
        case ValueType::Real: return "Real";
        case ValueType::Text: return "Text";
        case ValueType::Blob: return "Blob";
    }
    return "Unknown";
}

// The connection's message describes its most recent failed call, so this must run before anything
// else is called on that connection. Without a handle only the general text for the code is
// available.
DbError error_of(sqlite3* db, int rc) {
    // The connection's message names the fault precisely ("UNIQUE constraint failed: ...").
    const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return DbError{rc, message != nullptr ? message : sqlite3_errstr(rc)};
}

}  // namespace

bool may_be_stale_statement(const DbError& error) {
    // Extended codes carry the primary code in their low byte: 2067 (a UNIQUE violation) gives 19
    // and does not match. Errors found by this wrapper have code 0 and do not match either.
    const int primary = error.code & 0xff;
    return primary == SQLITE_ERROR || primary == SQLITE_SCHEMA;
}

// Code 0 marks a failure detected by the wrapper itself, for which SQLite reported nothing.
DbError invalid_column_type(int index, std::string_view name, ValueType type) {
    return DbError{0, fmt::format("Invalid column type {} at index: {}, name: {}", type_name(type), index, name)};
}

// Ends the use of a statement in one of two ways. Without a flag the statement belongs to this
// user alone and is destroyed. With one it stays compiled: the reset ends its running query, so it
// no longer holds a read open, and clearing the bindings keeps old values from reaching the next
// user.
void Statement::Finalize::operator()(sqlite3_stmt* stmt) const {
    if (kept_in_use == nullptr) {
        sqlite3_finalize(stmt);
        return;
    }
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    *kept_in_use = false;
}
// The v2 form postpones the real close until the last statement is finalized, so the order in
// which handle and statements are released does not matter. A null handle is accepted.
void Connection::Close::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

// Owns the statements behind prepare_kept, one for each SQL text. `in_use` is true while a
// Statement has it out; during that time the entry must not be erased.
struct Connection::KeptStatements {
    struct Kept {
        sqlite3_stmt* stmt = nullptr;
        bool in_use = false;
    };
    // Nodes stay where they are, so a statement that is out can point at its flag.
    std::map<std::string, Kept, std::less<>> by_text;

    ~KeptStatements() {
        for (auto& [text, kept] : by_text) sqlite3_finalize(kept.stmt);
    }
};
// Defined here because delete needs the complete type, which exists only in this file.
void Connection::DropKept::operator()(KeptStatements* kept) const { delete kept; }

Connection::Connection(sqlite3* db) : m_db(db), m_kept(new KeptStatements) {}

Statement::Statement(sqlite3* db, sqlite3_stmt* stmt) : m_db(db), m_stmt(stmt, Finalize{}) {}
Statement::Statement(sqlite3* db, sqlite3_stmt* stmt, bool* kept_in_use)
    : m_db(db), m_stmt(stmt, Finalize{kept_in_use}) {}

// Reports the connection's latest result, which may come from another statement if one ran in
// between.
DbError Statement::last_error() const { return error_of(m_db, sqlite3_errcode(m_db)); }

tl::expected<void, DbError> Statement::check_bind(int rc) const {
    if (rc != SQLITE_OK) return tl::unexpected(error_of(m_db, rc));
    return {};
}

// SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the view need not live until
// the statement is stepped.
tl::expected<void, DbError> Statement::bind_text(int position, std::string_view text) {
    return check_bind(sqlite3_bind_text64(m_stmt.get(), position, text.data(), text.size(), SQLITE_TRANSIENT,
                                          SQLITE_UTF8));
}

tl::expected<void, DbError> Statement::bind_int64(int position, std::int64_t value) {
    return check_bind(sqlite3_bind_int64(m_stmt.get(), position, value));
}

tl::expected<void, DbError> Statement::bind_null(int position) {
    return check_bind(sqlite3_bind_null(m_stmt.get(), position));
}

// No value becomes NULL, while an empty string stays an empty text; column_optional_text reads the
// two back as different.
tl::expected<void, DbError> Statement::bind_optional_text(int position, const std::optional<std::string>& text) {
    return text ? bind_text(position, *text) : bind_null(position);
}

tl::expected<void, DbError> Statement::bind_optional_int64(int position, std::optional<std::int64_t> value) {
    return value ? bind_int64(position, *value) : bind_null(position);
}

// True means a row is ready to be read, false that the statement has finished. Text and column
// values of the previous row must have been copied out before the next call.
tl::expected<bool, DbError> Statement::step() {
    const int rc = sqlite3_step(m_stmt.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return tl::unexpected(error_of(m_db, rc));
}

// Steps to the end and discards any rows. The count is that of the connection's latest INSERT,
// UPDATE or DELETE, so it means something only when this statement is one of those.
tl::expected<std::int64_t, DbError> Statement::execute() {
    while (true) {
        auto more = step();
        if (!more) return tl::unexpected(more.error());
        if (!*more) break;
    }
    return sqlite3_changes64(m_db);
}

int Statement::column_count() const { return sqlite3_column_count(m_stmt.get()); }

std::string Statement::column_name(int index) const { return std::string(column_name_view(index)); }

// The view points into memory owned by the statement and must not be kept beyond it. A name SQLite
// cannot supply comes back empty.
std::string_view Statement::column_name_view(int index) const {
    const char* name = sqlite3_column_name(m_stmt.get(), index);
    return name != nullptr ? std::string_view(name) : std::string_view();
}

// Compares exactly, including case, and returns the first match when a join yields the same name
// twice.
std::optional<int> Statement::column_index(std::string_view name) const {
    const int count = column_count();
    for (int i = 0; i < count; ++i) {
        if (column_name_view(i) == name) return i;
    }
    return std::nullopt;
}

tl::expected<int, DbError> Statement::require_column(std::string_view name) const {
    if (auto index = column_index(name)) return *index;
    return tl::unexpected(DbError{0, fmt::format("Invalid column name: {}", name)});
}

ValueType Statement::column_type(int index) const {
    switch (sqlite3_column_type(m_stmt.get(), index)) {
        case SQLITE_INTEGER: return ValueType::Integer;
        case SQLITE_FLOAT: return ValueType::Real;
        case SQLITE_TEXT: return ValueType::Text;
        case SQLITE_BLOB: return ValueType::Blob;
        default: return ValueType::Null;
    }
}

// Accepts only values stored as text: an integer 5 is an error, not "5". The type is asked first
// because SQLite's answer is undefined once a value has been converted.
tl::expected<std::string, DbError> Statement::column_text(int index) const {
    const ValueType type = column_type(index);
    if (type != ValueType::Text) return tl::unexpected(invalid_column_type(index, column_name(index), type));
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt.get(), index));
    // The byte count is taken after sqlite3_column_text, so it measures the UTF-8 form. Using the
    // count instead of the terminator keeps text with embedded zero bytes whole.
    std::string text(bytes != nullptr ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(m_stmt.get(), index)));
    if (auto bad = codec::check_utf8(text)) {
        return tl::unexpected(DbError{0, fmt::format("Invalid UTF-8 at index: {}, name: {}: {}", index,
                                                     column_name(index), bad->describe())});
    }
    return text;
}

// Only NULL becomes an empty optional; a value of another wrong type is still an error.
tl::expected<std::optional<std::string>, DbError> Statement::column_optional_text(int index) const {
    if (column_type(index) == ValueType::Null) return std::optional<std::string>{};
    return column_text(index).map([](std::string text) { return std::optional<std::string>{std::move(text)}; });
}

tl::expected<std::int64_t, DbError> Statement::column_int64(int index) const {
    const ValueType type = column_type(index);
    if (type != ValueType::Integer) return tl::unexpected(invalid_column_type(index, column_name(index), type));
    return static_cast<std::int64_t>(sqlite3_column_int64(m_stmt.get(), index));
}

tl::expected<std::optional<std::int64_t>, DbError> Statement::column_optional_int64(int index) const {
    if (column_type(index) == ValueType::Null) return std::optional<std::int64_t>{};
    return column_int64(index).map([](std::int64_t v) { return std::optional<std::int64_t>{v}; });
}

// Checks the range before narrowing: 2147483648 is reported as an error instead of wrapping to a
// negative number.
tl::expected<std::int32_t, DbError> Statement::column_int32(int index) const {
    auto value = column_int64(index);
    if (!value) return tl::unexpected(value.error());
    if (*value < std::numeric_limits<std::int32_t>::min() || *value > std::numeric_limits<std::int32_t>::max()) {
        return tl::unexpected(DbError{0, fmt::format("Integral value out of range at index: {}, name: {}: {}", index,
                                                     column_name(index), *value)});
    }
    return static_cast<std::int32_t>(*value);
}

tl::expected<Connection, DbError> Connection::open(const std::filesystem::path& file) {
    // Debian's SQLite is built to read "file:" names as URIs whatever the open flags say, and a
    // URI can carry options (vfs, mode, immutable) that must not come from a path setting.
    std::string name = file.string();
    if (name.starts_with("file:")) name = "./" + name;
    sqlite3* raw = nullptr;
    // NOMUTEX turns off SQLite's own locking for this connection, so callers must make sure that
    // only one thread uses it at a time.
    const int rc = sqlite3_open_v2(name.c_str(), &raw,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    // Takes ownership before the result is checked: a failed open usually still yields a handle,
    // which holds the error message and has to be closed.
    Connection conn{raw};
    if (rc != SQLITE_OK) return tl::unexpected(error_of(raw, rc));
    // From here on error codes may be extended ones, which is why may_be_stale_statement masks
    // them.
    sqlite3_extended_result_codes(raw, 1);
    return conn;
}

// Compiles only the first statement of the text; anything after it is ignored. Use execute_batch
// for several.
tl::expected<Statement, DbError> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v2(m_db.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return tl::unexpected(error_of(m_db.get(), rc));
    }
    // Empty text or a lone comment compiles without error but yields no statement, so it is turned
    // into an error here.
    if (stmt == nullptr) return tl::unexpected(DbError{SQLITE_MISUSE, "empty statement"});
    return Statement{m_db.get(), stmt};
}

// Returns the kept statement for exactly this text, compiling it on first use. Texts that differ
// in a single space are separate entries, and each stays until drop_kept or the end of the
// connection, so the texts should come from a fixed set.
tl::expected<Statement, DbError> Connection::prepare_kept(std::string_view sql) {
    auto found = m_kept->by_text.find(sql);
    if (found == m_kept->by_text.end()) {
        sqlite3_stmt* stmt = nullptr;
        const int rc = sqlite3_prepare_v3(m_db.get(), sql.data(), static_cast<int>(sql.size()),
                                          SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
        if (rc != SQLITE_OK) {
            sqlite3_finalize(stmt);
            return tl::unexpected(error_of(m_db.get(), rc));
        }
        if (stmt == nullptr) return tl::unexpected(DbError{SQLITE_MISUSE, "empty statement"});
        // Stored only after successful compilation, so a text that failed is tried afresh next
        // time.
        found = m_kept->by_text.emplace(std::string(sql), KeptStatements::Kept{stmt, false}).first;
    } else if (found->second.in_use) {
        // A nested use of the same text gets a statement of its own; sharing would reset the outer
        // user's cursor and overwrite its bindings.
        return prepare(sql);
    }
    found->second.in_use = true;
    return Statement{m_db.get(), found->second.stmt, &found->second.in_use};
}

// Forgets a kept statement so that the next prepare_kept compiles it again. One that is still out
// is left alone, because its Statement points at the flag inside the entry.
void Connection::drop_kept(std::string_view sql) {
    auto found = m_kept->by_text.find(sql);
    if (found == m_kept->by_text.end() || found->second.in_use) return;
    sqlite3_finalize(found->second.stmt);
    m_kept->by_text.erase(found);
}

// Runs every statement of the text in turn, discarding rows, and stops at the first failure.
// Outside a transaction the statements before it stay committed.
tl::expected<void, DbError> Connection::execute_batch(std::string_view sql) {
    // sqlite3_exec needs a terminating zero, which a view does not guarantee.
    const std::string text{sql};
    char* message = nullptr;
    const int rc = sqlite3_exec(m_db.get(), text.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        // The message is copied into the error before SQLite's buffer is freed.
        DbError error{rc, message != nullptr ? message : sqlite3_errstr(rc)};
        sqlite3_free(message);
        return tl::unexpected(std::move(error));
    }
    return {};
}

tl::expected<void, DbError> Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
    // SQLite takes an int, so longer waits are capped: 3000000000 ms becomes 2147483647. The
    // capped value is what gets remembered below.
    const auto ms = std::min<std::chrono::milliseconds::rep>(timeout.count(), std::numeric_limits<int>::max());
    const int rc = sqlite3_busy_timeout(m_db.get(), static_cast<int>(ms));
    if (rc != SQLITE_OK) return tl::unexpected(error_of(m_db.get(), rc));
    m_busy_timeout = std::chrono::milliseconds{ms};
    return {};
}

void Connection::trace_statements(std::function<void(std::string_view sql)> observer) {
    if (!observer) {
        // Unregistered first, so SQLite does not keep a pointer to the observer destroyed on the
        // next line.
        sqlite3_trace_v2(m_db.get(), 0, nullptr, nullptr);
        m_trace.reset();
        return;
    }
    // Lives on the heap because SQLite keeps its address, which has to stay the same when the
    // Connection is moved.
    m_trace = std::make_unique<std::function<void(std::string_view)>>(std::move(observer));
    auto callback = [](unsigned, void* context, void* stmt, void*) -> int {
        // This is the text as prepared: parameters still appear as "?", so bound values do not
        // reach the observer.
        const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
        (*static_cast<std::function<void(std::string_view)>*>(context))(sql != nullptr ? sql : "");
        return 0;
    };
    sqlite3_trace_v2(m_db.get(), SQLITE_TRACE_STMT, callback, m_trace.get());
}

// SQLite switches autocommit off between BEGIN and the matching COMMIT or ROLLBACK, so 0 means a
// transaction is open.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(m_db.get()) == 0; }

tl::expected<Transaction, DbError> Transaction::begin(Connection& conn) {
    // DEFERRED takes no lock yet, so success here does not promise that the first write will get
    // one. Inside an open transaction BEGIN fails, so transactions cannot be nested.
    auto begun = conn.execute_batch("BEGIN DEFERRED");
    if (!begun) return tl::unexpected(begun.error());
    return Transaction{conn};
}

// Must not be called again after it succeeded, since the connection pointer is null from then on;
// that null also tells the destructor to do nothing.
tl::expected<void, DbError> Transaction::commit() {
    auto done = m_conn->execute_batch("COMMIT");
    // A failed COMMIT leaves the transaction open; the destructor rolls it back.
    if (done) m_conn = nullptr;
    return done;
}

Transaction::~Transaction() {
    // Some errors roll back by themselves; then there is nothing left to undo.
    if (m_conn != nullptr && m_conn->in_transaction()) (void)m_conn->execute_batch("ROLLBACK");
}

}  // namespace talv::db
