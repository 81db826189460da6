/*
 * Opens the client's SQLite store on real files in temporary folders and checks the modes, tables,
 * migration records, log lines and error texts that result. The tests climb from opening a
 * database, through a SharedConnection that initialises itself on first lock, to the global
 * with_connection. Several calls take no path and still land in the folders of the test's
 * StoreDirs, so that object must exist before the store is opened. A LogCapture likewise has to
 * stand before the call whose lines it should hold.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "db/connection.hpp"
#include "db/global_db.hpp"
#include "db/schema_manager.hpp"
#include "db_helpers.hpp"

namespace fs = std::filesystem;
using namespace talv;
using talv::test::exec;
using talv::test::mode_of;
using talv::test::rows_of;

namespace {

// Wall-clock milliseconds since the epoch, the unit in which the built-in script records
// applied_at.
std::int64_t now_millis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

TEST(OpenDatabase, FirstRunCreatesPrivateFolderAndFileAndRecordsVersionOne) {
    test::StoreDirs dirs;
    test::LogCapture log;
    // Read just before and just after the opening, so that the recorded time can be bounded from
    // both sides without a tolerance.
    const auto before = now_millis();
    auto conn = db::open_database_with_defaults();
    ASSERT_TRUE(conn) << conn.error();
    const auto after = now_millis();

    EXPECT_EQ(mode_of(dirs.data_dir), 0700u);
    EXPECT_EQ(mode_of(dirs.db_file), 0600u);
    EXPECT_TRUE(log.has("debug 检测到新数据库，执行初始化脚本..."));
    // That warning belongs to a file that exists without the table. Here there was no file at all,
    // so it must not appear.
    EXPECT_FALSE(log.has_containing("缺少 identities 表"));
    EXPECT_TRUE(log.has("debug 数据库初始化完成，已记录迁移版本 1"));
    EXPECT_TRUE(log.has("debug WAL 模式已启用: wal"));
    EXPECT_TRUE(log.has("debug 数据库连接已建立: \"" + dirs.db_file.string() + "\""));

    auto versions = rows_of(*conn, "SELECT version, applied_at FROM schema_migrations");
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_EQ(versions[0][0], "1");
    const auto applied = std::stoll(versions[0][1]);  // milliseconds for the built-in script
    EXPECT_GE(applied, before);
    EXPECT_LE(applied, after);

    // Asks the database itself, so the mode is confirmed independently of the log line above.
    EXPECT_EQ(rows_of(*conn, "PRAGMA journal_mode"), (std::vector<std::vector<std::string>>{{"wal"}}));
    // The write makes sure that the -wal and -shm files exist. They must be looked at while conn
    // is open, because SQLite normally removes them when the last connection closes.
    exec(*conn, "INSERT INTO identities (id, name, public_key, private_key, created_at) VALUES ('a', 'n', 'p', 'k', 1)");
    // The journal files take the database file's mode.
    EXPECT_EQ(mode_of(dirs.data_dir / "data.db-wal"), 0600u);
    EXPECT_EQ(mode_of(dirs.data_dir / "data.db-shm"), 0600u);
}

// A data folder that is not the user's own (made by someone else after the client started, so
// the check at start did not see it) is refused when the store opens, and nothing is made in it.
TEST(OpenDatabase, AFolderOthersCouldReplaceTheFileInIsRefused) {
    struct Case {
        const char* name;
        uid_t owner;
        unsigned mode;
        std::string reason;
    };
    // The first folder has a strict mode but the wrong owner, the second the right owner but a
    // loose mode, so each condition must be enough for a refusal by itself.
    const Case cases[] = {
        {"another user's", 65534, 0700, "属于其他用户 (uid 65534)"},
        {"open to others", ::geteuid(), 0777, "可被组或其他用户写入 (权限 0777)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.owner != ::geteuid() && ::geteuid() != 0) continue;  // only root gives a folder away
        test::StoreDirs dirs;
        fs::create_directories(dirs.data_dir);
        ASSERT_EQ(::chown(dirs.data_dir.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(::chmod(dirs.data_dir.c_str(), c.mode), 0);
        auto conn = db::open_database_with_defaults();
        ASSERT_FALSE(conn);
        EXPECT_EQ(conn.error(), "数据目录或数据库不安全: " + dirs.data_dir.string() + " " + c.reason);
        EXPECT_FALSE(fs::exists(dirs.db_file));
    }
}

TEST(OpenDatabase, BuiltInSchemaMatchesTheShippedScriptAndHasEveryIndex) {
    // The two copies are compared byte for byte, so a change to the script must be made in the
    // built-in text as well.
    EXPECT_EQ(std::string{db::kInitialSchemaSql},
              test::read_file(fs::path{TALV_CLIENT_SQL_DIR} / "001_initial_schema.sql"));
    // Also rules out a stray newline before the first line, as a raw string literal easily picks
    // up.
    EXPECT_TRUE(db::kInitialSchemaSql.starts_with("-- 001_initial_schema.sql\n"));

    test::StoreDirs dirs;
    auto conn = test::open_test_db(dirs.db_file);
    // The list is compared in full and sorted by name, so a new index must be added here in its
    // alphabetical place. SQLite's automatic indexes are left out and counted separately below.
    EXPECT_EQ(rows_of(conn, "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'identities' "
                            "AND name NOT LIKE 'sqlite_autoindex%' ORDER BY name"),
              (std::vector<std::vector<std::string>>{{"idx_identities_deleted_at"},
                                                     {"idx_identities_public_key"},
                                                     {"idx_identities_sort"},
                                                     {"idx_identities_status"},
                                                     {"idx_identities_status_sort_updated"},
                                                     {"idx_identities_uuid_registered_status"}}));
    // One unique index, from the (name, cert_type) constraint.
    EXPECT_EQ(rows_of(conn, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'sqlite_autoindex_identities%'"),
              (std::vector<std::vector<std::string>>{{"2"}}));  // the primary key and the UNIQUE pair
}

// An empty file is a valid empty SQLite database, so it is filled instead of refused. Folder and
// file get modes unlike the 0700 and 0600 of a first run, which shows that existing modes are left
// alone.
TEST(OpenDatabase, ExistingEmptyFileIsInitialisedWithAWarningAndKeepsItsMode) {
    test::StoreDirs dirs;
    fs::create_directories(dirs.data_dir);
    // 0750 lets the group read but not write, so the ownership and mode check accepts it.
    fs::permissions(dirs.data_dir, fs::perms(0750));
    test::write_file(dirs.db_file, "");
    fs::permissions(dirs.db_file, fs::perms(0640));
    test::LogCapture log;

    auto conn = db::open_database(db::OpenOptions{.busy_timeout_secs = 1, .enable_wal = false});
    ASSERT_TRUE(conn) << conn.error();
    const auto lines = log.lines();
    const auto warn = std::find(lines.begin(), lines.end(), "warning 数据库文件存在但缺少 identities 表，将重新初始化...");
    const auto debug = std::find(lines.begin(), lines.end(), "debug 检测到新数据库，执行初始化脚本...");
    // Both lines must be found before their positions are compared, since a missing one would
    // yield the end iterator and make the order meaningless.
    ASSERT_NE(warn, lines.end());
    ASSERT_NE(debug, lines.end());
    EXPECT_LT(warn, debug);
    EXPECT_FALSE(log.has_containing("WAL 模式已启用"));
    EXPECT_EQ(rows_of(*conn, "SELECT version FROM schema_migrations"), (std::vector<std::vector<std::string>>{{"1"}}));
    EXPECT_EQ(mode_of(dirs.data_dir), 0750u);
    EXPECT_EQ(mode_of(dirs.db_file), 0640u);
}

// Whether a database counts as new depends on the identities table, not on the recorded version:
// with the row deleted but the table present, the first script must not run at opening.
TEST(OpenDatabase, TablePresentButUnrecordedIsNotReinitialised) {
    test::StoreDirs dirs;
    {
        auto conn = test::open_test_db(dirs.db_file);
        // The inner block closes this connection, so the next opening starts from the file alone.
        exec(conn, "DELETE FROM schema_migrations");
    }
    test::LogCapture log;
    auto conn = test::open_test_db(dirs.db_file);
    EXPECT_FALSE(log.has_containing("检测到新数据库"));
    EXPECT_TRUE(rows_of(conn, "SELECT version FROM schema_migrations").empty());

    // The shipped copy of the first script then runs as a migration, recorded in seconds.
    ASSERT_TRUE(db::run_migrations(conn, dirs.scripts));
    auto rows = rows_of(conn, "SELECT version, applied_at FROM schema_migrations");
    // The script runs here over tables that already exist, so it must tolerate them to be
    // recorded.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "1");
    // Tells seconds from milliseconds. With a clock at 1,700,000,000,000 ms the bound is
    // 17,000,000,000: a time in seconds, 1,700,000,000, lies well below it, while one in
    // milliseconds would be a hundred times too large.
    EXPECT_LT(std::stoll(rows[0][1]), now_millis() / 100);
}

// The missing table makes the store look new, so the first script runs again, but recording
// version 1 then collides with the row still there. Script and record must share one transaction
// for the file to be left as found.
TEST(OpenDatabase, DroppedTableWithVersionOneStillRecordedFailsAndRollsBack) {
    test::StoreDirs dirs;
    {
        auto conn = test::open_test_db(dirs.db_file);
        exec(conn, "DROP TABLE identities");
    }
    auto conn = db::open_database_at(dirs.db_file, db::OpenOptions{});
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error(), "记录初始迁移版本失败: UNIQUE constraint failed: schema_migrations.version");

    // The script's tables were rolled back with the failed record.
    auto raw = db::Connection::open(dirs.db_file);
    ASSERT_TRUE(raw);
    // Connection::open runs no initialisation, so the query sees what the failed attempt left
    // behind. With open_database_at the same failure would come up again.
    EXPECT_TRUE(rows_of(*raw, "SELECT name FROM sqlite_master WHERE name = 'identities'").empty());
}

TEST(OpenDatabase, FileThatIsNoDatabaseFailsTheInitialisation) {
    test::StoreDirs dirs;
    fs::create_directories(dirs.data_dir);
    // SQLite reads the header at the first statement and not on opening, so the error carries the
    // prefix of the step that reads the table structure.
    test::write_file(dirs.db_file, std::string(4096, 'x'));
    auto conn = db::open_database_at(dirs.db_file, db::OpenOptions{});
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error(), "读取数据库表结构失败: file is not a database");
}

TEST(OpenDatabase, PathBeginningWithFileIsNotReadAsUri) {
    test::TempDir cwd{"uri"};
    const auto old_cwd = fs::current_path();
    // The data folder below is a relative path, so the working directory is moved to keep it
    // inside the temporary folder.
    fs::current_path(cwd.path());
    // As a URI this would ask for a VFS that does not exist and fail to open.
    test::EnvGuard env{"TALV_DATA_DIR", "file:store?vfs=missing&mode=ro"};
    auto conn = db::open_database(db::OpenOptions{.busy_timeout_secs = 1, .enable_wal = false});
    // Restored before the assertion, because a failing ASSERT_TRUE leaves the function and later
    // tests would run in the wrong directory.
    fs::current_path(old_cwd);
    ASSERT_TRUE(conn) << conn.error();
    EXPECT_TRUE(fs::is_regular_file(cwd / "file:store?vfs=missing&mode=ro" / "data.db"));
}

TEST(OpenDatabase, UnusableDataFolderIsReported) {
    test::StoreDirs dirs;
    // A plain file stands at the folder's path, so creating the folder fails before any database
    // is touched.
    test::write_file(dirs.data_dir, "a file where the folder belongs");
    auto conn = db::open_database_with_defaults();
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error(), "创建数据库目录失败: Not a directory");
}

TEST(SharedConnection, FailedInitialisationLeavesTheCellEmptyAndIsRetried) {
    test::StoreDirs dirs;
    // The version is the part of the file name before the underscore. Here that is x, which is no
    // number, so the migrations fail although the database itself opened.
    test::write_file(dirs.scripts / "x_1.sql", "SELECT 1;");
    int attempts = 0;
    db::SharedConnection shared{[&] {
        ++attempts;
        return db::init_global_db(dirs.scripts);
    }};
    {
        test::LogCapture log;
        auto locked = shared.lock();
        ASSERT_FALSE(locked);
        EXPECT_EQ(locked.error(), "数据库初始化失败: 解析版本号失败 'x': invalid digit found in string");
        // The caller and the log must receive the same text, prefix included.
        EXPECT_TRUE(log.has("error 数据库初始化失败: 解析版本号失败 'x': invalid digit found in string"));
    }
    fs::remove(dirs.scripts / "x_1.sql");
    {
        // The failed attempt stored nothing, so this lock runs the initialiser again, now with the
        // bad script gone. The block matters: it releases the lock before the next call asks for
        // it.
        auto locked = shared.lock();
        ASSERT_TRUE(locked) << locked.error();
        EXPECT_FALSE(rows_of(**locked, "SELECT version FROM schema_migrations").empty());
    }
    ASSERT_TRUE(shared.lock());
    // One failed and one successful attempt. The third lock found the connection in place and did
    // not call the initialiser.
    EXPECT_EQ(attempts, 2);
}

// A failure to open has a prefix of its own, different from the one for failing migrations in the
// test above.
TEST(SharedConnection, OpeningFailureIsLoggedAndReturnedWithItsPrefix) {
    test::StoreDirs dirs;
    test::write_file(dirs.data_dir, "");
    test::LogCapture log;
    db::SharedConnection shared{[&] { return db::init_global_db(dirs.scripts); }};
    auto locked = shared.lock();
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error(), "数据库连接初始化失败: 创建数据库目录失败: Not a directory");
    EXPECT_TRUE(log.has("error 数据库连接初始化失败: 创建数据库目录失败: Not a directory"));
}

TEST(SharedConnection, ConcurrentFirstCallersShareOneInitialisation) {
    test::StoreDirs dirs;
    // Atomic because the initialiser runs on whichever thread comes first, and a mistaken second
    // run must still be counted correctly.
    std::atomic<int> attempts{0};
    db::SharedConnection shared{[&] {
        ++attempts;
        return db::init_global_db(dirs.scripts);
    }};
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            auto locked = shared.lock();
            // Preparing a statement shows that the caller got a working connection. Those who
            // arrive during the initialisation must wait for it, not get an error, for all four to
            // count.
            if (locked && (*locked)->prepare("SELECT 1")) ++ok;
        });
    }
    // The threads refer to locals of this test, so they must end before the counters are read and
    // shared is destroyed.
    for (auto& t : threads) t.join();
    EXPECT_EQ(attempts.load(), 1);
    EXPECT_EQ(ok.load(), 4);
}

TEST(SharedConnection, TryLockNeitherOpensNorWaits) {
    test::StoreDirs dirs;
    int attempts = 0;
    db::SharedConnection shared{[&] {
        ++attempts;
        return db::init_global_db(dirs.scripts);
    }};
    // Before the first lock there is no connection to hand out. try_lock reports that and leaves
    // the initialiser alone.
    EXPECT_FALSE(shared.try_lock());
    EXPECT_EQ(attempts, 0);
    {
        auto held = shared.lock();
        ASSERT_TRUE(held) << held.error();
        // Tried from a second thread while this one holds the lock. The join inside the block
        // keeps held alive until the attempt is over.
        std::thread other([&] { EXPECT_FALSE(shared.try_lock()); });
        other.join();
    }
    auto free = shared.try_lock();
    ASSERT_TRUE(free);
    EXPECT_FALSE(rows_of(**free, "SELECT version FROM schema_migrations").empty());
    EXPECT_EQ(attempts, 1);
}

// While a NoBusyWait lives a statement meets another connection's lock at once; afterwards the
// connection's own time-out waits for it again.
TEST(SharedConnection, NoBusyWaitFailsAtOnceThenTheTimeOutApplies) {
    test::TempDir dir{"busy"};
    auto reader = test::open_test_db(dir / "data.db");
    auto writer = test::open_test_db(dir / "data.db");
    // Both connections are opened before this, since opening reads the schema and would meet the
    // lock itself. The test relies on a rollback journal: in WAL mode a writer does not keep
    // readers out.
    ASSERT_TRUE(writer.execute_batch("BEGIN EXCLUSIVE"));
    {
        const db::NoBusyWait no_wait(reader);
        const auto started = std::chrono::steady_clock::now();
        auto stmt = reader.prepare("SELECT COUNT(*) FROM identities");
        // The lock may be met on preparing, which can read the schema, or on the first step, so a
        // failure of either counts.
        const bool refused = !stmt || !stmt->step();
        EXPECT_TRUE(refused);
        // One second is well below the five-second time-out, so a statement that still waited
        // would be noticed.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    }
    // The end of the block must have put the connection's own time-out back.
    EXPECT_EQ(reader.busy_timeout(), std::chrono::seconds(5));
    std::thread release([&] {
        // Holds the lock a while, which the reader's time-out must wait out.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_TRUE(writer.execute_batch("COMMIT"));
    });
    auto stmt = reader.prepare("SELECT COUNT(*) FROM identities");
    ASSERT_TRUE(stmt) << stmt.error().message;
    // Must succeed because 200 ms of waiting fit easily into the restored five seconds.
    auto row = stmt->step();
    release.join();
    ASSERT_TRUE(row) << row.error().message;
    EXPECT_TRUE(*row);
}

// with_connection opens the global store when needed and returns the callback's result, or the
// error if there is no connection. The count of 0 shows that the schema was created, since the
// query would otherwise fail.
TEST(GlobalDb, OpensOnFirstUseInTheDataDirectory) {
    test::StoreDirs dirs;
    auto count = db::with_connection([](db::Connection& conn) { return rows_of(conn, "SELECT COUNT(*) FROM identities"); });
    ASSERT_TRUE(count) << count.error();
    EXPECT_EQ(*count, (std::vector<std::vector<std::string>>{{"0"}}));
    EXPECT_TRUE(fs::exists(dirs.db_file));
}
