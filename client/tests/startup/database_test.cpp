// The real client's first request over a data.db that something outside has made unusable, as a
// user meets it: the answer names the real trouble, the file stays as it was, and a lock that
// another process holds for a moment is waited for.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/api_call.hpp"
#include "../support/child_process.hpp"
#include "client_program.hpp"
#include "db/connection.hpp"
#include "db/sqlite.hpp"
#include "testing/temp_env.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kMissingTable = "WARN talv_client::db::connection 数据库文件存在但缺少 identities 表，将重新初始化...";

std::string bytes_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

talv::test::ApiReply list_identities() {
    return talv::test::api_exchange("GET /soft/list HTTP/1.1\r\nHost: 127.0.0.1:10580\r\nConnection: close\r\n\r\n", 90s);
}

std::string message_of(const talv::test::ApiReply& reply) {
    return reply.body.is_object() ? reply.body.value("message", "") : std::string();
}

bool api_up() {
    return talv::test::wait_until([] { return talv::test::port_open(talv::test::kClientApiPort); }, 60s);
}

// A data folder under `home` with a database made as the client makes it.
struct Store {
    explicit Store(const fs::path& home) : dir(home / "db"), file(dir / "data.db") {
        auto made = talv::db::open_database_at(file, talv::db::OpenOptions{});
        EXPECT_TRUE(made) << (made ? "" : made.error());
    }
    // Runs `sql` on the file from a connection of the test's own.
    void run(const std::string& sql) const {
        auto conn = talv::db::Connection::open(file);
        ASSERT_TRUE(conn);
        auto done = conn->execute_batch(sql);
        ASSERT_TRUE(done) << done.error().message;
    }
    fs::path dir;
    fs::path file;
};

// The client with its data folder in `store`; `launcher` goes in front of the program.
struct StoreClient : talv::test::ClientProgram {
    StoreClient(const fs::path& home, const Store& store, const std::vector<std::string>& launcher = {})
        : ClientProgram(TALV_CLIENT_EXE, home, {{"TALV_DATA_DIR", store.dir.string()}}, {}, launcher) {}
    ~StoreClient() {
        ::kill(pid(), SIGTERM);
        EXPECT_EQ(wait_exit(60s), 0);
    }
};

// Only a probe that ran and found no `identities` table means "not initialised": a file that is no
// database, one cut short, or a folder the client may not write is answered with its cause, and
// the file is left as it was. A file whose table was renamed away is the one that really lacks it.
TEST(ClientDatabase, TheFirstRequestNamesWhatIsWrongWithTheFileAndLeavesItAsItWas) {
    struct Case {
        const char* name;
        enum { Garbage, Truncated, ReadOnlyFolder, RenamedTable } damage;
        std::string message;
        bool says_table_missing;
    };
    const Case cases[] = {
        {"not a database", Case::Garbage, "数据库连接初始化失败: 读取数据库表结构失败: file is not a database", false},
        {"cut short", Case::Truncated, "数据库连接初始化失败: 读取数据库表结构失败: database disk image is malformed", false},
        {"read-only folder", Case::ReadOnlyFolder,
         "数据库连接初始化失败: 读取数据库表结构失败: attempt to write a readonly database", false},
        {"table renamed", Case::RenamedTable,
         "数据库连接初始化失败: 记录初始迁移版本失败: UNIQUE constraint failed: schema_migrations.version", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        talv::test::TempDir home;
        Store store(home.path());
        std::vector<std::string> launcher;
        switch (c.damage) {
            case Case::Garbage: std::ofstream(store.file, std::ios::binary | std::ios::trunc) << std::string(4096, 'x'); break;
            case Case::Truncated: fs::resize_file(store.file, 8192); break;
            case Case::RenamedTable: store.run("ALTER TABLE identities RENAME TO identities_old"); break;
            case Case::ReadOnlyFolder:
                fs::permissions(store.dir, fs::perms(0500));
                // Root writes anywhere: the client runs without the capability that lets it.
                if (::geteuid() == 0) launcher = {"setpriv", "--bounding-set=-dac_override,-dac_read_search", "--"};
                break;
        }
        const auto before = bytes_of(store.file);
        {
            StoreClient client(home.path(), store, launcher);
            ASSERT_TRUE(api_up());
            const auto reply = list_identities();
            EXPECT_EQ(reply.status, 500) << reply.body.dump();
            EXPECT_EQ(message_of(reply), c.message) << reply.body.dump();
            // The log is written by its own thread: the line may land just after the answer.
            EXPECT_TRUE(client.wait_for_log("ERROR talv_client::db " + c.message, 10s));
            EXPECT_EQ(client.has_log(kMissingTable), c.says_table_missing);
        }
        EXPECT_EQ(bytes_of(store.file), before);
        fs::permissions(store.dir, fs::perms(0700));
    }
}

// Another process holds the database for a moment as the first request comes: the request waits
// for the lock as every later one would, and is answered once it is released.
TEST(ClientDatabase, TheFirstRequestWaitsForALockAnotherProcessHolds) {
    talv::test::TempDir home;
    Store store(home.path());
    StoreClient client(home.path(), store);
    ASSERT_TRUE(api_up());

    const std::string holder = "python3 -c 'import sqlite3, sys, time\n"
                               "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                               "db.execute(\"PRAGMA locking_mode=EXCLUSIVE\")\n"
                               "db.execute(\"BEGIN EXCLUSIVE\")\n"
                               "print(\"held\", flush=True)\n"
                               "time.sleep(3)\n"
                               "db.execute(\"COMMIT\")\n"
                               "db.close()' '" + store.file.string() + "'";
    FILE* held = ::popen(holder.c_str(), "r");
    ASSERT_NE(held, nullptr);
    char line[16] = {};
    const bool holding = std::fgets(line, sizeof line, held) != nullptr && std::string(line) == "held\n";
    const auto asked = Clock::now();
    const auto reply = holding ? list_identities() : talv::test::ApiReply{};
    const auto answered = Clock::now();
    ::pclose(held);
    ASSERT_TRUE(holding) << "python3's sqlite3 could not take the lock";

    EXPECT_EQ(reply.status, 200) << reply.body.dump();
    EXPECT_EQ(reply.body.is_object() ? reply.body.value("data", nlohmann::json()) : nlohmann::json(), nlohmann::json::array())
        << reply.body.dump();
    // Answered only after the holder let go: the request did meet the lock.
    EXPECT_GT(answered - asked, 2s);
}

}  // namespace
