/*
 * Checks how the database path and the instance lock path are worked out from environment
 * variables, and which error comes back when no folder can be found. The tests fix the variables
 * with scoped EnvGuard objects before they call the functions, so results don't depend on the
 * machine's own settings. The two paths follow different variables, and moving the database leaves
 * the lock where it was.
 */
#include <gtest/gtest.h>

#include "../support/test_env.hpp"
#include "utils/data_dir.hpp"

using talv::test::EnvGuard;
using talv::utils::resolve_database_path;

TEST(DataDir, DatabasePathFollowsTheSetting) {
    EnvGuard xdg{"XDG_DATA_HOME", "/xdg/share"};
    struct Case {
        const char* name;
        const char* value;  // TALV_DATA_DIR, nullptr: unset
        const char* path;
    };
    // An empty, blank or non-UTF-8 value counts as unset, and U+3000 is blank too. Other values
    // are used untrimmed, so " /srv/talv " names a folder ending in a space.
    const Case cases[] = {
        {"unset", nullptr, "/xdg/share/talv-client/data.db"},
        {"empty", "", "/xdg/share/talv-client/data.db"},
        {"white space only", " \t\u3000", "/xdg/share/talv-client/data.db"},
        {"not UTF-8", "/data/\xFF", "/xdg/share/talv-client/data.db"},
        {"set", "/srv/talv", "/srv/talv/data.db"},
        {"spaces kept", " /srv/talv ", " /srv/talv /data.db"},
        {"relative", "store", "store/data.db"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EnvGuard env{"TALV_DATA_DIR", c.value};
        auto path = resolve_database_path();
        ASSERT_TRUE(path) << path.error();
        EXPECT_EQ(path->string(), c.path);
    }
}

TEST(DataDir, NoLocalDataFolderIsAnError) {
    EnvGuard data{"TALV_DATA_DIR", nullptr};
    EnvGuard xdg{"XDG_DATA_HOME", nullptr};
    EnvGuard home{"HOME", nullptr};
    auto path = resolve_database_path();
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error(), "无法获取本地数据目录");
}

TEST(DataDir, InstanceLockStaysBesideTheLogsWhereverTheDatabaseGoes) {
    // A runtime folder set on the machine would take precedence over the path expected here.
    EnvGuard no_runtime{"XDG_RUNTIME_DIR", nullptr};
    EnvGuard xdg{"XDG_DATA_HOME", "/xdg/share"};
    // The cast lets both list elements deduce as const char*; a bare nullptr would not compile
    // beside a string literal.
    for (const char* value : {static_cast<const char*>(nullptr), "/srv/talv"}) {
        SCOPED_TRACE(value ? value : "unset");
        EnvGuard env{"TALV_DATA_DIR", value};
        auto path = talv::utils::instance_lock_path();
        ASSERT_TRUE(path) << path.error();
        EXPECT_EQ(path->string(), "/xdg/share/talv-client/instance.lock");
    }
    // Declared after xdg, so it takes effect over that guard and is destroyed before it.
    EnvGuard no_xdg{"XDG_DATA_HOME", nullptr};
    EnvGuard no_home{"HOME", nullptr};
    auto missing = talv::utils::instance_lock_path();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "无法获取本地数据目录");
}

// The runtime folder is the machine's own: a home on NFS shared by several machines would make a
// lock there one that every machine's client contends for.
TEST(DataDir, InstanceLockGoesToTheRuntimeFolderWhenThereIsOne) {
    EnvGuard xdg{"XDG_DATA_HOME", "/xdg/share"};
    struct Case {
        const char* name;
        const char* runtime;  // XDG_RUNTIME_DIR, nullptr: unset
        const char* path;
    };
    // A relative runtime folder is ignored, although a relative TALV_DATA_DIR is accepted.
    const Case cases[] = {
        {"set", "/run/user/1000", "/run/user/1000/talv-client/instance.lock"},
        {"relative, ignored", "run/user", "/xdg/share/talv-client/instance.lock"},
        {"empty, ignored", "", "/xdg/share/talv-client/instance.lock"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EnvGuard runtime{"XDG_RUNTIME_DIR", c.runtime};
        auto path = talv::utils::instance_lock_path();
        ASSERT_TRUE(path) << path.error();
        EXPECT_EQ(path->string(), c.path);
    }
}
