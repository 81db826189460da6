/*
 * Checks how logging reads its environment: a malformed filter, even beside a valid directive,
 * gives the info level for the client's targets, and the log folder follows XDG_DATA_HOME alone.
 * The variables are set through scoped objects, one set per case.
 */
#include <gtest/gtest.h>

#include "logging/logging.hpp"
#include "testing/temp_env.hpp"

namespace {

namespace level = spdlog::level;

TEST(FilterFromEnvironment, InvalidDirectivesFallBackToInfo) {
    for (const char* bad : {"verbose", "talv_client=loud", "=debug", "talv client=debug", "a:b=debug", "info,::x=debug"}) {
        SCOPED_TRACE(bad);
        talv::test::ScopedEnv env("TALV_LOG", std::string(bad));
        auto filter = talv::logging::filter_from_environment();
        EXPECT_EQ(filter.level_for("talv_client"), level::info);
        EXPECT_EQ(filter.level_for("talv_client::tray"), level::info);
    }
}

TEST(LogDirectory, StaysUnderLocalDataWhateverTheDataDirSays) {
    talv::test::TempDir data;
    talv::test::ScopedEnv xdg("XDG_DATA_HOME", data.path().string());
    // Points at a different folder on purpose: had log_directory() used this variable, the
    // comparison below would fail.
    talv::test::ScopedEnv moved("TALV_DATA_DIR", (data.path() / "elsewhere").string());
    auto dir = talv::logging::log_directory();
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, data.path() / "talv-client" / "logs");
}

}  // namespace
