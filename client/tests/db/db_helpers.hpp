#pragma once
// Reading tables back in tests, and a data directory with its script folder for one test.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "../support/test_env.hpp"
#include "db/connection.hpp"
#include "db/sqlite.hpp"

namespace talv::test {

// Every row of `sql` with each value as text ("NULL" for NULL).
inline std::vector<std::vector<std::string>> rows_of(db::Connection& conn, const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    auto stmt = conn.prepare(sql);
    EXPECT_TRUE(stmt) << (stmt ? "" : stmt.error().message);
    if (!stmt) return rows;
    while (true) {
        auto more = stmt->step();
        EXPECT_TRUE(more) << (more ? "" : more.error().message);
        if (!more || !*more) break;
        std::vector<std::string> row;
        for (int i = 0; i < stmt->column_count(); ++i) {
            switch (stmt->column_type(i)) {
                case db::ValueType::Null: row.emplace_back("NULL"); break;
                case db::ValueType::Integer: row.push_back(std::to_string(*stmt->column_int64(i))); break;
                default: row.push_back(stmt->column_text(i).value_or("?")); break;
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

inline void exec(db::Connection& conn, const std::string& sql) {
    auto done = conn.execute_batch(sql);
    ASSERT_TRUE(done) << done.error().message;
}

inline unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// A temporary data directory (TALV_DATA_DIR points at its "data" folder) and a script folder
// holding a copy of the shipped scripts.
struct StoreDirs {
    TempDir root{"store"};
    std::filesystem::path data_dir = root / "data";
    std::filesystem::path db_file = data_dir / "data.db";
    std::filesystem::path scripts = root / "sql";
    EnvGuard env{"TALV_DATA_DIR", data_dir.c_str()};

    StoreDirs() {
        std::filesystem::create_directories(scripts);
        for (const auto& entry : std::filesystem::directory_iterator(TALV_CLIENT_SQL_DIR)) {
            std::filesystem::copy_file(entry.path(), scripts / entry.path().filename());
        }
    }
};

inline db::Connection open_test_db(const std::filesystem::path& file) {
    auto conn = db::open_database_at(file, db::OpenOptions{.busy_timeout_secs = 5, .enable_wal = false});
    EXPECT_TRUE(conn) << (conn ? "" : conn.error());
    return std::move(*conn);
}

}  // namespace talv::test
