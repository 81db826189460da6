#include <sys/resource.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <testing/confinement.hpp>

#include "platform/open_files.hpp"

namespace {

// In a child of its own, whose soft limit starts at 1,024: what raising it said, and the soft limit then.
std::string raised_from_1024(const std::function<bool()>& confine) {
    return talv::test::in_confined_child(
        [&] {
            rlimit limit{};
            if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
            limit.rlim_cur = 1024;
            return ::setrlimit(RLIMIT_NOFILE, &limit) == 0 && confine();
        },
        [] {
            const auto raised = platform::raise_open_file_limit();
            rlimit limit{};
            ::getrlimit(RLIMIT_NOFILE, &limit);
            return (raised ? std::string("raised") : raised.error()) + "; soft " + std::to_string(limit.rlim_cur);
        });
}

TEST(OpenFileLimit, TheSoftLimitGoesUpToTheHardOneOrSaysWhyNot) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max <= 1024 || limit.rlim_max == RLIM_INFINITY) GTEST_SKIP() << "needs a finite hard limit above 1024";
    const auto hard = std::to_string(limit.rlim_max);
    EXPECT_EQ(raised_from_1024([] { return true; }), "raised; soft " + hard);
    EXPECT_EQ(raised_from_1024(talv::test::refuse_setting_limits),
              "无法将打开文件数上限从 1024 提高到 " + hard + ": Operation not permitted; soft 1024");
}

}  // namespace
