/*
 * Runs the migration runner over folders of SQL scripts and checks which scripts apply, in what
 * order, what lands in schema_migrations and which error stops a run. Opening the test database
 * has already applied version 1, so the tests add scripts with higher versions and then call
 * run_migrations. A run has stages that the tests tell apart: listing the folder, parsing versions
 * from file names, reading the texts, then applying the pending scripts, each in a transaction of
 * its own.
 */
#include <gtest/gtest.h>

#include "db/schema_manager.hpp"
#include "db_helpers.hpp"

namespace fs = std::filesystem;
using namespace talv;
using talv::test::rows_of;
using talv::test::write_file;
using Rows = std::vector<std::vector<std::string>>;

namespace {

// `dirs` must come before `conn`: it sets TALV_DATA_DIR and supplies the path that is opened. It
// creates the script folder but not the data folder, which opening the database has to make.
struct MigrationFixture : ::testing::Test {
    test::StoreDirs dirs;
    db::Connection conn = test::open_test_db(dirs.db_file);

    Rows versions() { return rows_of(conn, "SELECT version FROM schema_migrations ORDER BY version"); }
    // The name goes into the SQL text as it is, so it must not contain a quote.
    bool has_table(const std::string& name) {
        return !rows_of(conn, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = '" + name + "'").empty();
    }
};

}  // namespace

// Four scripts count: the shipped version 1 and the files 002, 009 and 010. The text file, the
// upper-case extension and the directory named like a script are passed over, and the gaps in the
// numbers do no harm.
TEST_F(MigrationFixture, OnlySqlFilesRunOnceEachInVersionOrder) {
    write_file(dirs.scripts / "002_add_email.sql", "ALTER TABLE identities ADD COLUMN email TEXT DEFAULT '';");
    write_file(dirs.scripts / "readme.txt", "not a script");
    write_file(dirs.scripts / "004_upper.SQL", "this is ignored");
    fs::create_directory(dirs.scripts / "003_dir.sql");
    // 10 depends on 9: run in the other order it would fail.
    write_file(dirs.scripts / "010_fill.sql", "INSERT INTO t VALUES (10);");
    write_file(dirs.scripts / "009_make.sql", "CREATE TABLE t (v INTEGER);");
    {
        // The inner block ends this capture before the second run starts, so the later check that
        // nothing was executed cannot see lines of the first run.
        test::LogCapture log;
        auto ran = db::run_migrations(conn, dirs.scripts);
        ASSERT_TRUE(ran) << ran.error();
        EXPECT_TRUE(log.has("info 发现 4 个 SQL 文件"));
        EXPECT_TRUE(log.has("debug 加载 SQL 文件: 002_add_email (版本: 2)"));
        EXPECT_TRUE(log.has("debug 迁移 v1 已执行，跳过"));
        EXPECT_TRUE(log.has("info 执行迁移 2..."));
        EXPECT_TRUE(log.has("info 迁移 2 完成"));
        EXPECT_TRUE(log.has("info 数据库初始化完成"));
    }
    EXPECT_EQ(versions(), (Rows{{"1"}, {"2"}, {"9"}, {"10"}}));
    EXPECT_EQ(rows_of(conn, "SELECT v FROM t"), (Rows{{"10"}}));
    // The table is empty, so the row count says little. The real check is inside rows_of, which
    // fails the test if the statement does not compile, as it would without the new column.
    EXPECT_FALSE(rows_of(conn, "SELECT email FROM identities").size());

    test::LogCapture log;
    ASSERT_TRUE(db::run_migrations(conn, dirs.scripts));
    EXPECT_TRUE(log.has("debug 迁移 v2 已执行，跳过"));
    EXPECT_FALSE(log.has_containing("执行迁移"));
    // Still a single row: running script 10 again would have inserted a second one.
    EXPECT_EQ(rows_of(conn, "SELECT v FROM t"), (Rows{{"10"}}));
}

// "7" and "007" both parse to version 7. Had both scripts run, the second CREATE TABLE would have
// failed. Which of the two wins is left open, so the row count is checked and not the value.
TEST_F(MigrationFixture, SameVersionTwiceRunsOneOfThem) {
    write_file(dirs.scripts / "7.sql", "CREATE TABLE seven (v INTEGER); INSERT INTO seven VALUES (1);");
    write_file(dirs.scripts / "007_x.sql", "CREATE TABLE seven (v INTEGER); INSERT INTO seven VALUES (2);");
    auto ran = db::run_migrations(conn, dirs.scripts);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(versions(), (Rows{{"1"}, {"7"}}));
    EXPECT_EQ(rows_of(conn, "SELECT COUNT(*) FROM seven"), (Rows{{"1"}}));
}

// The version is the part of the name before the first underscore, so "_x.sql" gives an empty one.
// 002_ok.sql is valid and sorts early, yet its table must not appear: all names are parsed before
// the first script is applied.
TEST_F(MigrationFixture, BadFileNamesFailTheRunBeforeAnyScriptApplies) {
    struct Case {
        const char* file;
        const char* error;
    };
    const Case cases[] = {
        {"x_1.sql", "解析版本号失败 'x': invalid digit found in string"},
        {"_x.sql", "解析版本号失败 '': cannot parse integer from empty string"},
        {"99999999999999999999_big.sql", "解析版本号失败 '99999999999999999999': number too large to fit in target type"},
    };
    write_file(dirs.scripts / "002_ok.sql", "CREATE TABLE two (v INTEGER);");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        write_file(dirs.scripts / c.file, "SELECT 1;");
        auto ran = db::run_migrations(conn, dirs.scripts);
        ASSERT_FALSE(ran);
        EXPECT_EQ(ran.error(), c.error);
        EXPECT_FALSE(has_table("two"));
        // The bad file has to go, or the next case could report this one's error.
        fs::remove(dirs.scripts / c.file);
    }
    // A file name that is not UTF-8 cannot be shown as it is, so the message prints the path with
    // the byte escaped as \xFF.
    write_file(dirs.scripts / "\xff.sql", "SELECT 1;");
    auto ran = db::run_migrations(conn, dirs.scripts);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), "无效的文件名: \"" + dirs.scripts.string() + "/\\xFF.sql\"");
    fs::remove(dirs.scripts / "\xff.sql");

    write_file(dirs.scripts / "005_bad_text.sql", "SELECT '\xff';");
    ran = db::run_migrations(conn, dirs.scripts);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), "读取 SQL 文件失败 005_bad_text: stream did not contain valid UTF-8");
}

