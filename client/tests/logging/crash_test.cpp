/*
 * Checks what a dying process leaves in its log. A death-test child starts logging under a
 * temporary data folder and calls std::terminate while an exception is active; the parent then
 * reads the files the child wrote. Since the child starts the test over, the folder's path travels
 * in an environment variable, and parent and child look at the same place.
 */
#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "logging/log.hpp"
#include "logging/logging.hpp"
#include "testing/temp_env.hpp"

namespace {

[[noreturn]] void die_from_terminate(const std::filesystem::path& data_home) {
    ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    auto guard = talv::logging::init_logging();
    // _Exit ends the child by exit code, not by SIGABRT, so a failed logging setup cannot pass for
    // the expected crash.
    if (!guard) std::_Exit(3);
    try {
        throw std::runtime_error("boom");
    } catch (...) {
        std::terminate();  // with an active exception: its text belongs in the crash line
    }
}

TEST(CrashHookDeathTest, TerminateWritesOneErrorLineWithBacktraceBeforeTheStandardReport) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child re-runs this test from the start: it finds the parent's folder in the environment.
    constexpr const char* kDirVariable = "TALV_CRASH_TEST_DIR";
    // Filled in the parent alone; the child borrows the path and owns no folder.
    std::optional<talv::test::TempDir> data;
    std::filesystem::path data_home;
    if (const char* inherited = ::getenv(kDirVariable)) {
        data_home = inherited;
    } else {
        data.emplace();
        data_home = data->path();
        ::setenv(kDirVariable, data_home.c_str(), 1);
    }
    // The last argument is matched against the child's stderr: the runtime's own report must still
    // appear after the hook has run.
    EXPECT_EXIT(die_from_terminate(data_home), ::testing::KilledBySignal(SIGABRT), "terminate called");
    ::unsetenv(kDirVariable);

    const auto logs = data_home / "talv-client" / "logs";
    struct stat st {};
    ASSERT_EQ(::stat(logs.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(logs.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    std::vector<nlohmann::json> errors;
    for (const auto& entry : std::filesystem::directory_iterator(logs)) {
        for (const auto& line : talv::test::read_lines(entry.path())) {
            auto parsed = nlohmann::json::parse(line);
            if (parsed["level"] == "ERROR") errors.push_back(parsed);
        }
    }
    ASSERT_EQ(errors.size(), 1u);  // the abort that follows does not report a second time
    EXPECT_EQ(errors[0]["target"], "talv_client::logging");
    const std::string text = errors[0]["fields"]["message"];
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind("panic: uncaught exception of type std::runtime_error: boom\nbacktrace:\n", 0), 0u) << text;
    EXPECT_GE(std::count(text.begin(), text.end(), '\n'), 3);  // at least two frames
}

}  // namespace
