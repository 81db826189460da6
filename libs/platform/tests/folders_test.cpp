#include "platform/folders.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace fs = std::filesystem;

namespace {

struct EnvGuard {
    std::string name;
    std::optional<std::string> old;
    EnvGuard(std::string n, const char* value) : name(std::move(n)) {
        if (const char* v = std::getenv(name.c_str())) old = v;
        if (value) ::setenv(name.c_str(), value, 1); else ::unsetenv(name.c_str());
    }
    ~EnvGuard() {
        if (old) ::setenv(name.c_str(), old->c_str(), 1); else ::unsetenv(name.c_str());
    }
};

fs::path temp_root() {
    auto root = fs::temp_directory_path() / ("platform-test-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    return root;
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

}  // namespace

TEST(Folders, LocalDataDirFollowsXdgRules) {
    struct Case { const char* xdg; const char* home; std::optional<std::string> expected; };
    const Case cases[] = {
        {"/data/xdg", "/home/u", "/data/xdg"},
        {"relative/xdg", "/home/u", "/home/u/.local/share"},
        {nullptr, "/home/u", "/home/u/.local/share"},
        {"", "/home/u", "/home/u/.local/share"},
        {nullptr, nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xdg ? c.xdg : "(unset)");
        EnvGuard xdg("XDG_DATA_HOME", c.xdg);
        EnvGuard home("HOME", c.home);
        auto dir = platform::local_data_dir();
        if (c.expected) {
            ASSERT_TRUE(dir);
            EXPECT_EQ(*dir, fs::path(*c.expected));
        } else {
            EXPECT_FALSE(dir);
        }
    }
}

TEST(Folders, ExecutableDirIsThisTestsFolder) {
    auto dir = platform::executable_dir();
    ASSERT_TRUE(dir);
    EXPECT_TRUE(fs::exists(*dir / "platform_tests"));
}

TEST(Folders, PrivateDirCreatesNestedFoldersAs0700) {
    auto root = temp_root();
    auto old_mask = ::umask(022);
    auto made = platform::create_private_dir(root / "a" / "b" / "c");
    ::umask(old_mask);
    ASSERT_TRUE(made);
    EXPECT_EQ(mode_of(root / "a"), 0700u);
    EXPECT_EQ(mode_of(root / "a" / "b" / "c"), 0700u);
    fs::remove_all(root);
}

TEST(Folders, PrivateDirKeepsExistingModes) {
    auto root = temp_root();
    fs::create_directories(root / "wide");
    ::chmod((root / "wide").c_str(), 0755);
    fs::create_directories(root / "narrow");
    ::chmod((root / "narrow").c_str(), 0500);
    ASSERT_TRUE(platform::create_private_dir(root / "wide"));
    ASSERT_TRUE(platform::create_private_dir(root / "narrow"));
    EXPECT_EQ(mode_of(root / "wide"), 0755u);
    EXPECT_EQ(mode_of(root / "narrow"), 0500u);
    ASSERT_TRUE(platform::create_private_dir(root / "wide" / "inner"));
    EXPECT_EQ(mode_of(root / "wide"), 0755u);
    EXPECT_EQ(mode_of(root / "wide" / "inner"), 0700u);
    ::chmod((root / "narrow").c_str(), 0700);
    fs::remove_all(root);
}

TEST(Folders, PrivateDirRefusesFileInTheWay) {
    auto root = temp_root();
    std::ofstream(root / "file") << "x";
    auto made = platform::create_private_dir(root / "file" / "sub");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), std::make_error_code(std::errc::not_a_directory));
    EXPECT_FALSE(platform::create_private_dir(""));
    fs::remove_all(root);
}