// Script 3 creates its table and then fails on the INSERT. SQLite can roll back a CREATE TABLE, so
// the table disappears with the rest of the script, while script 2 was committed in its own
// transaction and stays.
TEST_F(MigrationFixture, HalfFailingScriptLeavesNothingAndRunsAgainWhenFixed) {
    write_file(dirs.scripts / "002_first.sql", "CREATE TABLE first (v INTEGER);");
    write_file(dirs.scripts / "003_half.sql", "CREATE TABLE half (v INTEGER);\nINSERT INTO missing VALUES (1);");
    auto ran = db::run_migrations(conn, dirs.scripts);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), "执行迁移 3 失败: no such table: missing");
    EXPECT_FALSE(conn.in_transaction());
    EXPECT_FALSE(has_table("half"));
    EXPECT_TRUE(has_table("first"));  // an earlier script of the same run stays applied
    EXPECT_EQ(versions(), (Rows{{"1"}, {"2"}}));

    // The corrected script creates the same table again, which works because the failed attempt
    // left none behind and version 3 was not recorded.
    write_file(dirs.scripts / "003_half.sql", "CREATE TABLE half (v INTEGER);\nINSERT INTO half VALUES (1);");
    ran = db::run_migrations(conn, dirs.scripts);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(versions(), (Rows{{"1"}, {"2"}, {"3"}}));
    EXPECT_EQ(rows_of(conn, "SELECT v FROM half"), (Rows{{"1"}}));
}

// After the script's own COMMIT the runner no longer holds the transaction in which it would
// record the version. It reports this as a failure, and version 2 stays out of the table.
TEST_F(MigrationFixture, ScriptThatEndsTheTransactionIsNotRecorded) {
    write_file(dirs.scripts / "002_commits.sql", "CREATE TABLE c (v INTEGER);\nCOMMIT;");
    auto ran = db::run_migrations(conn, dirs.scripts);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), "执行迁移 2 失败: script ended the migration's transaction");
    EXPECT_EQ(versions(), (Rows{{"1"}}));
}

// A missing folder and an empty one both succeed. The capture spans both runs, so the check for
// the "found" line covers the two of them.
TEST_F(MigrationFixture, MissingOrEmptyFolderIsNoError) {
    test::LogCapture log;
    const auto missing = dirs.root / "nowhere";
    ASSERT_TRUE(db::run_migrations(conn, missing));
    EXPECT_TRUE(log.has("debug SQL 目录不存在: " + missing.string()));

    fs::remove_all(dirs.scripts);
    fs::create_directory(dirs.scripts);
    ASSERT_TRUE(db::run_migrations(conn, dirs.scripts));
    EXPECT_FALSE(log.has_containing("发现"));

    // A plain file does exist, so it does not count as a missing folder; listing it fails, and
    // that is an error.
    test::write_file(dirs.root / "plain", "");
    auto ran = db::run_migrations(conn, dirs.root / "plain");
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), "读取 SQL 目录失败: Not a directory");
}

// The whole text must be an optional sign followed by decimal digits, with no spaces or trailing
// letters; leading zeros are fine. Both ends of the 64-bit range are accepted and one step beyond
// is refused, the sign deciding between "too large" and "too small". A lone "+" is an invalid
// digit, not an empty string.
TEST(ScriptVersion, ParsesSignedDecimalsLikeTheIntegerReader) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> version;
        const char* error;
    };
    const Case cases[] = {
        {"001", 1, ""},
        {"7", 7, ""},
        {"+12", 12, ""},
        {"-3", -3, ""},
        {"9223372036854775807", INT64_MAX, ""},
        {"-9223372036854775808", INT64_MIN, ""},
        {"9223372036854775808", std::nullopt, "number too large to fit in target type"},
        {"-9223372036854775809", std::nullopt, "number too small to fit in target type"},
        {"", std::nullopt, "cannot parse integer from empty string"},
        {"+", std::nullopt, "invalid digit found in string"},
        {"1a", std::nullopt, "invalid digit found in string"},
        {" 1", std::nullopt, "invalid digit found in string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto v = db::parse_script_version(c.text);
        if (c.version) {
            ASSERT_TRUE(v) << v.error();
            EXPECT_EQ(*v, *c.version);
        } else {
            ASSERT_FALSE(v);
            EXPECT_EQ(v.error(), c.error);
        }
    }
}
